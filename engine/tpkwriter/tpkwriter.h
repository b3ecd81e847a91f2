// tpkwriter.h - builds package file images (.tpk / .tpx) in memory.
//
// Used by `quillo pack` and by the tests, which also use its knobs to build broken files. The
// layout: a 34-byte little-endian header, then the title and the description (NUL-ended), then the
// item entries, each followed by its data blocks (4-byte length + data, at most 8184 bytes each).
// A reference item has an empty source path, no block count and no blocks.
#ifndef QUILLO_TPKWRITER_H
#define QUILLO_TPKWRITER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillo {

constexpr uint32_t kTpkMaxBlock = 8184;
constexpr size_t kTpkHeaderSize = 34;

struct TpkItem {
    std::string destPath;    // where the item goes on the target, e.g. "\APPS\CHESS.APP"
    std::string version;     // at most 4 characters, e.g. "1.0"
    std::string data;        // the item's bytes (binary)
    bool reference = false;  // a reference item: named, but no data in the file
    std::string sourcePath;  // kept in the file only as "not empty"; defaults to destPath
};

struct TpkPackage {
    std::string title;        // at most 31 characters
    std::string description;  // at most 254 characters
    std::vector<TpkItem> items;
    bool tpx = false;  // signature "TAVO_TPX" instead of "TAVO_TPK"
    uint32_t target = 0;
    uint32_t targetVersion = 0;
};

// Knobs that produce files the reader must reject or handle; the defaults give a sound file.
struct TpkOptions {
    uint32_t formatVersion = 1;
    std::optional<std::string> signature;  // the 8 signature bytes (cut or padded with NUL)
    uint32_t blockSize = kTpkMaxBlock;     // larger values give oversized blocks
    std::optional<uint16_t> itemCount;     // header item count instead of items.size()
    std::optional<uint32_t> titleOffset;   // header offsets instead of the real ones
    std::optional<uint32_t> descriptionOffset;
    std::optional<uint32_t> itemOffset;
    int64_t dataSizeAdjust = 0;    // added to every item's declared data size
    char titleEnd = '\0';          // byte that ends the title (TAB, LF... are legal)
    char destPathEnd = '\0';       // byte that ends each destination path
    bool textsAfterItems = false;  // put title and description behind the items
    std::optional<size_t> cutAt;   // keep only this many bytes of the image
};

struct TpkImage {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> itemOffsets;  // offset of each item entry
    std::vector<uint32_t> dataOffsets;  // offset of each item's first block length (after its fields)
};

TpkImage BuildTpk(const TpkPackage &package, const TpkOptions &options = {});

// Writes the image to `path`; false with `error` set when the file cannot be written.
bool WriteTpk(const std::string &path, const TpkPackage &package, const TpkOptions &options = {},
              std::string *error = nullptr);

}  // namespace quillo

#endif
