// package_items.h - the item list of a package file, for "quillo info".
//
// The engine's exports tell a package's title, description, size and item count but not its
// items, so this reads the item entries itself, and checks that every item's data blocks are in the
// file; on anything unexpected it stops, says why, and returns what it read so far.
#ifndef QUILLO_PACKAGE_ITEMS_H
#define QUILLO_PACKAGE_ITEMS_H

#include <cstdint>
#include <string>
#include <vector>

namespace quillo {

struct PackageItemInfo {
    std::string destination;  // as the engine keeps it: a leading drive letter and colon dropped
    std::string version;
    bool reference = false;  // named by the package, carries no data
    uint32_t size = 0;       // declared data size
    uint32_t blocks = 0;
};

struct PackageItems {
    std::string signature;  // "TAVO_TPK" or "TAVO_TPX"
    uint32_t formatVersion = 0;
    std::vector<PackageItemInfo> items;
    bool complete = false;  // every declared entry was read, with all its data blocks
    std::string title;
    // Why the file is not a whole, sound package (empty when it is): a cut item, a destination that
    // leaves the target's root. problemItem is the 1-based item concerned, 0 for the file itself.
    std::string problem;
    unsigned problemItem = 0;
};

PackageItems ReadPackageItems(const std::string &path);

// Why a destination path is refused: it climbs out of the target's root with "..", or it is an
// absolute path of this computer ("/etc/x"). Empty when it is fine.
std::string DestinationProblem(const std::string &destination);

}  // namespace quillo

#endif  // QUILLO_PACKAGE_ITEMS_H
