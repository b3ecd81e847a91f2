// tpkwriter.cpp - package file images for `quillo pack` and the tests.
#include "tpkwriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quillo {

namespace {

// Builds a package image front to back in one byte vector, then patches the header. The header
// goes out first with zero offsets, texts and items follow in either order while their positions
// are noted, and the real or overridden offsets are then written over the zeros. Writing to disk
// is a separate last step on the finished image.
void Put32(std::vector<uint8_t> &out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Overwrites in place and never grows the vector, so the four bytes must already exist.
void Set32(std::vector<uint8_t> &out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

void PutText(std::vector<uint8_t> &out, const std::string &text, char end = '\0') {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(static_cast<uint8_t>(end));
}

void PutItems(std::vector<uint8_t> &out, const TpkPackage &package, const TpkOptions &options,
              TpkImage &image) {
    // A block size of 0 would divide by zero below and keep the copy loop from advancing.
    uint32_t blockSize = std::max<uint32_t>(options.blockSize, 1);
    for (const TpkItem &item : package.items) {
        image.itemOffsets.push_back(static_cast<uint32_t>(out.size()));
        PutText(out,
                item.reference ? std::string() : (item.sourcePath.empty() ? item.destPath : item.sourcePath));
        PutText(out, item.destPath, options.destPathEnd);
        PutText(out, item.version);
        // Only the declared size is adjusted: 5 bytes with an adjustment of -2 declare 3, yet the
        // blocks still carry all 5. The signed 64-bit sum lets the adjustment be negative.
        Put32(out, static_cast<uint32_t>(static_cast<int64_t>(item.data.size()) + options.dataSizeAdjust));
        if (item.reference) {
            // A reference has no blocks, but it still gets an entry so that dataOffsets keeps the
            // same indexes as the items.
            image.dataOffsets.push_back(static_cast<uint32_t>(out.size()));
            continue;
        }
        // Rounds up: 8185 bytes in blocks of 8184 give 2 blocks, the second holding 1 byte. Empty
        // data gives 0 blocks.
        uint32_t blocks = static_cast<uint32_t>((item.data.size() + blockSize - 1) / blockSize);
        Put32(out, blocks);
        image.dataOffsets.push_back(static_cast<uint32_t>(out.size()));
        for (size_t at = 0; at < item.data.size(); at += blockSize) {
            size_t length = std::min<size_t>(blockSize, item.data.size() - at);
            Put32(out, static_cast<uint32_t>(length));
            out.insert(out.end(), item.data.begin() + static_cast<long>(at),
                       item.data.begin() + static_cast<long>(at + length));
        }
    }
}

}  // namespace

TpkImage BuildTpk(const TpkPackage &package, const TpkOptions &options) {
    TpkImage image;
    std::vector<uint8_t> &out = image.bytes;
    std::string signature = options.signature.value_or(package.tpx ? "TAVO_TPX" : "TAVO_TPK");
    // Exactly 8 bytes keep the later header fields in place: 8 + 3 * 4 + 2 = 22, where the title
    // offset starts.
    signature.resize(8, '\0');
    out.insert(out.end(), signature.begin(), signature.end());
    Put32(out, options.formatVersion);
    Put32(out, package.target);
    Put32(out, package.targetVersion);
    uint16_t count = options.itemCount.value_or(static_cast<uint16_t>(package.items.size()));
    out.push_back(static_cast<uint8_t>(count));
    out.push_back(static_cast<uint8_t>(count >> 8));
    Put32(out, 0);  // offsets, filled in below
    Put32(out, 0);
    Put32(out, 0);

    uint32_t titleAt, descriptionAt, itemsAt;
    auto putTexts = [&] {
        titleAt = static_cast<uint32_t>(out.size());
        PutText(out, package.title, options.titleEnd);
        descriptionAt = static_cast<uint32_t>(out.size());
        PutText(out, package.description);
    };
    if (!options.textsAfterItems)
        putTexts();
    itemsAt = static_cast<uint32_t>(out.size());
    PutItems(out, package, options, image);
    if (options.textsAfterItems)
        putTexts();

    // An override changes only the header field; the texts and items stay where they were written.
    Set32(out, 22, options.titleOffset.value_or(titleAt));
    Set32(out, 26, options.descriptionOffset.value_or(descriptionAt));
    Set32(out, 30, options.itemOffset.value_or(itemsAt));
    // Cutting comes last because the offsets must be patched into a full header. The recorded item
    // and data offsets may then lie past the end.
    if (options.cutAt && *options.cutAt < out.size())
        out.resize(*options.cutAt);
    return image;
}

bool WriteTpk(const std::string &path, const TpkPackage &package, const TpkOptions &options,
              std::string *error) {
    TpkImage image = BuildTpk(package, options);
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) {
        if (error)
            *error = path + ": " + strerror(errno);
        return false;
    }
    bool ok = fwrite(image.bytes.data(), 1, image.bytes.size(), file) == image.bytes.size();
    // Saved before fclose can change it.
    int savedErrno = errno;
    // fclose comes first in the condition so the file is closed even after a short write. Its
    // result counts too, since buffered bytes may only fail to be written here.
    ok = fclose(file) == 0 && ok;
    if (!ok && error)
        *error = path + ": " + strerror(savedErrno ? savedErrno : errno);
    return ok;
}

}  // namespace quillo
