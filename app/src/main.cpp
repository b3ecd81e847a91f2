// quillo-install: installs and removes Quillo software packages.
#include "CInstApp.h"

#include <QApplication>
#include <QFileInfo>

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    app::CInstApp instApp(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    return instApp.InitInstance();
}
