// The application's own text table and the lookup that falls back to the shared table.
#include "AppTexts.h"

#include <quillo_texts.h>

#include <algorithm>
#include <iterator>

namespace app {
namespace {

// Looks texts up by number and fills in their arguments. A request goes through a binary search of
// the sorted table here, then to the shared table, and comes back as a QString or as nothing.
// Callers usually pass such a text with its arguments to FormatText, and the last helpers adapt
// finished text for tool tips and multi-line widgets. The table is constant and no function keeps
// state, so calls can come in any order.
struct Entry {
    // The search key. Dialog rows use the enumerators of DialogText, so they follow when the enum
    // is renumbered, but their order here must still match it.
    unsigned number;
    // A UTF-8 literal, decoded at lookup. Conversions such as %s stay in it until FormatText
    // replaces them.
    const char *text;
};

// Sorted by number.
constexpr Entry kTexts[] = {
    {101, "&About Install..."},
    {104, "Unknown Installer DLL error #%d."},
    {105, "Unknown Windows error in Installer DLL (#%d)."},
    {106, "Error: %s\nwhile %s"},
    {107, "Quillo Install Manager"},
    {108, "Source Directory"},
    {109, "Package Files (*.tpk)|*.tpk;*.tpx||"},
    {110, "%luk bytes"},
    {111, "Installing:"},
    {112, "Uninstalling:"},
    {113, "Installing:\tUpdating ITL file"},
    {114, "Uninstalling:\tUpdating ITL file"},
    {115, "Installing:\t%s"},
    {116, "Uninstalling:\t%s"},
    {117, "Installing:\t%s\nItem:\t\t%s"},
    {118, "Uninstalling:\t%s\nItem:\t\t%s"},
    {119, "Attempting to connect to Quillo on %s at %s baud."},
    {120, "Reading ITL file"},
    {121, "Could not establish connection with Quillo on COM%c."},
    {122, "Was not able to locate an Quillo on any available port."},
    {123, "  <partial>"},
    {124, "Installation was cancelled - some items may be only partially installed."},
    {125, "Uninstall was cancelled - some items may be left partially installed."},
    {126, "Could not locate a usable memory card in your Quillo."},
    {127, "Connecting..."},
    {128, "Installing..."},
    {129, "Uninstalling..."},
    {130, "OK"},
    {131, "Cancel"},
    {132, "The target's ITL file is corrupt.  An attempt will be made to repair it."},
    {134, "%s could not be installed, there is not enough space on your Quillo.\r\n"},
    {135,
     "%s could not be completely uninstalled\r\n    Windows Error: %s\r\n    while attempting to delete "
     "%s.\r\n"},
    {137, "%s is in use and could not be removed\r\n"},
    {138, "%s could not be completely uninstalled\r\n    %s could not be deleted.\r\n"},
    {140,
     "%s could not be completely installed\r\n    Windows Error: %s\r\n    while attempting to create "
     "%s.\r\n"},
    {142, "%s is already in use, and could not be installed\r\n"},
    {143, "%s could not be completely installed\r\n    %s could not be created.\r\n"},
    {144, "%s could not be completely uninstalled\r\n    %s\r\n    while attempting to delete %s.\r\n"},
    {145, "%s could not be completely uninstalled\r\n    %s\r\n    while attempting to delete %s.\r\n"},
    {146, "%s could not be completely installed\r\n    %s\r\n    while attempting to create %s.\r\n"},
    {147, "%s could not be completely installed\r\n    %s\r\n    while attempting to create %s.\r\n"},
    {148,
     "\r\nRe-launch the application on the Quillo and press 'Fn+F3'\r\nto completely exit in-use "
     "applications; then uninstall again."},
    {149, "Computer card drive '%s' is not available.\r\nPlease verify that the card is properly inserted."},
    {150, "Connection Broken.  Check the connections between the Quillo and the PC."},
    {151,
     "Connection Broken.  Try reinserting PCMCIA card into the Quillo\r\nand reconnecting the Quillo to the "
     "PC."},
    {152, "Error: %s"},
    {153, "The TPK file '%s' is invalid and will be ignored."},
    {154,
     "An older package called '%s' is already installed.\r\nWould you like to replace the older "
     "version?\r\n\r\nChoosing 'No' will skip the installation of this package."},
    {155,
     "A different package called '%s' is already installed.\r\nWould you like to remove it?\r\n\r\nChoose "
     "'No' to keep both packages."},
    {156,
     "A package called '%s' is already installed and contains some items\r\nwhich are newer, it will NOT be "
     "replaced.\r\nIf you wish to replace these newer items you must first remove the installed\r\npackage "
     "by using the 'uninstall' function."},
    {157, "Computer card drive is not available.\r\nPlease verify that the card is properly inserted."},
    {158, "Error communicating with the Quillo.  Check the connections between the Quillo and the PC."},
    {159,
     "Error communicating with the Quillo.  Try reinserting PCMCIA card\r\nand reconnecting the Quillo to "
     "the PC."},
    {kWelcomeTitle, "Quillo Install Manager"},
    {kWelcomeBold, "Welcome to Install Manager!"},
    {kWelcomeLine1, "Install Manager lets you add and remove software from your Quillo."},
    {kWelcomeLine2, "To begin using Install Manager, click OK."},
    {kButtonOk, "OK"},
    {kButtonExit, "Exit"},
    {kButtonExitAccel, "E&xit"},
    {kButtonCancel, "Cancel"},
    {kButtonHelp, "&Help"},
    {kAboutCaption, "About Install"},
    {kAboutVersion, "Version 2.0"},
    {kTargetCaption, "Target"},
    {kTargetPrompt, "Select the location for Quillo software:"},
    {kDestMain, "Quillo Main Memory"},
    {kDestCard, "Memory Card in Quillo"},
    {kDestLocal, "Memory Card in Computer Card Drive"},
    {kSettingsCaption, "Settings"},
    {kPortStep1, "Connect the cable between your PC and your Quillo."},
    {kPortStep2, "Choose the PC serial port the cable is connected to, or use Auto-detect."},
    {kPortAutoNote, "Auto-detect may take a few moments."},
    {kPortAutoDetect, "Auto-detect the serial port"},
    {kPortCom, "COM %s"},
    {kDrivePrompt, "Select the drive letter of your computer's memory card drive."},
    {kDriveNoDrive, "If you don't have a memory card drive in your PC, click Cancel."},
    {kConnectCaption, "Connect"},
    {kConnectTitle, "Set up the Quillo"},
    {kConnectStep1, "From the Quillo Home Screen, launch the Transfer application by tapping its icon."},
    {kConnectStep2, "In the Transfer application, tap PC."},
    {kConnectStep3, "Tap Connect."},
    {kInstCaption, "Install"},
    {kBrowse, "&Browse..."},
    {kTitlesToInstall, "&Titles to Install:"},
    {kDescriptionBox, "Description of Selected Application"},
    {kSpaceRequired, "Space Required:"},
    {kSpaceAvailable, "Space Available:"},
    {kInstallButton, "&Install"},
    {kRemvCaption, "Uninstall"},
    {kUninstallFrom, "Uninstall from:"},
    {kTitlesToUninstall, "&Titles to Uninstall:"},
    {kSelectedTitlesUse, "Selected Titles Use:"},
    {kUninstallButton, "&Uninstall"},
    {kProgressCaption, "Install:"},
    {kDirDirectories, "&Directories:"},
    {kDirPackages, "Packages:"},
    {kHelpCaption, "Install Manager Help"},
    {kHelpMissing, "There is no help page for this dialog (help context %s)."},
    {kInstallTo, "Install to:"},
    {kSourceDirectory, "Source Directory:"},
};

// The binary search in MessageText needs ascending numbers; a misplaced row stops the build here.
// Two rows with the same number would pass this check, and the search would then find only the
// first.
static_assert(std::is_sorted(std::begin(kTexts), std::end(kTexts),
                             [](const Entry &a, const Entry &b) { return a.number < b.number; }));

}  // namespace

// The order of the two lookups lets a number in this table hide the same number in the shared one.
std::optional<QString> MessageText(unsigned number) {
    // Finds the first row whose number isn't below the one asked for, which need not be a match:
    // 133 has no row and lands on 134.
    auto it = std::lower_bound(std::begin(kTexts), std::end(kTexts), number,
                               [](const Entry &e, unsigned n) { return e.number < n; });
    // The end test comes first because a number above the last row yields the end iterator, which
    // must not be dereferenced.
    if (it != std::end(kTexts) && it->number == number)
        return QString::fromUtf8(it->text);
    if (const char *shared = QuilloMessageText(number))
        return QString::fromUtf8(shared);
    return std::nullopt;
}

// An unknown number and a text that is really empty look alike here; a caller that must tell them
// apart uses MessageText.
QString Text(unsigned number) {
    return MessageText(number).value_or(QString());
}

// Works in one pass over fmt. Arguments go straight to the output and are not scanned again, so a
// percent sign in a file name stays as it is. "%d%%" with "50" gives "50%".
QString FormatText(const QString &fmt, const QStringList &args) {
    QString out;
    out.reserve(fmt.size() + 32);
    // Index of the next argument. It advances for each conversion, even when args has run out;
    // surplus arguments are ignored.
    qsizetype next = 0;
    for (qsizetype i = 0; i < fmt.size(); ++i) {
        QChar c = fmt[i];
        // A percent sign at the very end has no conversion letter to go with it and is copied like
        // ordinary text.
        if (c != u'%' || i + 1 >= fmt.size()) {
            out += c;
            continue;
        }
        if (fmt[i + 1] == u'%') {
            out += u'%';
            // Steps over the second percent sign, which would otherwise start a conversion of its
            // own.
            ++i;
            continue;
        }
        // Skip flags, width, precision and length up to the conversion letter.
        qsizetype j = i + 1;
        while (j < fmt.size() && QString("-+ #0123456789.lhLzjt").contains(fmt[j])) ++j;
        // No letter follows, so this was no conversion: only the percent sign is written, and the
        // skipped characters are read again as ordinary text. "5% (" therefore comes out
        // unchanged.
        if (j >= fmt.size() || !fmt[j].isLetter()) {
            out += c;
            continue;
        }
        if (next < args.size())
            out += args[next];
        ++next;
        // Resumes after the conversion letter. In "%luk bytes" the scan skips l and stops at u, so
        // "12" gives "12k bytes".
        i = j;
    }
    return out;
}

QString PlatformErrorText(uint32_t code) {
    // The limit also keeps the sum below from wrapping round: 4294962397 + 5000 would come out as
    // 101 in 32 bits and fetch a menu text.
    if (code < 2999) {
        if (auto text = MessageText(5000 + code))
            return *text;
    }
    // Reached for large codes and for small ones without a text, so the user at least sees the
    // number: 3000 ends in "(#3000)."
    return FormatText(Text(105), {QString::number(code)});
}

QString PlainToolTip(const QString &text) {
    // An empty tool tip means no tool tip to Qt; wrapped in markup it would no longer be empty.
    if (text.isEmpty())
        return text;
    // Escaping turns "<b>" into "&lt;b&gt;", so it shows as typed, and the pre style keeps line
    // breaks and runs of spaces that rich text would fold together.
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QString ForDisplay(const QString &text) {
    QString out = text;
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // A carriage return on its own is dropped without becoming a line break: "a\rb" gives "ab".
    out.remove(u'\r');
    return out;
}

}  // namespace app
