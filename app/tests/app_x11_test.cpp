// The help window in a real X session: its own Xvfb server, with openbox as the window manager
// (--wm) or with none, and real input through xdotool. Help opened from a modal dialog, from the
// progress dialog and from the main window must come up in front, take keys and the wheel, follow a
// link and close. Skipped (exit 77) only when Xvfb is not installed.
#include "AppTexts.h"
#include "CDlgProgress.h"
#include "CInstApp.h"
#include "CSheetMain.h"
#include "Dialogs.h"
#include "HelpWindow.h"

#include <corinstl.h>

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>

using namespace app;

namespace {

constexpr int kSkip = 77;
bool g_withWm = false;

// Runs xdotool with the arguments; true when it succeeded.
bool XdoTool(const QStringList &args) {
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

// The centre of a widget in screen coordinates.
QPoint Centre(const QWidget *w) {
    return w->mapToGlobal(w->rect().center());
}

void ClickAt(QPoint p, int button = 1) {
    XdoTool({"mousemove", QString::number(p.x()), QString::number(p.y())});
    XdoTool({"click", QString::number(button)});
}

// The top-level X windows in stacking order, bottom first: from the window manager's list when
// there is one, else from the root window's children.
QList<WId> Stacking() {
    QList<WId> out;
    QProcess p;
    if (g_withWm) {
        p.start(QStringLiteral("xprop"), {"-root", "_NET_CLIENT_LIST_STACKING"});
        p.waitForFinished(5000);
        const QString text = QString::fromLatin1(p.readAllStandardOutput());
        const qsizetype hash = text.indexOf(u'#');
        for (const QString &id : text.mid(hash + 1).split(u',', Qt::SkipEmptyParts))
            out << id.trimmed().toULongLong(nullptr, 16);
    } else {
        p.start(QStringLiteral("xwininfo"), {"-root", "-children"});
        p.waitForFinished(5000);
        // xwininfo lists the children top first.
        static const QRegularExpression idRe(QStringLiteral("^\\s+(0x[0-9a-f]+)"));
        for (const QString &line : QString::fromLatin1(p.readAllStandardOutput()).split(u'\n')) {
            const auto m = idRe.match(line);
            if (m.hasMatch())
                out.prepend(m.captured(1).toULongLong(nullptr, 16));
        }
    }
    return out;
}

// Whether `top` is stacked above `below`, both top-level widgets.
bool Above(const QWidget *top, const QWidget *below) {
    const QList<WId> order = Stacking();
    const qsizetype a = order.indexOf(top->winId()), b = order.indexOf(below->winId());
    return a >= 0 && b >= 0 && a > b;
}

// A point on the first link of the page, scrolled into view, in screen coordinates; null when the
// page has none.
QPoint FirstLink(QTextBrowser *browser) {
    for (QTextBlock block = browser->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (!f.charFormat().isAnchor() || f.length() < 2)
                continue;
            QTextCursor c(browser->document());
            c.setPosition(f.position() + 1);
            browser->setTextCursor(c);
            browser->ensureCursorVisible();
            const QRect r = browser->cursorRect(c);
            return browser->viewport()->mapToGlobal(r.center() + QPoint(2, 0));
        }
    }
    return {};
}

}  // namespace

class AppX11Test : public QObject {
    Q_OBJECT

    // Checks the open help window: in front of `owner`, focused, scrolled by keys and the wheel,
    // following a link, and closed by its Close button. `owner` keeps running meanwhile.
    void UseHelp(QWidget *owner) {
        QTRY_VERIFY_WITH_TIMEOUT(HelpWindow() && HelpWindow()->isVisible(), 10000);
        QWidget *help = HelpWindow();
        QTextBrowser *browser = HelpBrowser();
        QVERIFY(QTest::qWaitForWindowExposed(help, 10000));
        QTRY_VERIFY_WITH_TIMEOUT(Above(help, owner), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), help, 10000);
        // Over the owner, so the wheel below reaches the help window only when it is in front.
        help->resize(360, 180);
        help->move(owner->frameGeometry().topLeft() + QPoint(10, 10));
        QTRY_VERIFY_WITH_TIMEOUT(help->geometry().contains(owner->geometry().topLeft() + QPoint(40, 60)),
                                 10000);
        QScrollBar *bar = browser->verticalScrollBar();
        const int line = browser->fontMetrics().lineSpacing();
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0, 10000);
        QCOMPARE(bar->value(), 0);

        // Keys: a page down, the end and the start of the page.
        QVERIFY(XdoTool({"key", "Next"}));
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() > 0, 10000);
        QVERIFY(XdoTool({"key", "ctrl+End"}));
        // The caret's line at the bottom edge: within a line of the end.
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() >= bar->maximum() - line, 10000);
        QVERIFY(XdoTool({"key", "ctrl+Home"}));
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() <= line, 10000);
        // The wheel over the page.
        const QPoint middle = browser->viewport()->mapToGlobal(browser->viewport()->rect().center());
        XdoTool({"mousemove", QString::number(middle.x()), QString::number(middle.y())});
        for (int i = 0; i < 3; ++i) XdoTool({"click", "5"});
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() > line, 10000);

        // A link to another page.
        QVERIFY(XdoTool({"key", "ctrl+Home"}));
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() <= line, 10000);
        const QUrl before = browser->source();
        const QPoint link = FirstLink(browser);
        QVERIFY2(!link.isNull(), "no link shows on the page");
        ClickAt(link);
        QTRY_VERIFY_WITH_TIMEOUT(browser->source() != before, 10000);

        // Close.
        ClickAt(Centre(help->findChild<QPushButton *>("close")));
        QTRY_VERIFY_WITH_TIMEOUT(!HelpWindow(), 10000);
        QVERIFY(owner->isVisible());
    }

    // Shows the main window, as the application does before any dialog.
    void ShowSheet(CSheetMain &sheet) {
        sheet.resize(600, 420);
        sheet.move(60, 60);
        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet, 10000));
    }

    // Runs `body` inside dialog->exec() and ends the dialog afterwards.
    static void InsideExec(QDialog *dialog, const std::function<void()> &body) {
        QTimer::singleShot(0, dialog, [dialog, body] {
            body();
            dialog->done(kResultCancel);
        });
        dialog->exec();
    }

  private slots:
    void cleanup() { CloseHelp(); }

    void helpFromTheWizardsDialog() {
        CSheetMain sheet(QStringLiteral("quillo-x11-test"));
        ShowSheet(sheet);
        CDlgTarget target(&sheet);
        InsideExec(&target, [&] {
            QVERIFY(QTest::qWaitForWindowExposed(&target, 10000));
            QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), &target, 10000);
            QVERIFY(XdoTool({"key", "F1"}));
            UseHelp(&target);
            // The dialog takes input again once help is closed: its Help button opens help anew.
            QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), &target, 10000);
            ClickAt(Centre(target.findChild<QPushButton *>("help")));
            QTRY_VERIFY_WITH_TIMEOUT(HelpWindow() && HelpWindow()->isVisible(), 10000);
            QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), HelpWindow(), 10000);
            // Escape closes help, not the dialog behind it.
            QVERIFY(XdoTool({"key", "Escape"}));
            QTRY_VERIFY_WITH_TIMEOUT(!HelpWindow(), 10000);
            QVERIFY(target.isVisible());
        });
    }

    void helpFromTheProgressDialog() {
        CSheetMain sheet(QStringLiteral("quillo-x11-test"));
        ShowSheet(sheet);
        CDlgProgress *progress = sheet.Progress();
        progress->abortEngine = [] {};
        progress->Create();
        progress->installing = true;
        // Shown as during an operation: modal, not exec'd.
        progress->show();
        QVERIFY(QTest::qWaitForWindowExposed(progress, 10000));
        progress->activateWindow();
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), progress, 10000);
        QVERIFY(XdoTool({"key", "F1"}));
        UseHelp(progress);
        QCOMPARE(QApplication::activeModalWidget(), progress);
        progress->hide();
    }

    void helpFromTheMainWindow() {
        CSheetMain sheet(QStringLiteral("quillo-x11-test"));
        // The window ends the engine session when it closes.
        QCOMPARE(CiInit(0, 1, nullptr, nullptr, nullptr, 0, nullptr, 0), 0u);
        ShowSheet(sheet);
        InsideExec(&sheet, [&] {
            sheet.activateWindow();
            QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), &sheet, 10000);
            QVERIFY(XdoTool({"key", "F1"}));
            UseHelp(&sheet);
        });
    }
};

namespace {

pid_t g_xvfb = -1;
QProcess *g_wm = nullptr;

// Starts Xvfb on a free display number (it picks one and writes it to a pipe); returns the number
// or -1.
int StartXvfb(const QString &xvfb) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const QByteArray path = QFile::encodeName(xvfb), fd = QByteArray::number(fds[1]);
    g_xvfb = fork();
    if (g_xvfb == 0) {
        close(fds[0]);
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, STDERR_FILENO);
        execl(path.constData(), "Xvfb", "-displayfd", fd.constData(), "-screen", "0", "1024x768x24",
              "-nolisten", "tcp", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    QByteArray digits;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') digits += c;
    close(fds[0]);
    bool ok = false;
    const int display = digits.toInt(&ok);
    return ok ? display : -1;
}

void StopAll() {
    if (g_wm) {
        g_wm->terminate();
        g_wm->waitForFinished(5000);
        delete g_wm;
        g_wm = nullptr;
    }
    if (g_xvfb > 0) {
        kill(g_xvfb, SIGTERM);
        waitpid(g_xvfb, nullptr, 0);
        g_xvfb = -1;
    }
}

// Whether a window manager announced itself on the root window.
bool WmRunning() {
    QProcess p;
    p.start(QStringLiteral("xprop"), {"-root", "_NET_SUPPORTING_WM_CHECK"});
    p.waitForFinished(5000);
    return p.readAllStandardOutput().contains("window id");
}

}  // namespace

int main(int argc, char **argv) {
    QStringList testArgs;
    for (int i = 0; i < argc; ++i) {
        if (qstrcmp(argv[i], "--wm") == 0)
            g_withWm = true;
        else
            testArgs << QString::fromLocal8Bit(argv[i]);
    }
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        std::printf(
            "SKIP: Xvfb is not installed (scripts/setup.sh installs it); the X session check did not run\n");
        return kSkip;
    }
    for (const char *tool : {"xdotool", "xprop", "xwininfo"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            std::fprintf(stderr, "FAIL: %s is missing; run scripts/setup.sh\n", tool);
            return 1;
        }
    }
    QTemporaryDir home;
    const int display = StartXvfb(xvfb);
    if (display < 0) {
        std::fprintf(stderr, "FAIL: Xvfb did not start\n");
        StopAll();
        return 1;
    }
    qputenv("DISPLAY", QByteArray(":") + QByteArray::number(display));
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + "/config"));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
    // The window manager's files too stay in the test's own directory.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.path() + "/cache"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + "/data"));
    if (g_withWm) {
        const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
        if (openbox.isEmpty()) {
            std::fprintf(stderr, "FAIL: openbox is missing; run scripts/setup.sh\n");
            StopAll();
            return 1;
        }
        g_wm = new QProcess;
        g_wm->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        g_wm->start(openbox, {"--sm-disable"});
        // Up to 10 s for the window manager to take the screen.
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            up = WmRunning();
            if (!up)
                usleep(100 * 1000);
        }
        if (!up) {
            std::fprintf(stderr, "FAIL: openbox did not start\n");
            StopAll();
            return 1;
        }
    }
    int status;
    {
        QApplication application(argc, argv);
        CInstApp::SetDialogColors();
        AppX11Test test;
        status = QTest::qExec(&test, testArgs);
    }
    StopAll();
    return status;
}

#include "app_x11_test.moc"
