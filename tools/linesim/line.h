// One direction of the simulated line: takes the bytes a writer sent, damages them by its fault
// plan, schedules each for delivery (wire time at the baud rate, latency, jitter, adapter tick)
// and holds them in a bounded queue until they are due and the reader's side takes them.
//
// States: open -> cut (by signal, or once the writer has sent the allowed number of bytes)
//         -> open again (restore). A cut line swallows everything the writer sends.
#pragma once

#include "fault_plan.h"
#include "trace.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

namespace linesim {

using Clock = std::chrono::steady_clock;

struct LineSettings {
    unsigned baud = 0;  // 0: no pacing
    std::chrono::microseconds latency{0};
    std::chrono::microseconds jitter{0};
    std::chrono::microseconds usbTick{0};   // 0: every byte on its own time
    std::optional<std::uint64_t> cutAfter;  // writer bytes before the line goes dead
    FaultSettings faults;
};

struct LineCounters {
    std::uint64_t bytesIn = 0;   // taken from the writer
    std::uint64_t bytesOut = 0;  // handed to the reader's side
    std::uint64_t flipped = 0;
    std::uint64_t dropped = 0;
    std::uint64_t repeated = 0;
    std::uint64_t lostToCut = 0;  // swallowed while cut, or in flight when a cut came
    std::uint64_t cuts = 0;
};

class Line {
  public:
    // `epoch` anchors the adapter's tick; both directions share it.
    Line(const LineSettings &settings, std::uint64_t seed, std::uint8_t directionSalt, std::size_t capacity,
         Clock::time_point epoch);

    // Room left in the queue; the writer's side is not read while it is 0.
    std::size_t room() const;

    // Takes bytes the writer sent at `now`.
    void accept(std::span<const std::uint8_t> bytes, Clock::time_point now);

    // The earliest delivery time of the queue, if anything is queued.
    std::optional<Clock::time_point> nextDue() const;

    // Copies the bytes due at `now` (up to out.size()) into out; returns how many.
    std::size_t peekDue(Clock::time_point now, std::span<std::uint8_t> out) const;

    // Removes the first n bytes (those the reader's side took).
    void consume(std::size_t n);

    // Cuts the line now. With loseInFlight, what was sent but not yet delivered is lost as well
    // (a pulled cable); without it only what the writer sends from now on.
    void cut(bool loseInFlight);
    void restore();
    bool isCut() const { return cut_; }

    // Faults, cuts and restores go to `trace` (not owned) under this direction's name.
    void setTrace(Trace *trace, const char *name);
    const char *name() const { return name_; }

    std::size_t queued() const { return queue_.size(); }
    const LineCounters &counters() const { return counters_; }

  private:
    struct Entry {
        std::uint8_t byte;
        Clock::time_point due;
    };

    void enqueue(std::uint8_t byte, std::uint64_t offset, Clock::time_point now);

    LineSettings settings_;
    FaultPlan plan_;
    std::size_t capacity_;
    Clock::time_point epoch_;
    Clock::duration byteTime_{0};
    Clock::time_point wireFree_;  // when the wire has finished the last byte
    Clock::time_point lastDue_;   // deliveries never overtake each other
    std::deque<Entry> queue_;
    bool cut_ = false;
    LineCounters counters_;
    Trace *trace_ = nullptr;
    const char *name_ = "";
};

}  // namespace linesim
