// Main window: engine session, result presenter, progress control and the set-up wizard.
#include "CSheetMain.h"

#include "AppTexts.h"
#include "CDlgProgress.h"
#include "CPageInst.h"
#include "CPageRemv.h"
#include "DeviceMaps.h"
#include "Dialogs.h"
#include "DriveSearch.h"
#include "EngineDetail.h"
#include "HelpWindow.h"
#include "MessageFormat.h"
#include "Modality.h"
#include "RadioFocus.h"
#include "Resources.h"
#include "SingleInstance.h"
#include "WaitCursor.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <utility>

namespace app {
namespace {

// The engine's callbacks: the user value is the main window.
void StatusCallback(uintptr_t user) {
    // The user value is the sheet that ProgressControl registered. The call leads back there as a
    // status event, which is passed on to the progress dialog.
    if (user)
        reinterpret_cast<CSheetMain *>(user)->ProgressControl(true, true, false, 0);
}

void ErrorCallback(uintptr_t user) {
    if (user)
        reinterpret_cast<CSheetMain *>(user)->ProgressControl(true, false, true, 0);
}

bool ValidPort(char port) {
    return (port >= '1' && port <= '9') || port == kAutoDetect;
}

}  // namespace

CSheetMain::CSheetMain(const QString &appName, QWidget *parent) : QDialog(parent), appName_(appName) {
    InitResources();
    setObjectName(QStringLiteral("CSheetMain"));
    MakeWindowModal(this);
    InstallRadioFocusRule();
    setWindowTitle(Text(107));
    setWindowIcon(QIcon(QStringLiteral(":/icons/quillo.png")));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    auto *layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("tabs"));
    layout->addWidget(tabs_);
    // The window manager's menu cannot take our entry: the About item sits in the menu of a
    // button at the right end of the tab row.
    menuButton_ = new QToolButton(tabs_);
    menuButton_->setObjectName(QStringLiteral("menuButton"));
    menuButton_->setIcon(QIcon(QStringLiteral(":/icons/quillo.png")));
    menuButton_->setAutoRaise(true);
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(menuButton_);
    menuButton_->setMenu(menu);
    tabs_->setCornerWidget(menuButton_, Qt::TopRightCorner);
    // A child of the sheet, so Qt deletes it along with the window. OnInitDialog calls its Create
    // before the first link attempt can need it.
    progress_ = new CDlgProgress(this);
    // F1 opens the help page of the page shown.
    auto *f1 = new QShortcut(QKeySequence::HelpContents, this);
    connect(f1, &QShortcut::activated, this,
            [this] { ShowHelp(HelpContext(tabs_->currentIndex() == 1 ? 134 : 133)); });
    connect(tabs_, &QTabWidget::currentChanged, this, &CSheetMain::OnTabChanged);
}

CSheetMain::~CSheetMain() = default;

// The pointers are set before addTab, because adding the first tab raises currentChanged and so
// calls OnTabChanged. The order matters too: index 0 for Install and 1 for Uninstall are relied on
// in several methods here.
void CSheetMain::AddPages(CPageInst *inst, CPageRemv *remv) {
    inst_ = inst;
    remv_ = remv;
    tabs_->addTab(inst, Text(kInstCaption));
    tabs_->addTab(remv, Text(kRemvCaption));
}

// The page coming to the front refreshes itself, since the other one may have changed the target,
// the installed packages or what is included.
void CSheetMain::OnTabChanged(int index) {
    if (index == 0 && inst_)
        inst_->OnSetActive();
    if (index == 1 && remv_)
        remv_->OnSetActive();
}

void CSheetMain::OnInitDialog() {
    progress_->Create();
    // Declared outside the block so that the wait cursor is gone before RunSetup opens its
    // dialogs.
    bool started;
    {
        WaitCursor wait;
        show();
        const QString about = Text(101);
        if (!about.isEmpty()) {
            QMenu *menu = menuButton_->menu();
            menu->clear();
            menu->addSeparator();
            QAction *action = menu->addAction(about, this, &CSheetMain::ShowAbout);
            action->setObjectName(QStringLiteral("about"));
        }
        // Robust mode stays off unless the settings turn it on ([Link] Robust=1).
        started = ReportResult(CiInit(0, robustLink ? 0 : 1, nullptr, nullptr, nullptr, 0, nullptr, 0));
    }
    // The order is engine, then link, then ready. The pages do nothing on activation until ready
    // is set, so it has to come before the first tab is activated.
    if (started && RunSetup(false, false)) {
        ready = true;
        // Setting the index it already has raises no signal, so in that case the page is activated
        // directly.
        if (tabs_->currentIndex() != 0)
            tabs_->setCurrentIndex(0);
        else if (inst_)
            inst_->OnSetActive();
        // The queue is emptied before the call, because OpenPaths may add the same paths again if
        // a dialog is in front. Without the exchange they would be queued twice.
        if (!pendingOpen_.isEmpty())
            OpenPaths(std::exchange(pendingOpen_, {}));
        return;
    }
    // The window may have been closed while the wizard was open, and then done() has already run.
    if (!destroyed_)
        EndDialog(kResultCancel);
}

void CSheetMain::RaiseWindow() {
    // Before the main window shows (welcome dialog, wizard), the dialog in front is raised.
    QWidget *front = isVisible() ? this : QApplication::activeModalWidget();
    // A modal dialog blocks the window beneath it, so the dialog is raised if there is one. During
    // the welcome dialog the main window is hidden and the dialog is the only candidate; with
    // neither, nothing is raised but the signal is still sent.
    if (QWidget *modal = QApplication::activeModalWidget(); modal && modal->isVisible())
        front = modal;
    if (front) {
        if (front->isMinimized())
            front->showNormal();
        front->raise();
        front->activateWindow();
    }
    emit raisedByOtherCopy();
}

void CSheetMain::ListenTo(SingleInstance *marker) {
    connect(marker, &SingleInstance::raiseRequested, this, &CSheetMain::RaiseWindow);
    connect(marker, &SingleInstance::openRequested, this, &CSheetMain::OpenPaths);
}

void CSheetMain::OpenPaths(const QStringList &paths) {
    // The sheet itself runs through exec(), so it is the active modal widget unless another dialog
    // lies over it. Opening packages beneath such a dialog would change rows it may depend on.
    if (!ready || !inst_ || QApplication::activeModalWidget() != this) {
        // Not now: at the end of start-up, or once the dialog in front is gone.
        pendingOpen_ += paths;
        // Once ready, the queue is tried again every 200 ms until the dialog has gone. Several
        // timers can be pending; the first that runs takes the whole queue and the others find it
        // empty. Before ready no timer is needed, as OnInitDialog empties the queue.
        if (ready)
            QTimer::singleShot(200, this, [this] {
                if (!pendingOpen_.isEmpty())
                    OpenPaths(std::exchange(pendingOpen_, {}));
            });
        return;
    }
    // Switching first activates the page, which loads its folder if needed, so OpenPackages works
    // on rows that are up to date.
    if (tabs_->currentIndex() != 0)
        tabs_->setCurrentIndex(0);
    inst_->OpenPackages(paths);
}

void CSheetMain::ShowAbout() {
    CDlgAbout about(this);
    about.exec();
}

void CSheetMain::EndDialog(int result) {
    done(result);
}

// QDialog's accept, reject and close button end up here as well, so the engine session is closed
// before exec() returns, whichever way the window ends.
void CSheetMain::done(int result) {
    OnDestroy();
    QDialog::done(result);
}

void CSheetMain::OnDestroy() {
    // Several ways of closing can reach this, but CiExit must run once only.
    if (destroyed_)
        return;
    // Set before CiExit, because reporting a failure opens a message box with its own event loop,
    // in which the window could be closed again. The loop in RunSetup also watches this flag to
    // stop.
    destroyed_ = true;
    ready = false;
    ReportResult(CiExit(0));
    linked = false;
    CloseHelp();
}

void KeepLines(QMessageBox *box) {
    // The texts break their lines themselves; the box's own wrapping on top of that left single
    // words on lines of their own. Lines that fit the screen are kept as they are; a text with a
    // longer line (a long path) still wraps at word boundaries.
    auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    // The label is found by a name internal to Qt. Where it does not exist, the box simply keeps
    // its own wrapping.
    if (!label)
        return;
    // The box never grows past this width (the message box's own bound), less its icon and margins.
    const QScreen *screen = box->screen();
    const int screenWidth = screen ? screen->availableGeometry().width() : 1024;
    // A screen 1920 wide gives min(1440, 1000) - 120 = 880; one of 1280 gives 800 - 120 = 680; one
    // of 1024 gives 904.
    const int limit = (screenWidth <= 1024 ? screenWidth : std::min(screenWidth - 480, 1000)) - 120;
    int widest = 0;
    for (const QString &line : box->text().split(u'\n'))
        widest = std::max(widest, label->fontMetrics().horizontalAdvance(line));
    // A label as wide as its widest line: the box's word wrap then breaks no line.
    if (widest <= limit)
        label->setMinimumWidth(widest + 2);
}

QMessageBox::StandardButton CSheetMain::ShowMessage(const QString &text, QMessageBox::StandardButtons buttons,
                                                    QMessageBox::StandardButton defaultButton,
                                                    QMessageBox::Icon icon, unsigned helpContext) {
    // The box must belong to the dialog in front. With the main window as parent it could lie
    // beneath a modal dialog that blocks it.
    QWidget *parent = QApplication::activeModalWidget();
    if (!parent || !parent->isVisible())
        parent = this;
    // The program's name as the main window shows it, not the executable's file name.
    QMessageBox box(icon, Text(107), ForDisplay(text), buttons, parent);
    box.setObjectName(QStringLiteral("message"));
    MakeWindowModal(&box);
    // Package titles, item paths and the handheld's texts are shown as they are, never as markup.
    box.setTextFormat(Qt::PlainText);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    KeepLines(&box);
    if (helpContext != 0) {
        QPushButton *help = box.addButton(Text(kButtonHelp), QMessageBox::HelpRole);
        help->setObjectName(QStringLiteral("help"));
        // Help answers nothing: the button no longer ends the box.
        help->disconnect();
        connect(help, &QPushButton::clicked, &box, [helpContext] { ShowHelp(helpContext); });
        auto *f1 = new QShortcut(QKeySequence::HelpContents, &box);
        connect(f1, &QShortcut::activated, &box, [helpContext] { ShowHelp(helpContext); });
    }
    // The normal cursor over the box; a wait cursor in force comes back afterwards.
    QApplication::setOverrideCursor(Qt::ArrowCursor);
    // Blocks until answered, while timers and signals go on running. The override cursor set above
    // is a stack entry, so it has to be restored exactly once afterwards.
    const int answer = box.exec();
    QApplication::restoreOverrideCursor();
    return static_cast<QMessageBox::StandardButton>(answer);
}

// Returns true for success, so calls can be used directly as conditions. The result only tells
// whether there was an error; the text comes from the engine's error detail. If that gives no
// text, no box appears, but the answer is still false.
bool CSheetMain::ReportResult(CiResult result) {
    if (result == 0)
        return true;
    const QString text = ResultMessageText(RootErrorDetail(), targetKind);
    if (!text.isEmpty())
        ShowMessage(text, QMessageBox::Ok);
    return false;
}

// Has three uses. Active without an event starts the display by registering the callbacks; active
// with an event passes it to the progress dialog; not active finishes the dialog and removes both
// callbacks. A title of 0 leaves the caption alone.
int CSheetMain::ProgressControl(bool active, bool statusEvent, bool errorEvent, unsigned title) {
    if (title != 0) {
        if (auto caption = MessageText(title))
            progress_->setWindowTitle(*caption);
    }
    if (!active) {
        progress_->Finish();
        CiRegClbkRc(nullptr, 0, 0, 1, 0);
        CiRegClbkRc(nullptr, 1, 0, 0, 0);
    } else if (!statusEvent && !errorEvent) {
        // The two kinds take the user value in different places: last for status (kind 0), third
        // for errors (kind 1). In the wrong place the callback would receive 0 and ignore the
        // event.
        CiRegClbkRc(StatusCallback, 0, 0, 1, reinterpret_cast<uintptr_t>(this));
        CiRegClbkRc(ErrorCallback, 1, reinterpret_cast<uintptr_t>(this), 0, 0);
    } else {
        progress_->OnStatus(errorEvent, targetKind != TargetKind::CardDrive);
    }
    return 0;
}

char CSheetMain::NextHandheldDrive(bool mainRange, const char *drives, char previous) const {
    // The app:: prefix is needed: without it the name would find this member function, which hides
    // the free one.
    return app::NextHandheldDrive(mainRange, drives, previous, driveSearch);
}

// Expects the handheld to be linked on the port already, because the engine is asked for its
// drives. Each candidate letter is tried by linking it, so on success the card's drive is the one
// left linked. A null list counts as empty.
CiResult CSheetMain::FindCardDrive(char port, int baudRate) {
    WaitCursor wait;
    const char *list = nullptr;
    const uint32_t rate = static_cast<uint32_t>(baudRate);
    CiResult result = CiTrgList(1, 1, &list, rate);
    if (result != 0)
        return result;
    // The engine's list lives only until its next listing.
    const std::string drives = list ? list : "";
    return SearchCardDrive(
        drives.c_str(), driveSearch, [&](char letter) { return CiTrgLink(port, letter, 0, 0, rate); },
        kAborted);
}

// Settings are stored only after success: a failed attempt leaves kind, drive, port and rate as
// they were, but clears linked. Values that are out of range are refused first and do not touch an
// existing link. With showUi false neither progress nor messages appear.
bool CSheetMain::LinkTarget(bool showUi, TargetKind kind, char drive, char port, int baudRate) {
    if (kind == TargetKind::None)
        return false;
    if (kind == TargetKind::CardDrive && !(drive >= 'A' && drive <= 'Z'))
        return false;
    if (kind != TargetKind::CardDrive && !ValidPort(port))
        return false;
    const uint32_t rate = static_cast<uint32_t>(baudRate);
    bool ok = false;
    {
        WaitCursor wait;
        if (kind == TargetKind::CardDrive) {
            linked = false;
            const CiResult r = CiTrgLink(drive, 0, 0, 0, rate);
            ok = r == 0;
            if (ok)
                localDrive = drive;
            else if (showUi)
                ReportResult(r);
        } else {
            if (showUi)
                ProgressControl(true, false, false, 127);
            linked = false;
            CiResult r = 0;
            // Holds the port that really answered. If the search finds the handheld on '3',
            // portChar becomes '3' and the next link goes straight there instead of searching
            // again.
            char answered = port;
            if (port == kAutoDetect) {
                const char *list = nullptr;
                r = CiTrgList(1, 0, &list, rate);
                if (r == 0) {
                    // The engine's list lives only until its next listing.
                    const std::string ports = list ? list : "";
                    r = SearchPort(
                        ports.c_str(), [&](char c) { return CiTrgLink(c, 0, 0, 0, rate); }, kAborted,
                        &answered);
                }
            } else {
                r = CiTrgLink(port, 0, 0, 0, rate);
            }
            bool noCard = false;
            if (r == 0 && kind == TargetKind::HandheldCard) {
                // The handheld answered but no card drive could be linked, so the link is undone.
                // Setting r to 1 makes this an ordinary failure, and noCard then picks the text
                // about the card instead of the one about the port.
                if (FindCardDrive(answered, baudRate) != 0) {
                    CiTrgUnlink(1);
                    noCard = true;
                    r = 1;
                }
            } else if (r == 0 && kind == TargetKind::HandheldMain) {
                // The port link may have landed on another drive than the main one wanted, so it
                // is linked again only if the current drive differs. If the drives cannot be
                // listed, the link stands as it is.
                const char *list = nullptr;
                if (CiTrgList(1, 1, &list, rate) == 0) {
                    const std::string drives = list ? list : "";
                    const char d = NextHandheldDrive(true, drives.c_str(), 0);
                    char current = 0;
                    CiTrgGetInfo(&current, nullptr, nullptr, nullptr);
                    if (current != d)
                        r = CiTrgLink(answered, d, 0, 0, rate);
                }
            }
            ok = r == 0;
            if (ok) {
                portChar = answered;
                // An abort is the user's own choice and shows no message.
                baud = baudRate;
            } else if (r != kAborted && showUi) {
                QString text;
                if (noCard)
                    text = Text(126);
                else if (port == kAutoDetect)
                    text = Text(122);
                else {
                    text = FormatText(Text(121), {QString(QLatin1Char(port))});
                    // Only a port named by its digit gets this far, so the subtraction gives its
                    // number: '3' becomes 3.
                    const QString hint = PortAccessHint(port - '0');
                    if (!hint.isEmpty())
                        text += QStringLiteral("\n\n") + hint;
                }
                ShowMessage(text, QMessageBox::Ok);
            }
        }
    }
    if (showUi)
        ProgressControl(false, false, false, 0);
    if (ok) {
        // Free space belongs to the target, so the old figure cannot be used for the new one.
        freeKnown = false;
        targetKind = kind;
        settingsDirty = true;
        linked = true;
    }
    return linked;
}

// settingsFirst shows the port or drive dialog before the first attempt; keepTarget leaves out the
// question for the kind. At start-up both are false: the saved target is tried at once, and if it
// links no dialog appears. If not, the Target dialog comes first, then the connect dialog for a
// handheld, another attempt, and the port or drive dialog after each failure.
bool CSheetMain::RunSetup(bool settingsFirst, bool keepTarget) {
    TargetKind kind = targetKind;
    char drive = localDrive, port = portChar;
    int rate = baud;
    bool askTarget = !keepTarget;
    bool skipLink = settingsFirst;
    bool connectShown = false;
    {
        WaitCursor wait;
        CiTrgUnlink(1);
        linked = false;
    }
    auto report = [this](uint32_t r) { return ReportResult(r); };
    for (;;) {
        // Without a valid kind there is nothing to link, nor a port or drive to ask for.
        if (kind == TargetKind::None)
            askTarget = true;
        // Shown once at most, and only when the kind is settled and is a handheld; a card drive
        // needs no cable.
        if (!connectShown && !askTarget && kind != TargetKind::CardDrive) {
            CDlgConnect connect(this);
            connectShown = true;
            if (connect.exec() == kResultExit)
                break;
        }
        if (!skipLink && LinkTarget(true, kind, drive, port, rate))
            break;
        // The attempt is skipped for one round only; the dialogs below set the flag again where
        // needed.
        skipLink = false;
        int result;
        if (askTarget) {
            CDlgTarget target(this);
            result = target.Run(kind);
            // Escape (the dialog's Cancel is hidden) leaves the user in the Target dialog.
            askTarget = result == kResultCancel;
            // After Cancel the kind is not confirmed and must not be linked. With settingsFirst
            // the port or drive is asked for before the attempt.
            skipLink = settingsFirst || askTarget;
        } else if (kind == TargetKind::CardDrive) {
            CDlgDrive drives(this, report);
            result = drives.Run(drive);
            // Cancel goes one step back, to the Target dialog, without trying to link in between.
            if (result == kResultCancel)
                skipLink = askTarget = true;
        } else {
            CDlgPort ports(this, report);
            result = ports.Run(port, rate);
            if (result == kResultCancel)
                skipLink = askTarget = true;
        }
        // destroyed_ covers a window that was closed while a dialog was open; without it the
        // wizard would go on with the engine already shut down.
        if (result == kResultExit || destroyed_)
            break;
    }
    return linked;
}

// Changes the target of a running session and goes back to the old one when the user gives up.
// With force the port or drive dialog comes before the first attempt.
bool CSheetMain::SelectTarget(TargetKind kind, bool force, bool *exit) {
    if (exit)
        *exit = false;
    if (kind == TargetKind::None)
        return false;
    // LinkTarget overwrites these fields when it succeeds, so the old values are saved for the way
    // back and for ending the old session.
    const TargetKind oldKind = targetKind;
    const char oldDrive = localDrive, oldPort = portChar;
    const int oldBaud = baud;
    const bool wasLinked = linked;
    char newDrive = oldDrive, newPort = oldPort;
    int newBaud = oldBaud;
    if (linked) {
        WaitCursor wait;
        CiTrgUnlink(1);
        linked = false;
    }
    int result = kResultOk;
    if (IsHandheld(kind) && !IsHandheld(oldKind)) {
        CDlgConnect connect(this);
        result = connect.exec();
    }
    bool success = false;
    auto report = [this](uint32_t r) { return ReportResult(r); };
    // Each OK in a dialog leads to another attempt with the new values. The loop ends with a link
    // or with an answer other than OK.
    while (result == kResultOk) {
        if (!force && LinkTarget(true, kind, newDrive, newPort, newBaud) && targetKind == kind) {
            success = true;
            break;
        }
        force = false;
        if (kind == TargetKind::CardDrive) {
            CDlgDrive drives(this, report);
            result = drives.Run(newDrive);
        } else {
            // No port is known yet after using only a card drive, so the dialog starts with
            // automatic search.
            if (newPort == 0)
                newPort = kAutoDetect;
            CDlgPort ports(this, report);
            result = ports.Run(newPort, newBaud);
        }
    }
    if (success) {
        // The old handheld is left behind if the port changed or the target is now a card drive.
        // From main memory to card on port '1' it stays the same device, and its session goes on.
        if (wasLinked && IsHandheld(oldKind) && (newPort != oldPort || kind == TargetKind::CardDrive)) {
            WaitCursor wait;
            if (linked) {
                CiTrgUnlink(1);
                linked = false;
            }
            // End the session of the handheld being left before linking the new target again.
            if (LinkTarget(false, oldKind, oldDrive, oldPort, oldBaud)) {
                CiTrgUnlink(0);
                linked = false;
            }
            // Linking the old handheld stored its values in the fields again, so this call
            // restores the new target's settings as well as its link.
            LinkTarget(true, kind, newDrive, newPort, newBaud);
        }
    } else {
        if (exit)
            *exit = result == kResultExit;
        LinkTarget(true, oldKind, oldDrive, oldPort, oldBaud);
    }
    // Catches each path that ended without a link, such as an old target that no longer answers.
    // The wizard then asks for settings first and keeps the kind; if it fails too, exit tells the
    // caller that no target is left.
    if (!linked) {
        const bool relinked = RunSetup(true, true);
        if (exit)
            *exit = !relinked;
    }
    // Tells whether the user went through with the change. Whether the program can go on is
    // reported through exit.
    return result == kResultOk;
}

}  // namespace app
