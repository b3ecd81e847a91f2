// The application object: single-instance check, welcome dialog, settings, main window and the
// order in which they start and end.
#pragma once

#include <QString>

namespace app {

class CInstApp {
public:
    // appName: the executable's base name; it names the settings file and the single-instance
    // files.
    explicit CInstApp(const QString &appName);

    // Runs the whole program; returns the process exit code.
    int InitInstance();

    const QString &SettingsFile() const { return settingsPath_; }

    // Light grey dialogs with black text (disabled text stays readable).
    static void SetDialogColors();

private:
    QString appName_;
    QString settingsPath_;
};

}  // namespace app
