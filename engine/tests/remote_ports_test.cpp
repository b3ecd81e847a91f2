// remote_ports_test.cpp - which COM port is the infrared virtual serial port, the one that gets the
// long read time-out: the same port map as the link library's (QUILLO_PORTS, then the devices
// file, then /dev/ttyS(n-1)).
#include "rem.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using quillotest::TempDir;

TEST(RemotePorts, InfraredPortFollowsThePortMap) {
    struct Case {
        const char *ports;    // QUILLO_PORTS, or null
        const char *devices;  // [Ports] lines of the devices file
        int port;
        bool infrared;
    } cases[] = {
        {nullptr, "", 3, false},             // /dev/ttyS2
        {"COM3=/dev/ircomm0", "", 3, true},  // an infrared device node
        {"COM3=/dev/ircomm0", "", 2, false},
        {"COM1=/dev/ttyUSB0;COM3=/dev/pts/7", "COM3=/dev/ircomm0\n", 3, false},  // the variable wins
        {nullptr, "COM4=/dev/ircomm1\n", 4, true},                               // the devices file's map
        {nullptr, "Infrared=COM5\n", 5, true},                                   // named in the devices file
        {"COM5=/dev/pts/3", "infrared=com5\n", 5, true},                         // whatever its device
        {nullptr, "Infrared=COM5\n", 6, false},
        {nullptr, "", 0, false},
        {nullptr, "", 10, false},
    };
    TempDir config;
    std::filesystem::create_directories(config / "quillo");
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ports ? c.ports : "-") + " / " + c.devices + " / COM" +
                     std::to_string(c.port));
        if (c.ports)
            setenv("QUILLO_PORTS", c.ports, 1);
        else
            unsetenv("QUILLO_PORTS");
        std::ofstream(config / "quillo/devices.ini") << "[Drives]\nInfrared=COM6\n[Ports]\n" << c.devices;
        EXPECT_EQ(RemPortIsInfrared(c.port), c.infrared);
    }
    unsetenv("QUILLO_PORTS");
    unsetenv("XDG_CONFIG_HOME");
}
