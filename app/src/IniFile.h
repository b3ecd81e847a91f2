// A profile (INI) file kept as its lines, so that comments, order and unknown keys survive a
// rewrite. Sections and keys match without regard to case, as the Windows profile functions do;
// a write changes only the line of its key (or adds one), and saving replaces the file atomically.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace app {

class IniFile {
  public:
    // Reads the file; a missing or unreadable file gives an empty profile.
    void Load(const QString &path);
    // Writes all lines to path through a temporary sibling renamed over it; false on failure.
    bool Save(const QString &path) const;

    void SetText(const QString &text);
    QString ToText() const;

    // The value of a key, trimmed of surrounding blanks, or nothing when the key is absent.
    std::optional<QString> Value(const QString &section, const QString &key) const;
    // A string value, or def when absent.
    QString String(const QString &section, const QString &key, const QString &def) const;
    // An integer the way GetPrivateProfileInt reads one: def when absent, else the leading signed
    // decimal number of the value (0 when there is none).
    int Int(const QString &section, const QString &key, int def) const;

    // Replaces the value of the key, or adds the key at the end of its section (the section is
    // added at the end of the file when missing).
    void SetValue(const QString &section, const QString &key, const QString &value);

  private:
    // Index of the line of a section header, or -1.
    qsizetype FindSection(const QString &section) const;
    // Index of the key's line within the section starting at header, or -1.
    qsizetype FindKey(qsizetype header, const QString &key) const;
    // Index one past the last line belonging to the section starting at header.
    qsizetype SectionEnd(qsizetype header) const;

    QStringList lines_;
};

}  // namespace app
