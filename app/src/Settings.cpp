// Reading and writing the settings file.
#include "Settings.h"

#include "IniFile.h"

#include <QDir>
#include <QFileInfo>

namespace app {
namespace {

// Carries the remembered settings between an INI file and a Settings struct. Loading takes stored
// values or defaults and marks the struct dirty when the file's version differs; saving does
// nothing unless it is dirty or forced. FirstChar and CharValue mirror each other, with 0 standing
// for an empty value.
char FirstChar(const QString &value) {
    return value.isEmpty() ? 0 : static_cast<char>(value[0].toLatin1());
}

QString CharValue(char c) {
    return c ? QString(QLatin1Char(c)) : QString();
}

}  // namespace

QString ConfigDir() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A variable that is set but empty counts as unset.
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/quillo");
}

QString SettingsPath(const QString &executableBaseName) {
    return ConfigDir() + u'/' + executableBaseName + QStringLiteral(".INI");
}

void LoadSettings(const QString &path, Settings &s) {
    IniFile ini;
    ini.Load(path);
    int version = ini.Int("General", "Version", 0);
    // A number outside 0 to 2, such as 7, loads as None.
    s.targetKind = ToTargetKind(ini.Int("Target", "Recent", -1));
    s.localDrive = FirstChar(ini.String("Target", "LocalDevice", QString()));
    s.portChar = FirstChar(ini.String("Target", "Port", QString()));
    s.baud = ini.Int("Target", "Baud", 0);
    s.workDir = ini.String("Install", "InstWorkDir", QString());
    static const char *const kKeys[6] = {"RemMin",    "RemMax",    "RemFirst",
                                         "RemSubMin", "RemSubMax", "RemSubFirst"};
    static const int kDefaults[6] = {66, 90, 66, 66, 90, 67};
    // The numbers are character codes: 66 is 'B' and 90 is 'Z'. Only the low byte is kept, so 321
    // becomes 65, 'A'.
    for (int i = 0; i < 6; ++i)
        s.driveSearch[i] = static_cast<char>(ini.Int("DriveSearch", kKeys[i], kDefaults[i]) & 0xFF);
    s.robustLink = ini.Int("Link", "Robust", 0) == 1;
    // A missing file or key reads as version 0, so it too is marked for writing.
    s.settingsDirty = version != kSettingsVersion;
}

void SaveSettings(const QString &path, Settings &s, bool force) {
    if (!s.settingsDirty && !force)
        return;
    IniFile ini;
    // Loaded first so that keys not set below, such as those of DriveSearch and Link, survive the
    // save.
    ini.Load(path);
    ini.SetValue("General", "Version", QString::number(kSettingsVersion));
    ini.SetValue("Target", "Recent", QString::number(ToInt(s.targetKind)));
    ini.SetValue("Target", "LocalDevice", CharValue(s.localDrive));
    ini.SetValue("Target", "Port", CharValue(s.portChar));
    ini.SetValue("Target", "Baud", QString::number(s.baud));
    ini.SetValue("Install", "InstWorkDir", s.workDir);
    QDir().mkpath(QFileInfo(path).absolutePath());
    ini.Save(path);
    s.settingsDirty = false;
}

}  // namespace app
