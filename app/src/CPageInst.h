// The Install page: the source directory's packages as a check list (grey = installed completely
// on the target), the description of the selected one, the space needed and free, the
// destination, and Install with its conflict prompts.
#pragma once

#include "PageCommon.h"
#include "PathLabel.h"

#include <corinstl.h>

#include <QString>

class QLabel;
class QListWidgetItem;
class QPushButton;

namespace app {

class CPageInst : public CPageBase {
    Q_OBJECT
  public:
    explicit CPageInst(CSheetMain *sheet);

    void OnSetActive();
    void LoadPackages();
    void RefreshChecks(bool reset);
    void OnCheckChange(QListWidgetItem *item);
    void UpdateInstallButton();
    void OnInstall();
    void OnBrowse();
    void OnSelectionChange();
    void UpdateData() override;
    // Shows the folder of the package files or folder (paths absolute) and ticks those packages.
    void OpenPackages(const QStringList &paths);

    QString sourceText, requiredText, descriptionText;
    QString srcDir;

    QPushButton *InstallButton() const { return install_; }
    PathLabel *SourceLabel() const { return source_; }

  protected:
    // Package files or a folder dropped on the page open as from the command line.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

  private:
    void Reload() override;
    void IncludeRows() override;
    void ShowSpace(int32_t required) override;

    // The list is control 1014, the space available 1021.
    PathLabel *source_ = nullptr;     // 1041
    QPushButton *browse_ = nullptr;   // 1042
    QLabel *description_ = nullptr;   // 1046
    QLabel *required_ = nullptr;      // 1019
    QPushButton *install_ = nullptr;  // 1037
};

}  // namespace app
