// The Install page: the source directory's packages as a check list (grey = installed completely
// on the target), the description of the selected one, the space needed and free, the
// destination, and Install with its conflict prompts.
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

class CPageInst : public QWidget {
    Q_OBJECT
public:
    explicit CPageInst(CSheetMain *sheet);

    void OnSetActive();
    void LoadPackages();
    void RefreshChecks(bool reset);
    void OnCheckChange(QListWidgetItem *item);
    void RefreshSpace();
    void UpdateInstallButton();
    void OnInstall();
    // For a lost connection or card drive: runs the wizard again (and ends the program when it is
    // left); false means the caller skips its own follow-up.
    bool CheckConnection(CiResult result);
    void OnBrowse();
    void OnDestinationClicked(bool doubleClick);
    void OnSelectionChange();
    // Pushes the fields to the controls.
    void UpdateData();

    int destIndex = -1;
    QString sourceText, availableText, requiredText, descriptionText;
    QString srcDir;

    QListWidget *List() const { return list_; }
    QPushButton *InstallButton() const { return install_; }
    QLabel *SourceLabel() const { return source_; }
    QAbstractButton *DestinationButton(int i) const;

private:
    // Reads the destination radios into destIndex.
    void ReadDestination();

    CSheetMain *sheet_;
    QLabel *source_ = nullptr;          // 1041
    QPushButton *browse_ = nullptr;     // 1042
    QButtonGroup *destination_ = nullptr;
    QListWidget *list_ = nullptr;       // 1014
    QLabel *description_ = nullptr;     // 1046
    QLabel *required_ = nullptr;        // 1019
    QLabel *available_ = nullptr;       // 1021
    QPushButton *install_ = nullptr;    // 1037
    bool filling_ = false;  // check changes made by the page itself
};

}  // namespace app
