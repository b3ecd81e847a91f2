// session.cpp - the frame of the link library: the session exports (ZemkoInit, ZemkoExit, ZemkoAbort
// and the small setting exports), the operation bracket every remote operation runs inside, the
// session reset, and the recording of abort types, including the mapping of errno onto them.
//
// Session states: uninitialised (no marker) -> ZemkoInit -> initialising (kFlagInitPending, port
// being opened) -> open (portOpen; the reader serves the peer while the caller is idle) -> every
// export that talks to the peer runs OpBegin ... OpEnd -> ZemkoExit -> uninitialised.
#include "context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zemko {

namespace {

// Set when a session was ended from inside the server parser (the peer's exit command): the code
// that ran the parser must not touch the cleared block on its way out.
thread_local const ZemkoContext *tlsEndedSession = nullptr;

void ClearBlock(ZemkoContext *ctx) {
    ctx->~ZemkoContext();
    std::memset(static_cast<void *>(ctx), 0, ZEMKO_CONTEXT_SIZE);
}

}  // namespace

bool SessionEndedHere(const ZemkoContext *ctx) {
    if (tlsEndedSession != ctx)
        return false;
    tlsEndedSession = nullptr;
    return true;
}

bool SessionEndedPeek(const ZemkoContext *ctx) {
    return tlsEndedSession == ctx;
}

bool IsInitialised(const ZemkoContext *ctx) {
    return ctx && std::memcmp(ctx->marker, kMarker, sizeof kMarker) == 0;
}

bool IsReady(const ZemkoContext *ctx) {
    return IsInitialised(ctx) && ctx->portOpen.load() == 1;
}

bool TestFlag(const ZemkoContext *ctx, uint32_t bit) {
    return (ctx->flags.load() & bit) != 0;
}
void SetFlag(ZemkoContext *ctx, uint32_t bit) {
    ctx->flags.fetch_or(bit);
}
void ClearFlag(ZemkoContext *ctx, uint32_t bit) {
    ctx->flags.fetch_and(~bit);
}
bool AbortPending(const ZemkoContext *ctx) {
    return TestFlag(ctx, kFlagAbortPending);
}

bool TakePort(ZemkoContext *ctx, uint32_t keepOnly, Holder who) {
    const uint32_t start = NowMs();
    const int32_t self = CurrentThreadId();
    uint32_t old = ctx->flags.load();
    for (;;) {
        if (!(old & kFlagBusy)) {
            if (ctx->flags.compare_exchange_weak(old, (old & keepOnly) | kFlagBusy)) {
                ctx->holderTid.store(self);
                ctx->holder.store(who);
                return true;
            }
            continue;
        }
        // Only the server parser's hold on another thread is waited for: it ends with its command.
        // The serving mark travels in the flags word with `busy`, so no moment of the hand-over
        // looks like an operation's hold.
        if (!(old & kFlagServing) || ctx->servingTid.load() == self)
            return false;
        if (NowMs() - start >= static_cast<uint32_t>(ctx->timeoutMs))
            return false;
        poll(nullptr, 0, 1);
        old = ctx->flags.load();
    }
}

void GivePort(ZemkoContext *ctx, uint32_t keepOnly) {
    ctx->holder.store(kHoldNone);
    ctx->holderTid.store(0);
    ctx->flags.fetch_and(keepOnly & ~kFlagBusy);
}

bool HeldBy(const ZemkoContext *ctx, Holder who) {
    return TestFlag(ctx, kFlagBusy) && ctx->holder.load() == who &&
           ctx->holderTid.load() == CurrentThreadId();
}

namespace {

// The foreground's start on a port it has just taken: the reader disarmed, a stale abort wake-up
// dropped, opFailed clear.
void ForegroundStart(ZemkoContext *ctx) {
    SetEventMask(ctx, kEventNone);
    if (ctx->abortFd >= 0) {
        uint64_t stale;
        while (read(ctx->abortFd, &stale, sizeof stale) > 0) {
        }
    }
    ctx->opFailed.store(0);
}

}  // namespace

int32_t OpBegin(ZemkoContext *ctx) {
    if (!IsReady(ctx))
        return ZemkoErrNotInit;
    if (!TakePort(ctx, kFlagsCaller))
        return ZemkoErrBusy;
    ForegroundStart(ctx);
    RobustNegotiate(ctx);  // its outcome is not a failure of the operation
    return ZemkoOk;
}

void ClearOpState(ZemkoContext *ctx) {
    ctx->flags.fetch_and(kFlagsCaller | kFlagBusy);
    ctx->opFailed.store(0);
}

void OpEnd(ZemkoContext *ctx) {
    ctx->opFailed.store(0);
    GivePort(ctx, kFlagsCaller);
    SetEventMask(ctx, kEventRxChar);
}

void SessionReset(ZemkoContext *ctx) {
    ctx->echoback = 0;
    ctx->ackNak = 0;
    ctx->delimiter = '!';
    ctx->robustState = ctx->robustDisabled ? -1 : 0;
    ctx->abortType.store(0);
    ctx->rxSeq = 1;
    ctx->txSeq = 0;
    ctx->rxPos = ctx->rxSize = ctx->txFill = 0;
    ctx->flags.fetch_and(kFlagsCaller | kFlagBusy | kFlagServing);
    ServerSessionReset(ctx);
}

void SignalAbort(ZemkoContext *ctx, uint8_t type) {
    if (type == ZemkoAbortUnknown || type == 0)
        return;
    uint8_t expected = 0;
    if (!ctx->abortType.compare_exchange_strong(expected, type))
        return;
    EmitMsg(ctx, kChanDiag, false, 64, static_cast<unsigned>(type));
    if (type == ZemkoAbortLinkLost)
        ctx->opFailed.store(1);
    SetFlag(ctx, kFlagAbortPending);
}

uint8_t AbortTypeForErrno(int err) {
    switch (err) {
        case ENOENT:
            return ZemkoAbortFileNotFound;
        case ENOTDIR:
            return ZemkoAbortPathNotFound;
        case EINVAL:
        case EISDIR:
        case ELOOP:
            return ZemkoAbortInvalidPath;
        case EACCES:
        case EPERM:
        case EEXIST:
        case ENOTEMPTY:
        case EXDEV:
            return ZemkoAbortAccessDenied;
        case ENAMETOOLONG:
            return ZemkoAbortInvalidFileName;
        case EBUSY:
        case ETXTBSY:
            return ZemkoAbortFileInUse;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ZemkoAbortVolumeFull;
        case ENOMEDIUM:
        case ENXIO:
        case ENODEV:
        case ESTALE:
            return ZemkoAbortNotReady;
        case EROFS:
            return ZemkoAbortWriteProtected;
        case EIO:
        case EMFILE:
        case ENFILE:
        case EBADF:
        case ESPIPE:
        case EOVERFLOW:
        case ECANCELED:
        case EMEDIUMTYPE:
            return ZemkoAbortExternal;
        case ETIMEDOUT:
        case ECONNABORTED:
            return ZemkoAbortLinkLost;
        default:
            return ZemkoAbortUnknown;
    }
}

namespace {

// Findings about the place a path lives on: a full volume, or a name ending in a separator.
uint8_t PathCheck(const char *hostPath) {
    std::string dir = hostPath;
    const bool trailing = !dir.empty() && (dir.back() == '/' || dir.back() == '\\');
    // The nearest existing ancestor tells the volume.
    struct stat st {};
    while (!dir.empty() && stat(dir.c_str(), &st) != 0) {
        const size_t cut = dir.find_last_of('/');
        dir = cut == std::string::npos ? std::string() : dir.substr(0, cut);
    }
    if (dir.empty())
        dir = ".";
    struct statvfs vfs {};
    if (statvfs(dir.c_str(), &vfs) == 0 && static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize <= 1024)
        return ZemkoAbortVolumeFull;
    if (trailing)
        return ZemkoAbortInvalidPath;
    return 0;
}

// Findings about the entry itself: unreadable, read-only, or a directory.
uint8_t FileCheck(const char *hostPath) {
    struct stat st {};
    if (stat(hostPath, &st) != 0) {
        if (errno == ENOENT)
            return 0;
        return errno == EACCES ? ZemkoAbortFileInUse : ZemkoAbortInvalidPath;
    }
    if (S_ISDIR(st.st_mode))
        return std::strcmp(hostPath, "/") == 0 ? ZemkoAbortIsVolume : ZemkoAbortIsDirectory;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return ZemkoAbortReadOnly;
    return 0;
}

}  // namespace

void AbortFromErrno(ZemkoContext *ctx, int err, const char *hostPath, uint8_t fallback) {
    if (ctx->abortType.load() != 0)
        return;
    uint8_t type = AbortTypeForErrno(err);
    if (!hostPath) {
        SignalAbort(ctx, type == ZemkoAbortUnknown ? fallback : type);
        return;
    }
    switch (type) {
        case ZemkoAbortFileNotFound:
        case ZemkoAbortFileInUse:
            break;
        case ZemkoAbortPathNotFound:
            if (uint8_t found = PathCheck(hostPath))
                type = found;
            break;
        case ZemkoAbortAccessDenied:
            // A permission error stays one: Linux reports a read-only volume as EROFS itself.
            if (uint8_t found = PathCheck(hostPath))
                type = found;
            else if (uint8_t file = FileCheck(hostPath))
                type = file;
            break;
        case ZemkoAbortUnknown:
            type = fallback;
            break;
        default:
            break;
    }
    SignalAbort(ctx, type);
}

void ExitFromPeer(ZemkoContext *ctx) {
    ZemkoExit(ctx, 0);
    tlsEndedSession = ctx;
}

}  // namespace zemko

using namespace zemko;

extern "C" {

ZEMKO_EXPORT int32_t ZemkoInit(ZemkoContext *ctx, int32_t port, int32_t baudDivisor, int32_t timeoutMs,
                               ZemkoStatusCb statusCb, int32_t flags) {
    if (!ctx)
        return ZemkoErrBadParam;
    if (IsInitialised(ctx)) {
        EmitMsg(ctx, kChanDiag, false, 29, static_cast<long>(ZemkoErrAlreadyInit));
        return ZemkoErrAlreadyInit;
    }
    if (port < -1 || port > 9 || baudDivisor == 0 || baudDivisor < -1 || baudDivisor > 384 ||
        (flags & 0x80FC) != 0)
        return ZemkoErrBadParam;

    std::memset(static_cast<void *>(ctx), 0, ZEMKO_CONTEXT_SIZE);
    new (ctx) ZemkoContext();
    if (!getcwd(ctx->startDir, sizeof ctx->startDir))
        ctx->startDir[0] = '\0';
    ctx->parseState = kParseIdle;
    ctx->timeoutMs = (timeoutMs & 0xFFFF) == 0 ? 3000 : (timeoutMs & 0xFFFF);
    ctx->portFd = ctx->wakeFd = ctx->abortFd = -1;
    ctx->xferFd = -1;
    ctx->readTimeout = kNoWait;
    std::memcpy(ctx->marker, kMarker, sizeof kMarker);
    SessionReset(ctx);

    ctx->portNumber = port == -1 ? 2 : port;
    // The infrared virtual port answers slowly: its default read time-out is 40 s.
    if ((timeoutMs & 0xFFFF) == 0 && ctx->portNumber >= 1 && PortMapLookup(ctx->portNumber).infrared)
        ctx->timeoutMs = 40000;
    ctx->baudDivisor = baudDivisor == -1 ? 12 : baudDivisor;
    ctx->statusCb = statusCb;
    ctx->flags.store((static_cast<uint32_t>(flags) & 0xFF) | kFlagInitPending);
    ctx->channelMask = static_cast<uint16_t>(flags & 0xFF00);

    const int32_t code = ComOpen(ctx);
    if (code == ZemkoOk) {
        EmitMsg(ctx, kChanSession, false, 1, ctx->portNumber,
                115200u / static_cast<unsigned>(ctx->baudDivisor));
        EmitMsg(ctx, kChanSession, true, 3, ctx->startDir);
        EmitText(ctx, kChanSession, true, "");
        ctx->portOpen.store(1);
        ClearFlag(ctx, kFlagInitPending);
    } else {
        EmitMsg(ctx, kChanDiag, false, 29, static_cast<long>(code));
        // Why the device did not open (EACCES: the user is not in the device's group); the block
        // is cleared on the way out, so it is taken first.
        const int openErrno = ctx->lastOpenErrno;
        ZemkoExit(ctx, 0);
        if (code == ZemkoErrPortOpen || code == ZemkoErrBusy)
            errno = openErrno;
    }
    return code;
}

ZEMKO_EXPORT int32_t ZemkoExit(ZemkoContext *ctx, int32_t sendExit) {
    if (!IsInitialised(ctx))
        return ZemkoErrNotInit;
    SetFlag(ctx, kFlagAbortPending);
    if (ctx->abortFd >= 0) {
        const uint64_t one = 1;
        (void)!write(ctx->abortFd, &one, sizeof one);
    }
    if (sendExit && !TestFlag(ctx, kFlagInitPending) && !TestFlag(ctx, kFlagRemoteExit)) {
        if (OpBegin(ctx) == ZemkoOk) {
            SendCommand(ctx, "EX", {});
            OpEnd(ctx);
            ComFlush(ctx);
        }
    }
    const bool initDone = !TestFlag(ctx, kFlagInitPending);
    ComClose(ctx);
    if (TestFlag(ctx, kFlagEndNotes) && ctx->statusCb && ctx->closing.load() == 0)
        ctx->statusCb(ctx, ZemkoOutSessionEnded, nullptr, 0);
    if (initDone) {
        EmitText(ctx, kChanSession, true, "");
        EmitMsg(ctx, kChanSession, false, 6);
        EmitText(ctx, kChanSession, true, "");
    } else {
        EmitMsg(ctx, kChanDiag, false, 30);
    }
    ClearBlock(ctx);
    return ZemkoOk;
}

ZEMKO_EXPORT int32_t ZemkoAbort(ZemkoContext *ctx) {
    if (!IsInitialised(ctx))
        return ZemkoErrNotInit;
    SetFlag(ctx, kFlagAbortPending);
    SignalAbort(ctx, ZemkoAbortExternal);
    if (ctx->abortFd >= 0) {
        const uint64_t one = 1;
        (void)!write(ctx->abortFd, &one, sizeof one);
    }
    return ZemkoOk;
}

ZEMKO_EXPORT int32_t ZemkoDisableRobust(ZemkoContext *ctx, int32_t disable) {
    if (!IsInitialised(ctx))
        return ZemkoErrNotInit;
    ctx->robustDisabled = disable != 0;
    ctx->robustState = disable ? -1 : 0;
    return ZemkoOk;
}

ZEMKO_EXPORT int32_t ZemkoDisableRemoteEx(ZemkoContext *ctx, int32_t keep) {
    if (!IsInitialised(ctx))
        return ZemkoErrNotInit;
    ctx->keepSession = keep != 0;
    return keep;
}

ZEMKO_EXPORT int32_t ZemkoProcess(ZemkoContext *ctx) {
    ServerPoll(ctx);
    return ZemkoOk;
}

ZEMKO_EXPORT int32_t ZemkoIdleEnable(ZemkoContext *ctx, ZemkoIdleCb idleCb) {
    if (!IsReady(ctx))
        return ZemkoErrNotInit;
    // The port is taken for the change, so that the reader never sees a half-installed callback.
    if (!TakePort(ctx, ~0u)) {
        EmitMsg(ctx, kChanDiag, false, 73, static_cast<long>(ZemkoErrBusy));
        return ZemkoErrBusy;
    }
    SetEventMask(ctx, kEventNone);
    ctx->idleCb = nullptr;
    ctx->idleStart = NowMs();
    ctx->idleResult = 0;
    ctx->idleCb = idleCb;
    GivePort(ctx, ~0u);
    SetEventMask(ctx, kEventNone);
    SetEventMask(ctx, kEventRxChar);
    return ZemkoOk;
}

ZEMKO_EXPORT int32_t ZemkoSpecReqEnable(ZemkoContext *ctx, ZemkoSpecTextCb textCb, ZemkoSpecValueCb valueCb) {
    if (!IsReady(ctx))
        return ZemkoErrNotInit;
    // Installed while holding the port when it is free, so the reader never serves with half a
    // pair. A caller inside its own operation (a callback) already holds it.
    const bool taken = TakePort(ctx, ~0u);
    ctx->specTextCb = textCb;
    ctx->specValueCb = textCb ? valueCb : nullptr;
    if (taken)
        GivePort(ctx, ~0u);
    return ZemkoOk;
}

ZEMKO_EXPORT int32_t ZemkoNegotiate(ZemkoContext *ctx) {
    if (!IsReady(ctx))
        return ZemkoErrNoRobust;
    // Called from inside this thread's own operation (a callback), the operation's hold serves.
    if (HeldBy(ctx, kHoldOperation))
        return RobustNegotiate(ctx) ? ZemkoOk : ZemkoErrNoRobust;
    // Otherwise the negotiation holds the port itself, so that the reader cannot take the peer's
    // acknowledgements; it is no operation, and leaves no failure behind.
    if (!TakePort(ctx, kFlagsCaller, kHoldNegotiation))
        return ZemkoErrBusy;
    ForegroundStart(ctx);
    const bool on = RobustNegotiate(ctx);
    OpEnd(ctx);
    return on ? ZemkoOk : ZemkoErrNoRobust;
}

ZEMKO_EXPORT int32_t ZemkoRobustReset(ZemkoContext *ctx) {
    const int32_t code = OpBegin(ctx);
    if (code != ZemkoOk)
        return code;
    SendCommand(ctx, "RK", {});
    OpEnd(ctx);
    return ZemkoOk;
}

ZEMKO_EXPORT int32_t ZemkoLastAbortInfo(ZemkoContext *ctx, uint8_t *outType, int32_t *outFromPeer,
                                        int32_t clear) {
    if (outType)
        *outType = 0;
    if (outFromPeer)
        *outFromPeer = 0;
    if (!IsReady(ctx))
        return ZemkoErrNotInit;
    if (TestFlag(ctx, kFlagBusy))
        return ZemkoErrBusy;
    if (ctx->robustState != 1)
        return ZemkoErrNoRobust;
    const uint8_t raw = ctx->abortType.load();
    const uint8_t type = raw & 0x7F;
    const bool fromPeer = (raw & 0x80) != 0;
    int32_t code = ZemkoOk;
    if (type != 0 && clear) {
        ctx->abortType.store(0);
        if (fromPeer && ZemkoRobustReset(ctx) != ZemkoOk)
            code = ZemkoErrFailed;
    }
    if (outType)
        *outType = type;
    if (outFromPeer)
        *outFromPeer = fromPeer ? 1 : 0;
    return code;
}

ZEMKO_EXPORT int32_t ZemkoFreeBuffer(ZemkoContext *, char **buffer) {
    if (buffer && *buffer) {
        std::free(*buffer);
        *buffer = nullptr;
    }
    return ZemkoOk;
}

}  // extern "C"
