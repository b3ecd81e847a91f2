// Clean end on a termination signal.
#include "Termination.h"

#include "CDlgProgress.h"
#include "CSheetMain.h"
#include "Dialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>

namespace app {
namespace {

int g_pipe[2] = {-1, -1};
struct sigaction g_oldTerm, g_oldHup;

void OnSignalHandler(int sig) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    const int saved = errno;
    if (g_pipe[1] >= 0)
        (void)!write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

Termination::Termination(CSheetMain *sheet, QObject *parent) : QObject(parent), sheet_(sheet) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        return;
    fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &Termination::OnSignal);
    struct sigaction action = {};
    action.sa_handler = OnSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &g_oldTerm);
    sigaction(SIGHUP, &action, &g_oldHup);
    unwind_.setInterval(20);
    connect(&unwind_, &QTimer::timeout, this, &Termination::Unwind);
}

Termination::~Termination() {
    if (!notifier_)
        return;
    sigaction(SIGTERM, &g_oldTerm, nullptr);
    sigaction(SIGHUP, &g_oldHup, nullptr);
    delete notifier_;
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void Termination::OnSignal() {
    unsigned char byte = 0;
    if (read(g_pipe[0], &byte, 1) != 1)
        return;
    if (signal_ == 0)
        signal_ = byte;
    unwind_.start();
    Unwind();
}

void Termination::Unwind() {
    // A message in front (the result of the aborted update, say) waits for nobody: its text goes
    // to stderr and the box is closed, before the progress dialog under it is looked at.
    if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
        std::fprintf(stderr, "%s\n", qPrintable(box->text()));
        box->reject();
        return;
    }
    CDlgProgress *progress = sheet_->Progress();
    if (progress && progress->isVisible()) {
        // An operation runs inside the engine: abort it once (as Cancel does); a log waiting for
        // OK is let go.
        if (progress->waitingForOk || !aborted_)
            progress->OnCancel();
        aborted_ = true;
        return;
    }
    QWidget *front = QApplication::activeModalWidget();
    if (auto *dialog = qobject_cast<QDialog *>(front); dialog && dialog != sheet_) {
        // Exit ends every loop of the wizard and the welcome dialog.
        dialog->done(kResultExit);
    } else if (sheet_->isVisible()) {
        sheet_->EndDialog(kResultExit);
    }
}

}  // namespace app
