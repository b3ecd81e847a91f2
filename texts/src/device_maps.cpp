// device_maps.cpp - drive and port maps from the environment, the devices file and the mount table.
#include "device_maps.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace quillo {

namespace {

// Turns text from the environment, the devices file and the mount table into drive and port maps.
// ReadMapInputs gathers the raw text once, and the Compute functions work on that copy alone, so
// they can be run on made-up inputs. Small parsers split the text into key and value pairs and
// normalise the keys. Both maps are filled from the strongest source down, and a letter or port
// already present is not overwritten, so the order of the loops is the precedence.
std::string Trim(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char above 127 can be.
std::string Upper(std::string_view s)
{
    std::string out;
    for (char c : s)
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return out;
}

// "E", "e" or "E:" -> 'E'.
std::optional<char> DriveKey(std::string_view key)
{
    const std::string k = Upper(Trim(key));
    // The size tests come first so that k[0] and k[1] are read only when they exist. " e:" becomes
    // "E:" and gives 'E', while "EE" gives nothing.
    if ((k.size() == 1 || (k.size() == 2 && k[1] == ':')) && k[0] >= 'A' && k[0] <= 'Z')
        return k[0];
    return std::nullopt;
}

// "COM3" (any case, optional trailing ':') -> 3.
std::optional<int> PortKey(std::string_view key)
{
    std::string k = Upper(Trim(key));
    if (!k.empty() && k.back() == ':')
        k.pop_back();
    // Exactly one digit from 1 to 9 is accepted: "com3:" is cut to "COM3" and gives 3, while
    // "COM0" and "COM10" are rejected.
    if (k.size() == 4 && k.compare(0, 3, "COM") == 0 && k[3] >= '1' && k[3] <= '9')
        return k[3] - '0';
    return std::nullopt;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// "A=x;B=y" -> pairs; entries without '=' are ignored.
Pairs SplitVariable(std::string_view value)
{
    Pairs out;
    std::size_t start = 0;
    // After the last entry, end is the text's size, so start becomes size + 1 and the loop ends.
    // Empty pieces, as in "A=x;;B=y", have no '=' and drop out.
    while (start <= value.size()) {
        auto end = value.find(';', start);
        if (end == std::string_view::npos)
            end = value.size();
        const std::string_view entry = value.substr(start, end - start);
        // Splitting at the first '=' leaves later ones in the value: "E=/mnt/a=b" gives
        // "/mnt/a=b".
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos)
            out.emplace_back(Trim(entry.substr(0, eq)), Trim(entry.substr(eq + 1)));
        start = end + 1;
    }
    return out;
}

// Key = value lines of one section of an INI text, section and keys matched without regard to case.
Pairs IniSection(std::string_view text, std::string_view section)
{
    Pairs out;
    const std::string wanted = Upper(section);
    bool inside = false;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        const std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#')
            continue;
        if (t.front() == '[') {
            const auto close = t.find(']');
            // For "[Ports]" close is 6, so the five characters from index 1 are compared. A header
            // without ']' ends the current section, and a section that appears twice contributes
            // both times.
            inside = close != std::string::npos && Upper(Trim(std::string_view(t).substr(1, close - 1))) == wanted;
            continue;
        }
        const auto eq = t.find('=');
        // Keys keep their written case here, so callers fold them. A ';' after a value stays part
        // of it, as comments are recognised only at the start of a line.
        if (inside && eq != std::string::npos)
            out.emplace_back(Trim(std::string_view(t).substr(0, eq)), Trim(std::string_view(t).substr(eq + 1)));
    }
    return out;
}

// Mount table fields escape space, tab, newline and backslash as \ooo.
std::string UnescapeMountField(std::string_view field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The bound requires three characters after the backslash. "\040" gives 0*64 + 4*8 + 0 =
        // 32, a space; a backslash without three octal digits is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view oct = field.substr(i + 1, 3);
            if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
                // Skips the three digits; the loop's own increment passes the backslash.
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<std::string> RemovableMounts(std::string_view mountsText, const std::string &user)
{
    std::vector<std::string> out;
    // With an empty user the prefix would be "/media//", which names nobody's directory.
    if (user.empty())
        return out;
    const std::string prefixes[] = {"/media/" + user + "/", "/run/media/" + user + "/"};
    std::istringstream lines{std::string(mountsText)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, mountPoint;
        if (!(fields >> device >> mountPoint))
            continue;
        // Unescaping must follow the split into fields, or a space in a volume's name would cut
        // its path short.
        const std::string path = UnescapeMountField(mountPoint);
        for (const auto &prefix : prefixes) {
            // Only direct children of the user's directory count: for user u, "/media/u/CARD"
            // passes and "/media/u/CARD/sub" does not.
            if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0
                && path.find('/', prefix.size()) == std::string::npos) {
                out.push_back(path);
            }
        }
    }
    // Sorting fixes the order in which volumes get their letters, and it brings equal paths
    // together so that unique can drop a path mounted twice.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string ReadWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened reads as empty text, so a missing devices file simply adds no
    // entries.
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

const char *MapSourceName(MapSource source)
{
    switch (source) {
    case MapSource::Environment: return "environment";
    case MapSource::DevicesFile: return "devices file";
    case MapSource::RemovableMount: return "removable mount";
    case MapSource::Default: return "default";
    }
    return "";
}

// Within one source the first usable entry for a letter wins: "E=/a;E=/b" maps E to /a. An entry
// with an empty value doesn't claim its letter, so a later one can.
std::vector<DriveEntry> ComputeDriveMap(const MapInputs &inputs)
{
    std::map<char, DriveEntry> drives;
    for (const auto &[key, value] : SplitVariable(inputs.drivesVariable)) {
        if (auto letter = DriveKey(key); letter && !value.empty() && !drives.count(*letter))
            drives.emplace(*letter, DriveEntry{*letter, value, MapSource::Environment});
    }
    for (const auto &[key, value] : IniSection(inputs.devicesFileText, "Drives")) {
        if (auto letter = DriveKey(key); letter && !value.empty() && !drives.count(*letter))
            drives.emplace(*letter, DriveEntry{*letter, value, MapSource::DevicesFile});
    }
    char next = 'D';
    for (const auto &mount : RemovableMounts(inputs.mountsText, inputs.user)) {
        // A volume that already has a letter gets no second one. Paths are compared as text, so a
        // mapping written with a trailing slash doesn't match.
        const bool mapped = std::any_of(drives.begin(), drives.end(),
                                        [&](const auto &d) { return d.second.root == mount; });
        if (mapped)
            continue;
        // The search carries on from the last letter given. With E mapped already, two volumes get
        // D and F.
        while (next <= 'Z' && drives.count(next))
            ++next;
        // Past Z the remaining volumes stay unmapped.
        if (next > 'Z')
            break;
        drives.emplace(next, DriveEntry{next, mount, MapSource::RemovableMount});
    }
    std::vector<DriveEntry> out;
    for (auto &[letter, entry] : drives)
        out.push_back(entry);
    return out;
}

std::vector<PortEntry> ComputePortMap(const MapInputs &inputs)
{
    std::map<int, PortEntry> ports;
    for (const auto &[key, value] : SplitVariable(inputs.portsVariable)) {
        if (auto n = PortKey(key); n && !value.empty() && !ports.count(*n))
            ports.emplace(*n, PortEntry{*n, value, MapSource::Environment, false});
    }
    const Pairs fromFile = IniSection(inputs.devicesFileText, "Ports");
    std::optional<int> infrared;
    for (const auto &[key, value] : fromFile) {
        // Infrared is a setting, not a port, so it is taken out before PortKey. The last such line
        // decides, and a malformed one clears an earlier choice.
        if (Upper(key) == "INFRARED") {
            infrared = PortKey(value);
            continue;
        }
        if (auto n = PortKey(key); n && !value.empty() && !ports.count(*n))
            ports.emplace(*n, PortEntry{*n, value, MapSource::DevicesFile, false});
    }
    std::vector<PortEntry> out;
    // The result has nine entries whatever the inputs, so COMn is at index n - 1. An unmapped COM4
    // becomes /dev/ttyS3.
    for (int n = 1; n <= 9; ++n) {
        auto it = ports.find(n);
        PortEntry entry = it != ports.end() ? it->second
                                            : PortEntry{n, "/dev/ttyS" + std::to_string(n - 1), MapSource::Default, false};
        // The flag is worked out after the source is chosen, so it also applies to ports from the
        // environment or the default.
        entry.infrared = (infrared && *infrared == n) || entry.device.rfind("/dev/ircomm", 0) == 0;
        out.push_back(entry);
    }
    return out;
}

std::string DevicesFilePath()
{
    std::string base;
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        base = xdg;
    } else {
        const char *home = std::getenv("HOME");
        // Without a usable HOME the password database supplies the directory; if that fails too,
        // the path starts at "/.config".
        if (!home || !*home) {
            const passwd *pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : "";
        }
        base = std::string(home) + "/.config";
    }
    return base + "/quillo/devices.ini";
}

MapInputs ReadMapInputs()
{
    MapInputs in;
    if (const char *v = std::getenv("QUILLO_DRIVES"))
        in.drivesVariable = v;
    if (const char *v = std::getenv("QUILLO_PORTS"))
        in.portsVariable = v;
    in.devicesFileText = ReadWholeFile(DevicesFilePath());
    in.mountsText = ReadWholeFile("/proc/self/mounts");
    // If neither USER nor the password database gives a name, user stays empty and no removable
    // volumes are mapped.
    if (const char *u = std::getenv("USER"); u && *u) {
        in.user = u;
    } else if (const passwd *pw = getpwuid(getuid())) {
        in.user = pw->pw_name;
    }
    return in;
}

} // namespace quillo
