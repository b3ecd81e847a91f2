// Tests of the effective drive and port maps.
#include "device_maps.h"

#include <gtest/gtest.h>

namespace {

using quillo::MapInputs;
using quillo::MapSource;

// Flattens the map into one string, in the order the entries come, so a single comparison checks
// letters, roots, sources and sorting together.
std::string Describe(const std::vector<quillo::DriveEntry> &drives) {
    std::string out;
    for (const auto &d : drives)
        out += std::string(1, d.letter) + "=" + d.root + "(" + quillo::MapSourceName(d.source) + ");";
    return out;
}

TEST(DeviceMaps, DrivePrecedenceAndRemovableLetters) {
    MapInputs in;
    // Lower case, a colon after the letter and blanks around an entry are accepted. The entries
    // without "=", without a path or without a letter before "=" leave no drive, which is why G is
    // still free for a removable mount below.
    in.drivesVariable = "e=/tmp/card; F:=/mnt/sd ;bogus;G=;7=/x";
    in.devicesFileText =
        "; comment\n[ports]\nE=/ignored\n[ DRIVES ]\ne = /from/file\nH=/media/me/STICK\nD=/mnt/d\n";
    // Decides which mounts count: only directories directly below /media/me or /run/media/me get a
    // letter, so the mount of "other", the deeper one and /proc are left out.
    in.user = "me";
    in.mountsText =
        "/dev/sdb1 /media/me/ZED vfat rw 0 0\n"
        "/dev/sdc1 /media/me/CARD\\040ONE vfat rw 0 0\n"
        "/dev/sdd1 /media/me/STICK vfat rw 0 0\n"  // mapped already by the file
        "/dev/sde1 /run/media/me/ALPHA vfat rw 0 0\n"
        "/dev/sdf1 /media/other/NOTMINE vfat rw 0 0\n"
        "/dev/sdg1 /media/me/a/deeper vfat rw 0 0\n"
        "proc /proc proc rw 0 0\n";
    // E from the variable beats the file; removable mounts take the free letters from D on, in
    // the order of their paths, skipping D, E, F and H.
    EXPECT_EQ(Describe(quillo::ComputeDriveMap(in)),
              "D=/mnt/d(devices file);E=/tmp/card(environment);F=/mnt/sd(environment);"
              "G=/media/me/CARD ONE(removable mount);H=/media/me/STICK(devices file);"
              "I=/media/me/ZED(removable mount);J=/run/media/me/ALPHA(removable mount);");
}

TEST(DeviceMaps, NoSourcesGiveNoDrives) {
    EXPECT_TRUE(quillo::ComputeDriveMap(MapInputs{}).empty());
    MapInputs in;
    in.mountsText = "/dev/sdb1 /media/me/X vfat rw 0 0\n";  // no user known: no removable drives
    EXPECT_TRUE(quillo::ComputeDriveMap(in).empty());
}

TEST(DeviceMaps, PortsDefaultsOverridesAndInfrared) {
    MapInputs in;
    in.portsVariable = "COM1=/dev/ttyUSB0;com3:=/dev/pts/7";
    in.devicesFileText =
        "[Ports]\nCOM1=/dev/ignored\nCOM4=/dev/ircomm0\nCOM5 = /dev/ttyACM0\nInfrared=COM5\n";
    const auto ports = quillo::ComputePortMap(in);
    // The result has one entry for each of COM1 to COM9, whether or not a source names the port.
    ASSERT_EQ(ports.size(), 9u);
    struct Expect {
        const char *device;
        MapSource source;
        bool infrared;
    };
    // An unmapped port n defaults to /dev/ttyS(n-1), as COM2 does with /dev/ttyS1. COM5 is
    // infrared because the file's Infrared line names it, COM4 with only its ircomm device to show
    // for it.
    const Expect expected[] = {
        {"/dev/ttyUSB0", MapSource::Environment, false}, {"/dev/ttyS1", MapSource::Default, false},
        {"/dev/pts/7", MapSource::Environment, false},   {"/dev/ircomm0", MapSource::DevicesFile, true},
        {"/dev/ttyACM0", MapSource::DevicesFile, true},  {"/dev/ttyS5", MapSource::Default, false},
        {"/dev/ttyS6", MapSource::Default, false},       {"/dev/ttyS7", MapSource::Default, false},
        {"/dev/ttyS8", MapSource::Default, false},
    };
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(ports[i].number, i + 1);
        EXPECT_EQ(ports[i].device, expected[i].device) << i + 1;
        EXPECT_EQ(ports[i].source, expected[i].source) << i + 1;
        EXPECT_EQ(ports[i].infrared, expected[i].infrared) << i + 1;
    }
}

}  // namespace
