// The settings the application remembers between runs: the target last used and how it was
// reached, the Install page's source directory, and the bounds of the handheld's drive-letter
// search. Read once before the main window shows, written once after it closed, only when dirty.
#pragma once

#include <QString>
#include <array>

namespace app {

// Version written by this program; any other value marks the file for rewriting.
inline constexpr int kSettingsVersion = 256;

// Where software goes; the numbers are those of the settings file's Recent key and of the
// destination radios.
enum class TargetKind : int { None = -1, HandheldMain = 0, HandheldCard = 1, CardDrive = 2 };

// The kind of a stored or radio number; None outside 0..2.
constexpr TargetKind ToTargetKind(int value) {
    return value >= 0 && value <= 2 ? static_cast<TargetKind>(value) : TargetKind::None;
}
constexpr int ToInt(TargetKind kind) {
    return static_cast<int>(kind);
}
// The handheld's main memory or its card: reached over the serial line.
constexpr bool IsHandheld(TargetKind kind) {
    return kind == TargetKind::HandheldMain || kind == TargetKind::HandheldCard;
}

// Indices into Settings::driveSearch.
enum DriveSearchIndex { kRemMin, kRemMax, kRemFirst, kRemSubMin, kRemSubMax, kRemSubFirst };

struct Settings {
    TargetKind targetKind = TargetKind::None;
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
