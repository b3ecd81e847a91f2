// The application on the real engine: start-up and shut-down, the set-up wizard, the pages and
// the progress dialog, with a temporary directory mapped as the PC's card drive E.
#include "AppTexts.h"
#include "CDlgProgress.h"
#include "CInstApp.h"
#include "CPageInst.h"
#include "CPageRemv.h"
#include "CSheetMain.h"
#include "DeviceMaps.h"
#include "Dialogs.h"
#include "HelpWindow.h"
#include "ModalDriver.h"
#include "PageCommon.h"
#include "Settings.h"
#include "SingleInstance.h"
#include "emulated_handheld.h"

#include <corinstl.h>
#include <tpkwriter.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QToolButton>
#include <QtTest>

#include <csignal>

using namespace app;

namespace {

// Passed to SettingsPath and CInstApp alike, so most runs here share one settings file of their
// own. The tests that start a second process use the name quillo-install instead, since both
// copies must agree on it.
const QString kAppName = QStringLiteral("quillo-test");

// A file that is missing or cannot be opened reads as empty, so a following contains() check fails
// instead of crashing. It cannot tell a missing file from an empty one; a test that needs the file
// to be absent asks QFile::exists.
QByteArray ReadFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the parent directories first, which some tests use to put a directory where a file
// should go: writing ".../G2.APP/blocker" makes G2.APP a directory. QVERIFY returns from this
// helper alone, so after a failed open the test is marked as failed but its next lines still run.
void WriteFile(const QString &path, const QByteArray &data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// A package of one item.
void WritePackage(const QString &path, const std::string &title, const std::string &dest,
                  const std::string &version, const std::string &data, const std::string &description = "") {
    // The file name is taken as given, with no check of its extension, so a test can also write a
    // sound package under a name the program should ignore. The item values go in the order
    // destination, version, data, then two fields left at their plain values.
    quillo::TpkPackage p;
    p.title = title;
    p.description = description;
    p.items.push_back({dest, version, data, false, ""});
    std::string error;
    QVERIFY2(quillo::WriteTpk(QFile::encodeName(path).toStdString(), p, {}, &error), error.c_str());
}

// Turns a list into strings that one QCOMPARE can check for order, text and tick together:
// unchecked is 0, checked 1 and partially checked (the grey row) 2. A checked row "Game" becomes
// "Game=1", and an installed "Alpha" shown in grey becomes "Alpha=2".
QStringList Rows(const QListWidget *list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text() + u'=' +
                   QString::number(list->item(i)->checkState() == Qt::Checked            ? 1
                                   : list->item(i)->checkState() == Qt::PartiallyChecked ? 2
                                                                                         : 0);
    return out;
}

// Matches the whole text as shown, so a row with a version suffix must be asked for as "Chess
// [1.0]". The result is null when there is no such row, and callers that use it directly rely on
// the row being there.
QListWidgetItem *Row(QListWidget *list, const QString &text) {
    const auto found = list->findItems(text, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
}

// The condition handed to the CSheetMain steps. The cast is unchecked, so it must be given no
// widget of another class.
bool Ready(QWidget *w) {
    return static_cast<CSheetMain *>(w)->ready;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, with init() and cleanup() around
// each test and each data row. A test first scripts the expected dialogs in a ModalDriver, then
// calls Run(), which blocks until the program ends. The steps run inside that call and copy what
// they see into local variables, because the windows are gone once it returns; the comparisons
// follow afterwards.
class AppUiTest : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    // card_ is the directory mapped as drive E, packages_ the source directory written into the
    // settings, settings_ the file that kAppName reads and writes, and startDir_ the working
    // directory that cleanup() restores.
    QString card_, packages_, settings_, startDir_;

    // Writes settings with which start-up links drive E without asking: Recent=2 is the card
    // drive. The extra text follows the InstWorkDir line, so it may add comments or whole sections
    // at the end of the file.
    void Remember(const QByteArray &extra = "") {
        WriteFile(settings_,
                  "[General]\nVersion=256\n[Target]\nRecent=2\nLocalDevice=E\n[Install]\nInstWorkDir=" +
                      QFile::encodeName(packages_) + "\n" + extra);
    }

    // The whole life of the program, from start-up to shut-down, in one blocking call. The result
    // is the exit code: 0 after Exit, 128 plus the signal number after SIGTERM. Steps for every
    // dialog must be set in the driver before this is called.
    int Run() { return CInstApp(kAppName).InitInstance(); }

  private slots:
    // The environment is set before SettingsPath is asked, so that settings_ lies in the temporary
    // tree and not among the user's own files. Processes started later by QProcess inherit the
    // same variables, which lets a second copy find the same configuration and runtime
    // directories.
    void initTestCase() {
        QVERIFY(root_.isValid());
        card_ = root_.path() + "/card";
        packages_ = root_.path() + "/packages";
        qputenv("XDG_CONFIG_HOME", (root_.path() + "/config").toUtf8());
        qputenv("XDG_RUNTIME_DIR", root_.path().toUtf8());
        // The mapping has the form letter=directory. E is the sole letter mapped, so any other,
        // such as the Q used in a later test, has no drive behind it.
        qputenv("QUILLO_DRIVES", ("E=" + card_).toUtf8());
        settings_ = SettingsPath(kAppName);
        startDir_ = QDir::currentPath();
    }

    // Gives each test, and each row of a data-driven test, an empty card, an empty package
    // directory and no settings file. A test that writes no settings is therefore a first run.
    // Other directories under root_ are left as they are, so a test that reuses one empties it
    // itself.
    void init() {
        QDir(card_).removeRecursively();
        QDir(packages_).removeRecursively();
        QFile::remove(settings_);
        QVERIFY(QDir().mkpath(card_));
        QVERIFY(QDir().mkpath(packages_));
    }

    // LoadPackages() reads the working directory, and some tests change that directory to switch
    // packages. Restoring it here, which also happens after a failed test, keeps the next test
    // from starting in the wrong place.
    void cleanup() { QDir::setCurrent(startDir_); }

    void welcomeExitEndsWithoutSessionOrSettings() {
        ModalDriver driver;
        QFont bold;
        driver.On("CDlgWelcome", [&](QWidget *w) {
            // The font is copied while the dialog still exists, as the label is gone by the time
            // Run() returns.
            bold = static_cast<CDlgWelcome *>(w)->BoldLine()->font();
            w->findChild<QPushButton *>("exit")->click();
        });
        QCOMPARE(Run(), 0);
        QVERIFY(driver.Done());
        QCOMPARE(driver.unexpected, QStringList());
        QVERIFY(bold.bold());
        QCOMPARE(bold.pixelSize(), 18);
        // Leaving at the welcome dialog comes before there is anything to remember, so not even an
        // empty settings file may appear.
        QVERIFY(!QFile::exists(settings_));
        // No session was opened: closing one fails.
        QCOMPARE(CiExit(0), EngineError(1003));
    }

    // With no settings file the full wizard is expected: welcome, target, drive, then the main
    // window. The steps choose the card drive and drive E, and the settings written at the end
    // must show that choice.
    void firstRunLinksTheChosenCardDrive() {
        ModalDriver driver;
        TargetKind preselected = TargetKind::None;
        QStringList entries;
        bool readyShown = false;
        driver.Click("CDlgWelcome", "ok")
            .On("CDlgTarget",
                [&](QWidget *w) {
                    auto *d = static_cast<CDlgTarget *>(w);
                    // Read before Select() changes it. The variable starts as None, while the
                    // dialog is expected to offer HandheldMain, so a step that did not run cannot
                    // pass for the right answer.
                    preselected = d->Selected();
                    d->Select(TargetKind::CardDrive);
                    d->accept();
                })
            .On("CDlgDrive",
                [&](QWidget *w) {
                    auto *combo = static_cast<CDlgDrive *>(w)->Combo();
                    for (int i = 0; i < combo->count(); ++i) entries << combo->itemText(i);
                    // Each entry carries its drive letter as item data, so drive E is found
                    // without relying on its place in the list or on the directory in its text.
                    combo->setCurrentIndex(combo->findData(QVariant(QChar('E'))));
                    static_cast<QDialog *>(w)->accept();
                })
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    // Three values have to agree once the link is made: the sheet is linked, the
                    // sheet's kind is the card drive, and the Install page shows the same
                    // destination. If one lagged behind, the page would offer one target while the
                    // engine used another.
                    readyShown = sheet->linked && sheet->targetKind == TargetKind::CardDrive &&
                                 sheet->PageInst()->destIndex == TargetKind::CardDrive;
                    // The page's own Exit button is used here, where many other tests call
                    // EndDialog directly, so the way from the button to the end of the session is
                    // covered too.
                    sheet->PageInst()->findChild<QPushButton *>("exit")->click();
                },
                Ready);
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        QVERIFY(driver.Done());
        QCOMPARE(preselected, TargetKind::HandheldMain);
        // An entry is the letter, a colon, a backslash, three spaces and the mapped directory. The
        // whole list goes into the failure text, since the machine may offer other drives as well.
        QVERIFY2(entries.contains("E:\\   " + card_), qPrintable(entries.join(",")));
        QVERIFY(readyShown);
        const QByteArray ini = ReadFile(settings_);
        QVERIFY2(ini.contains("Version=256") && ini.contains("Recent=2") && ini.contains("LocalDevice=E"),
                 ini.constData());
        QCOMPARE(CiExit(0), EngineError(1003));  // the window closed the session
    }

    void rememberedTargetLinksWithoutDialogs() {
        // The added comment and the unknown section stand for text that the program does not use
        // itself. Both must still be in the file after the run, in the same form.
        Remember("; kept\n[Extra]\nkey=value\n");
        ModalDriver driver;
        // Both variables start with values opposite to the expected ones, so the test also fails
        // if the step that sets them did not run.
        int rows = -1;
        bool installEnabled = true;
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    // No package files: an empty list and nothing to install.
                    rows = sheet->PageInst()->List()->count();
                    installEnabled = sheet->PageInst()->InstallButton()->isEnabled();
                    sheet->EndDialog(kResultExit);
                },
                Ready);
        QCOMPARE(Run(), 0);
        // The list of what was seen, in order, proves that neither the target nor the drive dialog
        // came up: the remembered drive was linked straight after the welcome dialog.
        QCOMPARE(driver.seen, QStringList({"CDlgWelcome", "CSheetMain"}));
        QCOMPARE(driver.unexpected, QStringList());
        QCOMPARE(rows, 0);
        QVERIFY(!installEnabled);
        const QByteArray ini = ReadFile(settings_);
        QVERIFY2(ini.contains("; kept\n[Extra]\nkey=value"), ini.constData());
        QVERIFY(ini.contains("InstWorkDir=" + QFile::encodeName(packages_)));
    }

    void leavingTheWizardEndsAndRewritesOldSettings() {
        // Version 255 and a drive letter that is not mapped: the link fails, the wizard shows, Exit.
        WriteFile(settings_, "[General]\nVersion=255\n[Target]\nRecent=2\nLocalDevice=Q\n");
        ModalDriver driver;
        // The bare Message() step stands for the error box of the failed link. It comes before the
        // target dialog, because the remembered target is tried first and the wizard follows only
        // when that fails.
        driver.Click("CDlgWelcome", "ok").Message().Click("CDlgTarget", "exit");
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        QCOMPARE(driver.seen, QStringList({"CDlgWelcome", "message", "CDlgTarget"}));
        QVERIFY2(driver.messages.value(0).startsWith("Error: "), qPrintable(driver.messages.value(0)));
        const QByteArray ini = ReadFile(settings_);
        // The version goes up from 255 to 256 although the user left without linking anything. The
        // drive letter Q is kept even though the link to it failed.
        QVERIFY2(ini.contains("Version=256") && ini.contains("LocalDevice=Q"), ini.constData());
    }

    void cancelInThePortDialogGoesBackToTheTarget() {
        // Ports that cannot be opened: the port dialog lists none.
        qputenv("QUILLO_PORTS", "COM1=/nonexistent/a;COM2=/nonexistent/b");
        // Recent=0 names the handheld's main memory but there is no Port entry, so nothing can be
        // linked at once and the wizard has to ask.
        WriteFile(settings_, "[General]\nVersion=256\n[Target]\nRecent=0\n");
        ModalDriver driver;
        bool autoDetect = false;
        driver.Click("CDlgWelcome", "ok")
            .On("CDlgTarget", [](QWidget *w) { static_cast<CDlgTarget *>(w)->accept(); })
            .Click("CDlgConnect", "ok")
            .On("CDlgPort",
                [&](QWidget *w) {
                    // Read before reject() closes the dialog. With no port to list, automatic
                    // detection must be the ticked choice.
                    autoDetect = static_cast<CDlgPort *>(w)->AutoDetectBox()->isChecked();
                    static_cast<QDialog *>(w)->reject();
                })
            .Click("CDlgTarget", "exit");
        QCOMPARE(Run(), 0);
        // Unset ahead of the comparisons below, because a failing one returns from the test at
        // once and would leave these ports mapped for the tests that follow.
        qunsetenv("QUILLO_PORTS");
        QCOMPARE(driver.unexpected, QStringList());
        // The second CDlgTarget is the point of the test: cancelling the port dialog leads back to
        // the choice of target, not out of the program and not to the connect dialog.
        QCOMPARE(driver.seen,
                 QStringList({"CDlgWelcome", "CDlgTarget", "CDlgConnect", "CDlgPort", "CDlgTarget"}));
        QVERIFY(autoDetect);
    }

    // Calls LinkTarget on a sheet that is not shown, without Run(). The test therefore opens the
    // engine session itself with CiInit and must close it again with CiExit, or the session would
    // still be open for the next test.
    void autoDetectWithoutPortsSaysSo() {
        qputenv("QUILLO_PORTS", "COM1=/nonexistent/a");
        CSheetMain sheet(kAppName);
        QCOMPARE(CiInit(0, 1, nullptr, nullptr, nullptr, 0, nullptr, 0), 0u);
        const char *ports = nullptr;
        QCOMPARE(CiTrgList(1, 0, &ports, 0), 0u);
        // An empty list is a valid pointer to an empty string, not a null pointer. This makes sure
        // that the mapped port really is left out before automatic detection is tried.
        QVERIFY(ports && !*ports);
        ModalDriver driver;
        driver.Message();
        // The arguments after the kind are the drive and the port. The drive is 0 because a
        // handheld target has none here, and the port asks for automatic detection. One message
        // box is expected while the call runs.
        QVERIFY(!sheet.LinkTarget(true, TargetKind::HandheldMain, 0, kAutoDetect, 0));
        CiExit(1);
        qunsetenv("QUILLO_PORTS");
        QCOMPARE(driver.messages, QStringList({Text(122)}));
        // A link that failed must not count as a change of settings, or a target that does not
        // work would be remembered.
        QVERIFY(!sheet.settingsDirty);
        // A refused value links nothing and shows nothing.
        QVERIFY(!sheet.LinkTarget(true, TargetKind::CardDrive, '1', 0, 0));
        // Each of these calls has one thing wrong. Here a letter stands where the port digit
        // belongs. In the next call the drive and the port are well formed but 3 is not a known
        // kind, so the kind alone must cause the refusal.
        QVERIFY(!sheet.LinkTarget(true, TargetKind::HandheldMain, 0, 'A', 0));
        QVERIFY(!sheet.LinkTarget(true, ToTargetKind(3), 'E', '1', 0));
    }

    // Start-up reads the package directory before the main window is ready, so the message about
    // damaged files comes before the CSheetMain step in the script.
    void damagedPackagesAreLeftOutAndTheRestListed() {
        Remember();
        // A cut file and one with a wrong signature, between two sound packages: whatever the
        // order of the directory, both sound ones show and one message names both damaged files.
        WritePackage(packages_ + "/chess.tpk", "Chess", "\\APPS\\CHESS.APP", "1.0", "chess");
        // The two sound packages have different extensions, so this also shows that .tpx files are
        // listed beside .tpk files, and that lower case is accepted.
        WritePackage(packages_ + "/notes.tpx", "Notes", "\\APPS\\NOTES.APP", "1.0", "notes");
        WritePackage(packages_ + "/clock.tpk", "World Clock", "\\APPS\\CLOCK.APP", "1.0",
                     std::string(4000, 'c'));
        // Cuts the file down to 24 bytes, far less than the 4000 bytes of its item, so the package
        // can no longer be read in full.
        QVERIFY(QFile::resize(packages_ + "/clock.tpk", 24));
        quillo::TpkPackage broken;
        broken.title = "Broken";
        broken.items.push_back({"\\APPS\\B.APP", "1.0", "b", false, ""});
        quillo::TpkOptions bad;
        // The rest of the file is written as usual, so the signature alone makes this package
        // invalid.
        bad.signature = "NOT_TPK!";
        QVERIFY(quillo::WriteTpk(QFile::encodeName(packages_ + "/B.TPK").toStdString(), broken, bad));
        QStringList rows;
        bool installEnabled = false;
        ModalDriver driver;
        driver.Click("CDlgWelcome", "ok")
            .Message()
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    rows = Rows(sheet->PageInst()->List());
                    // Ticking a sound package must enable Install. The damaged files left out of
                    // the list must not block the others.
                    Row(sheet->PageInst()->List(), "Notes")->setCheckState(Qt::Checked);
                    installEnabled = sheet->PageInst()->InstallButton()->isEnabled();
                    sheet->EndDialog(kResultExit);
                },
                Ready);
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        QCOMPARE(rows, QStringList({"Chess=0", "Notes=0"}));
        QVERIFY(installEnabled);
        QCOMPARE(driver.messages.size(), 1);
        const QString message = driver.messages.value(0);
        // The damaged files are named by file name. Their titles, "World Clock" and "Broken", are
        // not what the user would look for in the directory. The count below makes sure that each
        // file has its own sentence within the one message.
        QVERIFY2(message.contains("B.TPK") && message.contains("clock.tpk"), qPrintable(message));
        QCOMPARE(message.count("is invalid and will be ignored"), 2);
    }

    void escapeInTheTargetDialogStaysThere() {
        // First run: Escape in Target (its Cancel is hidden) shows Target again, never the port
        // dialog for no kind at all.
        ModalDriver driver;
        // Each step serves one appearance of a dialog, so two Escapes and one Exit need three
        // target steps. If Escape led on to another dialog, the order seen would differ from the
        // list below.
        driver.Click("CDlgWelcome", "ok")
            .On("CDlgTarget", [](QWidget *w) { QTest::keyClick(w, Qt::Key_Escape); })
            .On("CDlgTarget", [](QWidget *w) { QTest::keyClick(w, Qt::Key_Escape); })
            .Click("CDlgTarget", "exit");
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        QCOMPARE(driver.seen, QStringList({"CDlgWelcome", "CDlgTarget", "CDlgTarget", "CDlgTarget"}));
        QVERIFY(driver.Done());
    }

    // Two packages of one title: each row carries its highest item version in brackets.
    void repeatedTitlesAreToldApartByVersion() {
        Remember();
        quillo::TpkPackage older;
        older.title = "Chess";
        older.items.push_back({"\\APPS\\CHESS.APP", "1.0", "c1", false, ""});
        // The lower version stands last among the items, so a row that showed the version of the
        // last item would read 0.9. The expected [1.0] can only come from the highest one.
        older.items.push_back({"\\APPS\\CHESS.HLP", "0.9", "h1", false, ""});
        QVERIFY(quillo::WriteTpk(QFile::encodeName(packages_ + "/C1.TPK").toStdString(), older));
        WritePackage(packages_ + "/C2.TPK", "Chess", "\\APPS\\CHESS.APP", "1.1", "c2");
        WritePackage(packages_ + "/N.TPK", "Notes", "\\APPS\\NOTES.APP", "2.0", "n");
        QStringList rows;
        ModalDriver driver;
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    rows = Rows(sheet->PageInst()->List());
                    sheet->EndDialog(kResultExit);
                },
                Ready);
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        // Notes has a title of its own and therefore no brackets, although its item has a version
        // as well.
        QCOMPARE(rows, QStringList({"Chess [1.0]=0", "Chess [1.1]=0", "Notes=0"}));
    }

    // Titles and descriptions come from package files, so every place that shows them must treat
    // them as plain text. The test follows one title through the Install list, the question about
    // an older package and the Uninstall list, and the description through its label.
    void markupInPackageTextsShowsLiterally() {
        Remember();
        const QString title = "<b>x</b><img src=y>", description = "<a href=z>link</a> <i>d</i>";
        WritePackage(packages_ + "/M.TPK", title.toStdString(), "\\APPS\\M.APP", "1.0", "m1",
                     description.toStdString());
        // The second version of the package lies in a directory of its own, so that the list holds
        // one row at a time and both installs can use item 0.
        const QString newer = root_.path() + "/markup-newer";
        QDir(newer).removeRecursively();
        QVERIFY(QDir().mkpath(newer));
        WritePackage(newer + "/M.TPK", title.toStdString(), "\\APPS\\M.APP", "2.0", "m2");
        QStringList installRows, uninstallRows;
        QString shownDescription, question;
        Qt::TextFormat descriptionFormat = Qt::AutoText, questionFormat = Qt::AutoText;
        QString questionTitle;
        QStringList helpPages;
        ModalDriver driver;
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    CPageInst *inst = sheet->PageInst();
                    installRows = Rows(inst->List());
                    // The description label follows the current row, not the ticked ones, so the
                    // row has to be made current before the label is read.
                    inst->List()->setCurrentItem(inst->List()->item(0));
                    auto *label = inst->findChild<QLabel *>("description");
                    shownDescription = label->text();
                    descriptionFormat = label->textFormat();
                    inst->List()->item(0)->setCheckState(Qt::Checked);
                    inst->OnInstall();
                    // The newer one asks about the installed one by its title.
                    QDir::setCurrent(newer);
                    // LoadPackages() fills the list from the working directory just set. The new
                    // row is a different package with the same title, so it has to be ticked again
                    // before the second install.
                    inst->LoadPackages();
                    inst->RefreshSpace();
                    inst->List()->item(0)->setCheckState(Qt::Checked);
                    // This call opens the question about the older package and does not return
                    // until it is answered. The "message" step below runs meanwhile, inside this
                    // one.
                    inst->OnInstall();
                    sheet->Tabs()->setCurrentIndex(1);
                    uninstallRows = Rows(sheet->PageRemv()->List());
                    sheet->EndDialog(kResultExit);
                },
                Ready)
            .On("message", [&](QWidget *w) {
                auto *box = static_cast<QMessageBox *>(w);
                question = box->text();
                questionFormat = box->textFormat();
                // Captioned as every other box; Help and F1 open the Install page's help and
                // leave the question open.
                questionTitle = box->windowTitle();
                // The first round clicks the Help button and the second presses F1. The help
                // window is closed at the start of each round, so that a page left open by the
                // first cannot pass for the result of the second.
                for (const bool byKey : {false, true}) {
                    CloseHelp();
                    if (byKey) {
                        QTest::keyClick(box, Qt::Key_F1);
                    } else if (auto *help = box->findChild<QAbstractButton *>("help")) {
                        help->click();
                    }
                    // With no help window the entry is an empty string, which fails the comparison
                    // below and shows which round went wrong.
                    helpPages << (HelpBrowser() ? HelpBrowser()->source().toString() : QString());
                    helpPages << (box->isVisible() ? "open" : "closed");
                }
                CloseHelp();
                // Answering No skips the newer package and lets the step in the main window go on.
                // The older one stays installed and is the single row of the Uninstall list.
                box->button(QMessageBox::No)->click();
            });
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        QCOMPARE(installRows, QStringList({title + "=0"}));
        QCOMPARE(shownDescription, description);
        QCOMPARE(descriptionFormat, Qt::PlainText);
        QVERIFY2(question.contains("'" + title + "'"), qPrintable(question));
        QCOMPARE(questionFormat, Qt::PlainText);
        QCOMPARE(questionTitle, Text(107));
        // Two pairs, one for the button and one for the key: the page shown, then whether the
        // question was still open. Both ways must lead to the same page.
        QCOMPARE(helpPages,
                 QStringList({"qrc:/help/0x20085.html", "open", "qrc:/help/0x20085.html", "open"}));
        QCOMPARE(uninstallRows, QStringList({title + "=0"}));
    }

    // The help window goes beside the window that asked: right, else left, on the screen, and
    // over the asking window only where neither side has room.
    void helpPlacement_data() {
        // Each row gives the asking window and the expected top left corner of the help window. A
        // gap of 8 pixels is kept: an asking window at x 100 with a width of 400 ends at 500, so
        // help starts at 508.
        QTest::addColumn<QRect>("asking");
        QTest::addColumn<QPoint>("expected");
        // Screen area 0,0 1280x1024; help window 500x400.
        QTest::newRow("room on the right") << QRect(100, 200, 400, 300) << QPoint(508, 200);
        // On the right, help would run from 1108 to 1608, past the screen width of 1280. On the
        // left it fits, at 700 - 8 - 500 = 192.
        QTest::newRow("no room on the right: left") << QRect(700, 200, 400, 300) << QPoint(192, 200);
        // At the asking window's own height of 900 the help window would end at 1300, below the
        // screen. It is raised to 1024 - 400 = 624.
        QTest::newRow("low on the screen: raised") << QRect(100, 900, 400, 300) << QPoint(508, 624);
        // There are 300 pixels free on the left and 280 on the right, both less than the 500
        // needed. A place on the left would be at -208, so x is held at 0 and the help window
        // covers part of the asking one.
        QTest::newRow("no room on either side: kept on the screen")
            << QRect(300, 0, 700, 300) << QPoint(0, 0);
    }
    void helpPlacement() {
        QFETCH(QRect, asking);
        QFETCH(QPoint, expected);
        const QRect area(0, 0, 1280, 1024);
        const QSize help(500, 400);
        const QPoint at = HelpPlacement(asking, help, area);
        QCOMPARE(at, expected);
        const QRect placed(at, help);
        QVERIFY(area.contains(placed));
        // Works out the expectation apart from the table: help may overlap the asking window
        // exactly when neither side has room. QRect::right() is left + width - 1 for both
        // rectangles, so their difference is the true free width: in the first row 1279 - 499 =
        // 780.
        const bool room =
            asking.left() - area.left() >= help.width() || area.right() - asking.right() >= help.width();
        QCOMPARE(placed.intersects(asking), !room);
    }

    // SIGTERM ends the program as Exit does: settings written, the engine's temporary directory
    // gone, an update running at the time aborted; the code is 128 + 15. No message box waits for
    // an answer on the way, also when nobody is there to give one.
    void terminationSignal_data() {
        QTest::addColumn<bool>("duringUpdate");
        QTest::addColumn<bool>("nobodyAnswers");
        QTest::newRow("main window") << false << false;
        QTest::newRow("during an update") << true << false;
        QTest::newRow("during an update, nobody answers") << true << true;
    }
    // The signal is raised in this very process while Run() is on the stack, so the program has to
    // unwind through its normal shut-down and return a code; simply dying would end the test
    // program as well.
    void terminationSignal() {
        QFETCH(bool, duringUpdate);
        QFETCH(bool, nobodyAnswers);
        // An old settings version: the file is rewritten at the end.
        WriteFile(settings_,
                  "[General]\nVersion=255\n[Target]\nRecent=2\nLocalDevice=E\n[Install]\nInstWorkDir=" +
                      QFile::encodeName(packages_) + "\n");
        // Twelve items of 2 MiB each, 24 MiB in all, give the update enough work to still be
        // running when the signal comes after the first item has started.
        quillo::TpkPackage big;
        big.title = "Big";
        for (int i = 0; i < 12; ++i)
            big.items.push_back(
                {"\\DATA\\F" + std::to_string(i) + ".DAT", "1.0", std::string(2 << 20, 'a' + i), false, ""});
        QVERIFY(quillo::WriteTpk(QFile::encodeName(packages_ + "/BIG.TPK").toStdString(), big));
        const QString temp = root_.path() + "/tmp-term";
        QDir(temp).removeRecursively();
        QVERIFY(QDir().mkpath(temp));
        const QByteArray oldTemp = qgetenv("TMPDIR");
        // Set before Run(), so that the engine's temporary directory is made in an empty place of
        // its own. Whatever is found there during or after the run then belongs to this run.
        qputenv("TMPDIR", QFile::encodeName(temp));
        QStringList tempDuring;
        ModalDriver driver;
        // Exactly one of the two flags is set: either boxes outside the script are accepted, or
        // they are left open with nobody to answer them. In the second case the program must still
        // come to an end.
        driver.acceptOtherMessages = !nobodyAnswers;
        driver.leaveOtherMessages = nobodyAnswers;
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    // Taken before the signal, while the session is open. Finding one entry here
                    // gives meaning to the later check that the directory is empty: there was
                    // something to remove.
                    tempDuring = QDir(temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
                    if (!duringUpdate) {
                        // raise() runs the signal handler before it returns, so the step simply
                        // ends afterwards and the program's own event loop does the rest.
                        raise(SIGTERM);
                        return;
                    }
                    // In this case the signal comes later, from the progress step below.
                    // OnInstall() blocks here until the aborted update has come back.
                    Row(sheet->PageInst()->List(), "Big")->setCheckState(Qt::Checked);
                    sheet->PageInst()->OnInstall();
                },
                Ready);
        // Once the first item is on its way.
        if (duringUpdate)
            driver.On(
                "CDlgProgress", [](QWidget *) { raise(SIGTERM); },
                [](QWidget *w) { return static_cast<CDlgProgress *>(w)->StatusText().contains("Item:"); });
        // The code is kept and compared later, so that TMPDIR is put back before any check can
        // leave the test. With SIGTERM as 15 the expected value is 143.
        const int code = Run();
        qputenv("TMPDIR", oldTemp);
        QCOMPARE(code, 128 + SIGTERM);
        QVERIFY(driver.Done());
        QCOMPARE(driver.unexpected, QStringList());
        QCOMPARE(tempDuring.size(), 1);  // the engine's own directory, while it ran
        QCOMPARE(QDir(temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        QVERIFY2(ReadFile(settings_).contains("Version=256"), ReadFile(settings_).constData());
        if (duringUpdate) {
            // Aborted: not every item arrived, and the table does not call the package complete.
            const int arrived = QDir(card_ + "/DATA").entryList(QDir::Files).size();
            QVERIFY2(arrived < 12, qPrintable(QString::number(arrived)));
            // The text of a box is recorded even when nobody answers it, so this check holds for
            // both update rows.
            QVERIFY2(driver.messages.join("|").contains(ForDisplay(Text(124))),
                     qPrintable(driver.messages.join("|")));
        }
    }

    void spaceAvailableOnACardIsTheRealFreeSpace() {
        Remember();
        QString inst, remv;
        ModalDriver driver;
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    // Each page has its own label named "available", so both are read. The
                    // Uninstall page is read after switching to it.
                    inst = sheet->PageInst()->findChild<QLabel *>("available")->text();
                    sheet->Tabs()->setCurrentIndex(1);
                    remv = sheet->PageRemv()->findChild<QLabel *>("available")->text();
                    sheet->EndDialog(kResultExit);
                },
                Ready);
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        // Asks the system for the free space of the same directory, as a reference. A failed query
        // gives -1 and stops the test at the next line instead of producing a meaningless
        // comparison.
        const qint64 real = FreeKilobytes(card_).value_or(-1);
        QVERIFY(real > 0);
        // Other programs write meanwhile: within 1% of the file system's figure, with no 32-bit cap.
        for (const QString &text : {inst, remv}) {
            QVERIFY2(text.endsWith("k bytes"), qPrintable(text));
            // Takes the digits before the 'k' of a text such as "123456k bytes". toLongLong()
            // gives 0 when anything but a number stands there, which then fails the comparison.
            const qint64 shown = text.left(text.indexOf(u'k')).toLongLong();
            // With 1000000k free, a difference of up to 10001k is accepted. The added 1 keeps the
            // limit above zero on a nearly full file system, where the division gives 0.
            QVERIFY2(std::abs(shown - real) <= real / 100 + 1,
                     qPrintable(text + " vs " + QString::number(real)));
            // 4194303k is the largest whole number of kilobytes in a 32-bit byte count. The second
            // check applies only when the real figure is more than 1% above it, so that space used
            // up in the meantime cannot make it fail.
            if (real > 4194303 + real / 100)
                QVERIFY(shown > 4194303);
        }
    }

    void longSourceDirectoryIsShortenedShownAndSavedWhole() {
        // Six directory names of 60 letters each, with their slashes, add 366 characters to the
        // temporary directory, which takes the path over the 300 checked below while each single
        // name stays within common limits.
        QString deep = root_.path() + "/long";
        for (int i = 0; i < 6; ++i) deep += "/" + QString(60, QChar(char16_t(u'a' + i)));
        QDir(root_.path() + "/long").removeRecursively();
        QVERIFY(QDir().mkpath(deep));
        QVERIFY(deep.size() > 300);
        WritePackage(deep + "/A.TPK", "Alpha", "\\APPS\\ALPHA.APP", "1.0", "alpha");
        WriteFile(settings_,
                  "[General]\nVersion=256\n[Target]\nRecent=2\nLocalDevice=E\n[Install]\nInstWorkDir=" +
                      QFile::encodeName(deep) + "\n");
        QString narrow, wide, source;
        QStringList rows;
        ModalDriver driver;
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    CPageInst *inst = sheet->PageInst();
                    rows = Rows(inst->List());
                    // srcDir must hold the whole path whatever the label shows. If the shortened
                    // text were stored instead, packages could not be read from it and the
                    // settings would remember a directory that does not exist.
                    source = inst->srcDir;
                    sheet->resize(640, sheet->height());
                    // The new size reaches the label through layout events, so they have to be
                    // handled before the text is read.
                    QApplication::processEvents();
                    narrow = inst->SourceLabel()->text();
                    // The width of the full path in the label's own font, plus 600 for everything
                    // beside it, so that the text must fit and be shown in full again.
                    sheet->resize(inst->SourceLabel()->fontMetrics().horizontalAdvance(deep) + 600,
                                  sheet->height());
                    QApplication::processEvents();
                    wide = inst->SourceLabel()->text();
                    sheet->EndDialog(kResultExit);
                },
                Ready);
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        QCOMPARE(rows, QStringList({"Alpha=0"}));
        QCOMPARE(source, deep);
        // Cut at the last '/' ("..."), or in the middle (an ellipsis) when the last part is too wide.
        QVERIFY2((narrow.contains("...") || narrow.contains(QChar(0x2026))) && narrow.size() < deep.size(),
                 qPrintable(narrow));
        QCOMPARE(wide, deep);
        // Saved whole: the next start finds it again.
        CSheetMain again(kAppName);
        // Reads the saved file into a new sheet, as the next start would, so that both writing and
        // reading the long path are checked.
        LoadSettings(settings_, again);
        QCOMPARE(again.workDir, deep);
    }

    void changedSourceDirectoryIsRemembered() {
        Remember();
        const QString other = root_.path() + "/other";
        QVERIFY(QDir().mkpath(other));
        WritePackage(other + "/G.TPK", "Game", "\\APPS\\GAME.APP", "1.0", "game");
        QStringList listed;
        bool hasHelp = false;
        QList<QUrl> sidebar;
        ModalDriver driver;
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain", [](QWidget *w) { static_cast<CSheetMain *>(w)->PageInst()->OnBrowse(); }, Ready)
            .On("CDirDialog",
                [&](QWidget *w) {
                    // The chooser is a QFileDialog, so its Help button and its places can be read
                    // before the directory is changed.
                    auto *d = static_cast<QFileDialog *>(w);
                    hasHelp = d->findChild<QPushButton *>("help") != nullptr;
                    sidebar = d->sidebarUrls();
                    d->setDirectory(other);
                    // accept() is protected in QFileDialog, so it is called by name through the
                    // meta-object, which reaches the same virtual function.
                    QMetaObject::invokeMethod(d, "accept");
                })
            .On("CSheetMain", [&](QWidget *w) {
                // The main window comes up in the script a second time after the chooser has
                // closed. It was ready before, so this step needs no condition.
                auto *sheet = static_cast<CSheetMain *>(w);
                listed = Rows(sheet->PageInst()->List());
                sheet->EndDialog(kResultExit);
            });
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        QCOMPARE(listed, QStringList({"Game=0"}));
        // The line break at the end makes sure that the path stops there and is not the beginning
        // of a longer one.
        QVERIFY2(ReadFile(settings_).contains("InstWorkDir=" + QFile::encodeName(other) + "\n"),
                 ReadFile(settings_).constData());
        // The chooser has Help, the card drive's folder in its places, and leaves no history file.
        QVERIFY(hasHelp);
        QVERIFY(sidebar.contains(QUrl::fromLocalFile(card_)));
        QDirIterator configs(root_.path() + "/config", {"QtProject.conf"}, QDir::Files,
                             QDirIterator::Subdirectories);
        QVERIFY2(!configs.hasNext(), qPrintable(configs.hasNext() ? configs.next() : QString()));
    }

    // quillo-install FILE or FOLDER: the Install page on that folder, the named packages ticked.
    void openFromTheCommandLine_data() {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("a file") << "/G.TPK" << QStringList({"Game=1", "Hex=0"});
        QTest::newRow("a folder") << "" << QStringList({"Game=0", "Hex=0"});
    }
    // The remembered directory holds a package of its own, Alpha. It must not be listed, which
    // proves that the folder given on the command line takes the place of the remembered one.
    void openFromTheCommandLine() {
        QFETCH(QString, argument);
        QFETCH(QStringList, rows);
        Remember();
        WritePackage(packages_ + "/A.TPK", "Alpha", "\\APPS\\ALPHA.APP", "1.0", "alpha");
        const QString other = root_.path() + "/opened";
        QDir(other).removeRecursively();
        QVERIFY(QDir().mkpath(other));
        WritePackage(other + "/G.TPK", "Game", "\\APPS\\GAME.APP", "1.0", "game");
        WritePackage(other + "/H.TPK", "Hex", "\\APPS\\HEX.APP", "1.0", "hex");
        QStringList listed;
        QString source;
        ModalDriver driver;
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    listed = Rows(sheet->PageInst()->List());
                    source = sheet->PageInst()->srcDir;
                    sheet->EndDialog(kResultExit);
                },
                Ready);
        // The argument is added to the folder's path: "/G.TPK" names a file in it, and an empty
        // one leaves the folder itself.
        QCOMPARE(CInstApp(kAppName, {other + argument}).InitInstance(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        QCOMPARE(listed, rows);
        // The source directory is compared in its canonical form, so a temporary directory reached
        // through a symbolic link still matches.
        QCOMPARE(source, QFileInfo(other).canonicalFilePath());
    }

    void filesHandedToTheRunningCopy() {
        // Both copies run as quillo-install, with its settings file.
        Remember();
        // The second copy is the real program and reads the settings of the name quillo-install,
        // so the file prepared for kAppName is copied there. It is removed at the end, as init()
        // does not cover it.
        const QString settings = SettingsPath(QStringLiteral("quillo-install"));
        QFile::remove(settings);
        QVERIFY(QFile::copy(settings_, settings));
        WritePackage(packages_ + "/A.TPK", "Alpha", "\\APPS\\ALPHA.APP", "1.0", "alpha");
        const QString other = root_.path() + "/handed";
        QDir(other).removeRecursively();
        QVERIFY(QDir().mkpath(other));
        WritePackage(other + "/G.TPK", "Game", "\\APPS\\GAME.APP", "1.0", "game");
        WritePackage(other + "/H.TPK", "Hex", "\\APPS\\HEX.APP", "1.0", "hex");
        // Declared outside the step that starts it: destroying a QProcess kills a process that is
        // still running, so a local one in the step would end the second copy at once.
        QProcess second;
        QStringList before, after;
        bool raised = false;
        ModalDriver driver;
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    before = Rows(sheet->PageInst()->List());
                    // The lambda writes to a variable of the test function, which outlives the
                    // sheet. The connection is made before the second copy starts, so its signal
                    // cannot be missed.
                    connect(sheet, &CSheetMain::raisedByOtherCopy, [&] { raised = true; });
                    // A second copy of the same name, started with a file: it hands the file over.
                    second.start(QStringLiteral(QUILLO_INSTALL_PATH), {other + "/H.TPK"});
                },
                Ready)
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    // The step that started the second copy had to return first, as the running
                    // copy needs its event loop to receive the file. This one waits until the
                    // handed package shows as ticked.
                    auto *sheet = static_cast<CSheetMain *>(w);
                    after = Rows(sheet->PageInst()->List());
                    sheet->EndDialog(kResultExit);
                },
                [](QWidget *w) {
                    return Rows(static_cast<CSheetMain *>(w)->PageInst()->List()).contains("Hex=1");
                });
        QCOMPARE(CInstApp(QStringLiteral("quillo-install")).InitInstance(), 0);
        // waitForFinished() returns false for a process that has already ended, which would look
        // like a failure, so it is asked only while the second copy still runs.
        if (second.state() != QProcess::NotRunning)
            QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(driver.unexpected.join("|"), QString());
        QCOMPARE(before, QStringList({"Alpha=0"}));
        // The whole list now comes from the folder of the handed file: Alpha is gone, Game is
        // listed from the same folder without a tick, and Hex, the file named, is ticked.
        QCOMPARE(after, QStringList({"Game=0", "Hex=1"}));
        QVERIFY(raised);
        QFile::remove(settings);
    }

    void dropOnTheInstallPage() {
        Remember();
        const QString other = root_.path() + "/dropped";
        QDir(other).removeRecursively();
        QVERIFY(QDir().mkpath(other));
        WritePackage(other + "/G.TPK", "Game", "\\APPS\\GAME.APP", "1.0", "game");
        WritePackage(other + "/H.TPK", "Hex", "\\APPS\\HEX.APP", "1.0", "hex");
        QStringList afterFile;
        // Each starts as the opposite of what is expected, so a drop that was not carried out
        // cannot pass.
        bool acceptedFolder = false, acceptedNothing = true;
        ModalDriver driver;
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    CPageInst *page = sheet->PageInst();
                    // Plays a drag with the mouse: a drag enter first, and the drop only when the
                    // page accepted it, which is how Qt delivers them. sendEvent() handles both at
                    // once, so the list can be read right after the call.
                    auto drop = [page](const QStringList &paths) {
                        QMimeData data;
                        QList<QUrl> urls;
                        for (const QString &p : paths) urls << QUrl::fromLocalFile(p);
                        data.setUrls(urls);
                        const QPoint at = page->rect().center();
                        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
                        QApplication::sendEvent(page, &enter);
                        const bool accepted = enter.isAccepted();
                        if (accepted) {
                            QDropEvent dropEvent(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton,
                                                 Qt::NoModifier);
                            QApplication::sendEvent(page, &dropEvent);
                        }
                        return accepted;
                    };
                    // A path that does not exist has to be refused when the drag enters, so that
                    // the user sees it before letting go.
                    acceptedNothing = drop({root_.path() + "/no-such-file.tpk"});
                    // Dropping one file opens the folder it lies in and ticks that file alone, the
                    // same result as naming it on the command line.
                    acceptedFolder = drop({other + "/G.TPK"});
                    afterFile = Rows(page->List());
                    sheet->EndDialog(kResultExit);
                },
                Ready);
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        QVERIFY(!acceptedNothing);
        QVERIFY(acceptedFolder);
        QCOMPARE(afterFile, QStringList({"Game=1", "Hex=0"}));
    }

    void secondCopyRaisesTheFirstAndEnds() {
        SingleInstance first(QStringLiteral("quillo-install"));
        QVERIFY(first.Claim());
        // Set up before the second process starts, so that its request is recorded however early
        // it arrives.
        QSignalSpy raised(&first, &SingleInstance::raiseRequested);
        QProcess second;
        second.start(QStringLiteral(QUILLO_INSTALL_PATH), {});
        QVERIFY(second.waitForStarted(5000));
        // wait() runs the event loop, which the first copy needs in order to receive the request.
        // The second process can then end, with code 0, as handing over is a normal end for it.
        QVERIFY(raised.wait(10000));
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 0);

        // A copy with settings of its own is not the same copy: it runs beside the first.
        const QByteArray config = qgetenv("XDG_CONFIG_HOME");
        // The configuration directory alone changes; the runtime directory stays the same. So what
        // keeps the two copies apart must depend on the configuration directory as well as on the
        // name.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(root_.path() + "/other-config"));
        SingleInstance beside(QStringLiteral("quillo-install"));
        const bool raisedOther = SingleInstance::RaiseOther(QStringLiteral("quillo-install"));
        const bool claimed = beside.Claim();
        // Put back before the two checks, as a failing one would return and leave the other tests
        // with a foreign configuration directory.
        qputenv("XDG_CONFIG_HOME", config);
        QVERIFY(!raisedOther);
        QVERIFY(claimed);
    }

    // Follows one package through its whole life on drive E: installed, met again in a newer
    // version and declined twice in different ways, then uninstalled. The files on the card are
    // compared as well as the rows, so a list that merely looks right is not enough.
    void installAndUninstallOnTheCardDrive() {
        Remember();
        WritePackage(packages_ + "/A.TPK", "Alpha", "\\APPS\\ALPHA.APP", "1.0", "alpha-1",
                     "The first letter.");
        WritePackage(packages_ + "/B.TPX", "Beta", "\\APPS\\BETA.APP", "1.0", "beta-1");
        // Written as a sound package, so its extension alone keeps it out of the list.
        WritePackage(packages_ + "/notes.txt", "Not a package", "\\X", "1.0", "x");
        const QString newer = root_.path() + "/newer";
        QDir(newer).removeRecursively();
        QVERIFY(QDir().mkpath(newer));
        WritePackage(newer + "/A2.TPK", "Alpha", "\\APPS\\ALPHA.APP", "2.0", "alpha-2");

        QStringList loaded, afterInstall, afterNo, installedRows, afterUninstall;
        QString description;
        bool installEnabledEmpty = true, installEnabledTicked = false;
        bool uninstallEnabledEmpty = true;
        QByteArray alphaAfterNo, alphaAfterCancel;
        bool progressAfterCancel = true;
        ModalDriver driver;
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    // The whole course runs in this one step, because OnInstall() and
                    // OnUninstall() return when their work is done. The two message steps at the
                    // end of the script answer the boxes that open from inside these calls, No
                    // first and then Cancel.
                    auto *sheet = static_cast<CSheetMain *>(w);
                    CPageInst *inst = sheet->PageInst();
                    QListWidget *list = inst->List();
                    loaded = Rows(list);
                    installEnabledEmpty = inst->InstallButton()->isEnabled();
                    list->setCurrentItem(Row(list, "Alpha"));
                    description = inst->findChild<QLabel *>("description")->text();
                    Row(list, "Alpha")->setCheckState(Qt::Checked);
                    installEnabledTicked = inst->InstallButton()->isEnabled();
                    inst->OnInstall();
                    // The installed row is expected as "Alpha=2", the grey state that marks a
                    // package already on the target. Beta was not ticked and stays at 0.
                    afterInstall = Rows(list);

                    // An older Alpha is installed: No skips it, Cancel installs nothing.
                    QDir::setCurrent(newer);
                    inst->LoadPackages();
                    inst->RefreshSpace();
                    Row(list, "Alpha")->setCheckState(Qt::Checked);
                    inst->OnInstall();  // answered No
                    afterNo = Rows(list);
                    alphaAfterNo = ReadFile(card_ + "/APPS/ALPHA.APP");
                    // Whether the tick survives the answer No is left open here. The row is ticked
                    // again if need be, so that the second attempt is sure to ask its question.
                    if (RowStateOf(list, "Alpha") != Qt::Checked)
                        Row(list, "Alpha")->setCheckState(Qt::Checked);
                    inst->OnInstall();  // answered Cancel
                    alphaAfterCancel = ReadFile(card_ + "/APPS/ALPHA.APP");
                    // After Cancel nothing is installed, so no progress dialog may be left
                    // standing over the main window.
                    progressAfterCancel = sheet->Progress()->isVisible();

                    sheet->Tabs()->setCurrentIndex(1);
                    CPageRemv *remv = sheet->PageRemv();
                    installedRows = Rows(remv->List());
                    uninstallEnabledEmpty = remv->UninstallButton()->isEnabled();
                    // Guarded, since a missing row would otherwise crash the whole test program.
                    // The test still fails later, when the installed rows are compared.
                    if (auto *alpha = Row(remv->List(), "Alpha"))
                        alpha->setCheckState(Qt::Checked);
                    remv->OnUninstall();
                    afterUninstall = Rows(remv->List());
                    sheet->EndDialog(kResultExit);
                },
                Ready)
            .Message(QMessageBox::No)
            .Message(QMessageBox::Cancel);
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        QVERIFY(driver.Done());
        QCOMPARE(loaded, QStringList({"Alpha=0", "Beta=0"}));
        QCOMPARE(description, QString("The first letter."));
        QVERIFY(!installEnabledEmpty);
        QVERIFY(installEnabledTicked);
        QCOMPARE(afterInstall, QStringList({"Alpha=2", "Beta=0"}));
        QCOMPARE(driver.messages.size(), 2);
        QVERIFY(driver.messages[0].startsWith("An older package called 'Alpha' is already installed."));
        QCOMPARE(alphaAfterNo, QByteArray("alpha-1"));
        QCOMPARE(alphaAfterCancel, QByteArray("alpha-1"));
        QVERIFY(!progressAfterCancel);
        QCOMPARE(installedRows, QStringList({"Alpha=0"}));
        QVERIFY(!uninstallEnabledEmpty);
        QCOMPARE(afterUninstall, QStringList());
        // An empty list is not proof enough: the file itself must be gone from the card.
        QVERIFY(!QFile::exists(card_ + "/APPS/ALPHA.APP"));
    }

    // The Uninstall page fills its list when it is shown, and showing it again must not lose the
    // ticks the user has set there. The test moves to and fro between the two pages to check both.
    void uninstallKeepsTicksAcrossPagesAndShowsTheirSpace() {
        Remember();
        // The sizes are whole kilobytes: 40960 bytes are 40k and the 61440 of the next package are
        // 60k, which gives the 100k expected when both are ticked.
        WritePackage(packages_ + "/P.TPK", "Paint", "\\APPS\\PAINT.APP", "1.0", std::string(40960, 'p'));
        WritePackage(packages_ + "/W.TPK", "Write", "\\APPS\\WRITE.APP", "1.0", std::string(61440, 'w'));
        QStringList empty, listed, afterSwitch;
        QString used, usedNone;
        bool emptyEnabled = true, tickedEnabled = false;
        ModalDriver driver;
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    CPageRemv *remv = sheet->PageRemv();
                    sheet->Tabs()->setCurrentIndex(1);
                    // Taken on a card with nothing installed, before the first update. The page
                    // must start out empty with its button disabled, and still pick up the new
                    // packages later.
                    empty = Rows(remv->List());
                    emptyEnabled = remv->UninstallButton()->isEnabled();
                    sheet->Tabs()->setCurrentIndex(0);
                    Row(sheet->PageInst()->List(), "Paint")->setCheckState(Qt::Checked);
                    Row(sheet->PageInst()->List(), "Write")->setCheckState(Qt::Checked);
                    sheet->PageInst()->OnInstall();
                    sheet->Tabs()->setCurrentIndex(1);
                    listed = Rows(remv->List());
                    // Read before any row is ticked. The label counts the ticked packages and not
                    // everything installed, so it has to show 0k here.
                    usedNone = remv->findChild<QLabel *>("used")->text();
                    Row(remv->List(), "Paint")->setCheckState(Qt::Checked);
                    Row(remv->List(), "Write")->setCheckState(Qt::Checked);
                    used = remv->findChild<QLabel *>("used")->text();
                    tickedEnabled = remv->UninstallButton()->isEnabled();
                    // To the Install page and back: the ticks stay.
                    sheet->Tabs()->setCurrentIndex(0);
                    sheet->Tabs()->setCurrentIndex(1);
                    afterSwitch = Rows(remv->List());
                    sheet->EndDialog(kResultExit);
                },
                Ready);
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        QCOMPARE(empty, QStringList());
        QVERIFY(!emptyEnabled);
        QCOMPARE(listed, QStringList({"Paint=0", "Write=0"}));
        QCOMPARE(usedNone, QString("0k bytes"));
        QCOMPARE(used, QString("100k bytes"));
        QVERIFY(tickedEnabled);
        QCOMPARE(afterSwitch, QStringList({"Paint=1", "Write=1"}));
    }

    void failedItemLeavesPackagePartial() {
        Remember();
        ModalDriver driver;
        driver.acceptOtherMessages = true;  // recorded, and expected to stay empty
        quillo::TpkPackage p;
        p.title = "Gamma";
        // The first item can be written and the second cannot, so the failure leaves a package of
        // which one part did arrive. That is what the partial mark is for.
        p.items.push_back({"\\APPS\\G1.APP", "1.0", "one", false, ""});
        p.items.push_back({"\\APPS\\G2.APP", "1.0", "two", false, ""});
        QVERIFY(quillo::WriteTpk(QFile::encodeName(packages_ + "/G.TPK").toStdString(), p));
        // A non-empty directory where the second item goes: it cannot be created.
        WriteFile(card_ + "/APPS/G2.APP/blocker", "x");

        QString log, button;
        QStringList removeRows, completeRows;
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    Row(sheet->PageInst()->List(), "Gamma")->setCheckState(Qt::Checked);
                    // Blocks while the progress dialog waits for OK after the failure. The
                    // CDlgProgress step at the end of the script presses the button, and only then
                    // does this call return.
                    sheet->PageInst()->OnInstall();
                    sheet->Tabs()->setCurrentIndex(1);
                    removeRows = Rows(sheet->PageRemv()->List());
                    // Once the item can be written, installing again completes the package.
                    QDir(card_ + "/APPS/G2.APP").removeRecursively();
                    sheet->Tabs()->setCurrentIndex(0);
                    // The row is ticked again for the second attempt. No OK wait is expected from
                    // it, as nothing should fail this time and the single progress step has been
                    // used.
                    Row(sheet->PageInst()->List(), "Gamma")->setCheckState(Qt::Checked);
                    sheet->PageInst()->OnInstall();
                    sheet->Tabs()->setCurrentIndex(1);
                    completeRows = Rows(sheet->PageRemv()->List());
                    sheet->EndDialog(kResultExit);
                },
                Ready)
            .On(
                "CDlgProgress",
                [&](QWidget *w) {
                    auto *progress = static_cast<CDlgProgress *>(w);
                    log = progress->LogText();
                    button = progress->ButtonText();
                    progress->findChild<QPushButton *>("button")->click();
                },
                [](QWidget *w) { return static_cast<CDlgProgress *>(w)->waitingForOk; });
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        QCOMPARE(button, QString("OK"));
        QVERIFY2(log.startsWith("Gamma could not be completely installed\n"), qPrintable(log));
        // The mark is part of the row's text, after two spaces, and the row can still be ticked
        // and uninstalled. After the second install the same row must read "Gamma" alone.
        QCOMPARE(removeRows, QStringList({"Gamma  <partial>=0"}));
        QCOMPARE(completeRows, QStringList({"Gamma=0"}));
        QVERIFY(driver.messages.isEmpty());
    }

    void lostCardDriveRunsTheWizardAgain() {
        Remember();
        WritePackage(packages_ + "/A.TPK", "Alpha", "\\APPS\\ALPHA.APP", "1.0", "alpha");
        ModalDriver driver;
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    Row(sheet->PageInst()->List(), "Alpha")->setCheckState(Qt::Checked);
                    QDir(card_).removeRecursively();  // the card is pulled
                    // The card's directory disappears after the link was made, so the engine first
                    // notices it during this call. One message follows, and then the wizard.
                    sheet->PageInst()->OnInstall();
                },
                Ready)
            .Message()
            .Click("CDlgDrive", "exit");
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected.join("|"), QString());
        // The wizard goes on with the drive dialog and not with the choice of target, since the
        // kind of target is still known and only its drive was lost.
        QCOMPARE(driver.seen, QStringList({"CDlgWelcome", "CSheetMain", "message", "CDlgDrive"}));
        QCOMPARE(driver.messages.value(0), ForDisplay(Text(157)));
    }

    // The handheld, emulated on a pseudo-terminal pair as COM2, with drives B (main memory) and C.
    void handheldTargets_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("drive");
        QTest::newRow("main memory") << 0 << "main";
        QTest::newRow("card in the handheld") << 1 << "card";
    }
    // The row's number goes into the settings as Recent: 0 is the main memory, on drive B, and 1
    // the card in the handheld, on drive C. Both are remembered together with the port, so no
    // dialog is expected.
    void handheldTargets() {
        QFETCH(int, kind);
        QFETCH(QString, drive);
        const QString main = root_.path() + "/hh-main", card = root_.path() + "/hh-card";
        for (const QString &d : {main, card}) {
            QDir(d).removeRecursively();
            QVERIFY(QDir().mkpath(d));
        }
        // Gives the emulated device its drives as letter=directory pairs separated by semicolons.
        // What the program installs on the handheld can therefore be looked up in these two
        // directories.
        quillotest::EmulatedHandheld device(("B=" + main + ";C=" + card).toStdString());
        std::string error;
        QVERIFY2(device.Start(&error), error.c_str());
        WriteFile(settings_, "[General]\nVersion=256\n[Target]\nRecent=" + QByteArray::number(kind) +
                                 "\nPort=2\n[Install]\nInstWorkDir=" + QFile::encodeName(packages_) + "\n");
        WritePackage(packages_ + "/A.TPK", "Alpha", "\\APPS\\ALPHA.APP", "1.0", "alpha");
        char id = 0;
        QStringList afterInstall;
        ModalDriver driver(30000);
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    // Asks the engine itself for the letter of the linked target; the other
                    // results are not wanted and are given as null. The sheet's own fields could
                    // be right while the link went to the wrong drive.
                    CiTrgGetInfo(&id, nullptr, nullptr, nullptr);
                    Row(sheet->PageInst()->List(), "Alpha")->setCheckState(Qt::Checked);
                    sheet->PageInst()->OnInstall();
                    afterInstall = Rows(sheet->PageInst()->List());
                    sheet->EndDialog(kResultExit);
                },
                Ready);
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        QCOMPARE(driver.seen, QStringList({"CDlgWelcome", "CSheetMain"}));
        QCOMPARE(id, kind == 0 ? 'B' : 'C');
        QCOMPARE(afterInstall, QStringList({"Alpha=2"}));
        // The installed file is searched for only in the directory of the chosen drive, so a
        // package put on the other one makes the test fail.
        const QString target = drive == "main" ? main : card;
        QStringList files;
        QDirIterator it(target, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) files << it.next().mid(target.size()).toUpper();
        // The paths were put in upper case while they were collected, so the comparison does not
        // depend on the case in which the handheld's directories were created.
        QVERIFY2(files.contains("/APPS/ALPHA.APP"), qPrintable(files.join(",")));
        const QByteArray ini = ReadFile(settings_);
        QVERIFY2(ini.contains("Port=2") && ini.contains("Recent=" + QByteArray::number(kind)),
                 ini.constData());
    }

    // A directory in the way of an item on the handheld: the log names that, not an abort the
    // user never made.
    void failedItemOnTheHandheldNamesTheCause() {
        const QString main = root_.path() + "/hh-main", card = root_.path() + "/hh-card";
        for (const QString &d : {main, card}) {
            QDir(d).removeRecursively();
            QVERIFY(QDir().mkpath(d));
        }
        // Makes CLOCK.APP a directory with a file in it, at the very place where the item is to go
        // on drive C.
        WriteFile(card + "/APPS/CLOCK/CLOCK.APP/inner", "x");
        quillotest::EmulatedHandheld device(("B=" + main + ";C=" + card).toStdString());
        std::string error;
        QVERIFY2(device.Start(&error), error.c_str());
        WriteFile(settings_, "[General]\nVersion=256\n[Target]\nRecent=1\nPort=2\n[Install]\nInstWorkDir=" +
                                 QFile::encodeName(packages_) + "\n");
        WritePackage(packages_ + "/CLOCK.TPK", "World Clock", "\\APPS\\CLOCK\\CLOCK.APP", "1.0", "clock");
        QString log;
        ModalDriver driver(30000);
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    Row(sheet->PageInst()->List(), "World Clock")->setCheckState(Qt::Checked);
                    sheet->PageInst()->OnInstall();
                    sheet->EndDialog(kResultExit);
                },
                Ready)
            .On(
                "CDlgProgress",
                [&](QWidget *w) {
                    auto *progress = static_cast<CDlgProgress *>(w);
                    // Read before the click, because the button closes the dialog. The step waits
                    // for waitingForOk, by which time the log is complete.
                    log = progress->LogText();
                    progress->findChild<QPushButton *>("button")->click();
                },
                [](QWidget *w) { return static_cast<CDlgProgress *>(w)->waitingForOk; });
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        QVERIFY2(log.startsWith("World Clock could not be completely installed"), qPrintable(log));
        // The log must give the reason for the failure, and the next check makes sure that it does
        // not also speak of an abort, in whatever case the word is written.
        QVERIFY2(log.contains(Text(1032)), qPrintable(log));
        QVERIFY2(!log.contains("aborted", Qt::CaseInsensitive), qPrintable(log));
    }

    void switchingDestinationFromHandheldToCardDrive() {
        // One drive is enough here: the handheld is the starting point and the card drive E of the
        // PC the destination.
        const QString main = root_.path() + "/hh-main";
        QDir(main).removeRecursively();
        QVERIFY(QDir().mkpath(main));
        quillotest::EmulatedHandheld device(("B=" + main).toStdString());
        std::string error;
        QVERIFY2(device.Start(&error), error.c_str());
        WriteFile(
            settings_,
            "[General]\nVersion=256\n[Target]\nRecent=0\nPort=2\nLocalDevice=E\n[Install]\nInstWorkDir=" +
                QFile::encodeName(packages_) + "\n");
        char idAfterSwitch = 0;
        TargetKind destAfterSwitch = TargetKind::None, kindAfterSwitch = TargetKind::None;
        ModalDriver driver(30000);
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    CPageInst *inst = sheet->PageInst();
                    inst->DestinationButton(TargetKind::CardDrive)
                        ->click();  // remembered drive E links without a dialog
                    // The letter comes from the engine and the two values after it from the page
                    // and the sheet. All three are read right after the click, which is enough
                    // because the remembered drive links within it.
                    CiTrgGetInfo(&idAfterSwitch, nullptr, nullptr, nullptr);
                    destAfterSwitch = inst->destIndex;
                    kindAfterSwitch = sheet->targetKind;
                    // A double click on the current destination asks for the drive again.
                    QAbstractButton *radio = inst->DestinationButton(TargetKind::CardDrive);
                    // The point lies near the left edge at half height, where the radio button
                    // reacts to the mouse whatever the length of its text.
                    QTest::mouseDClick(radio, Qt::LeftButton, {}, QPoint(6, radio->height() / 2));
                },
                Ready)
            .On("CDlgDrive", [](QWidget *w) { static_cast<QDialog *>(w)->accept(); })
            .On("CSheetMain", [](QWidget *w) { static_cast<CSheetMain *>(w)->EndDialog(kResultExit); });
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        // The first click adds no dialog to the list and the double click adds exactly one. The
        // main window then comes back with the drive accepted.
        QCOMPARE(driver.seen, QStringList({"CDlgWelcome", "CSheetMain", "CDlgDrive", "CSheetMain"}));
        QCOMPARE(idAfterSwitch, 'E');
        QCOMPARE(destAfterSwitch, TargetKind::CardDrive);
        QCOMPARE(kindAfterSwitch, TargetKind::CardDrive);
        QVERIFY(ReadFile(settings_).contains("Recent=2"));
    }

    void lostConnectionRunsTheWizardAgain() {
        const QString main = root_.path() + "/hh-main";
        QDir(main).removeRecursively();
        QVERIFY(QDir().mkpath(main));
        quillotest::EmulatedHandheld device(("B=" + main).toStdString());
        std::string error;
        QVERIFY2(device.Start(&error), error.c_str());
        WriteFile(settings_, "[General]\nVersion=256\n[Target]\nRecent=0\nPort=2\n[Install]\nInstWorkDir=" +
                                 QFile::encodeName(packages_) + "\n");
        WritePackage(packages_ + "/A.TPK", "Alpha", "\\APPS\\ALPHA.APP", "1.0", "alpha");
        ModalDriver driver(30000);
        // The engine may report the break first as a failed link command, then as the lost
        // connection on the next call; only the lost connection sends the user to the wizard.
        driver.acceptOtherMessages = true;
        driver.Click("CDlgWelcome", "ok")
            .On(
                "CSheetMain",
                [&](QWidget *w) {
                    auto *sheet = static_cast<CSheetMain *>(w);
                    Row(sheet->PageInst()->List(), "Alpha")->setCheckState(Qt::Checked);
                    // Unplugged after the link was made and the row was ticked, so that the break
                    // is found during the install and not at start-up.
                    device.Unplug();
                    sheet->PageInst()->OnInstall();
                },
                Ready)
            .Click("CDlgConnect", "exit");
        QCOMPARE(Run(), 0);
        QCOMPARE(driver.unexpected, QStringList());
        // Boxes taken by acceptOtherMessages are recorded in messages but not in this list, so it
        // stays the same whether one or two of them appear.
        QCOMPARE(driver.seen, QStringList({"CDlgWelcome", "CSheetMain", "CDlgConnect"}));
        QVERIFY(!driver.messages.isEmpty() && driver.messages.size() <= 2);
        // Whichever way the break is reported first, the last message must be the one about the
        // lost connection, as that is what leads back to the connect dialog.
        QCOMPARE(driver.messages.last(), Text(150));
    }

    // Tab, Shift+Tab and a page change put the focus on the checked radio of a group; arrows move
    // and check within it.
    void focusGoesToTheCheckedRadio() {
        // The sheet is put together by hand, without a session and without OnInitDialog(). The
        // destination is therefore set in the sheet and in both pages, and UpdateData() brings it
        // to the radio buttons before the window is shown.
        CSheetMain sheet(kAppName);
        auto *inst = new CPageInst(&sheet);
        auto *remv = new CPageRemv(&sheet);
        sheet.AddPages(inst, remv);
        sheet.targetKind = inst->destIndex = remv->destIndex = TargetKind::CardDrive;
        inst->UpdateData();
        remv->UpdateData();
        sheet.show();
        sheet.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&sheet));
        inst->findChild<QPushButton *>("browse")->setFocus(Qt::OtherFocusReason);
        // Keys go to whichever widget has the focus at that moment, as with a real keyboard. The
        // tests below wait for the focus because it may settle only after further events.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), inst->DestinationButton(TargetKind::CardDrive),
                                  2000);
        // Back from the list: Shift+Tab lands on the same button.
        inst->List()->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), inst->DestinationButton(TargetKind::CardDrive),
                                  2000);
        // Ctrl+Tab to the Uninstall page from its radios.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
        QCOMPARE(sheet.Tabs()->currentIndex(), 1);
        // Gives the page change time to settle before the focus is looked at. If the focus is then
        // on a radio button, it must be the checked one.
        QTest::qWait(50);
        if (auto *radio = qobject_cast<QRadioButton *>(QApplication::focusWidget()))
            QVERIFY2(radio->isChecked(), qPrintable(radio->objectName()));
        // Hidden so that the target dialog can become the active window; without that, the key
        // presses would not reach it.
        sheet.hide();

        CDlgTarget target(nullptr);
        target.Select(TargetKind::HandheldCard);
        target.show();
        target.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&target));
        target.findChild<QPushButton *>("ok")->setFocus(Qt::OtherFocusReason);
        // Backwards past Exit, Help and OK... to the group: its checked button.
        for (int i = 0; i < 4 && !qobject_cast<QRadioButton *>(QApplication::focusWidget()); ++i) {
            // Goes back one widget at a time, at most four times, until a radio button has the
            // focus. The limit keeps the loop from running for ever if the group cannot be
            // reached.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            QTest::qWait(0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget()->objectName(), QString("radio1"), 2000);
        // radio1 is the card in the handheld, chosen above, and one step down is radio2, the card
        // drive. The arrow must move the choice along with the focus, which Selected() confirms.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget()->objectName(), QString("radio2"), 2000);
        QCOMPARE(target.Selected(), TargetKind::CardDrive);
    }

    // A grey row shows the tick of a checked row in grey, not a filled square.
    void greyRowShowsAGreyTick() {
        QListWidget list;
        // Applied to a bare list, so the drawing is checked without the rest of the page. The
        // states 0, 1 and 2 give an empty, a ticked and a grey row to compare with each other.
        UseGreyTick(&list);
        for (int state : {0, 1, 2}) {
            auto *item = new QListWidgetItem(QStringLiteral("Row %1").arg(state), &list);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            SetRowState(item, state);
        }
        list.resize(200, 120);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        const QImage image = list.viewport()->grab().toImage();
        // Cuts out a square as high as the row at its left edge, where the check box is drawn. All
        // three squares have the same place within their rows, so they can be compared pixel by
        // pixel.
        auto box = [&](int row) {
            const QRect r = list.visualItemRect(list.item(row));
            return image.copy(QRect(r.left(), r.top(), r.height(), r.height()));
        };
        const QImage none = box(0), ticked = box(1), grey = box(2);
        // Tick pixels: where a checked box differs from an empty one. The grey row shows them, and
        // outside them stays as light as the empty box (a filled square would darken them).
        int tick = 0, tickShown = 0, rest = 0, darkRestEmpty = 0, darkRestGrey = 0, darker = 0;
        for (int y = 0; y < none.height(); ++y)
            for (int x = 0; x < none.width(); ++x) {
                const QRgb n = none.pixel(x, y), t = ticked.pixel(x, y), g = grey.pixel(x, y);
                // A pixel that differs between the empty and the ticked box belongs to the tick.
                // Here tickShown counts where the grey row is marked too, and darker where the
                // black tick is darker than the grey one, a lower qGray being darker. All other
                // pixels go into the count of dark ones outside the tick.
                if (n != t) {
                    ++tick;
                    tickShown += g != n;
                    darker += qGray(t) < qGray(g);
                } else {
                    ++rest;
                    darkRestEmpty += qGray(n) < 128;
                    darkRestGrey += qGray(g) < 128;
                }
            }
        QVERIFY(tick > 0);
        // At least 80% of the tick must show, so of 50 pixels 40 are enough. Smoothed edges may
        // differ a little between the two drawings.
        QVERIFY2(tickShown * 10 >= tick * 8, qPrintable(QString("%1 of %2").arg(tickShown).arg(tick)));
        // The empty box has dark pixels of its own, such as its frame, so these are the base. One
        // tenth of the area may be added, far less than a filled square would bring.
        QVERIFY2(darkRestGrey <= darkRestEmpty + rest / 10,
                 qPrintable(
                     QString("%1 dark of %2, empty box %3").arg(darkRestGrey).arg(rest).arg(darkRestEmpty)));
        QVERIFY2(darker * 2 >= tick, "the grey tick is as dark as the black one");
    }

    // Message boxes keep the texts' own line breaks, with no extra wrapping while the lines fit.
    void messageBoxesKeepTheirLines() {
        CSheetMain sheet(kAppName);
        const QString text = FormatText(Text(156), {"Chess"});
        QStringList overflow;
        int lines = 0;
        ModalDriver driver;
        driver.On("message", [&](QWidget *w) {
            auto *box = static_cast<QMessageBox *>(w);
            // This is the name Qt itself gives to the text label of a QMessageBox, so the label
            // can be measured as it is really laid out.
            auto *label = box->findChild<QLabel *>("qt_msgbox_label");
            lines = label->height() / label->fontMetrics().lineSpacing();
            // A line wider than the label would be wrapped by it. Such lines are collected, so
            // that a failure shows which of them did not fit.
            for (const QString &line : box->text().split(u'\n'))
                if (label->fontMetrics().horizontalAdvance(line) > label->width())
                    overflow << line;
            box->accept();
        });
        sheet.ShowMessage(text, QMessageBox::Ok);
        QVERIFY(driver.Done());
        QCOMPARE(overflow, QStringList());
        // Four lines of text: no word on a line of its own.
        QCOMPARE(lines, text.count(u'\n') + 1);
    }

    // The small dialogs can be resized and maximised; the main window too, down to its minimum.
    void dialogsAreResizable() {
        CSheetMain sheet(kAppName);
        CDlgWelcome welcome;
        CDlgAbout about;
        CDlgTarget target(&sheet);
        CDlgConnect connect(&sheet);
        for (QWidget *w : std::initializer_list<QWidget *>{&sheet, &welcome, &about, &target, &connect}) {
            QVERIFY2(w->windowFlags() & Qt::WindowMaximizeButtonHint, qPrintable(w->objectName()));
            // QWIDGETSIZE_MAX is the value Qt uses when no maximum is set. Together with the next
            // check it rules out a fixed size, for which minimum and maximum are equal.
            QCOMPARE(w->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
            QVERIFY(w->minimumSize() != w->maximumSize());
        }
    }

    void aboutAndHelp() {
        CSheetMain sheet(kAppName);
        {
            // No remembered target: the wizard asks, Exit closes the window; its menu is set up.
            ModalDriver wizard;
            // This driver lives only in its own block, so it is gone before the one for the About
            // dialog is made.
            wizard.Click("CDlgTarget", "exit");
            sheet.OnInitDialog();
            QVERIFY(wizard.Done());
            QVERIFY(!sheet.isVisible());
        }
        QMenu *menu = sheet.MenuButton()->menu();
        QAction *about = menu->findChild<QAction *>("about");
        QVERIFY(about);
        QCOMPARE(about->text(), QString("&About Install..."));
        // The application's entries come after a separator, which has to be the first action of
        // the menu.
        QVERIFY(menu->actions().first()->isSeparator());

        ModalDriver driver;
        QString version;
        driver.On("CDlgAbout", [&](QWidget *w) {
            // The texts of all labels are joined, so the check does not depend on which label
            // shows the version.
            for (auto *l : w->findChildren<QLabel *>()) version += l->text() + ";";
            w->findChild<QPushButton *>("ok")->click();
        });
        about->trigger();
        QVERIFY(version.contains("Version 2.0"));

        CDlgTarget target(nullptr);
        target.show();
        target.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&target));
        QTest::keyClick(&target, Qt::Key_F1);
        QVERIFY(HelpBrowser());
        // The name of the page is the dialog's help number in hexadecimal, so F1 in the target
        // dialog must lead to 0x20082.
        QCOMPARE(HelpBrowser()->source().toString(), QString("qrc:/help/0x20082.html"));
        QVERIFY(HelpBrowser()->toPlainText().contains("Choosing where to install"));
        // A number without a page must still give the user a readable text in place of an empty
        // window.
        ShowHelp(0x20999);
        QVERIFY(HelpBrowser()->toPlainText().contains("no help page"));
        CloseHelp();
    }

  private:
    // A missing row counts as unchecked. The caller then goes on to tick it, and for that the row
    // has to exist.
    static Qt::CheckState RowStateOf(QListWidget *list, const QString &text) {
        auto *row = Row(list, text);
        return row ? row->checkState() : Qt::Unchecked;
    }
};

// The progress dialog alone: its painting, its log and its OK wait.
class ProgressDialogTest : public QObject {
    Q_OBJECT

  private slots:
    void barIsPaintedBySplitRule() {
        ProgressBarWidget bar;
        bar.resize(202, 24);
        // At 49 percent the boundary lies just left of the middle. The left end must therefore be
        // in the filled colour and the right end in the empty one, and the samples are taken 2
        // pixels inside to stay clear of the edge.
        bar.SetState(16383, 49, false);
        const QImage image = bar.grab().toImage();
        const QRect r = bar.contentsRect();
        QCOMPARE(QColor(image.pixel(r.left() + 2, r.top() + 2)), QColor(Qt::black));
        QCOMPARE(QColor(image.pixel(r.right() - 2, r.top() + 2)), QColor(0xC0, 0xC0, 0xC0));
        QCOMPARE(bar.PercentText(), QString("49%"));
        // White text over the middle.
        bool white = false;
        // Looks through 40 columns around the centre over the full height and is content with one
        // purely white pixel, since the exact shape of the digits depends on the font.
        for (int x = r.center().x() - 20; x < r.center().x() + 20; ++x)
            for (int y = r.top(); y <= r.bottom(); ++y)
                white |= QColor(image.pixel(x, y)) == QColor(Qt::white);
        QVERIFY(white);
        // With the last argument true the percentage is not shown, although a value of 30 is
        // given.
        bar.SetState(9831, 30, true);
        QCOMPARE(bar.PercentText(), QString());
    }

    void finishWaitsForOkAndCancelThenNeverAborts() {
        QWidget sheet;
        CDlgProgress progress(&sheet);
        int aborts = 0;
        // Takes the place of the call into the engine and merely counts, so the dialog can be
        // tested without a session and each abort can be seen.
        progress.abortEngine = [&] { ++aborts; };
        progress.Create();
        progress.show();
        progress.ShowLog(true);
        QVERIFY(progress.LogVisible());
        // A pending log makes Finish() wait for OK, so that the user can read it before the dialog
        // goes away. The hint text set next is what Finish() has to add to the log.
        progress.logPending = true;
        progress.failures.hintText = Text(148);
        bool sawOk = false;
        QString log;
        ModalDriver driver;
        driver.On(
            "CDlgProgress",
            [&](QWidget *) {
                sawOk = progress.ButtonText() == "OK";
                log = progress.LogText();
                progress.reject();  // Escape, i.e. Cancel, while waiting
            },
            [&](QWidget *) { return progress.waitingForOk; });
        // Blocks until the step above rejects the dialog. At this point the work is over, so
        // Cancel means the same as OK: the dialog and its log close and no abort reaches the
        // engine.
        progress.Finish();
        QVERIFY(sawOk);
        QCOMPARE(log, ForDisplay(Text(148)));  // the hint, appended once
        QCOMPARE(aborts, 0);
        QVERIFY(!progress.isVisible());
        QVERIFY(!progress.LogVisible());
        // While an operation runs, Cancel aborts the engine and freezes the bar.
        progress.OnCancel();
        QCOMPARE(aborts, 1);
        QVERIFY(progress.barFrozen);
    }
};

// The application object has to exist before any widget is made, and it outlives both test objects
// because each of them has its own block. The results are combined with OR, so a failure in either
// class gives a non-zero exit code while both are still run.
int main(int argc, char **argv) {
    QApplication app(argc, argv);
    int status = 0;
    {
        ProgressDialogTest progress;
        status |= QTest::qExec(&progress, argc, argv);
    }
    {
        AppUiTest ui;
        status |= QTest::qExec(&ui, argc, argv);
    }
    return status;
}

#include "app_ui_test.moc"
