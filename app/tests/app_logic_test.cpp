// Rules of the application that need no window: the settings file, the texts of failures, the
// progress bar positions, the handheld's drive search and the page figures.
#include "AppTexts.h"
#include "DeviceMaps.h"
#include "DriveSearch.h"
#include "IniFile.h"
#include "MessageFormat.h"
#include "ProgressBarState.h"
#include "Settings.h"
#include "TextFit.h"

#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <pty.h>

#include <unistd.h>

#include <vector>

using namespace app;

// Calls the application's functions directly with literal input and compares the exact result. Qt
// Test runs each private slot as a test, and a slot ending in _data fills the table that the slot
// of the same name then runs through row by row. The tests share one temporary configuration
// directory, set up before the first of them, and use different file names in it. Those that map
// ports or drives do so through the process environment and clear the variables again, since later
// tests would see them.
class AppLogicTest : public QObject {
    Q_OBJECT

    QTemporaryDir config_;

  private slots:
    void initTestCase() {
        QVERIFY(config_.isValid());
        // SettingsPath and the device maps look below this directory, so it must be set before any
        // test runs; otherwise the tests would work on the user's own settings.
        qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
    }

    void iniKeepsLinesAndMatchesWithoutCase() {
        IniFile ini;
        ini.SetText("; settings\n[target]\nrecent = 2\nExtra=keep me\n\n[Other]\nx=1\n");
        QCOMPARE(ini.Int("TARGET", "Recent", -1), 2);
        QCOMPARE(ini.String("Target", "EXTRA", ""), QString("keep me"));
        // Replacing a value keeps the file's spelling of the key but not the spaces around the
        // sign, so "recent = 2" becomes "recent=0" although the call says RECENT.
        ini.SetValue("Target", "RECENT", "0");
        // A new key goes after the last entry of its section and before the blank line that
        // follows; a new section, as below, goes to the end of the text.
        ini.SetValue("Target", "Port", "3");
        ini.SetValue("Install", "InstWorkDir", "C:\\pkgs\\new");
        QCOMPARE(ini.ToText(),
                 QString("; settings\n[target]\nrecent=0\nExtra=keep me\nPort=3\n\n[Other]\nx=1\n"
                         "[Install]\nInstWorkDir=C:\\pkgs\\new\n"));
    }

    void iniReadsIntegersAsTheProfileFunctionsDo() {
        IniFile ini;
        // The default of 9 counts only when the key or the section is absent. A key that is there
        // but has no digits gives 0, digits end at the first other character (42abc is 42), and
        // quotes around the value are dropped.
        ini.SetText("[S]\na=42abc\nb=-1\nc=abc\nd=\ne=\"7\"\n");
        QCOMPARE(ini.Int("S", "a", 9), 42);
        QCOMPARE(ini.Int("S", "b", 9), -1);
        QCOMPARE(ini.Int("S", "c", 9), 0);
        QCOMPARE(ini.Int("S", "d", 9), 0);
        QCOMPARE(ini.Int("S", "e", 9), 7);
        QCOMPARE(ini.Int("S", "missing", 9), 9);
        QCOMPARE(ini.Int("Nope", "a", 9), 9);
    }

    void settingsDefaultsAndDirtyRule() {
        const QString path = SettingsPath("first-run");
        QCOMPARE(path, config_.path() + "/quillo/first-run.INI");
        Settings s;
        // Set to something other than the default, so that None after loading proves that
        // LoadSettings resets the field even when there is no file.
        s.targetKind = TargetKind::CardDrive;
        LoadSettings(path, s);
        QCOMPARE(s.targetKind, TargetKind::None);
        QCOMPARE(s.localDrive, '\0');
        QCOMPARE(s.portChar, '\0');
        QCOMPARE(s.baud, 0);
        QVERIFY(s.workDir.isEmpty());
        QVERIFY(s.settingsDirty);  // missing file
        // The array holds six letters without a closing zero, so the length has to be given.
        QCOMPARE(QByteArray(s.driveSearch.data(), 6), QByteArray("BZBBZC"));
        QVERIFY(!s.robustLink);

        // Clean and not forced: nothing is written.
        s.settingsDirty = false;
        SaveSettings(path, s, false);
        QVERIFY(!QFile::exists(path));

        // The dirty flag alone now makes the unforced save write, and the save clears it.
        s.settingsDirty = true;
        s.targetKind = TargetKind::CardDrive;
        s.localDrive = 'E';
        SaveSettings(path, s, false);
        QVERIFY(!s.settingsDirty);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The whole file is compared, which fixes the order of sections and keys as well. The
        // unset port character is written as an empty value, not as a zero byte.
        QCOMPARE(f.readAll(),
                 QByteArray("[General]\nVersion=256\n[Target]\nRecent=2\nLocalDevice=E\nPort=\nBaud=0\n"
                            "[Install]\nInstWorkDir=\n"));
        // A fresh object shows that the values come from the file, and that a file just saved
        // loads as clean.
        Settings again;
        LoadSettings(path, again);
        QVERIFY(!again.settingsDirty);
        QCOMPARE(again.targetKind, TargetKind::CardDrive);
        QCOMPARE(again.localDrive, 'E');
    }

    void settingsTurnRobustModeOnOnlyWithRobustOne() {
        // Only the value 1 in the Link section turns the mode on. Section and key match without
        // regard to case, while 2, yes and the same key under Target leave it off.
        const struct {
            const char *text;
            bool robust;
        } cases[] = {
            {"[Link]\nRobust=1\n", true},  {"[link]\nrobust=1\n", true},    {"[Link]\nRobust=0\n", false},
            {"[Link]\nRobust=2\n", false}, {"[Link]\nRobust=yes\n", false}, {"[Target]\nRobust=1\n", false},
        };
        // QFile does not create directories, and this test must also work when it is run alone.
        QDir().mkpath(config_.path() + "/quillo");
        const QString path = SettingsPath("robust");
        for (const auto &c : cases) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(c.text);
            // Closing flushes the text to disk; LoadSettings opens the file by its path and would
            // otherwise find it empty.
            f.close();
            Settings s;
            LoadSettings(path, s);
            QVERIFY2(s.robustLink == c.robust, c.text);
        }
    }

    void settingsVersionAndDriveSearchFromFile() {
        const QString path = SettingsPath("edited");
        QDir().mkpath(config_.path() + "/quillo");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // An existing file with version 255 loads as dirty, so the unforced save below rewrites it
        // with 256. The drive letters are given as character codes: 68 is 'D'.
        f.write(
            "[general]\nversion=255\n[DriveSearch]\n; card from "
            "D\nRemSubFirst=68\nRemMax=345\n[Target]\nPort=3x\n");
        f.close();
        Settings s;
        LoadSettings(path, s);
        QVERIFY(s.settingsDirty);
        QCOMPARE(s.driveSearch[kRemSubFirst], 'D');
        // 345 - 256 = 89, the code of 'Y'.
        QCOMPARE(s.driveSearch[kRemMax], 'Y');  // low 8 bits of 345
        // Only the first character of "3x" is taken as the port.
        QCOMPARE(s.portChar, '3');
        SaveSettings(path, s, false);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        // The save changes the file in place: the lower-case key keeps its spelling, and the
        // comment and the drive search entry stay next to each other.
        QVERIFY2(text.contains("version=256") && text.contains("; card from D\nRemSubFirst=68"),
                 text.constData());
    }

    void deviceMapsFollowTheLibrariesPrecedence() {
        QDir().mkpath(config_.path() + "/quillo");
        QFile f(config_.path() + "/quillo/devices.ini");
        QVERIFY(f.open(QIODevice::WriteOnly));
        // COM4 and E are given both here and in the environment, COM3 and F only here. The spaces
        // and the lower-case com3 are deliberate, as both must be accepted.
        f.write("[ports]\ncom3 = /dev/ttyUSB0\nCOM4=/dev/ttyUSB1\n[Drives]\nF=/mnt/sd\nE=/from/file\n");
        f.close();
        qputenv("QUILLO_PORTS", "COM4=/dev/pts/7");
        qputenv("QUILLO_DRIVES", "E=/media/card; g = /mnt/g");
        // The sources are merged entry by entry: setting QUILLO_PORTS replaces COM4 but leaves
        // COM3 from the file, and COM1, named in neither, keeps its built-in device.
        const QMap<int, QString> ports = PortMap();
        QCOMPARE(ports.value(1), QString("/dev/ttyS0"));
        QCOMPARE(ports.value(3), QString("/dev/ttyUSB0"));
        QCOMPARE(ports.value(4), QString("/dev/pts/7"));
        const QMap<char, QString> drives = DriveMap();
        QCOMPARE(drives.value('E'), QString("/media/card"));
        QCOMPARE(drives.value('F'), QString("/mnt/sd"));
        QCOMPARE(drives.value('G'), QString("/mnt/g"));
        qunsetenv("QUILLO_PORTS");
        qunsetenv("QUILLO_DRIVES");
        // The hint test that follows reads the port map too and must not find these entries.
        QFile::remove(f.fileName());
    }

    // The "could not connect" hint: what the command line finds wrong with the port's device.
    void portHintNamesWhatIsWrong() {
        const QString missing = config_.path() + "/no-such-tty";
        QFile plain(config_.path() + "/tty-present");
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // A pseudo-terminal passes for a serial device without hardware. The slave is closed at
        // once so that this test does not itself hold the port, while the master stays open to the
        // end because closing it would take the terminal away.
        int master = -1, slave = -1;
        char name[128] = {};
        QCOMPARE(openpty(&master, &slave, name, nullptr, nullptr), 0);
        ::close(slave);
        const QString pty = QString::fromLocal8Bit(name);
        // One port for each outcome: COM5 has no device, COM6 is a plain file and COM7 is a real
        // terminal.
        qputenv("QUILLO_PORTS",
                ("COM5=" + missing + ";COM6=" + plain.fileName() + ";COM7=" + pty).toLocal8Bit());
        QVERIFY2(PortAccessHint(5).contains(missing + ", which does not exist"),
                 qPrintable(PortAccessHint(5)));
        QVERIFY2(PortAccessHint(6).contains("is not a serial device"), qPrintable(PortAccessHint(6)));
        // A terminal nobody else holds needs no hint; one that another program holds names it.
        QCOMPARE(PortAccessHint(7), QString());
        QProcess holder;
        // With the terminal as its standard input, sleep holds the device open without using it.
        holder.setStandardInputFile(pty);
        holder.start("sleep", {"30"});
        // Once the start is confirmed the child runs under the name sleep, which the hint is
        // expected to show.
        QVERIFY(holder.waitForStarted(5000));
        // The hint is taken while the holder lives but checked only after the clean-up, because a
        // failing check returns at once and would leave the process and the variable behind.
        const QString held = PortAccessHint(7);
        holder.kill();
        holder.waitForFinished(5000);
        ::close(master);
        qunsetenv("QUILLO_PORTS");
        QVERIFY2(held.contains("in use by") && held.contains("sleep"), qPrintable(held));
    }

    void resultTexts_data() {
        QTest::addColumn<uint>("message");
        QTest::addColumn<uint>("platform");
        QTest::addColumn<uint>("status");
        QTest::addColumn<QString>("text1");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected");
        // An abort gives an empty text, and so does a detail with neither a message nor a platform
        // error, even though its status is set. Callers can tell from the empty text that there is
        // nothing to show.
        QTest::newRow("aborted") << 2029u << 0u << 3028u << "" << 0 << "";
        QTest::newRow("nothing") << 0u << 0u << 3028u << "" << 0 << "";
        // The message gives the first line, and the status adds the operation that was running,
        // with text1 filled in as the file name.
        QTest::newRow("itl during open") << 1037u << 0u << 3034u << "A.TPK" << 0
                                         << "Error: Can not access ITL file.\nwhile Open TPK file 'A.TPK'";
        QTest::newRow("own arguments")
            << 1000u << 0u << 1000u << "2" << 0 << "Error: Input parameter 2 is invalid";
        QTest::newRow("sharing") << 0u << 32u << 0u << "" << 0 << "Error: Sharing violation";
        // A number without a text of its own still appears in the message, here and in the next
        // row for the engine's errors.
        QTest::newRow("unknown platform")
            << 0u << 3000u << 0u << "" << 0 << "Error: Unknown Windows error in Installer DLL (#3000).";
        QTest::newRow("unknown engine")
            << 1999u << 0u << 0u << "" << 0 << "Error: Unknown Installer DLL error #1999.";
        // Platform error 21 during this operation on target kind 2 gets the card drive's own
        // advice in place of a general Windows text.
        QTest::newRow("drive not ready") << 0u << 21u << 3031u << "E:\\" << 2
                                         << "Computer card drive 'E:\\' is not available.\r\nPlease verify "
                                            "that the card is properly inserted.";
        // This row and the next differ only in the target kind, which alone decides the advice
        // given.
        QTest::newRow("lost, main")
            << 1017u << 0u << 0u << "" << 0
            << "Connection Broken.  Check the connections between the Quillo and the PC.";
        QTest::newRow("lost, card") << 1017u << 0u << 0u << "" << 1
                                    << "Connection Broken.  Try reinserting PCMCIA card into the "
                                       "Quillo\r\nand reconnecting the Quillo to the PC.";
        QTest::newRow("invalid package") << 1008u << 0u << 1008u << "/x/B.TPK" << 0
                                         << "The TPK file '/x/B.TPK' is invalid and will be ignored.";
    }
    void resultTexts() {
        QFETCH(uint, message);
        QFETCH(uint, platform);
        QFETCH(uint, status);
        QFETCH(QString, text1);
        QFETCH(int, kind);
        QFETCH(QString, expected);
        ErrorDetail d;
        d.message = message;
        d.platformError = platform;
        d.status = status;
        d.text1 = text1;
        QCOMPARE(ResultMessageText(d, ToTargetKind(kind)), expected);
    }

    void formatterNeverReadsArgumentsAsFormats() {
        // The inserted "50%s" is not scanned again, or it would swallow the 7 meant for %d. In the
        // next line the argument for %lu is missing and leaves nothing behind.
        QCOMPARE(FormatText("%s and %d%%", {"50%s", "7"}), QString("50%s and 7%"));
        QCOMPARE(FormatText("COM%c at %lu", {"3"}), QString("COM3 at "));
        QCOMPARE(PlatformErrorText(2), QString("File not found"));
    }

    void itemFailures() {
        // One memory serves all the calls below, so their order matters: what a call returns
        // depends on what was already reported for the same package.
        FailureMemory memory;
        ErrorDetail inUse;
        inUse.message = 1023;
        // Two items of one package in use: one line, and the hint once.
        QCOMPARE(FormatItemFailure(2031, "\\APP\\A.EXE", "Pkg", inUse, memory),
                 QString("Pkg is in use and could not be removed\r\n"));
        QCOMPARE(FormatItemFailure(2031, "\\APP\\B.DLL", "Pkg", inUse, memory), QString());
        // The advice is kept in the memory instead of the returned line, so it can be shown once
        // for all packages.
        QCOMPARE(memory.hintText, Text(148));

        ErrorDetail sharing;
        sharing.platformError = 32;
        QCOMPARE(
            FormatItemFailure(2031, "\\A", "Other", sharing, memory),
            QString("Other could not be completely uninstalled\r\n    Windows Error: Sharing violation\r\n"
                    "    while attempting to delete \\A.\r\n"));
        sharing.platformError = 3000;
        QVERIFY(FormatItemFailure(2032, "\\A", "Other", sharing, memory)
                    .contains("Windows Error: Unknown Windows error in Installer DLL (#3000)."));
        ErrorDetail own;
        // When the message is the same number as the failed operation there is no further cause to
        // tell, so the text has no Windows error line.
        own.message = own.status = 2032;
        QCOMPARE(FormatItemFailure(2032, "\\A", "P", own, memory),
                 QString("P could not be completely installed\r\n    \\A could not be created.\r\n"));
        ErrorDetail space;
        space.message = 1024;
        // Lack of space is reported once per package. Further items of Big stay silent, even when
        // the failing operation is another one (2030 instead of 2032).
        QVERIFY(FormatItemFailure(2032, "\\A", "Big", space, memory).contains("not enough space"));
        QVERIFY(FormatItemFailure(2032, "\\B", "Big", space, memory).isEmpty());
        QVERIFY(FormatItemFailure(2030, "\\B", "Big", space, memory).isEmpty());
        // This failure belongs to no package and gets its fixed text although the memory already
        // knows the space problem.
        QCOMPARE(FormatItemFailure(2000, "", "", space, memory), Text(132));
    }

    void barPositions() {
        struct Step {
            // Figures reach the bar as decimal text, so the steps hold strings; a null pointer
            // means that the report has none.
            unsigned message;
            const char *text1, *text2;
            int pos;
            int percent;  // -1: none drawn
        };
        struct Case {
            const char *name;
            bool remote;
            std::vector<Step> steps;
        };
        // Items share the stretch that begins at 656. With two items each gets 15727 units, so the
        // first ends at 656 + 15727 = 16383, the second at 32110, and half of the first is 656 +
        // 7863 = 8519. Percentages are rounded down: 16383 of 32767 is 49, not 50. In the table
        // download 750 of 1000 gives 8191, a quarter of the bar, so the figure counts what is
        // still to come. A wait beyond its limit stays at 32767.
        const std::vector<Case> cases = {
            {"two packages of one item on the card drive",
             false,
             {{0, nullptr, nullptr, 0, -1},
              {3083, "2", nullptr, 0, 0},
              {3045, nullptr, nullptr, 0, 0},
              {3049, "P1", "1", 656, 2},
              {3050, "\\A", nullptr, 656, 2},
              {3059, nullptr, "1000", 656, 2},
              {3060, nullptr, "500", 8519, 25},
              {3061, nullptr, nullptr, 16383, 49},
              {3049, "P2", "1", 16383, 49},
              {3050, "\\B", nullptr, 16383, 49},
              {3059, nullptr, "10", 16383, 49},
              {3061, nullptr, nullptr, 32110, 97},
              {3047, nullptr, nullptr, 32111, 97},
              {3084, nullptr, nullptr, 32767, 100}}},
            {"no packages",
             false,
             {{3083, "0", nullptr, 0, 0},
              {3045, nullptr, nullptr, 0, 0},
              {3047, nullptr, nullptr, 32111, 97},
              {3084, nullptr, nullptr, 32767, 100}}},
            {"handheld item: only the upload after the local copy moves the bar",
             true,
             {{3083, "1", nullptr, 0, 0},
              {3049, "P", "2", 656, 2},
              {3050, "\\A", nullptr, 656, 2},
              {3059, nullptr, "100", 656, 2},
              {3061, nullptr, nullptr, 656, 2},
              {3070, nullptr, "100", 656, 2},
              {3071, nullptr, "50", 656 + 7863, 25},
              {3050, "\\B", nullptr, 656 + 15727, 49}}},
            {"connection wait",
             true,
             {{3085, "3000", "10000", 9831, -1}, {3085, "12000", "10000", 32767, -1}}},
            {"handheld table download fills the whole bar",
             true,
             {{3074, "INSTALL.ITL", "1000", 0, 0},
              {3075, "INSTALL.ITL", "750", 8191, 24},
              {3076, "INSTALL.ITL", "1000", 32767, 100}}},
            {"unknown report leaves the bar", false, {{3083, "1", nullptr, 0, 0}, {3999, "x", "y", 0, 0}}},
        };
        for (const Case &c : cases) {
            // The bar remembers counts and sizes from earlier reports, so each case starts with a
            // new one and its steps must run in the order listed.
            ProgressBarState bar;
            for (const Step &s : c.steps) {
                bar.Apply(s.message, s.text1, s.text2, c.remote);
                const QByteArray where = QByteArray(c.name) + " at " + QByteArray::number(s.message);
                QVERIFY2(bar.Position() == s.pos,
                         (where + ": " + QByteArray::number(bar.Position())).constData());
                QVERIFY2(bar.NoPercent() == (s.percent < 0), where.constData());
                if (s.percent >= 0)
                    QVERIFY2(bar.Percent() == s.percent, where.constData());
            }
        }
        // A pixel position between the two edges: 10 + 100 * 16383 / 32767 is just under 60 and is
        // cut to 59. The full bar must reach the right edge exactly.
        QCOMPARE(BarSplit(10, 110, 16383), 59);
        QCOMPARE(BarSplit(10, 110, kBarUnits), 110);
    }

    void handheldDrives_data() {
        QTest::addColumn<QByteArray>("search");
        QTest::addColumn<QByteArray>("drives");
        QTest::addColumn<QByteArray>("mainAndCards");  // main drive, then the card letters in order
        // The search letters are two groups of three, for the main drive and for the card: two
        // bounds and the letter to start from. Here the main drive is B and the card search starts
        // at C; A lies outside the bounds and is never used.
        QTest::newRow("defaults") << QByteArray("BZBBZC") << QByteArray("ABC") << QByteArray("BC");
        QTest::newRow("no card") << QByteArray("BZBBZC") << QByteArray("AB") << QByteArray("B");
        QTest::newRow("card from B skips main")
            << QByteArray("BZBBZB") << QByteArray("BC") << QByteArray("BC");
        QTest::newRow("card from B, three") << QByteArray("BZBBZB") << QByteArray("BCZ") << QByteArray("BCZ");
        // From D the search finds E, then starts again at the lower bound, passes over B as the
        // main drive and ends with C. The x stands for no drive and is removed before comparing.
        QTest::newRow("card from D wraps")
            << QByteArray("BZBBZD") << QByteArray("ABCE") << QByteArray("BECx");
        // With the bounds given from Z to B the search runs downwards: D becomes the main drive,
        // then C and B are tried.
        QTest::newRow("bounds reversed") << QByteArray("ZBZZBZ") << QByteArray("BCD") << QByteArray("DCB");
        // A start letter beyond the bounds, Z against B to D, makes the search begin at the lower
        // bound.
        QTest::newRow("first outside bounds")
            << QByteArray("BDZBDZ") << QByteArray("BCD") << QByteArray("BCD");
    }
    void handheldDrives() {
        QFETCH(QByteArray, search);
        QFETCH(QByteArray, drives);
        QFETCH(QByteArray, mainAndCards);
        std::array<char, 6> bounds{};
        std::copy(search.begin(), search.end(), bounds.begin());
        QByteArray expectedCards = mainAndCards.mid(1).replace("x", "");
        QCOMPARE(NextHandheldDrive(true, drives.constData(), 0, bounds), mainAndCards[0]);
        QByteArray tried;
        unsigned result = SearchCardDrive(
            drives.constData(), bounds,
            [&](char c) {
                // Recording each letter checks the order of the attempts, and failing each one
                // makes the search go through all of them.
                tried += c;
                return 0x600003F2u;  // no letter links
            },
            0x600007EDu);
        // When no card links the result is 1006, not the code of the last attempt. The same holds
        // when there was no letter to try.
        QCOMPARE(result, 1006u);
        QCOMPARE(tried, expectedCards);
    }

    void cardSearchStopsAtLinkOrAbort() {
        std::array<char, 6> bounds{'B', 'Z', 'B', 'B', 'Z', 'C'};
        QByteArray tried;
        QCOMPARE(SearchCardDrive(
                     "BCD", bounds,
                     [&](char c) {
                         tried += c;
                         // C fails with a code that is neither success nor the abort value, so the
                         // search goes on to D, where it links and returns 0.
                         return c == 'D' ? 0u : 5u;
                     },
                     99u),
                 0u);
        QCOMPARE(tried, QByteArray("CD"));
        tried.clear();
        QCOMPARE(SearchCardDrive(
                     "BCD", bounds,
                     [&](char c) {
                         tried += c;
                         // The value equal to the last argument means that the user aborted; it is
                         // returned at once and D is not tried.
                         return 99u;
                     },
                     99u),
                 99u);
        QCOMPARE(tried, QByteArray("C"));
    }

    // Auto-detect: ports in the engine's order until one links or the user aborts.
    void portSearch_data() {
        QTest::addColumn<QByteArray>("ports");
        QTest::addColumn<QByteArray>("results");  // per port: '0' links, 'a' aborted, 'f' fails
        QTest::addColumn<uint>("result");
        QTest::addColumn<QByteArray>("tried");
        QTest::addColumn<char>("answered");
        // Without any port the result is 1, which differs from the 7 that a failing port returns
        // in the rows below.
        QTest::newRow("none listed") << QByteArray() << QByteArray() << 1u << QByteArray() << '\0';
        QTest::newRow("first links") << QByteArray("123") << QByteArray("0ff") << 0u << QByteArray("1")
                                     << '1';
        QTest::newRow("third links") << QByteArray("123") << QByteArray("ff0") << 0u << QByteArray("123")
                                     << '3';
        QTest::newRow("none links") << QByteArray("24") << QByteArray("ff") << 7u << QByteArray("24") << '\0';
        // Port 3 would link, but the abort on port 2 ends the search before it is reached, and no
        // port counts as the one that answered.
        QTest::newRow("abort ends it")
            << QByteArray("123") << QByteArray("fa0") << 99u << QByteArray("12") << '\0';
    }
    void portSearch() {
        QFETCH(QByteArray, ports);
        QFETCH(QByteArray, results);
        QFETCH(uint, result);
        QFETCH(QByteArray, tried);
        QFETCH(char, answered);
        QByteArray seen;
        char got = 0;
        const unsigned r = SearchPort(
            ports.constData(),
            [&](char c) {
                // The outcome is looked up by the port's place in the list, so both columns of a
                // row need the same length.
                const char outcome = results.at(ports.indexOf(c));
                seen += c;
                return outcome == '0' ? 0u : outcome == 'a' ? 99u : 7u;
            },
            99u, &got);
        QCOMPARE(r, result);
        QCOMPARE(seen, tried);
        QCOMPARE(got, answered);
    }

    // Repeated titles carry the highest item version in brackets; single ones stay bare.
    void distinctTitles() {
        // Chess has a version in both entries and gets brackets twice. Clock is repeated too, but
        // its entry without a version has nothing to put in brackets and stays bare.
        const QList<QPair<QString, QString>> packages{{"Chess", "1.0"}, {"Notes", "2.1"}, {"Chess", "1.1"},
                                                      {"Clock", ""},    {"Clock", "3.0"}, {"Atlas", ""}};
        QCOMPARE(DistinctTitles(packages),
                 QStringList({"Chess [1.0]", "Notes", "Chess [1.1]", "Clock", "Clock [3.0]", "Atlas"}));
        QCOMPARE(DistinctTitles({}), QStringList());
    }

    void installFiguresInWholeK() {
        const QString available = SpaceText(102400 / 1024);
        QCOMPARE(available, QString("100k bytes"));
        // Sizes are compared by the whole k that is displayed: 103423 / 1024 is cut to 100 and
        // still fits into 100k, while one byte more gives 101 and does not.
        QVERIFY(LeadingNumber(SpaceText(103423 / 1024)) <= LeadingNumber(available));
        QVERIFY(LeadingNumber(SpaceText(103424 / 1024)) > LeadingNumber(available));
        QCOMPARE(LeadingNumber(SpaceText(-5)), -5);
        QCOMPARE(LeadingNumber(""), 0);
    }

    void fitPathShortens() {
        QFont font("DejaVu Sans", 10);
        // Widths depend on the fonts installed, so the checks measure with the same metrics
        // instead of expecting a fixed shortened text.
        QFontMetrics fm(font);
        const QString path = "/home/user/packages/quillo/games/Solitaire";
        QCOMPARE(FitPath(fm, 10000, path), path);
        // Half of the full width forces a cut while leaving room for the dots and the last part.
        const int width = fm.horizontalAdvance(path) / 2;
        const QString fitted = FitPath(fm, width, path);
        QVERIFY2(fitted.endsWith(".../Solitaire") && fitted.size() < path.size(), qPrintable(fitted));
        QVERIFY(fm.horizontalAdvance(fitted) <= width);
        QVERIFY(path.startsWith(fitted.left(fitted.indexOf("..."))));
        // Too narrow for anything: at least three characters stay.
        QCOMPARE(FitPath(fm, 1, path), QString("/ho.../Solitaire"));
        // As long as Linux allows (4095 bytes): shortened at the last '/', whatever the length.
        QString longest;
        // Each pass adds a slash and 63 equal letters, the next letter each time. After 63 passes
        // the path has 4032 characters, and another part would exceed the limit.
        while (longest.size() + 64 <= 4095)
            longest += "/" + QString(63, QChar(char16_t(u'a' + longest.size() / 64 % 26)));
        const QString fittedLong = FitPath(fm, 800, longest);
        QVERIFY(fittedLong.endsWith("..." + longest.mid(longest.lastIndexOf(u'/'))));
        QVERIFY(fm.horizontalAdvance(fittedLong) <= 800);
        // The last separator at position 4 or earlier: unchanged.
        QCOMPARE(FitPath(fm, 1, "/abc/verylongname"), QString("/abc/verylongname"));
    }
};

// Provides the main function with an application object, which font metrics need. The moc file is
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(AppLogicTest)
#include "app_logic_test.moc"
