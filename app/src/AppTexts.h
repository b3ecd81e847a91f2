// The application's texts by number, and the printf-like formatting they use.
//
// Numbers 101-159 are the application's own messages; dialog and page texts have numbers of their
// own from 600 on. Engine message numbers (1000-4070) and platform error texts (5000 + code) come
// from the shared table of the texts library. One lookup serves them all: ours first, then the
// shared one.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace app {

// Numbers of the dialog and page texts (the message numbers are used as plain numbers).
enum DialogText : unsigned {
    kWelcomeTitle = 600,  // "Quillo Install Manager"
    kWelcomeBold,         // "Welcome to Install Manager!"
    kWelcomeLine1,
    kWelcomeLine2,
    kButtonOk,
    kButtonExit,       // welcome dialog's "Exit"
    kButtonExitAccel,  // "E&xit"
    kButtonCancel,
    kButtonHelp,
    kAboutCaption,
    kAboutVersion,
    kTargetCaption,
    kTargetPrompt,
    kDestMain,   // "Quillo Main Memory"
    kDestCard,   // "Memory Card in Quillo"
    kDestLocal,  // "Memory Card in Computer Card Drive"
    kSettingsCaption,
    kPortStep1,
    kPortStep2,
    kPortAutoNote,
    kPortAutoDetect,
    kPortCom,  // "COM %s"
    kDrivePrompt,
    kDriveNoDrive,
    kConnectCaption,
    kConnectTitle,
    kConnectStep1,
    kConnectStep2,
    kConnectStep3,
    kInstCaption,
    kBrowse,
    kTitlesToInstall,
    kDescriptionBox,
    kSpaceRequired,
    kSpaceAvailable,
    kInstallButton,
    kRemvCaption,
    kUninstallFrom,
    kTitlesToUninstall,
    kSelectedTitlesUse,
    kUninstallButton,
    kProgressCaption,
    kDirDirectories,
    kDirPackages,
    kHelpCaption,
    kHelpMissing,      // "There is no help page for this dialog (context %s)."
    kInstallTo,        // "Install to:"
    kSourceDirectory,  // "Source Directory:"
};

// The text of a number, or nothing when no table has it.
std::optional<QString> MessageText(unsigned number);

// The text of a number, or an empty text.
QString Text(unsigned number);

// Fills printf-style conversions (%s, %d, %c, %lu, ...) of fmt in order with args, each argument
// taken as text; "%%" is a percent sign. Conversions without an argument become empty. Never
// interprets an argument as a format.
QString FormatText(const QString &fmt, const QStringList &args);

// Text of a platform error code: string 5000 + code when the code is below 2999 and has a text,
// else text 105 with the number.
QString PlatformErrorText(uint32_t code);

// A tool tip that shows text literally (a tool tip guesses rich text otherwise).
QString PlainToolTip(const QString &text);

// Turns "\r\n" line ends of the texts into the "\n" that widgets expect.
QString ForDisplay(const QString &text);

}  // namespace app
