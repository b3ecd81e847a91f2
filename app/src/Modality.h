// How the application's windows block each other. Each dialog is modal to its own window
// hierarchy (its parent chain), never to the whole application: an application-modal dialog would
// also block the help window, which then could neither scroll, follow a link nor close.
#pragma once

class QWidget;

namespace app {

// Makes a dialog window-modal (QDialog::exec and QMessageBox::exec keep a modality set before
// they run). A window without a parent blocks nothing then.
void MakeWindowModal(QWidget *window);

}  // namespace app
