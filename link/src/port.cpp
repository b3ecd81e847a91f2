// port.cpp - the bottom layer of the link library: one serial device per context, its reader
// thread, and the raw read and write primitives with their time-out and idle-polling rules.
//
// Port states: closed (portFd -1, portOpen 0) -> ComOpen -> open, reader waiting for bytes ->
// an operation takes the port (busy set, event mask 0, reader waits only for its wake-up) and gives
// it back (mask kEventRxChar, busy clear) -> ComClose -> closed.
//
// Waits are poll(2) on the device and an eventfd: `wakeFd` releases the reader thread when the
// event mask changes or the port closes, `abortFd` releases a foreground wait on ZemkoAbort. Reads
// wait on the descriptor itself; only an installed idle callback turns a wait into slices.
//
// Reads go through a read-ahead buffer: one read() takes whatever the device has queued, and the
// protocol layers' single-byte reads are served from it without a system call, a clock read or a
// wait. The buffer belongs to whoever holds the port, like the device; everything that asks for
// queued input or purges it counts or drops the buffered bytes too.
#include "context.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace zemko {

namespace {

// Slice of a wait while an idle callback asks to keep polling.
constexpr int kIdleSliceMs = 50;

}  // namespace

std::atomic<uint32_t> gSessionsEndedByPeer{0};

namespace {

void Drain(int fd) {
    uint64_t value;
    while (fd >= 0 && read(fd, &value, sizeof value) > 0) {
    }
}

void Wake(int fd) {
    if (fd < 0)
        return;
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}

void *ComThread(void *arg) {
    auto *ctx = static_cast<ZemkoContext *>(arg);
    ctx->threadId.store(CurrentThreadId());
    ctx->eventMask.store(kEventRxChar);
    ctx->threadReady.store(1);
    ctx->threadReady.notify_all();
    while (ctx->portOpen.load() == 1) {
        const bool armed = ctx->eventMask.load() == kEventRxChar;
        // Bytes an operation read ahead and left behind are input as much as the device's queue.
        const bool buffered = armed && ctx->aheadCount.load() > 0;
        pollfd fds[2] = {{ctx->wakeFd, POLLIN, 0}, {ctx->portFd, POLLIN, 0}};
        const int n = poll(fds, armed ? 2 : 1, buffered ? 0 : -1);
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN)
            Drain(ctx->wakeFd);
        if (ctx->portOpen.load() != 1)
            break;
        if (!armed)
            continue;
        // A line whose other end is gone reads as readable for ever (end of file): the reader serves
        // only bytes that are there, or it would hold the port over and over for nothing.
        const bool hungUp = (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (buffered || ((fds[1].revents & POLLIN) && (!hungUp || ComQueued(ctx) > 0))) {
            if (TestFlag(ctx, kFlagBusy)) {
                // Someone else parses (ZemkoProcess) or an operation is taking the port over.
                poll(fds, 1, 10);
                continue;
            }
            if (ServerPoll(ctx)) {
                // The peer ended the session and the block is clear: touch nothing of it.
                gSessionsEndedByPeer.fetch_add(1);
                gSessionsEndedByPeer.notify_all();
                return nullptr;
            }
        } else if (hungUp) {
            // The other end is gone; wait for it to come back or for the port to close.
            poll(fds, 1, 100);
            if (fds[0].revents & POLLIN)
                Drain(ctx->wakeFd);
        }
    }
    ctx->threadId.store(0);
    return nullptr;
}

// Milliseconds that n bytes take on the line at the port's rate (ten bit times a byte).
uint32_t WireMs(const ZemkoContext *ctx, size_t n) {
    const uint64_t rate = 115200u / static_cast<uint32_t>(ctx->baudDivisor > 0 ? ctx->baudDivisor : 1);
    return static_cast<uint32_t>((static_cast<uint64_t>(n) * 10000u + rate - 1) / rate);
}

// How long the bytes already written still need on the wire. tcdrain on a real port waits for
// them, but a pseudo-terminal (or an adapter that buffers) returns at once, so an answer wait
// started then would run while the peer has not yet received what it is to answer.
uint32_t WireBacklogMs(const ZemkoContext *ctx) {
    const int32_t ahead = static_cast<int32_t>(ctx->wireFreeMs - NowMs());
    return ahead > 0 ? static_cast<uint32_t>(ahead) : 0;
}

// Waits until the device is readable (or writable), the abort event fires, or `ms` pass.
// Returns the poll revents of the device; sets *aborted when the abort event fired.
short WaitPort(ZemkoContext *ctx, short events, int ms, bool watchAbort, bool *aborted) {
    pollfd fds[2] = {{ctx->portFd, events, 0}, {ctx->abortFd, POLLIN, 0}};
    const int n = poll(fds, watchAbort && ctx->abortFd >= 0 ? 2 : 1, ms);
    if (n <= 0)
        return 0;
    if (fds[1].revents & POLLIN) {
        Drain(ctx->abortFd);
        *aborted = true;
    }
    return fds[0].revents;
}

// Hands out up to n read-ahead bytes; the number handed out.
size_t TakeAhead(ZemkoContext *ctx, uint8_t *out, size_t n) {
    const size_t held = ctx->aheadCount.load(std::memory_order_relaxed);
    if (held == 0)
        return 0;
    const size_t take = std::min(held, n);
    if (take == 1)
        *out = ctx->aheadBuf[ctx->aheadPos];
    else
        std::memcpy(out, ctx->aheadBuf + ctx->aheadPos, take);
    ctx->aheadPos = static_cast<uint16_t>(ctx->aheadPos + take);
    ctx->aheadCount.store(static_cast<uint16_t>(held - take), std::memory_order_release);
    return take;
}

void DropAhead(ZemkoContext *ctx) {
    ctx->aheadPos = 0;
    ctx->aheadCount.store(0);
}

// Refills the (empty) read-ahead buffer with what the device has queued, without waiting. As
// read(): the count, 0 at end of file, -1 with errno (EAGAIN: nothing queued).
ssize_t FillAhead(ZemkoContext *ctx) {
    if (ctx->portFd < 0 || ctx->aheadBuf == nullptr) {
        errno = EBADF;
        return -1;
    }
    const ssize_t r = read(ctx->portFd, ctx->aheadBuf, kReadAheadSize);
    if (r > 0) {
        ctx->aheadPos = 0;
        ctx->aheadCount.store(static_cast<uint16_t>(r), std::memory_order_release);
        // The peer answers only what it has received: what we wrote has crossed the line.
        ctx->wireFreeMs = NowMs();
    }
    return r;
}

}  // namespace

int32_t CurrentThreadId() {
    return static_cast<int32_t>(syscall(SYS_gettid));
}

uint32_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

int32_t ComOpen(ZemkoContext *ctx) {
    EmitMsg(ctx, kChanDiag, false, 35);
    char name[16];
    std::snprintf(name, sizeof name, "COM%d", static_cast<int>(ctx->portNumber));
    int32_t code = ZemkoOk;
    PortDevice device;
    if (ctx->portNumber < 1 || ctx->portNumber > 9) {
        code = ZemkoErrBadParam;
    } else if (ctx->portOpen.load() == 1) {
        EmitMsg(ctx, kChanDiag, false, 34, static_cast<long>(ZemkoErrPortInUse), name);
        return ZemkoErrPortInUse;  // the open port stays as it is
    } else {
        device = PortMapLookup(ctx->portNumber);
        ctx->abortFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ctx->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (ctx->abortFd < 0 || ctx->wakeFd < 0)
            code = ZemkoErrPortInUse;
    }
    if (code == ZemkoOk) {
        ctx->portFd = open(device.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (ctx->portFd < 0) {
            ctx->lastOpenErrno = errno;
            code = errno == EBUSY ? ZemkoErrBusy : ZemkoErrPortOpen;
        } else if (!isatty(ctx->portFd)) {
            ctx->lastOpenErrno = ENOTTY;
            code = ZemkoErrPortOpen;
        } else if (ioctl(ctx->portFd, TIOCEXCL) != 0) {
            ctx->lastOpenErrno = errno;
            code = ZemkoErrBusy;
        } else if (flock(ctx->portFd, LOCK_EX | LOCK_NB) != 0) {
            // TIOCEXCL does not bind a privileged process; the lock keeps out every other one.
            ctx->lastOpenErrno = errno == EWOULDBLOCK ? EBUSY : errno;
            code = ZemkoErrBusy;
        } else if (!LineSetup(ctx->portFd, 115200u / static_cast<uint32_t>(ctx->baudDivisor), ctx->savedLine,
                              sizeof ctx->savedLine)) {
            ctx->lastOpenErrno = errno;
            code = ZemkoErrPortOpen;
        } else {
            ctx->lastOpenErrno = 0;
            ctx->lineSaved = 1;
            // A pseudo-terminal has no wire to drain: its tcdrain returns at once, a system call for
            // nothing after every write.
            struct stat st {};
            ctx->drainWrites = !(fstat(ctx->portFd, &st) == 0 && S_ISCHR(st.st_mode) &&
                                 major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143);
            tcflush(ctx->portFd, TCIOFLUSH);
            ctx->readTimeout = kNoWait;
            ctx->aheadBuf = new (std::nothrow) uint8_t[kReadAheadSize];
            DropAhead(ctx);
            if (ctx->aheadBuf == nullptr)
                code = ZemkoErrMemory;
        }
    }
    if (code == ZemkoOk) {
        ctx->portOpen.store(1);
        ctx->threadReady.store(0);
        ctx->threadId.store(-1);
        if (pthread_create(&ctx->thread, nullptr, ComThread, ctx) != 0) {
            ctx->threadId.store(0);
            code = ZemkoErrThread;
        } else {
            ctx->threadStarted = 1;
            ctx->threadReady.wait(0);
        }
    }
    if (code != ZemkoOk) {
        // The port's name, and for a device that did not open, which device and why.
        std::string shown = name;
        if ((code == ZemkoErrPortOpen || code == ZemkoErrBusy) && ctx->lastOpenErrno != 0)
            shown += " (" + device.path + ": " + std::strerror(ctx->lastOpenErrno) + ")";
        EmitMsg(ctx, kChanDiag, false, 34, static_cast<long>(code), shown.c_str());
        ComClose(ctx);
    }
    return code;
}

void ComClose(ZemkoContext *ctx) {
    if (ctx->portOpen.load() == 1) {
        EmitMsg(ctx, kChanDiag, false, 36);
        ctx->portOpen.store(0);
        SetEventMask(ctx, kEventNone);
        ctx->closing.store(1);
        if (ctx->threadStarted) {
            // The peer's exit command ends the session on the reader thread itself: it cannot wait
            // for its own end, so it is let go and returns without touching the block.
            if (ctx->threadId.load() == CurrentThreadId())
                pthread_detach(ctx->thread);
            else
                pthread_join(ctx->thread, nullptr);
            ctx->threadStarted = 0;
        }
        ctx->closing.store(0);
        // Only the input is dropped: written bytes have left already (every write drains), and
        // flushing output on a pseudo-terminal would discard what the other end has not read yet.
        ComPurge(ctx);
    }
    // No thread reads the port any more (the reader has ended, or is this thread on its way out).
    delete[] ctx->aheadBuf;
    ctx->aheadBuf = nullptr;
    DropAhead(ctx);
    if (ctx->portFd >= 0) {
        if (ctx->lineSaved) {
            LineRestore(ctx->portFd, ctx->savedLine);
            // The exclusive claim outlives this descriptor while another one stays open (an
            // emulated handheld keeps its end's slave open), and would refuse the next user's open.
            ioctl(ctx->portFd, TIOCNXCL);
        }
        ctx->lineSaved = 0;
        close(ctx->portFd);
        ctx->portFd = -1;
    }
    if (ctx->wakeFd >= 0)
        close(ctx->wakeFd);
    if (ctx->abortFd >= 0)
        close(ctx->abortFd);
    ctx->wakeFd = ctx->abortFd = -1;
}

size_t ComQueued(ZemkoContext *ctx) {
    const size_t buffered = ctx->aheadCount.load();
    int queued = 0;
    if (ctx->portFd < 0 || ioctl(ctx->portFd, FIONREAD, &queued) != 0)
        return buffered;
    return buffered + (queued > 0 ? static_cast<size_t>(queued) : 0);
}

int32_t IdlePoll(ZemkoContext *ctx, bool restart) {
    if (restart) {
        ctx->idleResult = 0;
        ctx->idleStart = NowMs();
    }
    // The idle callback belongs to the caller's thread; the reader thread's waits just block.
    if (!ctx->idleCb || ctx->idleResult != 0 || ctx->threadId.load() == CurrentThreadId()) {
        ctx->idleResult = 1;
    } else if (ComQueued(ctx) == 0 && ctx->closing.load() == 0) {
        ctx->idleResult = ctx->idleCb(ctx, NowMs() - ctx->idleStart, static_cast<int32_t>(ctx->readTimeout));
    }
    return ctx->idleResult;
}

namespace {

// One read's wait for input: the clock, the idle state and the abort watch are set up only once
// the read finds nothing and has to wait, and then last for the rest of the read.
struct ReadWait {
    uint32_t t;  // 0: take only what is queued
    bool waiting = false;
    bool watchAbort = false;
    uint32_t start = 0;
    int32_t wait = 1;
    int error = 0;
};

// Brings bytes into the empty read-ahead, waiting as the read allows; false when none came (the
// wait ran out, was aborted, or the device failed: rw.error).
bool AwaitAhead(ZemkoContext *ctx, ReadWait &rw) {
    for (;;) {
        // A waiting read starts with its wait: an answer is rarely there already, and the wait
        // returns at once when it is, so the read() that would find nothing is saved. (Not when an
        // abort is to end the wait at once: what has come is still taken first.)
        const bool abortEndsWait = (ctx->heardPeer.load() & 1) == 0 && AbortPending(ctx);
        if (rw.t == 0 || rw.waiting || abortEndsWait) {
            const ssize_t r = FillAhead(ctx);
            if (r > 0)
                return true;
            if (r < 0 && errno != EAGAIN && errno != EINTR) {
                rw.error = errno;
                return false;
            }
            if (rw.t == 0)
                return false;  // a no-wait read: an end of file is only "nothing queued"
            // End of file: the line's other end is gone (a waiting read never returns 0 otherwise).
            if (r == 0) {
                rw.error = EIO;
                return false;
            }
        }
        if (!rw.waiting) {
            rw.waiting = true;
            rw.start = NowMs();
            // The wait for an answer begins once our own bytes have crossed the line.
            rw.t += WireBacklogMs(ctx);
            // Before the peer was ever heard, an abort ends the wait at once; afterwards it runs out.
            rw.watchAbort = (ctx->heardPeer.load() & 1) == 0;
            rw.wait = IdlePoll(ctx, true);
        }
        if (rw.watchAbort && AbortPending(ctx))
            return false;
        const uint32_t elapsed = NowMs() - rw.start;
        if (elapsed >= rw.t)
            return false;
        int ms = static_cast<int>(rw.t - elapsed);
        if (rw.wait == 0 && ms > kIdleSliceMs)
            ms = kIdleSliceMs;
        bool aborted = false;
        const short revents = WaitPort(ctx, POLLIN, ms, rw.watchAbort, &aborted);
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) && !(revents & POLLIN)) {
            rw.error = revents & POLLNVAL ? EBADF : EIO;
            return false;
        }
        if (rw.wait == 0)
            rw.wait = IdlePoll(ctx, false);
    }
}

// The messages of a read that brought nothing (or failed); a no-wait read that found nothing
// queued says nothing.
void ReportEmptyRead(ZemkoContext *ctx, const ReadWait &rw, size_t got) {
    if (rw.error != 0)
        EmitMsg(ctx, kChanDiag, false, 40, static_cast<long>(rw.error));
    if (got == 0 && (rw.t != 0 || rw.error != 0) && !(AbortPending(ctx) && (ctx->heardPeer.load() & 1) == 0))
        EmitMsg(ctx, kChanDiag, false, 41);
}

// Bytes handed to a reader: the peer has been heard, and the raw trace shows them.
void Delivered(ZemkoContext *ctx, const uint8_t *bytes, size_t n) {
    if ((ctx->heardPeer.load(std::memory_order_relaxed) & 1) == 0)
        ctx->heardPeer.fetch_or(1);
    Emit(ctx, kChanRawIn, reinterpret_cast<const char *>(bytes), n);
}

}  // namespace

size_t ComReadDirect(ZemkoContext *ctx, uint32_t t, void *buf, size_t n) {
    if (ctx->portFd < 0 || ctx->aheadBuf == nullptr || n == 0)
        return 0;
    auto *out = static_cast<uint8_t *>(buf);
    ctx->readTimeout = t == 0 ? kNoWait : t;
    // What was read ahead is there already: no system call, no clock, no wait.
    size_t got = TakeAhead(ctx, out, n);
    ReadWait rw{t};
    while (got < n && AwaitAhead(ctx, rw)) got += TakeAhead(ctx, out + got, n - got);
    if (got < n)
        ReportEmptyRead(ctx, rw, got);
    if (got > 0)
        Delivered(ctx, out, got);
    return got;
}

size_t ComPeek(ZemkoContext *ctx, uint32_t t, const uint8_t **data) {
    if (ctx->portFd < 0 || ctx->aheadBuf == nullptr)
        return 0;
    ctx->readTimeout = t == 0 ? kNoWait : t;
    if (ctx->aheadCount.load(std::memory_order_relaxed) == 0) {
        ReadWait rw{t};
        if (!AwaitAhead(ctx, rw)) {
            ReportEmptyRead(ctx, rw, 0);
            return 0;
        }
    }
    *data = ctx->aheadBuf + ctx->aheadPos;
    return ctx->aheadCount.load(std::memory_order_relaxed);
}

void ComTake(ZemkoContext *ctx, size_t n) {
    const size_t held = ctx->aheadCount.load(std::memory_order_relaxed);
    if (n > held)
        n = held;
    if (n == 0)
        return;
    const uint8_t *bytes = ctx->aheadBuf + ctx->aheadPos;
    ctx->aheadPos = static_cast<uint16_t>(ctx->aheadPos + n);
    ctx->aheadCount.store(static_cast<uint16_t>(held - n), std::memory_order_release);
    Delivered(ctx, bytes, n);
}

bool ComWriteDirect(ZemkoContext *ctx, const void *buf, size_t n) {
    if (n > 0)
        Emit(ctx, kChanRawOut, static_cast<const char *>(buf), n);
    if (ctx->portFd < 0)
        return false;
    const auto *data = static_cast<const uint8_t *>(buf);
    size_t sent = 0;
    int error = 0;
    // The line carries these bytes after whatever is still on it; no more than an output queue's
    // worth (4096 bytes) can be waiting, or the write would have blocked.
    const uint32_t lineStart = NowMs() + std::min(WireBacklogMs(ctx), WireMs(ctx, 4096));
    int32_t wait = IdlePoll(ctx, true);
    while (sent < n) {
        const ssize_t w = write(ctx->portFd, data + sent, n - sent);
        if (w > 0) {
            sent += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
            error = errno;
            break;
        }
        // The output queue is full: wait until it takes more. An abort before the peer was heard
        // gives up, so that a dead line cannot hold the caller.
        const bool watchAbort = (ctx->heardPeer.load() & 1) == 0;
        if (watchAbort && AbortPending(ctx)) {
            error = ECANCELED;
            break;
        }
        bool aborted = false;
        const short revents = WaitPort(ctx, POLLOUT, wait == 0 ? kIdleSliceMs : -1, watchAbort, &aborted);
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) && !(revents & POLLOUT)) {
            error = EIO;
            break;
        }
        if (wait == 0)
            wait = IdlePoll(ctx, false);
    }
    // The answer wait starts once the bytes have left the port, not when the driver took them.
    if (error == 0 && n > 0 && ctx->drainWrites && tcdrain(ctx->portFd) != 0 && errno != EINTR &&
        errno != ENOTTY)
        error = errno;
    if (n > 0)
        ctx->wireFreeMs = lineStart + WireMs(ctx, n);
    if (error != 0) {
        EmitMsg(ctx, kChanDiag, false, 42, static_cast<long>(error));
        return false;
    }
    return true;
}

size_t ComRead(ZemkoContext *ctx, uint32_t t, void *buf, size_t n) {
    if (ctx->robustState != 1)
        return ComReadDirect(ctx, t, buf, n);
    if (t == 0 && ctx->rxPos >= ctx->rxSize && ComQueued(ctx) == 0)
        return 0;
    return PacketRead(ctx, static_cast<uint8_t *>(buf), n, false, static_cast<uint32_t>(ctx->timeoutMs));
}

bool ComWrite(ZemkoContext *ctx, const void *buf, size_t n) {
    if (ctx->robustState != 1)
        return ComWriteDirect(ctx, buf, n);
    const auto *data = static_cast<const uint8_t *>(buf);
    bool ok = true;
    if (TestFlag(ctx, kFlagBufferedSend)) {
        ok = BufferedWrite(ctx, data, n);
    } else {
        for (size_t at = 0; ok && at < n; at += kPacketMax)
            ok = SendDataPacket(ctx, data + at, std::min(kPacketMax, n - at));
    }
    if (!ok)
        ctx->opFailed.store(1);
    return ok;
}

namespace {

// The poll read: the first byte of a command, taken without waiting. Its failures are nobody's: a
// packet that does not come in time leaves no abort type, no message 60 and no failed operation
// behind, and the robust state stays as it was.
size_t PollRead(ZemkoContext *ctx, uint8_t *byte) {
    ctx->holder.store(kHoldPollRead);
    const int16_t robust = ctx->robustState;
    ctx->pollAbortType = 0;
    const size_t got = ComRead(ctx, 0, byte, 1);
    ctx->robustState = robust;
    // A peer's abort packet met here answered nothing of ours: it ends nothing either.
    ctx->opFailed.store(0);
    ClearFlag(ctx, kFlagAbortPending);
    ctx->holder.store(kHoldServe);
    return got;
}

// A new client took the line while this side was in robust mode (its negotiation, or a command
// sent plainly): what ran is abandoned and the client's bytes go to the parser as they came.
void ServeRestart(ZemkoContext *ctx) {
    const uint8_t kind = ctx->peerRestart;
    ctx->peerRestart = kRestartNone;
    ctx->flags.fetch_and(kFlagsCaller | kFlagBusy | kFlagServing);
    ctx->opFailed.store(0);
    ctx->abortType.store(0);
    ctx->rxPos = ctx->rxSize = ctx->txFill = 0;
    if (kind == kRestartPlain)
        ctx->robustState = 0;
    ctx->parseState = kParseIdle;
    const uint8_t command[3] = {0x1B, static_cast<uint8_t>(kind == kRestartPlain ? ctx->restartCmd[0] : 'R'),
                                static_cast<uint8_t>(kind == kRestartPlain ? ctx->restartCmd[1] : 'B')};
    for (uint8_t byte : command) {
        ParseByte(ctx, byte);
        if (SessionEndedPeek(ctx))
            return;
    }
}

}  // namespace

bool ServerPoll(ZemkoContext *ctx) {
    if (!IsReady(ctx) || TestFlag(ctx, kFlagBusy))
        return false;
    const int32_t self = CurrentThreadId();
    for (bool first = true;; first = false) {
        // Take the port for one byte; an operation that took it first keeps it. The serving mark
        // goes with `busy`, so an operation that finds the port taken knows to wait for it.
        uint32_t old = ctx->flags.load();
        do {
            if (old & kFlagBusy)
                return false;
        } while (!ctx->flags.compare_exchange_weak(old, old | kFlagBusy | kFlagServing));
        ctx->servingTid.store(self);
        ctx->holderTid.store(self);
        ctx->holder.store(kHoldServe);
        if (old & kFlagAbortPending) {
            ctx->servingTid.store(0);
            ctx->opFailed.store(0);
            GivePort(ctx, kFlagsCaller);
            // Bytes left in the read-ahead do not wake the reader's poll: tell it (ZemkoProcess).
            if (ctx->aheadCount.load() > 0 && ctx->threadId.load() != self)
                Wake(ctx->wakeFd);
            return false;
        }
        // After a command, look again only if more has come. The robust receive buffer belongs to
        // whoever holds the port, so it is looked at only while holding it.
        const bool more = first || ctx->rxPos < ctx->rxSize || ComQueued(ctx) > 0;
        size_t got = 0;
        if (more) {
            uint8_t byte = 0;
            got = PollRead(ctx, &byte);
            if (got) {
                ParseByte(ctx, byte);
                if (SessionEndedHere(ctx))
                    return true;
            }
            if (ctx->peerRestart != kRestartNone) {
                ServeRestart(ctx);
                if (SessionEndedHere(ctx))
                    return true;
                got = 1;
            }
        }
        // The peer's exit command with the session kept: the reset is done before the port is
        // given back, so that the next operation starts on the reset session.
        const bool ended = TestFlag(ctx, kFlagRemoteExit);
        if (ended)
            SessionReset(ctx);
        ctx->servingTid.store(0);
        GivePort(ctx, ~kFlagServing);
        if (ended && TestFlag(ctx, kFlagEndNotes))
            NotifyKind(ctx, ZemkoOutSessionEnded);
        if (!got)
            return false;
    }
}

void ComFlush(ZemkoContext *ctx) {
    if (ctx->portFd >= 0)
        tcdrain(ctx->portFd);
}

void ComPurge(ZemkoContext *ctx) {
    if (ctx->portFd >= 0)
        tcflush(ctx->portFd, TCIFLUSH);
    DropAhead(ctx);
}

void SetEventMask(ZemkoContext *ctx, uint32_t mask) {
    ctx->eventMask.store(mask);
    Wake(ctx->wakeFd);
}

}  // namespace zemko
