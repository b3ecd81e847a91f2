// Where the progress dialog's bar stands during an engine operation, in the dialog's terms. The
// arithmetic is the command line's as well and lives in quillo::ProgressModel; this adds the
// painting split.
#pragma once

#include "progress_model.h"

namespace app {

inline constexpr int kBarUnits = quillo::ProgressModel::kUnits;

class ProgressBarState {
  public:
    // Applies one status report (message 0 = the dialog's own reset). Returns false when the
    // message does not move the bar (nothing to redraw).
    bool Apply(unsigned message, const char *text1, const char *text2, bool remote) {
        return model_.Report(message, text1, text2, remote);
    }

    int Position() const { return model_.Position(); }
    bool NoPercent() const { return !model_.ShowsPercent(); }
    // Whole percent of the position, truncated.
    int Percent() const { return model_.Percent(); }

  private:
    quillo::ProgressModel model_;
};

// The split x of a bar drawn from left to right at pos (unsigned integer division).
int BarSplit(int left, int right, int pos);

}  // namespace app
