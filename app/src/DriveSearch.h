// The walk over the handheld's drive letters that finds its main-memory drive and its memory card.
#pragma once

#include <array>
#include <functional>

namespace app {

// The next letter of the search ring after `previous` (0 = start at the first letter) that occurs
// in `drives`, or 0 when the ring is done. mainRange picks the main-memory bounds of driveSearch
// (RemMin, RemMax, RemFirst) or the card's (RemSubMin, RemSubMax, RemSubFirst); the card search
// never answers the main-memory drive. Every letter is visited at most once per search, whatever
// the bounds are.
char NextHandheldDrive(bool mainRange, const char *drives, char previous, const std::array<char, 6> &driveSearch);

// Tries the card candidates in search order with link(letter) until one links (result 0) or a
// link is aborted (result `aborted`). Returns 0, the aborted result, or 1006 when no letter is left.
unsigned SearchCardDrive(const char *drives, const std::array<char, 6> &driveSearch,
                         const std::function<unsigned(char)> &link, unsigned aborted);

}  // namespace app
