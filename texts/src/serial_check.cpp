// serial_check.cpp - the system-side checks of a COM port.
#include "serial_check.h"

#include "devmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace quillo {

namespace {

// The groups distributions give serial devices to.
bool IsSerialGroup(const std::string &group) {
    return group == "dialout" || group == "uucp";
}

// An id without a group entry is shown as its number, so the finding's text still names an owner.
std::string GroupName(gid_t gid) {
    if (const group *g = getgrgid(gid))
        return g->gr_name;
    return std::to_string(gid);
}

std::string UserName(uid_t uid) {
    if (const passwd *p = getpwuid(uid))
        return p->pw_name;
    return std::to_string(uid);
}

std::string Mode(mode_t mode) {
    char text[8];
    // The mask drops the file type bits: a character device's 020660 prints as "0660". Four digits
    // and the terminator fit the buffer.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool IsDaemon(const std::string &name) {
    return name == "ModemManager" || name == "brltty";
}

// Gives an empty string when the file can't be read, for instance because the process ended in the
// meantime.
std::string ReadLine(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

std::vector<DeviceHolder> DeviceHolders(const std::string &path) {
    std::vector<DeviceHolder> out;
    char resolved[PATH_MAX];
    // The links in /proc name the real node, so an alias such as one under /dev/serial/by-id must
    // be resolved before comparing. If that fails, the path is compared as given.
    const std::string wanted = realpath(path.c_str(), resolved) ? resolved : path;
    DIR *proc = opendir("/proc");
    if (!proc)
        return out;
    const pid_t self = getpid();
    while (const dirent *e = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Keeps only entries that are entirely a number, which are the processes; "self" stops
        // strtol at once and is skipped.
        if (!end || *end || pid <= 0 || pid == self)
            continue;
        const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        // Another user's descriptors are usually unreadable, so such a process is passed over and
        // an empty result doesn't prove the device free.
        if (!fds)
            continue;
        bool holds = false;
        while (const dirent *f = readdir(fds)) {
            if (f->d_name[0] == '.')
                continue;
            char target[PATH_MAX];
            // readlink adds no terminator, so the string is built from the returned length.
            const ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == wanted) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (holds)
            out.push_back(
                {static_cast<pid_t>(pid), Trimmed(ReadLine(std::string("/proc/") + e->d_name + "/comm"))});
    }
    closedir(proc);
    return out;
}

// Callers have already found that access is denied; this only explains why. When port and device
// are the same text, the device is named once.
SerialFinding PermissionFinding(const std::string &port, const std::string &device) {
    SerialFinding f{SerialProblem::NoPermission,
                    "no permission to open " + (port == device ? device : port + " (" + device + ")"),
                    {}};
    struct stat st {};
    if (stat(device.c_str(), &st) != 0) {
        f.fix = "check the device's owner, group and mode (ls -l " + device + ")";
        return f;
    }
    const std::string group = GroupName(st.st_gid);
    // Joining the group helps only if the group may both read and write. Mode 0660 with group
    // dialout gets that advice; mode 0600 falls through to the owner's.
    if (IsSerialGroup(group) && (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP)) {
        f.text += ", which belongs to the group " + group;
        f.fix = "join the group " + group + " (sudo adduser $USER " + group + ") and log in again";
        return f;
    }
    f.text += ", which belongs to " + UserName(st.st_uid) + ":" + group + " with mode " + Mode(st.st_mode);
    f.fix =
        "use a device you may open, or ask its owner (" + UserName(st.st_uid) + ") to give you access to it";
    return f;
}

// The checks run from the map to the line itself. A missing node or a denied permission ends them,
// since later steps need to open the device; a holder doesn't, so one call can report both a
// holder and a settings problem.
std::vector<SerialFinding> CheckSerialPort(int number, bool maps) {
    std::vector<SerialFinding> out;
    const devmap::Inputs inputs = devmap::ReadInputs(false);
    if (maps) {
        for (const auto &w : devmap::MapWarnings(inputs))
            out.push_back({SerialProblem::MalformedMap, "malformed map entry: " + devmap::WarningText(w),
                           "correct or remove the entry"});
    }
    // Tested after the map warnings, so these are returned even for a number outside the range. It
    // also guards the index below.
    if (number < 1 || number > devmap::kPortCount)
        return out;
    const devmap::PortEntry entry = devmap::PortMap(inputs)[static_cast<std::size_t>(number - 1)];
    const std::string port = "COM" + std::to_string(number);
    const std::string &device = entry.device;

    struct stat st {};
    // stat follows symbolic links, so an alias left behind by an unplugged adapter counts as
    // missing too.
    if (stat(device.c_str(), &st) != 0) {
        const bool usb =
            device.find("ttyUSB") != std::string::npos || device.find("ttyACM") != std::string::npos;
        out.push_back({SerialProblem::Missing, port + " is " + device + ", which does not exist",
                       std::string(usb ? "plug in the USB serial adapter, or " : "") + "map " + port +
                           " to the right device in QUILLO_PORTS or " + devmap::DevicesFilePath() +
                           " (ls /dev/serial/by-id lists the adapters)"});
        return out;
    }
    // Only EACCES is a permission problem; after other failures the checks go on and the open
    // below decides.
    if (access(device.c_str(), R_OK | W_OK) != 0 && errno == EACCES) {
        out.push_back(PermissionFinding(port, device));
        return out;
    }
    for (const auto &holder : DeviceHolders(device)) {
        const std::string who = holder.name + " (process " + std::to_string(holder.pid) + ")";
        if (IsDaemon(holder.name)) {
            out.push_back(
                {SerialProblem::GrabbedByDaemon, port + " (" + device + ") is held by " + who,
                 holder.name == "brltty"
                     ? "remove brltty if no braille display is used (sudo apt remove brltty)"
                     : "tell ModemManager to leave the adapter alone with the udev rule of the user "
                       "guide, or stop it (sudo systemctl stop ModemManager)"});
        } else {
            out.push_back({SerialProblem::InUse, port + " (" + device + ") is in use by " + who,
                           "end that program, or use another port"});
        }
    }
    // O_NOCTTY keeps the port from becoming this process's controlling terminal, and O_NONBLOCK
    // keeps open from waiting for a carrier signal when nothing is connected.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        termios tio{};
        // Reading the settings separates terminals from other nodes: a device such as /dev/null
        // opens but fails here.
        if (tcgetattr(fd, &tio) != 0) {
            out.push_back({SerialProblem::NotSerial, port + " (" + device + ") is not a serial device",
                           "map " + port + " to the serial device the cable is on"});
        } else {
            // The trial changes a copy, so tio still holds the settings to put back.
            termios raw = tio;
            cfmakeraw(&raw);
            cfsetispeed(&raw, B9600);
            cfsetospeed(&raw, B9600);
            if (tcsetattr(fd, TCSANOW, &raw) != 0) {
                out.push_back({SerialProblem::SettingsRefused,
                               port + " (" + device + ") refuses the line settings: " + std::strerror(errno),
                               "check that the device is a serial port and its driver is loaded"});
            }
            // Restores the settings even after a refusal, because a failed call may have changed
            // some of them.
            tcsetattr(fd, TCSANOW, &tio);
        }
        close(fd);
    } else if (errno == EBUSY) {
        out.push_back({SerialProblem::InUse, port + " (" + device + ") is in use (opened for exclusive use)",
                       "end the program that has it open, or use another port"});
    }
    return out;
}

// Map warnings are included and come first, so a malformed entry is reported ahead of trouble with
// the port, even when it concerns another port or a drive.
std::string FirstSerialFinding(int number) {
    const auto findings = CheckSerialPort(number);
    if (findings.empty())
        return {};
    return findings.front().text + ": " + findings.front().fix;
}

}  // namespace quillo
