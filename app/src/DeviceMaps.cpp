// The port and drive maps of this process in Qt types.
#include "DeviceMaps.h"

#include "device_maps.h"
#include "serial_check.h"

#include <QFile>

#include <sys/statvfs.h>

namespace app {

QMap<int, QString> PortMap() {
    QMap<int, QString> map;
    for (const quillo::PortEntry &port : quillo::ComputePortMap(quillo::ReadMapInputs()))
        map[port.number] = QString::fromStdString(port.device);
    return map;
}

QMap<char, QString> DriveMap() {
    QMap<char, QString> map;
    for (const quillo::DriveEntry &drive : quillo::ComputeDriveMap(quillo::ReadMapInputs()))
        map[drive.letter] = QString::fromStdString(drive.root);
    return map;
}

std::optional<qint64> FreeKilobytes(const QString &dir) {
    if (dir.isEmpty())
        return std::nullopt;
    struct statvfs fs;
    if (statvfs(QFile::encodeName(dir).constData(), &fs) != 0)
        return std::nullopt;
    return static_cast<qint64>(static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize / 1024);
}

QString PortAccessHint(int number) {
    // The command line's own findings: the device, its permission, the processes holding it.
    return QString::fromStdString(quillo::FirstSerialFinding(number));
}

}  // namespace app
