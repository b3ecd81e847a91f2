// devmap.cpp - drive and port maps from the environment, the devices file and the mount table.
#include "devmap.h"

#include <pwd.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace devmap {

namespace {

// Builds the drive and port maps as functions of an Inputs value, which ReadInputs fills from the
// environment, the devices file and the mount table. Variables and INI sections are first split
// into Entry records that keep the raw text and its line; the map builders take the well-formed
// ones, and MapWarnings goes over the same kind of records to report the others. Sources are
// applied in order of precedence, and the first one to claim a letter or port number keeps it.
// Nothing is cached between calls, so PortFor reads its sources again each time.
constexpr const char *kPortForm = "COMn=DEVICE with n from 1 to 9, e.g. COM1=/dev/ttyUSB0";
constexpr const char *kDriveForm = "LETTER=DIRECTORY, e.g. E=/media/card";
constexpr const char *kInfraredForm = "Infrared=COMn with n from 1 to 9";

std::string Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    // A text of blanks only has no first character to keep; without this return, substr would get
    // npos as its start and throw.
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

std::string Upper(std::string_view s) {
    std::string out;
    // toupper is undefined for negative values other than EOF, so a char that may be signed goes
    // through unsigned char first.
    for (char c : s) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return out;
}

// A lone "/" stays, so the root directory does not turn into an empty path: "/mnt/env/" gives
// "/mnt/env", "//" gives "/".
std::string StripSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// One key = value entry with where it was written; ok is false for an entry without '='.
struct Entry {
    // text is the trimmed entry as written, for warnings; key and value stay empty when ok is
    // false.
    std::string key, value, text;
    int line = 0;  // 0: an entry of a variable
    bool ok = false;
};

// "A=x;B=y" -> entries; empty entries (";;", a trailing ';') are skipped.
std::vector<Entry> SplitVariable(std::string_view value) {
    std::vector<Entry> out;
    std::size_t start = 0;
    // The bound includes size() so that an empty value or a trailing ';' ends in one empty,
    // skipped piece; the last piece sets start to size() + 1, which ends the loop.
    while (start <= value.size()) {
        auto end = value.find(';', start);
        if (end == std::string_view::npos)
            end = value.size();
        const std::string text = Trim(value.substr(start, end - start));
        if (!text.empty()) {
            Entry e;
            e.text = text;
            // Only the first '=' separates, so a value may hold more of them: "E=/mnt/a=b" has the
            // value "/mnt/a=b".
            const auto eq = text.find('=');
            e.ok = eq != std::string::npos;
            if (e.ok) {
                e.key = Trim(std::string_view(text).substr(0, eq));
                e.value = Trim(std::string_view(text).substr(eq + 1));
            }
            out.push_back(std::move(e));
        }
        start = end + 1;
    }
    return out;
}

// The lines of one INI section, those without '=' included.
std::vector<Entry> SectionEntries(std::string_view text, std::string_view section) {
    std::vector<Entry> out;
    const std::string wanted = Upper(Trim(section));
    bool inside = false;
    std::istringstream lines{std::string(text)};
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Counted before blank and comment lines are skipped, so that warnings give the line as an
        // editor shows it.
        ++number;
        const std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#')
            continue;
        if (t.front() == '[') {
            const auto close = t.find(']');
            // Each header decides anew, so a section that appears twice contributes both parts. A
            // header without ']' matches nothing and ends the section before it. For "[Ports]"
            // close is 6 and substr(1, 5) gives "Ports".
            inside =
                close != std::string::npos && Upper(Trim(std::string_view(t).substr(1, close - 1))) == wanted;
            continue;
        }
        if (!inside)
            continue;
        Entry e;
        e.text = t;
        e.line = number;
        const auto eq = t.find('=');
        e.ok = eq != std::string::npos;
        if (e.ok) {
            e.key = Trim(std::string_view(t).substr(0, eq));
            e.value = Trim(std::string_view(t).substr(eq + 1));
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Mount table fields escape space, tab, newline and backslash as \ooo.
std::string UnescapeMountField(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape needs three more characters, so index i + 3 must exist; a backslash without
        // three octal digits is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view oct = field.substr(i + 1, 3);
            if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
                out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
                // Skips the three digits; the loop's own increment then passes the backslash.
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::string Origin(const Inputs &in, const Entry &e, const char *variable) {
    // Lines of the devices file count from 1, so 0 can only mean an entry of a variable.
    if (e.line == 0)
        return variable;
    return (in.devicesFilePath.empty() ? std::string("devices file") : in.devicesFilePath) + ":" +
           std::to_string(e.line);
}

}  // namespace

const char *SourceName(Source source) {
    switch (source) {
        case Source::Environment:
            return "environment";
        case Source::DevicesFile:
            return "devices file";
        case Source::RemovableMount:
            return "removable mount";
        case Source::Default:
            return "default";
    }
    return "";
}

std::string WarningText(const Warning &w) {
    return w.origin + ": ignoring '" + w.entry + "'; expected " + w.expected;
}

std::optional<int> PortNumber(std::string_view name) {
    std::string k = Upper(Trim(name));
    // Only one ':' is removed, and nothing is trimmed after it, so "COM3::" and "COM3 :" fail the
    // length test below.
    if (!k.empty() && k.back() == ':')
        k.pop_back();
    if (k.size() == 4 && k.compare(0, 3, "COM") == 0 && k[3] >= '1' && k[3] <= '9')
        return k[3] - '0';
    return std::nullopt;
}

std::optional<char> DriveLetter(std::string_view name) {
    const std::string k = Upper(Trim(name));
    // The length is tested before k[0] is read, so an empty name is refused without touching a
    // character; "E:/tmp" is too long to pass.
    if ((k.size() == 1 || (k.size() == 2 && k[1] == ':')) && k[0] >= 'A' && k[0] <= 'Z')
        return k[0];
    return std::nullopt;
}

// Keeps the order of the file and repeated keys; which of several equal keys counts is left to the
// caller.
Pairs IniSection(std::string_view text, std::string_view section) {
    Pairs out;
    for (const auto &e : SectionEntries(text, section))
        if (e.ok)
            out.emplace_back(e.key, e.value);
    return out;
}

std::string IniValue(std::string_view text, std::string_view section, std::string_view key) {
    const std::string wanted = Upper(Trim(key));
    // The first matching key wins, and an empty value cannot be told from an absent one.
    for (const auto &[k, v] : IniSection(text, section))
        if (Upper(k) == wanted)
            return v;
    return {};
}

std::vector<std::string> RemovableMounts(std::string_view mountsText, const std::string &user) {
    std::vector<std::string> out;
    if (user.empty())
        return out;
    // The closing '/' keeps the user "ann" from matching directories of "anna".
    const std::string prefixes[] = {"/media/" + user + "/", "/run/media/" + user + "/"};
    std::istringstream lines{std::string(mountsText)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, mountPoint;
        if (!(fields >> device >> mountPoint))
            continue;
        // Unescaped only after the line is split into fields; done earlier, an escaped space would
        // cut the path in two.
        const std::string path = UnescapeMountField(mountPoint);
        for (const auto &prefix : prefixes) {
            // The path must go on past the prefix and hold no further '/', so "/media/ann/CARD"
            // counts but "/media/ann/a/deeper" does not.
            if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                path.find('/', prefix.size()) == std::string::npos)
                out.push_back(path);
        }
    }
    // unique removes only adjacent repeats, so the sort must come first; it also fixes the order
    // in which DriveMapFrom hands out letters.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<DriveEntry> DriveMapFrom(std::string_view variable, const Pairs &filePairs,
                                     const std::vector<std::string> &removableMounts) {
    std::map<char, DriveEntry> drives;
    for (const auto &e : SplitVariable(variable)) {
        // A malformed entry claims no letter, so "E=" in the variable still lets the devices file
        // define E. Of two good entries for one letter the first stays.
        if (auto letter = DriveLetter(e.key); e.ok && letter && !e.value.empty() && !drives.count(*letter))
            drives.emplace(*letter, DriveEntry{*letter, StripSlashes(e.value), Source::Environment});
    }
    for (const auto &[key, value] : filePairs) {
        if (auto letter = DriveLetter(key); letter && !value.empty() && !drives.count(*letter))
            drives.emplace(*letter, DriveEntry{*letter, StripSlashes(value), Source::DevicesFile});
    }
    // Automatic letters start at D and only move forward; A to C are given only by the variable or
    // the devices file.
    char next = 'D';
    for (const auto &mount : removableMounts) {
        const std::string root = StripSlashes(mount);
        // A volume that already has a letter by an explicit entry gets no second one. Both sides
        // have lost their trailing slashes, so equal paths compare equal.
        if (std::any_of(drives.begin(), drives.end(), [&](const auto &d) { return d.second.root == root; }))
            continue;
        while (next <= 'Z' && drives.count(next)) ++next;
        // Past Z no letter is left, and the remaining volumes stay out of the map.
        if (next > 'Z')
            break;
        drives.emplace(next, DriveEntry{next, root, Source::RemovableMount});
    }
    std::vector<DriveEntry> out;
    for (auto &[letter, entry] : drives) out.push_back(entry);
    return out;
}

std::vector<DriveEntry> DriveMap(const Inputs &in) {
    return DriveMapFrom(in.drivesVariable, IniSection(in.devicesFileText, "Drives"),
                        RemovableMounts(in.mountsText, in.user));
}

std::vector<PortEntry> PortMap(const Inputs &in) {
    std::map<int, PortEntry> ports;
    for (const auto &e : SplitVariable(in.portsVariable)) {
        if (auto n = PortNumber(e.key); e.ok && n && !e.value.empty() && !ports.count(*n))
            ports.emplace(*n, PortEntry{*n, e.value, Source::Environment, false});
    }
    std::optional<int> infrared;
    for (const auto &[key, value] : IniSection(in.devicesFileText, "Ports")) {
        if (Upper(key) == "INFRARED") {
            // A later Infrared line replaces an earlier one, unlike port lines, where the first
            // stays.
            infrared = PortNumber(value);
            continue;
        }
        if (auto n = PortNumber(key); n && !value.empty() && !ports.count(*n))
            ports.emplace(*n, PortEntry{*n, value, Source::DevicesFile, false});
    }
    std::vector<PortEntry> out;
    // Yields exactly kPortCount entries in order, so COMn is at index n - 1; PortFor indexes by
    // this. An unclaimed COM3 becomes /dev/ttyS2.
    for (int n = 1; n <= kPortCount; ++n) {
        auto it = ports.find(n);
        PortEntry entry = it != ports.end()
                              ? it->second
                              : PortEntry{n, "/dev/ttyS" + std::to_string(n - 1), Source::Default, false};
        // Set once the device is final, whatever its source. rfind with position 0 only tests
        // whether the name starts with the prefix.
        entry.infrared = (infrared && *infrared == n) || entry.device.rfind("/dev/ircomm", 0) == 0;
        out.push_back(entry);
    }
    return out;
}

std::vector<Warning> MapWarnings(const Inputs &in) {
    std::vector<Warning> out;
    auto check = [&](const std::vector<Entry> &entries, const char *variable, bool ports) {
        for (const auto &e : entries) {
            // Infrared is a key of the devices file alone; in QUILLO_PORTS, where line is 0, it
            // falls through and is reported as a malformed port entry.
            if (ports && e.ok && e.line != 0 && Upper(e.key) == "INFRARED") {
                if (!PortNumber(e.value))
                    out.push_back({Origin(in, e, variable), e.text, kInfraredForm});
                continue;
            }
            const bool keyOk = ports ? PortNumber(e.key).has_value() : DriveLetter(e.key).has_value();
            // Must match what DriveMapFrom and PortMap accept, or an entry would be dropped
            // without a warning. A repeated, well-formed key is not reported.
            if (!e.ok || !keyOk || e.value.empty())
                out.push_back({Origin(in, e, variable), e.text, ports ? kPortForm : kDriveForm});
        }
    };
    check(SplitVariable(in.drivesVariable), "QUILLO_DRIVES", false);
    check(SplitVariable(in.portsVariable), "QUILLO_PORTS", true);
    // Section entries have a line above 0, so Origin never uses the empty variable name.
    check(SectionEntries(in.devicesFileText, "Drives"), "", false);
    check(SectionEntries(in.devicesFileText, "Ports"), "", true);
    return out;
}

std::string DevicesFilePath() {
    std::string base;
    // A variable that is set but empty counts as unset, here and for HOME.
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        base = xdg;
    } else {
        const char *home = std::getenv("HOME");
        if (!home || !*home) {
            // The result points to storage that a later getpwuid may overwrite; the directory is
            // copied into base before this function returns.
            const passwd *pw = getpwuid(getuid());
            home = pw && pw->pw_dir ? pw->pw_dir : "";
        }
        base = std::string(home) + "/.config";
    }
    return base + "/quillo/devices.ini";
}

std::string ReadTextFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    // Copies until end of file instead of asking for a size, which suits /proc files, whose
    // reported size is 0. An empty file leaves text empty.
    text << in.rdbuf();
    return text.str();
}

Inputs ReadInputs(bool withMounts) {
    Inputs in;
    // getenv returns null for an unset variable, which must not be assigned to a std::string.
    if (const char *v = std::getenv("QUILLO_DRIVES"))
        in.drivesVariable = v;
    if (const char *v = std::getenv("QUILLO_PORTS"))
        in.portsVariable = v;
    in.devicesFilePath = DevicesFilePath();
    in.devicesFileText = ReadTextFile(in.devicesFilePath);
    if (withMounts)
        in.mountsText = ReadTextFile("/proc/self/mounts");
    if (const char *u = std::getenv("USER"); u && *u) {
        in.user = u;
    } else if (const passwd *pw = getpwuid(getuid())) {
        in.user = pw->pw_name;
    }
    return in;
}

PortEntry PortFor(int number) {
    // Ports do not depend on the mount table, so it is not read.
    const auto ports = PortMap(ReadInputs(false));
    if (number >= 1 && number <= kPortCount)
        return ports[static_cast<std::size_t>(number - 1)];
    // A number outside 1 to 9 gives an entry with an empty device.
    return PortEntry{number, {}, Source::Default, false};
}

}  // namespace devmap
