// Pseudo-terminal pair set up as a raw 8-bit line.
#include "pty_end.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <pty.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace linesim {

PtyEnd::PtyEnd() {
    termios raw{};
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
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
}

PtyEnd::~PtyEnd() {
    if (slave_ >= 0)
        close(slave_);
    if (master_ >= 0)
        close(master_);
}

}  // namespace linesim
