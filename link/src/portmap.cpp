// portmap.cpp - which device node is COMn: the QUILLO_PORTS environment variable
// ("COM1=/dev/ttyUSB0;COM3=/dev/pts/7"), then the [Ports] section of the devices file, then the
// default /dev/ttyS(n-1). A port on /dev/ircomm*, or the one the devices file names as
// Infrared=COMn, is the infrared virtual serial port.
#include "context.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace zemko {

namespace {

std::string Trim(std::string text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool SameName(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// "COM3" -> 3, anything else -> 0.
int ComNumber(const std::string &name) {
    if (name.size() != 4 || strncasecmp(name.c_str(), "COM", 3) != 0 || !std::isdigit(static_cast<unsigned char>(name[3])))
        return 0;
    return name[3] - '0';
}

}  // namespace

std::string DevicesFilePath() {
    std::string base;
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) base = xdg;
    else if (const char *home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.config";
    else return {};
    return base + "/quillo/devices.ini";
}

std::string DevicesFileValue(const char *section, const char *key) {
    const std::string path = DevicesFilePath();
    if (path.empty()) return {};
    std::ifstream in(path);
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            inSection = close != std::string::npos && SameName(Trim(line.substr(1, close - 1)), section);
            continue;
        }
        const size_t eq = line.find('=');
        if (inSection && eq != std::string::npos && SameName(Trim(line.substr(0, eq)), key))
            return Trim(line.substr(eq + 1));
    }
    return {};
}

PortDevice PortMapLookup(int number) {
    PortDevice device;
    const std::string name = "COM" + std::to_string(number);
    if (const char *env = std::getenv("QUILLO_PORTS")) {
        std::string list = env;
        size_t at = 0;
        while (at <= list.size() && device.path.empty()) {
            const size_t end = std::min(list.find(';', at), list.size());
            const std::string entry = list.substr(at, end - at);
            const size_t eq = entry.find('=');
            if (eq != std::string::npos && ComNumber(Trim(entry.substr(0, eq))) == number)
                device.path = Trim(entry.substr(eq + 1));
            at = end + 1;
        }
    }
    if (device.path.empty()) device.path = DevicesFileValue("Ports", name.c_str());
    if (device.path.empty()) device.path = "/dev/ttyS" + std::to_string(number - 1);
    device.infrared = device.path.rfind("/dev/ircomm", 0) == 0 ||
                      ComNumber(DevicesFileValue("Ports", "Infrared")) == number;
    return device;
}

}  // namespace zemko
