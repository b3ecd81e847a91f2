// serial_check.h - why a COM port cannot reach the handheld, found from the system: the port map,
// the device node, its owner, group and mode, the processes that hold it (from /proc), and whether
// it takes serial line settings. Shared by "quillo doctor", the command line's failure texts and
// the application's "could not connect" message. The handheld's own answer is the caller's check.
#ifndef QUILLO_SERIAL_CHECK_H
#define QUILLO_SERIAL_CHECK_H

#include <sys/types.h>
#include <string>
#include <vector>

namespace quillo {

enum class SerialProblem {
    MalformedMap,     // an entry of the maps is malformed
    Missing,          // the device node does not exist
    NoPermission,     // this user may not open it
    GrabbedByDaemon,  // ModemManager or brltty holds it
    InUse,            // another process holds it
    NotSerial,        // it opens but takes no serial line settings
    SettingsRefused,  // it refuses the line settings
};

struct SerialFinding {
    SerialProblem problem;
    std::string text;  // what is wrong, naming the port and its device
    std::string fix;   // what to do about it
};

struct DeviceHolder {
    pid_t pid;
    std::string name;  // the process's command name
};

// The processes that have path open, as far as /proc lets this user see; the caller excluded.
std::vector<DeviceHolder> DeviceHolders(const std::string &path);

// "/dev/pts/3 belongs to root:tty with mode 0600" style description, or the advice to join the
// serial group when the device's group is the distribution's serial group (dialout, uucp).
SerialFinding PermissionFinding(const std::string &port, const std::string &device);

// Every problem found with COMn (number 1..9) short of talking to the handheld, in the order of
// the checks: maps, device, permission, holders, line settings. Empty when the port looks usable.
// With maps false, the map warnings are left out (the caller reports them itself).
std::vector<SerialFinding> CheckSerialPort(int number, bool maps = true);

// The first finding for COMn as one line ("<text>: <fix>"), or an empty string. For the
// application's "could not connect" message.
std::string FirstSerialFinding(int number);

}  // namespace quillo

#endif  // QUILLO_SERIAL_CHECK_H
