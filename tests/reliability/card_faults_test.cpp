// card_faults_test.cpp - the engine on a card in the PC's drive that fills up, fails a file call
// at any point, or loses its writer to a kill in the middle of an item. Afterwards every item is
// whole or absent under its name, the install table reads back and names what may be half there,
// and the next install completes the package.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <thread>

#include "engine_session.h"
#include "plat.h"

extern char **environ;

namespace rel {
namespace {

constexpr uint32_t kCouldNotInstall = 2032;

class CardFaults : public ::testing::Test {
  protected:
    TempDir base;
    fs::path card;
    fs::path packages;
    EngineSession session;

    void SetUp() override {
        card = base / "card";
        packages = base / "pkgs";
        fs::create_directories(card);
        fs::create_directories(packages);
        fs::create_directories(base / "tmp");
    }
    void Open() {
        setenv("QUILLO_DRIVES", ("E=" + card.string()).c_str(), 1);
        ASSERT_EQ(session.Open(1, (base / "tmp").string() + "/"), 0u);
        const char *list = nullptr;
        ASSERT_EQ(CiTrgList(0, 0, &list, 0), 0u);  // reads the drive map afresh
    }
    void TearDown() override {
        PlatFaultClear();
        unsetenv("QUILLO_DRIVES");
    }
    void ClearCard() {
        for (const auto &entry : fs::directory_iterator(card)) fs::remove_all(entry.path());
    }
    // Files on the card that are neither items nor the table: temporary files left behind.
    std::vector<std::string> Leftovers(const std::vector<PkgItem> &items) {
        std::vector<std::string> out;
        const auto files = Snapshot(card);
        for (const auto &[name, bytes] : files) {
            bool known = name == "INSTALL.ITL";
            for (const PkgItem &item : items) {
                std::string path = item.destination;
                std::replace(path.begin(), path.end(), '\\', '/');
                std::transform(path.begin(), path.end(), path.begin(),
                               [](unsigned char c) { return std::toupper(c); });
                known = known || name == path;
            }
            if (!known)
                out.push_back(name);
        }
        return out;
    }
};

// A card with room for some items but not all: the items that do not fit fail with 2032, the
// others arrive whole, and the table lists the package as partial.
TEST_F(CardFaults, FullCardFailsTheItemsThatDoNotFit) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    if (mount("tmpfs", card.c_str(), "tmpfs", 0, "size=160k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{card};

    const std::vector<PkgItem> items = {{"APPS\\SMALL.APP", "1.0", Text(40000, 1)},
                                        {"APPS\\HUGE.DAT", "1.0", Text(400000, 2)},
                                        {"LAST.INI", "1.0", Text(5000, 3)}};
    const std::string pkg = WritePackage(packages / "full.tpk", "Full", items);
    Open();
    ASSERT_EQ(CiTrgLink('E', 0, 0, 0, 0), 0u);
    EXPECT_EQ(Update({pkg}), 0u);
    EXPECT_TRUE(session.HasError(kCouldNotInstall));
    Record("fault kind=card-full target=card survived=" +
           std::string(session.HasError(kCouldNotInstall) ? "yes" : "no"));
    ASSERT_EQ(CiTrgUnlink(1), 0u);

    ASSERT_EQ(CiTrgLink('E', 0, 0, 0, 0), 0u);
    EXPECT_EQ(InstalledTitles(), std::vector<std::string>{"Full <partial>"});
    EXPECT_EQ(CheckItems(card, items, false), "");
    const auto files = Snapshot(card);
    EXPECT_EQ(files.count("APPS/SMALL.APP"), 1u);
    EXPECT_EQ(files.count("APPS/HUGE.DAT"), 0u);
    EXPECT_EQ(files.count("LAST.INI"), 1u);
    EXPECT_EQ(Leftovers(items), std::vector<std::string>{});
    EXPECT_EQ(CiTrgUnlink(1), 0u);
}

// One file call of a kind fails at its n-th use during an upgrade from version 1 to 2, for every
// n the upgrade reaches. Each item then holds the old or the new bytes or nothing, the table still
// reads, and installing again completes the package with the new bytes.
TEST_F(CardFaults, EveryFailingFileCallLeavesTheCardTrue) {
    const std::vector<PkgItem> v1 = {{"APPS\\EDIT.APP", "1.0", Text(30000, 4)},
                                     {"APPS\\DATA\\EDIT.DAT", "1.0", Text(20000, 5)},
                                     {"EDIT.INI", "1.0", "[edit]\r\nv=1\r\n"}};
    const std::vector<PkgItem> v2 = {{"APPS\\EDIT.APP", "1.1", Text(34000, 6)},
                                     {"APPS\\DATA\\EDIT.DAT", "1.1", Text(18000, 7)},
                                     {"EDIT.INI", "1.1", "[edit]\r\nv=2\r\n"}};
    const std::string p1 = WritePackage(packages / "e1.tpk", "Edit", v1);
    const std::string p2 = WritePackage(packages / "e2.tpk", "Edit", v2);
    Open();

    struct Kind {
        PlatFault fault;
        const char *name;
        uint32_t code;  // Windows code of the failure
    };
    const Kind kinds[] = {{PlatFault::Write, "write", 112}, {PlatFault::Close, "close", 112},
                          {PlatFault::Sync, "sync", 1117},  {PlatFault::Rename, "rename", 5},
                          {PlatFault::Open, "open", 5},     {PlatFault::Mkdir, "mkdir", 5},
                          {PlatFault::Remove, "remove", 32}};
    int injected = 0;
    for (const Kind &kind : kinds) {
        for (uint32_t nth = 1; nth <= 40; ++nth) {
            SCOPED_TRACE(std::string(kind.name) + " fails at call " + std::to_string(nth));
            ClearCard();
            ASSERT_EQ(CiTrgLink('E', 0, 0, 0, 0), 0u);
            ASSERT_EQ(Update({p1}), 0u);
            const Bytes tableBefore = ReadFile(card / "INSTALL.ITL");
            session.notes.clear();
            PlatFaultSet(kind.fault, nth, kind.code);
            const CiResult result = Update({p2});
            PlatFaultClear();
            const bool reached = result != 0 || !session.Errors().empty();
            CiTrgUnlink(1);
            if (!reached)
                break;  // the upgrade makes fewer calls of this kind
            ++injected;

            // The table reads back, and says what may be missing.
            ASSERT_EQ(CiTrgLink('E', 0, 0, 0, 0), 0u);
            const auto titles = InstalledTitles();
            ASSERT_EQ(titles.size(), 1u);
            const bool complete = titles[0] == "Edit";
            for (size_t i = 0; i < v1.size(); ++i) {
                std::string name = v1[i].destination;
                std::replace(name.begin(), name.end(), '\\', '/');
                const fs::path path = card / name;
                if (!fs::exists(path)) {
                    EXPECT_FALSE(complete) << name << " is missing but the package is complete";
                    continue;
                }
                const Bytes got = ReadFile(path);
                const std::string text(got.begin(), got.end());
                EXPECT_TRUE(text == v1[i].data || text == v2[i].data)
                    << name << " holds " << text.size() << " odd bytes";
            }
            // A failed first table write leaves the old table byte for byte.
            if (kind.fault == PlatFault::Rename && nth == 1) {
                EXPECT_EQ(ReadFile(card / "INSTALL.ITL"), tableBefore);
            }
            EXPECT_EQ(Leftovers(v1), std::vector<std::string>{});
            ASSERT_EQ(CiTrgUnlink(1), 0u);

            // The next install completes it.
            ASSERT_EQ(CiTrgLink('E', 0, 0, 0, 0), 0u);
            session.notes.clear();
            ASSERT_EQ(Update({p2}), 0u);
            EXPECT_EQ(session.Errors(), std::vector<uint32_t>{});
            ASSERT_EQ(CiTrgUnlink(1), 0u);
            ASSERT_EQ(CiTrgLink('E', 0, 0, 0, 0), 0u);
            EXPECT_EQ(InstalledTitles(), std::vector<std::string>{"Edit"});
            EXPECT_EQ(CheckItems(card, v2, true), "");
            ASSERT_EQ(CiTrgUnlink(1), 0u);
            Record(std::string("fault kind=seam-") + kind.name + " nth=" + std::to_string(nth) +
                   " target=card survived=" + (HasFailure() ? "no" : "yes"));
            if (HasFatalFailure())
                return;
        }
    }
    EXPECT_GT(injected, 10);
}

// The installing process is killed in the middle of a large item: the item's name holds the old
// file or nothing, the next link lists the package as partial, and the next install completes it.
TEST_F(CardFaults, KilledInstallerLeavesNoCutItem) {
    const std::vector<PkgItem> items = {{"FIRST.APP", "1.0", Text(3000, 8)},
                                        {"APPS\\LARGE.DAT", "1.0", Text(12 << 20, 9)},
                                        {"LAST.INI", "1.0", "[last]\r\n"}};
    const std::string pkg = WritePackage(packages / "large.tpk", "Large", items);

    const std::string drives = "QUILLO_DRIVES=E=" + card.string();
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "QUILLO_DRIVES=", 14) != 0)
            env.push_back(*e);
    env.push_back(drives);
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {QUILLO_BINARY, "install", "--yes", "E", pkg};
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, QUILLO_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Kill it once the large item is half written under its temporary name.
    bool killed = false;
    const auto start = std::chrono::steady_clock::now();
    while (!killed && MsSince(start) < 60000) {
        // Sizes only: reading the files' bytes here would be slow enough to miss the window.
        std::error_code ec;
        for (fs::recursive_directory_iterator it(card, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::error_code sizeError;
            if (name.find("LARGE.DAT") != std::string::npos && name != "LARGE.DAT" &&
                it->is_regular_file(sizeError) && fs::file_size(it->path(), sizeError) > (1u << 20) &&
                !sizeError) {
                kill(pid, SIGKILL);
                killed = true;
                break;
            }
        }
        int status = 0;
        if (!killed && waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    ASSERT_TRUE(killed) << "the installer ended before it could be killed in the middle of the item";
    EXPECT_FALSE(fs::exists(card / "APPS" / "LARGE.DAT"));

    Open();
    ASSERT_EQ(CiTrgLink('E', 0, 0, 0, 0), 0u);
    EXPECT_EQ(InstalledTitles(), std::vector<std::string>{"Large <partial>"});
    EXPECT_EQ(CheckItems(card, items, false), "");
    session.notes.clear();
    ASSERT_EQ(Update({pkg}), 0u);
    EXPECT_EQ(session.Errors(), std::vector<uint32_t>{});
    ASSERT_EQ(CiTrgUnlink(1), 0u);
    ASSERT_EQ(CiTrgLink('E', 0, 0, 0, 0), 0u);
    EXPECT_EQ(InstalledTitles(), std::vector<std::string>{"Large"});
    EXPECT_EQ(CheckItems(card, items, true), "");
    EXPECT_EQ(CiTrgUnlink(1), 0u);
    Record(std::string("fault kind=killed-installer target=card survived=") + (HasFailure() ? "no" : "yes"));
}

}  // namespace
}  // namespace rel
