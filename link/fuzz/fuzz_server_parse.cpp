// Fuzz target of the server side's command parser: the input arrives on the line of a server
// context that serves a private directory as drive C, and every byte is parsed as the reader
// thread parses it. Whatever the peer sends, the parser and its handlers must stay inside their
// buffers and inside the served root. The line is a socket pair and the time-out 1 ms, so a handler
// waiting for more finds the line dry at once; a wait that would go on for seconds (a plain-mode
// handler waits up to 10 s for its peer's byte) is ended as the user's abort ends it, from the idle
// callback once the input has run dry.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "context.h"

namespace {

namespace fs = std::filesystem;

struct Line {
    int ours = -1;  // the server's end
    int peer = -1;  // the fuzzer's end
    Line() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            std::abort();
        ours = fds[0];
        peer = fds[1];
        fcntl(ours, F_SETFL, O_NONBLOCK);
        fcntl(peer, F_SETFL, O_NONBLOCK);
        const int size = 1 << 20;
        setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(ours, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    static void Empty(int fd) {
        char sink[4096];
        int queued = 0;
        while (ioctl(fd, FIONREAD, &queued) == 0 && queued > 0 && read(fd, sink, sizeof sink) > 0) {
        }
    }
};

// The served drive, and a file beside it that no peer path may reach.
struct Served {
    fs::path base;
    fs::path root;
    fs::path outside;
    Served() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zemko-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        base = pattern;
        root = base / "root";
        outside = base / "OUTSIDE.TXT";
    }
    void Reset() const {
        std::error_code ignored;
        fs::remove_all(root, ignored);
        fs::create_directories(root / "WORK");
        FILE *f = std::fopen((root / "WORK" / "DATA.TXT").c_str(), "wb");
        if (f) {
            std::fputs("data", f);
            std::fclose(f);
        }
        f = std::fopen(outside.c_str(), "wb");
        if (f) {
            std::fputs("outside", f);
            std::fclose(f);
        }
    }
};

// Two requests make a plain-mode handler wait ten seconds by design: a push of an empty file (the
// receiver waits for the sender's end bytes) and a fetch (the sender waits for the answer to each
// file's end). Such an input stops before that request; a fetch after a robust negotiation was
// asked for is kept, since the robust sender waits only the time-out.
size_t UsableLength(const uint8_t *data, size_t size) {
    bool robustAsked = false;
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0x1B && data[i + 1] == 'R' && data[i + 2] == 'B')
            robustAsked = true;
        if (data[i] != 0x1B || data[i + 1] != 'X' || data[i + 2] != 'F')
            continue;
        if (data[i + 3] == 4 && !robustAsked)
            return i;
        if (data[i + 3] != 1 && data[i + 3] != 3)
            continue;
        const void *nul = std::memchr(data + i + 4, 0, size - i - 4);
        if (!nul)
            continue;
        const size_t sizeAt = static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) + 1;
        bool zero = true;
        for (size_t k = sizeAt; k < sizeAt + 4 && k < size; ++k) zero = zero && data[k] == 0;
        if (zero)
            return i;
    }
    return size;
}

// Called while a wait finds no byte queued: the input is used up, so the peer is gone.
int32_t AbortWhenDry(ZemkoContext *ctx, uint32_t, int32_t) {
    zemko::SetFlag(ctx, zemko::kFlagAbortPending);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Line line;
    static Served served;
    if (size > 16 * 1024)
        return 0;
    size = UsableLength(data, size);
    served.Reset();

    alignas(8) static unsigned char block[ZEMKO_CONTEXT_SIZE];
    std::memset(block, 0, sizeof block);
    auto *ctx = new (block) ZemkoContext();
    ctx->portFd = line.ours;
    static uint8_t readAhead[zemko::kReadAheadSize];  // the port's buffer, as ComOpen gives it
    ctx->aheadBuf = readAhead;
    ctx->wakeFd = ctx->abortFd = -1;
    ctx->xferFd = -1;
    ctx->timeoutMs = 1;
    ctx->baudDivisor = 1;
    ctx->delimiter = '!';
    ctx->rxSeq = 1;
    ctx->keepSession = 1;
    ctx->idleCb = AbortWhenDry;  // the exit command resets the session instead of ending it
    std::string error;
    if (!zemko::RootsConfigure(ctx->roots, ("C=" + served.root.string()).c_str(), &error))
        std::abort();

    for (size_t at = 0; at < size;) {
        const ssize_t n = write(line.peer, data + at, size - at);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    // Served as the reader thread serves, through its own poll (which takes the port for each
    // command); a kept session's exit command resets the session there.
    std::memcpy(ctx->marker, zemko::kMarker, sizeof zemko::kMarker);
    ctx->portOpen.store(1);
    for (int round = 0; round < 64 * 1024; ++round) {
        if (zemko::ServerPoll(ctx))
            std::abort();  // the session is kept: it cannot end here
        if (ctx->rxPos > ctx->rxSize || ctx->rxSize > zemko::kPacketMax)
            std::abort();
        if (ctx->firstLen >= zemko::kArgSize || ctx->secondLen >= zemko::kArgSize)
            std::abort();
        if (zemko::TestFlag(ctx, zemko::kFlagBusy))
            std::abort();  // the poll gave the port back
        const bool more = zemko::ComQueued(ctx) > 0 || ctx->rxPos < ctx->rxSize;
        if (!more && !zemko::AbortPending(ctx))
            break;
    }
    ctx->portOpen.store(0);
    // Nothing outside the served root was touched.
    FILE *f = std::fopen(served.outside.c_str(), "rb");
    if (!f)
        std::abort();
    char text[16] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    if (n != 7 || std::strcmp(text, "outside") != 0)
        std::abort();
    for (const auto &entry : fs::directory_iterator(served.base))
        if (entry.path() != served.root && entry.path() != served.outside)
            std::abort();

    if (ctx->xferFd >= 0)
        close(ctx->xferFd);
    Line::Empty(line.ours);
    Line::Empty(line.peer);
    ctx->~ZemkoContext();
    return 0;
}
