// transfer.cpp - file transfer: requests, plain blocks and robust packets, progress and aborts.
#include "transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include "beneath.h"
#include "commands.h"
#include "context.h"
#include "server.h"

namespace zemko {

const char kNameBlockMarker[] = "!Zemko File Transfer Filename Block! ";

uint16_t Crc16Xmodem(const uint8_t *data, size_t length) {
    return CrcXmodem(data, length);
}

std::vector<uint8_t> EncodePlainBlock(const uint8_t *data, size_t length, bool nameBlock) {
    std::vector<uint8_t> line;
    line.reserve(length * 2 + 4);
    line.push_back(kBlockStart);
    for (size_t i = 0; i < length; ++i) {
        if (data[i] >= kBlockStart && data[i] <= kBlockEscape) {
            line.push_back(kBlockEscape);
            line.push_back(static_cast<uint8_t>(data[i] + 3));
        } else {
            line.push_back(data[i]);
        }
    }
    line.push_back(kBlockEnd);
    uint16_t crc = static_cast<uint16_t>(Crc16Xmodem(data, length) + (nameBlock ? 1 : 0));
    line.push_back(static_cast<uint8_t>(crc & 0xFF));
    line.push_back(static_cast<uint8_t>(crc >> 8));
    return line;
}

std::vector<uint8_t> NameBlockData(const std::string &name, uint32_t size) {
    std::vector<uint8_t> data(kNameBlockMarker, kNameBlockMarker + kNameBlockMarkerLength);
    data.insert(data.end(), name.begin(), name.end());
    data.push_back(0);
    for (int i = 0; i < 3; ++i) {
        data.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    return data;
}

std::optional<std::string> ParseNameBlock(const uint8_t *data, size_t length, uint16_t checksum) {
    if (length < kNameBlockMarkerLength + 2 ||
        std::memcmp(data, kNameBlockMarker, kNameBlockMarkerLength) != 0 ||
        checksum != static_cast<uint16_t>(Crc16Xmodem(data, length) + 1)) {
        return std::nullopt;
    }
    const uint8_t *name = data + kNameBlockMarkerLength;
    size_t room = length - kNameBlockMarkerLength;
    const void *end = std::memchr(name, 0, room);
    size_t nameLength = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(end) - name) : room;
    if (nameLength > kNameBlockNameMax) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char *>(name), nameLength);
}

// ---------------------------------------------------------------------------------------------
// Transfer over the link.
//
// Request: ESC 'X' 'F', a mode byte, a name and a 0 byte. Mode 4 asks the server for the named
// files, mode 1 (3: older variant) announces a file pushed to it. Per file, plain mode: 0xFF or
// ESC X F 0x01, the name and 0 (answered 0xFF), the 4-byte size, [name block], data blocks each
// answered 0xFF, then 0x00 0x00 answered 0x00; after the last file 0x02. Robust mode: one packet
// with name, 0 and size, one packet per 1024 bytes, a packet 0x00; 0x02 after the last file.

namespace {

constexpr uint8_t kAccepted = 0xFF;
constexpr uint8_t kFileEnd = 0x00;
constexpr uint8_t kModeSendNormal = 0;
constexpr uint8_t kModePush = 1;
constexpr uint8_t kModePushOld = 3;
constexpr uint8_t kModeFetch = 4;
const char kNotImplemented[] = "***** 'FILE_SEND_NORMAL' NOT IMPLEMENTED *****";

// What SendFiles serves: the server's files for a fetch (normal variant or mode 4), or the client's
// own for a push.
enum class SendHow { kServerNormal = 0, kServerFetch = 1, kClientPush = 2 };

bool Robust(const ZemkoContext *ctx) {
    return ctx->robustState == 1;
}
uint32_t ReadWait(const ZemkoContext *ctx) {
    return static_cast<uint32_t>(ctx->timeoutMs);
}
uint32_t LongWait(const ZemkoContext *ctx) {
    return std::max<uint32_t>(ReadWait(ctx), 10000);
}

bool WriteByte(ZemkoContext *ctx, uint8_t byte) {
    return ComWrite(ctx, &byte, 1);
}

bool ReadByte(ZemkoContext *ctx, uint32_t wait, uint8_t *byte) {
    return ComRead(ctx, wait, byte, 1) == 1;
}

// One buffered send (one packet in robust mode) of a single byte.
void SendSingle(ZemkoContext *ctx, uint8_t byte) {
    SendBegin(ctx);
    WriteByte(ctx, byte);
    SendFlush(ctx);
}

void PutLe32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLe32(const uint8_t *in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

void SetFirstArg(ZemkoContext *ctx, const std::string &text) {
    size_t length = std::min(text.size(), kArgSize - 1);
    std::memcpy(ctx->firstArg, text.data(), length);
    ctx->firstArg[length] = '\0';
    ctx->firstLen = static_cast<uint16_t>(length);
}

std::string NamePart(const std::string &path) {
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string DirPart(const std::string &hostPath) {
    size_t cut = hostPath.find_last_of('/');
    if (cut == std::string::npos)
        return ".";
    return cut == 0 ? "/" : hostPath.substr(0, cut);
}

std::string AbsoluteHost(const std::string &path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    std::string base = cwd;
    return (base == "/" ? "" : base) + "/" + path;
}

// Where received files go: inside the serving roots (server), or into a host directory (client).
struct Destination {
    bool server = false;
    std::string dir;  // client: host directory, empty for the current directory
    int dirFd = -1;   // client: a handle on that directory, which every file lands beneath
};

// A file being received: written under its temporary name, renamed into place when complete. Both
// names are relative to `root`, a handle on the served drive or the destination directory, so no
// symbolic link there leads the file elsewhere.
struct Incoming {
    int fd = -1;
    int root = -1;
    std::string temp;   // below root
    std::string name;   // below root
    std::string final;  // the host path, for messages
    bool server = false;
    bool replaces = false;
    uint32_t replacedSize = 0;
    uint32_t written = 0;
    Incoming() = default;
    Incoming(const Incoming &) = delete;
    Incoming &operator=(const Incoming &) = delete;
    ~Incoming() {
        if (root >= 0)
            close(root);
    }
};

void Discard(Incoming &in) {
    if (in.fd >= 0)
        close(in.fd);
    if (!in.temp.empty())
        BeneathUnlink(in.root, in.temp.c_str());
    in.fd = -1;
    in.temp.clear();
}

// Closes the complete file and puts it under its final name.
bool Commit(ZemkoContext *ctx, Incoming &in) {
    int fd = in.fd;
    in.fd = -1;
    if (fd < 0)
        return false;
    if (close(fd) != 0 || BeneathRename(in.root, in.temp.c_str(), in.name.c_str()) != 0) {
        int err = errno;
        AbortFromErrno(ctx, err, in.final.c_str(), ZemkoAbortExternal);
        EmitMsg(ctx, kChanDiag, false, 52, static_cast<long>(err));
        Discard(in);
        return false;
    }
    in.temp.clear();
    if (in.server)
        ServerAccountWrite(ctx, in.written, in.replaces ? in.replacedSize : 0);
    return true;
}

// Makes the file named by firstArg, as CreateLocalFile does: start report (unless the robust
// receiver reports later with the size), the "Receiving file" text, the file itself.
bool CreateLocalFile(ZemkoContext *ctx, const Destination &dest, Incoming &in, bool startReport) {
    if (startReport)
        ReportProgress(ctx, ZemkoProgStart, 0);
    if (TestFlag(ctx, kFlagNameTooLong)) {
        EmitMsg(ctx, kChanTransfer, false, 72);
        SignalAbort(ctx, ZemkoAbortInvalidFileName);
        return false;
    }
    std::string shown;
    in.server = dest.server;
    if (dest.server) {
        ResolvedPath target = RootsResolve(ctx->roots, ctx->firstArg);
        uint8_t refused = target.error;
        struct stat st {};
        if (!refused && target.exists && stat(target.host.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                refused = target.isRoot() ? ZemkoAbortIsVolume : ZemkoAbortIsDirectory;
            in.replaces = true;
            in.replacedSize = static_cast<uint32_t>(std::min<off_t>(st.st_size, UINT32_MAX));
        }
        if (!refused && IsTransferTemp(target.names.empty() ? "" : target.names.back()))
            refused = ZemkoAbortAccessDenied;
        if (refused) {
            SignalAbort(ctx, refused);
            EmitMsg(ctx, kChanDiag, false, 55, static_cast<long>(refused));
            return false;
        }
        in.final = target.host;
        in.root = RootsOpenRoot(ctx->roots, target.drive);
        in.name = RootsRelative(target);
        in.temp = in.name.substr(0, in.name.find_last_of('/') + 1) + TransferTempName(target.names.back());
        shown = target.peer;
    } else {
        // The peer names the file; it lands in the destination directory whatever path it sends.
        std::string name = NamePart(ctx->firstArg);
        if (name.empty() || name == "." || name == "..") {
            SignalAbort(ctx, ZemkoAbortInvalidFileName);
            EmitMsg(ctx, kChanDiag, false, 55, static_cast<long>(EINVAL));
            return false;
        }
        in.final = dest.dir.empty() ? name : (dest.dir == "/" ? "/" : dest.dir + "/") + name;
        in.root = fcntl(dest.dirFd, F_DUPFD_CLOEXEC, 0);
        in.name = name;
        in.temp = TransferTempName(name);
        shown = AbsoluteHost(in.final);
    }
    EmitMsg(ctx, kChanTransfer, true, 54, shown.c_str());
    // A new file always, under a name of its own: created exclusively, another name drawn when
    // one exists (nor is a link planted under it followed).
    in.fd = in.root >= 0 ? CreateTransferTemp(in.root, in.name, &in.temp) : -1;
    if (in.fd < 0) {
        int err = in.root >= 0 ? errno : EBADF;
        in.temp.clear();
        AbortFromErrno(ctx, err, in.final.c_str(), ZemkoAbortAccessDenied);
        EmitMsg(ctx, kChanDiag, false, 55, static_cast<long>(err));
        SetFlag(ctx, kFlagAbortPending);
        return false;
    }
    return true;
}

// The served volume must have room for a file of `size` bytes (an emulated free-space figure).
bool RoomFor(ZemkoContext *ctx, const Incoming &in, uint32_t size) {
    if (!in.server || ServerHasRoom(ctx, size, in.replaces ? in.replacedSize : 0))
        return true;
    SignalAbort(ctx, ZemkoAbortVolumeFull);
    EmitMsg(ctx, kChanDiag, false, 52, static_cast<long>(ENOSPC));
    return false;
}

bool WriteAll(int fd, const uint8_t *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteBlock(ZemkoContext *ctx, Incoming &in, const uint8_t *data, size_t length) {
    if (WriteAll(in.fd, data, length)) {
        in.written += static_cast<uint32_t>(length);
        return true;
    }
    int err = errno;
    AbortFromErrno(ctx, err, in.final.c_str(), ZemkoAbortExternal);
    EmitMsg(ctx, kChanDiag, false, 52, static_cast<long>(err));
    return false;
}

ssize_t ReadChunk(int fd, uint8_t *buffer, size_t length) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = read(fd, buffer + got, length - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// A file being sent, read from the disk 64 KiB at a time and handed out a chunk at a time: one read()
// per 64 KiB instead of one per block or packet. As ReadChunk: the count, short only at the end of
// the file, -1 with errno on a read error.
class FileReader {
  public:
    explicit FileReader(int fd) : fd_(fd), buf_(64 * 1024) {}
    ssize_t Read(uint8_t *out, size_t length) {
        size_t got = 0;
        while (got < length) {
            if (at_ == end_) {
                const ssize_t n = ReadChunk(fd_, buf_.data(), buf_.size());
                if (n < 0)
                    return -1;
                if (n == 0)
                    break;
                at_ = 0;
                end_ = static_cast<size_t>(n);
            }
            const size_t take = std::min(length - got, end_ - at_);
            std::memcpy(out + got, buf_.data() + at_, take);
            at_ += take;
            got += take;
        }
        return static_cast<ssize_t>(got);
    }

  private:
    int fd_;
    std::vector<uint8_t> buf_;
    size_t at_ = 0, end_ = 0;
};

// ---- plain blocks ----

enum class BlockResult { kGood, kStopped, kBad };

struct Block {
    std::vector<uint8_t> data;
    bool isName = false;
};

// Receives one plain block. While a file waits for its first block, a name block is recognised: its
// name goes to firstArg and the name-block flag is set.
BlockResult ReceivePlainBlock(ZemkoContext *ctx, Block &block, bool startConsumed) {
    block.data.clear();
    block.isName = false;
    if (!startConsumed) {
        uint8_t start = WaitForByte(ctx, kBlockStart);
        if (start == kBlockEnd)
            return BlockResult::kStopped;
        if (start != kBlockStart)
            return BlockResult::kBad;
    }
    {
        // Plain blocks come straight off the port (ComRead is ComReadDirect outside robust mode).
        PortBytes in(ctx);
        for (;;) {
            uint8_t byte;
            if (AbortPending(ctx) || !in.Next(ReadWait(ctx), &byte))
                return BlockResult::kBad;
            if (byte == kBlockEnd)
                break;
            if (byte == kBlockStart) {
                block.data.clear();
                continue;
            }
            if (byte == kBlockEscape) {
                if (!in.Next(ReadWait(ctx), &byte) || byte < 4 || byte > 6)
                    return BlockResult::kBad;
                byte = static_cast<uint8_t>(byte - 3);
            }
            block.data.push_back(byte);
            if (block.data.size() > kPlainBlockMax)
                return BlockResult::kBad;
        }
    }
    uint8_t check[2];
    if (AbortPending(ctx) || ComRead(ctx, ReadWait(ctx), check, 2) != 2)
        return BlockResult::kBad;
    uint16_t checksum = static_cast<uint16_t>(check[0] | check[1] << 8);
    if (TestFlag(ctx, kFlagPlainReceive)) {
        if (auto name = ParseNameBlock(block.data.data(), block.data.size(), checksum)) {
            SetFirstArg(ctx, TextFromOem(*name));
            if (name->size() > kArgSize - 1)
                SetFlag(ctx, kFlagNameTooLong);
            else
                ClearFlag(ctx, kFlagNameTooLong);
            SetFlag(ctx, kFlagNameBlock);
            block.isName = true;
            return BlockResult::kGood;
        }
    }
    if (checksum != Crc16Xmodem(block.data.data(), block.data.size()))
        return BlockResult::kBad;
    return BlockResult::kGood;
}

// A server that sends us files answers our stop with its end of transfer (0x02), after the block it
// may have had under way. Taken here, so that it does not land in the next operation. Gives up
// when the line stays quiet or after a few blocks' worth of bytes.
void PlainAwaitSenderEnd(ZemkoContext *ctx) {
    bool inBlock = false;
    int crcLeft = 0;
    uint8_t byte;
    for (size_t seen = 0; seen < 4 * (2 * kPlainBlockMax + 4) && ReadByte(ctx, ReadWait(ctx), &byte);
         ++seen) {
        if (crcLeft > 0) {
            --crcLeft;
        } else if (byte == kBlockStart) {
            inBlock = true;
        } else if (byte == kBlockEnd) {
            if (!inBlock)
                return;
            inBlock = false;
            crcLeft = 2;
        }
    }
}

// The sender's answer to an abort on its side: 0x02 until the receiver answers 0x02 or goes quiet.
void PlainStopReceiver(ZemkoContext *ctx) {
    for (int round = 0; round < 8; ++round) {
        WriteByte(ctx, kBlockEnd);
        uint8_t byte;
        if (!ReadByte(ctx, LongWait(ctx), &byte) || byte == kBlockEnd)
            return;
    }
}

// Takes the answers that came before this side's next block: they answer an earlier one, and a
// repeated acknowledgement or "send again" taken for the next block's answer would send a block
// twice or skip one. A stop among them still counts: true then.
bool StaleAnswersSayStop(ZemkoContext *ctx) {
    bool stop = false;
    uint8_t stale[64];
    for (size_t n; (n = ComReadDirect(ctx, 0, stale, sizeof stale)) > 0;)
        stop = stop || std::memchr(stale, kBlockEnd, n) != nullptr;
    return stop;
}

bool SendPlainBlock(ZemkoContext *ctx, const uint8_t *data, size_t length, bool nameBlock, bool *stopped) {
    std::vector<uint8_t> line = EncodePlainBlock(data, length, nameBlock);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (AbortPending(ctx))
            return false;
        if (StaleAnswersSayStop(ctx)) {
            *stopped = true;
            return false;
        }
        ComWrite(ctx, line.data(), line.size());
        uint8_t answer = WaitForByte(ctx, kAccepted);
        if (answer == kAccepted)
            return true;
        if (answer == kBlockEnd) {
            *stopped = true;
            return false;
        }
    }
    return false;
}

bool PlainFileSend(ZemkoContext *ctx, int fd) {
    ReportProgress(ctx, ZemkoProgStart, 1);
    bool ok = false;
    uint8_t chunk[kPlainBlockMax];
    FileReader file(fd);
    for (;;) {
        ssize_t n = file.Read(chunk, sizeof chunk);
        if (n < 0) {
            AbortFromErrno(ctx, errno, nullptr, ZemkoAbortExternal);
            break;
        }
        if (n == 0) {
            uint8_t end[2] = {kFileEnd, kFileEnd};
            if (StaleAnswersSayStop(ctx)) {
                EmitMsg(ctx, kChanTransfer, false, 59);
                break;
            }
            ComWrite(ctx, end, 2);
            // Only the receiver's 00 says the file is in place. It says stop when it could not
            // keep the file, and asks for a block again when its count wants more; with those, a
            // damaged answer or none, this side does not know the file arrived, and says so.
            uint8_t answer = 0;
            const bool answered = ReadByte(ctx, LongWait(ctx), &answer);
            ok = answered && answer == kFileEnd;
            if (!ok)
                EmitMsg(ctx, kChanTransfer, false, 59);
            break;
        }
        bool stopped = false;
        if (!SendPlainBlock(ctx, chunk, static_cast<size_t>(n), false, &stopped)) {
            if (AbortPending(ctx) && !stopped)
                PlainStopReceiver(ctx);
            break;
        }
        ctx->remaining -= std::min<uint32_t>(ctx->remaining, static_cast<uint32_t>(n));
        ReportProgress(ctx, ZemkoProgStep, 1);
        if (AbortPending(ctx)) {
            PlainStopReceiver(ctx);
            break;
        }
    }
    if (!ok) {
        SignalAbort(ctx, ZemkoAbortLinkLost);
        ctx->opFailed.store(1);
    }
    ReportProgress(ctx, ok ? ZemkoProgFileDone : ZemkoErrFailed, 1);
    return ok;
}

bool SendNameBlock(ZemkoContext *ctx, const std::string &name, uint32_t size) {
    std::vector<uint8_t> data = NameBlockData(OemFromText(name), size);
    SetFlag(ctx, kFlagNameBlock);
    bool stopped = false;
    bool ok = SendPlainBlock(ctx, data.data(), data.size(), true, &stopped);
    ClearFlag(ctx, kFlagNameBlock);
    if (!ok) {
        SignalAbort(ctx, ZemkoAbortLinkLost);
        ctx->opFailed.store(1);
    }
    return ok;
}

// ---- receiving one file ----

// The plain receive of one file, step by step. The sender's blocks carry no sequence number: what
// keeps a repeated or lost answer from putting a wrong file in place is the count, checked against
// the announced size at every block and at the closing 00 00. Every failing step says why and
// returns false; Fail() then tells the sender and drops the file, which never reaches its name.
class PlainReceiver {
  public:
    PlainReceiver(ZemkoContext *ctx, const Destination &dest, Incoming &in)
        : ctx_(ctx), dest_(dest), in_(in), sizeOnly_(TestFlag(ctx, kFlagSizeOnly)) {}

    bool Run(uint32_t *sizeOut) {
        SetFlag(ctx_, kFlagPlainReceive);
        bool sizeDue = true;
        for (;;) {
            if (sizeDue) {
                if (!ReadSize(sizeOut))
                    return Fail();
                sizeDue = false;
            }
            if (AbortPending(ctx_))
                return Fail();
            if (ctx_->remaining == 0)
                break;
            if (!ReceiveBlock())
                return Fail();
            if (sizeOnly_)
                return SizeKnown();
            if (in_.fd < 0 &&
                (!CreateLocalFile(ctx_, dest_, in_, true) || !RoomFor(ctx_, in_, ctx_->remaining)))
                return Fail();
            ClearFlag(ctx_, kFlagPlainReceive);
            if (block_.isName) {
                WriteByte(ctx_, kAccepted);
                ClearFlag(ctx_, kFlagNameBlock);
                sizeDue = ctx_->xferMode != kModePush;
                continue;
            }
            if (!TakeData())
                return Fail();
            sizeDue = ctx_->xferMode != kModePush;
            ReportProgress(ctx_, ZemkoProgStep, 0);
            if (ctx_->remaining == 0)
                break;
        }
        if (in_.fd < 0 && !sizeOnly_ && !committed_ && !EmptyFile())
            return Fail();
        if (ctx_->xferMode == kModePush && !endRead_ && !ReadEnd())
            return Fail();
        return Done();
    }

  private:
    // A wait for the sender ran out: it is not told to stop (it is not listening).
    bool SenderQuiet(int message) {
        EmitMsg(ctx_, kChanTransfer, false, message);
        senderQuiet_ = true;
        return false;
    }

    bool ReadSize(uint32_t *sizeOut) {
        uint8_t size[4];
        if (ComRead(ctx_, ReadWait(ctx_), size, 4) != 4)
            return SenderQuiet(51);
        ctx_->remaining = GetLe32(size);
        if (sizeOut)
            *sizeOut = ctx_->remaining;
        return true;
    }

    // Up to three attempts, each failed one answered with "send again"; after the third the sender
    // is not told to stop, unless this side aborts.
    bool ReceiveBlock() {
        BlockResult result = BlockResult::kBad;
        for (int attempt = 0; attempt < 3; ++attempt) {
            result = ReceivePlainBlock(ctx_, block_, false);
            if (result != BlockResult::kBad || AbortPending(ctx_))
                break;
            ComPurge(ctx_);
            WriteByte(ctx_, kBlockStart);
        }
        if (result == BlockResult::kBad)
            tellSender_ = AbortPending(ctx_);
        return result == BlockResult::kGood && !AbortPending(ctx_);
    }

    // A data block: it must fit in what the announced size leaves; written, then answered.
    bool TakeData() {
        const size_t length = block_.data.size();
        if (length > ctx_->remaining)
            return false;  // a block twice, or a wrong size: not this file
        if (!WriteBlock(ctx_, in_, block_.data.data(), length))
            return false;
        ctx_->remaining -= static_cast<uint32_t>(length);
        if (ctx_->xferMode == kModePush) {
            WriteByte(ctx_, kAccepted);
            return true;
        }
        uint8_t two[2];
        if (ComRead(ctx_, ReadWait(ctx_), two, 2) != 2)
            return SenderQuiet(53);
        // The answer to the block that completes the file is its arrival: the file is put in place
        // first.
        if (ctx_->remaining == 0) {
            if (!Commit(ctx_, in_))
                return false;
            committed_ = true;
        }
        WriteByte(ctx_, kFileEnd);
        return true;
    }

    // The closing 00 00 after the last block; anything else is more than the announced size.
    bool ReadEnd() {
        uint8_t two[2];
        if (ComRead(ctx_, ReadWait(ctx_), two, 2) != 2)
            return SenderQuiet(53);
        return two[0] == kFileEnd && two[1] == kFileEnd;
    }

    // An empty file: the sender may send its name block first or go straight to the end bytes.
    bool EmptyFile() {
        uint8_t first;
        if (!ReadByte(ctx_, LongWait(ctx_), &first))
            return SenderQuiet(53);
        if (first == kBlockStart) {
            if (ReceivePlainBlock(ctx_, block_, true) != BlockResult::kGood || !block_.isName)
                return false;
            WriteByte(ctx_, kAccepted);
            ClearFlag(ctx_, kFlagNameBlock);
        } else if (first == kFileEnd) {
            uint8_t second;
            if (!ReadByte(ctx_, ReadWait(ctx_), &second))
                return SenderQuiet(53);
            if (second != kFileEnd)
                return false;
            endRead_ = true;
        } else {
            return false;
        }
        return CreateLocalFile(ctx_, dest_, in_, true);
    }

    // The file is in place before the sender hears that it arrived.
    bool Done() {
        if (!sizeOnly_ && !committed_ && !Commit(ctx_, in_))
            return Fail();
        if (ctx_->xferMode == kModePush)
            WriteByte(ctx_, kFileEnd);
        ReportProgress(ctx_, ZemkoProgFileDone, 0);
        ComFlush(ctx_);
        return true;
    }

    // A size-only receive has what it came for: the sender is told to stop, and the fetch reads
    // the end of the transfer itself.
    bool SizeKnown() {
        WriteByte(ctx_, kBlockEnd);
        Discard(in_);
        ctx_->opFailed.store(0);
        ReportProgress(ctx_, ZemkoProgFileDone, 0);
        ComFlush(ctx_);
        return true;
    }

    bool Fail() {
        if (tellSender_) {
            WriteByte(ctx_, kBlockEnd);
            if (!dest_.server && !senderQuiet_)
                PlainAwaitSenderEnd(ctx_);
        }
        Discard(in_);
        ctx_->opFailed.store(1);
        ReportProgress(ctx_, ZemkoErrFailed, 0);
        ComFlush(ctx_);
        return false;
    }

    ZemkoContext *ctx_;
    const Destination &dest_;
    Incoming &in_;
    const bool sizeOnly_;
    Block block_;
    bool endRead_ = false;      // the 00 00 of an empty file has been read already
    bool committed_ = false;    // the file is under its final name
    bool tellSender_ = true;    // a failure sends "stop" (0x02)
    bool senderQuiet_ = false;  // a wait for the sender ran out
};

bool PlainReceive(ZemkoContext *ctx, const Destination &dest, Incoming &in, uint32_t *sizeOut) {
    return PlainReceiver(ctx, dest, in).Run(sizeOut);
}

bool RobustReceive(ZemkoContext *ctx, const Destination &dest, Incoming &in, uint32_t *sizeOut) {
    bool made = CreateLocalFile(ctx, dest, in, false);
    if (!made)
        ctx->opFailed.store(0);  // this side answers the next packet with the abort
    uint8_t size[4];
    bool ok = false;
    if (ComRead(ctx, ReadWait(ctx), size, 4) == 4 && !ctx->opFailed.load() && made) {
        ctx->remaining = GetLe32(size);
        if (sizeOut)
            *sizeOut = ctx->remaining;
        ReportProgress(ctx, ZemkoProgStart, 0);
        ok = true;
        if (!RoomFor(ctx, in, ctx->remaining)) {
            // Refuse the first data packet with the abort.
            uint8_t byte;
            if (ctx->remaining > 0 && PacketReadByte(ctx, &byte, true, ReadWait(ctx)))
                SendAck(ctx);
            ok = false;
        }
        uint8_t chunk[kPacketMax];
        while (ok && ctx->remaining != 0) {
            ReportProgress(ctx, ZemkoProgStep, 0);
            size_t count = std::min<size_t>(ctx->remaining, kPacketMax);
            ok = PacketRead(ctx, chunk, count, true, ReadWait(ctx)) == count && !ctx->opFailed.load();
            if (!ok)
                break;
            ctx->remaining -= static_cast<uint32_t>(count);
            ok = WriteBlock(ctx, in, chunk, count);
            SendAck(ctx);  // after the write: the sender waits for it before its next packet
        }
        // The end-of-file packet is acknowledged once the file is in place (or answered with the
        // abort when it could not be put there).
        uint8_t end;
        if (ok)
            ok = PacketReadByte(ctx, &end, true, ReadWait(ctx)) && !ctx->opFailed.load();
        if (ok) {
            ok = Commit(ctx, in);
            SendAck(ctx);
        }
    }
    if (!ok) {
        ctx->rxPos = ctx->rxSize;
        Discard(in);
        ctx->opFailed.store(1);
    }
    ReportProgress(ctx, ok ? ZemkoProgFileDone : ZemkoErrFailed, 0);
    ComFlush(ctx);
    return ok;
}

bool ReceiveFile(ZemkoContext *ctx, const Destination &dest, uint32_t *sizeOut) {
    Incoming in;
    return Robust(ctx) ? RobustReceive(ctx, dest, in, sizeOut) : PlainReceive(ctx, dest, in, sizeOut);
}

// ---- sending files ----

bool RobustFileSend(ZemkoContext *ctx, int fd, const std::string &name, uint32_t size) {
    ctx->remaining = size;
    uint8_t chunk[kPacketMax];
    FileReader file(fd);
    SendBegin(ctx);
    ssize_t n = file.Read(chunk, std::min<size_t>(size, sizeof chunk));
    if (n < 0) {
        AbortFromErrno(ctx, errno, nullptr, 0);
    } else {
        std::string oem = OemFromText(name);
        ComWrite(ctx, oem.data(), oem.size());
        uint8_t head[5] = {0};
        PutLe32(head + 1, size);
        ComWrite(ctx, head, sizeof head);
        ReportProgress(ctx, ZemkoProgStart, 1);
    }
    SendFlush(ctx);
    while (ctx->remaining != 0 && !ctx->opFailed.load()) {
        if (n <= 0) {
            if (n == 0)
                SignalAbort(ctx, ZemkoAbortShortIo);  // the file shrank under us
            break;
        }
        if (!SendDataPacket(ctx, chunk, static_cast<size_t>(n)))
            break;
        ctx->remaining -= std::min<uint32_t>(ctx->remaining, static_cast<uint32_t>(n));
        ReportProgress(ctx, ZemkoProgStep, 1);
        if (ctx->remaining == 0)
            break;
        n = file.Read(chunk, std::min<size_t>(ctx->remaining, sizeof chunk));
        if (n < 0)
            AbortFromErrno(ctx, errno, nullptr, 0);
    }
    bool ok = SendControlPacket(ctx, kFileEnd) && !ctx->opFailed.load() && ctx->remaining == 0 &&
              !AbortPending(ctx);
    ReportProgress(ctx, ok ? ZemkoProgFileDone : ZemkoErrFailed, 1);
    return ok;
}

struct Source {
    std::string host;  // the file to read
    char drive = 0;    // server: its served drive, and its place below that drive's root
    std::string rel;
    std::string name;   // its name as the peer sees it
    std::string shown;  // its full path for the "Sending file" text
};

// The files matching firstArg, directories skipped, in name order. The server looks inside its
// roots only; the client in its own file system.
bool FindSources(ZemkoContext *ctx, SendHow how, std::vector<Source> &found) {
    std::string wanted = ctx->firstArg;
    for (char &c : wanted)
        if (c == '/')
            c = '\\';
    std::string hostDir, pattern, peerDir;
    if (how == SendHow::kClientPush) {
        std::string local = ctx->firstArg;
        hostDir = DirPart(local);
        pattern = NamePart(local);
    } else {
        ResolvedPath target = RootsResolve(ctx->roots, wanted, true);
        if (target.error) {
            SignalAbort(ctx, target.error);
            return false;
        }
        if (target.names.empty())
            return true;  // a drive root is no file
        pattern = target.names.back();
        hostDir = DirPart(target.host);
        peerDir = target.peer.substr(0, target.peer.size() - pattern.size());
    }
    bool wild = pattern.find_first_of("*?") != std::string::npos;
    DIR *dir = opendir(hostDir.c_str());
    if (dir == nullptr)
        return true;
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || IsTransferTemp(name))
            continue;
        bool match =
            wild ? RootsWildcardMatch(pattern, name)
                 : (how == SendHow::kClientPush ? name == pattern : RootsUpper(name) == RootsUpper(pattern));
        if (match)
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        Source source;
        source.name = name;
        if (how == SendHow::kClientPush) {
            source.host = hostDir == "." && ctx->firstArg[0] != '.'
                              ? name
                              : (hostDir == "/" ? "/" : hostDir + "/") + name;
            source.shown = AbsoluteHost(source.host);
        } else {
            // Every match is resolved again, so a link leading out of the root is not followed.
            ResolvedPath entry = RootsResolve(ctx->roots, peerDir + name);
            if (entry.error || !entry.exists)
                continue;
            source.host = entry.host;
            source.drive = entry.drive;
            source.rel = RootsRelative(entry);
            source.shown = entry.peer;
        }
        struct stat st {};
        if (stat(source.host.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        found.push_back(source);
    }
    return true;
}

bool SendFiles(ZemkoContext *ctx, SendHow how) {
    const bool endMarker = how != SendHow::kClientPush;
    auto sendEnd = [&]() {
        if (endMarker && !(Robust(ctx) && ctx->opFailed.load() && AbortPending(ctx)))
            SendSingle(ctx, kBlockEnd);
    };
    auto fail = [&]() {
        sendEnd();
        ctx->opFailed.store(1);
        return false;
    };
    if (TestFlag(ctx, kFlagNameTooLong)) {
        EmitMsg(ctx, kChanTransfer, false, 72);
        SignalAbort(ctx, ZemkoAbortInvalidFileName);
        return fail();
    }
    std::vector<Source> sources;
    if (!FindSources(ctx, how, sources) || sources.empty()) {
        SignalAbort(ctx, ZemkoAbortFileNotFound);
        EmitMsg(ctx, kChanTransfer, false, 56);
        return fail();
    }
    for (const Source &source : sources) {
        if (AbortPending(ctx))
            return fail();
        if (how == SendHow::kClientPush)
            SendCommand(ctx, "XF", std::string(1, static_cast<char>(kModePush)));
        else
            SendSingle(ctx, kAccepted);
        SetFirstArg(ctx, source.name);
        EmitMsg(ctx, kChanTransfer, true, 57, source.shown.c_str());
        int fd = -1;
        if (source.drive) {
            // A served file is read beneath its drive's root.
            int root = RootsOpenRoot(ctx->roots, source.drive);
            fd = root >= 0 ? BeneathOpen(root, source.rel.c_str(), O_RDONLY) : -1;
            int err = errno;
            if (root >= 0)
                close(root);
            errno = err;
        } else {
            fd = open(source.host.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (fd < 0) {
            int err = errno;
            AbortFromErrno(ctx, err, source.host.c_str(), ZemkoAbortFileNotFound);
            EmitMsg(ctx, kChanDiag, false, 58, static_cast<long>(err));
            return fail();
        }
        struct stat st {};
        fstat(fd, &st);
        ctx->remaining = static_cast<uint32_t>(std::min<off_t>(st.st_size, UINT32_MAX));
        uint32_t size = ctx->remaining;
        std::string name = source.name;
        if (how == SendHow::kClientPush && ctx->secondArg[0] != '\0') {
            name = ctx->secondArg;
            ctx->secondArg[0] = '\0';
            ctx->secondLen = 0;
        }
        bool ok = false;
        if (Robust(ctx)) {
            ok = RobustFileSend(ctx, fd, name, size);
        } else if (how == SendHow::kServerNormal) {
            EmitText(ctx, kChanTransfer, true, kNotImplemented);
        } else {
            if (how == SendHow::kServerFetch)
                WriteByte(ctx, kBlockStart);
            SendBegin(ctx);
            std::string oem = OemFromText(name);
            ComWrite(ctx, oem.data(), oem.size());
            WriteByte(ctx, 0);
            SendFlush(ctx);
            if (WaitForByte(ctx, kAccepted) == kAccepted) {
                uint8_t sizeBytes[4];
                PutLe32(sizeBytes, size);
                ComWrite(ctx, sizeBytes, 4);
                // An empty file goes straight to its end bytes: the receiver reads them right
                // after the size.
                ok = (how != SendHow::kClientPush || size == 0 || SendNameBlock(ctx, name, size)) &&
                     PlainFileSend(ctx, fd);
            }
        }
        close(fd);
        if (!ok)
            return fail();
        if (AbortPending(ctx))
            break;
    }
    sendEnd();
    return !AbortPending(ctx);
}

}  // namespace

// ".~NAME.XXXXXXXX.zemko-part": the random part and the exclusive create keep it off any file that
// is there, and a name of this form is never accepted as a file of the peer's.
std::string TransferTempName(const std::string &finalName) {
    static const char kHex[] = "0123456789abcdef";
    std::random_device random;
    uint32_t bits = random();
    std::string part;
    for (int i = 0; i < 8; ++i, bits >>= 4) part += kHex[bits & 15];
    return ".~" + finalName + "." + part + ".zemko-part";
}

bool IsTransferTemp(const std::string &name) {
    static const std::string kSuffix = ".zemko-part";
    return name.size() > kSuffix.size() + 2 && name.compare(0, 2, ".~") == 0 &&
           name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

bool IsTransferTempFor(const std::string &name, const std::string &finalName) {
    static const size_t kSuffix = strlen(".zemko-part");
    if (!IsTransferTemp(name) || name.size() != 2 + finalName.size() + 9 + kSuffix ||
        strncasecmp(name.c_str() + 2, finalName.c_str(), finalName.size()) != 0 ||
        name[2 + finalName.size()] != '.')
        return false;
    for (size_t i = 0; i < 8; ++i)
        if (!isxdigit(static_cast<unsigned char>(name[3 + finalName.size() + i])))
            return false;
    return true;
}

int CreateTransferTemp(int root, const std::string &finalRel, std::string *temp) {
    const size_t cut = finalRel.find_last_of('/');
    for (int tries = 0; tries < 16; ++tries) {
        *temp = finalRel.substr(0, cut + 1) + TransferTempName(finalRel.substr(cut + 1));
        int fd = BeneathCreate(root, temp->c_str(), false);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

void ReportProgress(ZemkoContext *ctx, int32_t kind, int32_t direction) {
    if (kind == ZemkoProgStart) {
        ctx->total = ctx->remaining;
        ctx->done = 0;
        ctx->nextReport = ctx->reportStep != 0 ? ctx->reportStep : ctx->total;
    }
    if (TestFlag(ctx, kFlagSizeOnly) || ctx->progressCb == nullptr)
        return;
    ctx->done = ctx->total - ctx->remaining;
    if (kind == ZemkoProgStep && ctx->done < ctx->nextReport)
        return;
    if (ctx->done >= ctx->nextReport && kind != ZemkoProgStart)
        ctx->nextReport += ctx->reportStep;
    ZemkoProgressCb callback = ctx->progressCb;
    if (ctx->closing.load() == 0) {
        std::string name = NamePart(ctx->firstArg);
        callback(ctx, kind, direction, kind == ZemkoProgStart ? ctx->total : ctx->done, name.c_str());
    }
    // A failed file ends the reports of the operation. The operation's own state stays: clearing
    // busy or a pending abort here would hand the port to the reader in mid-transfer.
    if (kind == ZemkoXferDone || kind == ZemkoErrFailed)
        ctx->progressCb = nullptr;
}

int32_t GetSequence(ZemkoContext *ctx, const char *remoteName, uint32_t progressStep,
                    ZemkoProgressCb progressCb, const char *localDest, uint32_t *sizeOut) {
    const uint8_t echo = ctx->echoback;
    ctx->opFailed.store(0);
    ctx->xferMode = kModePush;
    ctx->remaining = ctx->total = ctx->done = 0;
    ctx->progressCb = progressCb;
    ctx->nextReport = ctx->reportStep = progressStep & 0xFFFF;
    Destination dest;
    std::string pendingName;
    int32_t result = ZemkoErrFailed;
    if (localDest != nullptr && localDest[0] != '\0') {
        std::string local = localDest;
        size_t cut = local.find_last_of('/');
        if (cut != std::string::npos) {
            dest.dir = cut == 0 ? "/" : local.substr(0, cut);
            pendingName = local.substr(cut + 1);
        } else {
            pendingName = local;
        }
    }
    // Every received file lands beneath a handle on the destination directory.
    dest.dirFd = BeneathOpenRoot(dest.dir.empty() ? "." : dest.dir.c_str());
    if (dest.dirFd < 0) {
        result = ZemkoErrBadDest;
        if (progressCb && ctx->closing.load() == 0)
            progressCb(ctx, result, 0, 0, "");
        return result;
    }
    std::string request(1, static_cast<char>(kModeFetch));
    request += remoteName != nullptr ? remoteName : "";
    request += '\0';
    SendCommand(ctx, "XF", request);

    bool ok = false;
    uint8_t answer = 0;
    if (Robust(ctx) || WaitForByte(ctx, kAccepted) == kAccepted) {
        answer = WaitForByte(ctx, kAccepted);
        if (answer != kAccepted && answer == kBlockStart)
            WaitForByte(ctx, kBlockEnd);
    }
    while (answer == kAccepted) {
        if (!Robust(ctx) && WaitForByte(ctx, kBlockStart) != kBlockStart)
            break;
        std::string name;
        uint8_t byte = 0;
        bool named = false;
        while (ReadByte(ctx, ReadWait(ctx), &byte)) {
            if (byte == 0) {
                named = true;
                break;
            }
            name += static_cast<char>(byte);
        }
        if (!named)
            break;
        std::string text = TextFromOem(name);
        SetFirstArg(ctx, text);
        if (text.size() > kArgSize - 1)
            SetFlag(ctx, kFlagNameTooLong);
        if (!Robust(ctx))
            WriteByte(ctx, kAccepted);
        if (!pendingName.empty()) {
            SetFirstArg(ctx, pendingName);
            ClearFlag(ctx, kFlagNameTooLong);
            pendingName.clear();
        }
        if (ctx->opFailed.load() || !ReceiveFile(ctx, dest, sizeOut))
            break;
        sizeOut = nullptr;  // the first file's size only
        if (!ReadByte(ctx, ReadWait(ctx), &answer))
            break;
        if (answer == kBlockEnd)
            ok = true;
    }
    ctx->echoback = echo;
    close(dest.dirFd);
    return ok ? ZemkoXferDone : ZemkoErrFailed;
}

void XferServe(ZemkoContext *ctx) {
    ctx->abortType.store(0);
    ctx->progressCb = nullptr;
    ctx->reportStep = 0;
    uint8_t mode = 0;
    bool missing = !ReadByte(ctx, ReadWait(ctx), &mode);
    if (!missing && !ReadArgNul(ctx)) {
        if (ctx->parseState & kParseTooLong) {
            SetFlag(ctx, kFlagNameTooLong);
            uint8_t byte = 1;
            while (byte != 0 && ReadByte(ctx, ReadWait(ctx), &byte)) {
            }  // the rest of the name
        } else {
            missing = true;
        }
    }
    ctx->parseState = kParseCommand;
    if (missing) {
        EmitMsg(ctx, kChanTransfer, false, 51);
        EmitMsg(ctx, kChanTransfer, false, 50);
        ctx->opFailed.store(1);
    } else {
        if (!Robust(ctx))
            WriteByte(ctx, kAccepted);
        ctx->xferMode = mode;
        Destination dest;
        dest.server = true;
        bool ok = false;
        if (mode == kModePush || mode == kModePushOld) {
            ok = ReceiveFile(ctx, dest, nullptr);
        } else if (mode == kModeSendNormal) {
            ok = SendFiles(ctx, SendHow::kServerNormal);
        } else if (mode == kModeFetch) {
            ok = SendFiles(ctx, SendHow::kServerFetch);
        }
        if (!ok)
            ctx->opFailed.store(1);
        EmitMsg(ctx, kChanTransfer, false, ok ? 49 : 50);
    }
    ClearFlag(ctx, kFlagPlainReceive | kFlagNameBlock | kFlagNameTooLong);
    Reply(ctx, !ctx->opFailed.load());
}

}  // namespace zemko

using namespace zemko;

extern "C" {

ZEMKO_EXPORT int32_t ZemkoGet(ZemkoContext *ctx, const char *remoteName, uint32_t progressStep,
                              ZemkoProgressCb progressCb, const char *localDest) {
    int32_t code = OpBegin(ctx);
    if (code != ZemkoOk)
        return code;
    code = GetSequence(ctx, remoteName, progressStep, progressCb, localDest, nullptr);
    OpEnd(ctx);
    return code;
}

ZEMKO_EXPORT int32_t ZemkoSend(ZemkoContext *ctx, const char *localName, uint32_t progressStep,
                               ZemkoProgressCb progressCb, const char *remoteDest) {
    int32_t code = OpBegin(ctx);
    if (code != ZemkoOk)
        return code;
    ctx->opFailed.store(0);
    ctx->remaining = ctx->total = ctx->done = 0;
    ctx->progressCb = progressCb;
    ctx->nextReport = ctx->reportStep = progressStep & 0xFFFF;
    std::string local = localName != nullptr ? localName : "";
    SetFirstArg(ctx, local);
    if (local.size() > kArgSize - 1)
        SetFlag(ctx, kFlagNameTooLong);
    ctx->secondArg[0] = '\0';
    ctx->secondLen = 0;

    // The destination: its directory becomes the remote current directory for the transfer, its
    // name (if any) the name of the first file.
    std::string dest = remoteDest != nullptr ? remoteDest : "";
    for (char &c : dest)
        if (c == '/')
            c = '\\';
    std::string dir, name;
    size_t cut = dest.find_last_of('\\');
    if (cut != std::string::npos) {
        dir = dest.substr(0, cut);
        name = dest.substr(cut + 1);
        if (dir.size() == 2 && dir[1] == ':')
            dir += '\\';
    } else if (dest.size() == 2 && dest[1] == ':') {
        dir = dest + '\\';
    } else {
        name = dest;
    }
    size_t nameLength = std::min(name.size(), kArgSize - 1);
    std::memcpy(ctx->secondArg, name.data(), nameLength);
    ctx->secondArg[nameLength] = '\0';
    ctx->secondLen = static_cast<uint16_t>(nameLength);

    // ZemkoAbort while the directory changes: nothing is sent.
    auto abortRequested = [ctx]() {
        return AbortPending(ctx) && ctx->abortType.load() == ZemkoAbortExternal;
    };
    std::string saved;
    code = ZemkoErrFailed;
    if (!dir.empty()) {
        char pwd[kPathMax + 1] = {};
        if (PwdSequence(ctx, pwd) != ZemkoOk || CdSequence(ctx, dir.c_str()) != ZemkoOk) {
            ctx->opFailed.store(0);
            code = abortRequested() ? ZemkoErrFailed : ZemkoErrBadDest;
        } else {
            saved = pwd;
            size_t prompt = saved.find_last_of('>');
            if (prompt != std::string::npos)
                saved.resize(prompt);
        }
    }
    if (abortRequested()) {
        code = ZemkoErrFailed;
    } else if (code != ZemkoErrBadDest) {
        // Directory changes leave their own operation state behind.
        ClearOpState(ctx);
        ctx->progressCb = progressCb;
        code = SendFiles(ctx, SendHow::kClientPush) ? ZemkoXferDone : ZemkoErrFailed;
    } else if (progressCb && ctx->closing.load() == 0) {
        progressCb(ctx, code, 1, 0, "");
    }
    if (!saved.empty()) {
        // Back to the directory found before, as an exchange of its own (fresh robust state).
        ClearOpState(ctx);
        RobustNegotiate(ctx);
        CdSequence(ctx, saved.c_str());
    }
    OpEnd(ctx);
    return code;
}

}  // extern "C"
