// Text lines of the trace (see trace.h).
#include "trace.h"

namespace linesim {

Trace::Trace(std::FILE *out, std::chrono::steady_clock::time_point epoch) : out_(out), epoch_(epoch) {}

// Starts a line and leaves it open for the caller to finish. It does not test out_, so callers
// must return on null first.
void Trace::stamp(const char *direction) {
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - epoch_;
    std::fprintf(out_, "%10.6f %s ", t.count(), direction);
    pending_ = true;
}

void Trace::fault(const char *direction, const char *kind, std::uint64_t offset, std::uint8_t before,
                  std::uint8_t after) {
    if (out_ == nullptr)
        return;
    stamp(direction);
    // The cast makes the offset match %llu wherever std::uint64_t is a different integer type.
    std::fprintf(out_, "%s at %llu: %02x -> %02x\n", kind, static_cast<unsigned long long>(offset), before,
                 after);
}

void Trace::event(const char *direction, const std::string &what) {
    if (out_ == nullptr)
        return;
    stamp(direction);
    std::fprintf(out_, "%s\n", what.c_str());
}

void Trace::delivered(const char *direction, std::span<const std::uint8_t> bytes) {
    if (out_ == nullptr || bytes.empty())
        return;
    stamp(direction);
    std::fprintf(out_, "out %zu:", bytes.size());
    // Breaks after every 32nd byte, but only when more follow: 32 bytes stay on one line, 33 put
    // the last on a second. The indent is as wide as the time and a two-letter direction.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        std::fprintf(out_, i % 32 == 31 && i + 1 < bytes.size() ? " %02x\n              " : " %02x",
                     bytes[i]);
    std::fputc('\n', out_);
}

void Trace::flush() {
    // Without a new stamp since the last flush there is nothing to hand over, so repeated calls
    // cost nothing.
    if (out_ != nullptr && pending_) {
        std::fflush(out_);
        pending_ = false;
    }
}

}  // namespace linesim
