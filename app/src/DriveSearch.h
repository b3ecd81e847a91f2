// The walk over the handheld's drive letters that finds its main-memory drive and its memory card,
// and the walk over the serial ports that finds the handheld.
#pragma once

#include <array>
#include <functional>

namespace app {

// The next letter of the search ring after `previous` (0 = start at the first letter) that occurs
// in `drives`, or 0 when the ring is done. mainRange picks the main-memory bounds of driveSearch
// (RemMin, RemMax, RemFirst) or the card's (RemSubMin, RemSubMax, RemSubFirst); the card search
// never answers the main-memory drive. Every letter is visited at most once per search, whatever
// the bounds are.
char NextHandheldDrive(bool mainRange, const char *drives, char previous,
                       const std::array<char, 6> &driveSearch);

// Tries the card candidates in search order with link(letter) until one links (result 0) or a
// link is aborted (result `aborted`). Returns 0, the aborted result, or 1006 when no letter is left.
unsigned SearchCardDrive(const char *drives, const std::array<char, 6> &driveSearch,
                         const std::function<unsigned(char)> &link, unsigned aborted);

// Auto-detect of the handheld's port: tries the ports of the engine's list in order with
// link(port) until one links (result 0) or a link is aborted (result `aborted`). Returns that
// result, the last failure, or 1 for an empty list; *answered is the port that linked.
unsigned SearchPort(const char *ports, const std::function<unsigned(char)> &link, unsigned aborted,
                    char *answered);

}  // namespace app
