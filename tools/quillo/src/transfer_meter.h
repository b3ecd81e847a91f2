// transfer_meter.h - bytes, rate and time left of the transfer an engine operation is in, from
// its status reports (local copies, uploads to and downloads from the handheld). Before the
// first bytes arrive the time left comes from the line's rate.
#ifndef QUILLO_TRANSFER_METER_H
#define QUILLO_TRANSFER_METER_H

#include <cstdint>
#include <string>

namespace quillo {

class TransferMeter {
  public:
    // lineRate: bytes per second of the line (0: not known, as for a card drive).
    explicit TransferMeter(double lineRate = 0) : lineRate_(lineRate) {}
    void SetLineRate(double lineRate) { lineRate_ = lineRate; }

    // The handheld line's byte rate of this run (the --baud given, else the engine's 9600).
    static double HandheldLineRate();
    static void SetHandheldLineRate(double bytesPerSecond);

    // Feeds one status report at the time now (seconds on any steady clock); true when the
    // text changed.
    bool Feed(unsigned number, const char *text1, const char *text2, double now);
    bool Active() const { return active_; }
    // "3.0 KiB / 64.0 KiB  960 B/s  1:03 left"; empty when no transfer runs.
    std::string Text(double now) const;

  private:
    double lineRate_;
    bool active_ = false;
    bool flowing_ = false;
    uint64_t total_ = 0, done_ = 0, flowBase_ = 0;
    double flowStart_ = 0;
};

// Seconds on the steady clock, for Feed and Text.
double SteadySeconds();

}  // namespace quillo

#endif  // QUILLO_TRANSFER_METER_H
