// Port layer: read time-outs, aborts of pending reads, the idle callback, and the hand-over of the
// port between the reader thread and a running operation.
#include "link_harness.h"

#include <sys/ioctl.h>

using namespace linktest;

namespace {

class PortTest : public ::testing::Test {
  protected:
    PortTest() : map_("COM3=" + pty_.path()) {
        Recorder::Get().Clear();
        EXPECT_EQ(ZemkoInit(block_.ctx(), 3, -1, 300, Recorder::Callback, kAllTexts), ZemkoOk);
        ZemkoDisableRobust(block_.ctx(), 1);
        Recorder::Get().Clear();
    }
    // Takes the port as an operation does, so the reader thread stays away.
    void Take() { ASSERT_EQ(zemko::OpBegin(block_.ctx()), ZemkoOk); }
    ZemkoContext *ctx() { return block_.ctx(); }

    Pty pty_;
    PortMap map_;
    Block block_;
};

std::atomic<int> gIdleCalls{0};
std::atomic<int32_t> gIdleAnswer{0};
std::atomic<int32_t> gIdleTimeoutSeen{0};

int32_t CountingIdle(ZemkoContext *, uint32_t, int32_t timeout) {
    ++gIdleCalls;
    gIdleTimeoutSeen.store(timeout);
    return gIdleAnswer.load();
}

// A read that waits starts its wait with the idle callback; one that does not, never calls it.
TEST_F(PortTest, ReadWithoutWaitReturnsAtOnceAndSaysNothing) {
    ASSERT_EQ(ZemkoIdleEnable(ctx(), CountingIdle), ZemkoOk);
    Take();
    gIdleAnswer = 1;
    gIdleCalls = 0;
    uint8_t buf[8];
    EXPECT_EQ(zemko::ComReadDirect(ctx(), 0, buf, sizeof buf), 0u);
    EXPECT_EQ(gIdleCalls.load(), 0);  // no wait began
    EXPECT_FALSE(Recorder::Get().Has(0, "Timeout error"));

    pty_.Write("ab");
    EXPECT_EQ(zemko::ComReadDirect(ctx(), 500, buf, 2), 2u);  // waits for what is coming
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 2), "ab");
}

TEST_F(PortTest, ReadThatTimesOutReturnsAfterItsTimeAndSaysSo) {
    Take();
    uint8_t buf[4];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zemko::ComReadDirect(ctx(), 250, buf, sizeof buf), 0u);
    const long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 240);
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutDiagnostics, "Timeout error in ComReadDirect()"));

    // A short read returns what came.
    pty_.Write("x");
    EXPECT_EQ(zemko::ComReadDirect(ctx(), 250, buf, sizeof buf), 1u);
}

TEST_F(PortTest, AbortEndsAPendingReadAtOnceUntilThePeerWasHeard) {
    Take();
    uint8_t buf[4];
    // The abort comes first, bytes a second later: a read still waiting would take them.
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ZemkoAbort(ctx());
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        pty_.Write("late");
    });
    EXPECT_EQ(zemko::ComReadDirect(ctx(), 20000, buf, sizeof buf), 0u);
    aborter.join();
    for (int i = 0; i < 2000 && zemko::ComQueued(ctx()) < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    zemko::ComPurge(ctx());
    EXPECT_FALSE(Recorder::Get().Has(0, "Timeout error"));
    EXPECT_EQ(ctx()->abortType.load(), ZemkoAbortExternal);
    zemko::OpEnd(ctx());

    // Once a byte came from the peer, the same abort lets the read run to its time-out.
    Take();
    pty_.Write("p");
    ASSERT_EQ(zemko::ComReadDirect(ctx(), 500, buf, 1), 1u);
    ZemkoAbort(ctx());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zemko::ComReadDirect(ctx(), 300, buf, sizeof buf), 0u);
    EXPECT_GE(ElapsedMs(start), 290);
}

TEST_F(PortTest, IdleCallbackPollsUntilItAsksToBlock) {
    ASSERT_EQ(ZemkoIdleEnable(ctx(), CountingIdle), ZemkoOk);
    Take();
    uint8_t buf[1];
    gIdleCalls = 0;
    gIdleAnswer = 0;
    EXPECT_EQ(zemko::ComReadDirect(ctx(), 400, buf, 1), 0u);
    EXPECT_GE(gIdleCalls.load(), 3);  // called again and again during the wait
    EXPECT_EQ(gIdleTimeoutSeen.load(), 400);

    gIdleCalls = 0;
    gIdleAnswer = 1;
    EXPECT_EQ(zemko::ComReadDirect(ctx(), 300, buf, 1), 0u);
    EXPECT_EQ(gIdleCalls.load(), 1);  // once per read, then the wait blocks
    EXPECT_TRUE(zemko::ComWriteDirect(ctx(), "w", 1));
    EXPECT_EQ(gIdleCalls.load(), 2);
    zemko::OpEnd(ctx());

    // The reader thread's waits (an argument that never ends) do not call it.
    gIdleCalls = 0;
    gIdleAnswer = 0;
    pty_.Write(
        "\x1b"
        "EBo");
    EXPECT_TRUE(Recorder::Get().WaitFor(ZemkoOutReply, "Could not read argument"));
    EXPECT_EQ(gIdleCalls.load(), 0);
    EXPECT_EQ(ZemkoIdleEnable(ctx(), nullptr), ZemkoOk);
}

TEST_F(PortTest, ReaderServesWhileIdleButNeverTakesBytesOfARunningOperation) {
    // Idle: the reader thread parses the peer's command and answers it.
    pty_.Write(
        "\x1b"
        "EBon!");
    EXPECT_TRUE(Recorder::Get().WaitFor(ZemkoOutReply, "Echoback = on"));
    const Bytes answer = pty_.Drain();
    const std::string text(answer.begin(), answer.end());
    EXPECT_NE(text.find("\n\rEchoback = on"), std::string::npos);
    EXPECT_EQ(text.back(), ';');  // the prompt ends the answer

    // An operation owns the port: the same bytes are its own to read.
    Take();
    Recorder::Get().Clear();
    pty_.Write(
        "\x1b"
        "DD");
    uint8_t buf[3];
    EXPECT_EQ(zemko::ComReadDirect(ctx(), 1000, buf, 3), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3),
              "\x1b"
              "DD");
    EXPECT_FALSE(Recorder::Get().Has(ZemkoOutEcho, "D"));
    EXPECT_EQ(ZemkoIdleEnable(ctx(), nullptr), ZemkoErrBusy);
    zemko::OpEnd(ctx());

    // Given back, the reader serves again.
    pty_.Write(
        "\x1b"
        "DD");
    EXPECT_TRUE(Recorder::Get().WaitFor(ZemkoOutReply, "Argument delimiter is: !"));
}

TEST_F(PortTest, HandOverBetweenReaderAndOperationsHoldsRoundAfterRound) {
    for (int round = 0; round < 20; ++round) {
        Take();
        pty_.Write(
            "\x1b"
            "DD");
        uint8_t buf[3];
        ASSERT_EQ(zemko::ComReadDirect(ctx(), 1000, buf, 3), 3u) << round;
        zemko::OpEnd(ctx());
        pty_.Write(
            "\x1b"
            "DD");  // served by the reader between the operations
        // The next operation may begin while the reader is still answering: it waits its turn.
        ASSERT_TRUE(Recorder::Get().WaitFor(ZemkoOutReply, "Argument delimiter is: !")) << round;
        Recorder::Get().Clear();
    }
    EXPECT_FALSE(Recorder::Get().Has(ZemkoOutEcho, "D"));
}

// The line's other end goes away: the reader leaves the dead port alone, so operations on it fail
// as a lost line, never as a port that someone else holds.
TEST_F(PortTest, HungUpLineFailsOperationsButNeverAsBusy) {
    const int devNull = open("/dev/null", O_RDWR);
    ASSERT_GE(devNull, 0);
    ASSERT_GE(dup2(devNull, pty_.master()), 0);  // hangs up; the harness closes the stand-in later
    close(devNull);
    for (int round = 0; round < 20; ++round) ASSERT_EQ(ZemkoPing(ctx()), ZemkoErrFailed) << round;
}

TEST_F(PortTest, ClosingEndsTheReaderEvenWhileThePeerTalks) {
    std::atomic<bool> stop{false};
    std::thread talker([&] {
        while (!stop.load()) {
            pty_.Write(
                "\x1b"
                "DD");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_TRUE(Recorder::Get().WaitFor(ZemkoOutReply, "Argument delimiter"));
    EXPECT_EQ(ZemkoExit(ctx(), 0), ZemkoOk);
    EXPECT_TRUE(block_.AllZero());
    stop = true;
    talker.join();
}

// Waits until `n` bytes are waiting on the port (the pty hands written bytes over a moment later).
bool WaitQueued(ZemkoContext *ctx, size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (zemko::ComQueued(ctx) < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return zemko::ComQueued(ctx) == n;
}

// One read takes everything queued; what the caller did not ask for stays input for the next
// read, and is dropped by a purge like the device's own queue.
TEST_F(PortTest, BytesReadAheadAreQueuedInputUntilTakenOrPurged) {
    ASSERT_EQ(ZemkoIdleEnable(ctx(), CountingIdle), ZemkoOk);
    Take();
    pty_.Write("abcdef");
    ASSERT_TRUE(WaitQueued(ctx(), 6));
    uint8_t buf[4];
    ASSERT_EQ(zemko::ComReadDirect(ctx(), 500, buf, 1), 1u);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(zemko::ComQueued(ctx()), 5u);

    // Served from what was read ahead: no wait begins, however long the time-out.
    gIdleAnswer = 1;
    gIdleCalls = 0;
    ASSERT_EQ(zemko::ComReadDirect(ctx(), 5000, buf, 2), 2u);
    EXPECT_EQ(gIdleCalls.load(), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 2), "bc");
    ASSERT_EQ(zemko::ComReadDirect(ctx(), 0, buf, 1), 1u);
    EXPECT_EQ(buf[0], 'd');

    zemko::ComPurge(ctx());
    EXPECT_EQ(zemko::ComQueued(ctx()), 0u);
    EXPECT_EQ(zemko::ComReadDirect(ctx(), 0, buf, 1), 0u);
    pty_.Write("z");
    ASSERT_EQ(zemko::ComReadDirect(ctx(), 500, buf, 1), 1u);
    EXPECT_EQ(buf[0], 'z');  // not a byte from before the purge

    // Closing with bytes still read ahead leaves nothing behind (the leak checker watches).
    pty_.Write("left over");
    ASSERT_TRUE(WaitQueued(ctx(), 9));
    ASSERT_EQ(zemko::ComReadDirect(ctx(), 500, buf, 1), 1u);
    zemko::OpEnd(ctx());
    EXPECT_EQ(ZemkoExit(ctx(), 0), ZemkoOk);
    EXPECT_TRUE(block_.AllZero());
}

// An operation that read ahead past its own bytes gives the rest to the reader with the port.
TEST_F(PortTest, ReaderServesACommandThatAnOperationReadAhead) {
    Take();
    pty_.Write(
        "x\x1b"
        "DD");
    ASSERT_TRUE(WaitQueued(ctx(), 4));
    uint8_t byte = 0;
    ASSERT_EQ(zemko::ComReadDirect(ctx(), 500, &byte, 1), 1u);
    EXPECT_EQ(byte, 'x');
    EXPECT_FALSE(Recorder::Get().Has(ZemkoOutReply, "Argument delimiter"));
    zemko::OpEnd(ctx());  // nothing more arrives on the device: the command waits read ahead
    EXPECT_TRUE(Recorder::Get().WaitFor(ZemkoOutReply, "Argument delimiter is: !"));
    Settle(ctx());
    EXPECT_EQ(zemko::ComQueued(ctx()), 0u);
}

// The idle callback is for waits on an empty input queue: bytes read ahead are input.
TEST_F(PortTest, IdleCallbackIsNotCalledWhileBytesAreReadAhead) {
    ASSERT_EQ(ZemkoIdleEnable(ctx(), CountingIdle), ZemkoOk);
    Take();
    gIdleAnswer = 0;
    pty_.Write("ab");
    ASSERT_TRUE(WaitQueued(ctx(), 2));
    uint8_t byte = 0;
    ASSERT_EQ(zemko::ComReadDirect(ctx(), 500, &byte, 1), 1u);
    gIdleCalls = 0;
    EXPECT_TRUE(zemko::ComWriteDirect(ctx(), "w", 1));
    ASSERT_EQ(zemko::ComReadDirect(ctx(), 500, &byte, 1), 1u);
    EXPECT_EQ(byte, 'b');
    EXPECT_EQ(gIdleCalls.load(), 0);
    EXPECT_TRUE(zemko::ComWriteDirect(ctx(), "w", 1));  // the queue is empty now
    EXPECT_EQ(gIdleCalls.load(), 1);
    zemko::OpEnd(ctx());
    EXPECT_EQ(ZemkoIdleEnable(ctx(), nullptr), ZemkoOk);
}

// The port is claimed exclusively while open, and the claim goes with it: a descriptor that another
// program keeps on the device (an emulated handheld holds its slave) would else refuse every later
// open by a user who is not root.
TEST_F(PortTest, ExclusiveClaimEndsWhenThePortCloses) {
    int exclusive = 0;
    ASSERT_EQ(ioctl(pty_.slave(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    ZemkoExit(ctx(), 0);
    ASSERT_EQ(ioctl(pty_.slave(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
}

TEST_F(PortTest, OpeningAnOpenPortIsRefusedWithoutTouchingIt) {
    EXPECT_EQ(zemko::ComOpen(ctx()), ZemkoErrPortInUse);
    EXPECT_EQ(ZemkoDirect(ctx(), "ok", 0), ZemkoOk);
    EXPECT_EQ(pty_.Read(2), B("ok"));
}

}  // namespace

namespace {

// Waits until a reader thread has ended a session for the peer (and cleared its block).
bool WaitForPeerEnd(uint32_t before) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (zemko::gSessionsEndedByPeer.load() == before && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    return zemko::gSessionsEndedByPeer.load() != before;
}

TEST_F(PortTest, PeerExitEndsTheSessionFromTheReaderThread) {
    const uint32_t before = zemko::gSessionsEndedByPeer.load();
    pty_.Write(
        "\x1b"
        "EX");
    ASSERT_TRUE(WaitForPeerEnd(before));
    EXPECT_TRUE(block_.AllZero());
    EXPECT_EQ(Recorder::Get().Count(ZemkoOutSessionEnded), 1);
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutSession, "Server session terminated."));
    EXPECT_EQ(ZemkoAbort(ctx()), ZemkoErrNotInit);
}

// The exit command frees the port's buffers on the reader thread, with more bytes read ahead
// behind it: nothing may touch them afterwards (the address checker watches).
TEST_F(PortTest, PeerExitWithMoreBytesBehindItEndsTheSession) {
    const uint32_t before = zemko::gSessionsEndedByPeer.load();
    pty_.Write(
        "\x1b"
        "EX\x1b"
        "DD\x1b"
        "EBon!");
    ASSERT_TRUE(WaitForPeerEnd(before));
    EXPECT_TRUE(block_.AllZero());
    EXPECT_FALSE(Recorder::Get().Has(ZemkoOutReply, "Argument delimiter"));
}

TEST_F(PortTest, PeerExitOnlyResetsAKeptSession) {
    EXPECT_EQ(ZemkoDisableRemoteEx(ctx(), 1), 1);
    pty_.Write(
        "\x1b"
        "EBon!");
    EXPECT_TRUE(Recorder::Get().WaitFor(ZemkoOutReply, "Echoback = on"));
    pty_.Write(
        "\x1b"
        "EX");
    EXPECT_TRUE(Recorder::Get().WaitFor(ZemkoOutSessionEnded, ""));
    pty_.Drain();
    // The modes are back at their start: the answer text stays local again.
    pty_.Write(
        "\x1b"
        "DD");
    EXPECT_TRUE(Recorder::Get().WaitFor(ZemkoOutReply, "Argument delimiter is: !"));
    EXPECT_TRUE(pty_.Drain().empty());
    EXPECT_EQ(ZemkoExit(ctx(), 0), ZemkoOk);
}

}  // namespace
