// package_items.cpp - walks the item entries of a package file, skipping their data blocks.
#include "package_items.h"
#include "package_fields.h"

#include <fstream>

namespace quillo {

namespace {

// A NUL-terminated text of at most limit characters.
bool ReadText(std::istream &in, std::string &out, std::size_t limit) {
    out.clear();
    for (;;) {
        const int c = in.get();
        if (c == EOF)
            return false;
        if (c == 0)
            return true;
        // A TAB or line break fails the read just like a missing NUL. The length test comes after
        // the NUL test, so a text of exactly limit characters passes.
        if (c == '\t' || c == '\n' || c == '\r' || out.size() == limit)
            return false;
        out.push_back(static_cast<char>(c));
    }
}

}  // namespace

// Follows the path part by part and keeps the depth below the root. "\APPS\..\X" goes 1, 0, 1 and
// passes; "A\..\..\B" goes 1, 0, -1 and is refused.
std::string DestinationProblem(const std::string &destination) {
    std::string path = destination;
    // The drive goes first, so "C:/x" is judged as "/x" and refused. A leading backslash is the
    // target's own root and passes.
    if (path.size() >= 2 && path[1] == ':')
        path.erase(0, 2);
    if (!path.empty() && path[0] == '/')
        return "destination '" + destination + "' is an absolute path of this computer";
    int depth = 0;
    std::size_t start = 0;
    // After the last part, end equals size() and start becomes size() + 1, which ends the loop; an
    // empty path makes one pass with an empty part.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("\\/", start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            // Tested at every step, not at the end: "..\A" would finish at depth 0 but has already
            // left the root.
            if (--depth < 0)
                return "destination '" + destination + "' leaves the target's root";
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return {};
}

PackageItems ReadPackageItems(const std::string &path) {
    PackageItems result;
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    // Kept for the bounds checks below, because seeking past the end of a file does not fail by
    // itself.
    const std::streamoff fileSize = in.tellg();
    in.seekg(0);
    char signature[8];
    if (!in.read(signature, 8)) {
        result.problem = "the file is shorter than a package header";
        return result;
    }
    result.signature.assign(signature, 8);
    uint32_t target = 0, targetVersion = 0, titleOffset = 0, descriptionOffset = 0, itemOffset = 0;
    uint16_t count = 0;
    if (!ReadU32(in, result.formatVersion) || !ReadU32(in, target) || !ReadU32(in, targetVersion) ||
        !ReadU16(in, count) || !ReadU32(in, titleOffset) || !ReadU32(in, descriptionOffset) ||
        !ReadU32(in, itemOffset)) {
        result.problem = "the file is shorter than a package header";
        return result;
    }
    // Read before the signature and version are judged, so a refused file can still show its
    // title.
    if (in.seekg(titleOffset))
        ReadText(in, result.title, 31);
    if (result.signature != "TAVO_TPK" && result.signature != "TAVO_TPX") {
        result.problem = "the file does not start with a package signature (TAVO_TPK or TAVO_TPX)";
        return result;
    }
    // The layout of another version is not known.
    if (result.formatVersion != 1) {
        result.problem = "format version " + std::to_string(result.formatVersion) + " is not the supported 1";
        return result;
    }
    // An offset equal to the file size passes; with a count of 0 that is an empty but complete
    // list.
    if (static_cast<std::streamoff>(itemOffset) > fileSize || !in.seekg(itemOffset)) {
        result.problem = "the item list lies beyond the end of the file";
        return result;
    }

    for (unsigned i = 0; i < count; ++i) {
        PackageItemInfo item;
        std::string source;
        // Names the item by its 1-based number, and by its destination if that was already read.
        // It replaces a destination problem noted earlier, and the caller returns right after it.
        const auto cut = [&](const std::string &what) {
            result.problem = "item " + std::to_string(i + 1) +
                             (item.destination.empty() ? std::string() : " ('" + item.destination + "')") +
                             " is cut short: " + what;
            result.problemItem = i + 1;
        };
        if (!ReadText(in, source, 258) || !ReadText(in, item.destination, 258) ||
            !ReadText(in, item.version, 4) || !ReadU32(in, item.size)) {
            cut("its entry ends with the file");
            return result;
        }
        // A bad destination does not stop the walk, and only the first one is kept. It is checked
        // before the drive is dropped, so the message shows the path as the file has it.
        if (const std::string bad = DestinationProblem(item.destination);
            !bad.empty() && result.problem.empty()) {
            result.problem = "item " + std::to_string(i + 1) + ": " + bad;
            result.problemItem = i + 1;
        }
        if (item.destination.size() >= 2 && item.destination[1] == ':')
            item.destination.erase(0, 2);
        // A reference item has an empty source and no block count after its size, so the next
        // entry follows directly.
        item.reference = source.empty();
        if (!item.reference) {
            if (!ReadU32(in, item.blocks)) {
                cut("its block count ends with the file");
                return result;
            }
            // 64 bits wide, since several 32-bit block lengths can add up to more than 32 bits
            // hold.
            uint64_t total = 0;
            for (uint32_t b = 0; b < item.blocks; ++b) {
                uint32_t length = 0;
                if (!ReadU32(in, length)) {
                    cut("block " + std::to_string(b + 1) + " of " + std::to_string(item.blocks) +
                        " is missing");
                    return result;
                }
                // Compared before the seek, as the seek would not report it. In a 100-byte file at
                // position 90, a length of 10 is accepted and 11 is cut short.
                if (static_cast<std::streamoff>(in.tellg()) + static_cast<std::streamoff>(length) >
                    fileSize) {
                    cut("block " + std::to_string(b + 1) + " of " + std::to_string(item.blocks) +
                        " ends beyond the end of the file");
                    return result;
                }
                in.seekg(length, std::ios::cur);
                total += length;
            }
            if (total != item.size) {
                cut("its blocks hold " + std::to_string(total) + " bytes of the " +
                    std::to_string(item.size) + " it declares");
                return result;
            }
        }
        // Reached only by whole items, so a cut item appears in problem but not in items.
        result.items.push_back(std::move(item));
    }
    // Says that all entries were read, not that they are acceptable: problem may still name a bad
    // destination.
    result.complete = true;
    return result;
}

}  // namespace quillo
