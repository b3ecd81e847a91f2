// package_fields.h - the little-endian numbers of a package file, read from a stream.
#ifndef QUILLO_PACKAGE_FIELDS_H
#define QUILLO_PACKAGE_FIELDS_H

#include <cstdint>
#include <istream>

namespace quillo {

inline bool ReadU32(std::istream &in, uint32_t &out) {
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char *>(b), 4))
        return false;
    out = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return true;
}

inline bool ReadU16(std::istream &in, uint16_t &out) {
    unsigned char b[2];
    if (!in.read(reinterpret_cast<char *>(b), 2))
        return false;
    out = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return true;
}

}  // namespace quillo

#endif  // QUILLO_PACKAGE_FIELDS_H
