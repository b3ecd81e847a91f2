// Reader of the port and drive maps.
#include "DeviceMaps.h"

#include "IniFile.h"
#include "Settings.h"

#include <QFile>
#include <QStringList>

#include <algorithm>

namespace app {
namespace {

// "K=V;K=V" entries of an environment variable, keys upper-cased.
QMap<QString, QString> EnvEntries(const char *name) {
    QMap<QString, QString> out;
    const QStringList parts = qEnvironmentVariable(name).split(u';', Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        qsizetype eq = part.indexOf(u'=');
        if (eq <= 0) continue;
        out.insert(part.left(eq).trimmed().toUpper(), part.mid(eq + 1).trimmed());
    }
    return out;
}

IniFile DevicesFile() {
    IniFile ini;
    ini.Load(ConfigDir() + QStringLiteral("/devices.ini"));
    return ini;
}

// Mount points of removable volumes, sorted, from /proc/self/mounts.
QStringList RemovableVolumes() {
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    if (!mounts.open(QIODevice::ReadOnly)) return {};
    QString user = qEnvironmentVariable("USER");
    if (user.isEmpty()) return {};
    const QStringList prefixes = {QStringLiteral("/media/") + user + u'/', QStringLiteral("/run/media/") + user + u'/'};
    QStringList out;
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 2) continue;
        // Mount points escape blanks as octal (\040).
        QString point = QString::fromUtf8(fields[1]).replace(QStringLiteral("\\040"), QStringLiteral(" "));
        for (const QString &prefix : prefixes) {
            if (point.startsWith(prefix)) out << point;
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

QMap<int, QString> PortMap() {
    QMap<int, QString> map;
    for (int n = 1; n <= 9; ++n) map[n] = QStringLiteral("/dev/ttyS%1").arg(n - 1);
    IniFile ini = DevicesFile();
    const QMap<QString, QString> env = EnvEntries("QUILLO_PORTS");
    for (int n = 1; n <= 9; ++n) {
        QString key = QStringLiteral("COM%1").arg(n);
        if (env.contains(key))
            map[n] = env[key];
        else if (auto v = ini.Value("Ports", key))
            map[n] = *v;
    }
    return map;
}

QMap<char, QString> DriveMap() {
    QMap<char, QString> map;
    IniFile ini = DevicesFile();
    const QMap<QString, QString> env = EnvEntries("QUILLO_DRIVES");
    for (char c = 'A'; c <= 'Z'; ++c) {
        QString key(QLatin1Char{c});
        if (env.contains(key))
            map[c] = env[key];
        else if (auto v = ini.Value("Drives", key))
            map[c] = *v;
    }
    char next = 'D';
    for (const QString &volume : RemovableVolumes()) {
        while (next <= 'Z' && map.contains(next)) ++next;
        if (next > 'Z') break;
        if (std::find(map.cbegin(), map.cend(), volume) != map.cend()) continue;
        map[next] = volume;
    }
    return map;
}

}  // namespace app
