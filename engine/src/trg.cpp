// trg.cpp - the target model: naming, listing, linking and unlinking a target, loading its install
// table, and the target operations that dispatch to the card drive (lcl) or the handheld.
#include "trg.h"

#include "itl.h"
#include "lcl.h"
#include "rc.h"
#include "rem.h"
#include "util.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

static constexpr char kRcModule[] = "TRG";
static constexpr uint32_t kMsgTableKept = 2037;
static bool keptThisLoad = false;  // TrgKeepTable reported a copy since the table was loaded

namespace {

char targetId = 0;
char subDevice = 0;
char localList[32] = {};
char portList[32] = {};
char handheldList[32] = {};
char itlPath[260] = {};

bool IsLetter(char c) {
    return c >= 'A' && c <= 'Z';
}
bool IsDigit(char c) {
    return c >= '1' && c <= '9';
}

// Every change of target goes through here, so that the card drive knows whether it is the target.
void SetTarget(char id, char sub) {
    targetId = id;
    subDevice = sub;
    LclSetTargetLocal(IsLetter(id));
}

void NoTarget() {
    RC_RAISE(1006);
}

// The steps of an unlink that leave no target behind.
void Forget() {
    itlPath[0] = 0;
    ItlUnlinkAll();
    SetTarget(0, 0);
}

}  // namespace

void TrgReset() {
    LclReset();
    RemReset();
    SetTarget(0, 0);
    localList[0] = portList[0] = handheldList[0] = 0;
    itlPath[0] = 0;
}

char TrgTargetId() {
    return targetId;
}
char TrgSubDevice() {
    return subDevice;
}
bool TrgIsLocal() {
    return IsLetter(targetId);
}
bool TrgIsLinked() {
    return targetId != 0;
}
const char *TrgItlPath() {
    return itlPath;
}
void TrgAbort() {
    RemAbort();
}

void TrgList(int32_t remote, int32_t drives, uint32_t baud, const RemSession &session) {
    RcGuard([&] {
        if (!remote) {
            RC_STATUS(4010);
            if (drives)
                RC_RAISE(1007);
            LclList(localList);
        } else if (!drives) {
            RC_STATUS(4011);
            if (TrgIsLinked())
                RC_RAISE(1035);
            portList[0] = 0;
            RemListPorts(portList, baud, session);
        } else {
            RC_STATUS(4012);
            if (!IsDigit(targetId))
                RC_RAISE(1006);
            handheldList[0] = 0;
            RemListDrives(handheldList);
        }
    });
}

const char *TrgListBuffer(int32_t remote, int32_t drives) {
    if (!remote)
        return localList;
    return drives ? handheldList : portList;
}

void TrgLink(char target, char sub, int32_t repair, uint32_t baud, const RemSession &session) {
    char oldId = targetId, oldSub = subDevice;
    RcGuard(
        [&] {
            itlPath[0] = 0;
            RemForgetPaths();
            if (IsDigit(target)) {
                RC_STATUS(3020, RcChar(target));
                if (!RemIsOpen())
                    RemConnect(target, baud, session);
                if (sub == 0)
                    sub = RemDefaultDrive();
                RC_STATUS(3021, RcChar(sub));
                RemSetDrive(sub);
            } else {
                RC_STATUS(3019, RcChar(target));
                LclLink(target);
            }
            SetTarget(target, sub);
            RC_STOP_CHECK();
            TrgLoadItl(repair);
        },
        [&] { SetTarget(oldId, oldSub); });
}

namespace {

// Steps of an unlink after the check that a target is linked. With no target at all (the check
// only recorded its 1006) the handheld's side runs, so that a link left open is closed.
void UnlinkSteps(int32_t final) {
    if (IsLetter(targetId)) {
        RC_STATUS(3078, RcChar(targetId));
        LclUnlink(final);
    } else {
        RC_STATUS(3079, targetId ? RcArg(RcChar(targetId)) : RcArg(""));
        RemUnlink(final);
        if (itlPath[0])
            PlatRemove(itlPath);
        RemRemoveTransferFile();
    }
    Forget();
}

}  // namespace

void TrgUnlinkAfterFailure() {
    if (!targetId)
        RC_ERROR(1006);
    UnlinkSteps(1);
}

void TrgUnlink(int32_t final) {
    if (!targetId)
        NoTarget();
    UnlinkSteps(final);
}

void TrgLoadItl(int32_t repair) {
    keptThisLoad = false;
    RcGuard([&] {
        if (IsLetter(targetId)) {
            LclLocateItl(itlPath, sizeof itlPath);
        } else {
            snprintf(itlPath, sizeof itlPath, "%s", RemItlCopyPath());
            RemFetchItl();
        }
        RC_STOP_CHECK();
        bool noAccess = false;
        {
            // The read reports to the application as usual, but its errors and those of a
            // repair must not become the link's.
            RcScratch scratch;
            if (RcTry([&] { ItlRead(itlPath); })) {
                uint32_t number = RcCurrent()->recentCode & CI_NUMBER_MASK;
                if (RcStopCode() == 0 && number != 1037) {
                    if (repair) {
                        RC_STATUS(2001);
                        RcTry([&] { ItlWrite(itlPath); });
                    } else {
                        RC_STATUS(2002);
                    }
                }
                noAccess = number == 1037;
            }
        }
        RcPropagate();
        if (noAccess)
            RC_RAISE(1037);
        RC_STOP_CHECK();
        // Where an earlier table that could not be read is kept (asked of a handheld only when
        // this one could not be read either, which spares the line a question per link).
        {
            RcScratch scratch;
            RcTry([] { TrgNoteKeptTable(ItlReadDamaged() != 0); });
        }
        RC_STOP_CHECK();
    });
}

namespace {

// Names for kept copies of a table that could not be read: "INSTALL.ITL.damaged", then numbered.
std::string KeptName(uint32_t n) {
    std::string name = "INSTALL.ITL.damaged";
    return n == 0 ? name : name + "." + std::to_string(n);
}

// Whether the kept copy of that name is on the target; the full name in `shown`.
bool KeptCopyExists(uint32_t n, std::string &shown) {
    if (IsLetter(targetId)) {
        shown = std::string(LclRoot()) + KeptName(n);
        uint32_t size = 0;
        int32_t isDir = 0;
        return PlatStat(shown.c_str(), &size, &isDir) != 0;
    }
    std::string lower = KeptName(n);
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    shown = std::string(1, subDevice) + ":\\" + lower;
    return RemFileExists(lower.c_str(), nullptr) != 0;
}

}  // namespace

void TrgKeepTable(const char *itlPath) {
    // Only a linked target keeps copies: a table written with none (a tool's own file) has no
    // target to keep it on.
    if (!targetId)
        return;
    std::string shown;
    uint32_t n = 0;
    while (KeptCopyExists(n, shown)) ++n;
    if (IsLetter(targetId)) {
        PlatFile *in = PlatOpen(itlPath, 0, 0);
        if (!in)
            LclCheckFailure();
        std::string bytes;
        char chunk[4096];
        for (size_t got; (got = PlatRead(in, chunk, 1, sizeof chunk)) > 0;) bytes.append(chunk, got);
        PlatClose(in);
        PlatFile *out = PlatOpen(shown.c_str(), 1, 0);
        if (!out)
            LclCheckFailure();
        bool ok = (bytes.empty() || PlatWrite(out, bytes.data(), bytes.size(), 1) == 1) && PlatSync(out);
        uint32_t code = PlatLastError();
        if (!PlatClose(out) || !ok) {
            if (ok)
                code = PlatLastError();
            PlatRemove(shown.c_str());
            PlatSetLastError(code);
            LclCheckFailure();
        }
    } else {
        RemSendAs(itlPath, shown.c_str() + 3);
    }
    RC_STATUS(kMsgTableKept, shown);
    keptThisLoad = true;
}

void TrgNoteKeptTable(bool probeHandheld) {
    if (keptThisLoad || (!IsLetter(targetId) && !probeHandheld))
        return;
    std::string shown, last;
    for (uint32_t n = 0; KeptCopyExists(n, shown); ++n) last = shown;
    if (!last.empty())
        RC_STATUS(kMsgTableKept, last);
}

void TrgSendItl() {
    if (IsDigit(targetId))
        RemSendItl(itlPath);
}

int32_t TrgSyncWritten() {
    return IsLetter(targetId) ? LclSyncWritten() : 1;
}

uint32_t TrgFreeSpace() {
    if (IsLetter(targetId))
        return LclFreeSpace();
    if (!targetId)
        NoTarget();
    else
        return RemFreeSpace();
    return 0;
}

int32_t TrgFileExists(const char *path, uint32_t *size) {
    if (IsLetter(targetId))
        return LclFileExists(path, size);
    if (size)
        *size = 0;
    if (!targetId)
        NoTarget();
    else
        return RemFileExists(path, size);
    return 0;
}

void TrgDeleteFile(const char *path) {
    if (IsLetter(targetId))
        return LclDeleteFile(path);
    if (!targetId)
        NoTarget();
    else
        RemDeleteFile(path);
}

int32_t TrgRemoveEmptyDir(const char *path) {
    if (IsLetter(targetId))
        return LclRemoveEmptyDir(path);
    if (!targetId)
        NoTarget();
    return RemRemoveEmptyDir(path);
}

namespace {

int32_t Directory(const std::string &path, int32_t create) {
    if (IsLetter(targetId))
        return LclDirectory(path.c_str(), create);
    return RemDirectory(path.c_str(), create);
}

// Makes the directories of `path` from the top down, unless its directory part exists already.
void MakeDirectories(const char *path) {
    const char *rest = path;
    while (*rest == '.' || *rest == '\\') ++rest;
    const char *last = strrchr(rest, '\\');
    if (!last)
        return;
    std::string dirs(rest, last);
    if (Directory(dirs, 0))
        return;
    // A drive root such as "C:\" belongs to the first component.
    size_t from = dirs.size() > 2 && dirs[1] == ':' && dirs[2] == '\\' ? 3 : 0;
    for (;;) {
        size_t end = dirs.find('\\', from);
        Directory(dirs.substr(0, end), 1);
        if (end == std::string::npos)
            break;
        from = end + 1;
    }
}

}  // namespace

PlatFile *TrgOpenFile(const char *path, int32_t makeDirs) {
    if (!targetId) {
        NoTarget();
        return nullptr;
    }
    if (makeDirs)
        MakeDirectories(path);
    if (IsLetter(targetId))
        return LclOpenFile(path);
    return RemOpenFile(path);
}

int32_t TrgWriteFile(PlatFile *handle, const void *buffer, uint32_t length) {
    if (IsLetter(targetId))
        return LclWriteFile(handle, buffer, length);
    return RemWriteFile(handle, buffer, length);
}

int32_t TrgWriteFileLent(PlatFile *handle, const void *buffer, uint32_t length) {
    if (IsLetter(targetId))
        return LclWriteLent(handle, buffer, length);
    return RemWriteFile(handle, buffer, length);  // written to the temporary file at once
}

void TrgReturnLent(PlatFile *handle) {
    if (IsLetter(targetId))
        LclReturnLent(handle);
}

void TrgCloseFile(PlatFile *handle) {
    if (IsLetter(targetId))
        return LclCloseFile(handle);
    RemCloseFile(handle);
}

void TrgDiscardFile(PlatFile *handle) {
    if (IsLetter(targetId))
        return LclDiscardFile(handle);
    RemDiscardFile(handle);
}
