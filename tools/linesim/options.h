// The simulator's command line: what each direction of the line does, and where counters go.
#pragma once

#include "line.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace linesim {

struct Config {
    LineSettings ab;                             // written on device A, read on device B
    LineSettings ba;                             // written on device B, read on device A
    std::optional<std::uint64_t> cutAfterTotal;  // both directions together
    std::uint64_t seed = 1;
    std::size_t queueBytes = 4096;
    std::string statsFile;       // empty: counters go to stderr
    std::string traceFile;       // empty: no trace
    bool endOnStdinEof = false;  // a parent that dies takes the simulator with it
};

// Parses the command line. Returns the configuration, or nothing with exitCode set when the
// program should end at once (help shown, or an option refused with a message on stderr).
std::optional<Config> parseCommandLine(int argc, char **argv, int &exitCode);

}  // namespace linesim
