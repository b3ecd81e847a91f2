// Robust mode: packet bytes on the line, retransmission of corrupted and unacknowledged packets,
// duplicates, retry limits, aborts carried to the peer, and negotiation between two contexts.
#include <future>

#include "link_harness.h"

using namespace linktest;

namespace {

// One context whose packet layer is driven directly; the test plays the peer with its own bytes.
class RobustTest : public ::testing::Test {
  protected:
    RobustTest() : map_("COM3=" + pty_.path()) {
        Recorder::Get().Clear();
        EXPECT_EQ(ZemkoInit(block_.ctx(), 3, -1, 400, Recorder::Callback, kAllTexts), ZemkoOk);
        ZemkoDisableRobust(block_.ctx(), 1);  // no negotiation: the test sets the mode itself
        EXPECT_EQ(zemko::OpBegin(block_.ctx()), ZemkoOk);
        ctx()->robustState = 1;
    }
    ~RobustTest() override { zemko::OpEnd(ctx()); }
    ZemkoContext *ctx() { return block_.ctx(); }

    Pty pty_;
    PortMap map_;
    Block block_;
};

TEST(LinkCrc, MatchesThePublishedCheckValues) {
    const std::string digits = "123456789";
    const auto *data = reinterpret_cast<const uint8_t *>(digits.data());
    EXPECT_EQ(zemko::CrcCcittFalse(data, digits.size()), 0x29B1);
    EXPECT_EQ(zemko::CrcXmodem(data, digits.size()), 0x31C3);
    for (int i = 0; i < 256; ++i) {
        const uint8_t byte = static_cast<uint8_t>(i);
        ASSERT_EQ(zemko::kCrcTable[i], BitCrc({byte}, 0)) << i;
    }
}

TEST_F(RobustTest, DataPacketAndAcknowledgementBytes) {
    auto sent =
        std::async(std::launch::async, [&] { return zemko::SendDataPacket(ctx(), B("A").data(), 1); });
    EXPECT_EQ(pty_.Read(7), B({0x95, 0x00, 0x41, 0x95, 0x02, 0x23, 0xD2}));
    pty_.Write(B({0x95, 0x04, 0x74, 0xA1}));
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(ctx()->txSeq, 1);

    // The receiving side: it delivers 'A' and acknowledges with the same four bytes.
    auto got = std::async(std::launch::async, [&] {
        uint8_t byte = 0;
        return zemko::PacketReadByte(ctx(), &byte, false, 400) ? byte : 0;
    });
    pty_.Write(B({0x95, 0x00, 0x41, 0x95, 0x02, 0x23, 0xD2}));
    EXPECT_EQ(got.get(), 'A');
    EXPECT_EQ(pty_.Read(4), B({0x95, 0x04, 0x74, 0xA1}));
}

TEST_F(RobustTest, PendingAbortTurnsTheNextSendIntoAnAbortDataPacket) {
    // A transfer is under way: the peer has acknowledged a packet.
    auto first =
        std::async(std::launch::async, [&] { return zemko::SendDataPacket(ctx(), B("data").data(), 4); });
    EXPECT_EQ(pty_.Read(DataPacket(0, B("data")).size()), DataPacket(0, B("data")));
    pty_.Write(AckPacket(0));
    ASSERT_TRUE(first.get());

    ZemkoAbort(ctx());
    auto sent =
        std::async(std::launch::async, [&] { return zemko::SendDataPacket(ctx(), B("data").data(), 4); });
    Bytes expected{0x95, 0x01, 0x20, 0x95, 0x03, ZemkoAbortExternal};
    PutCrc(expected, BitCrc({0x01, 0x20, 0x03, ZemkoAbortExternal}));
    EXPECT_EQ(pty_.Read(expected.size()), expected);
    pty_.Write(AckPacket(1));  // the peer confirms with a plain acknowledgement
    EXPECT_FALSE(sent.get());
    EXPECT_EQ(ctx()->opFailed.load(), 1);
    EXPECT_EQ(ctx()->abortType.load(), ZemkoAbortExternal);
    EXPECT_FALSE(zemko::SendDataPacket(ctx(), B("more").data(), 4));  // nothing more goes out
    const Bytes rest = pty_.Drain(100);
    EXPECT_TRUE(rest.empty()) << ::testing::PrintToString(rest);
}

TEST_F(RobustTest, PeerAbortDataPacketIsAcknowledgedAndRecordedAsThePeers) {
    auto got = std::async(std::launch::async, [&] {
        uint8_t byte = 0;
        return zemko::PacketReadByte(ctx(), &byte, false, 1000);
    });
    Bytes packet{0x95, 0x00, 0x20, 0x95, 0x03, ZemkoAbortVolumeFull};
    PutCrc(packet, BitCrc({0x00, 0x20, 0x03, ZemkoAbortVolumeFull}));
    pty_.Write(packet);
    EXPECT_FALSE(got.get());
    EXPECT_EQ(pty_.Read(4), AckPacket(0));
    EXPECT_EQ(ctx()->abortType.load(), 0x80 | ZemkoAbortVolumeFull);
    EXPECT_TRUE(zemko::AbortPending(ctx()));
    EXPECT_EQ(ctx()->opFailed.load(), 1);
}

TEST_F(RobustTest, FrameBytesOfPayloadAndChecksumAreDoubled) {
    // Find a one-byte payload whose CRC has a 0x95 byte, so both kinds of doubling are seen.
    int crcCase = -1;
    for (int b = 0; b < 256 && crcCase < 0; ++b) {
        const uint16_t crc = BitCrc({0x00, 0x43, static_cast<uint8_t>(b), 0x02});
        if ((crc & 0xFF) == 0x95 || (crc >> 8) == 0x95)
            crcCase = b;
    }
    ASSERT_GE(crcCase, 0);
    const Bytes payloads[] = {B({0x95}), B({0x41, 0x95, 0x95, 0x42}), B({0x43, crcCase})};
    uint8_t seq = 0;
    for (const Bytes &payload : payloads) {
        const Bytes expected = DataPacket(seq, payload);
        auto sent = std::async(std::launch::async,
                               [&] { return zemko::SendDataPacket(ctx(), payload.data(), payload.size()); });
        EXPECT_EQ(pty_.Read(expected.size()), expected);
        pty_.Write(AckPacket(seq));
        EXPECT_TRUE(sent.get());
        seq ^= 1;
    }
}

TEST_F(RobustTest, CorruptedPacketIsIgnoredAndTheRepeatIsAccepted) {
    auto got = std::async(std::launch::async, [&] {
        std::string text;
        uint8_t byte = 0;
        while (text.size() < 2 && zemko::PacketReadByte(ctx(), &byte, false, 1500))
            text.push_back(static_cast<char>(byte));
        return text;
    });
    Bytes broken = DataPacket(0, B("ok"));
    broken[2] ^= 0x20;  // a flipped payload bit
    pty_.Write(broken);
    // Had the broken packet been taken, "Ok" would be delivered, and the good one would be a
    // duplicate: acknowledged, not delivered.
    Bytes noise = B("line noise");  // bytes outside a packet are ignored
    pty_.Write(noise);
    pty_.Write(DataPacket(0, B("ok")));
    EXPECT_EQ(got.get(), "ok");
    EXPECT_EQ(pty_.Read(4), AckPacket(0));
}

TEST_F(RobustTest, DuplicateIsDeliveredOnceAndAcknowledgedTwice) {
    auto got = std::async(std::launch::async, [&] {
        std::string text;
        uint8_t byte = 0;
        while (text.size() < 2 && zemko::PacketReadByte(ctx(), &byte, false, 1500))
            text.push_back(static_cast<char>(byte));
        return text;
    });
    pty_.Write(DataPacket(0, B("A")));
    EXPECT_EQ(pty_.Read(4), AckPacket(0));
    pty_.Write(DataPacket(0, B("A")));  // as if the acknowledgement had been lost
    EXPECT_EQ(pty_.Read(4), AckPacket(0));
    pty_.Write(DataPacket(1, B("B")));
    EXPECT_EQ(got.get(), "AB");
    EXPECT_EQ(pty_.Read(4), AckPacket(1));
}

TEST_F(RobustTest, UnacknowledgedPacketIsSentAgainAndAWrongAckIsIgnored) {
    auto sent =
        std::async(std::launch::async, [&] { return zemko::SendDataPacket(ctx(), B("Z").data(), 1); });
    const Bytes packet = DataPacket(0, B("Z"));
    EXPECT_EQ(pty_.Read(packet.size()), packet);
    pty_.Write(AckPacket(1));                     // the wrong sequence bit
    EXPECT_EQ(pty_.Read(packet.size()), packet);  // repeated after the acknowledgement wait
    pty_.Write(AckPacket(0));
    EXPECT_TRUE(sent.get());
}

TEST_F(RobustTest, RetriesRunOutIntoLinkLost) {
    // (With 6000 ms or more there are 3 attempts; that case needs 9 s of silence and is left out.)
    const struct {
        int32_t timeoutMs;
        size_t attempts;
    } cases[] = {{400, 6}, {200, 6}};
    for (const auto &c : cases) {
        ctx()->timeoutMs = c.timeoutMs;
        ctx()->robustState = 1;
        ctx()->abortType.store(0);
        ctx()->opFailed.store(0);
        zemko::ClearFlag(ctx(), zemko::kFlagAbortPending);
        Recorder::Get().Clear();
        const Bytes packet = DataPacket(ctx()->txSeq, B("q"));
        auto sent =
            std::async(std::launch::async, [&] { return zemko::SendDataPacket(ctx(), B("q").data(), 1); });
        size_t seen = 0;
        while (pty_.Read(packet.size(), c.timeoutMs) == packet) ++seen;
        EXPECT_FALSE(sent.get());
        EXPECT_EQ(seen, c.attempts) << "time-out " << c.timeoutMs;
        EXPECT_EQ(ctx()->robustState, 0);
        EXPECT_EQ(ctx()->abortType.load(), ZemkoAbortLinkLost);
        EXPECT_EQ(ctx()->opFailed.load(), 1);
        EXPECT_TRUE(Recorder::Get().Has(ZemkoOutSession, "Communication was interrupted."));
    }
}

// Two contexts joined through their masters, both driven at the packet layer.
class RobustPairTest : public ::testing::Test {
  protected:
    RobustPairTest() : map_("COM3=" + aPty_.path() + ";COM4=" + bPty_.path()), bridge_(aPty_, bPty_) {
        Recorder::Get().Clear();
        EXPECT_EQ(ZemkoInit(a_.ctx(), 3, -1, 400, Recorder::Callback, kAllTexts), ZemkoOk);
        EXPECT_EQ(ZemkoInit(b_.ctx(), 4, -1, 400, Recorder::Callback, kAllTexts), ZemkoOk);
    }
    void TakeBoth() {
        for (ZemkoContext *ctx : {a(), b()}) {
            ZemkoDisableRobust(ctx, 1);
            ASSERT_EQ(zemko::OpBegin(ctx), ZemkoOk);
            ctx->robustState = 1;
        }
    }
    ZemkoContext *a() { return a_.ctx(); }
    ZemkoContext *b() { return b_.ctx(); }

    Pty aPty_, bPty_;
    PortMap map_;
    Bridge bridge_;
    Block a_, b_;
};

// Reads bytes until the packet layer stops delivering them.
std::future<size_t> ReceiveAll(ZemkoContext *ctx) {
    return std::async(std::launch::async, [ctx] {
        size_t n = 0;
        uint8_t byte = 0;
        while (zemko::PacketReadByte(ctx, &byte, false, 2000)) ++n;
        return n;
    });
}

TEST_F(RobustPairTest, AbortDuringASendReachesThePeerAsAnAbortPacket) {
    TakeBoth();
    auto received = ReceiveAll(b());
    std::atomic<int> packets{0};
    auto sent = std::async(std::launch::async, [&] {
        const std::string chunk(300, 'd');
        while (zemko::SendDataPacket(a(), reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size()))
            ++packets;
    });
    while (packets.load() < 3) std::this_thread::yield();
    EXPECT_EQ(ZemkoAbort(a()), ZemkoOk);
    sent.get();
    EXPECT_GE(received.get(), 3u * 300u);
    EXPECT_EQ(a()->abortType.load(), ZemkoAbortExternal);         // its own
    EXPECT_EQ(b()->abortType.load(), 0x80 | ZemkoAbortExternal);  // the peer's, marked
    EXPECT_EQ(b()->opFailed.load(), 1);
    EXPECT_TRUE(zemko::AbortPending(b()));
    EXPECT_EQ(a()->opFailed.load(), 1);
    // After the abort nothing more is sent in the operation.
    EXPECT_FALSE(zemko::SendDataPacket(a(), B("x").data(), 1));
    EXPECT_FALSE(zemko::SendControlPacket(b(), 0));
}

TEST_F(RobustPairTest, ReceiverFailureAnswersWithAnAbortAndKeepsItsOwnType) {
    TakeBoth();
    auto received = std::async(std::launch::async, [&] {
        uint8_t byte = 0;
        size_t n = 0;
        while (zemko::PacketReadByte(b(), &byte, false, 2000)) {
            if (++n == 10)
                zemko::SignalAbort(b(), ZemkoAbortVolumeFull);  // a local write failed
        }
        return n;
    });
    bool refused = false;
    for (int i = 0; i < 40 && !refused; ++i) {
        zemko::SendDataPacket(a(), B("0123456789").data(), 10);
        refused = a()->opFailed.load() != 0;
    }
    received.get();
    EXPECT_TRUE(refused);
    EXPECT_EQ(a()->abortType.load(), 0x80 | ZemkoAbortVolumeFull);
    EXPECT_EQ(b()->abortType.load(), ZemkoAbortVolumeFull);
    EXPECT_EQ(b()->opFailed.load(), 1);
}

TEST_F(RobustPairTest, NegotiationBringsBothSidesIntoRobustModeAgainAndAgain) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(zemko::OpBegin(a()), ZemkoOk) << round;
        EXPECT_EQ(a()->robustState, 1) << round;
        zemko::OpEnd(a());
    }
    ASSERT_TRUE(Recorder::Get().WaitFor(ZemkoOutDiagnostics, "Entered Robust Mode"));
    EXPECT_EQ(b()->robustState, 1);
    EXPECT_EQ(a()->abortType.load(), 0);
    EXPECT_EQ(b()->abortType.load(), 0);
}

TEST(LinkNegotiation, SilentPeerMeansRefusedAndOperationsGoOnPlainly) {
    Pty pty;
    PortMap map("COM3=" + pty.path());
    Block block;
    Recorder::Get().Clear();
    ASSERT_EQ(ZemkoInit(block.ctx(), 3, -1, 100, Recorder::Callback, kAllTexts), ZemkoOk);
    ASSERT_EQ(zemko::OpBegin(block.ctx()), ZemkoOk);  // the refused negotiation is no failure
    EXPECT_EQ(block.ctx()->robustState, -1);
    EXPECT_EQ(block.ctx()->abortType.load(), 0);
    EXPECT_EQ(block.ctx()->opFailed.load(), 0);
    EXPECT_FALSE(zemko::AbortPending(block.ctx()));
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutDiagnostics, "Failed to enter Robust Mode"));
    const Bytes line = pty.Drain(100);
    ASSERT_GE(line.size(), 3u);
    EXPECT_EQ(Bytes(line.begin(), line.begin() + 3), B("\x1b"
                                                       "RB"));
    zemko::OpEnd(block.ctx());
    // Refused once: the next operation does not try again.
    ASSERT_EQ(zemko::OpBegin(block.ctx()), ZemkoOk);
    EXPECT_TRUE(pty.Drain(100).empty());
    zemko::OpEnd(block.ctx());
    EXPECT_EQ(ZemkoNegotiate(block.ctx()), ZemkoErrNoRobust);
}

}  // namespace
