// One direction of the simulated line (see line.h).
#include "line.h"

#include <algorithm>
#include <string>

namespace linesim {

// Carries the bytes of one direction from writer to reader. accept numbers each byte, applies cuts
// and the fault plan, and hands the survivors to enqueue, which works out a delivery time and
// appends them to queue_. The reader's side asks nextDue when to wake, copies with peekDue and
// then removes with consume what it took. wireFree_ and lastDue_ carry the timing from byte to
// byte and keep queue_ sorted by due time.
Line::Line(const LineSettings &settings, std::uint64_t seed, std::uint8_t directionSalt, std::size_t capacity,
           Clock::time_point epoch)
    : settings_(settings),
      plan_(settings.faults, seed, directionSalt),
      capacity_(capacity),
      epoch_(epoch),
      wireFree_(epoch),
      lastDue_(epoch) {
    // Ten bit times a byte: start bit, eight data bits, stop bit.
    if (settings_.baud != 0)
        byteTime_ =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(10.0 / settings_.baud));
}

std::size_t Line::room() const {
    // Repeated bytes can push the queue past capacity_, so the comparison comes first to keep the
    // unsigned subtraction from wrapping.
    return queue_.size() >= capacity_ ? 0 : capacity_ - queue_.size();
}

void Line::accept(std::span<const std::uint8_t> bytes, Clock::time_point now) {
    for (std::uint8_t byte : bytes) {
        const std::uint64_t offset = counters_.bytesIn++;
        // With cutAfter 100, offsets 0 to 99 pass; the byte at offset 100 triggers the cut and is
        // itself lost.
        if (settings_.cutAfter && offset >= *settings_.cutAfter) {
            // One-shot: after a restore the line stays up.
            settings_.cutAfter.reset();
            cut_ = true;
            ++counters_.cuts;
            if (trace_ != nullptr)
                trace_->event(name_, "cut after " + std::to_string(offset) + " bytes");
        }
        if (cut_) {
            ++counters_.lostToCut;
            continue;
        }
        const FaultDecision fault = plan_.decide(offset);
        if (fault.drop) {
            ++counters_.dropped;
            if (trace_ != nullptr)
                trace_->fault(name_, "drop", offset, byte, byte);
            continue;
        }
        if (fault.flipMask != 0) {
            ++counters_.flipped;
            if (trace_ != nullptr)
                trace_->fault(name_, "flip", offset, byte, byte ^ fault.flipMask);
            byte ^= fault.flipMask;
        }
        enqueue(byte, offset, now);
        if (fault.repeat) {
            // The copy has the same flip and the same jitter draw, but takes a byte time of its
            // own on the wire.
            enqueue(byte, offset, now);
            ++counters_.repeated;
            if (trace_ != nullptr)
                trace_->fault(name_, "repeat", offset, byte, byte);
        }
    }
}

void Line::enqueue(std::uint8_t byte, std::uint64_t offset, Clock::time_point now) {
    // An idle wire starts at now, a busy one after the previous byte: at 9600 baud, three bytes
    // accepted together on an idle line finish about 1.04, 2.08 and 3.13 ms later.
    wireFree_ = std::max(wireFree_, now) + byteTime_;
    Clock::time_point due = wireFree_ + settings_.latency;
    if (settings_.jitter.count() > 0)
        due += std::chrono::duration_cast<Clock::duration>(settings_.jitter *
                                                           plan_.uniform(offset, Draw::Jitter));
    if (settings_.usbTick.count() > 0) {
        // The adapter hands over what it holds on each tick of its latency timer.
        const auto tick = std::chrono::duration_cast<Clock::duration>(settings_.usbTick);
        const auto sinceEpoch = due - epoch_;
        // Rounds up to a whole tick counted from epoch_: with a 16 ms tick, 33 ms becomes 48 ms,
        // while exactly 32 ms stays.
        due = epoch_ + (sinceEpoch + tick - Clock::duration{1}) / tick * tick;
    }
    // Jitter may give a later byte an earlier time. Holding it at lastDue_ keeps the order that
    // peekDue relies on when it stops at the first byte not yet due.
    due = std::max(due, lastDue_);
    lastDue_ = due;
    queue_.push_back({byte, due});
}

std::optional<Clock::time_point> Line::nextDue() const {
    if (queue_.empty())
        return std::nullopt;
    return queue_.front().due;
}

std::size_t Line::peekDue(Clock::time_point now, std::span<std::uint8_t> out) const {
    std::size_t n = 0;
    while (n < out.size() && n < queue_.size() && queue_[n].due <= now) {
        out[n] = queue_[n].byte;
        ++n;
    }
    return n;
}

void Line::consume(std::size_t n) {
    n = std::min(n, queue_.size());
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    counters_.bytesOut += n;
}

void Line::cut(bool loseInFlight) {
    if (trace_ != nullptr)
        trace_->event(name_, loseInFlight ? "cut, " + std::to_string(queue_.size()) + " bytes in flight lost"
                                          : std::string("cut"));
    // Cutting a line that is already cut is not counted again, yet loseInFlight still empties the
    // queue.
    if (!cut_) {
        cut_ = true;
        ++counters_.cuts;
    }
    if (loseInFlight) {
        counters_.lostToCut += queue_.size();
        queue_.clear();
    }
}

void Line::restore() {
    if (cut_ && trace_ != nullptr)
        trace_->event(name_, "restored");
    cut_ = false;
}

void Line::setTrace(Trace *trace, const char *name) {
    trace_ = trace;
    name_ = name;
}

}  // namespace linesim
