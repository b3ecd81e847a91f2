// Pseudo-terminal pair set up as a raw 8-bit line.
#include "pty_end.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <system_error>

namespace linesim {

namespace {

termios rawMode() {
    termios raw{};
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

}  // namespace

PtyEnd::PtyEnd() {
    termios raw = rawMode();
    char name[PATH_MAX] = {};
    // Raw from the start: with echo on, the slave's line discipline would send every byte we
    // deliver straight back into the master.
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot open a pseudo-terminal");
    path_ = name;
    const int flags = fcntl(master_, F_GETFL);
    if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(master_, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slave_, F_SETFD, FD_CLOEXEC) != 0) {
        const int err = errno;
        close(master_);
        close(slave_);
        throw std::system_error(err, std::generic_category(), "cannot set up the pseudo-terminal");
    }
    // Our own descriptor was opened before the watch, so only the peers' opens are counted.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0 || inotify_add_watch(watch_, path_.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        const int err = errno;
        if (watch_ >= 0)
            close(watch_);
        close(master_);
        close(slave_);
        throw std::system_error(err, std::generic_category(), "cannot watch " + path_);
    }
}

void PtyEnd::peerEvents() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(watch_, buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
            if ((ev->mask & IN_OPEN) != 0)
                ++peersOpen_;
            if ((ev->mask & IN_CLOSE) != 0 && peersOpen_ > 0 && --peersOpen_ == 0)
                resetForNextPeer();
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
}

void PtyEnd::resetForNextPeer() {
    const termios raw = rawMode();
    tcflush(slave_, TCIFLUSH);
    ioctl(slave_, TIOCNXCL);
    tcsetattr(slave_, TCSANOW, &raw);
}

PtyEnd::~PtyEnd() {
    if (watch_ >= 0)
        close(watch_);
    if (slave_ >= 0)
        close(slave_);
    if (master_ >= 0)
        close(master_);
}

}  // namespace linesim
