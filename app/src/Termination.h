// Ending on SIGTERM or SIGHUP as the user's own Exit would: a running update is aborted, the dialogs
// in front are closed, the main window ends the engine session (which removes the engine's
// temporary directory) and the settings are written. The handler only writes the signal's number
// to a socket pair; the rest happens on the main thread.
#pragma once

#include <QObject>
#include <QTimer>

class QSocketNotifier;

namespace app {

class CSheetMain;

class Termination : public QObject {
    Q_OBJECT
  public:
    // Installs the handlers for SIGTERM and SIGHUP; the previous ones come back on destruction.
    explicit Termination(CSheetMain *sheet, QObject *parent = nullptr);
    ~Termination() override;

    // The signal that ends the program, 0 while none came.
    int Signal() const { return signal_; }

  private:
    void OnSignal();
    // One step towards the end: aborts the engine's operation or closes the window in front.
    void Unwind();

    CSheetMain *sheet_;
    QSocketNotifier *notifier_ = nullptr;
    QTimer unwind_;
    int signal_ = 0;
    bool aborted_ = false;
};

}  // namespace app
