// Which bytes of one direction get damaged. Every decision is a pure function of the seed, the
// direction and the byte's offset in the writer's stream, so a run is reproducible however the
// bytes happen to be chunked by the kernel.
#pragma once

#include <cstdint>
#include <set>

namespace linesim {

struct FaultSettings {
    double flipRate = 0.0;                             // probability per byte of one flipped bit
    double dropRate = 0.0;                             // probability per byte of losing it
    double repeatRate = 0.0;                           // probability per byte of delivering it twice
    std::set<std::uint64_t> flipAt, dropAt, repeatAt;  // offsets (0-based) always damaged
};

struct FaultDecision {
    bool drop = false;
    std::uint8_t flipMask = 0;  // XORed into the byte; 0 leaves it intact
    bool repeat = false;
};

// Streams of independent draws per byte; each kind has its own so that enabling one fault does
// not move the others.
enum class Draw : std::uint8_t { Drop, Flip, FlipBit, Repeat, Jitter };

class FaultPlan {
  public:
    FaultPlan(FaultSettings settings, std::uint64_t seed, std::uint8_t directionSalt);

    // What happens to the byte at this offset. A dropped byte is neither flipped nor repeated.
    FaultDecision decide(std::uint64_t offset) const;

    // A uniform number in [0, 1) for this offset and stream.
    double uniform(std::uint64_t offset, Draw stream) const;

  private:
    std::uint64_t hash(std::uint64_t offset, Draw stream) const;

    FaultSettings settings_;
    std::uint64_t key_;
};

}  // namespace linesim
