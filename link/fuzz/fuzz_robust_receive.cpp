// Fuzz target of the robust packet receiver: the input's first byte sets the receiver's state
// (sequence bits, whether an acknowledgement is awaited, a pending abort, held acknowledgements),
// the rest arrives on the line. The receiver reads packets until the line runs dry; its buffer
// bounds must hold whatever came. The line is a socket pair, so nothing waits on a clock.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "context.h"

namespace {

struct Line {
    int ours = -1;  // the receiver's end
    int peer = -1;  // the fuzzer's end
    Line() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            std::abort();
        ours = fds[0];
        peer = fds[1];
        fcntl(ours, F_SETFL, O_NONBLOCK);
        const int size = 1 << 20;
        setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(ours, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    void Discard() const {
        char sink[4096];
        int queued = 0;
        while (ioctl(peer, FIONREAD, &queued) == 0 && queued > 0 && read(peer, sink, sizeof sink) > 0) {
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Line line;
    if (size < 1 || size > 64 * 1024)
        return 0;
    alignas(8) static unsigned char block[ZEMKO_CONTEXT_SIZE];
    std::memset(block, 0, sizeof block);
    auto *ctx = new (block) ZemkoContext();
    ctx->portFd = line.ours;
    static uint8_t readAhead[zemko::kReadAheadSize];  // the port's buffer, as ComOpen gives it
    ctx->aheadBuf = readAhead;
    ctx->wakeFd = ctx->abortFd = -1;
    ctx->timeoutMs = 0;  // every read takes only what is queued
    ctx->robustState = 1;
    ctx->flags.store(zemko::kFlagBusy);
    const uint8_t setup = data[0];
    ctx->rxSeq = setup & 1;
    ctx->txSeq = (setup >> 1) & 1;
    const bool expectAck = (setup & 0x04) != 0;
    if (setup & 0x08)
        zemko::SetFlag(ctx, zemko::kFlagAbortPending);
    const bool holdAck = (setup & 0x10) != 0;
    if (setup & 0x20)
        ctx->abortType.store(static_cast<uint8_t>(1 + (setup >> 6)));

    for (size_t at = 1; at < size;) {
        const ssize_t n = write(line.peer, data + at, size - at);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    if (expectAck) {
        while (zemko::ReceivePacket(ctx, true, 0)) {
        }
    } else {
        uint8_t byte = 0;
        while (zemko::PacketReadByte(ctx, &byte, holdAck, 0)) {
            if (ctx->rxPos > ctx->rxSize || ctx->rxSize > zemko::kPacketMax)
                std::abort();
            if (holdAck && ctx->rxPos >= ctx->rxSize)
                zemko::SendAck(ctx);
        }
    }
    if (ctx->rxPos > ctx->rxSize || ctx->rxSize > zemko::kPacketMax)
        std::abort();

    // Leave the line empty for the next input.
    char sink[4096];
    int queued = 0;
    while (ioctl(line.ours, FIONREAD, &queued) == 0 && queued > 0 && read(line.ours, sink, sizeof sink) > 0) {
    }
    line.Discard();
    ctx->~ZemkoContext();
    return 0;
}
