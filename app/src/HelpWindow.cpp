// Help pages from the application's resources.
#include "HelpWindow.h"

#include "AppTexts.h"
#include "Resources.h"

#include <QFile>
#include <QPointer>
#include <QTextBrowser>

namespace app {
namespace {

QPointer<QTextBrowser> g_browser;

}  // namespace

QString HelpPagePath(unsigned context) {
    return QStringLiteral(":/help/0x%1.html").arg(context, 0, 16);
}

void ShowHelp(unsigned context) {
    InitResources();
    if (!g_browser) {
        g_browser = new QTextBrowser;
        g_browser->setAttribute(Qt::WA_DeleteOnClose);
        g_browser->setWindowTitle(Text(kHelpCaption));
        g_browser->resize(480, 360);
    }
    const QString path = HelpPagePath(context);
    if (QFile::exists(path)) {
        g_browser->setSource(QUrl(QStringLiteral("qrc") + path));
    } else {
        g_browser->setPlainText(FormatText(Text(kHelpMissing), {QStringLiteral("0x%1").arg(context, 0, 16)}));
    }
    g_browser->show();
    g_browser->raise();
    g_browser->activateWindow();
}

void CloseHelp() {
    if (g_browser) g_browser->close();
}

QTextBrowser *HelpBrowser() { return g_browser; }

}  // namespace app
