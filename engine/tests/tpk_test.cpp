// tpk_test.cpp - the package file reader on files built by tpkwriter in real temporary directories.
#include "tpk.h"
#include "engine_fixture.h"
#include "main.h"
#include "temp_dir.h"
#include "tpkwriter.h"

#include <corinstl.h>

#include <algorithm>

using quillotest::TempDir;

namespace {

using quillo::BuildTpk;
using quillo::TpkItem;
using quillo::TpkOptions;
using quillo::TpkPackage;

// Builds package files from in-memory descriptions, reads them back through the engine, and
// compares the resulting item ring, or the recorded refusal, with what was put in. A description
// passes through BuildTpk into a file in the test's own directory, and the engine-form path of
// that file goes to TpkRead. Packages that were read stay in the engine's pool, so the
// table-driven tests clear it after each case. The last fixture starts a whole engine session and
// takes the same files through the exported link calls.
TpkItem Item(const std::string &dest, const std::string &version, const std::string &data,
             bool reference = false) {
    TpkItem item;
    item.destPath = dest;
    item.version = version;
    item.data = data;
    item.reference = reference;
    return item;
}

// The three items cover different layouts: data over several blocks, a reference without data, and
// data within one block. With the reference in the middle, a wrong step past it would spoil the
// item after it.
TpkPackage Sample() {
    TpkPackage p;
    p.title = "Chess";
    p.description = "Plays chess";
    p.items = {
        Item("\\APPS\\CHESS.APP", "1.0", std::string(20000, 'c')),
        Item("\\APPS\\CHESS.HLP", "1.1", "", true),
        Item("\\APPS\\OPENINGS.DAT", "2", "e4 e5"),
    };
    return p;
}

struct ItemView {
    std::string dest, version;
    int32_t isRef;
    uint32_t size, blocks, offset;
    // Compares member by member, so EXPECT_EQ on two vectors checks order and every field at once.
    bool operator==(const ItemView &) const = default;
};

// Flattens a package's items in ring order. The package node is itself the first item, so the walk
// starts there and ends on returning to it.
std::vector<ItemView> Items(ItemNode *pkg) {
    std::vector<ItemView> out;
    // A package without items still has its node, but with no destination path; reading the
    // strings below would then dereference null.
    if (!pkg->destPath)
        return out;
    ItemNode *item = pkg;
    do {
        out.push_back(
            {item->destPath, item->version, item->isRef, item->size, item->blockCount, item->dataOffset});
        item = item->nextItem;
    } while (item != pkg);
    return out;
}

class EngineTpkTest : public EngineTest {
  protected:
    TempDir dir;

    // Returns the path in engine form, ready for Read. Writing the same name again replaces the
    // earlier file, which the loops below rely on.
    std::string Write(const std::string &name, const TpkPackage &p, const TpkOptions &o = {}) {
        quillo::TpkImage image = BuildTpk(p, o);
        dir.write(name, std::string(image.bytes.begin(), image.bytes.end()));
        return dir.engine() + "\\" + name;
    }
    // Reads inside a guard; null when the file was refused.
    ItemNode *Read(const std::string &path) {
        ItemNode *pkg = nullptr;
        // Clears the record of an earlier read, so the codes a test inspects afterwards belong to
        // this one.
        RcReset(RcCurrent());
        RcTry([&] { pkg = TpkRead(path.c_str()); });
        return pkg;
    }
    // Counts packages, not items: PkgNext starts at the first one when given null and returns null
    // after the last.
    size_t PoolSize() {
        size_t n = 0;
        for (ItemNode *p = PkgNext(nullptr); p; p = PkgNext(p)) ++n;
        return n;
    }
    // The argument of the rejection: the file's path or the package's title.
    std::string RejectedName() { return RcCurrent()->rootStatusText1; }
};

TEST_F(EngineTpkTest, ReadsTitleDescriptionAndItemsWithTheirBlocks) {
    TpkPackage p = Sample();
    // Write builds its own image from the same description; this one only supplies the offsets to
    // compare with.
    quillo::TpkImage image = BuildTpk(p);
    ItemNode *pkg = Read(Write("chess.tpk", p));
    ASSERT_NE(pkg, nullptr);
    EXPECT_EQ(RcCurrent()->rootCode, 0u);
    EXPECT_STREQ(pkg->package->title, "Chess");
    EXPECT_STREQ(pkg->package->description, "Plays chess");
    EXPECT_EQ(std::string(pkg->package->sourcePath), dir.engine() + "\\chess.tpk");
    EXPECT_EQ(pkg->package->included, 0);
    // A full block holds 8184 bytes, so 20000 bytes take 8184 + 8184 + 3632, three blocks.
    std::vector<ItemView> want = {
        {"\\APPS\\CHESS.APP", "1.0", 0, 20000, 3, image.dataOffsets[0]},
        {"\\APPS\\CHESS.HLP", "1.1", 1, 0, 0, image.dataOffsets[1]},
        {"\\APPS\\OPENINGS.DAT", "2", 0, 5, 1, image.dataOffsets[2]},
    };
    EXPECT_EQ(Items(pkg), want);
    // A reference item has no block count: the next entry follows its data size.
    EXPECT_EQ(image.itemOffsets[2], image.dataOffsets[1]);
}

TEST_F(EngineTpkTest, BothSignaturesGiveEqualPackages) {
    TpkPackage p = Sample();
    ItemNode *tpk = Read(Write("a.tpk", p));
    p.tpx = true;
    ItemNode *tpx = Read(Write("a.tpx", p));
    ASSERT_NE(tpk, nullptr);
    ASSERT_NE(tpx, nullptr);
    EXPECT_STREQ(tpk->package->title, tpx->package->title);
    EXPECT_STREQ(tpk->package->description, tpx->package->description);
    // The comparison includes data offsets, so the two forms must also have the same layout.
    EXPECT_EQ(Items(tpk), Items(tpx));
}

TEST_F(EngineTpkTest, HeaderRules) {
    struct Case {
        const char *name;
        TpkOptions options;
        bool accepted;
    } cases[] = {
        {"version 0",
         [] {
             TpkOptions o;
             o.formatVersion = 0;
             return o;
         }(),
         true},
        {"version 1", TpkOptions{}, true},
        {"version 2",
         [] {
             TpkOptions o;
             o.formatVersion = 2;
             return o;
         }(),
         false},
        {"version max",
         [] {
             TpkOptions o;
             // As a signed 32-bit number this would be -1 and pass a check for "at most 1"; the
             // version has to be compared unsigned.
             o.formatVersion = 0xFFFFFFFF;
             return o;
         }(),
         false},
        {"other signature",
         [] {
             TpkOptions o;
             o.signature = "TAVO_TPZ";
             return o;
         }(),
         false},
        {"lower-case signature",
         [] {
             TpkOptions o;
             o.signature = "tavo_tpk";
             return o;
         }(),
         false},
        {"cut header",
         [] {
             TpkOptions o;
             o.cutAt = 20;
             return o;
         }(),
         false},
        {"empty file",
         [] {
             TpkOptions o;
             o.cutAt = 0;
             return o;
         }(),
         false},
    };
    for (const Case &c : cases) {
        std::string path = Write("h.tpk", Sample(), c.options);
        ItemNode *pkg = Read(path);
        EXPECT_EQ(pkg != nullptr, c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(RcCurrent()->rootCode, 0x600003F0u) << c.name;
            // A header failure comes before any title is known, so the record names the file;
            // failures among the items name the package's title instead.
            EXPECT_EQ(RejectedName(), path) << c.name;
        }
        ItmClearPool();
    }
}

TEST_F(EngineTpkTest, TitleAndPathRules) {
    // The two end characters replace the terminators in the file. A control character may end a
    // title, but a destination path must end in a zero.
    struct Case {
        const char *name;
        std::string title;
        char titleEnd;
        char destPathEnd;
        bool accepted;
    } cases[] = {
        {"31-character title", std::string(31, 'T'), '\0', '\0', true},
        {"32-character title", std::string(32, 'T'), '\0', '\0', false},
        {"title ended by TAB", "Tabbed", '\t', '\0', true},
        {"title ended by LF", "Lined", '\n', '\0', true},
        {"path ended by TAB", "Chess", '\0', '\t', false},
        {"path ended by CR", "Chess", '\0', '\r', false},
    };
    for (const Case &c : cases) {
        TpkPackage p = Sample();
        p.title = c.title;
        TpkOptions o;
        o.titleEnd = c.titleEnd;
        o.destPathEnd = c.destPathEnd;
        ItemNode *pkg = Read(Write("t.tpk", p, o));
        EXPECT_EQ(pkg != nullptr, c.accepted) << c.name;
        if (pkg) {
            EXPECT_EQ(std::string(pkg->package->title), c.title) << c.name;
        }
        ItmClearPool();
    }
    TpkPackage longDescription = Sample();
    longDescription.description = std::string(254, 'd');
    EXPECT_NE(Read(Write("d.tpk", longDescription)), nullptr);
    // Now 255 characters, one more than the longest description accepted.
    longDescription.description += 'd';
    EXPECT_EQ(Read(Write("d.tpk", longDescription)), nullptr);
}

TEST_F(EngineTpkTest, DestinationPathsLoseTheirDriveButMayNotLeaveTheRoot) {
    // What counts is the depth while walking the path: "APPS\..\X" goes 1, 0, 1 and is kept as
    // written, while "APPS\..\..\X" goes 1, 0, -1 and is refused.
    struct Case {
        std::string dest;
        const char *kept;  // null: the file is refused
    } cases[] = {
        {"C:\\APPS\\X", "\\APPS\\X"},
        {"C:APPS", "APPS"},
        {"APPS\\..\\X", "APPS\\..\\X"},
        {".\\X", ".\\X"},
        {"..\\X", nullptr},
        {"C:\\..\\..\\etc\\passwd", nullptr},
        {"APPS\\..\\..\\X", nullptr},
        {std::string(258, 'p'), "max"},
        {std::string(259, 'p'), nullptr},
    };
    for (const Case &c : cases) {
        TpkPackage p = Sample();
        // Changing the last item means two good ones precede the refusal, so a partly built
        // package has to be taken back.
        p.items[2].destPath = c.dest;
        // A package already in the pool; after a refusal it must be the only one left.
        ItemNode *before = PkgCreate(0, "Before", nullptr, "b.tpk", 0);
        ItemNode *pkg = Read(Write("p.tpk", p));
        if (c.kept) {
            ASSERT_NE(pkg, nullptr) << c.dest;
            // "max" stands for the long path itself, which must come back unshortened: 258
            // characters pass, 259 do not.
            std::string want = std::string(c.kept) == "max" ? c.dest : c.kept;
            EXPECT_EQ(Items(pkg)[2].dest, want);
        } else {
            EXPECT_EQ(pkg, nullptr) << c.dest;
            EXPECT_EQ(RcCurrent()->rootCode, 0x600003F0u);
            EXPECT_EQ(RejectedName(), "Chess");
            EXPECT_EQ(PkgNext(nullptr), before);
            EXPECT_EQ(PkgNext(before), nullptr);
        }
        ItmClearPool();
    }
}

TEST_F(EngineTpkTest, FileEndingInsideTheThirdItemLeavesThePoolAsBefore) {
    ItemNode *earlier = PkgCreate(0, "Earlier", nullptr, "e.tpk", 0);
    TpkPackage p = Sample();
    quillo::TpkImage full = BuildTpk(p);
    TpkOptions o;
    o.cutAt = full.itemOffsets[2] + 5;  // inside the third item's destination path
    std::string path = Write("cut.tpk", p, o);
    // Attached only now, so the recorded numbers start with this read.
    recorder.attach();
    ItemNode *pkg = Read(path);
    EXPECT_EQ(pkg, nullptr);
    EXPECT_EQ(RcCurrent()->rootCode, 0x600003F0u);
    EXPECT_EQ(RejectedName(), "Chess");
    std::vector<uint32_t> numbers = recorder.numbers();
    auto failedAt = std::find(numbers.begin(), numbers.end(), 3036u);
    ASSERT_NE(failedAt, numbers.end());
    // The refusal must be recorded directly before the first 3036. Were it absent, find would
    // return the end and the positions would not match.
    EXPECT_EQ(std::find(numbers.begin(), numbers.end(), 0x600003F0u) - numbers.begin(),
              failedAt - numbers.begin() - 1);
    EXPECT_EQ(PoolSize(), 1u);
    EXPECT_EQ(PkgNext(nullptr), earlier);
    // The first item had been read completely before the cut, so finding nothing shows that items
    // go along with their package.
    EXPECT_EQ(ItemFindSamePath("\\APPS\\CHESS.APP", nullptr, nullptr), nullptr);
    // The scratch clean-up left the record of the failure in place.
    EXPECT_EQ(RcCurrent()->statusCode, 0x20000000u | 1008u);
}

TEST_F(EngineTpkTest, OddButValidLayouts) {
    TpkPackage p = Sample();
    TpkOptions after;
    after.textsAfterItems = true;
    ItemNode *pkg = Read(Write("after.tpk", p, after));
    ASSERT_NE(pkg, nullptr);
    EXPECT_STREQ(pkg->package->title, "Chess");
    EXPECT_EQ(Items(pkg).size(), 3u);

    TpkOptions beyond;
    // An offset of 1,048,576 lies far past the end of this file of some 20 KB; the title then
    // reads as empty and the package is still accepted.
    beyond.titleOffset = 1u << 20;
    pkg = Read(Write("beyond.tpk", p, beyond));
    ASSERT_NE(pkg, nullptr);
    EXPECT_STREQ(pkg->package->title, "");

    TpkPackage empty = p;
    empty.items.clear();
    pkg = Read(Write("empty.tpk", empty));
    ASSERT_NE(pkg, nullptr);
    EXPECT_EQ(ItmItemCount(pkg), 0u);

    TpkOptions more;
    more.itemCount = 4;  // one entry more than the file holds
    EXPECT_EQ(Read(Write("more.tpk", p, more)), nullptr);
    EXPECT_EQ(RejectedName(), "Chess");
}

TEST_F(EngineTpkTest, MissingFileIsAPlatformError) {
    EXPECT_EQ(Read(dir.engine() + "\\nothing.tpk"), nullptr);
    // The bare platform code, unlike 0x600003F0, tells an absent file from a refused one.
    EXPECT_EQ(RcCurrent()->rootCode, 2u);
}

class EngineTpkLinkTest : public EngineTpkTest {
  protected:
    void SetUp() override {
        EngineTpkTest::SetUp();
        // A fatal failure here makes GoogleTest skip the test body, so no link call runs without a
        // session.
        ASSERT_EQ(CiInit(115200, 0, nullptr, nullptr, nullptr, 0, nullptr, 0), 0u);
    }
    void TearDown() override {
        // The session ends before the base fixture is torn down, the reverse of SetUp.
        CiExit(0);
        EngineTpkTest::TearDown();
    }
};

TEST_F(EngineTpkLinkTest, LinkAcceptsForwardSlashesAndRefusesBrokenFiles) {
    Write("chess.tpk", Sample());
    std::string forward = dir.path() + "/chess.tpk";
    PackageHandle a = nullptr, b = nullptr;
    ASSERT_EQ(CiPkgLink(forward.c_str(), &a), 0u);
    ASSERT_EQ(CiPkgLink((dir.engine() + "\\chess.tpk").c_str(), &b), 0u);
    EXPECT_EQ(Items(ItmNode(a)), Items(ItmNode(b)));
    const char *source = nullptr;
    ASSERT_EQ(
        CiPkgGetInfo(a, nullptr, nullptr, &source, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
    // Linked with forward slashes, yet the source path is reported with backslashes.
    EXPECT_EQ(std::string(source), dir.engine() + "\\chess.tpk");

    TpkOptions broken;
    broken.formatVersion = 2;
    Write("broken.tpk", Sample(), broken);
    // Starts as a valid handle, so the check below can show that a failed link leaves the output
    // alone.
    PackageHandle untouched = a;
    EXPECT_EQ(CiPkgLink((dir.path() + "/broken.tpk").c_str(), &untouched), 0x600003F0u);
    EXPECT_EQ(untouched, a);
    // Linking one file twice gives two separate packages, and the refused file adds none.
    EXPECT_EQ(PoolSize(), 2u);
    EXPECT_EQ(CiPkgLink(nullptr, nullptr), 0x600003E8u);
    EXPECT_EQ(CiPkgUnlink(a), 0u);
    EXPECT_EQ(PoolSize(), 1u);
}

}  // namespace
