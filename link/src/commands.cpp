// commands.cpp - the client's remote file commands: working directory, directories and files,
// free space and file sizes, listings of directories and drives, remarks, special requests, ping.
//
// Brackets: A = ACK/NAK on before the command and off after it; E = echoback on and off; EA = both,
// with the prompt awaited. The closing half runs whatever happened in between. A refusal arrives
// as ESC NAK (in robust mode with the server's abort type), or from some servers as an abort packet
// in place of the verdict; both count as a refusal.
#include "commands.h"

#include <malloc.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "context.h"
#include "transfer.h"

namespace zemko {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr size_t kListStep = 1024;

uint32_t ReadWait(const ZemkoContext *ctx) {
    return static_cast<uint32_t>(ctx->timeoutMs);
}

bool ReadByte(ZemkoContext *ctx, uint8_t *byte) {
    return ComRead(ctx, ReadWait(ctx), byte, 1) == 1;
}

std::string Delimited(const ZemkoContext *ctx, std::string text) {
    text.push_back(ctx->delimiter);
    return text;
}

size_t Length(const char *text) {
    return text != nullptr ? std::strlen(text) : 0;
}

// The peer refused with an abort packet instead of a NAK: robust mode is still on (the link did
// not die) and the operation failed with an abort type that came from the peer.
bool RefusedByAbort(const ZemkoContext *ctx) {
    return ctx->robustState == 1 && ctx->opFailed.load() != 0 && (ctx->abortType.load() & 0x80) != 0;
}

// Reads the verdict: 0 for ACK, 9 for a refusal, 14 when none came.
int32_t Verdict(ZemkoContext *ctx, bool escConsumed) {
    int ack = 0;
    if (ReadReply(ctx, escConsumed, &ack))
        return ack ? ZemkoOk : ZemkoErrBadDest;
    return RefusedByAbort(ctx) ? ZemkoErrBadDest : ZemkoErrFailed;
}

// Ends an operation as every command does.
int32_t Finish(ZemkoContext *ctx, int32_t code) {
    ClearOpState(ctx);
    OpEnd(ctx);
    return code;
}

// One command with bracket A and a verdict.
int32_t VerdictCommand(ZemkoContext *ctx, const char *letters, const std::string &args) {
    if (!AckNakOn(ctx, false))
        return ZemkoErrFailed;
    SendCommand(ctx, letters, args);
    int32_t code = Verdict(ctx, false);
    ComFlush(ctx);
    AckNakOff(ctx, false);
    return code;
}

int32_t PathCommand(ZemkoContext *ctx, const char *letters, const char *path) {
    int32_t code = OpBegin(ctx);
    if (code != ZemkoOk)
        return code;
    if (Length(path) > kPathMax)
        return Finish(ctx, ZemkoErrBadDest);
    return Finish(ctx, VerdictCommand(ctx, letters, Delimited(ctx, path != nullptr ? path : "")));
}

int32_t PairCommand(ZemkoContext *ctx, const char *letters, const char *from, const char *to) {
    int32_t code = OpBegin(ctx);
    if (code != ZemkoOk)
        return code;
    if (Length(from) > kPathMax || Length(to) > kPathMax)
        return Finish(ctx, ZemkoErrBadDest);
    std::string args = Delimited(ctx, from != nullptr ? from : "") + Delimited(ctx, to != nullptr ? to : "");
    return Finish(ctx, VerdictCommand(ctx, letters, args));
}

// Bracket EA around a command whose answer text is read up to the verdict.
bool OpenEA(ZemkoContext *ctx) {
    if (!EchoOn(ctx))
        return false;
    if (!AckNakOn(ctx, true)) {
        EchoOff(ctx);
        return false;
    }
    return true;
}

void CloseEA(ZemkoContext *ctx) {
    AckNakOff(ctx, true);
    EchoOff(ctx);
}

// A listing buffer of the library's heap: the caller's (its allocated size is its capacity) or a
// new one handed out at once.
struct ListBuffer {
    char **slot;
    size_t capacity = 0;
    bool ok = true;

    explicit ListBuffer(char **buffer) : slot(buffer) {
        if (*slot == nullptr) {
            *slot = static_cast<char *>(std::malloc(kListStep));
            if (*slot == nullptr) {
                ok = false;
                return;
            }
        }
        capacity = malloc_usable_size(*slot);
        if (capacity != 0)
            (*slot)[0] = '\0';
    }

    // Stores `text`, growing the buffer to the next multiple of 1024 above its length as needed.
    bool Store(const std::string &text) {
        if (!ok)
            return false;
        if (text.size() + 1 > capacity) {
            size_t wanted = (text.size() / kListStep + 1) * kListStep;
            char *grown = static_cast<char *>(std::realloc(*slot, wanted));
            if (grown == nullptr) {
                size_t keep = capacity > 0 ? capacity - 1 : 0;
                if (capacity > 0) {
                    std::memcpy(*slot, text.data(), keep);
                    (*slot)[keep] = '\0';
                }
                ok = false;
                return false;
            }
            *slot = grown;
            capacity = wanted;
        }
        std::memcpy(*slot, text.data(), text.size());
        (*slot)[text.size()] = '\0';
        return true;
    }
};

}  // namespace

int32_t PwdSequence(ZemkoContext *ctx, char *out) {
    if (out != nullptr)
        out[0] = '\0';
    if (!EchoOff(ctx) || !AckNakOff(ctx, false))
        return ZemkoErrFailed;
    if (!OpenEA(ctx))
        return ZemkoErrFailed;
    SendCommand(ctx, "CD", Delimited(ctx, "."));
    std::string prompt;
    int32_t code = ZemkoErrFailed;
    bool started = false;
    uint8_t byte = 0;
    while (ReadByte(ctx, &byte)) {
        if (!started && (byte == '\r' || byte == '\n' || byte == ';' || byte == ':'))
            continue;
        started = true;
        if (byte == kEsc) {
            if (!prompt.empty() && prompt.back() == ';')
                prompt.pop_back();
            code = Verdict(ctx, true);
            break;
        }
        if (prompt.size() == kPathMax) {
            WaitForByte(ctx, kEsc);
            break;
        }
        prompt += static_cast<char>(byte);
    }
    if (code == ZemkoOk && out != nullptr) {
        std::string text = TextFromOem(prompt);
        text.resize(std::min(text.size(), kPathMax));
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
    }
    ComFlush(ctx);
    CloseEA(ctx);
    ComFlush(ctx);
    return code;
}

int32_t CdSequence(ZemkoContext *ctx, const char *path) {
    std::string target = path != nullptr ? path : "";
    if (target.size() > kPathMax)
        return ZemkoErrBadDest;
    if (target.size() == 2 && target[1] == ':')
        target += '\\';
    return VerdictCommand(ctx, "CD", Delimited(ctx, target));
}

}  // namespace zemko

using namespace zemko;

extern "C" {

ZEMKO_EXPORT int32_t ZemkoPwd(ZemkoContext *ctx, char *out) {
    int32_t code = OpBegin(ctx);
    if (code != ZemkoOk)
        return code;
    return Finish(ctx, PwdSequence(ctx, out));
}

ZEMKO_EXPORT int32_t ZemkoCd(ZemkoContext *ctx, const char *path) {
    int32_t code = OpBegin(ctx);
    if (code != ZemkoOk)
        return code;
    return Finish(ctx, CdSequence(ctx, path));
}

ZEMKO_EXPORT int32_t ZemkoMkDir(ZemkoContext *ctx, const char *path) {
    return PathCommand(ctx, "MD", path);
}
ZEMKO_EXPORT int32_t ZemkoRemoveDir(ZemkoContext *ctx, const char *path) {
    return PathCommand(ctx, "RD", path);
}
ZEMKO_EXPORT int32_t ZemkoRemoveFile(ZemkoContext *ctx, const char *path) {
    return PathCommand(ctx, "RF", path);
}

ZEMKO_EXPORT int32_t ZemkoCopyFile(ZemkoContext *ctx, const char *source, const char *destination) {
    return PairCommand(ctx, "CP", source, destination);
}

ZEMKO_EXPORT int32_t ZemkoMoveFile(ZemkoContext *ctx, const char *source, const char *destination) {
    return PairCommand(ctx, "MV", source, destination);
}

ZEMKO_EXPORT int32_t ZemkoRemark(ZemkoContext *ctx, const char *text) {
    int32_t code = OpBegin(ctx);
    if (code != ZemkoOk)
        return code;
    if (Length(text) > kPathMax)
        return Finish(ctx, ZemkoErrFailed);
    std::string args = text != nullptr ? text : "";
    args += '\0';
    code = VerdictCommand(ctx, "RE", args);
    return Finish(ctx, code == ZemkoErrBadDest ? ZemkoOk : code);
}

ZEMKO_EXPORT int32_t ZemkoGetFileSize(ZemkoContext *ctx, uint32_t *out, const char *path) {
    if (out != nullptr)
        *out = 0;
    int32_t code = OpBegin(ctx);
    if (code != ZemkoOk)
        return code;
    if (ctx->robustState == 1) {
        if (Length(path) > kPathMax)
            return Finish(ctx, ZemkoErrBadDest);
        std::string args = path != nullptr ? path : "";
        args += '\0';
        SendCommand(ctx, "FZ", args);
        uint8_t size[4];
        if (ComRead(ctx, ReadWait(ctx), size, 4) != 4)
            return Finish(ctx, RefusedByAbort(ctx) ? ZemkoErrBadDest : ZemkoErrFailed);
        if (out != nullptr)
            *out = static_cast<uint32_t>(size[0]) | static_cast<uint32_t>(size[1]) << 8 |
                   static_cast<uint32_t>(size[2]) << 16 | static_cast<uint32_t>(size[3]) << 24;
        return Finish(ctx, ZemkoOk);
    }
    // Outside robust mode a fetch that stops after the size tells it.
    SetFlag(ctx, kFlagSizeOnly);
    uint32_t size = 0;
    code = GetSequence(ctx, path, 0, nullptr, nullptr, &size);
    ClearFlag(ctx, kFlagSizeOnly);
    if (code == ZemkoXferDone && out != nullptr)
        *out = size;
    return Finish(ctx, code == ZemkoXferDone ? ZemkoOk : ZemkoErrBadDest);
}

ZEMKO_EXPORT int32_t ZemkoGetFreeSpace(ZemkoContext *ctx, uint32_t *out, char letter) {
    if (out != nullptr)
        *out = 0;
    int32_t code = OpBegin(ctx);
    if (code != ZemkoOk)
        return code;
    if (!EchoOn(ctx))
        return Finish(ctx, ZemkoErrFailed);
    std::string args;
    if (letter != 0) {
        args += letter;
        args += ':';
    }
    SendCommand(ctx, "FS", Delimited(ctx, args));
    // The number after the first ':' that is followed by digits ("C: Free space: 1234").
    std::string digits;
    bool collecting = false;
    code = ZemkoErrFailed;
    uint8_t byte = 0;
    while (ReadByte(ctx, &byte)) {
        if (byte == ';') {
            if (!digits.empty())
                code = ZemkoOk;
            break;
        }
        if (byte == ':' && digits.empty()) {
            collecting = true;
        } else if (collecting) {
            if (std::isdigit(byte)) {
                if (digits.size() == 32)
                    break;
                digits += static_cast<char>(byte);
            } else if (byte != ' ') {
                collecting = false;
            }
        }
    }
    if (code == ZemkoOk && out != nullptr)
        *out = static_cast<uint32_t>(std::strtoull(digits.c_str(), nullptr, 10));
    EchoOff(ctx);
    return Finish(ctx, code);
}

ZEMKO_EXPORT int32_t ZemkoListDir(ZemkoContext *ctx, int32_t format, const char *path, char **buffer) {
    int32_t code = OpBegin(ctx);
    if (code != ZemkoOk)
        return code;
    if (Length(path) > kPathMax)
        return Finish(ctx, ZemkoErrBadDest);
    const char *letters = (format == 'L' || format == 'l' || format == 2)   ? "LL"
                          : (format == 'S' || format == 's' || format == 0) ? "LS"
                                                                            : "LM";
    if (buffer == nullptr)
        return Finish(ctx, ZemkoErrBadParam);
    if (!OpenEA(ctx))
        return Finish(ctx, ZemkoErrFailed);
    SendCommand(ctx, letters, Delimited(ctx, path != nullptr ? path : ""));
    ListBuffer list(buffer);
    std::string raw;
    code = ZemkoErrFailed;
    uint8_t byte = 0;
    while (ReadByte(ctx, &byte)) {
        if (byte == kEsc) {
            code = Verdict(ctx, true);
            break;
        }
        if (byte != '\r' && byte != ';')
            raw += static_cast<char>(byte);
    }
    if (!list.Store(TextFromOem(raw)))
        code = ZemkoErrMemory;
    CloseEA(ctx);
    return Finish(ctx, code);
}

ZEMKO_EXPORT int32_t ZemkoListDrives(ZemkoContext *ctx, char **buffer) {
    int32_t code = OpBegin(ctx);
    if (code != ZemkoOk)
        return code;
    if (buffer == nullptr)
        return Finish(ctx, ZemkoErrBadParam);
    if (!OpenEA(ctx))
        return Finish(ctx, ZemkoErrFailed);
    SendCommand(ctx, "AD", "");
    ListBuffer list(buffer);
    std::string entries;
    code = ZemkoErrFailed;
    uint8_t byte = 0;
    bool have = ReadByte(ctx, &byte);
    while (have && (byte == '\r' || byte == '\n')) have = ReadByte(ctx, &byte);
    while (have) {
        if (byte == '\r' || byte == '\n') {  // an empty line ends the list
            int ack = 0;
            code = ReadReply(ctx, false, &ack) && ack ? ZemkoOk : ZemkoErrFailed;
            break;
        }
        uint8_t last = byte;
        if (byte == ':') {  // not a drive line
            while ((have = ReadByte(ctx, &byte)) && byte != '\r' && byte != '\n') {
            }
        } else {
            if (!entries.empty())
                entries += ' ';
            entries += static_cast<char>(byte);
            uint8_t colon = 0, skipped = 0;
            if (!ReadByte(ctx, &colon) || colon != ':' || !ReadByte(ctx, &skipped))
                break;
            entries += ":[";
            bool closed = false;
            last = skipped;
            while ((have = ReadByte(ctx, &byte)) && byte != '\r' && byte != '\n') {
                if (!closed && !(byte == ' ' && last == ' '))
                    entries += byte == ' ' ? '_' : static_cast<char>(byte);
                if (byte == ']')
                    closed = true;
                last = byte;
            }
            if (!have)
                break;
            if (last != ']') {
                if (last == ' ' && entries.back() == '_')
                    entries.back() = ']';
                else
                    entries += ']';
            }
        }
        if (!have)
            break;
        // Past the line end: one CR/LF pair; the same line-end byte twice is an empty line.
        uint8_t end = byte;
        if (!ReadByte(ctx, &byte))
            break;
        if ((byte == '\r' || byte == '\n') && byte != end)
            have = ReadByte(ctx, &byte);
    }
    if (!list.Store(TextFromOem(entries)))
        code = ZemkoErrMemory;
    CloseEA(ctx);
    return Finish(ctx, code);
}

namespace {

// Builds "*ZEMKO001*[name]text"; false when it is longer than a path may be.
bool SpecialText(const char *name, const char *text, std::string *out) {
    *out =
        std::string("*ZEMKO001*") + '[' + (name != nullptr ? name : "") + ']' + (text != nullptr ? text : "");
    return out->size() <= kPathMax;
}

// Reads the peer's reply to a special request; out is the caller's result word, if any.
using SpecialAnswer = int32_t (*)(ZemkoContext *ctx, uint32_t *out);

// One special request: inside the operation and the acknowledgement bracket, checks the mode and
// the text, sends command with "*ZEMKO001*[name]text" and returns what answer makes of the reply.
int32_t SpecialRequest(ZemkoContext *ctx, const char *command, const char *name, const char *text,
                       SpecialAnswer answer, uint32_t *out) {
    int32_t code = OpBegin(ctx);
    if (code != ZemkoOk)
        return code;
    if (!AckNakOn(ctx, false))
        return Finish(ctx, ZemkoErrFailed);
    std::string request;
    if (ctx->robustState != 1) {
        code = ZemkoErrNoRobust;
    } else if (!SpecialText(name, text, &request)) {
        code = ZemkoErrBadParam;
    } else {
        request += '\0';
        SendCommand(ctx, command, request);
        code = answer(ctx, out);
    }
    AckNakOff(ctx, false);
    return Finish(ctx, code);
}

}  // namespace

ZEMKO_EXPORT int32_t ZemkoSpecReqSend(ZemkoContext *ctx, const char *name, const char *text) {
    SpecialAnswer verdict = [](ZemkoContext *c, uint32_t *) -> int32_t {
        const int32_t code = Verdict(c, false);
        return code == ZemkoErrBadDest ? ZemkoOk : code;  // a refusal is the handler's answer, not an error
    };
    return SpecialRequest(ctx, "RE", name, text, verdict, nullptr);
}

ZEMKO_EXPORT int32_t ZemkoSpecReqProg(ZemkoContext *ctx, const char *name, const char *text, uint32_t *out) {
    SpecialAnswer word = [](ZemkoContext *c, uint32_t *result) -> int32_t {
        uint8_t value[4];
        if (ComRead(c, ReadWait(c), value, 4) != 4)
            return ZemkoErrFailed;
        if (result != nullptr)
            *result = static_cast<uint32_t>(value[0]) | static_cast<uint32_t>(value[1]) << 8 |
                      static_cast<uint32_t>(value[2]) << 16 | static_cast<uint32_t>(value[3]) << 24;
        return Verdict(c, false) == ZemkoErrFailed ? ZemkoErrFailed : ZemkoOk;
    };
    return SpecialRequest(ctx, "FZ", name, text, word, out);
}

ZEMKO_EXPORT int32_t ZemkoPing(ZemkoContext *ctx) {
    if (IsReady(ctx) && ctx->robustState == 1)
        return ZemkoOk;
    if (!IsReady(ctx))
        return ZemkoErrFailed;
    int32_t code = OpBegin(ctx);
    if (code != ZemkoOk)
        return code;
    ctx->echoback = 0;
    const std::string command = std::string(1, static_cast<char>(kEsc)) + "EBon" + ctx->delimiter;
    for (char c : command) ComWrite(ctx, &c, 1);
    uint8_t byte = 0;
    code = ZemkoErrFailed;
    if (ComRead(ctx, 1000, &byte, 1) == 1 && (byte == ';' || WaitForByte(ctx, ';') == ';')) {
        EchoOff(ctx);
        code = ZemkoOk;
    }
    return Finish(ctx, code);
}

}  // extern "C"
