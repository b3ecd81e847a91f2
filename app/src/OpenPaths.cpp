// Folder and files of an open request.
#include "OpenPaths.h"

#include <QFileInfo>

namespace app {

// The first path that exists decides alone: a folder stands for itself, a file for the folder
// holding it. Empty when none exists.
QString PackageFolder(const QStringList &paths) {
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.exists())
            continue;
        return info.isDir() ? info.canonicalFilePath() : QFileInfo(info.absolutePath()).canonicalFilePath();
    }
    return {};
}

QStringList PackageFilesIn(const QStringList &paths, const QString &folder) {
    QStringList names;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.isFile())
            continue;
        // folder must be in canonical form, as PackageFolder returns it, because this is a plain
        // string comparison.
        if (QFileInfo(info.absolutePath()).canonicalFilePath() == folder)
            names << info.fileName();
    }
    return names;
}

}  // namespace app
