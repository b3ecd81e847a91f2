// itl_test.cpp - the install table reader and writer on real files.
#include "itl.h"
#include "engine_fixture.h"
#include "temp_dir.h"

#include <corinstl.h>

#include <cstdlib>

#include <algorithm>
#include <filesystem>

using quillotest::TempDir;

namespace {

// Plain copy of one installed package, so a test can still compare packages after the pool nodes
// they came from are gone. Equality is memberwise, which makes the order of the items count as
// well as their text.
struct PackageView {
    std::string title;
    int32_t complete;
    std::vector<std::string> items;  // "path|version|isRef"
    bool operator==(const PackageView &) const = default;
};

// Takes the packages in ring order and leaves out linked ones. The result holds copies, not node
// pointers, so it stays valid after ItlUnlinkAll.
std::vector<PackageView> Installed() {
    std::vector<PackageView> out;
    for (ItemNode *pkg = PkgNext(nullptr); pkg; pkg = PkgNext(pkg)) {
        if (!ItmIsInstalled(pkg))
            continue;
        PackageView view{pkg->package->title, pkg->package->complete, {}};
        // The head node is also the package's first item, so a head without a path means a package
        // with no items. The items form a ring back to the head, hence the do-while that ends on
        // meeting it again.
        if (pkg->destPath) {
            ItemNode *item = pkg;
            do {
                view.items.push_back(std::string(item->destPath) + "|" + item->version + "|" +
                                     std::to_string(item->isRef));
                item = item->nextItem;
            } while (item != pkg);
        }
        out.push_back(view);
    }
    return out;
}

class EngineItlTest : public EngineTest {
  protected:
    TempDir dir;
    // The engine is given the path in its own backslash form, while the tests reach the same file
    // through dir by its bare name.
    std::string table = dir.engine() + "\\INSTALL.ITL";

    void WriteTable(const std::string &text) { dir.write("INSTALL.ITL", text); }
    // Reads inside a guard; the record then holds what happened.
    bool Read() {
        // The reset makes the codes checked afterwards belong to this call alone. It leaves the
        // callback slots in place, so a recorder attached before Read still receives the reports.
        RcReset(RcCurrent());
        return !RcTry([&] { ItlRead(table.c_str()); });
    }
    bool Write() {
        RcReset(RcCurrent());
        return !RcTry([&] { ItlWrite(table.c_str()); });
    }
    uint32_t Recent() { return RcCurrent()->recentCode; }
    // Finds a status by its bare number, because numbers() strips status codes. An error keeps its
    // full code there, so 2009 matches the status 2009 but not 0x600007D9.
    bool Reported(uint32_t number) {
        std::vector<uint32_t> n = recorder.numbers();
        return std::find(n.begin(), n.end(), number) != n.end();
    }
};

TEST_F(EngineItlTest, HeaderOnlyTableHoldsNoPackagesAndIsSound) {
    // Versions 0 and 1 are both accepted, and so is a header without a line end. With a package
    // count of 0, lines after the header are no damage.
    for (const char *text : {"TAVO_ITL\t1\t0\r\n", "TAVO_ITL\t0\t0", "TAVO_ITL\t1\t0\n\n\nstray line\r\n"}) {
        WriteTable(text);
        EXPECT_TRUE(Read()) << text;
        EXPECT_EQ(RcCurrent()->rootCode, 0u);
        EXPECT_TRUE(Installed().empty());
        EXPECT_EQ(ItmInstalledCount(), 0u);
    }
}

TEST_F(EngineItlTest, ReadsPackagesWithAnyLineEnds) {
    // Expected after each kind of line end. Atlas has status 7 in the table and still comes out as
    // complete 1, so a nonzero status is not kept as its own number.
    const std::vector<PackageView> want = {
        {"Chess", 1, {"\\APPS\\CHESS.APP|1.0|0", "\\APPS\\CHESS.HLP|1.1|1"}},
        {"Atlas", 1, {"MAPS\\WORLD|2|0"}},
    };
    for (const char *end : {"\r\n", "\n", "\r"}) {
        std::string e = end;
        WriteTable("TAVO_ITL\t1\t2" + e + "PACK\tChess\t1\t2" + e + "ITEM\t\\APPS\\CHESS.APP\t1.0\t0" + e +
                   "ITEM\t\\APPS\\CHESS.HLP\t1.1\t1" + e + "PACK\tAtlas\t7\t1" + e +
                   "ITEM\tMAPS\\WORLD\t2\t0" + e);
        ASSERT_TRUE(Read()) << "line end " << int(end[0]);
        std::vector<PackageView> got = Installed();
        // Ring order puts the second package read after the first (the first stays first).
        EXPECT_EQ(got, want);
        EXPECT_EQ(ItmInstalledCount(), 2u);
        // Empties the installed side, so the next line end starts from no packages instead of
        // adding to these two.
        ItlUnlinkAll();
    }
}

TEST_F(EngineItlTest, HeaderCountLimitsThePackagesRead) {
    // The header says 2 and three sound packages follow. The surplus one is left unread, and that
    // is not counted as damage.
    WriteTable(
        "TAVO_ITL\t1\t2\r\nPACK\tA\t1\t1\r\nITEM\tA\t1\t0\r\nPACK\tB\t1\t1\r\nITEM\tB\t1\t0\r\n"
        "PACK\tC\t1\t1\r\nITEM\tC\t1\t0\r\n");
    ASSERT_TRUE(Read());
    std::vector<PackageView> got = Installed();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].title, "A");
    EXPECT_EQ(got[1].title, "B");
}

TEST_F(EngineItlTest, BadTitleLineIsSkippedWithItsItemsAndTheReadEndsCorrupt) {
    recorder.attach();
    // A title of 32 characters is too long. The header count is 2 although three package lines
    // follow, so the refused line must not use up the count: "Also good" is still read, as the
    // second package.
    WriteTable("TAVO_ITL\t1\t2\r\nPACK\tGood\t1\t1\r\nITEM\tG\t1\t0\r\nPACK\t" + std::string(32, 'L') +
               "\t1\t1\r\nITEM\tL\t1\t0\r\nPACK\tAlso good\t1\t1\r\nITEM\tA\t1\t0\r\n");
    EXPECT_FALSE(Read());
    EXPECT_TRUE(Reported(2009));
    EXPECT_TRUE(Reported(3040));
    // Reading goes on past the damage and fails at the end, so the caller gets both the usable
    // packages and the error that says the table was corrupt.
    EXPECT_EQ(Recent(), 0x600007D0u);  // 2000
    std::vector<PackageView> got = Installed();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].title, "Good");
    EXPECT_EQ(got[1].title, "Also good");
    EXPECT_EQ(got[1].items, std::vector<std::string>{"A|1|0"});
    EXPECT_EQ(ItmInstalledCount(), 2u);
}

// Each row damages one thing and names the diagnostic it must leave, the packages that survive and
// whether the read still succeeds. Zero items is the one row that stays sound: its package is
// dropped with a report. In "items cut short" the package is kept with the two items found of the
// three announced. The version "1.234" is refused at five characters, while four, as in "1.10",
// are read elsewhere in these tests.
TEST_F(EngineItlTest, DamageAndItsDiagnostics) {
    struct Case {
        const char *name;
        std::string text;
        uint32_t diagnostic;  // reported (status) or recorded (error) on the way
        size_t packagesKept;
        bool sound;
    } cases[] = {
        {"lower-case signature", "tavo_itl\t1\t0\r\n", 2006, 0, false},
        {"signature without TAB", "TAVO_ITL 1 0\r\n", 2006, 0, false},
        {"version 2", "TAVO_ITL\t2\t0\r\n", 2007, 0, false},
        {"package line missing", "TAVO_ITL\t1\t1\r\nITEM\tX\t1\t0\r\n", 4041, 0, false},
        {"status without TAB", "TAVO_ITL\t1\t1\r\nPACK\tA\t1\r\nITEM\tX\t1\t0\r\n", 2010, 0, false},
        {"zero items", "TAVO_ITL\t1\t1\r\nPACK\tA\t1\t0\r\n", 2005, 0, true},
        {"no item line", "TAVO_ITL\t1\t1\r\nPACK\tA\t1\t1\r\n", 2003, 0, false},
        {"items cut short", "TAVO_ITL\t1\t1\r\nPACK\tA\t1\t3\r\nITEM\tX\t1\t0\r\nITEM\tY\t1\t0\r\n", 2004, 1,
         false},
        {"overlong path", "TAVO_ITL\t1\t1\r\nPACK\tA\t1\t1\r\nITEM\t" + std::string(259, 'p') + "\t1\t0\r\n",
         2012, 0, false},
        {"path leaving the root", "TAVO_ITL\t1\t1\r\nPACK\tA\t1\t1\r\nITEM\t..\\..\\x\t1\t0\r\n", 2012, 0,
         false},
        {"overlong version", "TAVO_ITL\t1\t1\r\nPACK\tA\t1\t1\r\nITEM\tX\t1.234\t0\r\n", 2013, 0, false},
    };
    for (const Case &c : cases) {
        // A new recorder for each row keeps the reports of earlier rows from satisfying this row's
        // search.
        Recorder local;
        local.attach();
        WriteTable(c.text);
        EXPECT_EQ(Read(), c.sound) << c.name;
        std::vector<uint32_t> numbers = local.numbers();
        // The diagnostic may arrive as a status or as an error, so both forms are looked for: 2003
        // is sought as 2003 and as 0x600007D3.
        bool seen = std::find(numbers.begin(), numbers.end(), c.diagnostic) != numbers.end() ||
                    std::find(numbers.begin(), numbers.end(), CI_ERROR_BASE | c.diagnostic) != numbers.end();
        EXPECT_TRUE(seen) << c.name;
        if (!c.sound) {
            EXPECT_EQ(Recent(), 0x600007D0u) << c.name;
        }
        EXPECT_EQ(Installed().size(), c.packagesKept) << c.name;
        EXPECT_EQ(ItmInstalledCount(), c.packagesKept) << c.name;
        ItlUnlinkAll();
    }
}

// An item belongs only to the block of its package line: a short item list ends at the next
// package line, which is read as the next package, instead of taking that package's items.
TEST_F(EngineItlTest, ShortItemListEndsAtTheNextPackageLine) {
    WriteTable(
        "TAVO_ITL\t1\t2\r\nPACK\tA\t1\t3\r\nITEM\tA1\t1\t0\r\nITEM\tA2\t1\t0\r\n"
        "PACK\tB\t1\t1\r\nITEM\tB1\t1\t0\r\n");
    EXPECT_FALSE(Read());
    EXPECT_EQ(Recent(), 0x600007D0u);
    std::vector<PackageView> got = Installed();
    ASSERT_EQ(got.size(), 2u);
    // The two items read before the list broke off stay with A, though three were announced. The
    // read as a whole still ends as corrupt.
    EXPECT_EQ(got[0].items, (std::vector<std::string>{"A1|1|0", "A2|1|0"}));
    EXPECT_EQ(got[1].items, (std::vector<std::string>{"B1|1|0"}));
}

TEST_F(EngineItlTest, MissingOrUnreadableTable) {
    recorder.attach();
    EXPECT_FALSE(Read());
    EXPECT_EQ(Recent(), 0x600007EEu);  // 2030
    // The root code keeps the platform's own code for the missing file, while the recent code
    // holds the engine's error built on top of it.
    EXPECT_EQ(RcCurrent()->rootCode, 2u);
    // A directory under the table's name exists but cannot be read as a file, which must give a
    // different error from a missing table.
    std::filesystem::create_directory(dir / "INSTALL.ITL");
    EXPECT_FALSE(Read());
    EXPECT_EQ(Recent(), 0x6000040Du);  // 1037
    EXPECT_TRUE(Installed().empty());
}

TEST_F(EngineItlTest, StopEndsTheRead) {
    WriteTable("TAVO_ITL\t1\t1\r\nPACK\tA\t1\t1\r\nITEM\tA\t1\t0\r\n");
    // The table is sound, so the stop code is the one reason for the read to fail. It is set
    // before Read and has to survive the record's reset there. It comes back as the root error:
    // 2029 is 0x7ED.
    RcSetStop(2029);
    EXPECT_FALSE(Read());
    EXPECT_EQ(RcCurrent()->rootCode, 0x600007EDu);
    EXPECT_TRUE(Installed().empty());
}

TEST_F(EngineItlTest, EmptyPoolWritesTheHeaderLineOnly) {
    PkgCreate(0, "Linked", nullptr, "l.tpk", 0);  // linked packages are never written
    ASSERT_TRUE(Write());
    EXPECT_EQ(dir.read("INSTALL.ITL"), "TAVO_ITL\t1\t0\r\n");
}

TEST_F(EngineItlTest, PoolToTableToPool) {
    ItemNode *a = PkgCreate(1, "Alpha", nullptr, nullptr, 1);
    ItemCreate(a, "\\APPS\\ALPHA.APP", "1.10", 0, 0, 0, 0);
    ItemCreate(a, "\\APPS\\SHARED.DLL", "2", 1, 0, 0, 0);
    ItemNode *b = PkgCreate(1, "Beta", nullptr, nullptr, 1);
    // An empty version is legal: its field is written as nothing between two TABs and must read
    // back as an empty text.
    ItemCreate(b, "BETA.DAT", "", 0, 0, 0, 0);
    PkgCreate(1, "Empty", nullptr, nullptr, 1);  // holds nothing: not written
    PkgSetIncluded(b, 0);                        // excluded packages are written too
    ASSERT_TRUE(Write());
    const std::string text = dir.read("INSTALL.ITL");
    EXPECT_EQ(text,
              "TAVO_ITL\t1\t2\r\n"
              "PACK\tAlpha\t1\t2\r\nITEM\t\\APPS\\ALPHA.APP\t1.10\t0\r\nITEM\t\\APPS\\SHARED.DLL\t2\t1\r\n"
              "PACK\tBeta\t1\t1\r\nITEM\tBETA.DAT\t\t0\r\n");
    std::vector<PackageView> before = Installed();
    // The package without items was not written and cannot come back, so it is taken out of the
    // expected list before the comparison.
    before.erase(
        std::remove_if(before.begin(), before.end(), [](const PackageView &v) { return v.items.empty(); }),
        before.end());
    ItlUnlinkAll();
    ASSERT_TRUE(Read());
    EXPECT_EQ(Installed(), before);
    ASSERT_TRUE(Write());
    EXPECT_EQ(dir.read("INSTALL.ITL"), text);
    // The new table is built under this second name, which must be gone once the write has
    // succeeded.
    EXPECT_FALSE(std::filesystem::exists(dir / "INSTALL.ITL.new"));
}

// The table is written in ring order and read back into a ring, which keeps the first package first
// and puts the others newest first: each rewrite may reorder packages, never change them.
TEST_F(EngineItlTest, RoundTripOfThreePackagesKeepsEveryPackage) {
    for (const char *title : {"P1", "P2", "P3"})
        ItemCreate(PkgCreate(1, title, nullptr, nullptr, 1), title, "1", 0, 0, 0, 0);
    ASSERT_TRUE(Write());
    EXPECT_EQ(dir.read("INSTALL.ITL"),
              "TAVO_ITL\t1\t3\r\nPACK\tP1\t1\t1\r\nITEM\tP1\t1\t0\r\nPACK\tP3\t1\t1\r\nITEM\tP3\t1\t0\r\n"
              "PACK\tP2\t1\t1\r\nITEM\tP2\t1\t0\r\n");
    ItlUnlinkAll();
    // The table lists P1, P3, P2. Reading puts P3 behind P1 and then P2 directly behind P1, ahead
    // of P3, which gives P1, P2, P3 again.
    ASSERT_TRUE(Read());
    std::vector<std::string> titles;
    for (const PackageView &view : Installed()) titles.push_back(view.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"P1", "P2", "P3"}));
}

TEST_F(EngineItlTest, InterruptedWriteLeavesTheOldTable) {
    const std::string old = "TAVO_ITL\t1\t1\r\nPACK\tOld\t1\t1\r\nITEM\tOLD\t1\t0\r\n";
    ItemNode *pkg = PkgCreate(1, "New", nullptr, nullptr, 0);
    // Fifty items make the table long enough for the 40th write to be reached, so that fault
    // strikes with part of the new table already written.
    for (int i = 0; i < 50; ++i) ItemCreate(pkg, ("ITEM" + std::to_string(i)).c_str(), "1", 0, 0, 0, 0);
    struct Case {
        PlatFault fault;
        uint32_t nth, code;
    } cases[] = {
        {PlatFault::Write, 40, 112},
        {PlatFault::Sync, 1, 1117},
        {PlatFault::Rename, 1, 5},
        {PlatFault::Open, 1, 32},
    };
    // The four faults hit different stages: writing, syncing, renaming and opening. After each one
    // the old table must be unchanged byte for byte and the partial new file removed.
    for (const Case &c : cases) {
        WriteTable(old);
        recorder.reports.clear();
        recorder.attach();
        PlatFaultSet(c.fault, c.nth, c.code);
        EXPECT_FALSE(Write());
        EXPECT_EQ(RcCurrent()->rootCode, c.code);
        EXPECT_TRUE(Reported(3044));
        EXPECT_EQ(dir.read("INSTALL.ITL"), old);
        EXPECT_FALSE(std::filesystem::exists(dir / "INSTALL.ITL.new"));
        PlatFaultClear();
    }
    // With the faults cleared the same pool can still be written, so the failed attempts have not
    // spoiled it.
    ASSERT_TRUE(Write());
    EXPECT_NE(dir.read("INSTALL.ITL"), old);
}

}  // namespace

namespace {

// Through a linked card drive: partial entries are checked against the card's files.
class EngineItlCardTest : public ::testing::Test {
  protected:
    TempDir card;

    void SetUp() override {
        // The temporary directory serves as card drive E, the letter the tests pass to CiTrgLink.
        // The variable belongs to the whole process, so TearDown removes it again for later tests.
        setenv("QUILLO_DRIVES", ("E=" + card.path()).c_str(), 1);
        ASSERT_EQ(CiInit(115200, 0, nullptr, nullptr, nullptr, 0, nullptr, 0), 0u);
    }
    void TearDown() override {
        CiExit(1);
        unsetenv("QUILLO_DRIVES");
    }
    struct Info {
        std::string title;
        int32_t partial;
    };
    // Enumerates through the public interface, from a null cursor until the call fails or the
    // cursor comes back null. partial starts at -1, a value the tests never expect, so a field
    // left unfilled shows up.
    std::vector<Info> Packages() {
        std::vector<Info> out;
        PackageHandle cursor = nullptr;
        while (CiPkgEnum(1, 0, 0, 0, &cursor) == 0 && cursor) {
            const char *title = nullptr;
            int32_t partial = -1;
            CiPkgGetInfo(cursor, &title, nullptr, nullptr, nullptr, &partial, nullptr, nullptr, nullptr,
                         nullptr);
            out.push_back({title, partial});
        }
        return out;
    }
};

TEST_F(EngineItlCardTest, PartialPackageWhoseItemsAreAllThereBecomesComplete) {
    std::filesystem::create_directories(card / "Apps");
    card.write("Apps/One.app", "1");
    card.write("Apps/Two.dat", "22");
    // Both packages are stored with status 0, meaning partial. Healed turns complete although its
    // paths differ in letter case and leading backslash from the files, and although HELP.HLP is
    // not on the card: its last field marks it as a reference item, which does not count as
    // missing. Broken stays partial because GONE.APP is absent.
    card.write("INSTALL.ITL",
               "TAVO_ITL\t1\t2\r\n"
               "PACK\tHealed\t0\t3\r\nITEM\t\\APPS\\ONE.APP\t1\t0\r\nITEM\tapps\\two.dat\t1\t0\r\n"
               "ITEM\tAPPS\\HELP.HLP\t1\t1\r\n"
               "PACK\tBroken\t0\t2\r\nITEM\tAPPS\\ONE.APP\t1\t0\r\nITEM\tAPPS\\GONE.APP\t1\t0\r\n");
    CiResult linked = CiTrgLink('E', 0, 0, 0, 0);
    ASSERT_EQ(linked, 0u);
    std::vector<Info> got = Packages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].title, "Healed");
    EXPECT_EQ(got[0].partial, 0);
    EXPECT_EQ(got[1].title, "Broken");
    EXPECT_EQ(got[1].partial, 1);
}

TEST_F(EngineItlCardTest, RepairKeepsWhatCouldBeRead) {
    const std::string damaged = "TAVO_ITL\t1\t2\r\nPACK\tGood\t1\t1\r\nITEM\tG\t1\t0\r\nPACK\t" +
                                std::string(40, 'x') + "\t1\t1\r\nITEM\tX\t1\t0\r\n";
    card.write("INSTALL.ITL", damaged);
    // The fourth argument asks for repair. Linking then succeeds despite the refused title of 40
    // characters, and the table is rewritten from the packages that were read, with the header
    // count lowered from 2 to 1.
    CiResult linked = CiTrgLink('E', 0, 0, 1, 0);
    ASSERT_EQ(linked, 0u);
    EXPECT_EQ(card.read("INSTALL.ITL"), "TAVO_ITL\t1\t1\r\nPACK\tGood\t1\t1\r\nITEM\tG\t1\t0\r\n");
}

}  // namespace
