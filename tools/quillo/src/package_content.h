// package_content.h - what a package file would install: its title and, for each item, the size
// and SHA-256 of its data, read block by block.
#ifndef QUILLO_PACKAGE_CONTENT_H
#define QUILLO_PACKAGE_CONTENT_H

#include <cstdint>
#include <string>
#include <vector>

namespace quillo {

struct ContentItem {
    std::string destination;  // a leading drive letter dropped, as the engine keeps it
    bool reference = false;
    uint64_t size = 0;  // bytes of data in the blocks
    std::string sha256;
};

struct PackageContent {
    std::string file;
    std::string title;
    std::vector<ContentItem> items;
};

// False when the file cannot be read as a package (what was read so far stays in content).
bool ReadPackageContent(const std::string &path, PackageContent &content);

}  // namespace quillo

#endif  // QUILLO_PACKAGE_CONTENT_H
