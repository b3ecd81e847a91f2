// Tests of the system-side checks of a COM port, on real device nodes: a pseudo-terminal, a plain
// file and a path that does not exist.
#include "serial_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

namespace {

TEST(SerialCheck, FirstFindingNamesThePortTheDeviceAndTheFix) {
    std::string base = std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string pattern = base + "/serial-check-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string plain = pattern + "/plain";
    const int fd = open(plain.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string pty = ttyname(slave);
    close(slave);

    const struct {
        std::string device;
        std::string finding;  // the start of FirstSerialFinding, empty for none
    } cases[] = {
        {pattern + "/ttyUSB9",
         "COM2 is " + pattern + "/ttyUSB9, which does not exist: plug in the USB serial adapter"},
        {plain, "COM2 (" + plain + ") is not a serial device: map COM2 to the serial device"},
        {pty, ""},
    };
    const char *saved = std::getenv("QUILLO_PORTS");
    const std::string savedPorts = saved ? saved : "";
    for (const auto &c : cases) {
        setenv("QUILLO_PORTS", ("COM2=" + c.device).c_str(), 1);
        const std::string finding = quillo::FirstSerialFinding(2);
        if (c.finding.empty())
            EXPECT_EQ(finding, "") << c.device;
        else
            EXPECT_EQ(finding.rfind(c.finding, 0), 0u) << finding;
    }
    // A malformed map is a finding of its own, before the device's.
    setenv("QUILLO_PORTS", ("COM2=" + pty + ";COM2:/dev/x").c_str(), 1);
    EXPECT_EQ(
        quillo::FirstSerialFinding(2).rfind("malformed map entry: QUILLO_PORTS: ignoring 'COM2:/dev/x'", 0),
        0u)
        << quillo::FirstSerialFinding(2);
    if (saved)
        setenv("QUILLO_PORTS", savedPorts.c_str(), 1);
    else
        unsetenv("QUILLO_PORTS");
    close(master);
    unlink(plain.c_str());
    rmdir(pattern.c_str());
}

}  // namespace
