// File transfer end to end: a client context against the library's own server side over
// pseudo-terminals, in robust and in plain mode.
#include <atomic>

#include "transfer.h"
#include "xfer_harness.h"

using namespace xfertest;

namespace {

struct ProgressReport {
    int32_t kind;
    int32_t direction;
    uint32_t bytes;
    std::string name;
};

std::vector<ProgressReport> gReports;
std::atomic<int> gAbortAtStep{0};
ZemkoContext *gAbortWhom = nullptr;  // the context to abort; null: the one reporting

void RecordProgress(ZemkoContext *ctx, int32_t kind, int32_t direction, uint32_t bytes, const char *name) {
    gReports.push_back({kind, direction, bytes, name != nullptr ? name : ""});
    if (kind == ZemkoProgStep && gAbortAtStep.load() != 0 &&
        bytes >= static_cast<uint32_t>(gAbortAtStep.load()))
        ZemkoAbort(gAbortWhom != nullptr ? gAbortWhom : ctx);
}

// Waits (a bounded while) until the server's reader has finished the command it serves.
void WaitServerIdle(ZemkoContext *server) {
    for (int i = 0; i < 300; ++i) {
        usleep(10000);
        if (!zemko::TestFlag(server, zemko::kFlagBusy))
            return;
    }
}

class TransferTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        gReports.clear();
        gAbortAtStep = 0;
        gAbortWhom = nullptr;
        link = std::make_unique<LinkPair>(GetParam(), dirs.roots());
    }
    bool robust() const { return GetParam(); }
    ZemkoContext *client() { return link->client(); }
    std::string Local(const std::string &name) const { return (dirs.local() / name).string(); }

    Dirs dirs;
    std::unique_ptr<LinkPair> link;
};

TEST_P(TransferTest, FilesArriveByteForByteBothWays) {
    for (size_t size : {0u, 1u, 1024u, 1025u, 300000u}) {
        SCOPED_TRACE("size " + std::to_string(size));
        Bytes data = Pattern(size, static_cast<unsigned>(size));
        WriteFile(dirs.card() / "WORK" / "DATA.BIN", data);
        ASSERT_EQ(ZemkoGet(client(), "work\\data.bin", 0, nullptr, Local("got.bin").c_str()), ZemkoXferDone);
        EXPECT_EQ(ReadFile(dirs.local() / "got.bin"), data);
        EXPECT_EQ(client()->robustState, robust() ? 1 : -1);

        ASSERT_EQ(ZemkoSend(client(), Local("got.bin").c_str(), 0, nullptr, "B:\\SENT.BIN"), ZemkoXferDone);
        ASSERT_TRUE(fs::exists(dirs.main() / "SENT.BIN"));
        EXPECT_EQ(ReadFile(dirs.main() / "SENT.BIN"), data);
        fs::remove(dirs.local() / "got.bin");
    }
    // Nothing but the files themselves is left behind (no temporary names).
    EXPECT_EQ(std::distance(fs::directory_iterator(dirs.main()), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dirs.local()), fs::directory_iterator()), 0);
}

TEST_P(TransferTest, WildcardFetchRenamesOnlyTheFirstFile) {
    WriteFile(dirs.card() / "A1.TXT", Pattern(10, 1));
    WriteFile(dirs.card() / "A2.TXT", Pattern(20, 2));
    WriteFile(dirs.card() / "a3.txt", Pattern(30, 3));
    WriteFile(dirs.card() / "B.TXT", Pattern(40, 4));
    fs::create_directories(dirs.card() / "ADIR.TXT");
    ASSERT_EQ(ZemkoGet(client(), "C:\\A*.TXT", 0, nullptr, Local("first.txt").c_str()), ZemkoXferDone);
    EXPECT_EQ(ReadFile(dirs.local() / "first.txt"), Pattern(10, 1));
    EXPECT_EQ(ReadFile(dirs.local() / "A2.TXT"), Pattern(20, 2));
    EXPECT_EQ(ReadFile(dirs.local() / "a3.txt"), Pattern(30, 3));
    EXPECT_FALSE(fs::exists(dirs.local() / "A1.TXT"));
    EXPECT_FALSE(fs::exists(dirs.local() / "B.TXT"));
    EXPECT_FALSE(fs::exists(dirs.local() / "ADIR.TXT"));
}

TEST_P(TransferTest, ProgressByStepThenComplete) {
    WriteFile(dirs.card() / "TEN.BIN", Pattern(10000));
    ASSERT_EQ(ZemkoGet(client(), "ten.bin", 4096, RecordProgress, Local("ten.bin").c_str()), ZemkoXferDone);
    ASSERT_EQ(ZemkoSend(client(), Local("ten.bin").c_str(), 4096, RecordProgress, "\\OUT.BIN"),
              ZemkoXferDone);
    std::vector<std::tuple<int32_t, int32_t, uint32_t>> expected;
    for (int32_t direction : {0, 1}) {
        expected.emplace_back(ZemkoProgStart, direction, 10000);
        expected.emplace_back(ZemkoProgStep, direction, 4096);
        expected.emplace_back(ZemkoProgStep, direction, 8192);
        expected.emplace_back(ZemkoProgFileDone, direction, 10000);
    }
    ASSERT_EQ(gReports.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(std::make_tuple(gReports[i].kind, gReports[i].direction, gReports[i].bytes), expected[i])
            << i;
        EXPECT_EQ(gReports[i].name, "ten.bin") << i;
    }
    EXPECT_EQ(ReadFile(dirs.card() / "OUT.BIN"), Pattern(10000));
}

TEST_P(TransferTest, RefusedRequests) {
    linktest::Recorder::Get().Clear();
    // A name of 256 characters is refused by the server.
    EXPECT_EQ(ZemkoGet(client(), std::string(256, 'n').c_str(), 0, nullptr, nullptr), ZemkoErrFailed);
    EXPECT_TRUE(linktest::Recorder::Get().WaitFor(ZemkoOutTransfer, ": Error reading filename"));
    uint8_t type = 0;
    int32_t fromPeer = 0;
    if (robust()) {
        EXPECT_EQ(ZemkoLastAbortInfo(client(), &type, &fromPeer, 1), 0);
        EXPECT_EQ(type, ZemkoAbortInvalidFileName);
        EXPECT_EQ(fromPeer, 1);
    }

    // A fetch of nothing: the peer says so, in robust mode with abort type 2.
    linktest::Recorder::Get().Clear();
    EXPECT_EQ(ZemkoGet(client(), "nothing.*", 0, nullptr, nullptr), ZemkoErrFailed);
    EXPECT_TRUE(linktest::Recorder::Get().WaitFor(ZemkoOutTransfer, ": No such file"));
    if (robust()) {
        EXPECT_EQ(ZemkoLastAbortInfo(client(), &type, &fromPeer, 1), 0);
        EXPECT_EQ(type, ZemkoAbortFileNotFound);
        EXPECT_EQ(fromPeer, 1);
    } else {
        EXPECT_EQ(ZemkoLastAbortInfo(client(), &type, &fromPeer, 1), ZemkoErrNoRobust);
    }
    // The link still works afterwards.
    WriteFile(dirs.card() / "OK.TXT", Pattern(5));
    EXPECT_EQ(ZemkoGet(client(), "ok.txt", 0, nullptr, Local("ok.txt").c_str()), ZemkoXferDone);
    // A local destination whose directory does not exist.
    EXPECT_EQ(ZemkoGet(client(), "ok.txt", 0, nullptr, Local("none/ok.txt").c_str()), ZemkoErrBadDest);
}

TEST_P(TransferTest, AbortEndsTransferAndDeletesPartialFile) {
    WriteFile(dirs.card() / "BIG.BIN", Pattern(200000));
    gAbortAtStep = 8192;
    link->tap().Clear();
    EXPECT_EQ(ZemkoGet(client(), "big.bin", 4096, RecordProgress, Local("big.bin").c_str()), ZemkoErrFailed);
    EXPECT_EQ(client()->abortType.load() & 0x7F, ZemkoAbortExternal);
    if (!robust()) {
        // The server answers the stop with its end of transfer: the fetch has taken it before it
        // returns, so that the next operation does not find it on the line.
        Bytes fromServer = link->tap().Taken();
        ASSERT_FALSE(fromServer.empty());
        EXPECT_EQ(fromServer.back(), 0x02);
    }
    EXPECT_FALSE(fs::exists(dirs.local() / "big.bin"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dirs.local()), fs::directory_iterator()), 0);
    if (robust()) {
        uint8_t type = 0;
        int32_t fromPeer = 1;
        EXPECT_EQ(ZemkoLastAbortInfo(client(), &type, &fromPeer, 1), 0);
        EXPECT_EQ(type, ZemkoAbortExternal);
        EXPECT_EQ(fromPeer, 0);
    }
    client()->abortType.store(0);

    // The other way: the server deletes what it received so far.
    WriteFile(dirs.local() / "push.bin", Pattern(200000));
    gReports.clear();
    EXPECT_EQ(ZemkoSend(client(), Local("push.bin").c_str(), 4096, RecordProgress, "C:\\PUSH.BIN"),
              ZemkoErrFailed);
    EXPECT_EQ(client()->abortType.load() & 0x7F, ZemkoAbortExternal);
    // The server finishes its side on the reader thread.
    WaitServerIdle(link->server());
    EXPECT_FALSE(fs::exists(dirs.card() / "PUSH.BIN"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dirs.card()), fs::directory_iterator()), 1);  // BIG.BIN

    // And the link serves the next request.
    client()->abortType.store(0);
    EXPECT_EQ(ZemkoGet(client(), "big.bin", 0, nullptr, Local("big.bin").c_str()), ZemkoXferDone);
    EXPECT_EQ(ReadFile(dirs.local() / "big.bin"), Pattern(200000));
}

TEST_P(TransferTest, AbortOnTheServerSideEndsTheTransfer) {
    WriteFile(dirs.card() / "BIG.BIN", Pattern(200000));
    gAbortAtStep = 8192;
    gAbortWhom = link->server();
    EXPECT_EQ(ZemkoGet(client(), "big.bin", 4096, RecordProgress, Local("big.bin").c_str()), ZemkoErrFailed);
    EXPECT_FALSE(fs::exists(dirs.local() / "big.bin"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dirs.local()), fs::directory_iterator()), 0);
    if (robust()) {
        uint8_t type = 0;
        int32_t fromPeer = 0;
        EXPECT_EQ(ZemkoLastAbortInfo(client(), &type, &fromPeer, 1), 0);
        EXPECT_EQ(type, ZemkoAbortExternal);
        EXPECT_EQ(fromPeer, 1);
    }
    WaitServerIdle(link->server());
    gAbortAtStep = 0;
    EXPECT_EQ(ZemkoGet(client(), "big.bin", 0, nullptr, Local("big.bin").c_str()), ZemkoXferDone);
}

TEST_P(TransferTest, NamesTravelInTheOemCodePage) {
    WriteFile(dirs.local() / "Müller.txt", Pattern(50));
    ASSERT_EQ(ZemkoSend(client(), Local("Müller.txt").c_str(), 0, nullptr, "C:\\Grüße.txt"), ZemkoXferDone);
    EXPECT_EQ(ReadFile(dirs.card() / "Grüße.txt"), Pattern(50));
    ASSERT_EQ(ZemkoGet(client(), "grüße.txt", 0, nullptr, (dirs.local() / "out").c_str()), ZemkoXferDone);
    EXPECT_EQ(ReadFile(dirs.local() / "out"), Pattern(50));
    // Without a local destination the file keeps its name and lands in the current directory.
    std::string here = std::string("Übung-") + (robust() ? "r" : "p") + ".txt";
    WriteFile(dirs.card() / here, Pattern(60));
    ASSERT_EQ(ZemkoGet(client(), here.c_str(), 0, nullptr, nullptr), ZemkoXferDone);
    EXPECT_EQ(ReadFile(here), Pattern(60));
    fs::remove(here);
}

TEST_P(TransferTest, SendDestinationsAndWildcards) {
    fs::create_directories(dirs.card() / "APPS");
    WriteFile(dirs.local() / "one.dat", Pattern(100, 1));
    WriteFile(dirs.local() / "two.dat", Pattern(200, 2));
    WriteFile(dirs.local() / "skip.txt", Pattern(300, 3));
    // A directory destination: the files go there, and the remote directory is restored.
    ASSERT_EQ(ZemkoSend(client(), Local("*.dat").c_str(), 0, nullptr, "C:\\apps\\FIRST.DAT"), ZemkoXferDone);
    EXPECT_EQ(ReadFile(dirs.card() / "APPS" / "FIRST.DAT"), Pattern(100, 1));
    EXPECT_EQ(ReadFile(dirs.card() / "APPS" / "two.dat"), Pattern(200, 2));
    EXPECT_FALSE(fs::exists(dirs.card() / "APPS" / "skip.txt"));
    char pwd[300];
    ASSERT_EQ(ZemkoPwd(client(), pwd), 0);
    EXPECT_STREQ(pwd, "C:\\>");
    // A bare name keeps the remote directory; a missing directory is a bad destination.
    ASSERT_EQ(ZemkoCd(client(), "apps"), 0);
    ASSERT_EQ(ZemkoSend(client(), Local("one.dat").c_str(), 0, nullptr, "BARE.DAT"), ZemkoXferDone);
    EXPECT_TRUE(fs::exists(dirs.card() / "APPS" / "BARE.DAT"));
    EXPECT_EQ(ZemkoSend(client(), Local("one.dat").c_str(), 0, nullptr, "C:\\missing\\X.DAT"),
              ZemkoErrBadDest);
    EXPECT_EQ(ZemkoSend(client(), Local("none.*").c_str(), 0, nullptr, nullptr), ZemkoErrFailed);
}

INSTANTIATE_TEST_SUITE_P(Modes, TransferTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &mode) {
                             return mode.param ? "Robust" : "Plain";
                         });

}  // namespace

namespace {

// A raw peer pushes an empty file in plain mode: with its name block first, or straight to the end
// bytes after the size. The server takes both and creates the empty file.
TEST(EmptyPlainPush, ServerAcceptsBothForms) {
    for (bool nameBlock : {true, false}) {
        SCOPED_TRACE(nameBlock ? "name block" : "end bytes only");
        Dirs dirs;
        linktest::Pty pty;
        linktest::PortMap map("COM4=" + pty.path());
        linktest::Block block;
        ASSERT_EQ(ZemkoInit(block.ctx(), 4, -1, 1000, nullptr, 0), 0);
        char why[128];
        ASSERT_EQ(ZemkoServeRoots(block.ctx(), dirs.roots().c_str(), why, sizeof why), 0) << why;

        pty.Write(
            linktest::B(std::string("\x1bXF\x01"
                                    "EMPTY.TXT",
                                    14)));
        EXPECT_EQ(pty.Read(1), linktest::B({0xFF}));  // request accepted
        pty.Write(linktest::B({0, 0, 0, 0}));
        if (nameBlock) {
            std::vector<uint8_t> data = zemko::NameBlockData("EMPTY.TXT", 0);
            pty.Write(zemko::EncodePlainBlock(data.data(), data.size(), true));
            EXPECT_EQ(pty.Read(1), linktest::B({0xFF}));  // name block taken
        }
        pty.Write(linktest::B({0, 0}));
        EXPECT_EQ(pty.Read(1), linktest::B({0x00}));  // end of data acknowledged
        for (int i = 0; i < 100 && !fs::exists(dirs.card() / "EMPTY.TXT"); ++i) usleep(10000);
        ASSERT_TRUE(fs::exists(dirs.card() / "EMPTY.TXT"));
        EXPECT_EQ(fs::file_size(dirs.card() / "EMPTY.TXT"), 0u);
    }
}

// Mode 0 (the "normal" send) is not implemented in plain mode: the server says so and ends.
TEST(PlainModeZero, FailsWithTheNotImplementedText) {
    Dirs dirs;
    WriteFile(dirs.card() / "FILE.TXT", Pattern(10));
    linktest::Pty pty;
    linktest::PortMap map("COM5=" + pty.path());
    linktest::Block block;
    ASSERT_EQ(ZemkoInit(block.ctx(), 5, -1, 1000, linktest::Recorder::Callback, linktest::kAllTexts), 0);
    char why[128];
    ASSERT_EQ(ZemkoServeRoots(block.ctx(), dirs.roots().c_str(), why, sizeof why), 0) << why;
    linktest::Recorder::Get().Clear();
    pty.Write(
        linktest::B(std::string("\x1bXF\x00"
                                "FILE.TXT",
                                13)));
    EXPECT_EQ(pty.Read(3), linktest::B({0xFF, 0xFF, 0x02}));  // accepted, a file follows, end
    EXPECT_TRUE(linktest::Recorder::Get().WaitFor(ZemkoOutTransfer,
                                                  "***** 'FILE_SEND_NORMAL' NOT IMPLEMENTED *****"));
    EXPECT_TRUE(linktest::Recorder::Get().WaitFor(ZemkoOutTransfer, ": Transfer aborted"));
}

// The older push variant (mode 3): every block is followed by two bytes, answered 0x00, and by the
// size still to come.
TEST(OlderPushVariant, BlocksWithTheirOwnSizes) {
    Dirs dirs;
    linktest::Pty pty;
    linktest::PortMap map("COM7=" + pty.path());
    linktest::Block block;
    ASSERT_EQ(ZemkoInit(block.ctx(), 7, -1, 1000, nullptr, 0), 0);
    char why[128];
    ASSERT_EQ(ZemkoServeRoots(block.ctx(), dirs.roots().c_str(), why, sizeof why), 0) << why;
    Bytes data = Pattern(1500);
    pty.Write(
        linktest::B(std::string("\x1bXF\x03"
                                "OLD.BIN",
                                12)));
    EXPECT_EQ(pty.Read(1), linktest::B({0xFF}));
    for (size_t at = 0; at < data.size(); at += 1024) {
        uint32_t left = static_cast<uint32_t>(data.size() - at);
        pty.Write(linktest::B({static_cast<int>(left & 0xFF), static_cast<int>(left >> 8), 0, 0}));
        size_t count = std::min<size_t>(1024, left);
        pty.Write(zemko::EncodePlainBlock(data.data() + at, count, false));
        pty.Write(linktest::B({0, 0}));
        EXPECT_EQ(pty.Read(1), linktest::B({0x00}));
    }
    for (int i = 0; i < 100 && !fs::exists(dirs.card() / "OLD.BIN"); ++i) usleep(10000);
    EXPECT_EQ(ReadFile(dirs.card() / "OLD.BIN"), data);
    EXPECT_TRUE(pty.Drain(100).empty());
}

}  // namespace
