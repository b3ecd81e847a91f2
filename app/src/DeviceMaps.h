// Which Linux device a COM port names and which directory a drive letter names, read the way the
// libraries read them: the environment (QUILLO_PORTS, QUILLO_DRIVES) first, then the [Ports] and
// [Drives] sections of $XDG_CONFIG_HOME/quillo/devices.ini, then the defaults (COMn = /dev/ttyS(n-1);
// removable volumes under /media/$USER and /run/media/$USER from D on). Used only to label choices.
#pragma once

#include <QMap>
#include <QString>

namespace app {

// Port number 1..9 -> device path.
QMap<int, QString> PortMap();
// Drive letter 'A'..'Z' -> directory.
QMap<char, QString> DriveMap();

}  // namespace app
