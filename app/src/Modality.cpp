// Window modality of the application's dialogs.
#include "Modality.h"

#include <QWidget>

namespace app {

void MakeWindowModal(QWidget *window) {
    if (window->isVisible())
        return;  // modality of a shown window cannot change
    window->setWindowModality(Qt::WindowModal);
}

}  // namespace app
