// tpk.cpp - reads package files (.tpk / .tpx) into linked packages; item data is only skipped.
#include "tpk.h"

#include "lcl.h"
#include "rc.h"
#include "util.h"

#include <cstring>

static constexpr char kRcModule[] = "TPK";

namespace {

constexpr uint32_t kTitleCapacity = 33, kDescriptionCapacity = 256, kPathCapacity = 260, kVersionCapacity = 6;

// Rejects the file: a quiet 1008 naming it (its path in the header, its title from the items on).
[[noreturn]] void Reject(const char *name) {
    RC_RAISE_WITH(kMsgInvalidTpk, name);
    throw RcUnwind{};  // only reached without an armed guard; the reader never goes on after it
}

// A header field read in full, or a failure: the platform's error when it gave one, else (the
// file simply ends) the file is rejected.
void ReadField(PlatFile *file, void *buffer, size_t size, const char *path) {
    if (PlatRead(file, buffer, size, 1) == 1)
        return;
    if (!PlatEof(file))
        LclCheckFailure();
    Reject(path);
}

uint32_t Le32(const unsigned char *b) {
    return b[0] | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

uint32_t ReadHeader32(PlatFile *file, const char *path) {
    unsigned char b[4];
    ReadField(file, b, 4, path);
    return Le32(b);
}

// Seeks to an absolute offset of the file (offsets are unsigned 32-bit).
bool SeekTo(PlatFile *file, uint32_t offset) {
    if (offset <= 0x7FFFFFFFu)
        return PlatSeek(file, static_cast<int32_t>(offset), 0) != 0;
    return PlatSeek(file, 0x7FFFFFFF, 0) && PlatSeek(file, static_cast<int32_t>(offset - 0x7FFFFFFFu), 1);
}

// An item text: at most `capacity` - 2 characters, ended by NUL and nothing else.
void ReadItemText(PlatFile *file, char *buffer, uint32_t capacity, const char *title) {
    uint32_t length = UtilReadToken(buffer, capacity, file);
    if (length > capacity - 2)
        Reject(title);
    int end = PlatGetc(file);
    if (end < 0 && !PlatEof(file))
        LclCheckFailure();
    if (end != 0)
        Reject(title);
}

}  // namespace

void TpkReadItems(PlatFile *file, ItemNode *pkg, uint32_t count) {
    const char *title = pkg->package->title;
    char source[kPathCapacity], dest[kPathCapacity], version[kVersionCapacity];
    for (uint32_t i = 1; i <= count; ++i) {
        RC_STATUS(4028, i);
        ReadItemText(file, source, kPathCapacity, title);
        RC_STATUS(4029, i);
        ReadItemText(file, dest, kPathCapacity, title);
        const char *destPath = dest[0] && dest[1] == ':' ? dest + 2 : dest;
        // One drive letter is the target's own; a second one would hop to another drive.
        if (strchr(destPath, ':') || UtilPathClimbs(destPath))
            Reject(title);
        RC_STATUS(4030, i);
        ReadItemText(file, version, kVersionCapacity, title);
        unsigned char b[4];
        RC_STATUS(4031, i);
        if (PlatRead(file, b, 4, 1) != 1)
            Reject(title);
        uint32_t size = Le32(b);
        bool isRef = source[0] == 0;
        uint32_t blocks = 0;
        if (!isRef) {
            RC_STATUS(4032, i);
            if (PlatRead(file, b, 4, 1) != 1)
                Reject(title);
            blocks = Le32(b);
        }
        RC_STATUS(4034, i, destPath);
        int32_t offset = PlatTell(file);
        if (offset < 0) {
            LclCheckFailure();
            Reject(title);
        }
        ItemCreate(pkg, destPath, version, isRef ? 1 : 0, size, blocks, static_cast<uint32_t>(offset));
        RC_STATUS(4035, i, destPath);
        // Only the blocks' lengths are read, each where it lies, and the file position moves
        // once past the last block.
        uint64_t at = static_cast<uint32_t>(offset);
        for (uint32_t k = 0; k < blocks; ++k) {
            if (!PlatReadAt(file, b, 4, at))
                Reject(title);
            at += 4 + uint64_t(Le32(b));
        }
        if (blocks && !PlatSeekTo(file, at))
            Reject(title);
    }
}

ItemNode *TpkRead(const char *path) {
    PlatFile *file = nullptr;
    ItemNode *pkg = nullptr;
    auto body = [&] {
        RC_STATUS(3034, path);
        file = PlatOpen(path, 0, 0);
        if (!file)
            RC_RAISE(0);
        char signature[8];
        RC_STATUS(4017, path);
        ReadField(file, signature, 8, path);
        if (memcmp(signature, "TAVO_TPX", 8) != 0 && memcmp(signature, "TAVO_TPK", 8) != 0)
            Reject(path);
        RC_STATUS(4018, path);
        if (ReadHeader32(file, path) > 1)
            Reject(path);
        RC_STATUS(4019, path);
        ReadHeader32(file, path);
        RC_STATUS(4020, path);
        ReadHeader32(file, path);
        RC_STATUS(4021, path);
        unsigned char countBytes[2];
        ReadField(file, countBytes, 2, path);
        uint32_t count = countBytes[0] | (static_cast<uint32_t>(countBytes[1]) << 8);
        RC_STATUS(4022, path);
        uint32_t titleAt = ReadHeader32(file, path);
        RC_STATUS(4023, path);
        uint32_t descriptionAt = ReadHeader32(file, path);
        RC_STATUS(4024, path);
        uint32_t itemsAt = ReadHeader32(file, path);

        char title[kTitleCapacity], description[kDescriptionCapacity];
        RC_STATUS(4025, path);
        if (!SeekTo(file, titleAt) || UtilReadToken(title, kTitleCapacity, file) > kTitleCapacity - 2)
            Reject(path);
        RC_STATUS(4026, path);
        if (!SeekTo(file, descriptionAt) ||
            UtilReadToken(description, kDescriptionCapacity, file) > kDescriptionCapacity - 2)
            Reject(path);
        RC_STATUS(4033, title, path);
        pkg = PkgCreate(0, title, description, path, 0);
        RC_STATUS(4027, path, count);
        if (!SeekTo(file, itemsAt))
            Reject(path);
        TpkReadItems(file, pkg, count);
        PlatClose(file);
        file = nullptr;
        RC_STATUS(3035);
    };
    auto cleanup = [&] {
        RcScratch scratch;
        if (file)
            PlatClose(file);
        file = nullptr;
        if (pkg)
            PkgDelete(pkg);
        pkg = nullptr;
        RC_STATUS(3036);
    };
    RcGuard(body, cleanup);
    return pkg;
}

void TpkUnlinkAll() {
    PkgDeleteWhere(0, 1, 1);
}
