// Drives the application's modal windows from a script, so that tests never block: each step
// waits for a modal window of a given object name (optionally until a condition holds) and acts
// on it from a fresh event, where nested dialogs can be driven in turn. A window that no step
// expects is recorded and closed; when the script does not finish in time, every modal window is
// closed so the test unwinds and fails.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>

class ModalDriver : public QObject {
  public:
    using Act = std::function<void(QWidget *)>;
    using When = std::function<bool(QWidget *)>;

    explicit ModalDriver(int deadlineMs = 20000) : deadlineMs_(deadlineMs) {
        connect(&timer_, &QTimer::timeout, this, &ModalDriver::Poll);
        timer_.start(10);
        clock_.start();
    }

    // Acts on the next modal window named `name` once `when` holds.
    ModalDriver &On(const QString &name, Act act, When when = {}) {
        steps_.push_back({name, std::move(act), std::move(when)});
        return *this;
    }
    // Records the next message box's text and presses one of its buttons.
    ModalDriver &Message(QMessageBox::StandardButton button = QMessageBox::Ok) {
        return On(QStringLiteral("message"), [this, button](QWidget *w) {
            auto *box = static_cast<QMessageBox *>(w);
            messages << box->text();
            if (QAbstractButton *b = box->button(button))
                b->click();
            else
                box->reject();
        });
    }
    // Clicks the child button of that object name of the next window named `name`.
    ModalDriver &Click(const QString &name, const QString &button) {
        return On(name, [button](QWidget *w) {
            if (auto *b = w->findChild<QAbstractButton *>(button))
                b->click();
        });
    }

    bool Done() const { return steps_.empty() && !pending_; }

    // Message boxes that no step expects are recorded in messages and answered with OK instead of
    // counting as unexpected.
    bool acceptOtherMessages = false;
    // Message boxes that no step expects are recorded and left open, as by a user away from the
    // screen.
    bool leaveOtherMessages = false;

    QStringList messages;    // texts of the message boxes handled
    QStringList unexpected;  // windows no step expected: "name: text"
    QStringList seen;        // names of the windows handled, in order

  private:
    struct Step {
        QString name;
        Act act;
        When when;
    };

    void Poll() {
        if (pending_)
            return;
        QWidget *w = QApplication::activeModalWidget();
        if (clock_.elapsed() > deadlineMs_) {
            if (!timedOut_)
                unexpected << QStringLiteral("script timed out");
            timedOut_ = true;
            steps_.clear();
            if (w)
                CloseWindow(w);
            return;
        }
        if (!w || !w->isVisible())
            return;
        if (!steps_.empty() && w->objectName() == steps_.front().name) {
            Step step = steps_.front();
            if (step.when && !step.when(w))
                return;
            steps_.pop_front();
            seen << step.name;
            pending_ = true;
            QPointer<QWidget> target(w);
            QTimer::singleShot(0, this, [this, step, target] {
                pending_ = false;
                if (target)
                    step.act(target);
            });
            return;
        }
        // The progress dialog and the main window are modal while they work; leave them.
        if (w->objectName() == QLatin1String("CDlgProgress") ||
            w->objectName() == QLatin1String("CSheetMain"))
            return;
        QString text;
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            text = box->text();
            if (leaveOtherMessages) {
                if (box != left_)
                    messages << text;
                left_ = box;
                return;
            }
            if (acceptOtherMessages) {
                messages << text;
                pending_ = true;
                QPointer<QMessageBox> target(box);
                QTimer::singleShot(0, this, [this, target] {
                    pending_ = false;
                    if (target)
                        target->accept();
                });
                return;
            }
        }
        unexpected << w->objectName() + QStringLiteral(": ") + text;
        CloseWindow(w);
    }

    static void CloseWindow(QWidget *w) {
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            box->reject();
        } else if (auto *dialog = qobject_cast<QDialog *>(w)) {
            // Exit unwinds every loop of the application.
            dialog->done(57665);
        } else {
            w->close();
        }
    }

    QTimer timer_;
    QElapsedTimer clock_;
    int deadlineMs_;
    std::deque<Step> steps_;
    bool pending_ = false;
    bool timedOut_ = false;
    QPointer<QMessageBox> left_;
};
