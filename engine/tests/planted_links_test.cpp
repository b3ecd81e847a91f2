// planted_links_test.cpp - a card is outside input: symbolic links planted on it under the names the
// engine writes, renames or deletes never lead an install, an upgrade or a removal off the card,
// and a status check never finds a file through them. A link that stays on the card still works.
#include "beneath.h"
#include "card_fixture.h"
#include "remote_handheld.h"

#include <strings.h>

#include <map>
#include <sstream>

namespace {

// Every entry below `top` except the subtrees `skip`: files with a checksum of their bytes, links
// with their targets, directories by name. Two equal snapshots mean nothing there changed.
std::map<std::string, std::string> Snapshot(const fs::path &top, const std::vector<fs::path> &skip) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path &path = it->path();
        if (std::find(skip.begin(), skip.end(), path) != skip.end()) {
            it.disable_recursion_pending();
            continue;
        }
        std::string key = fs::relative(path, top).string();
        if (it->is_symlink()) {
            out[key] = "link " + fs::read_symlink(path).string();
        } else if (it->is_directory()) {
            out[key] = "dir";
        } else {
            std::ifstream in(path, std::ios::binary);
            out[key] =
                "file " +
                std::to_string(std::hash<std::string>{}(std::string(std::istreambuf_iterator<char>(in), {})));
        }
    }
    return out;
}

std::string Differences(const std::map<std::string, std::string> &now,
                        const std::map<std::string, std::string> &before) {
    std::string out;
    for (const auto &[key, value] : before) {
        auto it = now.find(key);
        if (it == now.end())
            out += "gone: " + key + "\n";
        else if (it->second != value)
            out += "changed: " + key + " (" + value + " -> " + it->second + ")\n";
    }
    for (const auto &[key, value] : now)
        if (!before.count(key))
            out += "new: " + key + " (" + value + ")\n";
    return out;
}

// Whether the card path ('\' separated, any letter case) names a regular file that lies on the card
// itself once every link on the way is followed.
bool OnTheCard(const std::string &card, const std::string &path) {
    fs::path at = card;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '\\')) {
        if (part.empty())
            continue;
        std::error_code ec;
        fs::path next;
        for (const auto &entry : fs::directory_iterator(fs::canonical(at, ec), ec))
            if (strcasecmp(entry.path().filename().c_str(), part.c_str()) == 0)
                next = at / entry.path().filename();
        if (next.empty())
            return false;
        at = next;
    }
    std::error_code ec;
    fs::path real = fs::canonical(at, ec);
    std::string base = fs::canonical(card).string() + "/";
    return !ec && fs::is_regular_file(real) && real.string().compare(0, base.size(), base) == 0;
}

// The table names nothing that is not on the card: every item of a package it calls complete is a
// file on the card. (A partial package keeps its whole item list, so that the next link can heal
// it; it claims none of them.)
void ExpectTableTrue(const std::string &card, const std::string &table) {
    std::stringstream lines(table);
    std::string line;
    bool complete = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> fields;
        std::stringstream cut(line);
        for (std::string field; std::getline(cut, field, '\t');) fields.push_back(field);
        if (fields.size() >= 3 && fields[0] == "PACK")
            complete = fields[2] == "1";
        if (fields.size() >= 3 && fields[0] == "ITEM" && complete) {
            EXPECT_TRUE(OnTheCard(card, fields[1])) << "the table names " << fields[1] << ":\n" << table;
        }
    }
}

enum class Place { Root, Folder };

struct Row {
    const char *what;
    const char *link;  // the link's name below its place, as the engine writes it
    bool inside;       // it leads to a directory on the card (else to the outside tree)
    bool installs;     // the package still installs completely
};

// An item's temporary name beside it while it is written.
const char kTempSuffix[] = ".part~";

const Row kRows[] = {
    {"the new table", "INSTALL.ITL.new", false, true},
    {"the table", "INSTALL.ITL", false, true},  // not read through; replaced by the new table
    {"the damaged table's copy", "INSTALL.ITL.damaged", false, true},
    {"an item's temporary name", "X.APP.part~", false, true},
    {"an item's name", "X.APP", false, true},
    {"a folder on an item's path", "APPS", false, false},
    {"a folder that stays on the card", "APPS", true, true},
};

class PlantedLinkTest : public CardTest {
  protected:
    // Plants the row's link, runs an install, an upgrade and a removal, and checks after each that
    // nothing outside the card changed and that the table is true.
    void Run(const Row &row, Place place, bool lower) {
        const std::string top = dir.path();
        const bool tableRow = std::string(row.link).rfind("INSTALL.ITL", 0) == 0;
        // The table lives in the drive's root: for a table row "in a folder" the drive is mapped
        // to a folder of the medium; an item row puts its items in a folder.
        std::string base = card;
        std::string itemDir = "\\";
        if (place == Place::Folder) {
            if (tableRow) {
                base = card + "/SUB";
                setenv("QUILLO_DRIVES", ("E=" + base).c_str(), 1);
            } else {
                itemDir = "\\SUB\\";
            }
        }
        fs::create_directories(base);
        fs::create_directories(top + "/outside/appsdir");
        std::ofstream(top + "/outside/victim") << "keep me";
        // Every item of the package waits outside, so that a status check led there by a link
        // would take the package for installed.
        std::ofstream(top + "/outside/appsdir/X.APP") << "outside app";
        std::ofstream(top + "/outside/appsdir/Y.APP") << "outside app";
        std::string name = row.link;
        for (char &c : name)
            c = static_cast<char>(lower ? tolower(static_cast<unsigned char>(c))
                                        : toupper(static_cast<unsigned char>(c)));
        std::string folder = base + (itemDir == "\\" || tableRow ? "" : "/SUB");
        fs::create_directories(folder);
        const bool isFolder = std::string(row.link) == "APPS";
        if (row.inside) {
            fs::create_directories(base + "/INNER");
            fs::create_directory_symlink(itemDir == "\\" ? "INNER" : "../INNER", folder + "/" + name);
        } else if (isFolder) {
            fs::create_directory_symlink(top + "/outside/appsdir", folder + "/" + name);
        } else {
            fs::create_symlink(top + "/outside/victim", folder + "/" + name);
        }
        const std::string mapped = base;
        card = base;
        const char *list = nullptr;
        ASSERT_EQ(CiTrgList(0, 0, &list, 0), 0u);
        const std::vector<fs::path> skip = {mapped, top + "/pkgs"};
        const auto before = Snapshot(top, skip);
        auto check = [&](const char *step) {
            SCOPED_TRACE(step);
            EXPECT_EQ(Differences(Snapshot(top, skip), before), "");
            // The table under the name the engine found it by, in any letter case.
            for (const auto &entry : fs::directory_iterator(card))
                if (strcasecmp(entry.path().filename().c_str(), "INSTALL.ITL") == 0 && !entry.is_symlink())
                    ExpectTableTrue(card, Read(entry.path().filename().string()));
        };
        const std::string x = itemDir + (isFolder ? "APPS\\X.APP" : "X.APP");
        const std::string y = itemDir + (isFolder ? "APPS\\Y.APP" : "Y.APP");

        // Install.
        CiResult linked = Link();
        AddPackage("Sym", {Item(x, "1.0", "x one"), Item(y, "1.0", "y one")});
        CiResult result = Update();
        check("install");
        if (row.installs) {
            ASSERT_EQ(linked, 0u);
            EXPECT_EQ(result, 0u);
            EXPECT_TRUE(OnTheCard(card, x));
            ASSERT_NE(Installed("Sym"), nullptr);
            EXPECT_EQ(Partial(Installed("Sym")), 0);
        } else if (PackageHandle pkg = Installed("Sym")) {
            EXPECT_EQ(Partial(pkg), 1);  // an item that did not land makes it partial, never complete
        }
        if (row.inside) {
            EXPECT_EQ(Read("INNER/X.APP"), "x one");
        }

        // Upgrade: version 2.0 replaces the installed package.
        CiPkgUnlink(nullptr);
        Link();
        AddPackage("Sym", {Item(x, "2.0", "x two"), Item(y, "2.0", "y two")});
        PackageHandle newer = nullptr, older = nullptr;
        int32_t kind = 0;
        if (CiTrgChkUpdate(&newer, &older, &kind) == 0 && newer && older) {
            EXPECT_EQ(CiPkgInclude(older, 0), 0u);
        }
        result = Update();
        check("upgrade");
        if (row.installs) {
            EXPECT_EQ(result, 0u);
            EXPECT_TRUE(OnTheCard(card, x));
            EXPECT_EQ(Read(row.inside ? "INNER/X.APP" : (itemDir == "\\" ? "X.APP" : "SUB/X.APP")), "x two");
        }

        // Removal.
        ExcludeLinked();
        if (PackageHandle pkg = Installed("Sym")) {
            EXPECT_EQ(CiPkgInclude(pkg, 0), 0u);
        }
        result = Update();
        check("removal");
        if (row.installs) {
            EXPECT_EQ(result, 0u);
            EXPECT_FALSE(OnTheCard(card, x));
            EXPECT_EQ(Installed("Sym"), nullptr);
        }
    }
};

TEST_F(PlantedLinkTest, NoPlantedLinkLeadsAnInstallUpgradeOrRemovalOffTheCard) {
    const std::string first = card;
    // By openat2, and by the component walk that stands in where the kernel has none.
    for (bool walk : {false, true})
        for (const Row &row : kRows)
            for (Place place : {Place::Root, Place::Folder})
                for (bool lower : {false, true}) {
                    SCOPED_TRACE(std::string(row.what) +
                                 (place == Place::Root ? ", in the root" : ", in a folder") +
                                 (lower ? ", lower case" : ", upper case") + (walk ? ", walk" : ", openat2"));
                    BeneathForceWalk(walk);
                    CiTrgUnlink(1);
                    CiPkgUnlink(nullptr);
                    card = first;
                    fs::remove_all(dir.path() + "/outside");
                    fs::remove_all(card);
                    setenv("QUILLO_DRIVES", ("E=" + card).c_str(), 1);
                    Run(row, place, lower);
                    BeneathForceWalk(false);
                    if (HasFatalFailure())
                        return;
                }
}

}  // namespace

namespace {

// The temporary files of a handheld install (the table's copy INSTALL.TMP, fetched into the
// temporary directory, and each item's INSXFER.TMP) replace links planted under their names in any
// letter case, never writing through them.
TEST(HandheldTempFiles, LinksPlantedInTheTemporaryDirectoryAreReplaced) {
    for (bool lower : {false, true}) {
        SCOPED_TRACE(lower ? "lower case" : "upper case");
        TempDir temp, cardC, outside, pkgs;
        outside.write("victim", "keep me");
        for (std::string name : {"INSTALL.TMP", "INSXFER.TMP"}) {
            if (lower)
                for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            fs::create_symlink(outside / "victim", temp / name);
        }
        cardC.write("INSTALL.ITL", "TAVO_ITL\t1\t0\r\n");
        remote_test::EmulatedHandheld handheld("C=" + cardC.path());
        ASSERT_TRUE(handheld.start());
        ASSERT_EQ(CiInit(0, 0, (temp.path() + "/").c_str(), nullptr, nullptr, 0, nullptr, 0), 0u);
        ASSERT_EQ(CiTrgLink('2', 'c', 0, 0, 0), 0u);
        quillo::TpkPackage pkg{"Temp", "temp files", {CardTest::Item("C:\\APPS\\T.APP", "1.0", "t data")}};
        ASSERT_TRUE(quillo::WriteTpk(pkgs / "t.tpk", pkg));
        PackageHandle handle = nullptr;
        ASSERT_EQ(CiPkgLink((pkgs / "t.tpk").c_str(), &handle), 0u);
        ASSERT_EQ(CiPkgInclude(handle, 1), 0u);
        EXPECT_EQ(CiTrgUpdate(), 0u);
        CiTrgUnlink(1);
        CiExit(1);
        EXPECT_EQ(outside.read("victim"), "keep me");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
        std::string installed;
        for (const auto &entry : fs::recursive_directory_iterator(cardC.path()))
            if (strcasecmp(entry.path().filename().c_str(), "T.APP") == 0)
                installed = cardC.read(fs::relative(entry.path(), cardC.path()).string());
        EXPECT_EQ(installed, "t data");
    }
}

}  // namespace
