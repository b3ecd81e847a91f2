// Tests of the one reading of the drive and port maps: the spellings of keys, malformed entries
// and the precedence of the sources.
#include "devmap.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Exercises the map functions through their public interface, mostly on texts built in memory, so
// the devices file and mounts of the machine do not matter. Tables of cases cover the spellings of
// keys and entries; later tests pass whole INI and mount texts and compare the resulting maps and
// warnings. Only the last test changes process state: it removes two environment variables and
// restores them before it checks anything.
TEST(DevMap, KeySpellings) {
    const struct {
        const char *text;
        // 0 can stand for "no port" because valid numbers start at 1; value_or(0) below turns
        // nullopt into it.
        int port;     // 0: not a port
        char letter;  // 0: not a drive
    } cases[] = {
        {"COM3", 3, 0},   {"com3", 3, 0},  {"COM3:", 3, 0}, {" COM3 ", 3, 0}, {"\tCoM9:\t", 9, 0},
        {"COM0", 0, 0},   {"COM12", 0, 0}, {"COM", 0, 0},   {"COMX", 0, 0},   {"COM3::", 0, 0},
        {"LPT1", 0, 0},   {"", 0, 0},      {"E", 0, 'E'},   {"e:", 0, 'E'},   {" z ", 0, 'Z'},
        {"E:/tmp", 0, 0}, {"7", 0, 0},     {"EE", 0, 0},    {":", 0, 0},
    };
    for (const auto &c : cases) {
        // The quotes make blanks around a key visible in a failure message.
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // Every text goes through both readers, so a port name is also shown not to pass as a
        // drive, and the reverse.
        EXPECT_EQ(devmap::PortNumber(c.text).value_or(0), c.port);
        EXPECT_EQ(devmap::DriveLetter(c.text).value_or(0), c.letter);
    }
}

// Each spelling of a key in QUILLO_PORTS leads to the same device; a malformed entry is left out
// (COM3 keeps its default) and warned about, naming the entry.
TEST(DevMap, PortVariableSpellingsAndWarnings) {
    const struct {
        const char *variable;
        const char *com3;     // COM3's device
        const char *warning;  // the entry warned about, or null
    } cases[] = {
        {"COM3=/dev/pts/7", "/dev/pts/7", nullptr},
        {"com3=/dev/pts/7", "/dev/pts/7", nullptr},
        {"COM3:=/dev/pts/7", "/dev/pts/7", nullptr},
        {" COM3 = /dev/pts/7 ;", "/dev/pts/7", nullptr},
        {"COM1=/dev/a;;COM3=/dev/pts/7", "/dev/pts/7", nullptr},
        {"COM3:/dev/pts/7", "/dev/ttyS2", "COM3:/dev/pts/7"},
        {"COM12=/dev/pts/7", "/dev/ttyS2", "COM12=/dev/pts/7"},
        {"COM3=", "/dev/ttyS2", "COM3="},
        {"=/dev/pts/7", "/dev/ttyS2", "=/dev/pts/7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.variable);
        // The devices file text stays empty, so only the variable and the defaults can supply a
        // device.
        devmap::Inputs in;
        in.portsVariable = c.variable;
        const auto ports = devmap::PortMap(in);
        // ASSERT ends the test here on a wrong size, before ports[2], which is COM3, is read.
        ASSERT_EQ(ports.size(), 9u);
        EXPECT_EQ(ports[2].device, c.com3);
        const auto warnings = devmap::MapWarnings(in);
        if (!c.warning) {
            // The streamed text is evaluated only when the expectation fails, so front() is never
            // called on an empty vector.
            EXPECT_TRUE(warnings.empty()) << devmap::WarningText(warnings.front());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].origin, "QUILLO_PORTS");
        EXPECT_EQ(warnings[0].entry, c.warning);
        // The example device comes from the expected form, which shows that the message tells the
        // user how to write the entry.
        EXPECT_NE(devmap::WarningText(warnings[0]).find("COM1=/dev/ttyUSB0"), std::string::npos);
    }
}

TEST(DevMap, WarningsNameTheDevicesFileLine) {
    devmap::Inputs in;
    in.drivesVariable = "E:/tmp;F=/mnt/f";
    in.devicesFilePath = "/home/ann/.config/quillo/devices.ini";
    in.devicesFileText =
        "[Drives]\nG=/mnt/g\nH /mnt/h\n[Ports]\nCOM2=/dev/ttyUSB0\nInfrared=COM10\nCOM1:/dev/x\n"
        "[Link]\nCodePage=850\n";
    const auto warnings = devmap::MapWarnings(in);
    // One from the variable, one from [Drives] and two from [Ports], in the order MapWarnings
    // checks them.
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(devmap::WarningText(warnings[0]),
              "QUILLO_DRIVES: ignoring 'E:/tmp'; expected LETTER=DIRECTORY, e.g. E=/media/card");
    EXPECT_EQ(warnings[1].origin, in.devicesFilePath + ":3");
    EXPECT_EQ(warnings[1].entry, "H /mnt/h");
    EXPECT_EQ(warnings[2].origin, in.devicesFilePath + ":6");
    EXPECT_EQ(warnings[2].entry, "Infrared=COM10");
    EXPECT_EQ(warnings[3].origin, in.devicesFilePath + ":7");
    // The good entries still count.
    const auto drives = devmap::DriveMap(in);
    // F comes from the variable and G from the file; no user is set, so no removable volume can
    // add to them.
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].root, "/mnt/f");
    EXPECT_EQ(drives[1].root, "/mnt/g");
    EXPECT_EQ(devmap::PortMap(in)[1].device, "/dev/ttyUSB0");
    EXPECT_EQ(devmap::IniValue(in.devicesFileText, "link", "codepage"), "850");
}

TEST(DevMap, DrivePrecedenceAndRemovableLetters) {
    // The doubled backslash puts a literal \040 into the text, as the mount table writes a space.
    // The deeper path and bob's volume must be left out.
    const std::vector<std::string> mounts = devmap::RemovableMounts(
        "/dev/sdb1 /media/ann/ZED vfat rw 0 0\n/dev/sdc1 /media/ann/CARD\\040ONE vfat rw 0 0\n"
        "/dev/sdd1 /media/ann/a/deeper vfat rw 0 0\n/dev/sde1 /run/media/ann/ALPHA vfat rw 0 0\n"
        "/dev/sdf1 /media/bob/OTHER vfat rw 0 0\n",
        "ann");
    EXPECT_EQ(mounts,
              (std::vector<std::string>{"/media/ann/CARD ONE", "/media/ann/ZED", "/run/media/ann/ALPHA"}));
    // The variable's E beats the file's, and ZED already has D, so it gets no second letter. With
    // D, E and F taken, the other two volumes get G and H in path order.
    const auto drives =
        devmap::DriveMapFrom("e=/mnt/env/;D=/media/ann/ZED", {{"E", "/mnt/file"}, {"F:", "/mnt/f"}}, mounts);
    // Joined into one text, so a single comparison covers letters, roots, sources and order.
    std::string seen;
    for (const auto &d : drives)
        seen += std::string(1, d.letter) + "=" + d.root + "(" + devmap::SourceName(d.source) + ");";
    EXPECT_EQ(seen,
              "D=/media/ann/ZED(environment);E=/mnt/env(environment);F=/mnt/f(devices file);"
              "G=/media/ann/CARD ONE(removable mount);H=/run/media/ann/ALPHA(removable mount);");
}

// The devices file is found without HOME, through the account's home directory, as every reader of
// the maps finds it.
TEST(DevMap, DevicesFileWithoutHome) {
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    const char *home = std::getenv("HOME");
    // Copied before unsetenv, since the pointers from getenv may not stay valid once the
    // environment changes.
    const std::string savedXdg = xdg ? xdg : "", savedHome = home ? home : "";
    // Both must go: XDG_CONFIG_HOME alone would decide the path, and HOME would be used before the
    // account's directory.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    const std::string path = devmap::DevicesFilePath();
    // Restored before the expectations, so other tests in this process find their environment. A
    // variable that was set but empty stays unset, which DevicesFilePath treats alike.
    if (!savedXdg.empty())
        setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    if (!savedHome.empty())
        setenv("HOME", savedHome.c_str(), 1);
    EXPECT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/') << path;
    EXPECT_NE(path.find("/.config/quillo/devices.ini"), std::string::npos) << path;
}

}  // namespace
