// The port and drive maps of this process in Qt types.
#include "DeviceMaps.h"

#include "device_maps.h"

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

}  // namespace app
