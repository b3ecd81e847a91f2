// The port and drive maps of this process in Qt types.
#include "DeviceMaps.h"

#include "device_maps.h"
#if __has_include(<serial_check.h>)
#include <serial_check.h>
#endif

#include <QFile>

#include <cerrno>
#include <sys/statvfs.h>
#include <unistd.h>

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
    if (dir.isEmpty()) return std::nullopt;
    struct statvfs fs;
    if (statvfs(QFile::encodeName(dir).constData(), &fs) != 0) return std::nullopt;
    return static_cast<qint64>(static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize / 1024);
}

QString PortAccessHint(int number) {
#if __has_include(<serial_check.h>)
    // The command line's own findings: the device, its permission, the processes holding it.
    return QString::fromStdString(quillo::FirstSerialFinding(number));
#else
    const QString device = PortMap().value(number);
    if (device.isEmpty()) return {};
    const QByteArray path = device.toLocal8Bit();
    if (access(path.constData(), F_OK) != 0)
        return QStringLiteral("COM%1 is %2, which does not exist (see QUILLO_PORTS or devices.ini).")
            .arg(number)
            .arg(device);
    if (access(path.constData(), R_OK | W_OK) != 0 && errno == EACCES)
        return QStringLiteral("No permission to open %1: join the group dialout "
                              "(sudo adduser $USER dialout) and log in again.")
            .arg(device);
    return {};
#endif
}

}  // namespace app
