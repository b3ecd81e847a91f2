// Line-preserving profile file.
#include "IniFile.h"

#include <QFile>
#include <QSaveFile>

namespace app {
namespace {

// The name of a section header line ("[Name]"), or nothing.
std::optional<QString> HeaderName(const QString &line) {
    QString t = line.trimmed();
    if (t.size() < 2 || !t.startsWith(u'['))
        return std::nullopt;
    // A line such as "[Name" without a closing bracket is no header, so it stays part of the
    // section above it. Text after the first ']' is ignored: "[Main] x" gives "Main".
    qsizetype close = t.indexOf(u']');
    if (close < 0)
        return std::nullopt;
    return t.mid(1, close - 1).trimmed();
}

// Splits "key = value"; comment lines and lines without '=' give nothing.
bool SplitKey(const QString &line, QString *key, QString *value) {
    QString t = line.trimmed();
    if (t.isEmpty() || t.startsWith(u';') || t.startsWith(u'#'))
        return false;
    qsizetype eq = t.indexOf(u'=');
    // Position 0 is refused too: "=5" has no key name. As the line is already trimmed, a key found
    // here is never empty.
    if (eq <= 0)
        return false;
    if (key)
        *key = t.left(eq).trimmed();
    if (value)
        *value = t.mid(eq + 1).trimmed();
    return true;
}

}  // namespace

void IniFile::Load(const QString &path) {
    // Cleared before the file is opened, so a failed open leaves an empty profile and not the
    // lines of an earlier load.
    lines_.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    SetText(QString::fromUtf8(file.readAll()));
}

void IniFile::SetText(const QString &text) {
    lines_ = text.split(u'\n');
    for (QString &l : lines_) {
        if (l.endsWith(u'\r'))
            l.chop(1);
    }
    // Text that ends in a newline splits into one extra empty string. Only that one goes: "a\n\n"
    // keeps "a" and one blank line, and ToText gives the same text back. Empty text ends as no
    // lines at all.
    if (!lines_.isEmpty() && lines_.last().isEmpty())
        lines_.removeLast();
}

QString IniFile::ToText() const {
    QString out;
    for (const QString &l : lines_) {
        out += l;
        out += u'\n';
    }
    return out;
}

bool IniFile::Save(const QString &path) const {
    // QSaveFile writes to a temporary file, and path is replaced only by commit(). Every early
    // return therefore leaves the old file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray data = ToText().toUtf8();
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// With duplicate headers the first one wins, so keys under a later section of the same name are
// not found.
qsizetype IniFile::FindSection(const QString &section) const {
    for (qsizetype i = 0; i < lines_.size(); ++i) {
        auto name = HeaderName(lines_[i]);
        if (name && name->compare(section, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

// The section ends at the next header or at the end of the file, so the result may equal
// lines_.size(), which is a valid insert position but not a valid index.
qsizetype IniFile::SectionEnd(qsizetype header) const {
    qsizetype i = header + 1;
    while (i < lines_.size() && !HeaderName(lines_[i])) ++i;
    return i;
}

qsizetype IniFile::FindKey(qsizetype header, const QString &key) const {
    qsizetype end = SectionEnd(header);
    for (qsizetype i = header + 1; i < end; ++i) {
        QString k;
        if (SplitKey(lines_[i], &k, nullptr) && k.compare(key, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

std::optional<QString> IniFile::Value(const QString &section, const QString &key) const {
    qsizetype header = FindSection(section);
    if (header < 0)
        return std::nullopt;
    qsizetype line = FindKey(header, key);
    if (line < 0)
        return std::nullopt;
    QString value;
    SplitKey(lines_[line], nullptr, &value);
    // The profile functions drop one pair of surrounding quotes.
    if (value.size() >= 2 && ((value.startsWith(u'"') && value.endsWith(u'"')) ||
                              (value.startsWith(u'\'') && value.endsWith(u'\''))))
        value = value.mid(1, value.size() - 2);
    // Blanks were trimmed before the quotes came off, so blanks inside the quotes survive: key=" a
    // " gives a value of three characters.
    return value;
}

QString IniFile::String(const QString &section, const QString &key, const QString &def) const {
    return Value(section, key).value_or(def);
}

// Reading stops at the first character that is not an ASCII digit: "12abc" gives 12, "-5" gives
// -5, and "abc" or an empty value gives 0. def is used only when the key is absent, not when its
// value is no number.
int IniFile::Int(const QString &section, const QString &key, int def) const {
    auto value = Value(section, key);
    if (!value)
        return def;
    const QString &v = *value;
    qsizetype i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == u'-' || v[i] == u'+'))
        negative = v[i++] == u'-';
    long long n = 0;
    while (i < v.size() && v[i].isDigit() && v[i].unicode() < 128) {
        n = n * 10 + (v[i].unicode() - u'0');
        // Clamping at each digit keeps n from overflowing however long the number is. The cast
        // below then wraps to 32 bits, so "4294967295" and anything larger return -1.
        if (n > 0xFFFFFFFFLL)
            n = 0xFFFFFFFFLL;
        ++i;
    }
    return static_cast<int>(static_cast<uint32_t>(negative ? -n : n));
}

void IniFile::SetValue(const QString &section, const QString &key, const QString &value) {
    QString line = key + u'=' + value;
    qsizetype header = FindSection(section);
    if (header < 0) {
        lines_.append(u'[' + section + u']');
        lines_.append(line);
        return;
    }
    qsizetype at = FindKey(header, key);
    if (at >= 0) {
        // Keep the key's spelling as the file has it.
        QString existing;
        SplitKey(lines_[at], &existing, nullptr);
        // The line is rebuilt without blanks around '=': setting "Key = 1" to 2 gives "Key=2".
        lines_[at] = existing + u'=' + value;
        return;
    }
    // After the section's last non-blank line.
    qsizetype end = SectionEnd(header);
    while (end > header + 1 && lines_[end - 1].trimmed().isEmpty()) --end;
    // Blank lines before the next header stay below the new key. With the header at 0, a key at 1,
    // a blank at 2 and the next header at 3, end drops from 3 to 2 and the line goes in above the
    // blank.
    lines_.insert(end, line);
}

}  // namespace app
