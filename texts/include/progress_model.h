// progress_model.h - the position of the progress bar during a long engine operation, moved by the
// engine's status reports.
//
// The bar has 32767 units. An install or removal spends the first 656 units on writing the install
// table before the work, 31455 units on the packages (an equal share each, each item an equal share
// of its package, each transfer a share of its item; on the handheld only the upload moves an item,
// not the local copy before it), and the last 656 on writing the table after. The wait
// for the handheld's answer and the download of its table move the bar on their own scale.
#ifndef QUILLO_PROGRESS_MODEL_H
#define QUILLO_PROGRESS_MODEL_H

#include <cstdint>

namespace quillo {

class ProgressModel {
  public:
    static constexpr int kUnits = 32767;

    // Feeds one status report (number and its two argument texts, which may be null). remote: the
    // target is the handheld. Returns true when the bar must be redrawn; message 0 resets it.
    bool Report(unsigned message, const char *text1, const char *text2, bool remote);

    // Ignore reports until the next link, begin or finish report (after the user aborted).
    void Freeze() { frozen_ = true; }

    int Position() const { return position_; }  // 0..kUnits
    int Percent() const;                        // 0..100
    bool ShowsPercent() const { return !noPercent_; }

  private:
    void ClearItem();
    int ComputePosition(bool remote) const;

    bool frozen_ = false;
    int pkgTotal_ = 2;
    double pkgSpan_ = 31455.0;
    double itemSpan_ = 0;
    int pkgIndex_ = 0;
    int itemIndex_ = 0;
    uint32_t xferTotal_ = 0;
    uint32_t xferDone_ = 0;
    bool uploadPhase_ = false;
    // Flags of the latest redraw.
    bool noPercent_ = true;
    bool plainMode_ = false;
    int position_ = 0;
};

}  // namespace quillo

#endif  // QUILLO_PROGRESS_MODEL_H
