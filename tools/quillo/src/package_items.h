// package_items.h - the item list of a package file, for "quillo info".
//
// The engine's exports tell a package's title, description, size and item count but not its
// items, so this reads the item entries itself. It is meant for files the engine has already
// accepted; on anything unexpected it stops and returns what it read so far.
#ifndef QUILLO_PACKAGE_ITEMS_H
#define QUILLO_PACKAGE_ITEMS_H

#include <cstdint>
#include <string>
#include <vector>

namespace quillo {

struct PackageItemInfo {
    std::string destination; // as the engine keeps it: a leading drive letter and colon dropped
    std::string version;
    bool reference = false;  // named by the package, carries no data
    uint32_t size = 0;       // declared data size
    uint32_t blocks = 0;
};

struct PackageItems {
    std::string signature;   // "TAVO_TPK" or "TAVO_TPX"
    uint32_t formatVersion = 0;
    std::vector<PackageItemInfo> items;
    bool complete = false;   // every declared entry was read
};

PackageItems ReadPackageItems(const std::string &path);

} // namespace quillo

#endif // QUILLO_PACKAGE_ITEMS_H
