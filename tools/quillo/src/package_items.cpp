// package_items.cpp - walks the item entries of a package file, skipping their data blocks.
#include "package_items.h"

#include <fstream>

namespace quillo {

namespace {

bool ReadU32(std::istream &in, uint32_t &out)
{
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char *>(b), 4))
        return false;
    out = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return true;
}

bool ReadU16(std::istream &in, uint16_t &out)
{
    unsigned char b[2];
    if (!in.read(reinterpret_cast<char *>(b), 2))
        return false;
    out = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return true;
}

// A NUL-terminated text of at most limit characters.
bool ReadText(std::istream &in, std::string &out, std::size_t limit)
{
    out.clear();
    for (;;) {
        const int c = in.get();
        if (c == EOF)
            return false;
        if (c == 0)
            return true;
        if (c == '\t' || c == '\n' || c == '\r' || out.size() == limit)
            return false;
        out.push_back(static_cast<char>(c));
    }
}

} // namespace

PackageItems ReadPackageItems(const std::string &path)
{
    PackageItems result;
    std::ifstream in(path, std::ios::binary);
    char signature[8];
    if (!in.read(signature, 8))
        return result;
    result.signature.assign(signature, 8);
    uint32_t target = 0, targetVersion = 0, titleOffset = 0, descriptionOffset = 0, itemOffset = 0;
    uint16_t count = 0;
    if (!ReadU32(in, result.formatVersion) || !ReadU32(in, target) || !ReadU32(in, targetVersion)
        || !ReadU16(in, count) || !ReadU32(in, titleOffset) || !ReadU32(in, descriptionOffset)
        || !ReadU32(in, itemOffset))
        return result;
    if (!in.seekg(itemOffset))
        return result;

    for (unsigned i = 0; i < count; ++i) {
        PackageItemInfo item;
        std::string source;
        if (!ReadText(in, source, 258) || !ReadText(in, item.destination, 258) || !ReadText(in, item.version, 4)
            || !ReadU32(in, item.size))
            return result;
        if (item.destination.size() >= 2 && item.destination[1] == ':')
            item.destination.erase(0, 2);
        item.reference = source.empty();
        if (!item.reference) {
            if (!ReadU32(in, item.blocks))
                return result;
            for (uint32_t b = 0; b < item.blocks; ++b) {
                uint32_t length = 0;
                if (!ReadU32(in, length) || !in.seekg(length, std::ios::cur))
                    return result;
            }
        }
        result.items.push_back(std::move(item));
    }
    result.complete = true;
    return result;
}

} // namespace quillo
