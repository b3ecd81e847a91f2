// target_test.cpp - listing, linking and unlinking targets, loading a card's install table, the
// local file operations and the conflict walk, on directories mapped as card drives.
#include "card_fixture.h"
#include "rc.h"
#include "trg.h"

#include <unistd.h>

namespace {

uint32_t RootErrorNumber(uint32_t *param = nullptr) {
    uint32_t error = 0, platform = 0;
    const char *text1 = nullptr;
    CiGetRootErrDetail(&error, &platform, nullptr, &text1, nullptr, nullptr, nullptr);
    if (param)
        *param = text1 ? static_cast<uint32_t>(atoi(text1)) : 0;
    return error ? error : platform;
}

char LinkedId() {
    char id = 1;
    CiTrgGetInfo(&id, nullptr, nullptr, nullptr);
    return id;
}

std::string Cwd() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? buffer : "";
}

TEST_F(CardTest, LinkArgumentsAreCheckedAndAFailedLinkLeavesNothingLinked) {
    struct Case {
        char target, sub;
        CiResult result;
        uint32_t param;  // parameter reported with 1000
    };
    const Case cases[] = {
        {0, 0, 0x600003E8u, 1},                       // no target given, none linked
        {'#', 0, 0x600003E8u, 1},                     // not a drive or port
        {'0', 0, 0x600003E8u, 1},                     // COM0 does not exist
        {'2', '!', 0x600003E8u, 2},                   // bad handheld drive
        {'E', 'A', 0x600003EFu, 0},                   // sub-device on a local drive
        {'e', 'a', 0x600003EFu, 0}, {'Q', 0, 3u, 0},  // no such drive: path not found
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("target ") + c.target + " sub " + c.sub);
        ASSERT_EQ(Link(), 0u);
        if (c.target == 0) {
            ASSERT_EQ(CiTrgUnlink(1), 0u);
        }
        EXPECT_EQ(CiTrgLink(c.target, c.sub, 0, 0, 0), c.result);
        uint32_t param = 0;
        RootErrorNumber(&param);
        if (c.result == 0x600003E8u) {
            EXPECT_EQ(param, c.param);
        }
        EXPECT_EQ(LinkedId(), 0);
        // Unlinking with nothing linked fails with 1006.
        EXPECT_EQ(CiTrgUnlink(1), 0x600003EEu);
    }
}

TEST_F(CardTest, DriveNotReadyIsAPlatformErrorOnAFirstLinkAndNotAvailableOnARelink) {
    ASSERT_EQ(Link(), 0u);
    fs::rename(card, dir / "pulled");
    EXPECT_EQ(Link(), 0x6000040Fu);
    EXPECT_EQ(LinkedId(), 0);
    EXPECT_EQ(Link(), 21u);
    fs::rename(dir / "pulled", card);
    EXPECT_EQ(Link(), 0u);
}

TEST_F(CardTest, LowerCaseLetterLinksTheDriveAndZeroRelinksIt) {
    Write("INSTALL.ITL", "TAVO_ITL\t1\t1\r\nPACK\tOne\t1\t1\r\nITEM\t\\X\t1.0\t0\r\n");
    ASSERT_EQ(CiTrgLink('e', 0, 0, 0, 0), 0u);
    EXPECT_EQ(LinkedId(), 'E');
    EXPECT_STREQ(TrgItlPath(), "E:\\INSTALL.ITL");
    std::vector<std::string> roots = StatusTexts(3031);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0], "E:\\");
    ASSERT_NE(Installed("One"), nullptr);

    // Linking again rereads the table into a fresh set of installed packages.
    Write("INSTALL.ITL", "TAVO_ITL\t1\t1\r\nPACK\tTwo\t1\t1\r\nITEM\t\\Y\t1.0\t0\r\n");
    ASSERT_EQ(CiTrgLink(0, 0, 1, 0, 0), 0u);
    EXPECT_EQ(Installed("One"), nullptr);
    EXPECT_NE(Installed("Two"), nullptr);
    EXPECT_EQ(CiTrgUnlink(0), 0u);
    EXPECT_EQ(Installed("Two"), nullptr);
    EXPECT_EQ(LinkedId(), 0);
}

TEST_F(CardTest, ListsDrivesAndRefusesBadCombinations) {
    TempDir other;
    setenv("QUILLO_DRIVES", ("G=" + other.path() + ";E=" + card).c_str(), 1);
    const char *list = nullptr;
    ASSERT_EQ(CiTrgList(0, 0, &list, 0), 0u);
    EXPECT_STREQ(list, "EG");

    EXPECT_EQ(CiTrgList(0, 1, &list, 0), 0x600003E8u);
    uint32_t param = 0;
    RootErrorNumber(&param);
    EXPECT_EQ(param, 2u);
    EXPECT_EQ(CiTrgList(0, 0, nullptr, 0), 0x600003E8u);
    RootErrorNumber(&param);
    EXPECT_EQ(param, 3u);
    EXPECT_EQ(CiTrgList(1, 1, &list, 0), 0x600003EEu);  // no handheld linked
    ASSERT_EQ(Link(), 0u);
    EXPECT_EQ(CiTrgList(1, 0, &list, 0), 0x6000040Bu);  // ports while linked: 1035
}

TEST_F(CardTest, MissingUnreadableAndCorruptTables) {
    struct Case {
        const char *name;
        std::function<void(CardTest &)> prepare;
        int32_t repair;
        CiResult result;
        std::vector<uint32_t> errors;
        uint32_t verdict;        // 2001, 2002 or 0
        std::string tableAfter;  // "" when no file is expected
    };
    const std::string good = "PACK\tGood\t1\t1\r\nITEM\t\\G\t1.0\t0\r\n";
    const std::string header = "TAVO_ITL\t1\t2\r\n";
    const Case cases[] = {
        {"missing", [](CardTest &) {}, 0, 0u, {2, 2030}, 2002, ""},
        {"missing, repaired", [](CardTest &) {}, 1, 0u, {2, 2030}, 2001, "TAVO_ITL\t1\t0\r\n"},
        // The link's own 1037 follows the read's; the clean-up finds nothing linked (1006).
        {"a directory",
         [](CardTest &t) { fs::create_directories(t.OnCard("INSTALL.ITL")); },
         1,
         0x6000040Du,
         {5, 1037, 1037, 1006},
         0,
         ""},
        {"bad signature",
         [](CardTest &t) { t.Write("INSTALL.ITL", "tavo_itl\t1\t0\r\n"); },
         0,
         0u,
         {2006, 2000},
         2002,
         "tavo_itl\t1\t0\r\n"},
        {"cut short, repaired",
         [&](CardTest &t) {
             t.Write("INSTALL.ITL", header + good + "PACK\tCut\t1\t2\r\nITEM\t\\C\t1.0\t0\r\n");
         },
         1,
         0u,
         {2000},
         2001,
         header + good + "PACK\tCut\t1\t1\r\nITEM\t\\C\t1.0\t0\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(OnCard("INSTALL.ITL"));
        c.prepare(*this);
        seen.clear();
        EXPECT_EQ(CiTrgLink('E', 0, 0, c.repair, 0), c.result);
        std::vector<uint32_t> errors = Errors();
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(SawStatus(2001), c.verdict == 2001);
        EXPECT_EQ(SawStatus(2002), c.verdict == 2002);
        EXPECT_EQ(LinkedId(), c.result == 0 ? 'E' : 0);
        if (c.tableAfter.empty()) {
            EXPECT_FALSE(fs::is_regular_file(OnCard("INSTALL.ITL")));
        } else {
            EXPECT_EQ(Table(), c.tableAfter);
        }
        CiTrgUnlink(1);
    }
}

TEST_F(CardTest, CurrentDirectoryIsKeptByEveryLocalOperation) {
    std::string home = dir / "elsewhere";
    fs::create_directories(home);
    std::string saved = Cwd();
    ASSERT_EQ(chdir(home.c_str()), 0);
    std::string away = dir / "pulled";
    const char *list = nullptr;
    struct Step {
        const char *name;
        std::function<void()> run;
    };
    const Step steps[] = {
        {"list", [&] { CiTrgList(0, 0, &list, 0); }},
        {"link", [&] { Link(); }},
        {"link a missing drive", [&] { CiTrgLink('Q', 0, 0, 0, 0); }},
        {"relink", [&] { Link(); }},
        {"install",
         [&] {
             AddPackage("Here", {Item("\\H\\ONE", "1.0", Bytes(3000)), Item("\\H\\TWO", "1.0", "two")});
             CiTrgUpdate();
         }},
        {"space",
         [&] {
             int32_t required = 0;
             uint32_t freeBytes = 0;
             CiTrgGetInfo(nullptr, &freeBytes, nullptr, &required);
         }},
        {"pulled card",
         [&] {
             fs::rename(card, away);
             int32_t required = 0;
             uint32_t freeBytes = 0;
             CiTrgGetInfo(nullptr, &freeBytes, nullptr, &required);
             ExcludeLinked();
             CiPkgInclude(Installed("Here"), 0);
             CiTrgUpdate();
             Link();
             fs::rename(away, card);
         }},
        {"remove",
         [&] {
             Link();
             ExcludeLinked();
             CiPkgInclude(Installed("Here"), 0);
             CiTrgUpdate();
         }},
        {"unlink", [&] { CiTrgUnlink(0); }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        EXPECT_EQ(Cwd(), home);
    }
    EXPECT_EQ(Files(), (std::vector<std::string>{"INSTALL.ITL"}));
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

TEST_F(CardTest, ConflictWalkPairsEachInstalledPackageOfTheTitle) {
    PackageHandle linked = nullptr, installed = nullptr;
    int32_t result = 7;
    // No included linked package: the walk ends at once.
    AddPackage("Tool", {Item("\\T\\A.APP", "2.0", "a2")});
    ExcludeLinked();
    ASSERT_EQ(CiTrgChkUpdate(&linked, &installed, &result), 0u);
    EXPECT_EQ(linked, nullptr);
    EXPECT_EQ(installed, nullptr);
    EXPECT_EQ(result, 7);
    ASSERT_EQ(CiPkgUnlink(nullptr), 0u);

    Write("INSTALL.ITL",
          "TAVO_ITL\t1\t3\r\n"
          "PACK\tTool\t1\t1\r\nITEM\t\\T\\A.APP\t1.0\t0\r\n"
          "PACK\tOther\t1\t1\r\nITEM\t\\O\t1.0\t0\r\n"
          "PACK\tTool\t1\t1\r\nITEM\t\\T\\B.APP\t1.0\t0\r\n");
    ASSERT_EQ(Link(), 0u);
    AddPackage("Other", {Item("\\O", "1.0", "o")});
    PackageHandle tool = AddPackage("Tool", {Item("\\T\\A.APP", "2.0", "a2")});

    std::vector<std::pair<PackageHandle, int32_t>> pairs;
    std::vector<PackageHandle> linkedSide;
    for (int guard = 0; guard < 10; ++guard) {
        ASSERT_EQ(CiTrgChkUpdate(&linked, &installed, &result), 0u);
        if (!linked)
            break;
        pairs.emplace_back(installed, result);
        linkedSide.push_back(linked);
    }
    EXPECT_EQ(installed, nullptr);
    ASSERT_EQ(pairs.size(), 3u);
    // Tool: newer than the first, a different package from the second; Other: the same.
    const char *first = nullptr;
    CiPkgGetInfo(pairs[0].first, &first, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                 nullptr);
    EXPECT_STREQ(first, "Tool");
    EXPECT_EQ(pairs[0].second, 1);
    EXPECT_EQ(pairs[1].second, -2);
    EXPECT_EQ(pairs[2].second, 0);
    EXPECT_NE(pairs[0].first, pairs[1].first);
    EXPECT_EQ(linkedSide[0], tool);
    EXPECT_EQ(linkedSide[1], tool);
    EXPECT_NE(linkedSide[2], tool);

    // An answer that excludes the linked package moves the walk on to the next linked one.
    linked = installed = nullptr;
    ASSERT_EQ(CiTrgChkUpdate(&linked, &installed, &result), 0u);
    ASSERT_EQ(linked, tool);
    ASSERT_EQ(CiPkgInclude(tool, 0), 0u);
    ASSERT_EQ(CiTrgChkUpdate(&linked, &installed, &result), 0u);
    EXPECT_NE(linked, tool);
    EXPECT_EQ(result, 0);

    EXPECT_EQ(CiTrgChkUpdate(nullptr, &installed, &result), 0x600003E8u);
}

TEST_F(CardTest, OpenFileMakesMissingDirectoriesTopDown) {
    ASSERT_EQ(Link(), 0u);
    fs::create_directories(OnCard("Apps"));
    struct Case {
        const char *path;
        const char *file;  // where the file lands
    };
    const Case cases[] = {
        {"\\NEW\\SUB\\F.DAT", "NEW/SUB/F.DAT"},
        {".\\TOP.DAT", "TOP.DAT"},
        {"APPS\\INNER\\G.DAT", "Apps/INNER/G.DAT"},
        {"e:\\apps\\H.DAT", "Apps/H.DAT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        RcReset(RcCurrent());
        bool failed = RcTry([&] {
            PlatFile *file = TrgOpenFile(c.path, 1);
            TrgWriteFile(file, "x", 1);
            TrgCloseFile(file);
        });
        EXPECT_FALSE(failed);
        EXPECT_EQ(Read(c.file), "x");
    }
    // Nothing but the files themselves: no temporary file stays behind.
    EXPECT_EQ(Files(),
              (std::vector<std::string>{"Apps/H.DAT", "Apps/INNER/G.DAT", "NEW/SUB/F.DAT", "TOP.DAT"}));

    // A path that climbs above the card's root is refused.
    EXPECT_TRUE(RcTry([] { TrgOpenFile("\\..\\..\\ESCAPE", 1); }));
    EXPECT_FALSE(fs::exists(dir / "ESCAPE"));
}

// An unlink waits for the background syncs of the files it installed, so no engine thread
// outlives the link (the ThreadSanitizer run sees one that does); a sync that failed meanwhile
// still fails the next sync before a table, after a relink too, and the one after it syncs again.
TEST_F(CardTest, SyncFailureBeforeAnUnlinkFailsTheNextSyncOnce) {
    ASSERT_EQ(Link(), 0u);
    PlatFaultSet(PlatFault::Sync, 1, 1117);
    bool failed = RcTry([] {
        for (const char *path : {"\\A.DAT", "\\B.DAT"}) {
            PlatFile *file = TrgOpenFile(path, 1);
            TrgWriteFile(file, "x", 1);
            TrgCloseFile(file);
        }
    });
    PlatFaultClear();
    ASSERT_FALSE(failed);
    ASSERT_EQ(CiTrgUnlink(1), 0u);
    ASSERT_EQ(Link(), 0u);
    EXPECT_EQ(TrgSyncWritten(), 0);
    EXPECT_EQ(PlatLastError(), 1117u);
    EXPECT_EQ(TrgSyncWritten(), 1);
}

// Lent bytes are written from where they lie, in order with copied ones; once returned (or the
// file closed) the caller may reuse them. Runs that do not continue each other stay apart.
TEST_F(CardTest, LentAndCopiedWritesKeepTheirOrderAndReturnedBytesMayBeReused) {
    ASSERT_EQ(Link(), 0u);
    const std::string original = Bytes(300000, 'm');
    std::string lent = original, expected = "head" + original + original.substr(0, 10);
    bool failed = RcTry([&] {
        PlatFile *file = TrgOpenFile("\\MIX.DAT", 1);
        TrgWriteFile(file, "head", 4);
        TrgWriteFileLent(file, lent.data(), 1000);
        TrgWriteFileLent(file, lent.data() + 1000, 299000);  // goes on from the last run
        TrgWriteFileLent(file, lent.data(), 10);
        TrgReturnLent(file);
        lent.assign(lent.size(), 'z');
        // More scattered runs than one write takes.
        for (size_t i = 0; i < 700; ++i) {
            lent[i * 2] = static_cast<char>('a' + i % 26);
            TrgWriteFileLent(file, lent.data() + i * 2, 1);
            expected += lent[i * 2];
        }
        TrgWriteFile(file, "tail", 4);
        expected += "tail";
        TrgCloseFile(file);
    });
    EXPECT_FALSE(failed);
    EXPECT_TRUE(Read("MIX.DAT") == expected);
    EXPECT_EQ(Files(), (std::vector<std::string>{"MIX.DAT"}));
}

TEST_F(CardTest, SymbolicLinksOnTheCardDoNotLeadOffIt) {
    TempDir outside;
    outside.write("VICTIM", "keep me");
    fs::create_symlink(outside.path(), OnCard("LINK"));
    fs::create_directories(OnCard("INNER/REAL"));
    fs::create_directory_symlink(OnCard("INNER/REAL"), OnCard("ALIAS"));
    ASSERT_EQ(Link(), 0u);
    struct Case {
        const char *path;
        bool refused;
    };
    const Case cases[] = {
        {"\\LINK\\NEW.DAT", true},
        {"\\LINK\\SUB\\NEW.DAT", true},
        {"\\ALIAS\\OK.DAT", false},  // a link that stays on the card is followed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        RcReset(RcCurrent());
        EXPECT_EQ(RcTry([&] {
                      PlatFile *file = TrgOpenFile(c.path, 1);
                      TrgWriteFile(file, "x", 1);
                      TrgCloseFile(file);
                  }),
                  c.refused);
    }
    EXPECT_EQ(Read("INNER/REAL/OK.DAT"), "x");
    EXPECT_TRUE(RcTry([] { TrgDeleteFile("\\LINK\\VICTIM"); }));
    EXPECT_EQ(RcCurrent()->rootCode, 5u);
    EXPECT_EQ(outside.read("VICTIM"), "keep me");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

TEST_F(CardTest, DeletingAndAskingForFilesOnTheCard) {
    ASSERT_EQ(Link(), 0u);
    Write("DIR/FILE", "12345");
    uint32_t size = 99;
    bool failed = RcTry([&] {
        EXPECT_EQ(TrgFileExists("dir\\file", &size), 1);
        EXPECT_EQ(size, 5u);
        EXPECT_EQ(TrgFileExists("\\DIR", &size), 0);  // a directory is no file
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(TrgFileExists("\\NONE", nullptr), 0);
        TrgDeleteFile("\\NONE");         // no error
        TrgDeleteFile("\\NODIR\\NONE");  // no error either
        TrgDeleteFile("\\Dir\\File");
    });
    EXPECT_FALSE(failed);
    EXPECT_FALSE(Exists("DIR/FILE"));

    // A pulled card is "not available", and that stop sticks for the rest of the call.
    fs::rename(card, dir / "pulled");
    failed = RcTry([] { TrgFileExists("\\X", nullptr); });
    EXPECT_TRUE(failed);
    EXPECT_EQ(RcCurrent()->rootCode, 0x6000040Fu);
    EXPECT_EQ(RcStopCode(), 1039u);
    RcSetStop(0);
    fs::rename(dir / "pulled", card);
}

}  // namespace
