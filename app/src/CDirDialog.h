// The source-directory chooser: a directory dialog that also shows the package files of the
// directory it is in (greyed, not selectable), so the user sees where the packages are.
#pragma once

#include <QFileDialog>

namespace app {

class CDirDialog : public QFileDialog {
    Q_OBJECT
  public:
    // filter: the "Description|patterns||" form of text 109.
    CDirDialog(const QString &filter, const QString &title, QWidget *parent);
    // The chosen directory.
    QString Directory() const;

    // "Package Files (*.tpk)|*.tpk;*.tpx||" -> {"Package Files (*.tpk) (*.tpk *.tpx)"}.
    static QStringList NameFilters(const QString &filter);
};

}  // namespace app
