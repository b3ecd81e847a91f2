// transfer_bar.h - the terminal bar of a file transfer: bytes, rate and time left. Before the
// first bytes arrive the time left is estimated from the line's rate; once bytes flow, from the
// rate measured.
#ifndef QUILLO_TRANSFER_BAR_H
#define QUILLO_TRANSFER_BAR_H

#include "console.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace quillo {

// "1.5 KiB", "64.0 KiB", "3.2 MiB", "512 B".
std::string FormatBytes(uint64_t bytes);
// "0:07", "12:03", "1:02:03"; "?" when unknown (negative).
std::string FormatDuration(double seconds);

// One line of the bar (no line end): label, a bar of width cells, done/total, rate, time left.
std::string TransferLine(const std::string &label, uint64_t done, uint64_t total, double bytesPerSecond,
                         double secondsLeft, int width);

class TransferBar {
  public:
    // lineRate: the line's byte rate (baud / 10), used until bytes were measured.
    TransferBar(Console &console, double lineRate);
    ~TransferBar();
    TransferBar(const TransferBar &) = delete;
    TransferBar &operator=(const TransferBar &) = delete;

    // A batch of files of this many bytes in all starts (0: unknown).
    void BeginBatch(uint64_t totalBytes);
    void StartFile(const std::string &name, uint64_t size);
    void Progress(uint64_t doneInFile);
    void FileDone();
    // Clears the bar line so that other text can be printed.
    void Clear();
    // Bytes of the batch done so far and the seconds since it began.
    uint64_t BatchDone() const { return batchDone_ + fileDone_; }
    double Seconds() const;

  private:
    void Draw(bool force);

    Console &console_;
    double lineRate_;
    std::chrono::steady_clock::time_point batchStart_, lastDraw_, flowStart_;
    uint64_t batchTotal_ = 0, batchDone_ = 0, fileSize_ = 0, fileDone_ = 0, flowBase_ = 0;
    bool flowing_ = false;
    std::string name_;
    bool shown_ = false;
};

}  // namespace quillo

#endif  // QUILLO_TRANSFER_BAR_H
