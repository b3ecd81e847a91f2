// The progress dialog of a long engine operation (linking a handheld, installing, uninstalling):
// a two-line status text, a bar painted by the application, a log of failures that expands the
// dialog, and Cancel, which aborts the engine call and later reads OK while the dialog waits for
// the user to read the log. Modal to the main window and shown, never exec'd: the engine call stays on
// the stack and events are pumped from inside its callbacks.
#pragma once

#include "MessageFormat.h"
#include "ProgressBarState.h"

#include <QDialog>
#include <QFrame>
#include <functional>

class QPlainTextEdit;
class QPushButton;

namespace app {

// The bar area: black up to the position, light grey after it, the percentage centred in white.
class ProgressBarWidget : public QFrame {
    Q_OBJECT
  public:
    explicit ProgressBarWidget(QWidget *parent = nullptr);
    void SetState(int pos, int percent, bool noPercent);
    int Pos() const { return pos_; }
    QString PercentText() const;

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    int pos_ = 0;
    int percent_ = 0;
    bool noPercent_ = true;
};

// The two-line status text. Tab stops are set so that "Installing:" and "Item:" followed by two
// tabs reach the same column, as the texts expect.
class StatusLine : public QWidget {
    Q_OBJECT
  public:
    explicit StatusLine(QWidget *parent = nullptr);
    void SetText(const QString &text);
    const QString &Value() const { return text_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    qreal TabStop() const;
    QString text_;
};

class CDlgProgress : public QDialog {
    Q_OBJECT
  public:
    explicit CDlgProgress(QWidget *sheet);

    // Hidden, with the bar reset.
    void Create();
    // One engine report: a status step, or with error set a recorded error.
    void OnStatus(bool error, bool remote);
    void OnError();
    void UpdateBar(unsigned message, const char *text1, const char *text2, bool remote);
    // Ends the operation; when something was logged, waits (pumping events) until OK is pressed.
    void Finish();
    void ShowLog(bool expand);
    void PumpMessages();
    // The log entry for the engine's recent error, or empty.
    QString FormatItemFailure();
    void OnCancel();

    // What the engine's abort is; tests of the dialog alone replace it.
    std::function<void()> abortEngine;

    bool logPending = false;
    bool waitingForOk = false;
    bool installing = false;
    bool barFrozen = false;
    QString packageTitle;
    QString itemName;
    FailureMemory failures;  // lastFailedPkg and hintText

    QString StatusText() const;
    QString LogText() const;
    QString ButtonText() const;
    bool LogVisible() const { return expanded_; }
    const ProgressBarWidget *Bar() const { return bar_; }

    void reject() override { OnCancel(); }

  protected:
    // Closing the window is Cancel; the dialog stays until the operation ends.
    void closeEvent(QCloseEvent *event) override;

  private:
    void AppendLog(const QString &text);
    void SetStatus(const QString &text);
    void FitHeight();

    StatusLine *status_ = nullptr;
    ProgressBarWidget *bar_ = nullptr;
    QPlainTextEdit *log_ = nullptr;
    QPushButton *button_ = nullptr;
    ProgressBarState barState_;
    QString statusText_;
    bool expanded_ = true;  // the template is expanded
};

}  // namespace app
