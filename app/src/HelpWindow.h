// The help window: one HTML page per help context (0x20000 + the dialog's template number),
// shipped as Qt resources and shown in a QTextBrowser inside a window of its own, with Back and
// Close buttons. The application's dialogs are modal to their own window only (see Modality.h), so
// the help window, which belongs to none of them, keeps taking input while any dialog is open.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

class QTextBrowser;
class QWidget;

namespace app {

// Help context of a dialog template.
constexpr unsigned HelpContext(unsigned templateNumber) {
    return 0x20000u + templateNumber;
}

// Resource path of a context's page, ":/help/0x2006c.html" style.
QString HelpPagePath(unsigned context);

// Where the help window of that (frame) size goes beside the asking window's frame: to its right,
// or to its left when the screen area has no room on the right; kept on the screen area, and
// covering the asking window only where neither side has room.
QPoint HelpPlacement(const QRect &asking, const QSize &help, const QRect &area);

// Opens (or raises) the help window on the page of the context, beside the window that asked for
// it; a missing page says so in the window.
void ShowHelp(unsigned context);
// Closes the help window, if it is open.
void CloseHelp();
// The help window's browser, or null when none is open (for tests).
QTextBrowser *HelpBrowser();
// The help window itself, or null when none is open.
QWidget *HelpWindow();

}  // namespace app
