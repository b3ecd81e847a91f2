// The wait cursor for the length of a scope, nestable; message boxes shown meanwhile get the
// normal cursor back (ShowMessageBox restores the wait cursor afterwards).
#pragma once

#include <QApplication>

namespace app {

class WaitCursor {
  public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;
};

}  // namespace app
