// Help pages from the application's resources.
#include "HelpWindow.h"

#include "AppTexts.h"
#include "Resources.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <algorithm>

namespace app {
namespace {

// A top-level window of its own (no parent): no dialog of the application blocks it.
class HelpWidget : public QWidget {
  public:
    HelpWidget() : QWidget(nullptr, Qt::Window) {
        setObjectName(QStringLiteral("help"));
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(Text(kHelpCaption));
        auto *layout = new QVBoxLayout(this);
        browser = new QTextBrowser(this);
        browser->setObjectName(QStringLiteral("browser"));
        browser->setOpenLinks(true);
        browser->setOpenExternalLinks(false);
        // Keys move through the page as in any reader: arrows, Page Up/Down, Ctrl+Home/End.
        browser->setTextInteractionFlags(Qt::TextBrowserInteraction | Qt::TextSelectableByKeyboard);
        layout->addWidget(browser, 1);
        auto *row = new QHBoxLayout;
        auto *back = new QPushButton(QStringLiteral("&Back"), this);
        back->setObjectName(QStringLiteral("back"));
        back->setEnabled(false);
        connect(back, &QPushButton::clicked, browser, &QTextBrowser::backward);
        connect(browser, &QTextBrowser::backwardAvailable, back, &QPushButton::setEnabled);
        auto *close = new QPushButton(QStringLiteral("&Close"), this);
        close->setObjectName(QStringLiteral("close"));
        connect(close, &QPushButton::clicked, this, &QWidget::close);
        row->addWidget(back);
        row->addStretch();
        row->addWidget(close);
        layout->addLayout(row);
        // Without a window manager there is no title bar: Escape and the button close the window.
        auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
        connect(escape, &QShortcut::activated, this, &QWidget::close);
        resize(520, 420);
    }

    // Beside the window that asked for help, on its screen, never over the corner where a window
    // manager-less session piles every window at 0,0.
    void PlaceBeside(const QWidget *near) {
        QScreen *screen = near ? near->screen() : QGuiApplication::primaryScreen();
        if (!screen)
            return;
        const QRect area = screen->availableGeometry();
        if (!near) {
            move(area.topLeft() + QPoint(area.width() / 4, area.height() / 8));
            return;
        }
        // The frame as a window manager adds it, when it has been shown already.
        const QSize extra = frameGeometry().size() - size();
        move(HelpPlacement(near->frameGeometry(), frameGeometry().size().expandedTo(size() + extra), area));
    }

    QTextBrowser *browser = nullptr;
    // The window that asked last: it gets the focus back when help closes, also where no window
    // manager hands it on.
    QPointer<QWidget> owner;

  protected:
    void closeEvent(QCloseEvent *event) override {
        QWidget::closeEvent(event);
        if (owner && owner->isVisible())
            owner->activateWindow();
    }
};

QPointer<HelpWidget> g_help;
// The window the help window was last placed beside.
QPointer<QWidget> placedFor;

}  // namespace

QPoint HelpPlacement(const QRect &asking, const QSize &help, const QRect &area) {
    constexpr int kGap = 8;
    QPoint at(asking.right() + 1 + kGap, asking.top());
    if (at.x() + help.width() - 1 > area.right()) {
        const int left = asking.left() - kGap - help.width();
        // Left when that fits; otherwise the side with more room, kept on the screen.
        if (left >= area.left() || asking.left() - area.left() > area.right() - asking.right())
            at.setX(left);
    }
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - help.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - help.height())));
    return at;
}

QString HelpPagePath(unsigned context) {
    return QStringLiteral(":/help/0x%1.html").arg(context, 0, 16);
}

void ShowHelp(unsigned context) {
    InitResources();
    const bool fresh = !g_help;
    if (fresh)
        g_help = new HelpWidget;
    const QString path = HelpPagePath(context);
    if (QFile::exists(path)) {
        g_help->browser->setSource(QUrl(QStringLiteral("qrc") + path));
    } else {
        g_help->browser->setPlainText(
            FormatText(Text(kHelpMissing), {QStringLiteral("0x%1").arg(context, 0, 16)}));
    }
    QWidget *asking = QApplication::activeWindow();
    if (asking && asking != g_help)
        g_help->owner = asking;
    // Placed anew whenever another window asks, so that it never covers that window's buttons.
    if (fresh || (asking && asking != g_help && asking != placedFor)) {
        g_help->PlaceBeside(asking);
        placedFor = asking;
    }
    g_help->show();
    g_help->raise();
    g_help->activateWindow();
    g_help->browser->setFocus();
}

void CloseHelp() {
    if (g_help)
        g_help->close();
}

QTextBrowser *HelpBrowser() {
    return g_help ? g_help->browser : nullptr;
}

QWidget *HelpWindow() {
    return g_help;
}

}  // namespace app
