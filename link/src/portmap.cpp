// portmap.cpp - which device node is COMn, and values of the devices file, read through devmap,
// the one reading of the maps the engine and the front ends share.
#include "context.h"

#include "devmap.h"

namespace zemko {

std::string DevicesFilePath() {
    return devmap::DevicesFilePath();
}

std::string DevicesFileValue(const char *section, const char *key) {
    return devmap::IniValue(devmap::ReadTextFile(devmap::DevicesFilePath()), section, key);
}

PortDevice PortMapLookup(int number) {
    const devmap::PortEntry entry = devmap::PortFor(number);
    PortDevice device;
    device.path = entry.device.empty() ? "/dev/ttyS" + std::to_string(number - 1) : entry.device;
    device.infrared = entry.infrared;
    return device;
}

}  // namespace zemko
