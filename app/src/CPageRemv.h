// The Uninstall page: the packages installed on the target, partial ones marked, ticked for
// removal; the space the ticked ones use and the space free; the destination; Uninstall.
#pragma once

#include "PageCommon.h"

#include <corinstl.h>

#include <QString>

class QLabel;
class QListWidgetItem;
class QPushButton;

namespace app {

class CPageRemv : public CPageBase {
    Q_OBJECT
  public:
    explicit CPageRemv(CSheetMain *sheet);

    void OnSetActive();
    // Brings the rows in line with the engine's installed packages, keeping rows and ticks of
    // packages still there (their row number is kept in bits 20-31 of the package's userData);
    // reset empties the list first.
    void LoadInstalled(bool reset);
    void OnCheckChange(QListWidgetItem *item);
    void UpdateUninstallButton();
    void OnUninstall();
    void UpdateData() override;

    QString usedText;

    QPushButton *UninstallButton() const { return uninstall_; }

  private:
    void Reload() override;
    void IncludeRows() override;
    void ShowSpace(int32_t required) override;

    // The list is control 1026, the space available 1033.
    QLabel *used_ = nullptr;            // 1031
    QPushButton *uninstall_ = nullptr;  // 1039
};

}  // namespace app
