// Progress bar positions from the engine's status reports.
#include "ProgressBarState.h"

#include <algorithm>
#include <cstdlib>

namespace app {
namespace {

int Atoi(const char *text) { return text ? std::atoi(text) : 0; }

}  // namespace

void ProgressBarState::Reset() {
    itemSpan_ = 0;
    uploadPhase_ = false;
    xferTotal_ = 0;
    pkgIndex_ = 0;
    itemIndex_ = 0;
    xferDone_ = 0;
}

bool ProgressBarState::Apply(unsigned message, const char *text1, const char *text2, bool remote) {
    bool noPercent = false;
    bool plainMode = false;
    switch (message) {
    case 0:
        noPercent = true;
        text1 = nullptr;
        [[fallthrough]];
    case 3081:
    case 3083:
        pkgTotal_ = text1 ? Atoi(text1) + 1 : 2;
        // A package count of 0 divides by zero; the quotient is never used then.
        pkgSpan_ = pkgTotal_ - 1 != 0 ? 31455.0 / (pkgTotal_ - 1) : 0.0;
        Reset();
        break;
    case 3045:
    case 3046:
        Reset();
        break;
    case 3047:
    case 3048:
        Reset();
        pkgIndex_ = pkgTotal_;
        break;
    case 3049:
    case 3054: {
        if (text2) {
            int items = Atoi(text2);
            itemSpan_ = pkgSpan_ / (items == 0 ? 1 : items);
        } else {
            itemSpan_ = pkgSpan_;
        }
        ++pkgIndex_;
        uploadPhase_ = false;
        xferTotal_ = 0;
        itemIndex_ = 0;
        xferDone_ = 0;
        break;
    }
    case 3050:
    case 3053:
        ++itemIndex_;
        uploadPhase_ = false;
        xferTotal_ = 0;
        xferDone_ = 0;
        break;
    case 3059:
    case 3070:
        uploadPhase_ = message == 3070;
        xferTotal_ = static_cast<unsigned>(Atoi(text2));
        xferDone_ = 0;
        break;
    case 3060:
    case 3071:
        uploadPhase_ = message == 3071;
        xferDone_ = text2 ? static_cast<int>(xferTotal_ - static_cast<unsigned>(Atoi(text2))) : 0;
        break;
    case 3061:
    case 3062:
    case 3072:
    case 3073:
        uploadPhase_ = message >= 3072;
        xferDone_ = static_cast<int>(xferTotal_);
        break;
    case 3074:
        pkgTotal_ = 1;
        pkgSpan_ = kBarUnits;
        itemSpan_ = 0;
        pkgIndex_ = 0;
        itemIndex_ = 0;
        uploadPhase_ = false;
        xferDone_ = 0;
        xferTotal_ = static_cast<unsigned>(Atoi(text2));
        plainMode = true;
        break;
    case 3075:
        xferDone_ = static_cast<int>(xferTotal_ - static_cast<unsigned>(Atoi(text2)));
        plainMode = true;
        break;
    case 3076:
    case 3077:
        xferDone_ = static_cast<int>(xferTotal_);
        plainMode = true;
        break;
    case 3082:
    case 3084:
        pkgIndex_ = pkgTotal_ + 1;
        itemSpan_ = 0;
        uploadPhase_ = false;
        xferTotal_ = 0;
        itemIndex_ = 0;
        xferDone_ = 0;
        break;
    case 3085: {
        pkgTotal_ = Atoi(text2) - 1;
        if (pkgTotal_ == 0) pkgTotal_ = 1;
        pkgSpan_ = static_cast<double>(kBarUnits) / pkgTotal_;
        pkgIndex_ = std::min(Atoi(text1), pkgTotal_);
        itemSpan_ = 0;
        uploadPhase_ = false;
        xferTotal_ = 0;
        itemIndex_ = 0;
        xferDone_ = 0;
        noPercent = true;
        plainMode = true;
        break;
    }
    default:
        return false;
    }
    noPercent_ = noPercent;
    pos_ = std::clamp(Compute(plainMode, remote), 0, kBarUnits);
    return true;
}

int ProgressBarState::Compute(bool plainMode, bool remote) const {
    auto trunc = [](double v) { return static_cast<int>(v); };
    if (pkgIndex_ == 0) {
        if (xferTotal_ != 0 && !plainMode) return trunc(656.0 / xferTotal_ * xferDone_);
        return 0;
    }
    if (pkgIndex_ == pkgTotal_) {
        if (plainMode) return kBarUnits;
        int pos = 32111;
        if (xferTotal_ != 0) pos += trunc(656.0 / xferTotal_ * xferDone_);
        return pos;
    }
    if (pkgIndex_ > pkgTotal_) return kBarUnits;
    int pos = plainMode ? trunc(pkgSpan_ * pkgIndex_) : trunc((pkgIndex_ - 1) * pkgSpan_ + 656);
    if (itemIndex_ != 0) pos += trunc((itemIndex_ - 1) * itemSpan_);
    if (xferTotal_ != 0) {
        if (remote) {
            double half = itemSpan_ * 0.5;
            pos += trunc(half / xferTotal_ * xferDone_);
            if (uploadPhase_) pos += trunc(half);
        } else {
            pos += trunc(itemSpan_ / xferTotal_ * xferDone_);
        }
    }
    return pos;
}

int ProgressBarState::Percent() const { return static_cast<int>(pos_ * 100 * 3.051850947599719e-05); }

int BarSplit(int left, int right, int pos) {
    return left + static_cast<int>(static_cast<unsigned>(right - left) * static_cast<unsigned>(pos) / kBarUnits);
}

}  // namespace app
