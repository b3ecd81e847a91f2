// The settings the application remembers between runs: the target last used and how it was
// reached, the Install page's source directory, and the bounds of the handheld's drive-letter
// search. Read once before the main window shows, written once after it closed, only when dirty.
#pragma once

#include <QString>
#include <array>

namespace app {

// Version written by this program; any other value marks the file for rewriting.
inline constexpr int kSettingsVersion = 256;

// Indices into Settings::driveSearch.
enum DriveSearchIndex { kRemMin, kRemMax, kRemFirst, kRemSubMin, kRemSubMax, kRemSubFirst };

struct Settings {
    int targetKind = -1;  // 0 handheld main memory, 1 card in the handheld, 2 PC card drive, -1 none
    char localDrive = 0;  // 'A'..'Z', 0 = none
    char portChar = 0;    // '1'..'9', 0 = none
    int baud = 0;         // 0 = the engine's default
    QString workDir;
    bool settingsDirty = false;
    std::array<char, 6> driveSearch{'B', 'Z', 'B', 'B', 'Z', 'C'};
    bool robustLink = false;  // [Link] Robust=1: robust mode for the handheld (read, never written)
};

// $XDG_CONFIG_HOME/quillo (default ~/.config/quillo).
QString ConfigDir();
// The settings file of an executable: <config dir>/<base name>.INI.
QString SettingsPath(const QString &executableBaseName);

// Reads every key (defaults for missing ones) and sets settingsDirty when Version is not 256.
void LoadSettings(const QString &path, Settings &settings);
// Writes Version, Recent, LocalDevice, Port, Baud and InstWorkDir when dirty or forced, keeping
// the rest of the file; clears settingsDirty. Write failures are not reported.
void SaveSettings(const QString &path, Settings &settings, bool force);

}  // namespace app
