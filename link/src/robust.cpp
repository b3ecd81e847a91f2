// robust.cpp - robust mode: every byte of the command layer travels in checksummed, acknowledged
// packets with a one-bit alternating sequence number, one packet in flight (stop and wait).
//
// On the line 0x95 introduces every control byte; a 0x95 of payload or checksum is doubled.
//   data          95 seq payload.. 95 02 crcLo crcHi
//   ack           95 (4+seq) crcLo crcHi
//   abort answer  95 03 type crcLo crcHi                  (instead of an acknowledgement)
//   abort data    95 seq 20 95 03 type crcLo crcHi
// The CRC (CRC-16/CCITT-FALSE) covers every byte after the first 0x95, doubled 0x95s once.
// Either end interrupts the other with an abort packet; after it no packet is sent in the operation.
#include "context.h"

#include <algorithm>
#include <cstring>

namespace zemko {

namespace {

constexpr uint8_t kFrame = 0x95;
constexpr uint8_t kEnd = 0x02;
constexpr uint8_t kAbortMark = 0x03;
constexpr uint8_t kAckBase = 0x04;
constexpr uint8_t kAbortFiller = 0x20;

constexpr auto MakeTable() {
    struct Table {
        uint16_t v[256];
    } table{};
    for (int i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table.v[i] = crc;
    }
    return table;
}
constexpr auto kTable = MakeTable();

// A packet being assembled for the line, with 0x95 doubling and the running CRC.
class PacketWriter {
  public:
    void Control(uint8_t byte) {  // 0x95 and a control byte
        Raw(kFrame);
        Raw(byte);
        crc_ = CrcUpdate(crc_, byte);
    }
    void Data(uint8_t byte) {  // payload: doubled when it is 0x95
        Raw(byte);
        if (byte == kFrame)
            Raw(kFrame);
        crc_ = CrcUpdate(crc_, byte);
    }
    void Data(const uint8_t *data, size_t n) {
        if (size_ + 2 * n > sizeof buf_) {
            for (size_t i = 0; i < n; ++i) Data(data[i]);
            return;
        }
        uint16_t crc = crc_;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t byte = data[i];
            buf_[size_++] = byte;
            if (byte == kFrame)
                buf_[size_++] = kFrame;
            crc = CrcUpdate(crc, byte);
        }
        crc_ = crc;
    }
    void Plain(uint8_t byte) {  // the abort type: counted, never doubled
        Raw(byte);
        crc_ = CrcUpdate(crc_, byte);
    }
    void Seal() {
        const uint16_t crc = crc_;
        for (uint8_t byte : {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)}) {
            Raw(byte);
            if (byte == kFrame)
                Raw(kFrame);
        }
    }
    const uint8_t *data() const { return buf_; }
    size_t size() const { return size_; }

  private:
    void Raw(uint8_t byte) {
        if (size_ < sizeof buf_)
            buf_[size_++] = byte;
    }
    uint8_t buf_[2 * kPacketMax + 16];
    size_t size_ = 0;
    uint16_t crc_ = 0xFFFF;
};

uint32_t AckWait(const ZemkoContext *ctx) {
    return static_cast<uint32_t>(ctx->timeoutMs);
}

// Duplicates one receive answers and drops before it counts the line as lost: a peer resends a
// packet at most six times, so more is a peer that does not hear the answers.
constexpr int kMaxDuplicates = 32;

bool InPollRead(const ZemkoContext *ctx) {
    return ctx->holder.load() == kHoldPollRead;
}

// Records an abort type the peer sent (with bit 7), unless this side recorded one first. The poll
// read records nothing: it only keeps the type for the answer it gives.
void RecordPeerAbort(ZemkoContext *ctx, uint8_t type) {
    if (InPollRead(ctx)) {
        ctx->pollAbortType = type & 0x7F;
        return;
    }
    uint8_t expected = 0;
    ctx->abortType.compare_exchange_strong(expected, static_cast<uint8_t>((type & 0x7F) | 0x80));
}

uint8_t WireAbortType(const ZemkoContext *ctx) {
    const uint8_t type = ctx->abortType.load() & 0x7F;
    return type == 0 && InPollRead(ctx) ? ctx->pollAbortType : type;
}

// Writes the answer to the packet just consumed: an acknowledgement, or the abort answer when an
// abort is pending and not yet sent. True for the abort answer.
bool WriteAck(ZemkoContext *ctx) {
    ctx->rxSeq ^= 1;
    const bool abort = AbortPending(ctx) && !ctx->opFailed.load();
    PacketWriter packet;
    if (abort) {
        packet.Control(kAbortMark);
        packet.Plain(WireAbortType(ctx));
    } else {
        packet.Control(static_cast<uint8_t>(kAckBase + ctx->rxSeq));
    }
    packet.Seal();
    ComWriteDirect(ctx, packet.data(), packet.size());
    if (abort)
        ctx->rxPos = ctx->rxSize;
    return abort;
}

// Watches the bytes outside packets on the server side for a new client: its negotiation ESC 'R'
// 'B', or the ESC and two letters of a command it sends plainly.
class RestartWatch {
  public:
    explicit RestartWatch(const ZemkoContext *ctx)
        : on_(ctx->holder.load() == kHoldPollRead || ctx->holder.load() == kHoldServe) {}
    // Feeds one byte seen outside a packet; true when it completes a restart.
    bool Feed(ZemkoContext *ctx, uint8_t byte) {
        if (!on_)
            return false;
        if (byte == 0x1B) {
            seen_ = 1;
            return false;
        }
        if (seen_ == 1 && byte >= 'A' && byte <= 'Z') {
            letters_[0] = static_cast<char>(byte);
            seen_ = 2;
            return false;
        }
        if (seen_ == 2 && byte >= 'A' && byte <= 'Z') {
            seen_ = 0;
            letters_[1] = static_cast<char>(byte);
            if (letters_[0] == 'R' && letters_[1] == 'B') {
                ctx->peerRestart = kRestartNegotiate;
                return true;
            }
            if (KnownCommand(letters_[0], letters_[1])) {
                ctx->peerRestart = kRestartPlain;
                ctx->restartCmd[0] = letters_[0];
                ctx->restartCmd[1] = letters_[1];
                return true;
            }
            return false;
        }
        seen_ = 0;
        return false;
    }
    void Forget() { seen_ = 0; }

  private:
    bool on_;
    int seen_ = 0;
    char letters_[2] = {};
};

}  // namespace

extern const uint16_t kCrcTable[256];
const uint16_t kCrcTable[256] = {
#define ROW(i)                                                                                        \
    kTable.v[i], kTable.v[i + 1], kTable.v[i + 2], kTable.v[i + 3], kTable.v[i + 4], kTable.v[i + 5], \
        kTable.v[i + 6], kTable.v[i + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

uint16_t CrcUpdate(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>((crc << 8) ^ kTable.v[((crc >> 8) ^ byte) & 0xFF]);
}

uint16_t CrcCcittFalse(const uint8_t *data, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) crc = CrcUpdate(crc, data[i]);
    return crc;
}

uint16_t CrcXmodem(const uint8_t *data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) crc = CrcUpdate(crc, data[i]);
    return crc;
}

void LinkLost(ZemkoContext *ctx) {
    // A new client took the line: what the server ran ends without a verdict of its own, and the
    // robust state is the new client's negotiation's to set.
    if (ctx->peerRestart != kRestartNone)
        return;
    ctx->robustState = 0;
    // The reader's poll read loses nothing when no packet comes: no operation runs.
    if (TestFlag(ctx, kFlagBusy) && !InPollRead(ctx)) {
        EmitMsg(ctx, kChanSession, false, 60);
        SignalAbort(ctx, ZemkoAbortLinkLost);
        ctx->opFailed.store(1);
    }
}

bool RobustNegotiate(ZemkoContext *ctx) {
    if (ctx->robustDisabled)
        return false;
    EmitMsg(ctx, kChanDiag, false, 47);
    if (ctx->robustState != -1) {
        ctx->robustState = 0;
        EmitText(ctx, kChanSent, false, "\x1bRB");
        ctx->robustState = 1;
        ctx->rxSeq = 1;
        for (uint8_t byte : {uint8_t{0x0A}, uint8_t{0x1B}, uint8_t{'R'}, uint8_t{'K'}}) {
            if (!SendDataPacket(ctx, &byte, 1)) {
                ctx->robustState = -1;
                break;
            }
        }
    }
    if (ctx->robustState == 1) {
        EmitMsg(ctx, kChanDiag, false, 45);
        return true;
    }
    EmitMsg(ctx, kChanDiag, false, 46);
    // A refused negotiation is not a failure of the operation.
    ctx->abortType.store(0);
    ClearFlag(ctx, kFlagAbortPending);
    ctx->opFailed.store(0);
    return false;
}

void RobustClear(ZemkoContext *ctx) {
    ctx->txFill = ctx->rxPos = ctx->rxSize = 0;
    ctx->txSeq = 0;
    ctx->abortType.store(0);
    ctx->echoback = 0;
    ctx->ackNak = 0;
}

void RobustAccept(ZemkoContext *ctx) {
    EmitMsg(ctx, kChanDiag, false, 47);
    if (ctx->robustDisabled) {
        // Refused: the client's packets go unacknowledged, so its negotiation fails and it goes on
        // plainly.
        ctx->robustState = -1;
        EmitMsg(ctx, kChanDiag, false, 46);
        Reply(ctx, false);
        return;
    }
    ctx->abortType.store(0);
    ctx->robustState = 1;
    ctx->rxSeq = 1;
    RobustClear(ctx);
    // The client's reset command ESC 'R' 'K' follows in packets, after a leading line feed.
    uint8_t byte = 0;
    bool ok = ComRead(ctx, static_cast<uint32_t>(ctx->timeoutMs), &byte, 1) == 1;
    if (ok && byte != 0x1B)
        ok = ComRead(ctx, static_cast<uint32_t>(ctx->timeoutMs), &byte, 1) == 1 && byte == 0x1B;
    ok = ok && ComRead(ctx, static_cast<uint32_t>(ctx->timeoutMs), &byte, 1) == 1 && byte == 'R';
    ok = ok && ComRead(ctx, static_cast<uint32_t>(ctx->timeoutMs), &byte, 1) == 1 && byte == 'K';
    if (!ok) {
        ctx->robustState = -1;
        EmitMsg(ctx, kChanDiag, false, 46);
    } else {
        EmitMsg(ctx, kChanDiag, false, 45);
    }
    Reply(ctx, ctx->robustState == 1);
}

bool SendDataPacket(ZemkoContext *ctx, const uint8_t *data, size_t n) {
    if (AbortPending(ctx) && ctx->opFailed.load())
        return false;
    if (n == 0)
        return true;
    if (n > kPacketMax)
        n = kPacketMax;
    const int attempts = ctx->timeoutMs < 6000 ? 6 : 3;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (AbortPending(ctx)) {
            SignalAbort(ctx, ZemkoAbortExternal);
            SendControlPacket(ctx, kAbortFiller);
            return false;
        }
        PacketWriter packet;
        packet.Control(ctx->txSeq);
        packet.Data(data, n);
        packet.Control(kEnd);
        packet.Seal();
        ComWriteDirect(ctx, packet.data(), packet.size());
        if (ReceiveAck(ctx, AckWait(ctx)))
            return true;
    }
    LinkLost(ctx);
    return false;
}

bool SendControlPacket(ZemkoContext *ctx, uint8_t code) {
    if (AbortPending(ctx) && ctx->opFailed.load())
        return false;
    PacketWriter packet;
    packet.Control(ctx->txSeq);
    packet.Data(code);
    if (AbortPending(ctx)) {
        packet.Control(kAbortMark);
        packet.Plain(WireAbortType(ctx));
        ctx->opFailed.store(1);
        ctx->rxPos = ctx->rxSize;  // what the peer sent before the abort is dropped
    } else {
        packet.Control(kEnd);
    }
    packet.Seal();
    const int attempts = ctx->timeoutMs < 6000 ? 3 : 2;
    bool ok = false;
    for (int attempt = 0; attempt < attempts && !ok; ++attempt) {
        ComWriteDirect(ctx, packet.data(), packet.size());
        ok = ReceiveAck(ctx, AckWait(ctx));
    }
    if (!ok)
        LinkLost(ctx);
    return ok;
}

void SendAck(ZemkoContext *ctx) {
    // The peer answers an abort with an abort data packet.
    if (WriteAck(ctx))
        ReceiveData(ctx, static_cast<uint32_t>(ctx->timeoutMs));
}

bool ReceivePacket(ZemkoContext *ctx, bool expectAck, uint32_t t) {
    enum class Phase { Seek, Payload, Crc1, Crc2, AbortType };
    Phase phase = Phase::Seek;
    bool data = false, ack = false, abort = false, stale = false;
    bool escape = false;
    uint16_t count = 0;
    uint16_t crc = 0xFFFF;
    uint8_t peerType = 0;
    int duplicates = 0;
    RestartWatch watch(ctx);
    auto restart = [&] {
        phase = Phase::Seek;
        data = ack = abort = stale = false;
        crc = 0xFFFF;
    };
    PortBytes in(ctx);
    for (;;) {
        if (phase == Phase::Payload && !escape) {
            // Payload bytes up to the next frame byte go in one run, within the packet's limit
            // (a byte beyond it is handled below, as the packet's end).
            const uint8_t *ahead = nullptr;
            const size_t limit = std::min(in.Ahead(&ahead), kPacketMax - std::min<size_t>(count, kPacketMax));
            const void *frame = limit > 0 ? std::memchr(ahead, kFrame, limit) : nullptr;
            const size_t run =
                frame ? static_cast<size_t>(static_cast<const uint8_t *>(frame) - ahead) : limit;
            if (run > 0) {
                for (size_t i = 0; i < run; ++i) crc = CrcUpdate(crc, ahead[i]);
                if (!expectAck && !stale)
                    std::memcpy(ctx->rxBuf + count, ahead, run);
                count = static_cast<uint16_t>(count + run);
                in.Skip(run);
            }
        }
        uint8_t byte = 0;
        if (!in.Next(t, &byte))
            return false;
        if (!escape && byte == kFrame) {
            escape = true;
            watch.Forget();
            continue;
        }
        const bool literal = !escape || byte == kFrame;
        escape = false;
        if (!literal) {
            crc = CrcUpdate(crc, byte);
            switch (byte) {
                case 0x00:
                case 0x01:
                    data = true;
                    ack = false;
                    stale = byte == ctx->rxSeq;
                    count = 0;
                    phase = Phase::Payload;
                    break;
                case kAckBase:
                case kAckBase + 1:
                    ack = true;
                    stale = (byte - kAckBase) != ctx->txSeq;
                    phase = Phase::Crc1;
                    break;
                case kEnd:
                    phase = Phase::Crc1;
                    break;
                case kAbortMark:
                    abort = true;
                    phase = Phase::AbortType;
                    break;
                default:
                    restart();
                    break;
            }
            continue;
        }
        switch (phase) {
            case Phase::Seek:
                // Bytes outside a packet are ignored, but for a new client's first bytes.
                if (watch.Feed(ctx, byte)) {
                    in.Commit();
                    SetFlag(ctx, kFlagAbortPending);
                    ctx->opFailed.store(1);
                    return false;
                }
                break;
            case Phase::Payload:
                if (count >= kPacketMax) {
                    restart();  // too long: dropped without acknowledgement
                    break;
                }
                crc = CrcUpdate(crc, byte);
                if (!expectAck && !stale)
                    ctx->rxBuf[count] = byte;
                ++count;
                break;
            case Phase::AbortType:
                peerType = byte;
                crc = CrcUpdate(crc, byte);
                phase = Phase::Crc1;
                break;
            case Phase::Crc1:
                if (byte == (crc & 0xFF))
                    phase = Phase::Crc2;
                else
                    restart();
                break;
            case Phase::Crc2: {
                if (byte != (crc >> 8)) {
                    restart();
                    break;
                }
                // A packet with a good checksum: its bytes are taken before any answer goes out.
                in.Commit();
                if (data && stale) {
                    // A duplicate: acknowledged again (or answered with the pending abort) and
                    // dropped, here in this loop; the peer's next packet is read by it as well.
                    if (++duplicates > kMaxDuplicates)
                        return false;
                    ctx->rxSeq ^= 1;
                    WriteAck(ctx);
                } else if (abort && !data) {
                    // A bare abort answer: confirm with an abort data packet of our own.
                    SetFlag(ctx, kFlagAbortPending);
                    RecordPeerAbort(ctx, peerType);
                    const uint8_t seq = ctx->txSeq;
                    ctx->txSeq ^= 1;
                    SendControlPacket(ctx, kAbortFiller);
                    ctx->txSeq = seq;
                    ctx->opFailed.store(1);
                    return true;
                } else if (abort && data) {
                    SetFlag(ctx, kFlagAbortPending);
                    ctx->opFailed.store(1);
                    RecordPeerAbort(ctx, peerType);
                    SendAck(ctx);
                    return true;
                } else if (data && expectAck) {
                    t /= 2;  // a data packet while an acknowledgement is awaited
                } else if (data) {
                    ctx->rxPos = 0;
                    ctx->rxSize = count;
                    return count != 0;
                } else if (ack && expectAck && !stale) {
                    return true;
                }
                restart();
                break;
            }
        }
    }
}

bool ReceiveAck(ZemkoContext *ctx, uint32_t t) {
    if (!ReceivePacket(ctx, true, t / 2))
        return false;
    ctx->txSeq ^= 1;
    return true;
}

bool ReceiveData(ZemkoContext *ctx, uint32_t t) {
    const bool ok = ReceivePacket(ctx, false, t);
    if (!ok)
        LinkLost(ctx);
    return ok;
}

size_t PacketRead(ZemkoContext *ctx, uint8_t *out, size_t n, bool holdAck, uint32_t t) {
    size_t got = 0;
    while (got < n) {
        if (AbortPending(ctx) && ctx->opFailed.load())
            break;
        if (ctx->rxPos >= ctx->rxSize) {
            if (!ReceiveData(ctx, t))
                break;
            // An abort packet brings no data.
            if ((AbortPending(ctx) && ctx->opFailed.load()) || ctx->rxPos >= ctx->rxSize)
                break;
        }
        const size_t take = std::min<size_t>(n - got, ctx->rxSize - ctx->rxPos);
        std::memcpy(out + got, ctx->rxBuf + ctx->rxPos, take);
        ctx->rxPos = static_cast<uint16_t>(ctx->rxPos + take);
        got += take;
        if (ctx->rxPos >= ctx->rxSize && !holdAck)
            SendAck(ctx);
    }
    return got;
}

bool PacketReadByte(ZemkoContext *ctx, uint8_t *out, bool holdAck, uint32_t t) {
    if (AbortPending(ctx) && ctx->opFailed.load())
        return false;
    if (ctx->rxPos >= ctx->rxSize) {
        if (!ReceiveData(ctx, t))
            return false;
        // An abort packet brings no data.
        if ((AbortPending(ctx) && ctx->opFailed.load()) || ctx->rxPos >= ctx->rxSize)
            return false;
    }
    *out = ctx->rxBuf[ctx->rxPos++];
    if (ctx->rxPos >= ctx->rxSize && !holdAck)
        SendAck(ctx);
    return true;
}

void SendBegin(ZemkoContext *ctx) {
    ctx->txFill = 0;
    SetFlag(ctx, kFlagBufferedSend);
}

bool BufferedWrite(ZemkoContext *ctx, const uint8_t *data, size_t n) {
    bool ok = true;
    while (n >= kPacketMax - ctx->txFill) {
        const size_t take = kPacketMax - ctx->txFill;
        std::memcpy(ctx->txBuf + ctx->txFill, data, take);
        ok = SendDataPacket(ctx, ctx->txBuf, kPacketMax) && ok;
        ctx->txFill = 0;
        data += take;
        n -= take;
    }
    if (n > 0)
        std::memcpy(ctx->txBuf + ctx->txFill, data, n);
    ctx->txFill = static_cast<uint16_t>(ctx->txFill + n);
    return ok;
}

bool SendFlush(ZemkoContext *ctx) {
    ClearFlag(ctx, kFlagBufferedSend);
    if (ctx->robustState != 1)
        return true;
    bool ok = true;
    if (ctx->txFill > 0)
        ok = SendDataPacket(ctx, ctx->txBuf, ctx->txFill);
    ctx->txFill = 0;
    return ok;
}

}  // namespace zemko
