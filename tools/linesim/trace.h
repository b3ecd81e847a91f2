// An optional log of what happens on the line, with times since the simulator started: each
// fault with its offset and the byte before and after, cuts and restores, and every byte
// delivered. It shows why a peer misread something.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace linesim {

class Trace {
  public:
    // Writes to `out` (not owned); null makes every call a no-op.
    Trace(std::FILE *out, std::chrono::steady_clock::time_point epoch);

    void fault(const char *direction, const char *kind, std::uint64_t offset, std::uint8_t before,
               std::uint8_t after);
    void event(const char *direction, const std::string &what);
    void delivered(const char *direction, std::span<const std::uint8_t> bytes);

    // Hands what was written to the system, so that the log is current while the loop waits.
    void flush();

  private:
    void stamp(const char *direction);

    std::FILE *out_;
    std::chrono::steady_clock::time_point epoch_;
    bool pending_ = false;
};

}  // namespace linesim
