// server_format.h - the texts of the server's directory listings.
//
// One listing line per entry: name, size or "<DIR>     ", last-write time, and in the medium and
// long forms the attribute letters and what the file's 68-byte header says about the program in it.
#ifndef ZEMKO_SERVER_FORMAT_H
#define ZEMKO_SERVER_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace zemko {

constexpr size_t kFileHeaderBytes = 68;

struct ListEntry {
    std::string name;
    uint32_t size = 0;
    bool isDir = false;
    time_t modified = 0;
    bool hidden = false;
    bool readOnly = false;
    bool archive = false;
    bool system = false;
};

// "%-12s " name, then "%9lu " size or "<DIR>     ", then "%02d-%02d-%02d %2d:%02d%c" in local time.
std::string ListEntryText(const ListEntry &entry);

// " %s " with the six attribute letters "adxshr" ('-' where clear; the third stays '-').
std::string AttributeText(const ListEntry &entry);

// What the medium (longForm false) or long form shows for a file with this header: the program's
// name and version, its identifiers and makers in the long form, or "*NON_TAVO*".
std::string HeaderText(const uint8_t (&header)[kFileHeaderBytes], bool longForm);

// Three-letter maker abbreviation of numbers 0..9, the number in decimal otherwise.
std::string MakerText(uint16_t maker);

}  // namespace zemko

#endif  // ZEMKO_SERVER_FORMAT_H
