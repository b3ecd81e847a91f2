// Package files and folders handed to the application (its command line, a later copy, a drop on
// the Install page): which folder the Install page shows and which of its packages are ticked.
#pragma once

#include <QString>
#include <QStringList>

namespace app {

// The folder to show: the first path that exists, itself when it is a folder, else the folder it
// is in; canonical, empty when no path exists.
QString PackageFolder(const QStringList &paths);

// The names of the files among paths that lie directly in folder (canonical, as PackageFolder
// gives it); folders and files elsewhere are left out.
QStringList PackageFilesIn(const QStringList &paths, const QString &folder);

}  // namespace app
