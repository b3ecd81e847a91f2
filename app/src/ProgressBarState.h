// Where the progress bar stands during an engine operation.
//
// The bar has 32767 units. An install or removal of N packages spends the first 656 units on the
// table write before, 31455 on the packages (equal shares per package, per item, per transfer; on
// the handheld the local copy is the first half of an item and the upload the second), and the
// last 656 on the table write after. The connection wait and a download fill the bar in
// proportion, without the margins.
#pragma once

#include <QString>

namespace app {

inline constexpr int kBarUnits = 32767;

class ProgressBarState {
public:
    // Applies one status report (message 0 = the dialog's own reset). Returns false when the
    // message does not move the bar (nothing to redraw).
    bool Apply(unsigned message, const char *text1, const char *text2, bool remote);

    int Position() const { return pos_; }
    bool NoPercent() const { return noPercent_; }
    // Whole percent of the position, truncated.
    int Percent() const;

private:
    void Reset();
    int Compute(bool plainMode, bool remote) const;

    int pkgIndex_ = 0;
    int itemIndex_ = 0;
    int xferDone_ = 0;
    bool uploadPhase_ = false;
    double pkgSpan_ = 0;
    double itemSpan_ = 0;
    unsigned xferTotal_ = 0;
    int pkgTotal_ = 0;
    int pos_ = 0;
    bool noPercent_ = false;
};

// The split x of a bar drawn from left to right at pos (unsigned integer division).
int BarSplit(int left, int right, int pos);

}  // namespace app
