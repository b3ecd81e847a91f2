// Small text rules of the pages: shortening a path to fit a control, and the space figures.
#pragma once

#include <QFontMetrics>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace app {

// The path shortened to fit clientWidth: its first characters (at least 3), "...", then the text
// from its last '/' on. Unchanged when it fits or when that '/' is at position 4 or earlier.
QString FitPath(const QFontMetrics &metrics, int clientWidth, const QString &text);

// The list texts of packages given as (title, highest item version): the title, and where a title
// occurs more than once, its version in brackets ("Chess [1.1]") so the rows can be told apart.
QStringList DistinctTitles(const QList<QPair<QString, QString>> &packages);

// "<n>k bytes" for a number of k (text 110).
QString SpaceText(qint64 kilobytes);

// The signed decimal number at the start of a text, 0 when there is none.
qint32 LeadingNumber(const QString &text);

}  // namespace app
