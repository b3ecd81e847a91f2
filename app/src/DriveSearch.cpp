// Drive-letter search on the handheld.
#include "DriveSearch.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace app {

char NextHandheldDrive(bool mainRange, const char *drives, char previous, const std::array<char, 6> &search) {
    const int base = mainRange ? 0 : 3;
    const int lowest = static_cast<unsigned char>(search[base]);
    const int highest = static_cast<unsigned char>(search[base + 1]);
    const int first = static_cast<unsigned char>(search[base + 2]);
    const int step = lowest < highest ? 1 : -1;
    // The ring spans both bounds in whichever order they were given.
    const int ringLow = std::min(lowest, highest);
    const int ringHigh = std::max(lowest, highest);
    auto wrap = [&](int c) {
        if (c < ringLow || c > ringHigh)
            return step > 0 ? ringLow : ringHigh;
        return c;
    };
    const int prev = static_cast<unsigned char>(previous);
    int c = wrap(prev != 0 ? prev + step : first);
    if (prev != 0 && c == first)
        return 0;

    // The card is never the main-memory drive: the card search passes over that letter.
    const int skip = mainRange ? 0 : static_cast<unsigned char>(NextHandheldDrive(true, drives, 0, search));
    // One pass over the ring at most, even when the first letter lies outside the bounds.
    for (int visits = ringHigh - ringLow + 1; visits > 0; --visits) {
        if (c != 0 && c != skip && drives && std::strchr(drives, c))
            return static_cast<char>(c);
        c = wrap(c + step);
        if (c == first)
            break;
    }
    return 0;
}

unsigned SearchCardDrive(const char *drives, const std::array<char, 6> &search,
                         const std::function<unsigned(char)> &link, unsigned aborted) {
    char previous = 0;
    std::string tried;
    for (;;) {
        previous = NextHandheldDrive(false, drives, previous, search);
        // Bounds that break the ring's rule could bring a letter round again.
        if (previous == 0 || tried.find(previous) != std::string::npos)
            return 1006;
        tried += previous;
        unsigned result = link(previous);
        // An aborted attempt ends the search at once, also on the last letter.
        if (result == 0 || result == aborted)
            return result;
    }
}

unsigned SearchPort(const char *ports, const std::function<unsigned(char)> &link, unsigned aborted,
                    char *answered) {
    unsigned result = 1;  // an empty list is a failed search
    for (const char *p = ports; p && *p; ++p) {
        result = link(*p);
        if (result == 0) {
            if (answered)
                *answered = *p;
            break;
        }
        if (result == aborted)
            break;
    }
    return result;
}

}  // namespace app
