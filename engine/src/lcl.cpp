// lcl.cpp - the local target: install onto a memory card in a card drive of the PC.
//
// Every path handed to the platform layer is the drive root ("E:\") followed by the target path;
// the platform layer resolves it beneath a handle on the drive's mapped root without regard to
// letter case (a symbolic link on the card never leads a file call off it) and reports a vanished
// root as "not ready" (21). The current directory of the process is left alone.
#include "lcl.h"

#include "itm.h"
#include "rc.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

static constexpr char kRcModule[] = "LCL";

namespace {

// Root of the linked drive in engine form, "E:\"; empty when none is linked.
char localRoot[260] = {};
// The lock on the linked card's root directory (PlatLockDirectory), -1 when none is held.
int rootLock = -1;
constexpr uint32_t kMsgCardInUse = 1041;
// The session's target is a local drive (told by the target model).
bool targetLocal = false;

// A file being written: it lives under `temp` until LclCloseFile renames it to `dest`. Its data
// gathers as runs of bytes (`spans`) and reaches the file in large gathered writes. A run lies in
// `copied` when the caller's bytes were copied, or in the caller's own memory when they were lent
// (LclWriteLent), which saves copying them once more on their way to the kernel.
struct PendingFile {
    PlatFile *file = nullptr;
    std::string temp;
    std::string dest;
    std::vector<PlatSpan> spans;
    std::vector<unsigned char> copied;  // reserved once, never grown: runs into it stay valid
    size_t gathered = 0;                // bytes in `spans`
    bool lent = false;                  // some run lies in the caller's memory
    uint64_t sinceRootCheck = 0;        // bytes taken since the drive root was last asked for
    uint64_t written = 0;               // bytes handed to the file
    uint64_t writebackFrom = 0;         // first byte whose writeback has not been started
};
std::vector<PendingFile> pending;

// Installed files whose data may not be on the card yet; LclSyncWritten makes it durable before a
// table names them. The first few are synced in the background as soon as they are complete, so
// that the card's writes overlap the copying of the next items.
struct Unsynced {
    std::string dest;
    bool syncing;  // handed to the background sync
};
std::vector<Unsynced> unsynced;
uint32_t laterSyncError = 0;  // a file that could not be handed over: the next sync fails with it

// Gathered bytes (and runs) that make one write.
constexpr size_t kWriteBuffer = 256 * 1024;
constexpr size_t kMaxSpans = 256;
// The card is written while the copy goes on: writeback of a file's data starts every so often
// and when it closes, so that little is left for the sync before the table names it.
constexpr uint64_t kWritebackBytes = 1024 * 1024;
// An open file keeps accepting data after its card was pulled, so the root is asked for now and
// then while a file is written (and always at open, at close and after a failure).
constexpr uint64_t kRootCheckBytes = 1024 * 1024;
// Up to this many installed files are synced one by one (the card's file system may hold other
// data that need not wait); beyond it the whole file system is synced once.
constexpr size_t kSyncEachUpTo = 64;

// An item is written under a hidden name beside its destination, ".~NAME.XXXXXXXX.part" with a
// random part, created exclusively, so that it never meets a file of the user's or of another
// package; a leftover of a killed install is removed only when it has that form and no package
// names it.
constexpr char kTempPrefix[] = ".~";
constexpr char kTempSuffix[] = ".part";
constexpr size_t kTempRandom = 8;

std::string TempNameFor(const std::string &name) {
    static std::mt19937_64 random{std::random_device{}()};
    static const char hex[] = "0123456789abcdef";
    std::string part;
    uint64_t bits = random();
    for (size_t i = 0; i < kTempRandom; ++i, bits >>= 4) part += hex[bits & 15];
    return kTempPrefix + name + "." + part + kTempSuffix;
}

// Whether `candidate` is a temporary name that TempNameFor gives, for `name` when it is given.
bool IsTempName(const std::string &candidate, const std::string *name) {
    size_t prefix = strlen(kTempPrefix), suffix = strlen(kTempSuffix);
    if (candidate.size() < prefix + 2 + kTempRandom + suffix ||
        candidate.compare(0, prefix, kTempPrefix) != 0 ||
        candidate.compare(candidate.size() - suffix, suffix, kTempSuffix) != 0)
        return false;
    size_t dot = candidate.size() - suffix - kTempRandom - 1;
    if (candidate[dot] != '.')
        return false;
    for (size_t i = 0; i < kTempRandom; ++i)
        if (!isxdigit(static_cast<unsigned char>(candidate[dot + 1 + i])))
            return false;
    return !name || (dot - prefix == name->size() &&
                     strncasecmp(candidate.c_str() + prefix, name->c_str(), name->size()) == 0);
}

// Directories whose leftovers were looked for since the card was linked.
std::set<std::string> cleanedDirs;

// The target path below the card's root. A drive prefix ("C:") is the card's own drive.
std::string OnCard(const char *path) {
    if (path[0] && path[1] == ':')
        path += 2;
    return std::string(localRoot) + path;
}

// An install killed inside an item leaves its temporary file beside the item; once the item goes,
// so do such files, unless a package names one (as an item of its own). Failing to remove them is
// no failure of the deletion.
// With `everyName`, the leftovers of any item in the directory go (a directory's first install
// since the link); otherwise those of this item.
void RemoveLeftoverTemp(const char *path, const std::string &onCard, bool everyName = false) {
    size_t cut = onCard.find_last_of('\\');
    std::string dir = onCard.substr(0, cut + 1), name = onCard.substr(cut + 1);
    std::string itemDir = path;
    itemDir.erase(itemDir.find_last_of('\\') + 1);
    std::vector<std::string> names;
    uint32_t code = PlatLastError();
    if (PlatListNames(dir.c_str(), names))
        for (const std::string &candidate : names) {
            uint32_t size = 0;
            int32_t isDir = 0;
            std::string temp = dir + candidate;
            if (IsTempName(candidate, everyName ? nullptr : &name) &&
                !ItemFindSamePath((itemDir + candidate).c_str(), nullptr, nullptr) &&
                PlatStat(temp.c_str(), &size, &isDir) && !isDir)
                PlatRemove(temp.c_str());
        }
    PlatSetLastError(code);
}

bool RootReady() {
    std::string host;
    return localRoot[0] && PlatDriveRoot(localRoot[0], host);
}

// After a failed platform call: a card that went away meanwhile is "not ready" whatever the call
// said (writes to a pulled card fail with I/O errors or not at all), then the usual reporting.
void Fail() {
    uint32_t code = PlatLastError();
    if (code != 21 && !RootReady() && PlatLastError() == 21)
        code = 21;
    PlatSetLastError(code);
    LclCheckFailure();
}

// The card's contents come from outside: a symbolic link on it must not lead a write or a deletion
// off the card. The platform layer resolves every path beneath a handle on the card's root and
// refuses such a link itself; this asks before a step of several calls whether the directory that
// holds the path's last component is reached on the card (false, last error 5, when a link on the
// way leads off it; a directory that does not exist yet leads nowhere).
bool StaysOnCard(const std::string &onCard) {
    std::string dir = onCard.substr(0, onCard.find_last_of('\\') + 1);
    uint32_t size = 0;
    int32_t isDir = 0;
    if (PlatStat(dir.c_str(), &size, &isDir))
        return true;
    return PlatLastError() != 5;
}

PendingFile *FindPending(PlatFile *file) {
    for (PendingFile &p : pending)
        if (p.file == file)
            return &p;
    return nullptr;
}

bool TakePending(PlatFile *file, PendingFile &out) {
    for (auto it = pending.begin(); it != pending.end(); ++it)
        if (it->file == file) {
            out = std::move(*it);
            pending.erase(it);
            return true;
        }
    return false;
}

// Hands the gathered data to the file; false (last error set) when the write failed.
bool Flush(PendingFile &p) {
    if (p.spans.empty())
        return true;
    bool ok = PlatWriteGather(p.file, p.spans.data(), p.spans.size()) == 1;
    p.written += p.gathered;
    p.spans.clear();
    p.copied.clear();
    p.gathered = 0;
    p.lent = false;
    if (ok && p.written - p.writebackFrom >= kWritebackBytes) {
        PlatStartWritebackRange(p.file, p.writebackFrom, p.written - p.writebackFrom);
        p.writebackFrom = p.written;
    }
    return ok;
}

// Adds a run of bytes after the gathered ones, joined to the last run when it continues it.
void Gather(PendingFile &p, const unsigned char *data, size_t length) {
    if (!p.spans.empty()) {
        PlatSpan &last = p.spans.back();
        if (static_cast<const unsigned char *>(last.data) + last.length == data) {
            last.length += length;
            p.gathered += length;
            return;
        }
    }
    p.spans.push_back(PlatSpan{data, length});
    p.gathered += length;
}

// Counts the bytes taken and asks for the drive root once per kRootCheckBytes; false (last error
// set) when the card is gone.
bool StillThere(PendingFile &p, uint32_t length) {
    p.sinceRootCheck += length;
    if (p.sinceRootCheck < kRootCheckBytes)
        return true;
    p.sinceRootCheck = 0;
    return RootReady();
}

// Removes a temporary file without disturbing the last error of the failure being reported.
void DropTemp(const std::string &temp) {
    uint32_t code = PlatLastError();
    PlatRemove(temp.c_str());
    PlatSetLastError(code);
}

}  // namespace

void LclCheckFailure() {
    if (uint32_t stop = RcStopCode())
        RC_RAISE(stop);
    if (targetLocal) {
        uint32_t code = PlatLastError();
        if (code == 21) {
            RcSetStop(kMsgLocalNotAvailable);
            RC_RAISE(kMsgLocalNotAvailable);
        } else if (code != 0) {
            RC_RAISE(0);
        }
        return;
    }
    RC_RAISE(0);
}

void LclSetTargetLocal(bool local) {
    targetLocal = local;
}

void LclReset() {
    PlatUnlockDirectory(rootLock);
    rootLock = -1;
    for (PendingFile &p : pending) {
        PlatClose(p.file);
        PlatRemove(p.temp.c_str());
    }
    pending.clear();
    PlatSyncLaterWait();
    unsynced.clear();
    laterSyncError = 0;
    localRoot[0] = 0;
}

const char *LclRoot() {
    return localRoot;
}

void LclList(char *list) {
    memset(list, 0, 27);
    // No mapped drive is an empty list here, not a failure: Linux has no drive that always exists.
    uint32_t mask = PlatDrives();
    size_t n = 0;
    for (int i = 0; i < 26; ++i)
        if (mask & (1u << i))
            list[n++] = static_cast<char>('A' + i);
}

void LclLink(char letter) {
    cleanedDirs.clear();
    localRoot[0] = letter;
    localRoot[1] = ':';
    localRoot[2] = '\\';
    localRoot[3] = 0;
    RC_STATUS(3031, localRoot);
    RcGuard(
        [&] {
            std::string host;
            if (!PlatDriveRoot(letter, host))
                LclCheckFailure();
            // One update at a time per card: the card's root is locked from the link to the
            // unlink, so that another process is refused at its link (and no file is added to the
            // card for it). A link again to the card this session holds keeps its lock.
            if (PlatIsDirectory(rootLock, localRoot))
                return;
            PlatUnlockDirectory(rootLock);
            rootLock = -1;
            uint32_t holder = 0;
            if (!PlatLockDirectory(localRoot, &rootLock, &holder)) {
                if (PlatLastError() == 33)
                    RC_RAISE_WITH(kMsgCardInUse, holder);
                LclCheckFailure();
            }
        },
        [&] { localRoot[0] = 0; });
}

// The background syncs end with the link, so that no thread of the engine outlives it; a failure
// among them stays for the next LclSyncWritten, as it would while they were still running. The
// card's lock goes with the link.
void LclUnlink(int32_t) {
    uint32_t code = PlatLastError();
    if (!PlatSyncLaterWait())
        laterSyncError = PlatLastError() ? PlatLastError() : kPlatGeneralFailure;
    PlatSetLastError(code);
    PlatUnlockDirectory(rootLock);
    rootLock = -1;
}

void LclLocateItl(char *itlPath, uint32_t capacity) {
    std::string path = std::string(localRoot) + "INSTALL.ITL";
    RcGuard(
        [&] {
            if (path.size() + 1 > capacity) {
                PlatSetLastError(206);
                RC_RAISE(0);
            }
            memcpy(itlPath, path.c_str(), path.size() + 1);
            RC_STATUS(4036, itlPath);
        },
        [&] { itlPath[0] = 0; });
}

uint32_t LclFreeSpace() {
    uint32_t freeBytes = 0;
    if (!PlatDiskSpace(localRoot[0], &freeBytes, nullptr))
        Fail();
    return freeBytes;
}

int32_t LclFileExists(const char *path, uint32_t *size) {
    if (size)
        *size = 0;
    uint32_t found = 0;
    int32_t isDir = 0;
    if (!PlatStat(OnCard(path).c_str(), &found, &isDir)) {
        if (PlatLastError() == 21)
            LclCheckFailure();
        return 0;
    }
    if (isDir)
        return 0;
    if (size)
        *size = found;
    return 1;
}

void LclDeleteFile(const char *path) {
    std::string onCard = OnCard(path);
    if (!StaysOnCard(onCard)) {
        Fail();
        return;
    }
    RemoveLeftoverTemp(path, onCard);
    if (PlatRemove(onCard.c_str()))
        return;
    uint32_t code = PlatLastError();
    if (code != 2 && code != 3)
        Fail();
}

int32_t LclRemoveEmptyDir(const char *path) {
    std::string onCard = OnCard(path);
    if (!StaysOnCard(onCard))
        return -1;
    if (PlatRmdir(onCard.c_str()))
        return 1;
    uint32_t code = PlatLastError();
    if (code == 145 || code == 80 || code == 2 || code == 3)
        return 0;  // not empty, or gone already
    if (!RootReady())
        Fail();  // the card went away: that ends the phase as any other call's failure does
    PlatSetLastError(code);
    return -1;
}

int32_t LclDirectory(const char *path, int32_t create) {
    std::string onCard = OnCard(path);
    int32_t isDir = 0;
    if (!create)
        return PlatStat(onCard.c_str(), nullptr, &isDir) && isDir ? 1 : 0;
    if (!RootReady() && PlatLastError() == 21)
        LclCheckFailure();
    if (PlatStat(onCard.c_str(), nullptr, &isDir) && isDir)
        return 1;
    if (!StaysOnCard(onCard) || !PlatMkdir(onCard.c_str())) {
        RC_STATUS(2026, path);
        Fail();
        RC_RAISE(0);
    }
    return 1;
}

PlatFile *LclOpenFile(const char *path) {
    std::string dest = OnCard(path);
    size_t cut = dest.find_last_of('\\');
    std::string temp;
    PlatFile *file = nullptr;
    if (RootReady() && StaysOnCard(dest)) {
        // What killed installs left in the directory goes once per link, before a new one is made.
        std::string dirKey = dest.substr(0, cut + 1);
        for (char &c : dirKey) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (cleanedDirs.insert(dirKey).second)
            RemoveLeftoverTemp(path, dest, true);
        // A name that exists (however unlikely) is passed over for another.
        for (int tries = 0; !file && tries < 16; ++tries) {
            temp = dest.substr(0, cut + 1) + TempNameFor(dest.substr(cut + 1));
            file = PlatOpen(temp.c_str(), 2, 0);
            if (!file && PlatLastError() != 80)
                break;
        }
    }
    if (!file) {
        Fail();
        return nullptr;
    }
    PendingFile p;
    p.file = file;
    p.temp = temp;
    p.dest = dest;
    p.copied.reserve(kWriteBuffer);
    p.spans.reserve(kMaxSpans);
    pending.push_back(std::move(p));
    return file;
}

int32_t LclWriteFile(PlatFile *file, const void *buffer, uint32_t length) {
    PendingFile *p = FindPending(file);
    if (!p) {
        if (!RootReady() || (length && PlatWrite(file, buffer, length, 1) != 1))
            Fail();
        return 1;
    }
    if (!StillThere(*p, length)) {
        Fail();
        return 0;
    }
    const unsigned char *in = static_cast<const unsigned char *>(buffer);
    while (length) {
        size_t room = kWriteBuffer - p->copied.size();
        if (room == 0 || p->spans.size() == kMaxSpans) {
            if (!Flush(*p))
                Fail();
            continue;
        }
        size_t take = std::min<size_t>(room, length);
        size_t at = p->copied.size();
        p->copied.insert(p->copied.end(), in, in + take);
        Gather(*p, p->copied.data() + at, take);
        in += take;
        length -= static_cast<uint32_t>(take);
        if (p->gathered >= kWriteBuffer && !Flush(*p))
            Fail();
    }
    return 1;
}

int32_t LclWriteLent(PlatFile *file, const void *buffer, uint32_t length) {
    PendingFile *p = FindPending(file);
    if (!p)
        return LclWriteFile(file, buffer, length);
    if (!StillThere(*p, length)) {
        Fail();
        return 0;
    }
    if (!length)
        return 1;
    if (p->spans.size() == kMaxSpans && !Flush(*p))
        Fail();
    Gather(*p, static_cast<const unsigned char *>(buffer), length);
    p->lent = true;
    if (p->gathered >= kWriteBuffer && !Flush(*p))
        Fail();
    return 1;
}

void LclReturnLent(PlatFile *file) {
    PendingFile *p = FindPending(file);
    if (p && p->lent && !Flush(*p))
        Fail();
}

void LclCloseFile(PlatFile *file) {
    PendingFile p;
    if (!TakePending(file, p)) {
        PlatClose(file);
        return;
    }
    // The complete data, and a card that is still there, before the name points at it. The data
    // is made durable in the background from here on, and waited for before a table names the
    // file (LclSyncWritten).
    bool ok = Flush(p) && RootReady();
    uint32_t code = PlatLastError();
    if (ok && p.written > p.writebackFrom)
        PlatStartWritebackRange(file, p.writebackFrom, p.written - p.writebackFrom);
    if (!PlatClose(file) && ok) {
        ok = false;
        code = PlatLastError();
    }
    if (!ok) {
        PlatSetLastError(code);
        DropTemp(p.temp);
        Fail();
        return;
    }
    if (!PlatRename(p.temp.c_str(), p.dest.c_str())) {
        DropTemp(p.temp);
        Fail();
        return;
    }
    // Beyond the files that are synced one by one, the whole file system is synced at the end.
    bool syncing = false;
    if (unsynced.size() < kSyncEachUpTo) {
        syncing = PlatSyncPathLater(p.dest.c_str()) == 1;
        if (!syncing && !laterSyncError)
            laterSyncError = PlatLastError() ? PlatLastError() : kPlatGeneralFailure;
    }
    unsynced.push_back(Unsynced{std::move(p.dest), syncing});
}

void LclDiscardFile(PlatFile *file) {
    PendingFile p;
    uint32_t code = PlatLastError();
    bool known = TakePending(file, p);
    PlatClose(file);
    if (known)
        PlatRemove(p.temp.c_str());
    PlatSetLastError(code);
}

int32_t LclSyncWritten() {
    // The background syncs first: a failure there, or a file that could not be handed over, fails
    // this sync, and every file is synced again by the next one.
    uint32_t code = PlatSyncLaterWait() ? laterSyncError : PlatLastError();
    laterSyncError = 0;
    if (code) {
        for (Unsynced &u : unsynced) u.syncing = false;
        // A card pulled meanwhile fails its syncs with I/O errors: it is "not ready".
        if (code != 21 && !RootReady() && PlatLastError() == 21)
            code = 21;
        PlatSetLastError(code);
        return 0;
    }
    std::vector<std::string> paths;
    std::set<std::string> seen;
    auto add = [&](std::string path) {
        if (seen.insert(path).second)
            paths.push_back(std::move(path));
    };
    if (unsynced.size() > kSyncEachUpTo) {
        // Many files: one sync of the card's whole file system, which also writes its allocation
        // table once instead of after every file.
        for (const Unsynced &u : unsynced) add(u.dest.substr(0, 3));  // the drive root, "E:\"
        for (const std::string &root : paths)
            if (!PlatSyncFileSystem(root.c_str()))
                return 0;
        unsynced.clear();
        return 1;
    }
    // The files not synced yet, then each directory that got a new name, so the renames last as
    // well.
    for (const Unsynced &u : unsynced)
        if (!u.syncing)
            add(u.dest);
    for (const Unsynced &u : unsynced) add(u.dest.substr(0, u.dest.find_last_of('\\') + 1));
    for (const std::string &path : paths)
        if (!PlatSyncPath(path.c_str())) {
            uint32_t failed = PlatLastError();
            if (failed != 2 && failed != 3) {
                for (Unsynced &u : unsynced) u.syncing = false;
                return 0;
            }
            // replaced or deleted since: nothing of it to keep
        }
    unsynced.clear();
    return 1;
}
