// package_content.cpp - item data of a package file, digested as it is read.
#include "package_content.h"

#include "file_digest.h"
#include "package_fields.h"

#include <fstream>

namespace quillo {

namespace {

// Digests the data of each item in a package file without holding more than one block in memory.
// ReadPackageContent reads the fixed header, jumps to the title and then to the item list, and
// walks the entries in order, taking NUL-terminated texts through ReadText. Everything shares one
// stream position, so each field must be read in file order, and a failed read ends the walk.
// Items are appended to content, so callers should pass a fresh one.
bool ReadText(std::istream &in, std::string &out, std::size_t limit) {
    out.clear();
    for (;;) {
        const int c = in.get();
        if (c == EOF)
            return false;
        if (c == 0)
            return true;
        // Tested after the NUL, so a text of exactly limit characters still passes.
        if (out.size() == limit)
            return false;
        out.push_back(static_cast<char>(c));
    }
}

}  // namespace

bool ReadPackageContent(const std::string &path, PackageContent &content) {
    content.file = path;
    std::ifstream in(path, std::ios::binary);
    char signature[8];
    uint32_t version = 0, target = 0, targetVersion = 0, titleOffset = 0, descriptionOffset = 0,
             itemOffset = 0;
    uint16_t count = 0;
    if (!in.read(signature, 8) || !ReadU32(in, version) || !ReadU32(in, target) ||
        !ReadU32(in, targetVersion) || !ReadU16(in, count) || !ReadU32(in, titleOffset) ||
        !ReadU32(in, descriptionOffset) || !ReadU32(in, itemOffset))
        return false;
    if (!in.seekg(titleOffset) || !ReadText(in, content.title, 255) || !in.seekg(itemOffset))
        return false;
    std::string buffer;
    for (unsigned i = 0; i < count; ++i) {
        ContentItem item;
        std::string source, itemVersion;
        uint32_t size = 0;
        if (!ReadText(in, source, 258) || !ReadText(in, item.destination, 258) ||
            !ReadText(in, itemVersion, 4) || !ReadU32(in, size))
            return false;
        // "C:\APPS\X" becomes "\APPS\X".
        if (item.destination.size() >= 2 && item.destination[1] == ':')
            item.destination.erase(0, 2);
        // An empty source marks a reference item. Its entry has no block count, and reading one
        // would eat into the next entry.
        item.reference = source.empty();
        if (!item.reference) {
            uint32_t blocks = 0;
            if (!ReadU32(in, blocks))
                return false;
            Sha256 sha;
            for (uint32_t b = 0; b < blocks; ++b) {
                uint32_t length = 0;
                // Caps a block at 16777216 bytes, so a damaged length cannot make resize ask for
                // up to 4 GiB.
                if (!ReadU32(in, length) || length > (1u << 24))
                    return false;
                buffer.resize(length);
                if (!in.read(buffer.data(), length))
                    return false;
                sha.Update(buffer.data(), length);
                // Adds up the blocks really read; the size declared in the entry is not used.
                item.size += length;
            }
            item.sha256 = sha.HexDigest();
        }
        content.items.push_back(std::move(item));
    }
    return true;
}

}  // namespace quillo
