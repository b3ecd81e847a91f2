// Pieces shared by the Install and Uninstall pages: the check states of their lists, the handle
// kept with each row, the destination radios that react to a double click, and the page base with
// what both pages do alike (destination, space figures, update run, the way back after a lost target).
#pragma once

#include "Settings.h"

#include <corinstl.h>

#include <QListWidget>
#include <QRadioButton>
#include <QString>
#include <QStringList>
#include <QWidget>

class QAbstractButton;
class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QPushButton;

namespace app {

class CSheetMain;

// Row check states: 0 unticked, 1 ticked, 2 grey (installed completely, not selected).
int RowState(const QListWidgetItem *item);
void SetRowState(QListWidgetItem *item, int state);

PackageHandle RowHandle(const QListWidgetItem *item);
void SetRowHandle(QListWidgetItem *item, PackageHandle handle);

// The style of the pages' check lists: a grey row (installed completely, not selected) shows a
// grey tick, as the pages and the help promise, instead of the style's filled square.
void UseGreyTick(QListWidget *list);

// The rows' packages' titles, row by row, with the version in brackets where a title repeats.
QStringList DistinctRowTitles(const QListWidget *list);

// A destination radio that also reports double clicks.
class DestinationRadio : public QRadioButton {
    Q_OBJECT
  public:
    using QRadioButton::QRadioButton;
  signals:
    void doubleClicked();

  protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
};

}  // namespace app

namespace app {

// A list row that sorts by its text without regard to case, as the pages' lists do.
class SortedRow : public QListWidgetItem {
  public:
    using QListWidgetItem::QListWidgetItem;
    bool operator<(const QListWidgetItem &other) const override {
        return text().compare(other.text(), Qt::CaseInsensitive) < 0;
    }
};

}  // namespace app

namespace app {

// The part of the Install and Uninstall pages that is the same on both. A page builds its rows
// with the helpers, and says in Reload how it catches up with a target that changed.
class CPageBase : public QWidget {
    Q_OBJECT
  public:
    TargetKind destIndex = TargetKind::None;  // the checked destination radio
    QString availableText;

    QListWidget *List() const { return list_; }
    QAbstractButton *DestinationButton(TargetKind kind) const;

    // For a lost connection or card drive: runs the wizard again (and ends the program when it is
    // left); false means the caller skips its own follow-up.
    bool CheckConnection(CiResult result);
    void OnDestinationClicked(bool doubleClick);
    // The space figures again: the page's rows decide what counts, the engine plans, and the
    // figures show; a lost target runs the wizard.
    void RefreshSpace();
    // Pushes the fields to the controls.
    virtual void UpdateData() = 0;

  protected:
    // abortedText: the text shown when the engine's planning was aborted.
    CPageBase(CSheetMain *sheet, unsigned abortedText);

    // Rows and figures again after the target changed (wizard or destination).
    virtual void Reload() = 0;
    // Sets the engine's include flags from the rows, for the page's space figure.
    virtual void IncludeRows() = 0;
    // Shows the page's own figure for the space the included packages need (negative: free).
    virtual void ShowSpace(int32_t required) = 0;

    // The label and the three destination radios.
    QHBoxLayout *DestinationRow(unsigned label);
    // The page's own space figure over the space available, then the action, Help and Exit
    // buttons; returns the action button.
    QPushButton *BottomRow(QHBoxLayout *bottom, unsigned figureLabel, const char *figureName, QLabel **figure,
                           unsigned actionLabel, const char *actionName, unsigned helpContext);
    // Checks the radio of destIndex (none for -1).
    void ShowDestination();
    // The space the included packages need (negative: free) and, unless known, the target's free
    // space into the sheet; an abort shows the text abortedText, another failure the presenter.
    CiResult QuerySpace(unsigned abortedText, int32_t *required);
    // Runs the planned update under the progress dialog titled by text number title.
    CiResult RunUpdate(unsigned title, unsigned abortedText);

    CSheetMain *sheet_;
    QButtonGroup *destination_ = nullptr;
    QListWidget *list_ = nullptr;
    QLabel *available_ = nullptr;
    bool filling_ = false;  // check changes made by the page itself
    unsigned abortedText_;
};

}  // namespace app
