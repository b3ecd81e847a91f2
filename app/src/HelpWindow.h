// The help window: one HTML page per help context (0x20000 + the dialog's template number),
// shipped as Qt resources and shown in a QTextBrowser.
#pragma once

#include <QString>

class QTextBrowser;

namespace app {

// Help context of a dialog template.
constexpr unsigned HelpContext(unsigned templateNumber) { return 0x20000u + templateNumber; }

// Resource path of a context's page, ":/help/0x2006c.html" style.
QString HelpPagePath(unsigned context);

// Opens (or raises) the help window on the page of the context; a missing page says so in the
// window.
void ShowHelp(unsigned context);
// Closes the help window, if it is open.
void CloseHelp();
// The help window, or null when none is open (for tests).
QTextBrowser *HelpBrowser();

}  // namespace app
