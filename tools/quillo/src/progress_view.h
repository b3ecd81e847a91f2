// progress_view.h - shows a long engine operation: a bar redrawn in place on a terminal, plain
// lines of the main steps otherwise. Fed by the engine's status reports.
#ifndef QUILLO_PROGRESS_VIEW_H
#define QUILLO_PROGRESS_VIEW_H

#include "console.h"
#include "progress_model.h"
#include "transfer_meter.h"

#include <string>

namespace quillo {

class ProgressView {
  public:
    // remote: the target is the handheld (only the upload of an item moves the bar and the meter).
    ProgressView(Console &console, bool remote);
    ~ProgressView();
    ProgressView(const ProgressView &) = delete;
    ProgressView &operator=(const ProgressView &) = delete;

    void Report(unsigned number, const char *text1, const char *text2);
    // A line of its own (a failure, a result), printed above the bar.
    void Note(const std::string &line);
    // Clears the bar so that something else can be printed.
    void Clear();
    // The user aborted: the bar stays where it is.
    void Abort() { model_.Freeze(); }
    // Ends the display; the bar line is cleared.
    void Finish();

  private:
    void Draw();

    Console &console_;
    bool remote_;
    ProgressModel model_;
    TransferMeter meter_;  // bytes, rate and time left of the current transfer
    std::string step_;     // text of the latest main step
    bool barShown_ = false;
    bool finished_ = false;
};

// Whether a status report is one of the main steps shown as a line of its own.
bool IsMainStep(unsigned number);

}  // namespace quillo

#endif  // QUILLO_PROGRESS_VIEW_H
