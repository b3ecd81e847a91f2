// transfer_meter.cpp - the meter of engine transfers.
#include "transfer_meter.h"

#include "transfer_bar.h"

#include <chrono>
#include <cstdlib>

namespace quillo {

namespace {

// Follows engine status numbers to know which transfer is running, how much of it is done and how
// fast it goes. A begin report carries the total in its second text, the following reports carry
// the bytes still to go, and an end report stops the meter. Text then formats that state with the
// helpers of the transfer bar.
uint64_t Number(const char *text) {
    return text && *text ? std::strtoull(text, nullptr, 10) : 0;
}

}  // namespace

namespace {
double gHandheldLineRate = 960.0;
}  // namespace

double TransferMeter::HandheldLineRate() {
    return gHandheldLineRate;
}

void TransferMeter::SetHandheldLineRate(double bytesPerSecond) {
    gHandheldLineRate = bytesPerSecond;
}

double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool TransferMeter::Feed(unsigned number, const char *, const char *text2, double now) {
    switch (number) {
        case 3059:  // a local copy begins
        case 3070:  // an upload to the handheld begins
        case 3074:  // a download from the handheld begins
            active_ = true;
            flowing_ = false;
            total_ = Number(text2);
            done_ = 0;
            return true;
        case 3060:
        case 3071:
        case 3075: {
            if (!active_)
                return false;
            const uint64_t remaining = Number(text2);
            // A remainder above the total counts as nothing done, which keeps done_ within total_
            // and so the subtraction in Text from wrapping. Of 65536 bytes with 61440 left, 4096
            // are done.
            done_ = remaining > total_ ? 0 : total_ - remaining;
            if (!flowing_ && done_ > 0) {
                // Measured from the first bytes on: the request's turn-around does not count.
                flowing_ = true;
                flowStart_ = now;
                flowBase_ = done_;
            }
            return true;
        }
        case 3061:
        case 3062:
        case 3072:
        case 3073:
        case 3076:
        case 3077:
            active_ = false;
            return true;
        default:
            return false;
    }
}

std::string TransferMeter::Text(double now) const {
    if (!active_)
        return {};
    double rate = lineRate_;
    const double seconds = now - flowStart_;
    if (flowing_ && seconds >= 0.5 && done_ > flowBase_)
        rate = static_cast<double>(done_ - flowBase_) / seconds;
    std::string text = FormatBytes(done_) + " / " + FormatBytes(total_);
    if (rate > 0) {
        // Those 61440 bytes at 960 bytes a second take 64 seconds, shown as "1:04 left". With a
        // rate of 0 this part is left out.
        text += "  " + FormatBytes(static_cast<uint64_t>(rate)) + "/s  " +
                FormatDuration(static_cast<double>(total_ - done_) / rate) + " left";
    }
    return text;
}

}  // namespace quillo
