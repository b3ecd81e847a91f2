// The counters the simulator reports on exit.
#pragma once

#include "line.h"

#include <string>

namespace linesim {

// {"ab":{...},"ba":{...}} with the counters of each direction and the bytes still queued.
std::string statsJson(const Line &ab, const Line &ba);

// The same counters as two lines of text.
std::string statsText(const Line &ab, const Line &ba);

}  // namespace linesim
