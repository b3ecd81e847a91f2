// sizes.cpp - byte counts in SI units.
#include "sizes.h"

#include <cstdio>
#include <cstdlib>

namespace quillo {

// Turns a byte count into a short decimal figure, with the exact count added behind it on request.
std::string SizeText(long long bytes, bool exact) {
    const long long magnitude = std::llabs(bytes);
    if (magnitude < 1000)
        return std::to_string(bytes) + (magnitude == 1 ? " byte" : " bytes");
    static const char *const kUnits[] = {"kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1000.0;
    int unit = 0;
    // The limit is 999.95 because one decimal is printed: 999950 bytes would round to "1000.0 kB"
    // and become "1.0 MB" instead.
    while (unit < 3 && (value >= 999.95 || value <= -999.95)) {
        value /= 1000.0;
        ++unit;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    std::string out = text;
    if (exact)
        out += " (" + std::to_string(bytes) + " bytes)";
    return out;
}

}  // namespace quillo
