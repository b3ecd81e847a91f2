// quillo-install: installs and removes Quillo software packages.
#include "CInstApp.h"

#include <QApplication>
#include <QFileInfo>

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    // Product version of the program file; the file's own version is 1.0.0.1.
    QCoreApplication::setApplicationVersion(QStringLiteral("2.0.0.1"));
    // Arguments: package files or folders to open on the Install page.
    app::CInstApp instApp(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName(),
                          QCoreApplication::arguments().mid(1));
    return instApp.InitInstance();
}
