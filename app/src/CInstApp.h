// The application object: single-instance check, welcome dialog, settings, main window and the
// order in which they start and end.
#pragma once

#include <QString>
#include <QStringList>

namespace app {

class CInstApp {
  public:
    // appName: the executable's base name; it names the settings file and the single-instance
    // files. open: package files or folders from the command line; the Install page opens on
    // their folder with those packages ticked.
    explicit CInstApp(const QString &appName, const QStringList &open = {});

    // Runs the whole program; returns the process exit code (128 + the signal when SIGTERM or
    // SIGHUP ended it).
    int InitInstance();

    const QString &SettingsFile() const { return settingsPath_; }

    // Light grey dialogs with black text (disabled text stays readable).
    static void SetDialogColors();

  private:
    QString appName_;
    QString settingsPath_;
    QStringList open_;
};

}  // namespace app
