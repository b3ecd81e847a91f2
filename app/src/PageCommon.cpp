// Check list rows and destination radios of the pages.
#include "PageCommon.h"

namespace app {

int RowState(const QListWidgetItem *item) {
    switch (item->checkState()) {
    case Qt::Checked:
        return 1;
    case Qt::PartiallyChecked:
        return 2;
    default:
        return 0;
    }
}

void SetRowState(QListWidgetItem *item, int state) {
    item->setCheckState(state == 1 ? Qt::Checked : state == 2 ? Qt::PartiallyChecked : Qt::Unchecked);
}

PackageHandle RowHandle(const QListWidgetItem *item) {
    return reinterpret_cast<PackageHandle>(item->data(Qt::UserRole).value<quintptr>());
}

void SetRowHandle(QListWidgetItem *item, PackageHandle handle) {
    item->setData(Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(handle)));
}

void DestinationRadio::mouseDoubleClickEvent(QMouseEvent *event) {
    QRadioButton::mouseDoubleClickEvent(event);
    emit doubleClicked();
}

}  // namespace app
