// Event loop of the simulator (see bridge.h).
#include "bridge.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace linesim {
namespace {

// Upper limit for one read or write, and the size of the stack buffers in take() and deliver().
constexpr std::size_t chunkSize = 4096;

// Reads errno, so it has to be called before anything else can overwrite the failed call's value.
[[noreturn]] void fail(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Rounds up, so that ppoll does not wake just before the byte is due and go round the loop for
// nothing. A time already past gives zero, since a negative timeout would be refused. A wait of
// 1.5 s becomes 1 s and 500000000 ns.
timespec untilDue(Clock::time_point due, Clock::time_point now) {
    const auto wait = std::chrono::ceil<std::chrono::nanoseconds>(std::max(due - now, {}));
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(wait.count() % 1000000000);
    return ts;
}

}  // namespace

// The directions keep references to ab_ and ba_, and both lines start from epoch_, so the members
// must stay declared in this order. The two lines share one seed but get different numbers, 1 and
// 2, beside it.
Bridge::Bridge(const Config &config, PtyEnd &a, PtyEnd &b, int signalFd, int stdinFd, Trace &trace)
    : a_(a),
      b_(b),
      epoch_(Clock::now()),
      ab_(config.ab, config.seed, 1, config.queueBytes, epoch_),
      ba_(config.ba, config.seed, 2, config.queueBytes, epoch_),
      dirAb_{ab_, a.master(), b.master()},
      dirBa_{ba_, b.master(), a.master()},
      totalRemaining_(config.cutAfterTotal),
      signalFd_(signalFd),
      stdinFd_(stdinFd),
      trace_(trace) {
    ab_.setTrace(&trace, "ab");
    ba_.setTrace(&trace, "ba");
    // A limit of zero is already used up, so both lines are cut before the first byte. Dropping
    // the limit keeps take() from cutting them again after a restore.
    if (totalRemaining_ == 0u) {
        ab_.cut(false);
        ba_.cut(false);
        totalRemaining_.reset();
    }
}

// Moves what one writer has sent into its line, stamped with the time given.
void Bridge::take(Direction &d, Clock::time_point now) {
    std::array<std::uint8_t, chunkSize> buf{};
    // Reads no more than the line can queue. The rest stays in the pseudo-terminal, which makes
    // the writer wait.
    const std::size_t want = std::min(buf.size(), d.line.room());
    const ssize_t got = read(d.from, buf.data(), want);
    if (got < 0) {
        // EIO cannot come while the slave is held open; EAGAIN is a spurious wake-up.
        if (errno == EAGAIN || errno == EINTR || errno == EIO)
            return;
        fail("cannot read from a pseudo-terminal");
    }
    std::span<const std::uint8_t> bytes(buf.data(), static_cast<std::size_t>(got));
    // The limit counts the bytes of both directions together. With 10 left and 16 read, the first
    // 10 enter the line as usual, both lines are cut, and the other 6 are handed over below, after
    // the cut.
    if (totalRemaining_) {
        const std::size_t allowed =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), *totalRemaining_));
        d.line.accept(bytes.first(allowed), now);
        *totalRemaining_ -= allowed;
        bytes = bytes.subspan(allowed);
        if (*totalRemaining_ == 0) {
            ab_.cut(false);
            ba_.cut(false);
            totalRemaining_.reset();
        }
    }
    d.line.accept(bytes, now);
}

// Writes the due bytes until none is left or the reader's side is full.
void Bridge::deliver(Direction &d, Clock::time_point now) {
    std::array<std::uint8_t, chunkSize> buf{};
    while (!d.blocked) {
        const std::size_t due = d.line.peekDue(now, buf);
        if (due == 0)
            return;
        const ssize_t put = write(d.to, buf.data(), due);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                fail("cannot write to a pseudo-terminal");
            // Nothing was consumed, so the same bytes are offered again once run() sees the master
            // writable and clears the flag.
            d.blocked = true;
            return;
        }
        // Bytes leave the line only after the master has taken them, and only as many as it took,
        // so a short write loses none.
        d.line.consume(static_cast<std::size_t>(put));
        trace_.delivered(d.line.name(), std::span(buf).first(static_cast<std::size_t>(put)));
        d.blocked = static_cast<std::size_t>(put) < due;
    }
}

bool Bridge::handleSignals() {
    signalfd_siginfo info{};
    // Drains all waiting signals, which needs a non-blocking descriptor: the loop ends when a read
    // finds nothing more.
    while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        switch (info.ssi_signo) {
            case SIGUSR1:
                ab_.cut(true);
                ba_.cut(true);
                break;
            case SIGUSR2:
                ab_.restore();
                ba_.restore();
                break;
            default:
                return false;
        }
    }
    return true;
}

// Input is read and thrown away, since only its end matters. An error other than EAGAIN or EINTR
// counts as the end too.
bool Bridge::stdinOpen() {
    char buf[256];
    const ssize_t n = read(stdinFd_, buf, sizeof buf);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

void Bridge::run() {
    for (;;) {
        Clock::time_point now = Clock::now();
        deliver(dirAb_, now);
        deliver(dirBa_, now);

        std::optional<Clock::time_point> wake;
        for (const Direction *d : {&dirAb_, &dirBa_}) {
            const auto due = d->line.nextDue();
            // A blocked direction must not set the wake-up time: its overdue bytes would make the
            // timeout zero and the loop would spin. POLLOUT wakes it instead.
            if (due && !d->blocked && (!wake || *due < *wake))
                wake = due;
        }
        // The master of A is read for direction ab and written for direction ba, and so on.
        std::array<pollfd, 6> fds{{
            {signalFd_, POLLIN, 0},
            {dirAb_.from, static_cast<short>((ab_.room() > 0 ? POLLIN : 0) | (dirBa_.blocked ? POLLOUT : 0)),
             0},
            {dirBa_.from, static_cast<short>((ba_.room() > 0 ? POLLIN : 0) | (dirAb_.blocked ? POLLOUT : 0)),
             0},
            {a_.watch(), POLLIN, 0},
            {b_.watch(), POLLIN, 0},
            {stdinFd_, POLLIN, 0},  // ignored by ppoll while -1
        }};
        trace_.flush();
        timespec timeout{};
        // With no byte due, ppoll gets a null timeout and sleeps until a descriptor is ready.
        if (wake)
            timeout = untilDue(*wake, now);
        if (ppoll(fds.data(), fds.size(), wake ? &timeout : nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot wait for the pseudo-terminals");
        }
        if ((fds[0].revents & POLLIN) != 0 && !handleSignals())
            return;
        if ((fds[5].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 && !stdinOpen())
            return;
        // Bytes a peer wrote before closing are still in the master and get read below.
        if ((fds[3].revents & POLLIN) != 0)
            a_.peerEvents();
        if ((fds[4].revents & POLLIN) != 0)
            b_.peerEvents();
        // The sleep may have been long, so the time is taken anew; the old value would date
        // arriving bytes too early.
        now = Clock::now();
        // Entry 1 is the master of A, where direction ba writes, so its POLLOUT releases ba while
        // its POLLIN feeds ab.
        if ((fds[1].revents & POLLOUT) != 0)
            dirBa_.blocked = false;
        if ((fds[2].revents & POLLOUT) != 0)
            dirAb_.blocked = false;
        if ((fds[1].revents & POLLIN) != 0)
            take(dirAb_, now);
        if ((fds[2].revents & POLLIN) != 0)
            take(dirBa_, now);
    }
}

}  // namespace linesim
