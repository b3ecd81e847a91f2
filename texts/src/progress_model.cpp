// progress_model.cpp - bar arithmetic for the engine's status reports.
#include "progress_model.h"

#include <algorithm>
#include <cstdlib>

namespace quillo {

namespace {

constexpr double kTableShare = 656.0;      // each of the two table writes
constexpr double kPackageShare = 31455.0;  // all packages together

bool HasText(const char *text) {
    return text && *text;
}

// Decimal value of a text as the C library's atoi reads it, clamped to 32 bits.
long long Number(const char *text) {
    if (!text)
        return 0;
    const long long v = std::strtoll(text, nullptr, 10);
    return std::clamp<long long>(v, INT32_MIN, INT32_MAX);
}

int Truncate(double v) {
    return static_cast<int>(v);  // toward zero, as each term of the position is
}

}  // namespace

void ProgressModel::ClearItem() {
    itemSpan_ = 0;
    uploadPhase_ = false;
    xferTotal_ = 0;
    itemIndex_ = 0;
    xferDone_ = 0;
}

bool ProgressModel::Report(unsigned message, const char *text1, const char *text2, bool remote) {
    // These reports start or end a phase and lift a freeze.
    switch (message) {
        case 0:
        case 3023:
        case 3024:
        case 3032:
        case 3081:
        case 3082:
        case 3083:
        case 3084:
            frozen_ = false;
            break;
        default:
            break;
    }
    if (frozen_)
        return false;

    bool noPercent = false;
    bool plainMode = false;
    switch (message) {
        case 0:
        case 3081:
        case 3083:
            if (message == 0) {
                noPercent = true;
                text1 = nullptr;
            }
            pkgTotal_ = HasText(text1) ? static_cast<int>(Number(text1)) + 1 : 2;
            // A count of 0 leaves one slot: the span is never used then, since no package follows.
            pkgSpan_ = pkgTotal_ - 1 != 0 ? kPackageShare / (pkgTotal_ - 1) : 0.0;
            ClearItem();
            pkgIndex_ = 0;
            break;
        case 3045:
        case 3046:
            ClearItem();
            pkgIndex_ = 0;
            break;
        case 3047:
        case 3048:
            ClearItem();
            pkgIndex_ = pkgTotal_;
            break;
        case 3049:
        case 3054: {
            if (HasText(text2)) {
                long long count = Number(text2);
                itemSpan_ = pkgSpan_ / static_cast<double>(count == 0 ? 1 : count);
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
            xferTotal_ = HasText(text2) ? static_cast<uint32_t>(Number(text2)) : 0;
            xferDone_ = 0;
            break;
        case 3060:
        case 3071:
            uploadPhase_ = message == 3071;
            xferDone_ = HasText(text2) ? xferTotal_ - static_cast<uint32_t>(Number(text2)) : 0;
            break;
        case 3061:
        case 3062:
        case 3072:
        case 3073:
            uploadPhase_ = message >= 3072;
            xferDone_ = xferTotal_;
            break;
        case 3074:
            pkgTotal_ = 1;
            pkgSpan_ = kUnits;
            itemSpan_ = 0;
            pkgIndex_ = 0;
            itemIndex_ = 0;
            uploadPhase_ = false;
            xferDone_ = 0;
            xferTotal_ = static_cast<uint32_t>(Number(text2));
            plainMode = true;
            break;
        case 3075:
            xferDone_ = xferTotal_ - static_cast<uint32_t>(Number(text2));
            plainMode = true;
            break;
        case 3076:
        case 3077:
            xferDone_ = xferTotal_;
            plainMode = true;
            break;
        case 3082:
        case 3084:
            pkgIndex_ = pkgTotal_ + 1;
            ClearItem();
            break;
        case 3085: {
            const long long total = Number(text2) - 1;
            pkgTotal_ = total == 0 ? 1 : static_cast<int>(total);
            pkgSpan_ = static_cast<double>(kUnits) / pkgTotal_;
            pkgIndex_ = static_cast<int>(std::min<long long>(Number(text1), pkgTotal_));
            ClearItem();
            noPercent = true;
            plainMode = true;
            break;
        }
        default:
            return false;
    }
    noPercent_ = noPercent;
    plainMode_ = plainMode;
    position_ = std::clamp(ComputePosition(remote), 0, kUnits);
    return true;
}

int ProgressModel::ComputePosition(bool remote) const {
    const double total = xferTotal_;
    const double done = xferDone_;
    if (pkgIndex_ == 0) {
        int pos = 0;
        // The download of the handheld's table is the one transfer of its single slot: it fills the
        // whole bar (the table-write margin would keep it empty to the end).
        if (xferTotal_ != 0)
            pos += Truncate((plainMode_ ? pkgSpan_ : kTableShare) / total * done);
        return pos;
    }
    if (pkgIndex_ == pkgTotal_) {
        if (plainMode_)
            return kUnits;
        int pos = 32111;
        if (xferTotal_ != 0)
            pos += Truncate(kTableShare / total * done);
        return pos;
    }
    if (pkgIndex_ > pkgTotal_)
        return kUnits;

    int pos =
        plainMode_ ? Truncate(pkgSpan_ * pkgIndex_) : Truncate((pkgIndex_ - 1) * pkgSpan_ + kTableShare);
    if (itemIndex_ != 0)
        pos += Truncate((itemIndex_ - 1) * itemSpan_);
    if (xferTotal_ != 0) {
        if (remote) {
            // Only the upload over the line is the item's transfer; the local copy into the
            // temporary file before it is not counted, so each byte moves the bar once.
            if (uploadPhase_)
                pos += Truncate(itemSpan_ / total * done);
        } else {
            pos += Truncate(itemSpan_ / total * done);
        }
    }
    return pos;
}

int ProgressModel::Percent() const {
    return static_cast<int>(position_ * 100 * 3.051850947599719e-05);
}

}  // namespace quillo
