// Path shortening and space figures.
#include "TextFit.h"

#include "AppTexts.h"

#include <QHash>

namespace app {

// Finds how much text must vanish, the overhang plus the width of the dots, then widens the cut
// leftwards from the last '/' until the removed piece is that wide. The cut stops at 3 characters,
// so the result can still be wider than clientWidth.
QString FitPath(const QFontMetrics &fm, int clientWidth, const QString &text) {
    const qsizetype p = text.lastIndexOf(u'/');
    const int width = fm.horizontalAdvance(text);
    if (width <= clientWidth || p <= 4)
        return text;
    const int excess = width - clientWidth + fm.horizontalAdvance(QStringLiteral("..."));
    qsizetype n = p - 1;
    while (n > 3 && fm.horizontalAdvance(text.mid(n, p - n)) < excess) --n;
    return text.left(n) + QStringLiteral("...") + text.mid(p);
}

QStringList DistinctTitles(const QList<QPair<QString, QString>> &packages) {
    // Counting comes first so that the earliest of several equal titles gets its version too.
    QHash<QString, int> count;
    for (const auto &p : packages) ++count[p.first];
    QStringList out;
    for (const auto &p : packages)
        out << (count.value(p.first) > 1 && !p.second.isEmpty()
                    ? p.first + QStringLiteral(" [") + p.second + u']'
                    : p.first);
    return out;
}

QString SpaceText(qint64 kilobytes) {
    return FormatText(Text(110), {QString::number(kilobytes)});
}

qint32 LeadingNumber(const QString &text) {
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace()) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    qint64 n = 0;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
        n = n * 10 + (text[i].unicode() - u'0');
        // Clamping at each digit keeps n * 10 within 64 bits however long the number is; a clamped
        // negative ends at -2147483647.
        if (n > 0x7FFFFFFF)
            n = 0x7FFFFFFF;
        ++i;
    }
    return static_cast<qint32>(negative ? -n : n);
}

}  // namespace app
