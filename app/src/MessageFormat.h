// The texts that the application makes of the engine's error records: the one message of a failed
// call, and the log line of an item that could not be installed or removed.
#pragma once

#include "Settings.h"

#include <QString>
#include <cstdint>

namespace app {

// One error record as the engine's detail getters give it.
struct ErrorDetail {
    uint32_t message = 0;        // engine message number, 0 when the failure is a platform error
    uint32_t platformError = 0;  // platform error code, 0 when none
    uint32_t status = 0;         // status step current at the failure, 0 when none
    QString text1, text2;        // the arguments of the step (and of an error that has its own)
    QString module;
    int line = 0;
};

// The text of message number n with two arguments; empty when n has no text.
QString FormatMessage(unsigned number, const QString &text1, const QString &text2);

// The message box text for a failed call, or empty when nothing is to be shown (an aborted
// operation, or no error at all). The card in the handheld picks the texts that suggest
// reinserting the card.
QString ResultMessageText(const ErrorDetail &root, TargetKind targetKind);

// One line of the message about package files that were left out: the presenter's text for the
// failure, with the file's name added when the text does not name it (the engine names a package
// by its title once the header was read).
QString RejectedPackageText(const QString &text, const QString &file);

// Memory of one operation's log: which package was last reported in use or out of space, and the
// hint appended when the operation ends.
struct FailureMemory {
    QString lastFailedPkg;
    QString hintText;
};

// The log entry for the recent error `recent` (2000, 2031 or 2032; others give nothing) of item
// `item` of package `package`, given the root error. Empty means nothing to log.
QString FormatItemFailure(uint32_t recent, const QString &item, const QString &package,
                          const ErrorDetail &root, FailureMemory &memory);

}  // namespace app
