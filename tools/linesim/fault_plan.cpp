// Counter-based random draws (splitmix64 over seed, direction, stream and offset).
#include "fault_plan.h"

#include <utility>

namespace linesim {
namespace {

// Turns seed, direction and byte offset into repeatable fault decisions without any generator
// state: the constructor folds seed and salt into a key, hash mixes in the stream and then the
// offset, and decide compares the resulting draws with the configured rates.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

FaultPlan::FaultPlan(FaultSettings settings, std::uint64_t seed, std::uint8_t directionSalt)
    : settings_(std::move(settings)), key_(mix(mix(seed) ^ directionSalt)) {}

std::uint64_t FaultPlan::hash(std::uint64_t offset, Draw stream) const {
    return mix(mix(key_ ^ static_cast<std::uint64_t>(stream)) ^ offset);
}

double FaultPlan::uniform(std::uint64_t offset, Draw stream) const {
    // The top 53 bits fit a double exactly, so the largest result is still below 1 and a rate of
    // 1.0 hits each byte.
    return static_cast<double>(hash(offset, stream) >> 11) * 0x1.0p-53;
}

FaultDecision FaultPlan::decide(std::uint64_t offset) const {
    FaultDecision d;
    d.drop = settings_.dropAt.count(offset) != 0 ||
             (settings_.dropRate > 0 && uniform(offset, Draw::Drop) < settings_.dropRate);
    if (d.drop)
        return d;
    if (settings_.flipAt.count(offset) != 0 ||
        (settings_.flipRate > 0 && uniform(offset, Draw::Flip) < settings_.flipRate))
        d.flipMask = static_cast<std::uint8_t>(1U << (hash(offset, Draw::FlipBit) % 8));
    d.repeat = settings_.repeatAt.count(offset) != 0 ||
               (settings_.repeatRate > 0 && uniform(offset, Draw::Repeat) < settings_.repeatRate);
    return d;
}

}  // namespace linesim
