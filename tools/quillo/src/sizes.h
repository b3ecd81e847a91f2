// sizes.h - byte counts as the command line shows them: SI units throughout.
#ifndef QUILLO_SIZES_H
#define QUILLO_SIZES_H

#include <string>

namespace quillo {

// "512 bytes", "5.0 kB", "1.2 MB", "3.4 GB" (1 kB = 1000 bytes); with exact, a figure of 1 kB or
// more is followed by its byte count: "5.0 kB (5011 bytes)". Negative counts keep their sign.
std::string SizeText(long long bytes, bool exact = true);

}  // namespace quillo

#endif  // QUILLO_SIZES_H
