// device_maps.h - the effective drive-letter and COM-port maps, computed the way the engine and the
// link library compute theirs, so that the command line and the application can show where "E:"
// and "COM2" lead. Only for display: the libraries keep their own readers.
//
// Drives: QUILLO_DRIVES ("E=/media/card;F=/mnt/sd"), then the [Drives] section of the devices file,
// then removable volumes mounted under /media/$USER and /run/media/$USER, which take the free letters
// from D on in the order of their mount paths. Ports: QUILLO_PORTS ("COM1=/dev/ttyUSB0"), then the
// [Ports] section, then COMn = /dev/ttyS(n-1). A port on /dev/ircomm*, or named by Infrared=COMn in
// the devices file, is the infrared port.
#ifndef QUILLO_DEVICE_MAPS_H
#define QUILLO_DEVICE_MAPS_H

#include <string>
#include <string_view>
#include <vector>

namespace quillo {

// Where an entry of a map comes from.
enum class MapSource { Environment, DevicesFile, RemovableMount, Default };

const char *MapSourceName(MapSource source);

struct DriveEntry {
    char letter;
    std::string root;
    MapSource source;
};

struct PortEntry {
    int number; // 1..9
    std::string device;
    MapSource source;
    bool infrared;
};

// Everything the maps are computed from; empty strings stand for absent sources.
struct MapInputs {
    std::string drivesVariable;   // value of QUILLO_DRIVES
    std::string portsVariable;    // value of QUILLO_PORTS
    std::string devicesFileText;  // contents of devices.ini
    std::string mountsText;       // contents of /proc/self/mounts
    std::string user;             // login name for the removable-media directories
};

// Drive map sorted by letter.
std::vector<DriveEntry> ComputeDriveMap(const MapInputs &inputs);
// Port map for COM1..COM9 in order.
std::vector<PortEntry> ComputePortMap(const MapInputs &inputs);

// The inputs of this process: its environment, the devices file, the mount table.
MapInputs ReadMapInputs();
// Path of the devices file ($XDG_CONFIG_HOME/quillo/devices.ini, default ~/.config/...).
std::string DevicesFilePath();

} // namespace quillo

#endif // QUILLO_DEVICE_MAPS_H
