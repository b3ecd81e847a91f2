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

#include <cstring>
#include <string>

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

// Skips to the next line that starts with `key` and a TAB, leaving the file after the TAB.
bool FindLine(PlatFile *file, const char *key) {
    char token[kKeyCapacity];
    for (;;) {
        if (!SkipLine(file))
            return false;
        if (UtilReadToken(token, kKeyCapacity, file) == strlen(key) && strcmp(token, key) == 0 &&
            TabFollows(file))
            return true;
    }
}

struct TableReader {
    PlatFile *file;
    const char *path;
    bool damaged = false;

    // One item line into the fields; 0 when none could be read.
    int ReadItem(char *dest, char *version, int32_t *isRef) {
        RC_STATUS(4048, path);
        if (!FindLine(file, "ITEM")) {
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
                if (!FindLine(file, "PACK"))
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

}  // namespace

void ItlRead(const char *path) {
    RC_STATUS(3037, path);
    PlatFile *file = PlatOpen(path, 0, 1);
    if (!file) {
        RcTry([] { LclCheckFailure(); });
        RC_RAISE(PlatStat(path, nullptr, nullptr) ? kMsgCannotAccess : kMsgNotFound);
        return;
    }
    TableReader reader{file, path};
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
    });
    PlatClose(file);
    ItmSetInstalledCount(ItmCountInstalled());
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

void ItlUnlinkAll() {
    PkgDeleteWhere(1, 1, 1);
}
