// The main window: a tabbed sheet with the Install and Uninstall pages. It owns the session with
// the engine (opened when the window initialises, closed when it is destroyed), the settings
// fields, the set-up wizard that links a target, the progress dialog of long operations and the
// one presenter of failed engine calls.
#pragma once

#include "Settings.h"

#include <corinstl.h>

#include <QDialog>
#include <QMessageBox>
#include <QStringList>
#include <memory>

class QTabWidget;
class QToolButton;

namespace app {

class CDlgProgress;
class CPageInst;
class CPageRemv;
class SingleInstance;

// The result code of an engine error number.
constexpr CiResult EngineError(unsigned number) {
    return CI_ERROR_BASE | number;
}
inline constexpr CiResult kAborted = EngineError(2029);
inline constexpr CiResult kConnectionLost = EngineError(1017);
inline constexpr CiResult kDriveNotAvailable = EngineError(1039);
// Port character of auto-detect.
inline constexpr char kAutoDetect = static_cast<char>(0xFF);

// Keeps a message box's own line breaks: no wrapping on top of them while every line fits.
void KeepLines(QMessageBox *box);

class CSheetMain : public QDialog, public Settings {
    Q_OBJECT
  public:
    // appName: the executable's base name (message box caption, single-instance files).
    explicit CSheetMain(const QString &appName, QWidget *parent = nullptr);
    ~CSheetMain() override;

    void AddPages(CPageInst *inst, CPageRemv *remv);
    CPageInst *PageInst() const { return inst_; }
    CPageRemv *PageRemv() const { return remv_; }
    QTabWidget *Tabs() const { return tabs_; }
    CDlgProgress *Progress() const { return progress_; }
    QToolButton *MenuButton() const { return menuButton_; }
    const QString &AppName() const { return appName_; }

    bool ready = false;
    bool linked = false;
    uint32_t freeBytes = 0;
    bool freeKnown = false;

    // Start-up of the window: progress dialog, single-instance marker, engine session, set-up.
    // Closes the window with 2 when the engine does not start or no target gets linked.
    void OnInitDialog();

    // Shows at most one message box for a failed engine result; true when it was 0.
    bool ReportResult(CiResult result);
    // Begins (active, no event), ends (not active) or forwards a callback of a long operation.
    int ProgressControl(bool active, bool statusEvent, bool errorEvent, unsigned title);

    bool RunSetup(bool settingsFirst, bool keepTarget);
    bool SelectTarget(TargetKind kind, bool force, bool *exit);
    bool LinkTarget(bool showUi, TargetKind kind, char drive, char port, int baudRate);
    CiResult FindCardDrive(char port, int baudRate);
    char NextHandheldDrive(bool mainRange, const char *drives, char previous) const;

    // Ends the window with a result (57665 = program end from a page).
    void EndDialog(int result);
    // A message box over the active modal window, captioned with the program's name (as the main
    // window's). With a help
    // context the box has a Help button, and F1, that open that help page and leave the box open.
    QMessageBox::StandardButton ShowMessage(const QString &text, QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton = QMessageBox::NoButton,
                                            QMessageBox::Icon icon = QMessageBox::Warning,
                                            unsigned helpContext = 0);
    void ShowAbout();
    // Brings the window to the front (a second copy asked for it).
    void RaiseWindow();
    // Raise and open requests of later copies come from marker (the single-instance lock).
    void ListenTo(SingleInstance *marker);
    // Shows the Install page on the folder of the package files or folder, those packages ticked;
    // before the window is ready the request waits for it.
    void OpenPaths(const QStringList &paths);

  signals:
    void raisedByOtherCopy();

  protected:
    void done(int result) override;

  private:
    void OnDestroy();
    void OnTabChanged(int index);

    QString appName_;
    QTabWidget *tabs_ = nullptr;
    QToolButton *menuButton_ = nullptr;
    CDlgProgress *progress_ = nullptr;
    CPageInst *inst_ = nullptr;
    CPageRemv *remv_ = nullptr;
    QStringList pendingOpen_;
    bool destroyed_ = false;
};

}  // namespace app
