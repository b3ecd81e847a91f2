// console.h - where a command writes, and how.
#ifndef QUILLO_CONSOLE_H
#define QUILLO_CONSOLE_H

#include <ostream>

namespace quillo {

struct Console {
    std::ostream &out;     // results
    std::ostream &err;     // failures, warnings, progress
    bool verbose = false;  // every status report, module and line of failures
    bool terminal = false; // err is a terminal: draw a progress bar instead of plain lines
};

// Exit codes of the commands.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,     // an engine call failed, or the work was only partly done
    kExitUsage = 2,       // bad arguments
    kExitInterrupted = 130,
};

} // namespace quillo

#endif // QUILLO_CONSOLE_H
