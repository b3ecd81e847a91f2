// Resolution of peer paths inside the serving roots, on real temporary directories.
#include "roots.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace zemko;

namespace {

class RootsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base = quillotest::MakeTempDir("zemko-roots");
        ASSERT_FALSE(base.empty());
        fs::create_directories(base / "card" / "Work" / "Sub");
        fs::create_directories(base / "main" / "APPS");
        fs::create_directories(base / "outside");
        std::ofstream(base / "card" / "Work" / "ReadMe.txt") << "x";
        std::ofstream(base / "outside" / "secret") << "s";
        table = RootTable{};
        std::string list = "C=" + (base / "card").string() + ";B=" + (base / "main").string();
        std::string error;
        ASSERT_TRUE(RootsConfigure(table, list.c_str(), &error)) << error;
    }
    // remove_all deletes symbolic links themselves and does not follow them, so the links planted
    // by a test can't take their targets with them.
    void TearDown() override { fs::remove_all(base); }

    fs::path base;
    RootTable table;
};

// Drives keep the order of the list, not of the alphabet: C stays ahead of B, and the first one
// supplies the starting directory.
TEST_F(RootsTest, ConfigureParsesDrivesAndFreeFigure) {
    auto drives = RootsDrives(table);
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].letter, 'C');
    EXPECT_EQ(drives[1].letter, 'B');
    EXPECT_EQ(std::string(table.cwd), "C:\\");
    EXPECT_FALSE(table.hasFreeLimit);

    RootTable other{};
    // Spaces around '=' and ';' are dropped, and both drive letters and the free keyword ignore
    // case, so "b" is stored as B. The FREE item sets the figure and adds no drive.
    std::string list = "b = " + (base / "main").string() + " ; FREE=5000";
    ASSERT_TRUE(RootsConfigure(other, list.c_str(), nullptr));
    EXPECT_TRUE(other.hasFreeLimit);
    EXPECT_EQ(other.freeBytes, 5000u);
    EXPECT_EQ(std::string(other.cwd), "B:\\");
}

// Each list breaks one rule: a one-letter drive with a directory, no letter twice (ignoring case),
// a directory that exists, and a free figure that is a plain number in range. 99999999999 is
// refused for its size, 12x for its trailing letter.
TEST_F(RootsTest, ConfigureRefusesBadSpecsAndKeepsTable) {
    std::string dir = (base / "main").string();
    const std::string bad[] = {"",
                               "C",
                               "CC=" + dir,
                               "1=" + dir,
                               "C=" + dir + ";c=" + dir,
                               "C=" + (base / "missing").string(),
                               "C=" + dir + ";free=-1",
                               "C=" + dir + ";free=99999999999",
                               "C=" + dir + ";free=12x"};
    for (const std::string &list : bad) {
        std::string error;
        EXPECT_FALSE(RootsConfigure(table, list.c_str(), &error)) << list;
        EXPECT_FALSE(error.empty()) << list;
        // Several lists open with a valid C item. Had it been applied before the error was found,
        // one drive would be left here instead of the two from SetUp.
        EXPECT_EQ(RootsDrives(table).size(), 2u) << list;
    }
}

// Names found on disk take the disk's spelling, and a missing last name keeps the caller's. For
// "c:\work/./sub/../ReadMe.txt" both kinds of slash separate, "." is dropped and ".." cancels sub,
// which leaves C:\Work\ReadMe.txt. An empty path and a bare "C:" both mean the current directory,
// here the root.
TEST_F(RootsTest, ResolvesIgnoringCaseAndKeepsNewNamesAsWritten) {
    struct Case {
        const char *path;
        const char *peer;
        bool exists;
    } cases[] = {
        {"work\\readme.TXT", "C:\\Work\\ReadMe.txt", true},
        {"C:\\WORK\\SUB", "C:\\Work\\Sub", true},
        {"c:\\work/./sub/../ReadMe.txt", "C:\\Work\\ReadMe.txt", true},
        {"\\work\\NewFile.Dat", "C:\\Work\\NewFile.Dat", false},
        {"B:apps", "B:\\APPS", true},
        {"b:\\", "B:\\", true},
        {"", "C:\\", true},
        {"C:", "C:\\", true},
    };
    for (const Case &c : cases) {
        ResolvedPath r = RootsResolve(table, c.path);
        EXPECT_EQ(r.error, kRootOk) << c.path;
        EXPECT_EQ(r.peer, c.peer) << c.path;
        EXPECT_EQ(r.exists, c.exists) << c.path;
    }
    ResolvedPath file = RootsResolve(table, "WORK\\README.TXT");
    // Host paths come back with links resolved, so base needs fs::canonical too; a temporary
    // directory that is itself reached through a link would otherwise compare unequal.
    EXPECT_EQ(file.host, (fs::canonical(base) / "card" / "Work" / "ReadMe.txt").string());
}

TEST_F(RootsTest, RelativePathsFollowTheCurrentDirectory) {
    // The directory is resolved first, so the table stores the disk's spelling C:\Work\Sub
    // although the request was in lower case.
    RootsSetCwd(table, RootsResolve(table, "work\\sub"));
    EXPECT_EQ(std::string(table.cwd), "C:\\Work\\Sub");
    EXPECT_EQ(RootsResolve(table, "..\\readme.txt").peer, "C:\\Work\\ReadMe.txt");
    EXPECT_EQ(RootsResolve(table, "c:x").peer, "C:\\Work\\Sub\\x");  // drive-relative keeps the directory
    EXPECT_EQ(RootsResolve(table, "b:apps").peer, "B:\\APPS");       // another drive starts at its root
    RootsResetCwd(table);
    EXPECT_EQ(std::string(table.cwd), "C:\\");
}

// Two rules meet here. ".." at a drive's root stays there, so "..\..\etc\passwd" becomes
// C:\etc\passwd and fails because card has no etc, while "\etc" alone passes as a new last name.
// Links are judged by their target: Out and leak point outside and are denied, also when the link
// is the last part of the path.
TEST_F(RootsTest, HostilePathsStayInsideTheRoots) {
    fs::create_directory_symlink(base / "outside", base / "card" / "Work" / "Out");
    fs::create_symlink(base / "outside" / "secret", base / "card" / "leak");
    // This link stays within card, so it resolves, and the peer still sees the link's own name,
    // C:\inner.
    fs::create_symlink(base / "card" / "Work" / "ReadMe.txt", base / "card" / "inner");
    // The target doesn't exist, yet the link must not pass as a free new name: creating a file
    // through it would write outside the root.
    fs::create_symlink(base / "nowhere", base / "card" / "dangling");
    struct Case {
        const char *path;
        uint8_t error;
        const char *peer;  // where it lands when it resolves
    } cases[] = {
        {"..\\..\\etc\\passwd", kRootPathNotFound, nullptr},
        {"C:\\..\\x", kRootOk, "C:\\x"},
        {"\\..\\x", kRootOk, "C:\\x"},
        {"..\\..\\..\\..", kRootOk, "C:\\"},
        {"/etc/passwd", kRootPathNotFound, nullptr},
        {"\\etc", kRootOk, "C:\\etc"},
        {"work\\out\\secret", kRootDenied, nullptr},
        {"work\\out", kRootDenied, nullptr},
        {"leak", kRootDenied, nullptr},
        {"dangling", kRootDenied, nullptr},
        {"inner", kRootOk, "C:\\inner"},
        {"D:\\x", kRootBadDrive, nullptr},
        {"1:\\x", kRootBadDrive, nullptr},
        {"work\\a<b", kRootBadName, nullptr},
        {"work\\*", kRootBadName, nullptr},
        {"...", kRootBadName, nullptr},
        {"work\\readme.txt\\x", kRootPathNotFound, nullptr},
    };
    std::string card = fs::canonical(base / "card").string();
    for (const Case &c : cases) {
        ResolvedPath r = RootsResolve(table, c.path);
        EXPECT_EQ(r.error, c.error) << c.path;
        if (r.error == kRootOk) {
            EXPECT_EQ(r.peer, c.peer) << c.path;
            // The host path must begin with card's canonical path; the cases that resolve are all
            // on drive C, so one prefix serves them.
            EXPECT_EQ(r.host.compare(0, card.size(), card), 0) << c.path << " -> " << r.host;
        }
    }
    EXPECT_EQ(RootsResolve(table, std::string(261, 'a')).error, kRootBadName);
}

// The third argument admits wildcards, but in the last part only: "w*\x" is refused although w*
// would fit Work. A pattern keeps its spelling and counts as not existing, even when files match
// it.
TEST_F(RootsTest, PatternsMayCloseAPath) {
    ResolvedPath r = RootsResolve(table, "work\\*.TXT", true);
    EXPECT_EQ(r.error, kRootOk);
    EXPECT_FALSE(r.exists);
    EXPECT_EQ(r.peer, "C:\\Work\\*.TXT");
    EXPECT_EQ(RootsResolve(table, "w*\\x", true).error, kRootBadName);
}

// The whole name must be used up, so "*.txt" rejects READ.TXTX. A closing ".*" also fits a name
// without a dot, as in README.* against readme, whereas "?" needs one character and fails on an
// empty name.
TEST(RootsWildcard, MatchesLikeTheHandheld) {
    struct Case {
        const char *pattern;
        const char *name;
        bool match;
    } cases[] = {
        {"*.*", "README", true},
        {"*.*", "a.b.c", true},
        {"*", "x", true},
        {"*.txt", "READ.TXT", true},
        {"*.txt", "READ.TXTX", false},
        {"r?ad*", "ReAdMe.txt", true},
        {"README.*", "readme", true},
        {"README.*", "readme.t", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},
        {"?", "", false},
        {"install.itl", "INSTALL.ITL", true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(RootsWildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
    }
}

TEST(RootsDefault, ServesTheGivenDirectoryAsC) {
    RootTable table{};
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    RootsEnsureDefault(table, cwd);
    auto drives = RootsDrives(table);
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].letter, 'C');
    EXPECT_EQ(drives[0].hostDir, fs::canonical(cwd).string());
    // The second call names another directory, so a default that overwrote the table would show
    // "/" below.
    RootsEnsureDefault(table, "/");  // an existing configuration is kept
    EXPECT_EQ(RootsDrives(table)[0].hostDir, fs::canonical(cwd).string());
}

}  // namespace
