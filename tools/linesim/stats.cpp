// Formatting of the exit counters.
#include "stats.h"

#include <sstream>

namespace linesim {
namespace {

// Appends one direction's object with no line end, so statsJson can nest it under "ab" or "ba".
// Key order and the absence of spaces matter: the tests search the output for exact runs such as
// "lost_to_cut":500,"cuts":1.
void json(std::ostringstream &out, const Line &line) {
    const LineCounters &c = line.counters();
    // The queued figure comes from the line itself, not its counters: ten bytes into a line cut
    // after four give 6 lost and 4 queued.
    out << "{\"bytes_in\":" << c.bytesIn << ",\"bytes_out\":" << c.bytesOut << ",\"flipped\":" << c.flipped
        << ",\"dropped\":" << c.dropped << ",\"repeated\":" << c.repeated
        << ",\"lost_to_cut\":" << c.lostToCut << ",\"cuts\":" << c.cuts << ",\"queued\":" << line.queued()
        << "}";
}

// Ends its own line, so statsText needs no separator between the two calls.
void text(std::ostringstream &out, const char *name, const Line &line) {
    const LineCounters &c = line.counters();
    out << "linesim: " << name << ": " << c.bytesIn << " bytes in, " << c.bytesOut << " bytes out, "
        << c.flipped << " flipped, " << c.dropped << " dropped, " << c.repeated << " repeated, "
        << c.lostToCut << " lost to cuts (" << c.cuts << " cuts), " << line.queued() << " still queued\n";
}

}  // namespace

std::string statsJson(const Line &ab, const Line &ba) {
    std::ostringstream out;
    out << "{\"ab\":";
    json(out, ab);
    out << ",\"ba\":";
    json(out, ba);
    out << "}\n";
    return out.str();
}

std::string statsText(const Line &ab, const Line &ba) {
    std::ostringstream out;
    text(out, "A to B", ab);
    text(out, "B to A", ba);
    return out.str();
}

}  // namespace linesim
