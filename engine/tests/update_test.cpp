// update_test.cpp - installs, upgrades and removals on a directory mapped as card drive E, through
// the engine's exports: what is sent, what is deleted, and what the install table says after
// interruptions.
#include "card_fixture.h"
#include "engine_fixture.h"
#include "itm.h"
#include "plat.h"

#include <unistd.h>

namespace {

const char *const kHeaderOnly = "TAVO_ITL\t1\t0\r\n";

// On an empty card: "Keep" with \\K\\DATA at 1.0 installed, then version 2.0 with `data` linked.
void InstallOldThenLinkNew(CardTest &t, const std::string &data) {
    fs::remove_all(t.card);
    fs::create_directories(t.card);
    CiPkgUnlink(nullptr);
    ASSERT_EQ(t.Link(), 0u);
    PackageHandle old = t.AddPackage("Keep", {CardTest::Item("\\K\\DATA", "1.0", "old data")});
    ASSERT_EQ(t.Update(), 0u);
    ASSERT_EQ(CiPkgUnlink(old), 0u);
    t.AddPackage("Keep", {CardTest::Item("\\K\\DATA", "2.0", data)});
}

TEST_F(CardTest, InstallUpgradeReinstallAndRemoveSharedFiles) {
    ASSERT_EQ(Link(), 0u);
    AddPackage("Alpha", {Item("\\APPS\\ALPHA.EXE", "1.0", Bytes(3000, 'a')),
                         Item("\\APPS\\SHARED.DLL", "1.0", Bytes(9000, 's'))});
    AddPackage("Beta", {Item("\\APPS\\BETA.EXE", "1.0", Bytes(100, 'b')),
                        Item("\\APPS\\SHARED.DLL", "1.0", Bytes(9000, 's'))});

    // Both packages (entries in ring order, the newest after the first): the shared file is sent
    // once, the second entry finds it installed.
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(StatusTexts(3050),
              (std::vector<std::string>{"\\APPS\\BETA.EXE", "\\APPS\\SHARED.DLL", "\\APPS\\ALPHA.EXE"}));
    EXPECT_EQ(StatusTexts(3052), (std::vector<std::string>{"\\APPS\\SHARED.DLL"}));
    EXPECT_EQ(Files(), (std::vector<std::string>{"APPS/ALPHA.EXE", "APPS/BETA.EXE", "APPS/SHARED.DLL",
                                                 "INSTALL.ITL"}));
    EXPECT_EQ(Read("APPS/SHARED.DLL"), Bytes(9000, 's'));
    EXPECT_EQ(Table(),
              "TAVO_ITL\t1\t2\r\n"
              "PACK\tBeta\t1\t2\r\nITEM\t\\APPS\\BETA.EXE\t1.0\t0\r\nITEM\t\\APPS\\SHARED.DLL\t1.0\t0\r\n"
              "PACK\tAlpha\t1\t2\r\nITEM\t\\APPS\\ALPHA.EXE\t1.0\t0\r\nITEM\t\\APPS\\SHARED.DLL\t1.0\t0\r\n");

    // A newer Alpha replaces the old one (as the application answers the conflict): only the item
    // whose version is higher travels.
    ASSERT_EQ(CiPkgUnlink(nullptr), 0u);
    ASSERT_EQ(Link(), 0u);
    PackageHandle alpha2 = AddPackage("Alpha", {Item("\\APPS\\ALPHA.EXE", "2.0", Bytes(4000, 'A')),
                                                Item("\\APPS\\SHARED.DLL", "1.0", Bytes(9000, 's'))});
    PackageHandle linked = nullptr, installed = nullptr;
    int32_t kind = 0;
    ASSERT_EQ(CiTrgChkUpdate(&linked, &installed, &kind), 0u);
    ASSERT_EQ(linked, alpha2);
    ASSERT_EQ(installed, Installed("Alpha"));
    EXPECT_EQ(kind, 1);
    ASSERT_EQ(CiPkgInclude(installed, 0), 0u);
    ASSERT_EQ(CiTrgChkUpdate(&linked, &installed, &kind), 0u);
    EXPECT_EQ(linked, nullptr);

    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(StatusTexts(3050), (std::vector<std::string>{"\\APPS\\ALPHA.EXE"}));
    EXPECT_EQ(Read("APPS/ALPHA.EXE"), Bytes(4000, 'A'));
    EXPECT_EQ(Read("APPS/SHARED.DLL"), Bytes(9000, 's'));
    EXPECT_NE(Table().find("PACK\tAlpha\t1\t2\r\nITEM\t\\APPS\\ALPHA.EXE\t2.0\t0\r\n"), std::string::npos);

    // The entry that received the newer package stays on the target in the next update.
    int32_t included = 0;
    CiPkgGetInfo(Installed("Alpha"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &included,
                 nullptr);
    EXPECT_EQ(included, 1);

    // The same versions again: nothing travels, nothing is removed.
    ASSERT_EQ(Update(), 0u);
    EXPECT_TRUE(StatusTexts(3050).empty());
    EXPECT_FALSE(SawStatus(3081));
    EXPECT_EQ(Read("APPS/ALPHA.EXE"), Bytes(4000, 'A'));

    // Removing Alpha keeps the file that Beta still claims.
    ExcludeLinked();
    ASSERT_EQ(CiPkgInclude(Installed("Alpha"), 0), 0u);
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(StatusTexts(3053), (std::vector<std::string>{"\\APPS\\ALPHA.EXE"}));
    EXPECT_EQ(Files(), (std::vector<std::string>{"APPS/BETA.EXE", "APPS/SHARED.DLL", "INSTALL.ITL"}));

    // Removing both deletes it.
    ASSERT_EQ(CiPkgInclude(Installed("Beta"), 0), 0u);
    if (PackageHandle rest = Installed("Alpha")) {
        ASSERT_EQ(CiPkgInclude(rest, 0), 0u);
    }
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Files(), (std::vector<std::string>{"INSTALL.ITL"}));
    EXPECT_EQ(Table(), kHeaderOnly);
    EXPECT_EQ(Installed("Alpha"), nullptr);
    EXPECT_EQ(Installed("Beta"), nullptr);
}

TEST_F(CardTest, AbortDuringInstallLeavesPartialEntryThatHealsOnRelink) {
    ASSERT_EQ(Link(), 0u);
    AddPackage("Gamma", {Item("\\GAMMA\\A.DAT", "1.0", Bytes(2000, 'g')),
                         Item("\\GAMMA\\B.DAT", "1.0", Bytes(5000, 'h'))});
    onStatus = [](const Seen &s) {
        if (s.number == 3050 && s.text1 == "\\GAMMA\\B.DAT")
            CiAbort();
    };
    EXPECT_EQ(Update(), 0x600007EDu);
    onStatus = nullptr;
    EXPECT_EQ(Table(),
              "TAVO_ITL\t1\t1\r\nPACK\tGamma\t0\t2\r\n"
              "ITEM\t\\GAMMA\\A.DAT\t1.0\t0\r\nITEM\t\\GAMMA\\B.DAT\t1.0\t0\r\n");
    EXPECT_EQ(Files(), (std::vector<std::string>{"GAMMA/A.DAT", "INSTALL.ITL"}));
    ASSERT_NE(Installed("Gamma"), nullptr);
    EXPECT_EQ(Partial(Installed("Gamma")), 1);

    // The next call starts without the stop; a relink still sees the item missing.
    ASSERT_EQ(Link(), 0u);
    EXPECT_EQ(Partial(Installed("Gamma")), 1);

    Write("GAMMA/B.DAT", Bytes(5000, 'h'));
    ASSERT_EQ(Link(), 0u);
    EXPECT_EQ(Partial(Installed("Gamma")), 0);
}

TEST_F(CardTest, CutTransferLeavesTheOldFileOrNoneAndCaseVariantsStayOneFile) {
    ASSERT_EQ(Link(), 0u);
    PackageHandle one = AddPackage("One", {Item("APPS\\ONE", "1.0", "old contents")});
    ASSERT_EQ(Update(), 0u);
    ASSERT_EQ(Read("APPS/ONE"), "old contents");
    ASSERT_EQ(CiPkgUnlink(one), 0u);

    // The upgrade names the file in other letter case; cut it after its first piece. (The old
    // package stays included, so its file is overwritten, not removed first.)
    AddPackage("One", {Item("apps\\one", "2.0", Bytes(5000, 'n'))});
    AddPackage("Two", {Item("apps\\two", "1.0", Bytes(3000, 't'))});
    onStatus = [](const Seen &s) {
        if (s.number == 3060)
            CiAbort();
    };
    EXPECT_EQ(Update(), 0x600007EDu);
    onStatus = nullptr;
    EXPECT_EQ(Files(), (std::vector<std::string>{"APPS/ONE", "INSTALL.ITL"}));
    EXPECT_EQ(Read("APPS/ONE"), "old contents");

    // Completed, the new file takes the old one's place under the name the card already had.
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Files(), (std::vector<std::string>{"APPS/ONE", "APPS/two", "INSTALL.ITL"}));
    EXPECT_EQ(Read("APPS/ONE"), Bytes(5000, 'n'));
    EXPECT_EQ(Read("APPS/two"), Bytes(3000, 't'));
}

TEST_F(CardTest, PulledCardEndsTheUpdateWithNotAvailableAndLosesNothingElse) {
    ASSERT_EQ(Link(), 0u);
    PackageHandle base = AddPackage("Base", {Item("\\BASE.DAT", "1.0", Bytes(700))});
    ASSERT_EQ(Update(), 0u);
    ASSERT_EQ(CiPkgUnlink(base), 0u);

    AddPackage("Delta", {Item("\\D\\ONE.DAT", "1.0", Bytes(1500, 'd')),
                         Item("\\D\\TWO.DAT", "1.0", Bytes(1500, 'e'))});
    std::string away = dir / "pulled";
    onStatus = [&](const Seen &s) {
        if (s.number == 3050 && s.text1 == "\\D\\TWO.DAT")
            fs::rename(card, away);
    };
    EXPECT_EQ(Update(), 0x6000040Fu);
    onStatus = nullptr;
    std::vector<uint32_t> errors = Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), 1039u);

    // The card comes back with everything written before; the stop did not outlive the call.
    fs::rename(away, card);
    uint32_t freeBytes = 0;
    EXPECT_EQ(CiTrgGetInfo(nullptr, &freeBytes, nullptr, nullptr), 0u);
    EXPECT_EQ(Files(), (std::vector<std::string>{"BASE.DAT", "D/ONE.DAT", "INSTALL.ITL"}));
    EXPECT_EQ(Read("BASE.DAT"), Bytes(700));
    EXPECT_EQ(Table(),
              "TAVO_ITL\t1\t2\r\nPACK\tBase\t1\t1\r\nITEM\t\\BASE.DAT\t1.0\t0\r\n"
              "PACK\tDelta\t0\t2\r\nITEM\t\\D\\ONE.DAT\t1.0\t0\r\nITEM\t\\D\\TWO.DAT\t1.0\t0\r\n");
    ASSERT_EQ(Link(), 0u);
    EXPECT_EQ(Partial(Installed("Base")), 0);
    EXPECT_EQ(Partial(Installed("Delta")), 1);
}

TEST_F(CardTest, PulledCardDuringRemovalKeepsTheTableWrittenBeforeIt) {
    ASSERT_EQ(Link(), 0u);
    AddPackage("Pair", {Item("\\P\\A", "1.0", "a"), Item("\\P\\B", "1.0", "b")});
    ASSERT_EQ(Update(), 0u);
    ExcludeLinked();
    ASSERT_EQ(CiPkgInclude(Installed("Pair"), 0), 0u);
    std::string away = dir / "pulled";
    onStatus = [&](const Seen &s) {
        if (s.number == 3053 && s.text1 == "\\P\\B")
            fs::rename(card, away);
    };
    EXPECT_EQ(Update(), 0x6000040Fu);
    onStatus = nullptr;
    fs::rename(away, card);
    EXPECT_EQ(Files(), (std::vector<std::string>{"INSTALL.ITL", "P/B"}));
    EXPECT_EQ(Table(),
              "TAVO_ITL\t1\t1\r\nPACK\tPair\t0\t2\r\nITEM\t\\P\\A\t1.0\t0\r\nITEM\t\\P\\B\t1.0\t0\r\n");
}

// An open file keeps taking data after its card went away; the root is asked for at least once
// per MiB, so a card pulled in the middle of a large item stops the update within that.
TEST_F(CardTest, CardPulledInsideALargeItemIsNoticedWithinAMebibyte) {
    ASSERT_EQ(Link(), 0u);
    AddPackage("Large", {Item("\\L\\BIG.DAT", "1.0", Bytes(3 << 20, 'l')), Item("\\L\\NEXT", "1.0", "n")});
    std::string away = dir / "pulled";
    bool pulled = false;
    uint32_t piecesAfter = 0;
    onStatus = [&](const Seen &s) {
        if (s.number != 3060 || s.error)
            return;
        if (pulled)
            ++piecesAfter;
        else if (s.text1 == "\\L\\BIG.DAT")
            fs::rename(card, away), pulled = true;
    };
    EXPECT_EQ(Update(), 0x6000040Fu);
    onStatus = nullptr;
    ASSERT_TRUE(pulled);
    EXPECT_LT(piecesAfter, 1024u);
    std::vector<uint32_t> errors = Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), 1039u);
    fs::rename(away, card);
    EXPECT_FALSE(Exists("L/BIG.DAT"));
    EXPECT_FALSE(Exists("L/NEXT"));
    EXPECT_EQ(
        Table(),
        "TAVO_ITL\t1\t1\r\nPACK\tLarge\t0\t2\r\nITEM\t\\L\\BIG.DAT\t1.0\t0\r\nITEM\t\\L\\NEXT\t1.0\t0\r\n");

    // Back in the drive, the next install replaces the cut temporary file and completes.
    ASSERT_EQ(Link(), 0u);
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Files(), (std::vector<std::string>{"INSTALL.ITL", "L/BIG.DAT", "L/NEXT"}));
    EXPECT_EQ(Read("L/BIG.DAT"), Bytes(3 << 20, 'l'));
}

// Item data is gathered and written in large pieces: a write that fails, in the middle or when
// the rest goes out at close, fails its item as any write failure does, and the old file stays.
TEST_F(CardTest, FailedBufferedWriteFailsTheItemAndKeepsTheOldFile) {
    struct Case {
        const char *name;
        size_t size;   // bytes of the new version
        uint32_t nth;  // the write that fails
    };
    const Case cases[] = {{"only write, at close", 5000, 1},
                          {"first of several", 700 * 1024, 1},
                          {"last, at close", 700 * 1024, 3},
                          // the pieces still in the read buffer, written before it is refilled
                          {"before the next read", 3 << 20, 4},
                          {"in a later MiB", 3 << 20, 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(InstallOldThenLinkNew(*this, Bytes(c.size, 'w')));
        seen.clear();
        // Armed when the item's transfer starts, so the table's writes do not count.
        onStatus = [&](const Seen &s) {
            if (s.number == 3059 && !s.error)
                PlatFaultSet(PlatFault::Write, c.nth, 112);
        };
        CiResult result = Update();
        onStatus = nullptr;
        PlatFaultClear();
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(Errors(), (std::vector<uint32_t>{112, 2032}));
        EXPECT_EQ(Files(), (std::vector<std::string>{"INSTALL.ITL", "K/DATA"}));
        EXPECT_EQ(Read("K/DATA"), "old data");
        ASSERT_EQ(Update(), 0u);
        EXPECT_EQ(Read("K/DATA"), Bytes(c.size, 'w'));
    }
}

// The package file is read in large pieces while its bytes go to the card straight from the read
// buffer: a read that fails, the first or one in the middle of a large item, fails the item with
// the platform's code, drops what was written of it, and the old file stays.
TEST_F(CardTest, FailedReadOfThePackageFailsTheItemAndKeepsTheOldFile) {
    struct Case {
        const char *name;
        size_t size;
        uint32_t nth;  // the read of the transfer that fails
    };
    const Case cases[] = {{"first read", 5000, 1}, {"second MiB", 3 << 20, 2}, {"last MiB", 3 << 20, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(InstallOldThenLinkNew(*this, Bytes(c.size, 'r')));
        onStatus = [&](const Seen &s) {
            if (s.number == 3059 && !s.error)
                PlatFaultSet(PlatFault::Read, c.nth, 1117);
        };
        CiResult result = Update();
        onStatus = nullptr;
        PlatFaultClear();
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(Errors(), (std::vector<uint32_t>{1117, 2032}));
        EXPECT_EQ(StatusTexts(3062), (std::vector<std::string>{"\\K\\DATA"}));
        EXPECT_EQ(Files(), (std::vector<std::string>{"INSTALL.ITL", "K/DATA"}));
        EXPECT_EQ(Read("K/DATA"), "old data");
        ASSERT_EQ(Update(), 0u);
        EXPECT_TRUE(Read("K/DATA") == Bytes(c.size, 'r'));
    }
}

// The installed files are made durable once, before the table that names them complete replaces
// the one written before the transfer: file by file when they are few, by one sync of the card's
// file system when they are many. When that fails, the earlier table (package partial) stays.
TEST_F(CardTest, FailedSyncOfTheInstalledFilesKeepsTheTableThatSaysPartial) {
    for (int count : {2, 70}) {
        SCOPED_TRACE(std::to_string(count) + " files");
        CiPkgUnlink(nullptr);
        fs::remove_all(card);
        fs::create_directories(card);
        ASSERT_EQ(Link(), 0u);
        std::vector<quillo::TpkItem> items;
        std::string listed;
        for (int i = 0; i < count; ++i) {
            std::string dest = (i % 2 ? "\\S\\F" : "\\F") + std::to_string(i);
            items.push_back(Item(dest, "1.0", Bytes(100 + i, 'a')));
            listed += "ITEM\t" + dest + "\t1.0\t0\r\n";
        }
        AddPackage("Sync", items);
        const std::string head = "TAVO_ITL\t1\t1\r\nPACK\tSync\t";
        const std::string tail = "\t" + std::to_string(count) + "\r\n" + listed;
        // Syncs: the table before the transfer, the table after it, then the installed files.
        seen.clear();
        PlatFaultSet(PlatFault::Sync, 3, 1117);
        CiResult result = Update();
        PlatFaultClear();
        EXPECT_NE(result, 0u);
        ASSERT_FALSE(Errors().empty());
        EXPECT_EQ(Errors().front(), 1117u);
        EXPECT_EQ(Files().size(), static_cast<size_t>(count) + 1);
        EXPECT_EQ(Table(), head + "0" + tail);

        // The next table write syncs them again, and now says complete. Many files take one sync
        // of the file system, so a fourth sync is not even asked for.
        PlatFaultSet(PlatFault::Sync, 4, 1117);
        result = Update();
        PlatFaultClear();
        EXPECT_EQ(result == 0, count > 64);
        ASSERT_EQ(Update(), 0u);
        EXPECT_EQ(Table(), head + "1" + tail);
    }
}

TEST_F(CardTest, OversizedBlockFailsOnlyItsItem) {
    ASSERT_EQ(Link(), 0u);
    quillo::TpkOptions big;
    big.blockSize = quillo::kTpkMaxBlock + 1;
    AddPackage("Blocks",
               {Item("\\B\\FIRST", "1.0", Bytes(100)), Item("\\B\\HUGE", "1.0", Bytes(9000)),
                Item("\\B\\LAST", "1.0", Bytes(200))},
               big);
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Errors(), (std::vector<uint32_t>{1008, 2032}));
    for (const Seen &s : seen) {
        if (s.error && s.number == 1008) {
            EXPECT_EQ(s.text1, "Blocks");  // the quiet report before the error names the package
        }
    }
    EXPECT_EQ(StatusTexts(3062), (std::vector<std::string>{"\\B\\HUGE"}));
    EXPECT_EQ(StatusTexts(2019), (std::vector<std::string>{"Blocks"}));
    EXPECT_EQ(StatusTexts(2020), (std::vector<std::string>{"Blocks"}));
    EXPECT_EQ(Files(), (std::vector<std::string>{"B/FIRST", "B/LAST", "INSTALL.ITL"}));
    EXPECT_EQ(Partial(Installed("Blocks")), 1);
}

// A new table entry names each item at the linked version. When the item's transfer fails, the
// card still holds the file that was there before, and the entry must not claim the new version
// for it: else the next update takes that old file for the new one and never sends it.
TEST_F(CardTest, FailedTransferIntoANewEntryDoesNotClaimTheNewVersion) {
    struct Case {
        const char *what;
        const char *table;    // before the update; the card holds "old" at \A\X
        const char *claimed;  // the version the new entry gives \A\X after the failure
    } cases[] = {
        {"the old file is another installed package's",
         "TAVO_ITL\t1\t1\r\nPACK\tTool\t1\t1\r\nITEM\t\\A\\X\t1.0\t0\r\n", "1.0"},
        {"the old file is nobody's", "TAVO_ITL\t1\t0\r\n", "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CiPkgUnlink(nullptr);
        fs::remove_all(card);
        Write("INSTALL.ITL", c.table);
        Write("A/X", "old");
        ASSERT_EQ(Link(), 0u);
        quillo::TpkOptions big;
        big.blockSize = quillo::kTpkMaxBlock + 1;
        AddPackage("Tool", {Item("\\A\\X", "2.0", Bytes(9000, 'n')), Item("\\A\\Y", "1.0", "y")}, big);
        ASSERT_EQ(Update(), 0u);  // a different package of the same title: both stay
        EXPECT_EQ(Errors(), (std::vector<uint32_t>{1008, 2032}));
        EXPECT_EQ(Read("A/X"), "old");
        const std::string table = Table();
        EXPECT_NE(table.find(std::string("ITEM\t\\A\\X\t") + c.claimed + "\t0\r\nITEM\t\\A\\Y\t1.0"),
                  std::string::npos)
            << table;

        // With a sound package file the next update sends the new file.
        ASSERT_EQ(CiPkgUnlink(nullptr), 0u);
        ASSERT_EQ(Link(), 0u);
        AddPackage("Tool", {Item("\\A\\X", "2.0", Bytes(9000, 'n')), Item("\\A\\Y", "1.0", "y")});
        ASSERT_EQ(Update(), 0u);
        EXPECT_EQ(StatusTexts(3050), (std::vector<std::string>{"\\A\\X"}));
        EXPECT_TRUE(Read("A/X") == Bytes(9000, 'n'));
    }
}

TEST_F(CardTest, TransferSendsPiecesOfAtMost1024BytesAndReportsSizeMismatch) {
    ASSERT_EQ(Link(), 0u);
    quillo::TpkOptions declared;
    declared.dataSizeAdjust = 1000;  // the file declares more than its blocks hold
    AddPackage("Pieces", {Item("\\P.DAT", "1.0", Bytes(9000)), Item("\\EMPTY", "1.0", "")}, declared);
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Read("P.DAT"), Bytes(9000));
    EXPECT_TRUE(Exists("EMPTY"));
    EXPECT_EQ(Read("EMPTY"), "");
    // 8184 + 816 bytes: eight pieces of the first block, one of the second.
    std::vector<std::string> remaining;
    for (const Seen &s : seen)
        if (!s.error && s.number == 3060 && s.text1 == "\\P.DAT")
            remaining.push_back(s.text2);
    ASSERT_EQ(remaining.size(), 9u);
    EXPECT_EQ(remaining.front(), "8976");
    EXPECT_EQ(remaining[7], "1816");
    EXPECT_EQ(remaining.back(), "1000");
    std::vector<std::pair<std::string, std::string>> mismatches;
    for (const Seen &s : seen)
        if (!s.error && s.number == 2028)
            mismatches.emplace_back(s.text1, s.text2);
    EXPECT_EQ(mismatches,
              (std::vector<std::pair<std::string, std::string>>{{"10000", "9000"}, {"1000", "0"}}));
    EXPECT_EQ(Partial(Installed("Pieces")), 0);
}

TEST_F(CardTest, SpaceDeltaCountsNewDataAndReplacedFiles) {
    int32_t required = -1;
    // Nothing linked: the plan needs no target.
    AddPackage("Space", {Item("\\S\\A", "2.0", Bytes(5000)), Item("\\S\\B", "1.0", Bytes(300))});
    ASSERT_EQ(CiTrgGetInfo(nullptr, nullptr, nullptr, &required), 0u);
    EXPECT_EQ(required, 5300);

    Write("INSTALL.ITL",
          "TAVO_ITL\t1\t1\r\nPACK\tSpace\t1\t2\r\nITEM\t\\S\\A\t1.0\t0\r\nITEM\t\\S\\B\t1.0\t0\r\n");
    Write("S/A", Bytes(1200));
    Write("S/B", Bytes(300));
    ASSERT_EQ(Link(), 0u);
    char id = 0;
    uint32_t freeBytes = 0;
    int32_t freeAfter = 0;
    ASSERT_EQ(CiTrgGetInfo(&id, &freeBytes, &freeAfter, &required), 0u);
    EXPECT_EQ(id, 'E');
    // A is replaced (5000 in, 1200 out), B stays as it is.
    EXPECT_EQ(required, 3800);
    EXPECT_GT(freeBytes, 0u);
    // Beyond the 32-bit range the figure saturates instead of wrapping.
    EXPECT_EQ(freeAfter,
              static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(freeBytes) - 3800, INT32_MAX)));
    // Asked again, the figure comes from the presence already known, without asking the card.
    fs::remove(OnCard("S/A"));
    ASSERT_EQ(CiTrgGetInfo(nullptr, nullptr, nullptr, &required), 0u);
    EXPECT_EQ(required, 3800);
    Write("S/A", Bytes(1200));

    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(StatusTexts(3050), (std::vector<std::string>{"\\S\\A"}));
    ASSERT_EQ(CiTrgGetInfo(nullptr, nullptr, nullptr, &required), 0u);
    EXPECT_EQ(required, 0);
}

TEST_F(CardTest, NewerInstalledItemWinsAndIsNotSent) {
    Write("INSTALL.ITL", "TAVO_ITL\t1\t1\r\nPACK\tKeep\t1\t1\r\nITEM\t\\K\\X\t2.0\t0\r\n");
    Write("K/X", "version two");
    ASSERT_EQ(Link(), 0u);
    AddPackage("Keep", {Item("\\K\\X", "1.0", "version one")});
    PackageHandle linked = nullptr, installed = nullptr;
    int32_t kind = 0;
    ASSERT_EQ(CiTrgChkUpdate(&linked, &installed, &kind), 0u);
    EXPECT_EQ(kind, -1);
    ASSERT_EQ(Update(), 0u);
    EXPECT_TRUE(StatusTexts(3050).empty());
    EXPECT_TRUE(StatusTexts(3059).empty());
    EXPECT_EQ(Read("K/X"), "version two");
    EXPECT_EQ(Table(), "TAVO_ITL\t1\t1\r\nPACK\tKeep\t1\t1\r\nITEM\t\\K\\X\t2.0\t0\r\n");
}

TEST_F(CardTest, InstalledCopyMissingFromTheCardIsSentAgain) {
    Write("INSTALL.ITL", "TAVO_ITL\t1\t1\r\nPACK\tGone\t0\t1\r\nITEM\t\\G\\X\t1.0\t0\r\n");
    ASSERT_EQ(Link(), 0u);
    AddPackage("Gone", {Item("\\G\\X", "1.0", "back")});
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(StatusTexts(3050), (std::vector<std::string>{"\\G\\X"}));
    EXPECT_EQ(Read("G/X"), "back");
    EXPECT_EQ(Partial(Installed("Gone")), 0);
}

TEST_F(CardTest, RemovalTakesAKilledInstallsTemporaryFileAlong) {
    ASSERT_EQ(Link(), 0u);
    AddPackage("Left", {Item("\\APPS\\LEFT", "1.0", "left")});
    ASSERT_EQ(Update(), 0u);
    Write("APPS/.~LEFT.0123abcd.part", "half of a newer copy");  // as a killed install leaves it
    Write("APPS/LEFT.part~", "a file of the user's");            // not of that form: it stays
    ExcludeLinked();
    ASSERT_EQ(CiPkgInclude(Installed("Left"), 0), 0u);
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Files(), (std::vector<std::string>{"APPS/LEFT.part~", "INSTALL.ITL"}));
}

TEST_F(CardTest, FailedRemovalIsReportedAndTheRestGoes) {
    ASSERT_EQ(Link(), 0u);
    AddPackage("Busy", {Item("\\U\\A", "1.0", "a"), Item("\\U\\B", "1.0", "b"), Item("\\U\\C", "1.0", "c")});
    ASSERT_EQ(Update(), 0u);
    ExcludeLinked();
    ASSERT_EQ(CiPkgInclude(Installed("Busy"), 0), 0u);
    PlatFaultSet(PlatFault::Remove, 2, 32);  // the second deletion: file in use
    CiResult result = Update();
    PlatFaultClear();
    ASSERT_EQ(result, 0u);
    EXPECT_EQ(Errors(), (std::vector<uint32_t>{32, 2031}));
    EXPECT_EQ(Files(), (std::vector<std::string>{"INSTALL.ITL", "U/B"}));
    // Its presence was known from the install, so the package stays, partial, with all items.
    EXPECT_EQ(Table(),
              "TAVO_ITL\t1\t1\r\nPACK\tBusy\t0\t3\r\n"
              "ITEM\t\\U\\A\t1.0\t0\r\nITEM\t\\U\\B\t1.0\t0\r\nITEM\t\\U\\C\t1.0\t0\r\n");
}

TEST_F(CardTest, ReferenceItemsAreNeitherSentNorDeleted) {
    Write("SYSTEM.LIB", "belongs to the handheld");
    ASSERT_EQ(Link(), 0u);
    quillo::TpkItem ref = Item("\\SYSTEM.LIB", "1.0", "");
    ref.reference = true;
    AddPackage("Refs", {Item("\\R.APP", "1.0", "app"), ref});
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(StatusTexts(3051), (std::vector<std::string>{"\\SYSTEM.LIB"}));
    EXPECT_EQ(StatusTexts(3050), (std::vector<std::string>{"\\R.APP"}));
    EXPECT_EQ(Partial(Installed("Refs")), 0);
    ExcludeLinked();
    ASSERT_EQ(CiPkgInclude(Installed("Refs"), 0), 0u);
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Files(), (std::vector<std::string>{"INSTALL.ITL", "SYSTEM.LIB"}));
    EXPECT_EQ(Table(), kHeaderOnly);
}

TEST_F(CardTest, FileWhereADirectoryMustBeMadeFailsThatItem) {
    Write("APPS", "a file, not a directory");
    ASSERT_EQ(Link(), 0u);
    AddPackage("Dirs", {Item("\\APPS\\SUB\\X.APP", "1.0", "x"), Item("\\NEW\\DEEP\\Y.APP", "1.0", "y")});
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(StatusTexts(2026), (std::vector<std::string>{"APPS"}));
    std::vector<uint32_t> errors = Errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1], 2032u);
    EXPECT_EQ(Read("NEW/DEEP/Y.APP"), "y");
    EXPECT_EQ(Partial(Installed("Dirs")), 1);
}

TEST_F(CardTest, RemovedPackageWhoseNewerFileWinsStaysPartialAndLendsIt) {
    Write("INSTALL.ITL", "TAVO_ITL\t1\t1\r\nPACK\tOld\t1\t2\r\nITEM\t\\X\t2.0\t0\r\nITEM\t\\Y\t1.0\t0\r\n");
    Write("X", "x two");
    Write("Y", "y");
    ASSERT_EQ(Link(), 0u);
    ASSERT_EQ(CiPkgInclude(Installed("Old"), 0), 0u);
    AddPackage("New", {Item("\\X", "1.0", "x one")});
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(StatusTexts(3053), (std::vector<std::string>{"\\Y"}));
    EXPECT_TRUE(StatusTexts(3050).empty());
    EXPECT_EQ(Read("X"), "x two");
    EXPECT_EQ(Files(), (std::vector<std::string>{"INSTALL.ITL", "X"}));
    // The new entry names the version the card holds.
    EXPECT_EQ(Table(),
              "TAVO_ITL\t1\t2\r\nPACK\tOld\t0\t2\r\nITEM\t\\X\t2.0\t0\r\nITEM\t\\Y\t1.0\t0\r\n"
              "PACK\tNew\t1\t1\r\nITEM\t\\X\t2.0\t0\r\n");
}

TEST_F(CardTest, PackageWithoutItemsGetsNoEntry) {
    ASSERT_EQ(Link(), 0u);
    AddPackage("Empty", {});
    int32_t required = -1;
    ASSERT_EQ(CiTrgGetInfo(nullptr, nullptr, nullptr, &required), 0u);
    EXPECT_EQ(required, 0);
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Installed("Empty"), nullptr);
    EXPECT_FALSE(Exists("INSTALL.ITL"));
}

TEST_F(CardTest, PackagesLinkedByRelativeNamesInstallFromTheCurrentDirectory) {
    // The application links the package files of the chosen directory by their bare names.
    quillo::TpkPackage pkg{"Relative", "", {Item("\\REL.DAT", "1.0", Bytes(2500))}};
    ASSERT_TRUE(quillo::WriteTpk(dir / "pkgs/rel.tpk", pkg));
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir((dir / "pkgs").c_str()), 0);
    ASSERT_EQ(Link(), 0u);
    PackageHandle handle = nullptr;
    ASSERT_EQ(CiPkgLink("rel.tpk", &handle), 0u);
    ASSERT_EQ(CiPkgInclude(handle, 1), 0u);
    CiResult result = Update();
    ASSERT_EQ(chdir(saved), 0);
    ASSERT_EQ(result, 0u);
    EXPECT_EQ(Read("REL.DAT"), Bytes(2500));
}

TEST_F(CardTest, UpdateWithoutTargetFailsBeforeTouchingThePool) {
    AddPackage("Nowhere", {Item("\\N", "1.0", "n")});
    EXPECT_EQ(Update(), 0x600003EDu);
    EXPECT_EQ(Installed("Nowhere"), nullptr);
}

TEST_F(CardTest, PackageCompletenessFollowsItsItemsBackAndForth) {
    Write("INSTALL.ITL",
          "TAVO_ITL\t1\t1\r\nPACK\tTrio\t0\t3\r\n"
          "ITEM\t\\1\t1.0\t0\r\nITEM\t\\2\t1.0\t0\r\nITEM\t\\3\t1.0\t0\r\n");
    Write("1", "1");
    Write("3", "3");
    ASSERT_EQ(Link(), 0u);
    ItemNode *pkg = ItmNode(Installed("Trio"));
    ItemNode *first = pkg, *second = pkg->nextItem, *third = second->nextItem;
    EXPECT_EQ(pkg->package->complete, 0);
    Write("2", "2");
    auto status = [](ItemNode *item) {
        int32_t present = -1;
        RcTry([&] { present = ItemStatus(item, 1); });
        return present;
    };
    // Settled one by one, in any order: complete once the last one is known present.
    EXPECT_EQ(status(third), 1);
    EXPECT_EQ(status(first), 1);
    EXPECT_EQ(pkg->package->complete, 0);
    EXPECT_EQ(status(second), 1);
    EXPECT_EQ(pkg->package->complete, 1);
    // An item that goes away makes it partial, and coming back complete again.
    fs::remove(OnCard("1"));
    EXPECT_EQ(status(first), 0);
    EXPECT_EQ(pkg->package->complete, 0);
    EXPECT_EQ(status(third), 1);
    EXPECT_EQ(pkg->package->complete, 0);
    Write("1", "1");
    EXPECT_EQ(status(first), 1);
    EXPECT_EQ(pkg->package->complete, 1);
}

class ComparePackagesTest : public EngineTest {};

TEST_F(ComparePackagesTest, NewerPackageByItemsAndCounts) {
    using Items = std::vector<std::pair<const char *, const char *>>;
    struct Case {
        const char *name;
        Items a, b;
        int32_t expected;
    };
    const Case cases[] = {
        {"equal", {{"X", "1.0"}, {"Y", "1.0"}}, {{"Y", "1.0"}, {"X", "1.0"}}, 0},
        {"a newer", {{"X", "2.0"}}, {{"X", "1.0"}}, 1},
        {"b newer", {{"X", "1.0"}}, {{"X", "1.1"}}, -1},
        {"two newer in a, one in b",
         {{"X", "2"}, {"Y", "2"}, {"Z", "1"}},
         {{"X", "1"}, {"Y", "1"}, {"Z", "2"}},
         0},
        {"one more item in a, versions equal",
         {{"X", "1"}, {"Y", "1"}, {"Z", "1"}},
         {{"X", "1"}, {"Y", "1"}},
         1},
        {"one more item in b, versions equal", {{"X", "1"}}, {{"X", "1"}, {"W", "1"}}, -1},
        {"smaller package has the only newer item", {{"X", "2"}}, {{"X", "1"}, {"Y", "1"}}, 1},
        {"mixed versions, unequal counts",
         {{"X", "2"}, {"Y", "1"}},
         {{"X", "1"}, {"Y", "2"}, {"Z", "1"}},
         -1},
        {"a path without partner", {{"X", "1"}, {"Q", "1"}}, {{"X", "1"}, {"Y", "1"}}, -2},
        {"letter case and decimal versions", {{"apps\\one", "1.10"}}, {{"APPS\\ONE", "1.1"}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ItemNode *a = PkgCreate(0, "Same", nullptr, "a.tpk", 0);
        ItemNode *b = PkgCreate(1, "Same", nullptr, nullptr, 1);
        for (const auto &[path, version] : c.a) ItemCreate(a, path, version, 0, 0, 0, 0);
        for (const auto &[path, version] : c.b) ItemCreate(b, path, version, 0, 0, 0, 0);
        EXPECT_EQ(UpdComparePackages(a, b), c.expected);
        PkgDelete(a);
        PkgDelete(b);
    }
}

}  // namespace
