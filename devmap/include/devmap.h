// devmap.h - the one reading of the drive-letter and COM-port maps, shared by the engine, the link
// library, texts and the front ends. Plain functions over texts, plus readers of this process's
// sources; built into both shared libraries with hidden visibility.
//
// Drives: QUILLO_DRIVES ("E=/media/card;F=/mnt/sd"), then the [Drives] section of the devices file,
// then removable volumes mounted directly under /media/$USER and /run/media/$USER, which take the
// free letters from D on in the order of their mount paths. Ports: QUILLO_PORTS
// ("COM1=/dev/ttyUSB0;COM3=/dev/pts/7"), then the [Ports] section, then COMn = /dev/ttyS(n-1). A port
// on /dev/ircomm*, or named by Infrared=COMn in [Ports], is the infrared port.
//
// Keys are read without regard to case, blanks around them and a trailing ':' ("com3:", " E ").
// An entry that does not fit its form is left out and reported as a Warning.
#ifndef QUILLO_DEVMAP_H
#define QUILLO_DEVMAP_H

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devmap {

inline constexpr int kPortCount = 9;  // COM1..COM9

// Where an entry of a map comes from.
enum class Source { Environment, DevicesFile, RemovableMount, Default };
const char *SourceName(Source source);

struct DriveEntry {
    char letter;
    std::string root;  // without trailing '/'
    Source source;
};

struct PortEntry {
    int number;  // 1..9
    std::string device;
    Source source;
    bool infrared;
};

// A malformed entry: where it is, the entry as written, and the form expected there.
struct Warning {
    std::string origin;  // "QUILLO_PORTS", or "<devices file>:<line>"
    std::string entry;
    std::string expected;
};
// "<origin>: ignoring 'entry'; expected <form>".
std::string WarningText(const Warning &warning);

// Everything the maps are computed from; empty strings stand for absent sources.
struct Inputs {
    std::string drivesVariable;   // value of QUILLO_DRIVES
    std::string portsVariable;    // value of QUILLO_PORTS
    std::string devicesFileText;  // contents of the devices file
    std::string devicesFilePath;  // its path, for warnings
    std::string mountsText;       // contents of /proc/self/mounts
    std::string user;             // login name for the removable-media directories
};

// "COM3", "com3", "COM3:", " COM3 " -> 3; nullopt for anything else (COM0, COM12, COMX).
std::optional<int> PortNumber(std::string_view name);
// "E", "e", "E:", " E " -> 'E'.
std::optional<char> DriveLetter(std::string_view name);

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Key = value lines of one section of an INI text; section names match without regard to case,
// comment lines start with ';' or '#'.
Pairs IniSection(std::string_view text, std::string_view section);
// One value of an INI text (key matched without regard to case); empty when absent.
std::string IniValue(std::string_view text, std::string_view section, std::string_view key);

// Mount points directly below /media/<user>/ and /run/media/<user>/ in a /proc/self/mounts text,
// sorted and unescaped.
std::vector<std::string> RemovableMounts(std::string_view mountsText, const std::string &user);

// The drive map sorted by letter, from its three sources.
std::vector<DriveEntry> DriveMapFrom(std::string_view variable, const Pairs &filePairs,
                                     const std::vector<std::string> &removableMounts);
std::vector<DriveEntry> DriveMap(const Inputs &inputs);
// The port map for COM1..COM9 in order.
std::vector<PortEntry> PortMap(const Inputs &inputs);
// Every malformed entry of the variables and of the [Drives] and [Ports] sections.
std::vector<Warning> MapWarnings(const Inputs &inputs);

// $XDG_CONFIG_HOME/quillo/devices.ini, else $HOME/.config/..., else the account's home directory.
std::string DevicesFilePath();
// The whole file, empty when it cannot be read.
std::string ReadTextFile(const std::string &path);
// The inputs of this process: its environment, the devices file and (when asked) the mount table.
Inputs ReadInputs(bool withMounts = true);
// COMn of this process's map (number 1..9).
PortEntry PortFor(int number);

}  // namespace devmap

#endif  // QUILLO_DEVMAP_H
