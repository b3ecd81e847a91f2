// The Uninstall page: the packages installed on the target, partial ones marked, ticked for
// removal; the space the ticked ones use and the space free; the destination; Uninstall.
#pragma once

#include <corinstl.h>

#include <QString>
#include <QWidget>

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace app {

class CSheetMain;

class CPageRemv : public QWidget {
    Q_OBJECT
public:
    explicit CPageRemv(CSheetMain *sheet);

    void OnSetActive();
    // Brings the rows in line with the engine's installed packages, keeping rows and ticks of
    // packages still there (their row number is kept in bits 20-31 of the package's userData);
    // reset empties the list first.
    void LoadInstalled(bool reset);
    void OnCheckChange(QListWidgetItem *item);
    void RefreshSpace();
    void UpdateUninstallButton();
    void OnUninstall();
    bool CheckConnection(CiResult result);
    void OnDestinationClicked(bool doubleClick);
    void UpdateData();

    int destIndex = -1;
    QString availableText, usedText;

    QListWidget *List() const { return list_; }
    QPushButton *UninstallButton() const { return uninstall_; }
    QAbstractButton *DestinationButton(int i) const;

private:
    CSheetMain *sheet_;
    QButtonGroup *destination_ = nullptr;
    QListWidget *list_ = nullptr;       // 1026
    QLabel *used_ = nullptr;            // 1031
    QLabel *available_ = nullptr;       // 1033
    QPushButton *uninstall_ = nullptr;  // 1039
    bool filling_ = false;
};

}  // namespace app
