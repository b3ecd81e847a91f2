// beneath_test.cpp - the file calls confined to a root, by openat2 and by the component walk:
// links that stay inside are followed, links and paths that lead out are refused, names are
// created, replaced, renamed and removed without following what they name.
#include "beneath.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using quillotest::TempDir;

namespace {

class BeneathTest : public ::testing::TestWithParam<bool> {
  protected:
    TempDir dir;
    std::string root, outside;
    int rootFd = -1;

    void SetUp() override {
        BeneathForceWalk(GetParam());
        root = dir / "root";
        outside = dir / "outside";
        fs::create_directories(root + "/sub");
        fs::create_directories(outside);
        dir.write("root/sub/file", "in");
        dir.write("outside/secret", "s");
        fs::create_directory_symlink("../outside", root + "/up");
        fs::create_directory_symlink(outside, root + "/abs");
        fs::create_directory_symlink("sub", root + "/inrel");
        fs::create_directory_symlink(root + "/sub", root + "/inabs");
        fs::create_directory_symlink("..", root + "/sub/back");
        fs::create_symlink("../../outside/secret", root + "/sub/climb");
        fs::create_symlink(outside + "/secret", root + "/outfile");
        fs::create_symlink("sub/file", root + "/fileln");
        fs::create_symlink("loop", root + "/loop");
        rootFd = BeneathOpenRoot(root.c_str());
        ASSERT_GE(rootFd, 0);
    }
    void TearDown() override {
        close(rootFd);
        BeneathForceWalk(false);
    }

    // The bytes of a file opened beneath the root, or the errno of the failure as "errno N".
    std::string ReadBeneath(const std::string &path, int extra = 0) {
        int fd = BeneathOpen(rootFd, path.c_str(), O_RDONLY | extra);
        if (fd < 0)
            return "errno " + std::to_string(errno);
        char buffer[64];
        ssize_t n = read(fd, buffer, sizeof buffer);
        close(fd);
        return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }
    static std::string Err(int e) { return "errno " + std::to_string(e); }
};

TEST_P(BeneathTest, LinksInsideAreFollowedAndLinksOutAreRefused) {
    struct Case {
        const char *path;
        std::string expected;
    } cases[] = {
        {"sub/file", "in"},
        {"inrel/file", "in"},
        {"inabs/file", "in"},  // an absolute link that names a place inside
        {"sub/back/sub/file", "in"},
        {"sub/../sub/file", "in"},
        {"fileln", "in"},
        {"up/secret", Err(EACCES)},
        {"abs/secret", Err(EACCES)},
        {"sub/climb", Err(EACCES)},
        {"outfile", Err(EACCES)},
        {"../outside/secret", Err(EACCES)},
        {"sub/../../outside/secret", Err(EACCES)},
        {"/etc/hostname", Err(EACCES)},
        {"loop", Err(ELOOP)},
        {"sub/file/x", Err(ENOTDIR)},
        {"missing", Err(ENOENT)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ReadBeneath(c.path), c.expected);
        struct stat st;
        int result = BeneathStat(rootFd, c.path, &st);
        if (c.expected.rfind("errno ", 0) == 0) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(Err(errno), c.expected);
        } else {
            ASSERT_EQ(result, 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_size, 2);
        }
    }
    // The root itself, and a link that is not to be followed.
    struct stat st;
    ASSERT_EQ(BeneathStat(rootFd, "", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(ReadBeneath("fileln", O_NOFOLLOW), Err(ELOOP));
}

TEST_P(BeneathTest, NamesAreMadeRenamedAndRemovedWithoutFollowingThem) {
    auto write = [](int fd, const char *text) {
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(::write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
        close(fd);
    };
    // A link planted under the name of a new file is replaced, not written through.
    EXPECT_EQ(BeneathCreate(rootFd, "outfile", false), -1);
    EXPECT_EQ(errno, EEXIST);
    write(BeneathCreate(rootFd, "outfile", true), "new");
    EXPECT_FALSE(fs::is_symlink(root + "/outfile"));
    EXPECT_EQ(dir.read("root/outfile"), "new");
    EXPECT_EQ(dir.read("outside/secret"), "s");
    // Through a link that stays inside; not through one that leads out.
    write(BeneathCreate(rootFd, "inrel/made", false), "m");
    EXPECT_EQ(dir.read("root/sub/made"), "m");
    for (const char *path : {"up/made", "abs/made", "sub/back/../up/made", "/tmp/made"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(BeneathCreate(rootFd, path, true), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(BeneathMkdir(rootFd, (std::string(path) + "dir").c_str(), 0777), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(BeneathRename(rootFd, "sub/made", path), -1);
        EXPECT_EQ(errno, EACCES);
    }
    EXPECT_EQ(BeneathUnlink(rootFd, "abs/secret"), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(BeneathRmdir(rootFd, "up/."), -1);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

    // Removing or renaming a link acts on the link.
    ASSERT_EQ(BeneathUnlink(rootFd, "up"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/up")));
    ASSERT_EQ(BeneathRename(rootFd, "abs", "inrel/moved"), 0);
    EXPECT_TRUE(fs::is_symlink(root + "/sub/moved"));
    ASSERT_EQ(BeneathMkdir(rootFd, "inabs/newdir", 0777), 0);
    EXPECT_TRUE(fs::is_directory(root + "/sub/newdir"));
    ASSERT_EQ(BeneathRmdir(rootFd, "sub/newdir"), 0);
    EXPECT_EQ(dir.read("outside/secret"), "s");
}

TEST_P(BeneathTest, LetterCaseIsMatchedOnlyBeneathTheRoot) {
    fs::create_directories(root + "/Apps/Chess");
    struct Case {
        const char *path;
        const char *matched;
    } cases[] = {
        {"APPS\\chess\\GAME.APP", "Apps/Chess/GAME.APP"},
        {"SUB/FILE", "sub/file"},
        {"INREL/FILE", "inrel/file"},
        {"up/SECRET", "up/SECRET"},  // the outside directory is never listed
        {"ABS/SECRET", "abs/SECRET"},
        {"new/NAME", "new/NAME"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(BeneathMatchCase(rootFd, c.path), c.matched);
    }
}

INSTANTIATE_TEST_SUITE_P(Resolution, BeneathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return param.param ? "Walk" : "Openat2";
                         });

}  // namespace
