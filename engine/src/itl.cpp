// itl.cpp - reads the install table into installed packages and writes them back.
//
// Line format (fields separated by TAB, lines ended by CR LF on disk):
//   TAVO_ITL <version 1> <package count>
//   PACK <title> <1 complete | 0 partial> <item count>
//   ITEM <destination path> <version> <1 reference | 0>
// The reader passes over lines it is not looking for, so a bad package line loses only that
// package; the writer replaces the file in one step so that an interrupted write leaves the old
// table.
#include "itl.h"

#include "itm.h"
#include "lcl.h"
#include "plat.h"
#include "rc.h"
#include "trg.h"
#include "util.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

static constexpr char kRcModule[] = "ITL";

namespace {

enum : uint32_t {
    kMsgCorrupt = 2000,
    kMsgCannotAccess = 1037,
    kMsgNotFound = 2030,
    kMsgBadSignature = 2006,
    kMsgBadVersion = 2007,
    kMsgNoPackageLine = 4041,
    kMsgCannotWrite = 1038,
};

constexpr uint32_t kTitleCapacity = 33, kPathCapacity = 260, kVersionCapacity = 6, kKeyCapacity = 6;

// Reads to the end of the current line (CR, LF or CR LF). False when the file ends first.
bool SkipLine(PlatFile *file) {
    for (;;) {
        int c = PlatGetc(file);
        if (c < 0) {
            if (!PlatEof(file))
                LclCheckFailure();
            return false;
        }
        if (c == '\n')
            return true;
        if (c == '\r') {
            int next = PlatGetc(file);
            if (next != '\n')
                PlatUngetc(file, next);
            return true;
        }
    }
}

// Reads the separator after a field; true when it is a TAB. Anything else stays unread.
bool TabFollows(PlatFile *file) {
    int c = PlatGetc(file);
    if (c == '\t')
        return true;
    if (c < 0 && !PlatEof(file))
        LclCheckFailure();
    PlatUngetc(file, c);
    return false;
}

// Reads the first field of the next line and the TAB after it: true when it is `key`.
bool LineStartsWith(PlatFile *file, const char *key) {
    char token[kKeyCapacity];
    return UtilReadToken(token, kKeyCapacity, file) == strlen(key) && strcmp(token, key) == 0 &&
           TabFollows(file);
}

// Skips to the next line that starts with `key` and a TAB, leaving the file after the TAB.
bool FindLine(PlatFile *file, const char *key) {
    for (;;) {
        if (!SkipLine(file))
            return false;
        if (LineStartsWith(file, key))
            return true;
    }
}

struct TableReader {
    PlatFile *file;
    const char *path;
    bool damaged = false;
    // The item search stopped at a package line, and the file is after its "PACK" and TAB.
    bool atPackageLine = false;

    // An item belongs only to the block of its package line: the item search reads the next line
    // alone, and any other line, a package line above all, ends the package's items. (Passing over
    // lines to the next item line would hand the next package's items to this one.)
    bool NextItemLine() {
        if (!SkipLine(file))
            return false;
        char token[kKeyCapacity];
        uint32_t length = UtilReadToken(token, kKeyCapacity, file);
        bool item = length == 4 && strcmp(token, "ITEM") == 0;
        bool pack = length == 4 && strcmp(token, "PACK") == 0;
        if (!(item || pack) || !TabFollows(file))
            return false;
        atPackageLine = pack;
        return item;
    }

    bool NextPackageLine() {
        if (atPackageLine) {
            atPackageLine = false;
            return true;
        }
        return FindLine(file, "PACK");
    }

    // One item line into the fields; 0 when none could be read.
    int ReadItem(char *dest, char *version, int32_t *isRef) {
        RC_STATUS(4048, path);
        if (!NextItemLine()) {
            RC_STATUS(4049);
            return 0;
        }
        RC_STATUS(4050);
        uint32_t length = UtilReadToken(dest, kPathCapacity, file);
        // A path that leads out of the target's root, or onto another drive, is as bad as a
        // malformed one.
        if (length > kPathCapacity - 2 || !TabFollows(file) || strchr(dest, ':') || UtilPathClimbs(dest)) {
            RC_STATUS(2012, dest);
            return 0;
        }
        RC_STATUS(4051);
        length = UtilReadToken(version, kVersionCapacity, file);
        if (length > kVersionCapacity - 2 || !TabFollows(file)) {
            RC_STATUS(2013, version);
            return 0;
        }
        RC_STATUS(4052);
        *isRef = UtilReadNumber(file) != 0 ? 1 : 0;
        return 1;
    }

    void ReadPackages(uint32_t count) {
        char title[kTitleCapacity];
        for (uint32_t p = 1; p <= count; ++p) {
            RC_STOP_CHECK();
            uint32_t status = 0;
            for (;;) {
                RC_STATUS(4040, path, p);
                if (!NextPackageLine())
                    RC_RAISE(kMsgNoPackageLine);
                RC_STATUS(4042, p);
                uint32_t length = UtilReadToken(title, kTitleCapacity, file);
                if (length > kTitleCapacity - 2 || !TabFollows(file)) {
                    RC_STATUS(2009, p, title);
                    damaged = true;
                    continue;
                }
                RC_STATUS(4043, p);
                status = UtilReadNumber(file);
                if (!TabFollows(file)) {
                    RC_STATUS(2010, p, 0);
                    damaged = true;
                    continue;
                }
                break;
            }
            RC_STATUS(4044, p);
            uint32_t items = UtilReadNumber(file);
            if (items == 0) {
                RC_STATUS(2005, p);
                continue;
            }
            RC_STATUS(4045, p, title);
            bool partial = status == 0;
            ItemNode *pkg = PkgCreate(1, title, nullptr, nullptr, partial ? 0 : 1);
            bool cutShort = false;
            char dest[kPathCapacity], version[kVersionCapacity];
            for (uint32_t k = 1; k <= items; ++k) {
                RC_STOP_CHECK();
                RC_STATUS(4047, title, k);
                int32_t isRef = 0;
                if (!ReadItem(dest, version, &isRef)) {
                    damaged = true;
                    if (k == 1) {
                        RC_STATUS(2003, k, items);
                        PkgDelete(pkg);
                        pkg = nullptr;
                    } else {
                        RC_STATUS(2004, k, items);
                        cutShort = true;
                    }
                    break;
                }
                RC_STATUS(4046, title, dest);
                ItemNode *item = ItemCreate(pkg, dest, version, isRef, 0, 0, 0);
                if (partial && !isRef) {
                    RC_STATUS(4067, title);
                    ItemStatus(item, 1);
                }
            }
            // A partial entry heals itself when everything it names is there.
            if (pkg && (partial || cutShort)) {
                bool all = true;
                ItemNode *item = pkg;
                do {
                    all = item->isRef || (item->statusKnown && item->present);
                    item = item->nextItem;
                } while (all && item != pkg);
                if (all)
                    pkg->package->complete = 1;
            }
        }
        if (damaged)
            RC_RAISE(kMsgCorrupt);
    }
};

// The file the table is written to before it replaces the table.
std::string SiblingOf(const char *path) {
    return std::string(path) + ".new";
}

// The last read found damage: lines that the reader passed over or lost may have named any file
// for a package it could not read whole.
bool readDamaged = false;
// The table that could not be read is still the file: its bytes are kept before a write replaces
// them, so that what the repair could not read is not lost.
bool keepBeforeWrite = false;

}  // namespace

int32_t ItlReadDamaged() {
    return readDamaged ? 1 : 0;
}

namespace {

// What a table read with damage says beside the packages read from it, from its bytes.
struct DamagedTable {
    bool lostEnd = false;  // lines at its end are gone: they may have named anything
    struct Block {
        std::string title;
        std::vector<std::string> paths;
        bool whole = false;  // its package line, exactly its count of sound item lines, then the next
    };
    std::vector<Block> blocks;
    std::vector<std::string> strays;  // path fields of item lines outside every block
};
DamagedTable damagedTable;

bool AllDigits(const std::string &text) {
    return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<std::string> Fields(const std::string &line) {
    std::vector<std::string> fields;
    for (size_t from = 0;;) {
        size_t tab = line.find('\t', from);
        fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos)
            return fields;
        from = tab + 1;
    }
}

void NoteDamagedTable(const char *path) {
    damagedTable = DamagedTable{};
    PlatFile *file = PlatOpen(path, 0, 0);
    if (!file) {
        damagedTable.lostEnd = true;
        return;
    }
    std::string bytes;
    char chunk[4096];
    for (size_t got; (got = PlatRead(file, chunk, 1, sizeof chunk)) > 0;) bytes.append(chunk, got);
    PlatClose(file);
    std::vector<std::vector<std::string>> lines;
    for (size_t at = 0; at < bytes.size();) {
        size_t end = bytes.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = bytes.size();
        lines.push_back(Fields(bytes.substr(at, end - at)));
        at = end;
        if (at < bytes.size() && bytes[at] == '\r')
            ++at;
        if (at < bytes.size() && bytes[at] == '\n')
            ++at;
    }
    if (lines.empty() || (bytes.back() != '\n' && bytes.back() != '\r')) {
        damagedTable.lostEnd = true;
        return;
    }
    unsigned long counted = lines[0].size() >= 3 && AllDigits(lines[0][2]) ? std::stoul(lines[0][2]) : 0;
    unsigned long packageLines = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> &f = lines[i];
        if (f[0] == "PACK") {
            ++packageLines;
            DamagedTable::Block block;
            block.title = f.size() > 1 ? f[1] : "";
            unsigned long n = f.size() == 4 && AllDigits(f[3]) ? std::stoul(f[3]) : 0;
            bool sound = f.size() == 4 && f[1].size() <= kTitleCapacity - 2 && AllDigits(f[2]) && n > 0;
            size_t k = i + 1;
            for (; k < lines.size() && lines[k][0] == "ITEM"; ++k)
                block.paths.push_back(lines[k].size() > 1 ? lines[k][1] : "");
            bool items = block.paths.size() == n;
            for (size_t j = i + 1; items && j < k; ++j) {
                const std::vector<std::string> &g = lines[j];
                items = g.size() == 4 && g[1].size() <= kPathCapacity - 2 &&
                        g[2].size() <= kVersionCapacity - 2 && AllDigits(g[3]) &&
                        !UtilPathClimbs(g[1].c_str());
            }
            block.whole =
                sound && items && (k == lines.size() || lines[k][0] == "PACK") && packageLines <= counted;
            // A block that ran past the end of the file lost lines there.
            damagedTable.lostEnd =
                damagedTable.lostEnd || (sound && k == lines.size() && block.paths.size() < n);
            damagedTable.blocks.push_back(block);
            i = k - 1;
        } else if (f.size() > 1) {
            damagedTable.strays.push_back(f[1]);
        }
    }
    damagedTable.lostEnd = damagedTable.lostEnd || counted > packageLines;
}

// Paths of equal length that differ in at most three letters (case aside): one of them may be
// the other with a few damaged bytes.
bool NearPath(const std::string &a, const char *b) {
    if (a.size() != strlen(b))
        return false;
    int differ = 0;
    for (size_t i = 0; i < a.size() && differ <= 3; ++i)
        differ += tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]));
    return differ <= 3;
}

}  // namespace

int32_t ItlMayNameElsewhere(const ItemNode *item) {
    if (!readDamaged)
        return 0;
    if (damagedTable.lostEnd)
        return 1;
    // The item's package must be a block read whole; any other line may name its file.
    std::vector<std::string> paths;
    const ItemNode *head = item->package->firstItem;
    const ItemNode *node = head;
    do {
        paths.emplace_back(node->destPath);
        node = node->nextItem;
    } while (node != head);
    const DamagedTable::Block *own = nullptr;
    for (const DamagedTable::Block &block : damagedTable.blocks)
        if (block.whole && block.title == item->package->title && block.paths == paths) {
            own = &block;
            break;
        }
    if (!own)
        return 1;
    for (const std::string &stray : damagedTable.strays)
        if (NearPath(stray, item->destPath))
            return 1;
    for (const DamagedTable::Block &block : damagedTable.blocks) {
        if (&block == own)
            continue;
        for (const std::string &other : block.paths)
            if (NearPath(other, item->destPath))
                return 1;
    }
    return 0;
}

void ItlRead(const char *path) {
    readDamaged = keepBeforeWrite = false;
    RC_STATUS(3037, path);
    PlatFile *file = PlatOpen(path, 0, 1);
    if (!file) {
        RcTry([] { LclCheckFailure(); });
        RC_RAISE(PlatStat(path, nullptr, nullptr) ? kMsgCannotAccess : kMsgNotFound);
        return;
    }
    TableReader reader{file, path};
    bool extra = false;
    bool failed = RcTry([&] {
        char signature[256];
        RC_STATUS(4037, path);
        uint32_t length = UtilReadToken(signature, sizeof signature, file);
        if (length > sizeof signature - 2 || strcmp(signature, "TAVO_ITL") != 0 || !TabFollows(file))
            RC_RAISE_WITH(kMsgBadSignature, path, signature);
        RC_STATUS(4038, path);
        uint32_t version = UtilReadNumber(file);
        if (!TabFollows(file) || version > 1)
            RC_RAISE_WITH(kMsgBadVersion, path, version);
        RC_STATUS(4039, path);
        uint32_t count = UtilReadNumber(file);
        RC_STATUS(3038, path, count);
        reader.ReadPackages(count);
        // A sound table ends with its last package's items; lines after them are packages the
        // header does not count.
        if (reader.atPackageLine || SkipLine(file)) {
            int next = PlatGetc(file);
            extra = reader.atPackageLine || next >= 0;
        }
    });
    PlatClose(file);
    ItmSetInstalledCount(ItmCountInstalled());
    readDamaged = failed || extra;
    keepBeforeWrite = readDamaged;
    if (readDamaged)
        NoteDamagedTable(path);
    if (failed) {
        RC_STATUS(3040, path);
        if ((RcCurrent()->recentCode & CI_NUMBER_MASK) != kMsgCorrupt ||
            !CI_IS_ENGINE_ERROR(RcCurrent()->recentCode))
            RC_RAISE(kMsgCorrupt);
        RcPropagate();
        return;
    }
    RC_STATUS(3039, path);
}

namespace {

void WriteItem(PlatFile *file, const ItemNode *item) {
    RC_STATUS(4062, item->destPath, "ITEM");
    UtilWriteText(file, "ITEM", '\t');
    RC_STATUS(4063, item->destPath);
    UtilWriteText(file, item->destPath, '\t');
    RC_STATUS(4064, item->destPath, item->version);
    UtilWriteText(file, item->version, '\t');
    RC_STATUS(item->isRef ? 4065 : 4066, item->destPath);
    UtilWriteNumber(file, item->isRef ? 1 : 0, '\n');
}

void WritePackages(PlatFile *file) {
    for (ItemNode *pkg = PkgNext(nullptr); pkg; pkg = PkgNext(pkg)) {
        // An installed package without items has nothing to record, and the header's count
        // (installedCount) does not count it.
        if (!ItmIsInstalled(pkg) || !pkg->destPath)
            continue;
        const PackageInfo *info = pkg->package;
        RC_STATUS(4056, info->title, "PACK");
        UtilWriteText(file, "PACK", '\t');
        RC_STATUS(4057, info->title);
        UtilWriteText(file, info->title, '\t');
        RC_STATUS(info->complete ? 4058 : 4059, info->title);
        UtilWriteNumber(file, info->complete ? 1 : 0, '\t');
        uint32_t count = ItmItemCount(pkg);
        RC_STATUS(4061, info->title, count);
        UtilWriteNumber(file, count, '\n');
        const ItemNode *item = pkg;
        do {
            RC_STATUS(4060, item->destPath);
            WriteItem(file, item);
            item = item->nextItem;
        } while (item != pkg);
    }
}

}  // namespace

void ItlWrite(const char *path) {
    std::string sibling = SiblingOf(path);
    PlatFile *file = nullptr;
    auto body = [&] {
        if (keepBeforeWrite) {
            TrgKeepTable(path);
            keepBeforeWrite = false;
        }
        RC_STATUS(3041, path);
        file = PlatOpen(sibling.c_str(), 1, 1);
        if (!file) {
            LclCheckFailure();
            RC_RAISE(kMsgCannotWrite);
        }
        uint32_t count = ItmInstalledCount();
        RC_STATUS(4053, path, "TAVO_ITL");
        UtilWriteText(file, "TAVO_ITL", '\t');
        RC_STATUS(4054, path, 1);
        UtilWriteNumber(file, 1, '\t');
        RC_STATUS(4055, path, count);
        UtilWriteNumber(file, count, '\n');
        RC_STATUS(3042, path, count);
        WritePackages(file);
        if (!PlatSync(file))
            LclCheckFailure();
        // Items the new table names must not be lost to a power cut that the table survives.
        if (!TrgSyncWritten()) {
            LclCheckFailure();
            RC_RAISE(kMsgCannotWrite);
        }
        PlatFile *closing = file;
        file = nullptr;
        if (!PlatClose(closing))
            LclCheckFailure();
        if (!PlatRename(sibling.c_str(), path)) {
            LclCheckFailure();
            RC_RAISE(kMsgCannotWrite);
        }
        TrgSendItl();
        RC_STATUS(3043, path);
    };
    auto cleanup = [&] {
        if (file)
            PlatClose(file);
        file = nullptr;
        PlatRemove(sibling.c_str());
        RC_STATUS(3044, path);
    };
    RcGuard(body, cleanup);
}

namespace {

uint64_t Digits(uint64_t value) {
    uint64_t n = 1;
    while (value >= 10) value /= 10, ++n;
    return n;
}

// The bytes the writer writes for one package (CR LF line ends).
uint64_t PackageTextSize(const ItemNode *pkg) {
    uint64_t count = ItmItemCount(pkg);
    uint64_t size = 5 + strlen(pkg->package->title) + 3 + Digits(count) + 2;
    const ItemNode *item = pkg;
    do {
        size += 5 + strlen(item->destPath) + 1 + strlen(item->version) + 3 + 2;
        item = item->nextItem;
    } while (item != pkg);
    return size;
}

}  // namespace

uint64_t ItlTextSize() {
    uint64_t packages = 0, size = 0;
    for (ItemNode *pkg = PkgNext(nullptr); pkg; pkg = PkgNext(pkg)) {
        if (!pkg->destPath || !ItmIsInstalled(pkg))
            continue;
        ++packages;
        size += PackageTextSize(pkg);
    }
    return size + 9 + 2 + Digits(packages) + 2;
}

void ItlMarkPartialInPlace(const char *path, const std::vector<ItemNode *> &packages) {
    // A file call's failure is reported first; a file that is not as the pool says is 1038.
    auto fail = [] {
        if (PlatLastError())
            RcTry([] { LclCheckFailure(); });
        RC_RAISE(kMsgCannotWrite);
    };
    PlatSetLastError(0);
    PlatFile *file = PlatOpen(path, 0, 0);
    if (!file)
        return fail();
    std::string bytes;
    char chunk[4096];
    for (size_t got; (got = PlatRead(file, chunk, 1, sizeof chunk)) > 0;) bytes.append(chunk, got);
    PlatClose(file);
    // The blocks of the file: title, where the status field lies, and the item paths.
    struct Block {
        std::string title;
        size_t status = 0, statusLength = 0;
        std::vector<std::string> paths;
        bool used = false;
    };
    std::vector<Block> blocks;
    for (size_t at = 0; at < bytes.size();) {
        size_t end = bytes.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = bytes.size();
        std::string line = bytes.substr(at, end - at);
        size_t tab1 = line.find('\t'), tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        size_t tab3 = tab2 == std::string::npos ? tab2 : line.find('\t', tab2 + 1);
        if (tab3 != std::string::npos && line.compare(0, tab1, "PACK") == 0) {
            Block block;
            block.title = line.substr(tab1 + 1, tab2 - tab1 - 1);
            block.status = at + tab2 + 1;
            block.statusLength = tab3 - tab2 - 1;
            blocks.push_back(block);
        } else if (tab2 != std::string::npos && line.compare(0, tab1, "ITEM") == 0 && !blocks.empty()) {
            blocks.back().paths.push_back(line.substr(tab1 + 1, tab2 - tab1 - 1));
        }
        at = end;
        if (at < bytes.size() && bytes[at] == '\r')
            ++at;
        if (at < bytes.size() && bytes[at] == '\n')
            ++at;
    }
    std::vector<Block *> marks;
    for (ItemNode *pkg : packages) {
        std::vector<std::string> paths;
        if (pkg->destPath) {
            const ItemNode *item = pkg;
            do {
                paths.emplace_back(item->destPath);
                item = item->nextItem;
            } while (item != pkg);
        }
        Block *found = nullptr;
        for (Block &block : blocks)
            if (!block.used && block.title == pkg->package->title && block.paths == paths) {
                found = &block;
                break;
            }
        if (!found) {
            // A package without items is not in the file, and need not be.
            if (paths.empty())
                continue;
            PlatSetLastError(0);
            return fail();
        }
        found->used = true;
        marks.push_back(found);
    }
    for (Block *block : marks) {
        std::string zeros(block->statusLength, '0');
        if (bytes.compare(block->status, block->statusLength, zeros) == 0)
            continue;
        if (!PlatPatchBytes(path, block->status, zeros.data(), zeros.size()))
            return fail();
    }
}

void ItlUnlinkAll() {
    PkgDeleteWhere(1, 1, 1);
}
