// Source-directory chooser.
#include "CDirDialog.h"

#include "HelpWindow.h"
#include "Modality.h"

#include <QDir>
#include <QShortcut>

namespace app {

QStringList CDirDialog::NameFilters(const QString &filter) {
    QStringList out;
    const QStringList parts = filter.split(u'|');
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty()) break;
        QString patterns = parts[i + 1];
        patterns.replace(u';', u' ');
        out << parts[i] + QStringLiteral(" (") + patterns + u')';
    }
    return out;
}

CDirDialog::CDirDialog(const QString &filter, const QString &title, QWidget *parent)
    : QFileDialog(parent, title, QDir::currentPath()) {
    setObjectName(QStringLiteral("CDirDialog"));
    MakeWindowModal(this);
    setOption(QFileDialog::DontUseNativeDialog, true);
    setFileMode(QFileDialog::Directory);
    setOption(QFileDialog::ShowDirsOnly, false);
    setAcceptMode(QFileDialog::AcceptOpen);
    setNameFilters(NameFilters(filter));
    auto *f1 = new QShortcut(QKeySequence::HelpContents, this);
    connect(f1, &QShortcut::activated, this, [] { ShowHelp(HelpContext(108)); });
}

QString CDirDialog::Directory() const {
    const QStringList chosen = selectedFiles();
    return chosen.isEmpty() ? directory().absolutePath() : chosen.first();
}

}  // namespace app
