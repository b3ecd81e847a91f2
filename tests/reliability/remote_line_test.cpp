// remote_line_test.cpp - the engine installing onto the emulated handheld ("quillo serve", a
// process of its own) through the line simulator: a noisy line gives the same files and table as a
// clean one, and a cut line or a killed handheld in the middle of an item leaves no cut item; the
// next link lists the package as partial and the next install completes it.
#include <gtest/gtest.h>
#include <linesim/launcher.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "engine_session.h"

namespace rel {
namespace {

constexpr uint32_t kConnectionLost = 0x60000000u | 1017;

// "quillo serve" on one device of the simulator, serving main memory B and card C.
class ServeProcess {
  public:
    ServeProcess(const std::string &device, const fs::path &mainMemory, const fs::path &card) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> words = {
            QUILLO_BINARY,       "serve", device, "--keep", "--drive", "B=" + mainMemory.string(), "--drive",
            "C=" + card.string()};
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&pid_, QUILLO_BINARY, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        // Serving once it names its device.
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c = 0;
        while (pid_ > 0 && poll(&p, 1, 5000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        serving_ = line.rfind("Serving on", 0) == 0;
    }
    ~ServeProcess() { Stop(SIGTERM); }
    bool serving() const { return serving_; }
    void Stop(int sig) {
        if (pid_ <= 0)
            return;
        kill(pid_, sig);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool serving_ = false;
};

class RemoteLine : public ::testing::Test {
  protected:
    TempDir base;
    fs::path mainMemory, card, packages;
    EngineSession session;

    void SetUp() override {
        mainMemory = base / "main";
        card = base / "card";
        packages = base / "pkgs";
        for (const fs::path &p : {mainMemory, card, packages, base / "tmp"}) fs::create_directories(p);
    }
    void TearDown() override { unsetenv("QUILLO_PORTS"); }
    void Open(const linesim::LinesimProcess &line) {
        setenv("QUILLO_PORTS", ("COM2=" + line.deviceB()).c_str(), 1);
        ASSERT_EQ(session.Open(0, (base / "tmp").string() + "/"), 0u);
    }
};

std::vector<PkgItem> Items() {
    return {{"APPS\\VIEW.APP", "1.0", Text(9000, 21)},
            {"APPS\\DATA\\VIEW.DAT", "1.0", Text(40000, 22)},
            {"VIEW.INI", "1.0", "[view]\r\n"}};
}

// The same install through a clean line and through lines with flipped bytes ends with the same
// files on the handheld and the same table.
TEST_F(RemoteLine, NoisyInstallEndsLikeCleanOne) {
    const std::string pkg = WritePackage(packages / "view.tpk", "View", Items());
    struct Result {
        std::map<std::string, std::string> files;
        std::vector<std::string> titles;
    };
    auto install = [&](const std::vector<std::string> &lineOptions, Result &result) {
        for (const auto &entry : fs::directory_iterator(mainMemory)) fs::remove_all(entry.path());
        linesim::LinesimProcess line(lineOptions);
        ASSERT_TRUE(line.running()) << line.firstLine();
        ServeProcess handheld(line.deviceA(), mainMemory, card);
        ASSERT_TRUE(handheld.serving());
        setenv("QUILLO_PORTS", ("COM2=" + line.deviceB()).c_str(), 1);
        ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
        session.notes.clear();
        ASSERT_EQ(Update({pkg}), 0u);
        EXPECT_EQ(session.Errors(), std::vector<uint32_t>{});
        ASSERT_EQ(CiTrgUnlink(1), 0u);
        ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
        result.titles = InstalledTitles();
        ASSERT_EQ(CiTrgUnlink(1), 0u);
        result.files = Snapshot(mainMemory);
    };
    ASSERT_EQ(session.Open(0, (base / "tmp").string() + "/"), 0u);
    Result clean;
    install({}, clean);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(clean.titles, std::vector<std::string>{"View"});
    EXPECT_EQ(CheckItems(mainMemory, Items(), true), "");
    const int seeds = Scaled(1, 4);
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Result noisy;
        install({"--flip-rate", "1e-4", "--seed", std::to_string(seed)}, noisy);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(noisy.titles, clean.titles);
        EXPECT_TRUE(noisy.files == clean.files);
        Record("install target=handheld rate=1e-4 seed=" + std::to_string(seed) +
               " outcome=" + (noisy.files == clean.files && noisy.titles == clean.titles ? "same" : "FAULT"));
    }
}

// The line is cut, or the handheld's process killed, while an item is on its way.
class RemoteCut : public RemoteLine, public ::testing::WithParamInterface<const char *> {};

TEST_P(RemoteCut, LeavesNoCutItemAndTheNextInstallCompletes) {
    const std::string how = GetParam();
    std::vector<PkgItem> items = Items();
    items.push_back({"APPS\\BIG.DAT", "1.0", Text(120000, 23)});
    const std::string pkg = WritePackage(packages / "view.tpk", "View", items);

    linesim::LinesimProcess line({});
    ASSERT_TRUE(line.running()) << line.firstLine();
    auto handheld = std::make_unique<ServeProcess>(line.deviceA(), mainMemory, card);
    ASSERT_TRUE(handheld->serving());
    Open(line);
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);

    bool interrupted = false;
    session.onStatus = [&](const Note &note) {
        if (interrupted || note.number != 3071 || note.text1.find("big.dat") == std::string::npos)
            return;
        interrupted = true;
        if (how == std::string("cut"))
            line.signal(SIGUSR1);
        else
            handheld->Stop(SIGKILL);
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Update({pkg}), kConnectionLost);
    const long ms = MsSince(start);
    session.onStatus = nullptr;
    ASSERT_TRUE(interrupted);
    EXPECT_FALSE(fs::exists(mainMemory / "APPS" / "BIG.DAT"));
    EXPECT_EQ(CheckItems(mainMemory, items, false), "");
    CiTrgUnlink(1);  // the old link is dead; this only closes it

    if (how == std::string("cut")) {
        line.signal(SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // the handheld gives up its transfer
    } else {
        handheld = std::make_unique<ServeProcess>(line.deviceA(), mainMemory, card);
        ASSERT_TRUE(handheld->serving());
    }
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    EXPECT_EQ(InstalledTitles(), std::vector<std::string>{"View <partial>"});
    session.notes.clear();
    ASSERT_EQ(Update({pkg}), 0u);
    EXPECT_EQ(session.Errors(), std::vector<uint32_t>{});
    ASSERT_EQ(CiTrgUnlink(1), 0u);
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    EXPECT_EQ(InstalledTitles(), std::vector<std::string>{"View"});
    EXPECT_EQ(CheckItems(mainMemory, items, true), "");
    EXPECT_EQ(CiTrgUnlink(1), 0u);
    Record("fault kind=" + how + "-mid-item target=handheld ms=" + std::to_string(ms) +
           " survived=" + (HasFailure() ? "no" : "yes"));
}

INSTANTIATE_TEST_SUITE_P(Ways, RemoteCut, ::testing::Values("cut", "killed"),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                             return std::string(param.param);
                         });

}  // namespace
}  // namespace rel
