// linerate.cpp - line settings of the serial device: raw 8N1 at any rate 115200 / divisor, through
// the kernel's termios2 interface, which takes rates that have no B constant (7200, 3600). It lives
// apart because <asm/termbits.h> cannot be included together with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zemko {

static_assert(sizeof(termios2) <= 48, "the saved settings fit their field in the context");

bool LineSetup(int fd, uint32_t rate, uint8_t *saved, size_t savedSize) {
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    std::memcpy(saved, &tio, sizeof tio < savedSize ? sizeof tio : savedSize);
    // Raw bytes both ways: no translation, no echo, no signals, no software flow control.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = rate;
    tio.c_ospeed = rate;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &tio) == 0;
}

void LineRestore(int fd, const uint8_t *saved) {
    termios2 tio{};
    std::memcpy(&tio, saved, sizeof tio);
    ioctl(fd, TCSETS2, &tio);
}

uint32_t LineRate(int fd) {
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return 0;
    return tio.c_ospeed;
}

}  // namespace zemko
