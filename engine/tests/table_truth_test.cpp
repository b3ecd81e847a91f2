// table_truth_test.cpp - the install table stays true to the card: damaged tables, failed
// removals and transfers, full cards, kept copies. On a directory mapped as card drive E.
#include "card_fixture.h"

#include "plat.h"

#include <corinstl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

namespace {

// Every installed package with this title.
std::vector<PackageHandle> AllInstalled(const std::string &title) {
    std::vector<PackageHandle> out;
    PackageHandle cursor = nullptr;
    while (CiPkgEnum(1, 0, 1, 1, &cursor) == 0 && cursor) {
        const char *t = nullptr;
        CiPkgGetInfo(cursor, &t, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (t && title == t)
            out.push_back(cursor);
    }
    return out;
}

// Removes every installed package with this title.
CiResult Remove(CardTest &t, const std::string &title) {
    for (PackageHandle pkg : AllInstalled(title)) CiPkgInclude(pkg, 0);
    return t.Update();
}

struct TablePackage {
    std::string title;
    std::vector<std::string> paths;  // engine form, "\\DIR\\FILE"
};

std::string TableText(const std::vector<TablePackage> &packages) {
    std::string text = "TAVO_ITL\t1\t" + std::to_string(packages.size()) + "\r\n";
    for (const TablePackage &p : packages) {
        text += "PACK\t" + p.title + "\t1\t" + std::to_string(p.paths.size()) + "\r\n";
        for (const std::string &path : p.paths) text += "ITEM\t" + path + "\t1.0\t0\r\n";
    }
    return text;
}

std::string HostForm(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path.substr(1);
}

// Gamma, then Alpha and Beta sharing a file.
const std::vector<TablePackage> kThree = {
    {"Gamma", {"\\GAMES\\GAMMA.APP"}},
    {"Alpha", {"\\APPS\\ALPHA.APP", "\\COMMON\\SHARED.DLL", "\\APPS\\ALPHA.DAT"}},
    {"Beta", {"\\TOOLS\\BETA.APP", "\\COMMON\\SHARED.DLL", "\\TOOLS\\BETA.DAT"}},
};

TEST_F(CardTest, DamagedItemLineEndsItsPackageAndHandsNothingOn) {
    struct Case {
        const char *name;
        std::string table;
        std::string removed;
        std::map<std::string, size_t> items;  // what the read keeps: title -> item count
        std::vector<std::string> gone;        // files the removal deletes
    };
    const std::vector<TablePackage> two = {kThree[0], kThree[1]};
    std::string good = TableText(two);
    auto replace = [](std::string text, const std::string &from, const std::string &to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const Case cases[] = {
        // Gamma's only item line is damaged: Gamma has no item left, Alpha keeps its own.
        {"bad item key", replace(good, "ITEM\t\\GAMES", "ITEL\t\\GAMES"), "Gamma", {{"Alpha", 3}}, {}},
        // Gamma claims a second item: the search stops at Alpha's package line.
        {"count too high",
         replace(good, "Gamma\t1\t1", "Gamma\t1\t2"),
         "Gamma",
         {{"Gamma", 1}, {"Alpha", 3}},
         {}},
        // Alpha's package line before Gamma's item line: Alpha reads Gamma's file as its first
        // item, and its last item line is left over.
        {"lines swapped",
         replace(good, "ITEM\t\\GAMES\\GAMMA.APP\t1.0\t0\r\nPACK\tAlpha\t1\t3\r\n",
                 "PACK\tAlpha\t1\t3\r\nITEM\t\\GAMES\\GAMMA.APP\t1.0\t0\r\n"),
         "Alpha",
         {{"Alpha", 3}},
         {}},
        // Damage in another block: a package read whole whose paths no other line names (nor
        // a path a few bytes away) goes.
        {"damage elsewhere",
         replace(good, "ITEM\t\\GAMES", "ITEL\t\\GAMES"),
         "Alpha",
         {{"Alpha", 3}},
         {"APPS/ALPHA.APP", "COMMON/SHARED.DLL", "APPS/ALPHA.DAT"}},
        // Damage in another block that names paths a few bytes away from the package's (one
        // byte from ALPHA.APP, three from ALPHA.DAT): those files stay.
        {"near path elsewhere",
         replace(good, "ITEM\t\\GAMES\\GAMMA.APP", "ITEL\t\\APPS\\ALPHA.APQ"),
         "Alpha",
         {{"Alpha", 3}},
         {"COMMON/SHARED.DLL"}},
        // A sound table: the removal deletes the package's files.
        {"sound",
         good,
         "Alpha",
         {{"Gamma", 1}, {"Alpha", 3}},
         {"APPS/ALPHA.APP", "COMMON/SHARED.DLL", "APPS/ALPHA.DAT"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(card);
        fs::create_directories(card);
        for (const TablePackage &p : two)
            for (const std::string &path : p.paths) Write(HostForm(path), "data");
        Write("INSTALL.ITL", c.table);
        EXPECT_EQ(Link(), 0u);
        std::map<std::string, size_t> items;
        PackageHandle cursor = nullptr;
        while (CiPkgEnum(1, 0, 1, 1, &cursor) == 0 && cursor) {
            const char *t = nullptr;
            uint16_t count = 0;
            CiPkgGetInfo(cursor, &t, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr);
            items[t] = count;
        }
        EXPECT_EQ(items, c.items);
        ASSERT_EQ(Remove(*this, c.removed), 0u);
        // What was kept is reported, and the package stays in the table, partial.
        if (c.gone.empty() && !AllInstalled(c.removed).empty()) {
            EXPECT_TRUE(SawStatus(2033));
            ASSERT_EQ(AllInstalled(c.removed).size(), 1u);
            EXPECT_EQ(Partial(AllInstalled(c.removed)[0]), 1);
        }
        for (const TablePackage &p : two)
            for (const std::string &path : p.paths) {
                bool gone = std::count(c.gone.begin(), c.gone.end(), HostForm(path)) != 0;
                EXPECT_EQ(Exists(HostForm(path)), !gone) << path;
            }
    }
}

// Random damage to a table of three packages: whatever the reader makes of it, removing one title
// never deletes a file that the sound table names for another package.
TEST_F(CardTest, MutatedTablesNeverLoseAnotherPackagesFiles) {
    const std::string sound = TableText(kThree);
    std::vector<std::string> lines;
    for (size_t at = 0; at < sound.size();) {
        size_t end = sound.find("\r\n", at) + 2;
        lines.push_back(sound.substr(at, end - at));
        at = end;
    }
    std::mt19937 random(20261218);
    int runs = 0, damaged = 0;
    for (int run = 0; run < 600; ++run) {
        std::string table = sound;
        switch (run % 3) {
            case 0:  // one to three flipped bits
                for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n)
                    table[random() % table.size()] ^= static_cast<char>(1u << (random() % 8));
                break;
            case 1:  // cut short
                table.resize(random() % table.size());
                break;
            default: {  // two neighbouring lines swapped
                size_t i = 1 + random() % (lines.size() - 2);
                std::vector<std::string> swapped = lines;
                std::swap(swapped[i], swapped[i + 1]);
                table.clear();
                for (const std::string &line : swapped) table += line;
            }
        }
        if (table == sound)
            continue;
        const TablePackage &removed = kThree[random() % kThree.size()];
        SCOPED_TRACE("run " + std::to_string(run) + ", removing " + removed.title + ", table:\n" + table);
        fs::remove_all(card);
        fs::create_directories(card);
        for (const TablePackage &p : kThree)
            for (const std::string &path : p.paths) Write(HostForm(path), "data");
        Write("INSTALL.ITL", table);
        seen.clear();
        if (Link(run % 2) != 0)
            continue;
        // A flip that leaves a table that reads sound says something else (another path, another
        // title): what the table says is then all there is to go by.
        bool readDamaged = false;
        for (const Seen &s : seen) readDamaged |= s.number == 2000;
        std::multiset<std::string> mutated;
        for (size_t at = 0, end; (end = table.find("\r\n", at)) != std::string::npos; at = end + 2)
            mutated.insert(table.substr(at, end + 2 - at));
        bool linesKept = true;
        for (const std::string &line : lines) {
            auto found = mutated.find(line);
            linesKept &= found != mutated.end();
            if (found != mutated.end())
                mutated.erase(found);
        }
        if (!readDamaged && !linesKept)
            continue;
        ++runs;
        damaged += readDamaged ? 1 : 0;
        Remove(*this, removed.title);
        for (const TablePackage &p : kThree) {
            if (p.title == removed.title)
                continue;
            for (const std::string &path : p.paths)
                ASSERT_TRUE(Exists(HostForm(path))) << path << " of " << p.title;
        }
    }
    // The runs must have exercised the reader's damage paths.
    EXPECT_GT(runs, 300);
    EXPECT_GT(damaged, 100);
}

// A bind mount of a directory over itself, made read-only; undone when it goes. Not made (Made()
// false) where mounting is not permitted.
class ReadOnlyBind {
  public:
    explicit ReadOnlyBind(const std::string &dir) : dir_(dir) {
        made_ = mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (made_ && mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            umount(dir.c_str());
            made_ = false;
        }
    }
    ~ReadOnlyBind() {
        if (made_)
            umount2(dir_.c_str(), MNT_DETACH);  // lazily: the session may still hold the card
    }
    ReadOnlyBind(const ReadOnlyBind &) = delete;
    ReadOnlyBind &operator=(const ReadOnlyBind &) = delete;
    bool Made() const { return made_; }

  private:
    std::string dir_;
    bool made_ = false;
};

// A removal whose deletions fail, on a card linked afresh (no item's presence known yet): the
// package stays in the table, partial, with every item whose file stayed, and a second removal
// finds it.
TEST_F(CardTest, FailedRemovalKeepsThePackageInTheTable) {
    const char *const partialBusy =
        "TAVO_ITL\t1\t1\r\nPACK\tBusy\t0\t2\r\n"
        "ITEM\t\\U\\A\t1.0\t0\r\nITEM\t\\U\\B\t1.0\t0\r\n";
    for (bool bind : {false, true}) {
        SCOPED_TRACE(bind ? "read-only bind mount" : "fault seam");
        fs::remove_all(card);
        fs::create_directories(card);
        CiPkgUnlink(nullptr);
        ASSERT_EQ(Link(), 0u);
        AddPackage("Busy", {Item("\\U\\A", "1.0", "a"), Item("\\U\\B", "1.0", "b")});
        ASSERT_EQ(Update(), 0u);
        ASSERT_EQ(CiPkgUnlink(nullptr), 0u);
        ASSERT_EQ(Link(), 0u);
        ASSERT_EQ(CiPkgInclude(Installed("Busy"), 0), 0u);
        CiResult result = 0;
        if (bind) {
            ReadOnlyBind readOnly(OnCard("U"));
            if (!readOnly.Made()) {
                GTEST_SKIP() << "mounting is not permitted here: the read-only case needs root";
            }
            result = Update();
        } else {
            PlatFaultSet(PlatFault::Remove, 1, 32);
            result = Update();
            PlatFaultClear();
        }
        ASSERT_EQ(result, 0u);
        std::vector<uint32_t> errors = Errors();
        EXPECT_EQ(std::count(errors.begin(), errors.end(), 2031u), bind ? 2 : 1);
        EXPECT_EQ(Exists("U/A"), true);
        EXPECT_EQ(Exists("U/B"), bind);
        // Every item stays listed; the one whose file went is asked for again at the next link.
        EXPECT_EQ(Table(), partialBusy);
        // Once the files can go, the second removal takes the package out of the table.
        ASSERT_EQ(CiPkgUnlink(nullptr), 0u);
        ASSERT_EQ(Link(), 0u);
        ASSERT_NE(Installed("Busy"), nullptr);
        ASSERT_EQ(CiPkgInclude(Installed("Busy"), 0), 0u);
        ASSERT_EQ(Update(), 0u);
        EXPECT_EQ(Files(), (std::vector<std::string>{"INSTALL.ITL"}));
        EXPECT_EQ(Table(), "TAVO_ITL\t1\t0\r\n");
    }
}

// A file of the right name and version but the wrong size (what a cut transfer leaves) is no
// installed copy: the same package installed again sends it, and the table is complete only then.
TEST_F(CardTest, InstalledCopyOfTheWrongSizeIsSentAgain) {
    ASSERT_EQ(Link(), 0u);
    const std::string chess = Bytes(3031, 'c');
    AddPackage("Pocket Chess",
               {Item("\\APPS\\CHESS.APP", "1.1", chess), Item("\\APPS\\OPEN.DAT", "1.1", "book")});
    ASSERT_EQ(Update(), 0u);
    Write("APPS/CHESS.APP", chess.substr(0, 1024));
    ASSERT_EQ(CiPkgUnlink(nullptr), 0u);
    ASSERT_EQ(Link(), 0u);
    AddPackage("Pocket Chess",
               {Item("\\APPS\\CHESS.APP", "1.1", chess), Item("\\APPS\\OPEN.DAT", "1.1", "book")});
    int32_t required = 0;
    ASSERT_EQ(CiTrgGetInfo(nullptr, nullptr, nullptr, &required), 0u);
    EXPECT_EQ(required, 3031 - 1024);
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(StatusTexts(3050), (std::vector<std::string>{"\\APPS\\CHESS.APP"}));
    EXPECT_TRUE(Read("APPS/CHESS.APP") == chess);
    EXPECT_EQ(Partial(Installed("Pocket Chess")), 0);
}

// An entry one of whose items failed to arrive is partial in the table, even where an older file
// stays under the item's name.
TEST_F(CardTest, EntryWithAFailedItemIsPartial) {
    Write("A/X", "old");
    Write("INSTALL.ITL", "TAVO_ITL\t1\t1\r\nPACK\tTool\t1\t1\r\nITEM\t\\A\\X\t1.0\t0\r\n");
    ASSERT_EQ(Link(), 0u);
    quillo::TpkOptions big;
    big.blockSize = quillo::kTpkMaxBlock + 1;
    AddPackage("Tool", {Item("\\A\\X", "2.0", Bytes(9000, 'n')), Item("\\A\\Y", "1.0", "y")}, big);
    ASSERT_EQ(Update(), 0u);
    EXPECT_TRUE(SawStatus(2020));
    EXPECT_FALSE(SawStatus(3063));
    EXPECT_EQ(Read("A/X"), "old");
    EXPECT_NE(Table().find("PACK\tTool\t0\t2\r\nITEM\t\\A\\X\t1.0\t0\r\nITEM\t\\A\\Y\t1.0\t0\r\n"),
              std::string::npos)
        << Table();
}

// An older package of a title whose newer items are on the card gets an entry of its own; where
// the installed copies win, its items name the versions the card holds. The entries of one title
// are told apart by their highest item version.
TEST_F(CardTest, NewEntryNamesTheVersionsTheCardHolds) {
    ASSERT_EQ(Link(), 0u);
    AddPackage("Pocket Chess", {Item("\\CHESS\\CHESS.APP", "1.1", "chess 1.1"),
                                Item("\\CHESS\\OPENINGS.DAT", "1.1", "openings 1.1"),
                                Item("\\CHESS\\ENDGAME.DAT", "1.1", "endgame 1.1")});
    ASSERT_EQ(Update(), 0u);
    ASSERT_EQ(CiPkgUnlink(nullptr), 0u);
    PackageHandle older = AddPackage("Pocket Chess", {Item("\\CHESS\\CHESS.APP", "1.0", "chess 1.0"),
                                                      Item("\\CHESS\\OPENINGS.DAT", "1.0", "openings 1.0")});
    PackageHandle linked = nullptr, installed = nullptr;
    int32_t kind = 0;
    ASSERT_EQ(CiTrgChkUpdate(&linked, &installed, &kind), 0u);
    ASSERT_EQ(linked, older);
    EXPECT_EQ(kind, -1);  // newer items on the card: it will not be replaced
    ASSERT_EQ(Update(), 0u);
    EXPECT_TRUE(StatusTexts(3050).empty());
    EXPECT_EQ(Read("CHESS/CHESS.APP"), "chess 1.1");
    EXPECT_EQ(Table(),
              "TAVO_ITL\t1\t2\r\n"
              "PACK\tPocket Chess\t1\t3\r\nITEM\t\\CHESS\\CHESS.APP\t1.1\t0\r\n"
              "ITEM\t\\CHESS\\OPENINGS.DAT\t1.1\t0\r\nITEM\t\\CHESS\\ENDGAME.DAT\t1.1\t0\r\n"
              "PACK\tPocket Chess\t1\t2\r\nITEM\t\\CHESS\\CHESS.APP\t1.1\t0\r\n"
              "ITEM\t\\CHESS\\OPENINGS.DAT\t1.1\t0\r\n");
    // Versions as the pages and the command line show them.
    struct Case {
        PackageHandle pkg;
        const char *version;
    };
    std::vector<PackageHandle> entries = AllInstalled("Pocket Chess");
    ASSERT_EQ(entries.size(), 2u);
    const Case cases[] = {{entries[0], "1.1"}, {entries[1], "1.1"}, {older, "1.0"}};
    for (const Case &c : cases) {
        const char *version = nullptr;
        ASSERT_EQ(CiPkgGetVersion(c.pkg, &version), 0u);
        EXPECT_STREQ(version, c.version);
    }
    const char *version = nullptr;
    EXPECT_NE(CiPkgGetVersion(nullptr, &version), 0u);
    EXPECT_NE(CiPkgGetVersion(older, nullptr), 0u);
}

// A small tmpfs mounted over a directory; undone when it goes. Not made where mounting is not
// permitted (the tests need root, as CI has).
class SmallCard {
  public:
    SmallCard(const std::string &dir, const char *size) : dir_(dir) {
        made_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallCard() {
        if (made_)
            umount2(dir_.c_str(), MNT_DETACH);  // lazily: the session may still hold the card
    }
    SmallCard(const SmallCard &) = delete;
    SmallCard &operator=(const SmallCard &) = delete;
    bool Made() const { return made_; }

  private:
    std::string dir_;
    bool made_ = false;
};

// Fills what is left of the card with a user's file.
void FillCard(const std::string &path) {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(512, 'f');
    while (out.write(chunk.data(), chunk.size()) && out.flush()) {
    }
}

// An install never fills a 64k card past its table: an item that would leave no room for the new
// table beside the old one fails before a byte of it is written (1040, with both figures), and
// the table written after the install names the package partial.
TEST_F(CardTest, FullCardInstallLeavesRoomForTheTable) {
    SmallCard small(card, "64k");
    if (!small.Made())
        GTEST_SKIP() << "mounting a tmpfs is not permitted here: the full-card tests need root";
    struct Case {
        const char *name;
        uint32_t second;  // size of the second item
        bool fits;
    };
    const Case cases[] = {
        {"items and both tables do not fit", 20000, false},
        {"items and both tables fit", 16000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : fs::directory_iterator(card)) fs::remove_all(entry.path());
        Write("INSTALL.ITL", "TAVO_ITL\t1\t0\r\n");
        CiPkgUnlink(nullptr);
        ASSERT_EQ(Link(), 0u);
        AddPackage("Big Atlas", {Item("\\MAPS\\ATLAS.APP", "1.0", Bytes(40000)),
                                 Item("\\MAPS\\WORLD.MAP", "1.0", Bytes(c.second))});
        ASSERT_EQ(Update(), 0u);
        EXPECT_EQ(Partial(Installed("Big Atlas")), c.fits ? 0 : 1);
        EXPECT_NE(Table().find(std::string("PACK\tBig Atlas\t") + (c.fits ? "1" : "0") + "\t2"),
                  std::string::npos)
            << Table();
        EXPECT_TRUE(Read("MAPS/ATLAS.APP") == Bytes(40000));
        if (c.fits) {
            EXPECT_TRUE(Errors().empty());
            EXPECT_TRUE(Read("MAPS/WORLD.MAP") == Bytes(c.second));
            continue;
        }
        EXPECT_EQ(Errors(), (std::vector<uint32_t>{1040, 2032}));
        auto refusal = std::find_if(seen.begin(), seen.end(), [](const Seen &s) { return s.number == 1040; });
        ASSERT_NE(refusal, seen.end());
        EXPECT_EQ(refusal->text1, "24576");  // 20k, and a block for the new table
        EXPECT_EQ(refusal->text2, "20480");  // a block holds the old table, ten the first item
        EXPECT_FALSE(Exists("MAPS/WORLD.MAP"));
    }
}

// On a card with no room left, a removal still goes through: the old table's status fields are
// overwritten in place (the packages being removed become partial before any file goes), and
// the deletions make room for the table written after them.
TEST_F(CardTest, RemovalOnAFullCardSucceeds) {
    SmallCard small(card, "64k");
    if (!small.Made())
        GTEST_SKIP() << "mounting a tmpfs is not permitted here: the full-card tests need root";
    ASSERT_EQ(Link(), 0u);
    AddPackage("Big Atlas", {Item("\\MAPS\\ATLAS.APP", "1.0", Bytes(30000)),
                             Item("\\MAPS\\WORLD.MAP", "1.0", Bytes(10000))});
    AddPackage("Small", {Item("\\S.APP", "1.0", "small")});
    ASSERT_EQ(Update(), 0u);
    ASSERT_EQ(CiPkgUnlink(nullptr), 0u);
    FillCard(OnCard("USER.DAT"));
    ASSERT_EQ(Link(), 0u);
    ASSERT_EQ(CiPkgInclude(Installed("Big Atlas"), 0), 0u);

    // Between the marks and the deletions, the table on the card says partial.
    std::string tableWhileRemoving;
    onStatus = [&](const Seen &s) {
        if (s.number == 3053 && tableWhileRemoving.empty())
            tableWhileRemoving = Table();
    };
    ASSERT_EQ(Update(), 0u);
    onStatus = nullptr;
    EXPECT_TRUE(SawStatus(2035));
    EXPECT_NE(tableWhileRemoving.find("PACK\tBig Atlas\t0\t2"), std::string::npos) << tableWhileRemoving;
    EXPECT_EQ(Files(), (std::vector<std::string>{"INSTALL.ITL", "S.APP", "USER.DAT"}));
    EXPECT_EQ(Table(), "TAVO_ITL\t1\t1\r\nPACK\tSmall\t1\t1\r\nITEM\t\\S.APP\t1.0\t0\r\n");
}

// A table that could not be read is not overwritten unseen: before the first write replaces it,
// its bytes are kept beside it, under a numbered name when one is kept already, and every link
// tells where the newest copy is.
TEST_F(CardTest, TableThatCouldNotBeReadIsKeptBeforeItIsReplaced) {
    const std::string damaged =
        "TAVO_ITL\t1\t2\r\nPACK\tGamma\t1\t1\r\nITEL\t\\G.APP\t1.0\t0\r\nPACK\tAlpha\t1\t1\r\nITEM\t\\A."
        "APP\t1.0\t0\r\n";
    const std::string cut = "TAVO_ITL\t1\t1\r\nPACK\tAlpha\t1\t3\r\nITEM\t\\A.APP\t1.0\t0\r\n";
    struct Case {
        const char *name;
        std::string table;
        int repair;  // 1: the link repairs; 0: the next update writes the table
        const char *kept;
    };
    const Case cases[] = {
        {"an update replaces it", damaged, 0, "INSTALL.ITL.damaged"},
        {"the repair replaces it", cut, 1, "INSTALL.ITL.damaged.1"},
    };
    Write("A.APP", "a");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Write("INSTALL.ITL", c.table);
        CiPkgUnlink(nullptr);
        seen.clear();
        ASSERT_EQ(Link(c.repair), 0u);
        if (!c.repair) {
            EXPECT_EQ(Table(), c.table);  // reading alone keeps it as it is
            AddPackage("Other", {Item("\\O.APP", "1.0", "o")});
            ASSERT_EQ(Update(), 0u);
        }
        EXPECT_EQ(Read(c.kept), c.table);
        EXPECT_EQ(StatusTexts(2037), (std::vector<std::string>{std::string("E:\\") + c.kept}));
        EXPECT_NE(Table(), c.table);
    }
    // A sound table: the link tells where the newest kept copy is, and nothing more is kept.
    CiPkgUnlink(nullptr);
    seen.clear();
    ASSERT_EQ(Link(), 0u);
    EXPECT_EQ(StatusTexts(2037), (std::vector<std::string>{"E:\\INSTALL.ITL.damaged.1"}));
    AddPackage("Third", {Item("\\T.APP", "1.0", "t")});
    ASSERT_EQ(Update(), 0u);
    EXPECT_FALSE(Exists("INSTALL.ITL.damaged.2"));
}

// Directories below the card's root, as relative paths, sorted.
std::vector<std::string> Directories(const std::string &root) {
    std::vector<std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (entry.is_directory())
            out.push_back(fs::relative(entry.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A removal deletes each directory that held a removed item and is now empty, walking up; never
// the root, a directory that still holds anything, or one the removal did not empty. A directory
// that cannot go is a status report, not a failure.
TEST_F(CardTest, RemovalRemovesTheDirectoriesItEmptied) {
    struct Case {
        const char *name;
        std::vector<std::string> removed;
        std::vector<std::string> userDirs;  // made by the user before the removal
        bool mountInData;                   // APPS/CHESS/DATA is a mount point: it cannot go
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"one package of two", {"Chess"}, {"EMPTY"}, false, {"APPS", "EMPTY"}},
        {"a user's directory inside",
         {"Chess"},
         {"APPS/CHESS/SAVES"},
         false,
         {"APPS", "APPS/CHESS", "APPS/CHESS/SAVES"}},
        {"both packages", {"Chess", "Cards"}, {}, false, {}},
        {"a directory that cannot go",
         {"Chess", "Cards"},
         {},
         true,
         {"APPS", "APPS/CHESS", "APPS/CHESS/DATA"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(card);
        fs::create_directories(card);
        std::unique_ptr<SmallCard> mounted;
        if (c.mountInData) {
            fs::create_directories(OnCard("APPS/CHESS/DATA"));
            mounted = std::make_unique<SmallCard>(OnCard("APPS/CHESS/DATA"), "64k");
            if (!mounted->Made())
                GTEST_SKIP() << "mounting a tmpfs is not permitted here: this case needs root";
        }
        CiPkgUnlink(nullptr);
        ASSERT_EQ(Link(), 0u);
        AddPackage("Chess", {Item("\\APPS\\CHESS\\CHESS.APP", "1.0", "chess"),
                             Item("\\APPS\\CHESS\\DATA\\BOOK.DAT", "1.0", "book")});
        AddPackage("Cards", {Item("\\APPS\\CARDS.APP", "1.0", "cards")});
        ASSERT_EQ(Update(), 0u);
        for (const std::string &made : c.userDirs) fs::create_directories(OnCard(made));
        ExcludeLinked();
        for (const std::string &title : c.removed) CiPkgInclude(Installed(title), 0);
        ASSERT_EQ(Update(), 0u);
        EXPECT_TRUE(Errors().empty());
        EXPECT_EQ(StatusTexts(2036), c.mountInData ? std::vector<std::string>{"\\APPS\\CHESS\\DATA"}
                                                   : std::vector<std::string>{});
        EXPECT_EQ(Directories(card), c.left);
        EXPECT_TRUE(fs::is_directory(card));
    }
}

// An item's temporary name is one no file of the user's or of another package meets: hidden, with
// a random part, created exclusively; and only a leftover of that form that no package names is
// removed along with its item.
TEST_F(CardTest, TemporaryNamesMeetNoOtherFile) {
    ASSERT_EQ(Link(), 0u);
    AddPackage("Keeper", {Item("\\APPS\\DATA.part~", "1.0", "keeper's"),
                          Item("\\APPS\\.~DATA.00c0ffee.part", "1.0", "named by a package")});
    ASSERT_EQ(Update(), 0u);
    ASSERT_EQ(CiPkgUnlink(nullptr), 0u);
    AddPackage("Other", {Item("\\APPS\\DATA", "1.0", "other's")});
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Read("APPS/DATA.part~"), "keeper's");
    EXPECT_EQ(Partial(Installed("Keeper")), 0);
    // No temporary file is left beside the items.
    EXPECT_EQ(Files(), (std::vector<std::string>{"APPS/.~DATA.00c0ffee.part", "APPS/DATA", "APPS/DATA.part~",
                                                 "INSTALL.ITL"}));

    // Removing Other takes a killed install's leftover along, and nothing that Keeper names.
    Write("APPS/.~DATA.0badf00d.part", "left by a killed install");
    ExcludeLinked();
    ASSERT_EQ(CiPkgInclude(Installed("Other"), 0), 0u);
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Files(),
              (std::vector<std::string>{"APPS/.~DATA.00c0ffee.part", "APPS/DATA.part~", "INSTALL.ITL"}));
    EXPECT_EQ(Read("APPS/.~DATA.00c0ffee.part"), "named by a package");
}

// Whether another open file of the directory can take its exclusive lock now (and lets it go).
bool LockFree(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0)
        close(fd);
    return free;
}

// One update at a time per card: a link locks the card's root until the unlink, and a link to a
// card another holds is refused, naming the process that holds it.
TEST_F(CardTest, LinkedCardIsLockedAndASecondHolderIsRefused) {
    ASSERT_TRUE(LockFree(card));
    ASSERT_EQ(Link(), 0u);
    EXPECT_FALSE(LockFree(card));
    ASSERT_EQ(Link(), 0u);  // again, to the card this session holds
    EXPECT_FALSE(LockFree(card));
    ASSERT_EQ(CiTrgUnlink(0), 0u);
    EXPECT_TRUE(LockFree(card));

    int other = open(card.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    seen.clear();
    EXPECT_EQ(Link(), 0x60000000u | 1041);
    auto refusal = std::find_if(seen.begin(), seen.end(), [](const Seen &s) { return s.number == 1041; });
    ASSERT_NE(refusal, seen.end());
    EXPECT_EQ(refusal->text1, std::to_string(getpid()));
    close(other);
    ASSERT_EQ(Link(), 0u);
    EXPECT_FALSE(LockFree(card));
}

// A package whose items share one path installs complete, and goes whole; the walks of that
// ring find the same copies whether it is short or long.
TEST_F(CardTest, ItemsOnOnePathInstallCompleteAndGo) {
    for (int count : {3, 40}) {
        SCOPED_TRACE(count);
        fs::remove_all(card);
        fs::create_directories(card);
        CiPkgUnlink(nullptr);
        ASSERT_EQ(Link(), 0u);
        std::vector<quillo::TpkItem> items;
        for (int i = 0; i < count; ++i) items.push_back(Item("\\APPS\\SAME.DAT", "1.0", "same"));
        AddPackage("One Path", items);
        ASSERT_EQ(Update(), 0u);
        EXPECT_EQ(StatusTexts(3050).size(), 1u);
        EXPECT_EQ(StatusTexts(3052).size(), static_cast<size_t>(count - 1));
        EXPECT_TRUE(SawStatus(3063));
        EXPECT_EQ(Partial(Installed("One Path")), 0);
        // Linked again: nothing to send.
        ASSERT_EQ(CiPkgUnlink(nullptr), 0u);
        ASSERT_EQ(Link(), 0u);
        AddPackage("One Path", items);
        int32_t required = -1;
        ASSERT_EQ(CiTrgGetInfo(nullptr, nullptr, nullptr, &required), 0u);
        EXPECT_EQ(required, 0);
        ExcludeLinked();
        ASSERT_EQ(CiPkgInclude(Installed("One Path"), 0), 0u);
        ASSERT_EQ(Update(), 0u);
        EXPECT_EQ(Files(), (std::vector<std::string>{"INSTALL.ITL"}));
        EXPECT_EQ(Table(), "TAVO_ITL\t1\t0\r\n");
    }
}

}  // namespace
