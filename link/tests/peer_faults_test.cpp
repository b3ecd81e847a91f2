// A faulty or restarting peer: who holds the port while the link is idle or negotiates again,
// duplicates that must not pile up, a server that takes a new client after one was cut off, and a
// server that refuses robust mode.
#include <future>
#include <memory>

#include "xfer_harness.h"

using namespace linktest;
using xfertest::Dirs;
using xfertest::LinkPair;

namespace {

const std::vector<std::string> kNegotiationPackets = {"\n", "\x1b", "R", "K"};

// Waits until the context's reader has taken every byte queued for it and given the port back;
// with `arriving`, first until bytes written to its line have reached it.
void WaitReaderIdle(ZemkoContext *ctx, bool arriving = false) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arriving && std::chrono::steady_clock::now() < end) {
        if (zemko::ComQueued(ctx) > 0 || (ctx->flags.load() & zemko::kFlagBusy))
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    while (std::chrono::steady_clock::now() < end) {
        if (zemko::ComQueued(ctx) == 0 && !(ctx->flags.load() & zemko::kFlagBusy))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the reader did not settle";
}

size_t CountOf(const Bytes &haystack, const Bytes &needle) {
    size_t n = 0;
    for (size_t at = 0; at + needle.size() <= haystack.size(); ++at)
        n += std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(at));
    return n;
}

TEST(LinkPeerFaults, EachRepeatedNegotiationPutsExactlyItsFourPacketsOnTheWire) {
    Dirs dirs;
    LinkPair link(true, dirs.roots(), 1000);
    for (int round = 0; round < 12; ++round) {
        link.tap().Clear();
        ASSERT_EQ(ZemkoNegotiate(link.client()), ZemkoOk) << round;
        const Bytes sent = link.tap().TakenBack();
        ASSERT_GE(sent.size(), 3u) << round;
        EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 3), B("\x1b"
                                                           "RB"))
            << round;
        EXPECT_EQ(xfertest::DataPayloads(sent), kNegotiationPackets) << round;
    }
    EXPECT_EQ(link.client()->robustState, 1);
    WaitReaderIdle(link.server());
    EXPECT_EQ(link.server()->robustState, 1);
    EXPECT_EQ(link.client()->abortType.load(), 0);
}

TEST(LinkPeerFaults, StrayAcknowledgementWhileIdleIsNoFailureOfAnything) {
    Dirs dirs;
    LinkPair link(true, dirs.roots(), 400);
    ASSERT_EQ(ZemkoNegotiate(link.client()), ZemkoOk);
    WaitReaderIdle(link.client());
    Recorder::Get().Clear();
    // A handheld repeats its acknowledgement after a resent packet crossed it; then one more of the
    // other sequence bit, and a lone frame byte.
    Bytes stray = AckPacket(0);
    const Bytes other = AckPacket(1);
    stray.insert(stray.end(), other.begin(), other.end());
    stray.push_back(0x95);
    link.clientLine().Write(stray);
    WaitReaderIdle(link.client(), true);
    ZemkoContext *client = link.client();
    EXPECT_FALSE(Recorder::Get().Has(0, "Communication was interrupted."));
    EXPECT_FALSE(Recorder::Get().Has(0, "Abort type"));
    EXPECT_EQ(client->abortType.load(), 0);
    EXPECT_EQ(client->opFailed.load(), 0);
    EXPECT_FALSE(zemko::AbortPending(client));
    EXPECT_EQ(client->robustState, 1);

    // The next ZemkoDirect sends its packet.
    link.tap().Clear();
    ASSERT_EQ(ZemkoDirect(client, "hello", 5), ZemkoOk);
    EXPECT_EQ(xfertest::DataPayloads(link.tap().TakenBack()), std::vector<std::string>{"hello"});

    // An external abort is reported as such.
    ASSERT_EQ(ZemkoAbort(client), ZemkoOk);
    WaitReaderIdle(client);
    uint8_t type = 0;
    int32_t fromPeer = -1;
    ASSERT_EQ(ZemkoLastAbortInfo(client, &type, &fromPeer, 0), ZemkoOk);
    EXPECT_EQ(type, ZemkoAbortExternal);
    EXPECT_EQ(fromPeer, 0);
}

// The test plays the peer of one context whose packet layer it drives directly.
class DuplicateTest : public ::testing::Test {
  protected:
    DuplicateTest() : map_("COM3=" + pty_.path()) {
        EXPECT_EQ(ZemkoInit(block_.ctx(), 3, -1, 400, Recorder::Callback, kAllTexts), ZemkoOk);
        ZemkoDisableRobust(block_.ctx(), 1);
        EXPECT_EQ(zemko::OpBegin(block_.ctx()), ZemkoOk);
        ctx()->robustState = 1;
    }
    ~DuplicateTest() override { zemko::OpEnd(ctx()); }
    ZemkoContext *ctx() { return block_.ctx(); }

    Pty pty_;
    PortMap map_;
    Block block_;
};

// 95 seq 20 95 03 type crc: the peer's answer to our abort.
Bytes AbortDataPacket(uint8_t seq, uint8_t type) {
    Bytes out{0x95, seq, 0x20, 0x95, 0x03, type};
    PutCrc(out, BitCrc({seq, 0x20, 0x03, type}));
    return out;
}

TEST_F(DuplicateTest, DuplicatesUnderAPendingAbortAreAnsweredAndDroppedWithABound) {
    const Bytes abortAnswer = {0x95, 0x03, ZemkoAbortIsDirectory};
    const struct {
        int duplicates;
        bool peerConfirms;  // the peer's abort data packet follows the duplicates
        size_t maxAnswers;  // abort answers on the line at most
    } cases[] = {{20, true, 21}, {200, false, 34}};
    for (const auto &c : cases) {
        ctx()->rxSeq = 1;
        ctx()->rxPos = ctx()->rxSize = 0;
        ctx()->abortType.store(0);
        ctx()->opFailed.store(0);
        zemko::ClearFlag(ctx(), zemko::kFlagAbortPending);
        pty_.Drain(50);
        // A file whose name is a directory: the receiver has an abort pending.
        zemko::SignalAbort(ctx(), ZemkoAbortIsDirectory);
        const Bytes packet = DataPacket(0, B("data"));
        Bytes line = packet;
        for (int i = 0; i < c.duplicates; ++i) line.insert(line.end(), packet.begin(), packet.end());
        if (c.peerConfirms) {
            const Bytes confirm = AbortDataPacket(1, ZemkoAbortIsDirectory);
            line.insert(line.end(), confirm.begin(), confirm.end());
        }
        auto answers = std::async(std::launch::async, [&] { return pty_.Drain(1500); });
        pty_.Write(line);
        uint8_t out[4] = {};
        const size_t got = zemko::PacketRead(ctx(), out, 4, false, 400);
        const Bytes wire = answers.get();
        EXPECT_EQ(got, 4u) << c.duplicates;
        EXPECT_EQ(Bytes(out, out + 4), B("data")) << c.duplicates;
        const size_t aborts = CountOf(wire, abortAnswer);
        EXPECT_GE(aborts, 1u) << c.duplicates;
        EXPECT_LE(aborts, c.maxAnswers) << c.duplicates;
        EXPECT_EQ(ctx()->abortType.load() & 0x7F, ZemkoAbortIsDirectory) << c.duplicates;
        EXPECT_EQ(ctx()->opFailed.load(), 1) << c.duplicates;
        if (c.peerConfirms) {
            EXPECT_EQ(aborts, static_cast<size_t>(c.duplicates) + 1);
        }
    }
}

// Plays a robust client at the packet level that pushes a file and is cut off after a few blocks.
void PushAndDie(const Pty &line) {
    uint8_t seq = 0;
    auto send = [&](const Bytes &payload) {
        line.Write(DataPacket(seq, payload));
        EXPECT_EQ(line.Read(4, 3000), AckPacket(seq));
        seq ^= 1;
    };
    line.Write(
        B("\x1b"
          "RB"));
    for (int byte : {0x0A, 0x1B, int{'R'}, int{'K'}}) send(B({byte}));
    send(
        B("\x1b"
          "XF\x01"));
    Bytes head = B("BIG.BIN");
    for (int v : {0, 0x80, 0x1A, 0x06, 0x00}) head.push_back(static_cast<uint8_t>(v));  // 400000 bytes
    send(head);
    for (int block = 0; block < 3; ++block) send(Bytes(1024, static_cast<uint8_t>('a' + block)));
}

// A robust client is cut off in the middle of a push; the next client, robust or plain, is served
// at its first try.
TEST(LinkPeerFaults, ServerTakesTheNextClientAtOnceAfterARobustClientWasCutOff) {
    for (bool nextRobust : {true, false}) {
        Dirs dirs;
        Pty serverLine, newLine;
        PortMap map("COM1=" + serverLine.path() + ";COM3=" + newLine.path());
        Block server, newClient;
        ASSERT_EQ(ZemkoInit(server.ctx(), 1, -1, 3000, Recorder::Callback, kAllTexts), ZemkoOk);
        char why[256];
        ASSERT_EQ(ZemkoServeRoots(server.ctx(), dirs.roots().c_str(), why, sizeof why), ZemkoOk) << why;
        PushAndDie(serverLine);

        ASSERT_EQ(ZemkoInit(newClient.ctx(), 3, -1, 1000, Recorder::Callback, kAllTexts), ZemkoOk);
        if (!nextRobust)
            ZemkoDisableRobust(newClient.ctx(), 1);
        Bridge next(newLine, serverLine);
        if (nextRobust) {
            EXPECT_EQ(ZemkoNegotiate(newClient.ctx()), ZemkoOk);
        }
        uint32_t free = 0;
        EXPECT_EQ(ZemkoGetFreeSpace(newClient.ctx(), &free, 'C'), ZemkoOk)
            << (nextRobust ? "robust" : "plain");
        EXPECT_GT(free, 0u);
        EXPECT_FALSE(std::filesystem::exists(dirs.card() / "BIG.BIN"));
        ZemkoExit(newClient.ctx(), 0);
        ZemkoExit(server.ctx(), 0);
    }
}

TEST(LinkPeerFaults, ServerWithRobustModeDisabledRefusesTheNegotiation) {
    Dirs dirs;
    LinkPair link(true, dirs.roots(), 400);
    ASSERT_EQ(ZemkoDisableRobust(link.server(), 1), ZemkoOk);
    EXPECT_EQ(ZemkoNegotiate(link.client()), ZemkoErrNoRobust);
    EXPECT_EQ(link.client()->robustState, -1);
    WaitReaderIdle(link.server());
    EXPECT_EQ(link.server()->robustState, -1);
    // The operations go on plainly.
    uint32_t free = 0;
    EXPECT_EQ(ZemkoGetFreeSpace(link.client(), &free, 'C'), ZemkoOk);
    EXPECT_GT(free, 0u);
}

}  // namespace
