// device_maps.h - the effective drive-letter and COM-port maps as the command line and the
// application show them: where "E:" and "COM2" lead, and which entries of the maps are malformed.
// One reading with the libraries' own: this is devmap under the names the front ends use.
//
// Drives: QUILLO_DRIVES ("E=/media/card;F=/mnt/sd"), then the [Drives] section of the devices file,
// then removable volumes mounted under /media/$USER and /run/media/$USER, which take the free letters
// from D on in the order of their mount paths. Ports: QUILLO_PORTS ("COM1=/dev/ttyUSB0"), then the
// [Ports] section, then COMn = /dev/ttyS(n-1). A port on /dev/ircomm*, or named by Infrared=COMn in
// the devices file, is the infrared port.
#ifndef QUILLO_DEVICE_MAPS_H
#define QUILLO_DEVICE_MAPS_H

#include "devmap.h"

#include <string>
#include <vector>

namespace quillo {

using MapSource = devmap::Source;
using DriveEntry = devmap::DriveEntry;
using PortEntry = devmap::PortEntry;
using MapInputs = devmap::Inputs;
using MapWarning = devmap::Warning;

inline const char *MapSourceName(MapSource source) {
    return devmap::SourceName(source);
}

// Drive map sorted by letter.
inline std::vector<DriveEntry> ComputeDriveMap(const MapInputs &inputs) {
    return devmap::DriveMap(inputs);
}
// Port map for COM1..COM9 in order.
inline std::vector<PortEntry> ComputePortMap(const MapInputs &inputs) {
    return devmap::PortMap(inputs);
}
// Malformed entries of the variables and the devices file, in the order they were written.
inline std::vector<MapWarning> ComputeMapWarnings(const MapInputs &inputs) {
    return devmap::MapWarnings(inputs);
}
// "warning: <where>: ignoring '<entry>'; expected <form>".
inline std::string MapWarningText(const MapWarning &w) {
    return "warning: " + devmap::WarningText(w);
}

// The inputs of this process: its environment, the devices file, the mount table.
inline MapInputs ReadMapInputs() {
    return devmap::ReadInputs();
}
// Path of the devices file ($XDG_CONFIG_HOME/quillo/devices.ini, default ~/.config/...).
inline std::string DevicesFilePath() {
    return devmap::DevicesFilePath();
}

}  // namespace quillo

#endif  // QUILLO_DEVICE_MAPS_H
