// console.h - where a command writes, and how.
#ifndef QUILLO_CONSOLE_H
#define QUILLO_CONSOLE_H

#include <ostream>

namespace quillo {

struct Console {
    std::ostream &out;      // results
    std::ostream &err;      // failures, warnings, progress
    bool verbose = false;   // every status report, module and line of failures (-v)
    bool trace = false;     // the link library's trace as well (-vv)
    bool quiet = false;     // results and failures only: no progress, no step lines (-q)
    bool terminal = false;  // err is a terminal: draw a progress bar instead of plain lines
};

// Exit codes of the commands; the table of --help and the man page lists them.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,      // an engine call failed, or the work was only partly done
    kExitUsage = 2,        // bad arguments, an unknown command, a package file that is missing
    kExitNoSpace = 3,      // the packages do not fit on the target (also for a dry run)
    kExitDoctor = 4,       // quillo doctor found something wrong
    kExitSignalBase = 128  // ended by signal n (SIGINT 130, SIGHUP 129, SIGTERM 143): 128 + n
};
inline constexpr int kExitInterrupted = kExitSignalBase + 2;

// The exit-code table as --help shows it.
inline constexpr const char *kExitCodeHelp =
    "Exit codes:\n"
    "  0    success (a dry run that fits)\n"
    "  1    an operation failed, or was only partly done\n"
    "  2    bad arguments, an unknown command, a missing package file\n"
    "  3    the packages do not fit on the target (also for --dry-run)\n"
    "  4    quillo doctor found a problem\n"
    "  128+n  ended by signal n: 129 SIGHUP, 130 SIGINT (Ctrl-C), 143 SIGTERM";

}  // namespace quillo

#endif  // QUILLO_CONSOLE_H
