// Source-directory chooser.
#include "CDirDialog.h"

#include "HelpWindow.h"
#include "Modality.h"

#include "DeviceMaps.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QTemporaryDir>
#include <QUrl>

namespace app {

QStringList CDirDialog::NameFilters(const QString &filter) {
    QStringList out;
    const QStringList parts = filter.split(u'|');
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty())
            break;
        QString patterns = parts[i + 1];
        patterns.replace(u';', u' ');
        out << parts[i] + QStringLiteral(" (") + patterns + u')';
    }
    return out;
}

namespace {

bool KeepNoHistory();

void KeepNoHistoryOnce() {
    static const bool done = KeepNoHistory();
    (void)done;
}

// The file dialog keeps its history of folders in a QtProject.conf of the user's configuration
// folder. This program keeps none: the history goes to a private folder that ends with the program.
bool KeepNoHistory() {
    static QTemporaryDir scratch;
    if (!scratch.isValid())
        return false;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, scratch.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, scratch.path());
    return true;
}

}  // namespace

CDirDialog::CDirDialog(const QString &filter, const QString &title, QWidget *parent)
    : QFileDialog((KeepNoHistoryOnce(), parent), title, QDir::currentPath()) {
    setObjectName(QStringLiteral("CDirDialog"));
    MakeWindowModal(this);
    setOption(QFileDialog::DontUseNativeDialog, true);
    setFileMode(QFileDialog::Directory);
    setOption(QFileDialog::ShowDirsOnly, false);
    setAcceptMode(QFileDialog::AcceptOpen);
    setNameFilters(NameFilters(filter));
    auto *f1 = new QShortcut(QKeySequence::HelpContents, this);
    connect(f1, &QShortcut::activated, this, [] { ShowHelp(HelpContext(108)); });
    if (auto *buttons = findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))) {
        QPushButton *help = buttons->addButton(QDialogButtonBox::Help);
        help->setObjectName(QStringLiteral("help"));
        connect(buttons, &QDialogButtonBox::helpRequested, this, [] { ShowHelp(HelpContext(108)); });
    }
    // The mapped drive letters stand in for the list of drives; the home folder comes first.
    QList<QUrl> places{QUrl::fromLocalFile(QDir::homePath())};
    const QMap<char, QString> drives = DriveMap();
    for (const QString &dir : drives)
        if (QFileInfo(dir).isDir())
            places << QUrl::fromLocalFile(dir);
    setSidebarUrls(places);
}

QString CDirDialog::Directory() const {
    const QStringList chosen = selectedFiles();
    return chosen.isEmpty() ? directory().absolutePath() : chosen.first();
}

}  // namespace app
