// Pieces shared by the Install and Uninstall pages: the check states of their lists, the handle
// kept with each row, and the destination radios that react to a double click.
#pragma once

#include <corinstl.h>

#include <QListWidget>
#include <QRadioButton>

namespace app {

// Row check states: 0 unticked, 1 ticked, 2 grey (installed completely, not selected).
int RowState(const QListWidgetItem *item);
void SetRowState(QListWidgetItem *item, int state);

PackageHandle RowHandle(const QListWidgetItem *item);
void SetRowHandle(QListWidgetItem *item, PackageHandle handle);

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
