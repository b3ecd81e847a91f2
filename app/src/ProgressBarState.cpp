// The painting split of the progress bar.
#include "ProgressBarState.h"

namespace app {

int BarSplit(int left, int right, int pos) {
    return left +
           static_cast<int>(static_cast<unsigned>(right - left) * static_cast<unsigned>(pos) / kBarUnits);
}

}  // namespace app
