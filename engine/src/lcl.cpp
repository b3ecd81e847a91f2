// lcl.cpp - the local target: install onto a memory card in a card drive of the PC.
//
// Every path handed to the platform layer is the drive root ("E:\") followed by the target path;
// the platform layer resolves it below the drive's mapped root without regard to letter case and
// reports a vanished root as "not ready" (21). The current directory of the process is left alone.
#include "lcl.h"

#include "rc.h"
#include "trg.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static constexpr char kRcModule[] = "LCL";

namespace {

// Root of the linked drive in engine form, "E:\"; empty when none is linked.
char localRoot[260] = {};

// A file being written: it lives under `temp` until LclCloseFile renames it to `dest`.
struct PendingFile {
    PlatFile *file;
    std::string temp;
    std::string dest;
};
std::vector<PendingFile> pending;

constexpr char kTempSuffix[] = ".part~";

// The target path below the card's root. A drive prefix ("C:") is the card's own drive.
std::string OnCard(const char *path) {
    if (path[0] && path[1] == ':')
        path += 2;
    return std::string(localRoot) + path;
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
// off the card. Checks the directory that holds the path's last component (or its deepest part
// that exists); the last component itself is never followed (it is replaced, unlinked or made).
bool StaysOnCard(const std::string &onCard) {
    std::string host, root;
    if (!PlatHostPath(onCard.c_str(), host) || !PlatDriveRoot(localRoot[0], root))
        return false;
    char *resolved = realpath(root.c_str(), nullptr);
    if (!resolved) {
        PlatSetLastError(PlatErrnoCode(errno, root.c_str()));
        return false;
    }
    std::string base = resolved;
    free(resolved);
    std::string probe = host.substr(0, host.find_last_of('/'));
    while (!(resolved = realpath(probe.empty() ? "/" : probe.c_str(), nullptr))) {
        size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos || probe.size() <= root.size())
            return true;  // nothing of it exists below the root: nothing to be led by
        probe.erase(slash);
    }
    std::string real = resolved;
    free(resolved);
    bool inside =
        real == base || (real.compare(0, base.size(), base) == 0 && real[base.size()] == '/') || base == "/";
    if (!inside)
        PlatSetLastError(5);
    return inside;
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

// Removes a temporary file without disturbing the last error of the failure being reported.
void DropTemp(const std::string &temp) {
    uint32_t code = PlatLastError();
    PlatRemove(temp.c_str());
    PlatSetLastError(code);
}

}  // namespace

void LclReset() {
    for (PendingFile &p : pending) {
        PlatClose(p.file);
        PlatRemove(p.temp.c_str());
    }
    pending.clear();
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
        },
        [&] { localRoot[0] = 0; });
}

void LclUnlink(int32_t) {}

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
    if (PlatRemove(onCard.c_str()))
        return;
    uint32_t code = PlatLastError();
    if (code != 2 && code != 3)
        Fail();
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
    std::string temp = dest + kTempSuffix;
    PlatFile *file = nullptr;
    if (RootReady() && StaysOnCard(temp)) {
        PlatRemove(temp.c_str());  // a stale temporary file, or a link planted under its name
        file = PlatOpen(temp.c_str(), 1, 0);
    }
    if (!file) {
        Fail();
        return nullptr;
    }
    pending.push_back(PendingFile{file, temp, dest});
    return file;
}

int32_t LclWriteFile(PlatFile *file, const void *buffer, uint32_t length) {
    // An open file keeps accepting data after its card was pulled; ask for the root first.
    if (!RootReady()) {
        Fail();
        return 0;
    }
    if (length && PlatWrite(file, buffer, length, 1) != 1)
        Fail();
    return 1;
}

void LclCloseFile(PlatFile *file) {
    PendingFile p;
    if (!TakePending(file, p)) {
        PlatClose(file);
        return;
    }
    // The data must be on the card before the name points at it.
    bool ok = PlatSync(file) != 0;
    uint32_t code = PlatLastError();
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
    }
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
