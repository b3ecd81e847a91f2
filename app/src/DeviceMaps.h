// Which Linux device a COM port names and which directory a drive letter names, as the libraries
// read them (see device_maps.h of quillotexts), in Qt types. Used only to label choices.
#pragma once

#include <QMap>
#include <QString>
#include <optional>

namespace app {

// Port number 1..9 -> device path.
QMap<int, QString> PortMap();
// Drive letter 'A'..'Z' -> directory.
QMap<char, QString> DriveMap();

// Free space of the file system holding dir, for an unprivileged user, in units of 1024 bytes;
// nothing when dir is empty or cannot be asked.
std::optional<qint64> FreeKilobytes(const QString &dir);

// Why COM<number> cannot be used, with the remedy (a missing device, no permission, a port held by
// another program), as the command line finds it; empty when nothing is found.
QString PortAccessHint(int number);

}  // namespace app
