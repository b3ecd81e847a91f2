// transfer_bar.cpp - the transfer bar.
#include "transfer_bar.h"

#include <cstdio>

namespace quillo {

// Formats byte counts and times, builds the text of a transfer line from them, and redraws that
// line in place on the terminal. A caller may open a batch, then reports each file's start,
// progress and end; the finished files' sizes plus the current file's bytes give the figure shown.
// Without a batch every file starts from zero with its own rate.
std::string FormatBytes(uint64_t bytes) {
    char text[32];
    if (bytes < 1024)
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1024ull * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    else if (bytes < 1024ull * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    else
        std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
    return text;
}

std::string FormatDuration(double seconds) {
    if (seconds < 0)
        return "?";
    const long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

std::string TransferLine(const std::string &label, uint64_t done, uint64_t total, double bytesPerSecond,
                         double secondsLeft, int width) {
    std::string bar;
    if (width > 0) {
        // Computed in double, so a large count times the width cannot overflow: 32 of 64 bytes at
        // width 20 fill 10 cells. An empty total shows a full bar and avoids the division by zero.
        const int filled = total == 0 ? width : static_cast<int>(static_cast<double>(done) * width / total);
        bar = "[" + std::string(static_cast<std::size_t>(filled > width ? width : filled), '#') +
              std::string(static_cast<std::size_t>(width - (filled > width ? width : filled)), '-') + "] ";
    }
    return label + "  " + bar + FormatBytes(done) + " / " + FormatBytes(total) + "  " +
           FormatBytes(static_cast<uint64_t>(bytesPerSecond)) + "/s  " + FormatDuration(secondsLeft) +
           " left";
}

TransferBar::TransferBar(Console &console, double lineRate) : console_(console), lineRate_(lineRate) {
    batchStart_ = lastDraw_ = flowStart_ = std::chrono::steady_clock::now();
}

TransferBar::~TransferBar() {
    Clear();
}

double TransferBar::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - batchStart_).count();
}

void TransferBar::BeginBatch(uint64_t totalBytes) {
    batchTotal_ = totalBytes;
    batchDone_ = fileDone_ = 0;
    flowing_ = false;
    batchStart_ = std::chrono::steady_clock::now();
}

void TransferBar::StartFile(const std::string &name, uint64_t size) {
    name_ = name;
    fileSize_ = size;
    fileDone_ = 0;
    if (batchTotal_ == 0) {
        // No batch: each file is a bar of its own, its rate measured afresh.
        batchDone_ = 0;
        flowing_ = false;
    }
    Draw(true);
}

void TransferBar::Progress(uint64_t doneInFile) {
    if (!flowing_ && doneInFile > 0) {
        // The rate is measured from the first bytes on, so the request's turn-around does not count.
        flowing_ = true;
        flowStart_ = std::chrono::steady_clock::now();
        flowBase_ = batchDone_;
    }
    fileDone_ = doneInFile;
    Draw(false);
}

void TransferBar::FileDone() {
    // Adds the announced size, not the last reported progress, so the batch figure stays in step
    // with the sizes given to StartFile.
    batchDone_ += fileSize_;
    fileDone_ = 0;
    Draw(true);
}

void TransferBar::Clear() {
    if (shown_) {
        console_.err << "\r\x1b[K" << std::flush;
        shown_ = false;
    }
}

void TransferBar::Draw(bool force) {
    if (!console_.terminal || console_.quiet)
        return;
    const auto now = std::chrono::steady_clock::now();
    // Ordinary progress redraws at most ten times a second; the start and end of a file are forced
    // through.
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100))
        return;
    lastDraw_ = now;
    const uint64_t done = batchDone_ + fileDone_;
    const uint64_t total = batchTotal_ ? batchTotal_ : fileSize_;
    const double flowSeconds = std::chrono::duration<double>(now - flowStart_).count();
    double rate = lineRate_;
    // Under half a second of flow gives too jumpy a rate, so the line's rate stands in until then.
    if (flowing_ && flowSeconds >= 0.5 && done > flowBase_)
        rate = static_cast<double>(done - flowBase_) / flowSeconds;
    // A done count beyond the total gives zero seconds left instead of an unsigned wrap; -1 makes
    // FormatDuration print "?".
    const double left = rate > 0 ? static_cast<double>(total > done ? total - done : 0) / rate : -1;
    console_.err << "\r" << TransferLine(name_, done, total, rate, left, 20) << "\x1b[K" << std::flush;
    shown_ = true;
}

}  // namespace quillo
