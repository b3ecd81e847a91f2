// drive_hop_test.cpp - an item's destination keeps to its target's drive: after its own drive
// letter is dropped, a destination that still names a drive is refused as a bad package, "X:" is
// never a directory that '..' could climb out of, and a table line naming another drive is a bad
// line. On a card drive and on the handheld, through the link library's server side.
#include "card_fixture.h"
#include "remote_handheld.h"

#include <map>

namespace {

constexpr CiResult kInvalidPackage = 0x60000000u | 1008u;

struct HopCase {
    const char *dest;
    bool refused;
    const char *lands;  // where an accepted item lands, below the target's root
};

const HopCase kHops[] = {
    {"C:D:\\HOP.APP", true, nullptr},
    {"C:C:\\..\\UP.APP", true, nullptr},
    {"C:\\APPS\\D:\\IN.APP", true, nullptr},
    {"C:\\..\\UP.APP", true, nullptr},
    {"C:\\APPS\\..\\..\\UP.APP", true, nullptr},
    {"C:\\APPS\\OK.APP", false, "APPS/OK.APP"},
    {"D:\\DROP.APP", false, "DROP.APP"},  // the one drive letter is the target's own
};

// Every file below `root` with its bytes, by upper-cased path: the handheld's file system does not
// tell letter case apart.
std::map<std::string, std::string> FilesBelow(const std::string &root) {
    std::map<std::string, std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string name = fs::relative(entry.path(), root).string();
            for (char &c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            out[name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    return out;
}

std::string WriteHopPackage(const std::string &dir, int n, const char *dest) {
    quillo::TpkPackage pkg{"Hop" + std::to_string(n), "hops", {}};
    quillo::TpkItem item;
    item.destPath = dest;
    item.version = "1.0";
    item.data = "hop";
    pkg.items.push_back(item);
    std::string path = dir + "/hop" + std::to_string(n) + ".tpk";
    EXPECT_TRUE(quillo::WriteTpk(path, pkg));
    return path;
}

// Links each case's package: the refused ones fail as invalid packages; the others install, each
// where its case says, below `root`.
void InstallHops(const std::string &pkgDir, const std::string &root) {
    int n = 0;
    for (const HopCase &c : kHops) {
        SCOPED_TRACE(c.dest);
        PackageHandle handle = nullptr;
        CiResult linked = CiPkgLink(WriteHopPackage(pkgDir, n++, c.dest).c_str(), &handle);
        if (c.refused) {
            EXPECT_EQ(linked, kInvalidPackage);
            continue;
        }
        ASSERT_EQ(linked, 0u);
        ASSERT_EQ(CiPkgInclude(handle, 1), 0u);
    }
    EXPECT_EQ(CiTrgUpdate(), 0u);
    CiPkgUnlink(nullptr);
    const auto files = FilesBelow(root);
    for (const HopCase &c : kHops)
        if (c.lands) {
            EXPECT_EQ(files.count(c.lands), 1u) << c.lands;
        }
}

// A table whose second package names a file on another drive and one above the root.
const char kHoppingTable[] =
    "TAVO_ITL\t1\t2\r\n"
    "PACK\tKeep\t1\t1\r\nITEM\t\\KEEP.APP\t1.0\t0\r\n"
    "PACK\tHopper\t1\t3\r\nITEM\tD:\\VICTIM.APP\t1.0\t0\r\nITEM\t\\C:\\..\\..\\VICTIM.APP\t1.0\t0\r\n"
    "ITEM\t\\OWN.APP\t1.0\t0\r\n";

// Links with repair and removes every installed package.
void RemoveEverything(char target, char sub) {
    CiTrgLink(target, sub, 0, 1, 0);
    PackageHandle cursor = nullptr;
    while (CiPkgEnum(1, 0, 1, 1, &cursor) == 0 && cursor) CiPkgInclude(cursor, 0);
    CiTrgUpdate();
    CiTrgUnlink(1);
}

TEST_F(CardTest, DestinationsThatHopToAnotherDriveAreRefused) {
    ASSERT_EQ(Link(), 0u);
    InstallHops(dir / "pkgs", card);
    EXPECT_EQ(Files(), (std::vector<std::string>{"APPS/OK.APP", "DROP.APP", "INSTALL.ITL"}));

    // A table line on another drive names nothing of the card: removing everything leaves the
    // file the hop would have named.
    CiTrgUnlink(1);
    fs::remove_all(card);
    Write("INSTALL.ITL", kHoppingTable);
    Write("KEEP.APP", "keep");
    Write("OWN.APP", "own");
    Write("VICTIM.APP", "victim");
    TempDir beside;
    beside.write("VICTIM.APP", "outside");
    RemoveEverything('E', 0);
    EXPECT_EQ(Read("VICTIM.APP"), "victim");
    EXPECT_EQ(beside.read("VICTIM.APP"), "outside");
    EXPECT_FALSE(Exists("KEEP.APP"));
}

// The same on the handheld: the engine installs to drive C of an emulated handheld that also
// serves a drive D.
TEST(HandheldDriveHop, DestinationsThatHopToAnotherDriveAreRefused) {
    TempDir temp, cardC, otherD, pkgs;
    otherD.write("VICTIM.APP", "victim on D");
    otherD.write("HOP.APP", "hop on D");
    remote_test::EmulatedHandheld handheld("C=" + cardC.path() + ";D=" + otherD.path());
    ASSERT_TRUE(handheld.start());
    ASSERT_EQ(CiInit(0, 0, (temp.path() + "/").c_str(), nullptr, nullptr, 0, nullptr, 0), 0u);
    const auto before = FilesBelow(otherD.path());

    ASSERT_EQ(CiTrgLink('2', 'c', 0, 0, 0), 0u);
    InstallHops(pkgs.path(), cardC.path());
    ASSERT_EQ(CiTrgUnlink(1), 0u);
    EXPECT_EQ(FilesBelow(otherD.path()), before);

    std::ofstream(cardC / "INSTALL.ITL", std::ios::binary) << kHoppingTable;
    std::ofstream(cardC / "KEEP.APP") << "keep";
    std::ofstream(cardC / "OWN.APP") << "own";
    RemoveEverything('2', 'c');
    EXPECT_EQ(FilesBelow(otherD.path()), before);
    EXPECT_FALSE(fs::exists(cardC / "KEEP.APP"));
    CiExit(1);
}

}  // namespace
