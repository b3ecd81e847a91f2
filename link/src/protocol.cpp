// protocol.cpp - the escape command language: the client primitives that switch the server's
// answer modes and read its answers, the server's command parser with its argument readers and
// common answer step, the mode commands the parser serves itself, and the export ZemkoDirect.
//
// Parser states: 0 idle -> ESC -> 1 -> first letter -> 2 -> second letter -> 0x10 (the handler
// runs, reading its own arguments) -> 0x8000 (answered) -> 0. An ESC in states 1 and 2 starts over;
// the error bits 0x2000 (argument too long) and 0x4000 (argument missing) also return to 0.
#include "context.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace zemko {

namespace {

// Carries the command exchange in both directions. On the server, ParseByte collects ESC and two
// letters, Dispatch picks a handler, and the handler pulls its own arguments with ReadArg and ends
// in Reply. The client primitives send the same form through SendCommand, then look for the
// prompt's ';' or the ESC verdict that Reply writes. Both directions work on one ZemkoContext,
// whose delimiter, echoback, ackNak and robustState must agree with what the peer expects.
constexpr uint8_t kEsc = 0x1B;

std::string Delimited(const ZemkoContext *ctx, std::string_view text) {
    std::string arg(text);
    arg.push_back(ctx->delimiter);
    return arg;
}

// After such a failure SendDataPacket refuses further packets, so the mode-off commands are
// skipped instead of being counted as a lost link.
bool FailedInRobust(const ZemkoContext *ctx) {
    return ctx->robustState == 1 && ctx->opFailed.load();
}

// "on" -> 1, "off" -> 0, "" -> the current value; anything else -> -1.
int OnOff(const ZemkoContext *ctx, int current) {
    if (ctx->firstLen == 0)
        return current;
    if (strcasecmp(ctx->firstArg, MsgText(7)) == 0)
        return 1;
    if (strcasecmp(ctx->firstArg, MsgText(8)) == 0)
        return 0;
    return -1;
}

// Uses the same two texts that OnOff compares with, so the word shown is also a word accepted.
const char *OnOffWord(int on) {
    return MsgText(on ? 7 : 8);
}

// A time-out yields 0 as well, so only *ok tells it from a received zero byte.
uint8_t ReadOne(ZemkoContext *ctx, bool *ok) {
    uint8_t byte = 0;
    *ok = ComRead(ctx, static_cast<uint32_t>(ctx->timeoutMs), &byte, 1) == 1;
    return byte;
}

// A C: the peer's ESC "ACK" arrived while idle.
void HandleAck(ZemkoContext *ctx) {
    bool ok = false;
    // The parser has already consumed ESC and "AC" as a command, which leaves only the 'K' on the
    // line.
    if (ReadOne(ctx, &ok) == 'K' && ok)
        EmitMsg(ctx, kChanReply, true, 61);
    Reply(ctx, true);
}

// N A: the peer's ESC "NAK" arrived while idle; in robust mode its abort type follows.
void HandleNak(ZemkoContext *ctx) {
    bool ok = false;
    if (ReadOne(ctx, &ok) == 'K' && ok) {
        EmitMsg(ctx, kChanReply, true, 62);
        if (ctx->robustState == 1) {
            // Reply appends this byte to a NAK only in robust mode; reading it in plain mode would
            // take a byte of something else. Bit 7 marks the type as recorded, so 0x05 is stored
            // as 0x85 and even type 0 is nonzero.
            const uint8_t type = ReadOne(ctx, &ok);
            if (ok)
                ctx->abortType.store(static_cast<uint8_t>((type & 0x7F) | 0x80));
        }
    }
    Reply(ctx, true);
}

void HandleAckNakMode(ZemkoContext *ctx) {
    // No Reply here: the error bit left in parseState makes ParseByte return to idle, and the
    // command gets no verdict.
    if (!ReadArg(ctx, false))
        return;
    const int on = OnOff(ctx, ctx->ackNak);
    if (on < 0) {
        EmitMsg(ctx, kChanReply, true, 10);
        Reply(ctx, false);
        return;
    }
    // Set before Reply, so "on" is already answered with a verdict, which AckNakOn waits for,
    // while "off" gets only the prompt.
    ctx->ackNak = static_cast<uint8_t>(on);
    EmitMsg(ctx, kChanReply, true, 15, OnOffWord(on));
    Reply(ctx, true);
}

void HandleEchoMode(ZemkoContext *ctx) {
    if (!ReadArg(ctx, false))
        return;
    const int on = OnOff(ctx, ctx->echoback);
    if (on < 0) {
        EmitMsg(ctx, kChanReply, true, 10);
        Reply(ctx, false);
        return;
    }
    ctx->echoback = static_cast<uint8_t>(on);
    EmitMsg(ctx, kChanReply, true, 9, OnOffWord(on));
    Reply(ctx, true);
}

void HandleShowDelimiter(ZemkoContext *ctx) {
    EmitMsg(ctx, kChanReply, true, 18, ctx->delimiter);
    Reply(ctx, true);
}

void HandleSetDelimiter(ZemkoContext *ctx) {
    if (!ReadArg(ctx, false))
        return;
    const char c = ctx->firstArg[0];
    // An empty argument fails on its length. The range keeps out space, control characters (ESC
    // among them) and bytes above '~'. The present delimiter cannot be given either, because it
    // ends the argument as empty.
    if (ctx->firstLen != 1 || c < '!' || c > '~') {
        EmitMsg(ctx, kChanReply, true, 19);
        Reply(ctx, false);
        return;
    }
    ctx->delimiter = c;
    EmitMsg(ctx, kChanReply, true, 18, c);
    Reply(ctx, true);
}

// RobustClear also zeroes echoback and ackNak, so the Reply after it carries no verdict. The reset
// that belongs to a negotiation is read by RobustAccept itself and does not come here.
void HandleRobustReset(ZemkoContext *ctx) {
    RobustClear(ctx);
    Reply(ctx, true);
}

struct OwnCommand {
    char first, second;
    CommandHandler handler;
};

// The peer's ESC "ACK" and ESC "NAK" look like commands, so they are listed by their first two
// letters. A pair that ServerHandlerFor knows takes precedence over an entry here.
constexpr OwnCommand kOwnCommands[] = {
    {'A', 'C', HandleAck},      {'N', 'A', HandleNak},           {'A', 'K', HandleAckNakMode},
    {'E', 'B', HandleEchoMode}, {'D', 'D', HandleShowDelimiter}, {'D', 'X', HandleSetDelimiter},
    {'R', 'B', RobustAccept},   {'R', 'K', HandleRobustReset},
};

}  // namespace

// Must accept the same pairs as Dispatch: RestartWatch uses it to recognise a new client's plain
// command among bytes outside packets.
bool KnownCommand(char first, char second) {
    if (ServerHandlerFor(first, second))
        return true;
    for (const OwnCommand &own : kOwnCommands)
        if (own.first == first && own.second == second)
            return true;
    return false;
}

namespace {

void Dispatch(ZemkoContext *ctx) {
    CommandHandler handler = ServerHandlerFor(ctx->cmd[0], ctx->cmd[1]);
    for (const OwnCommand &own : kOwnCommands)
        if (!handler && own.first == ctx->cmd[0] && own.second == ctx->cmd[1])
            handler = own.handler;
    if (handler) {
        handler(ctx);
        return;
    }
    EmitMsg(ctx, kChanDiag, false, 43, ctx->cmd[0], ctx->cmd[1]);
    ctx->parseState = kParseDone;  // dropped without an answer
}

// Reads straight from the port, not through ParseByte. The terminator is consumed but not stored.
// On an error the part read so far is still stored and terminated, so callers must go by the
// result, not by the buffer.
bool ReadArgInto(ZemkoContext *ctx, bool second, char terminator) {
    ctx->parseState = second ? kParseSecondArg : kParseFirstArg;
    char *buf = second ? ctx->secondArg : ctx->firstArg;
    char raw[kArgSize];
    size_t len = 0;
    uint16_t error = 0;
    for (;;) {
        uint8_t byte = 0;
        if (ComRead(ctx, static_cast<uint32_t>(ctx->timeoutMs), &byte, 1) == 0) {
            error = kParseTimedOut;
            break;
        }
        if (static_cast<char>(byte) == terminator) {
            ctx->parseState = kParseCommand;
            break;
        }
        // Tested after the terminator, so an argument of exactly kArgSize - 1 bytes still fits and
        // leaves room for the closing zero. The rest of a longer one stays unread.
        if (len == kArgSize - 1) {
            error = kParseTooLong;
            EmitMsg(ctx, kChanDiag, false, 44);
            break;
        }
        raw[len++] = static_cast<char>(byte);
    }
    std::string text = TextFromOem(std::string_view(raw, len));
    if (text.size() > kArgSize - 1) {
        // The locale's form of the text does not fit the buffer.
        if (!error)
            EmitMsg(ctx, kChanDiag, false, 44);
        error = kParseTooLong;
        text.resize(kArgSize - 1);
    }
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    (second ? ctx->secondLen : ctx->firstLen) = static_cast<uint16_t>(text.size());
    // On success the state is kParseCommand and stays so; otherwise the error bit joins it, for
    // ParseByte to find once the handler returns.
    ctx->parseState = static_cast<uint16_t>(ctx->parseState | error);
    if (error)
        EmitMsg(ctx, kChanReply, true, 48);
    else
        EmitText(ctx, kChanEcho, false, text);
    return error == 0;
}

}  // namespace

// ---- client primitives ----

bool SendCommand(ZemkoContext *ctx, const char *letters, std::string_view args) {
    std::string text(1, static_cast<char>(kEsc));
    // Takes exactly two characters, whatever follows them in the string.
    text.append(letters, 2);
    text.append(args);
    SendBegin(ctx);
    const bool written = EmitText(ctx, kChanSent, false, text);
    const bool flushed = SendFlush(ctx);
    // The flush runs even after a failed write, because it also ends the buffered sending that
    // SendBegin started.
    return written && flushed;
}

uint8_t WaitForByte(ZemkoContext *ctx, uint8_t wanted) {
    // Plain mode waits at least 10 seconds in all: with a time-out of 3000 ms the reads last up to
    // 3000, 3000, 3000 and 1000 ms. Robust mode has no total limit here and ends when a read fails
    // or opFailed is set.
    const uint32_t limit = std::max<uint32_t>(static_cast<uint32_t>(ctx->timeoutMs), 10000u);
    const uint32_t start = NowMs();
    for (;;) {
        const bool robust = ctx->robustState == 1;
        if (robust ? ctx->opFailed.load() != 0 : AbortPending(ctx))
            return 0;
        const uint32_t elapsed = NowMs() - start;
        if (!robust && elapsed >= limit)
            break;
        uint8_t byte = 0;
        // Reads in slices of the context time-out, so that an abort is noticed between them.
        const uint32_t slice = std::min<uint32_t>(static_cast<uint32_t>(ctx->timeoutMs), limit - elapsed);
        if (ComRead(ctx, robust ? static_cast<uint32_t>(ctx->timeoutMs) : slice, &byte, 1) == 0) {
            // LinkLost may have set robustState to 0 during the read, so the value taken before it
            // counts too; without it the loop would carry on as if in plain mode.
            if (ctx->robustState == 1 || robust)
                return 0;  // the packet layer gave up
            continue;
        }
        if (byte == wanted)
            return byte;
        // These two bytes end a plain wait early, so callers must compare the result with the byte
        // they wanted, not just with 0.
        if (!robust && (byte == 1 || byte == 2))
            return byte;
    }
    // Only a plain wait gets here. Turning -1 back into 0 lets RobustNegotiate try again later.
    if (!ctx->robustDisabled)
        ctx->robustState = 0;
    SignalAbort(ctx, ZemkoAbortLinkLost);
    return 0;
}

// The result says whether a whole verdict was read, not whether it was good; that is in *ack,
// which means nothing when the result is false.
bool ReadReply(ZemkoContext *ctx, bool escConsumed, int *ack) {
    if (!escConsumed && WaitForByte(ctx, kEsc) != kEsc)
        return false;
    char verdict[3];
    if (ComRead(ctx, static_cast<uint32_t>(ctx->timeoutMs), verdict, 3) != 3)
        return false;
    if (std::memcmp(verdict, "ACK", 3) == 0) {
        *ack = 1;
        return true;
    }
    if (std::memcmp(verdict, "NAK", 3) != 0)
        return false;
    *ack = 0;
    // Mirrors Reply, which adds the abort type to a NAK in robust mode; left unread, it would be
    // taken for the next answer's first byte.
    if (ctx->robustState == 1) {
        uint8_t type = 0;
        if (ComRead(ctx, static_cast<uint32_t>(ctx->timeoutMs), &type, 1) != 1)
            return false;
        ctx->abortType.store(static_cast<uint8_t>((type & 0x7F) | 0x80));
    }
    return true;
}

bool EchoOn(ZemkoContext *ctx) {
    ctx->echoback = 0;  // this side's own answer texts stay off the line
    // The ';' closes the prompt that the peer's Reply builds; the texts before it are skipped.
    if (SendCommand(ctx, "EB", Delimited(ctx, "on")) && WaitForByte(ctx, ';') == ';')
        return true;
    SignalAbort(ctx, ZemkoAbortLinkLost);
    return false;
}

bool EchoOff(ZemkoContext *ctx) {
    if (FailedInRobust(ctx))
        return true;
    return SendCommand(ctx, "EB", Delimited(ctx, "off"));
}

bool AckNakOn(ZemkoContext *ctx, bool waitPrompt) {
    int ack = 0;
    // Either verdict will do, since receiving one at all shows that the peer now sends them.
    if (SendCommand(ctx, "AK", Delimited(ctx, "on")) && ReadReply(ctx, false, &ack))
        return true;
    // The peer may have switched although its answer was lost, so the mode is taken back. The
    // result stays false even if that works.
    AckNakOff(ctx, waitPrompt);
    return false;
}

bool AckNakOff(ZemkoContext *ctx, bool waitPrompt) {
    bool ok = true;
    if (!FailedInRobust(ctx)) {
        ok = SendCommand(ctx, "AK", Delimited(ctx, "off"));
        // The server clears ackNak before it replies, so there is no verdict to read, only the
        // prompt's ';'.
        if (ok && waitPrompt)
            ok = WaitForByte(ctx, ';') == ';';
    }
    if (!ok)
        SignalAbort(ctx, ZemkoAbortLinkLost);
    return ok;
}

// ---- server parser ----

void ParseByte(ZemkoContext *ctx, uint8_t byte) {
    switch (ctx->parseState) {
        case kParseIdle:
            EmitChar(ctx, kChanEcho, false, byte);
            if (byte == kEsc)
                ctx->parseState = kParseEsc;
            break;
        case kParseEsc:
        case kParseLetter:
            EmitChar(ctx, kChanEcho, false, byte);
            if (byte == kEsc) {
                ctx->parseState = kParseEsc;
            } else if (ctx->parseState == kParseEsc) {
                ctx->cmd[0] = static_cast<char>(byte);
                ctx->parseState = kParseLetter;
            } else {
                ctx->cmd[1] = static_cast<char>(byte);
                ctx->parseState = kParseCommand;
                // A failure left from an earlier command would otherwise stop this one's packets.
                ctx->opFailed.store(0);
                Dispatch(ctx);
                if (SessionEndedPeek(ctx))
                    return;  // the block is clear now
            }
            break;
        case kParseCommand:
            Dispatch(ctx);  // a handler that did not answer runs again with its own bytes
            if (SessionEndedPeek(ctx))
                return;
            break;
        default:
            ctx->parseState = kParseDone;
            break;
    }
    // Tested after the handler has run, so the next byte starts from idle. Plain kParseCommand has
    // none of these bits and survives to the next call.
    if (ctx->parseState & (kParseDone | kParseTimedOut | kParseTooLong))
        ctx->parseState = kParseIdle;
}

bool ReadArg(ZemkoContext *ctx, bool second) {
    return ReadArgInto(ctx, second, ctx->delimiter);
}

bool ReadArgs2(ZemkoContext *ctx) {
    // The second argument is not read after a failed first one, so the first one's error bit stays
    // in parseState.
    return ReadArg(ctx, false) && ReadArg(ctx, true);
}

// Ends at a zero byte, so the argument may contain the delimiter.
bool ReadArgNul(ZemkoContext *ctx) {
    return ReadArgInto(ctx, false, '\0');
}

std::string ServerPromptDir(ZemkoContext *ctx) {
    return ctx->roots.cwd[0] ? std::string(ctx->roots.cwd) : std::string(ctx->startDir);
}

void Reply(ZemkoContext *ctx, bool success) {
    // The port stays taken until the parser returns to the reader (ServerPoll gives it back).
    ctx->parseState = kParseDone;
    SendBegin(ctx);
    EmitText(ctx, kChanReply, true, ServerPromptDir(ctx) + ">;");
    if (ctx->ackNak) {
        // The verdict has to reach the line even with echo off, so echoback is raised for it alone
        // and then restored.
        const uint8_t echo = ctx->echoback;
        ctx->echoback = 1;
        EmitChar(ctx, kChanSent, false, kEsc);
        EmitMsg(ctx, kChanSent, false, success ? 13 : 12);
        if (!success && ctx->robustState == 1)
            EmitChar(ctx, kChanSent, false, ctx->abortType.load() & 0x7F);
        ctx->echoback = echo;
    }
    SendFlush(ctx);
    // Cleared so that no later command sees stale arguments; a handler must be done with them
    // before it calls Reply.
    ctx->firstArg[0] = ctx->secondArg[0] = '\0';
    ctx->firstLen = ctx->secondLen = 0;
}

void ReplyWithAbort(ZemkoContext *ctx, bool success) {
    if (!success) {
        // In robust mode this byte becomes an abort packet carrying the abort type.
        SetFlag(ctx, kFlagAbortPending);
        const uint8_t filler = 0x20;
        // Has to precede Reply. Once the abort packet is out, opFailed is set and SendDataPacket
        // refuses Reply's own text.
        ComWrite(ctx, &filler, 1);
    }
    Reply(ctx, success);
}

}  // namespace zemko

using namespace zemko;

extern "C" ZEMKO_EXPORT int32_t ZemkoDirect(ZemkoContext *ctx, const void *data, int32_t length) {
    if (!IsReady(ctx))
        return ZemkoErrNotInit;
    // Length 0 with data means a zero-terminated string. A negative length turns into a huge n
    // here, but the next test rejects it before n is used.
    size_t n =
        length == 0 && data ? std::strlen(static_cast<const char *>(data)) : static_cast<size_t>(length);
    // Null data with length 0 passes and sends nothing.
    if (length < 0 || n > kPacketMax || (n > 0 && !data)) {
        EmitMsg(ctx, kChanDiag, false, 33, static_cast<long>(ZemkoErrBadParam));
        return ZemkoErrBadParam;
    }
    EmitMsg(ctx, kChanDiag, false, 32, static_cast<int>(n));
    if (!TakePort(ctx, ~0u)) {
        EmitMsg(ctx, kChanDiag, false, 33, static_cast<long>(ZemkoErrBusy));
        return ZemkoErrBusy;
    }
    // Changed only once the port is held, so the busy return above leaves the mask as it was;
    // received-character events come back after GivePort.
    SetEventMask(ctx, kEventNone);
    if (n > 0)
        Emit(ctx, kChanSent, static_cast<const char *>(data), n);
    GivePort(ctx, ~0u);
    SetEventMask(ctx, kEventRxChar);
    if (ctx->outputHappened.load() && TestFlag(ctx, kFlagStatusTexts)) {
        NotifyKind(ctx, ZemkoOutEndOfOutput);
        ctx->outputHappened.store(0);
    }
    return ZemkoOk;
}
