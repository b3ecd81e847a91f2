// rem.cpp - the handheld as a target over the serial link library (module "REM").
//
// The engine owns one link context. Link results that are not success go through RemCheckStop
// (a failure that came from a broken line ends as 1017) or RemMapError (abort types and results
// to engine messages). The library calls back into this module from inside its own calls; those
// callbacks never let an unwind pass through the library: a pending unwind is taken up again once
// the library call has returned.
#include "rem.h"

#include "devmap.h"

#include "plat.h"
#include "rc.h"
#include "util.h"

#include <zemko.h>

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static constexpr char kRcModule[] = "REM";

namespace {

enum : uint32_t {
    kMsgConnectionLost = 1017,
    kMsgFileInUse = 1023,
    kMsgOutOfSpace = 1024,
    kMsgInvalidPath = 1020,
    kMsgDirIsFile = 1036,
    kMsgFileIsDir = 1032,
    kMsgItlSendFailed = 1038,
    kMsgCannotMakeDir = 2027,
    kStConnect = 3032,
    kStSetDrive = 3033,
    kStUploadBegins = 3070,
    kStDownloadBegins = 3074,
    kStConnecting = 3085,
    kStSendingItl = 3086,
    kStRemoteItl = 4069,
    kStDefaultDrive = 4070,
};

constexpr size_t kPathMax = 260;          // buffers of the remote paths
constexpr uint32_t kProgressStep = 1024;  // one continues report per kilobyte at most
constexpr uint32_t kInfraredTimeoutMs = 40000;
constexpr uint32_t kConnectReportMs = 250;
constexpr int64_t kSpaceReserve = 2048;  // a write that leaves less than this is a full handheld
constexpr char kItlName[] = "INSTALL.ITL";
constexpr char kItlCopyName[] = "INSTALL.TMP";
constexpr char kXferName[] = "INSXFER.TMP";
constexpr char kProbeDir[] = "QP0GN2SX";

struct RemState {
    alignas(64) unsigned char link[ZEMKO_CONTEXT_SIZE];
    char remoteDir[kPathMax];
    char defaultDrive;
    char *listing;
    char xferPath[kPathMax];
    char destPath[kPathMax];
    char itlCopy[kPathMax];
    char tempDir[kPathMax];  // the session's, taken at RemConnect
    uint32_t fileTotal;
    uint32_t itlTotal;
    uint32_t progressMark;
    bool open;
};

RemState rem;
// Written by CiAbort (possibly from a callback) and read by the library call that runs.
std::atomic<int32_t> itlBusy{0};
// Set while the engine itself ends the session, so that the library's session-ended note for
// that exit does not stop the running call.
std::atomic<bool> ownExit{false};
// A callback of the library was left by an unwind request; it is raised after the library call.
bool deferredUnwind = false;

ZemkoContext *Link() {
    return reinterpret_cast<ZemkoContext *>(rem.link);
}

// Copies a path for changing its case; a longer path than the buffer holds is refused rather than
// cut, since a cut path may name another file.
void CopyPath(char (&out)[kPathMax], const char *path) {
    size_t length = strlen(path);
    if (length >= kPathMax) {
        RC_RAISE_WITH(kMsgInvalidPath, path);
        length = kPathMax - 1;
    }
    memcpy(out, path, length);
    out[length] = 0;
}

void Lower(char *text) {
    for (; *text; ++text) *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

void Upper(char *text) {
    for (; *text; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

void SetPath(char (&out)[kPathMax], const std::string &text) {
    size_t length = text.size() < kPathMax ? text.size() : kPathMax - 1;
    memcpy(out, text.data(), length);
    out[length] = 0;
}

// The Linux path of a local engine path, for the library's local file calls.
std::string HostPath(const char *path) {
    std::string host;
    if (!PlatHostPath(path, host))
        host = path;
    return host;
}

// The library's divisor for a rate: 115200 / baud, the session's rate for 0, 12 when nothing fits.
int32_t Divisor(uint32_t baud, const RemSession &session) {
    if (baud == 0)
        baud = session.defaultBaud;
    uint32_t divisor = baud != 0 ? 115200u / baud : 0;
    return divisor != 0 ? static_cast<int32_t>(divisor) : 12;
}

int32_t ReadTimeout(int port) {
    return RemPortIsInfrared(port) ? static_cast<int32_t>(kInfraredTimeoutMs) : 0;
}

// Ends the library session without taking its session-ended note as the handheld's.
void ExitLink(int32_t sendExit) {
    ownExit = true;
    ZemkoExit(Link(), sendExit);
    ownExit = false;
    rem.open = false;
}

// Runs a callback body for the library; an unwind is kept for later and the running library call
// is asked to stop.
template <class Body>
void FromLibrary(Body &&body) {
    try {
        body();
    } catch (...) {
        deferredUnwind = true;
        if (itlBusy == 0)
            ZemkoAbort(Link());
    }
}

// After a library call that may have called back: raises what a callback could not.
void ResumeUnwind() {
    if (!deferredUnwind)
        return;
    deferredUnwind = false;
    if (RcCurrent()->guardArmed)
        throw RcUnwind{};
}

// The handheld does not answer: the connection is lost for the rest of the call.
void Ping() {
    if (ZemkoPing(Link()) == ZemkoErrFailed) {
        RcSetStop(kMsgConnectionLost);
        RC_RAISE(kMsgConnectionLost);
    }
}

void ReturnToRemoteDir() {
    if (RcStopCode() == kMsgConnectionLost)
        return;
    int32_t result = ZemkoCd(Link(), rem.remoteDir);
    if (result != ZemkoOk)
        RemMapError(result, 1);
}

// After a failed command whose failure is expected (a lookup of a missing file): drops its abort
// type, which left in place would hide the abort type of a later failure. A lost link is still
// the end of the connection.
void ForgetAbortType() {
    uint8_t type = 0;
    int32_t fromPeer = 0;
    int32_t info = ZemkoLastAbortInfo(Link(), &type, &fromPeer, 1);
    if (type == ZemkoAbortLinkLost || info == ZemkoErrFailed) {
        RcSetStop(kMsgConnectionLost);
        RC_RAISE(kMsgConnectionLost);
    }
}

// Whether the library has recorded a lost link for the last command (left for RemMapError).
bool LinkLostKnown() {
    uint8_t type = 0;
    int32_t fromPeer = 0;
    return ZemkoLastAbortInfo(Link(), &type, &fromPeer, 0) == ZemkoOk && type == ZemkoAbortLinkLost;
}

uint32_t AbortTypeMessage(uint8_t type) {
    switch (type) {
        case 1:
            return 1017;
        case 2:
            return 1018;
        case 3:
            return 1019;
        case 4:
            return 1020;
        case 5:
            return 1021;
        case 6:
            return 1022;
        case 7:
            return 1023;
        case 8:
            return 1024;
        case 9:
            return 1025;
        case 10:
            return 1026;
        case 11:
            return 1027;
        case 15:
            return 1028;
        case 19:
            return 1029;
        case 20:
            return 1030;
        case 21:
            return 1016;
        case 22:
            return 1031;
        case 23:
            return 1032;
        case 24:
            return 1033;
        case 25:
            return 1034;
        default:
            return 0;
    }
}

// Engine message of a link result; `status` tells the progress kinds, which are only reported.
uint32_t ResultMessage(int32_t result, bool &status) {
    status = false;
    switch (result) {
        case ZemkoOk:
            return 0;
        case 1:
            return 1009;
        case ZemkoErrThread:
            return 1010;
        case ZemkoErrPortOpen:
            return 1011;
        case ZemkoErrAlreadyInit:
            return 2015;
        case ZemkoErrPortInUse:
            return 2016;
        case ZemkoErrBusy:
            return 2017;
        case ZemkoErrNotInit:
            return 1012;
        case ZemkoErrMemory:
            return 1002;
        case ZemkoErrBadDest:
            return 1013;
        case ZemkoProgStart:
            status = true;
            return 3064;
        case ZemkoProgStep:
            status = true;
            return 3066;
        case ZemkoProgFileDone:
            status = true;
            return 3065;
        case ZemkoXferDone:
            status = true;
            return 3067;
        case ZemkoErrFailed:
            return 2018;
        case ZemkoErrBadParam:
            return 1014;
        case ZemkoErrNoRobust:
            return 1015;
        default:
            return 1016;
    }
}

// Library callbacks.

// QUILLO_LINK_TRACE (set by quillo -vv) asks the link library for its texts, which go to standard
// error: what was sent and answered, the session's events and the library's diagnostics.
bool LinkTraced() {
    const char *trace = std::getenv("QUILLO_LINK_TRACE");
    return trace && *trace && strcmp(trace, "0") != 0;
}

int32_t LinkTraceFlags() {
    const int32_t channels = ZemkoOutEcho | ZemkoOutSent | ZemkoOutReply | ZemkoOutSession |
                             ZemkoOutTransfer | ZemkoOutDiagnostics;
    return LinkTraced() ? static_cast<int32_t>(ZemkoInitStatusTexts) | channels : 0;
}

void RemSessionEvent(ZemkoContext *, int32_t kind, const char *text, int32_t length) {
    // It may come while a call returns; it must still stop the next one.
    if (kind == ZemkoOutSessionEnded && !ownExit)
        RcSetLastingStop(kMsgAborted);
    if (text && kind > ZemkoOutSessionEnded && LinkTraced())
        std::fprintf(stderr, "link %04x: %.*s\n", static_cast<unsigned>(kind),
                     length >= 0 ? static_cast<int>(length) : static_cast<int>(strlen(text)), text);
}

int32_t RemConnectIdle(ZemkoContext *, uint32_t elapsed, int32_t timeout) {
    if (timeout == -1)
        return 0;
    FromLibrary([&] {
        if (elapsed < kConnectReportMs)
            rem.progressMark = kConnectReportMs;
        if (elapsed > rem.progressMark) {
            RcScratch scratch;
            RC_STATUS(kStConnecting, elapsed, static_cast<uint32_t>(timeout));
            rem.progressMark += kConnectReportMs;
        }
    });
    return 0;
}

// Transfer progress as status 3070-3077; `total` remembers the size of the file under way.
void ReportTransfer(int32_t kind, int32_t direction, uint32_t bytes, const char *fileName, uint32_t &total) {
    const char *name = fileName ? fileName : "";
    if (strcasecmp(name, kXferName) == 0)
        name = rem.destPath;
    else if (strcasecmp(name, kItlCopyName) == 0)
        name = kItlName;
    uint32_t base = direction == 1 ? kStUploadBegins : kStDownloadBegins;
    switch (kind) {
        case ZemkoProgStart:
            total = bytes;
            RC_STATUS(base, name, bytes);
            break;
        case ZemkoProgStep:
            RC_STATUS(base + 1, name, total - bytes);
            break;
        case ZemkoProgFileDone:
        case ZemkoXferDone:
            RC_STATUS(base + 2, name, bytes);
            break;
        case ZemkoErrFailed:
            RC_STATUS(base + 3, name, 0u);
            break;
        default:
            break;
    }
}

void RemFileProgress(ZemkoContext *, int32_t kind, int32_t direction, uint32_t bytes, const char *fileName) {
    FromLibrary([&] { ReportTransfer(kind, direction, bytes, fileName, rem.fileTotal); });
}

void RemItlProgress(ZemkoContext *, int32_t kind, int32_t direction, uint32_t bytes, const char *fileName) {
    FromLibrary([&] { ReportTransfer(kind, direction, bytes, fileName, rem.itlTotal); });
}

// The third line of a short listing describes the entry; it names `name` when the name is
// followed by the size column. Gives the size that follows the name.
bool ListingNames(const char *listing, const char *name, uint32_t *size) {
    const char *line = listing;
    for (int skip = 0; skip < 2 && line; ++skip) {
        line = strchr(line, '\n');
        if (line)
            ++line;
    }
    if (!line)
        return false;
    size_t length = strlen(name);
    if (length == 0 || strncasecmp(line, name, length) != 0 ||
        (line[length] != ' ' && line[length] != '\n' && line[length] != 0))
        return false;
    if (size) {
        const char *p = line + length;
        while (*p == ' ') ++p;
        *size = static_cast<uint32_t>(strtoul(p, nullptr, 10));
    }
    return true;
}

}  // namespace

bool RemPortIsInfrared(int number) {
    return number >= 1 && number <= devmap::kPortCount && devmap::PortFor(number).infrared;
}

uint32_t RemChooseRate(uint32_t baud, bool report) {
    static const uint32_t divisors[] = {1, 2, 3, 6, 12, 16, 24, 32, 48, 96, 384};
    uint32_t divisor = baud ? 115200u / baud : 12u;
    uint32_t chosen = 12;
    for (uint32_t d : divisors)
        if (d >= divisor) {
            chosen = d;
            break;
        }
    uint32_t rate = 115200u / chosen;
    if (report && rate != baud) {
        if (baud == 0)
            RC_STATUS(2021, rate);
        else
            RC_STATUS(2023, baud, rate);
    }
    return rate;
}

void RemReset() {
    if (rem.listing)
        ZemkoFreeBuffer(Link(), &rem.listing);
    ExitLink(0);  // 7 when no link is open
    memset(&rem, 0, sizeof rem);
    itlBusy = 0;
    deferredUnwind = false;
}

bool RemIsOpen() {
    return rem.open;
}

char RemDefaultDrive() {
    return rem.defaultDrive;
}

void RemCheckStop(int32_t result) {
    RC_STOP_CHECK();
    if (result == ZemkoErrFailed || result == ZemkoErrNotInit)
        Ping();
}

void RemMapError(int32_t result, int32_t withAbortInfo) {
    for (;;) {
        uint8_t type = 0;
        bool haveNext = false;
        int32_t next = 0;
        if (result != ZemkoOk && withAbortInfo == 1) {
            int32_t fromPeer = 0;
            int32_t info = ZemkoLastAbortInfo(Link(), &type, &fromPeer, 1);
            next = info == ZemkoErrNoRobust ? ZemkoOk : info;
            if (info == ZemkoErrNoRobust)
                type = 0;
            haveNext = true;
        }
        if (type == 0)
            RemCheckStop(result);
        if (uint32_t message = AbortTypeMessage(type)) {
            if (message == kMsgConnectionLost)
                RcSetStop(kMsgConnectionLost);
            RC_RAISE(message);
        }
        bool status = false;
        if (uint32_t message = ResultMessage(result, status)) {
            if (status)
                RC_STATUS(message);
            else
                RC_RAISE(message);
        }
        if (!haveNext)
            return;
        result = next;
        withAbortInfo = 0;
    }
}

void RemCheckSpace(uint32_t bytes) {
    uint32_t free = 0;
    if (ZemkoGetFreeSpace(Link(), &free, 0) == ZemkoOk &&
        static_cast<int64_t>(free) - static_cast<int64_t>(bytes) < kSpaceReserve)
        RC_RAISE(kMsgOutOfSpace);
}

void RemListPorts(char *list, uint32_t baud, const RemSession &session) {
    memset(list, 0, 10);
    int32_t divisor = Divisor(baud, session);
    size_t count = 0;
    for (int port = 1; port <= 9; ++port) {
        int32_t result = ZemkoInit(Link(), port, divisor, ReadTimeout(port), nullptr, 0);
        if (result == ZemkoOk) {
            ZemkoDisableRemoteEx(Link(), 1);
            ExitLink(0);
            list[count++] = static_cast<char>('0' + port);
        } else if (result != ZemkoErrPortOpen && result != ZemkoErrPortInUse && result != ZemkoErrBusy &&
                   result != ZemkoErrBadDest) {
            RemMapError(result, 1);
        }
    }
}

void RemListDrives(char *list) {
    RcGuard([&] {
        Ping();
        memset(list, 0, 27);
        int32_t result = ZemkoListDrives(Link(), &rem.listing);
        if (result != ZemkoOk)
            RemMapError(result, 1);
        // Tokens separated by spaces: "B:[MAIN] C:[CARD]".
        size_t count = 0;
        bool tokenStart = true;
        for (const char *p = rem.listing ? rem.listing : ""; *p && count < 26; ++p) {
            if (*p == ' ') {
                tokenStart = true;
                continue;
            }
            if (tokenStart && *p >= 'A' && *p <= 'Z')
                list[count++] = *p;
            tokenStart = false;
        }
    });
}

void RemConnect(char port, uint32_t baud, const RemSession &session) {
    RcGuard(
        [&] {
            char portName[] = {'C', 'O', 'M', port, 0};
            RC_STATUS(kStConnect, portName, baud);
            int number = port - '0';
            // A failed open ends the library's session on its own, with a session-ended note.
            SetPath(rem.tempDir, session.tempDir ? session.tempDir : "");
            ownExit = true;
            int32_t result = ZemkoInit(Link(), number, Divisor(baud, session), ReadTimeout(number),
                                       RemSessionEvent, ZemkoInitEndNotes | LinkTraceFlags());
            ownExit = false;
            if (result != ZemkoOk)
                RemMapError(result, 1);
            rem.open = true;
            ZemkoDisableRemoteEx(Link(), 1);
            if (session.robustOff)
                ZemkoDisableRobust(Link(), 1);
            rem.progressMark = kConnectReportMs;
            ZemkoIdleEnable(Link(), RemConnectIdle);
            int32_t ping = ZemkoPing(Link());
            ZemkoIdleEnable(Link(), nullptr);
            ResumeUnwind();
            if (ping == ZemkoErrFailed) {
                RcSetStop(kMsgConnectionLost);
                RC_RAISE(kMsgConnectionLost);
            }
            RC_STOP_CHECK();
            rem.defaultDrive = 0;
            RemSetDrive(0);
        },
        [&] {
            ZemkoIdleEnable(Link(), nullptr);
            ExitLink(0);
        });
}

void RemSetDrive(char drive) {
    if (drive == 0)
        drive = rem.defaultDrive;
    bool known = drive != 0;
    if (!known) {
        RC_STATUS(kStDefaultDrive);
    } else {
        char root[] = {drive, ':', '\\', 0};
        RC_STATUS(kStSetDrive, root);
        Lower(root);
        int32_t result = ZemkoCd(Link(), root);
        if (result != ZemkoOk)
            RemMapError(result, 1);
    }
    char prompt[kPathMax + 8] = {};
    int32_t result = ZemkoPwd(Link(), prompt);
    if (result != ZemkoOk)
        RemMapError(result, 1);
    if (char *mark = strrchr(prompt, '>'))
        *mark = 0;
    SetPath(rem.remoteDir, prompt);
    if (!known)
        rem.defaultDrive = rem.remoteDir[0];
    Lower(rem.remoteDir);
}

void RemUnlink(int32_t final) {
    bool alive = ZemkoPing(Link()) == ZemkoOk;
    if (alive) {
        // The link is closed whatever happens here; a failure stays the call's error.
        if (RcTry([] { RemSetDrive(0); }) && RcStopCode() == kMsgConnectionLost)
            alive = false;
    }
    if (rem.listing)
        ZemkoFreeBuffer(Link(), &rem.listing);
    ExitLink(final == 0 && alive ? 1 : 0);
}

void RemAbort() {
    if (itlBusy == 0)
        ZemkoAbort(Link());
}

const char *RemItlCopyPath() {
    SetPath(rem.itlCopy, std::string(rem.tempDir) + kItlCopyName);
    return rem.itlCopy;
}

void RemFetchItl() {
    std::string copy = RemItlCopyPath();
    PlatRemove(copy.c_str());
    bool failed = RcTry([&] {
        Ping();
        ReturnToRemoteDir();
        itlBusy = 1;
        int32_t result =
            ZemkoGet(Link(), kItlName, kProgressStep, RemItlProgress, HostPath(copy.c_str()).c_str());
        itlBusy = 0;
        ResumeUnwind();
        RemCheckStop(result);
        if (result == ZemkoOk || result == ZemkoXferDone)
            RC_STATUS(kStRemoteItl, kItlName, copy);
        else
            ForgetAbortType();  // no table on the handheld
    });
    // Only a stop travels on; another failure stays the record's root error for the table load.
    if (failed && RcStopCode() != 0)
        RcPropagate();
}

void RemSendItl(const char *itlPath) {
    Ping();
    ReturnToRemoteDir();
    RC_STATUS(kStSendingItl);
    itlBusy = 1;
    int32_t result = ZemkoSend(Link(), HostPath(itlPath).c_str(), kProgressStep, RemItlProgress, kItlName);
    itlBusy = 0;
    ResumeUnwind();
    if (result != ZemkoOk && result != ZemkoXferDone) {
        {
            RcScratch scratch;
            RC_ERROR(kMsgItlSendFailed);
        }
        RemMapError(result, 1);
    }
}

void RemSendAs(const char *localPath, const char *remoteName) {
    Ping();
    ReturnToRemoteDir();
    int32_t result = ZemkoSend(Link(), HostPath(localPath).c_str(), kProgressStep, nullptr, remoteName);
    RemCheckStop(result);
    if (result != ZemkoOk && result != ZemkoXferDone)
        RemMapError(result, 1);
}

uint32_t RemFreeSpace() {
    Ping();
    ReturnToRemoteDir();
    uint32_t free = 0;
    int32_t result = ZemkoGetFreeSpace(Link(), &free, 0);
    if (result != ZemkoOk)
        RemMapError(result, 1);
    return free;
}

int32_t RemStat(const char *path, int32_t *isDir, uint32_t *size) {
    if (isDir)
        *isDir = 0;
    if (size)
        *size = 0;
    int32_t exists = 0;
    char work[kPathMax];
    CopyPath(work, path);
    bool failed = RcTry([&] {
        Ping();
        int32_t result = ZemkoCd(Link(), work);
        RemCheckStop(result);
        if (result == ZemkoOk) {
            if (isDir)
                *isDir = 1;
            exists = 1;
            return;
        }
        ForgetAbortType();
        const char *name = work;
        bool parentOk = true;
        if (char *cut = strrchr(work, '\\')) {
            *cut = 0;
            name = cut + 1;
            // A path right below the root ("\NAME") has the root as its parent.
            result = ZemkoCd(Link(), work[0] ? work : "\\");
            RemCheckStop(result);
            parentOk = result == ZemkoOk;
            if (!parentOk)
                ForgetAbortType();
        }
        if (parentOk && *name) {
            result = ZemkoListDir(Link(), 'S', name, &rem.listing);
            RemCheckStop(result);
            if (result == ZemkoOk)
                exists = ListingNames(rem.listing, name, size) ? 1 : 0;
            else
                ForgetAbortType();
        }
    });
    ReturnToRemoteDir();
    if (failed)
        RcPropagate();
    return exists;
}

int32_t RemFileExists(const char *path, uint32_t *size) {
    char work[kPathMax];
    CopyPath(work, path);
    Lower(work);
    ReturnToRemoteDir();
    int32_t isDir = 0;
    return RemStat(work, &isDir, size) && !isDir ? 1 : 0;
}

void RemDeleteFile(const char *path) {
    char work[kPathMax];
    CopyPath(work, path);
    Lower(work);
    Ping();
    ReturnToRemoteDir();
    int32_t result = ZemkoRemoveFile(Link(), work);
    RemCheckStop(result);
    if (result != ZemkoOk) {
        ForgetAbortType();
        if (RemFileExists(work, nullptr))
            RC_RAISE(kMsgFileInUse);
    }
}

int32_t RemRemoveEmptyDir(const char *path) {
    char work[kPathMax];
    CopyPath(work, path);
    Lower(work);
    Ping();
    ReturnToRemoteDir();
    int32_t result = ZemkoRemoveDir(Link(), work);
    RemCheckStop(result);
    if (result == ZemkoOk)
        return 1;
    // The handheld refuses a directory that holds anything; one that is gone is no failure.
    ForgetAbortType();
    return 0;
}

int32_t RemDirectory(const char *path, int32_t create) {
    char work[kPathMax];
    CopyPath(work, path);
    if (!create) {
        Lower(work);
        int32_t isDir = 0;
        return RemStat(work, &isDir, nullptr) && isDir ? 1 : 0;
    }
    RcGuard([&] {
        Upper(work);
        ReturnToRemoteDir();
        int32_t isDir = 0;
        if (!RemStat(work, &isDir, nullptr)) {
            int32_t result = ZemkoMkDir(Link(), work);
            if (result != ZemkoOk) {
                RC_STATUS(kMsgCannotMakeDir, path);
                RemCheckStop(result);
                RemCheckSpace(0);
                RemMapError(result, 1);
            }
        } else if (!isDir) {
            RC_RAISE_WITH(kMsgDirIsFile, path);
        } else {
            char lower[kPathMax];
            memcpy(lower, work, sizeof lower);
            Lower(lower);
            int32_t lowerIsDir = 0;
            if (!RemStat(lower, &lowerIsDir, nullptr)) {
                // Found under its upper-case name only: make the handheld look at it afresh.
                std::string probe = std::string(work) + "\\" + kProbeDir;
                ZemkoMkDir(Link(), work);
                ZemkoMkDir(Link(), probe.c_str());
                UtilSleep(1000);
                ZemkoRemoveDir(Link(), probe.c_str());
                ForgetAbortType();
            }
        }
    });
    return 1;
}

PlatFile *RemOpenFile(const char *path) {
    if (rem.xferPath[0] == 0)
        SetPath(rem.xferPath, std::string(rem.tempDir) + kXferName);
    PlatRemove(rem.xferPath);
    CopyPath(rem.destPath, path);
    Lower(rem.destPath);
    PlatFile *file = PlatOpen(rem.xferPath, 1, 0);
    if (!file)
        RC_RAISE(0);
    return file;
}

int32_t RemWriteFile(PlatFile *file, const void *buffer, uint32_t length) {
    if (length != 0 && PlatWrite(file, buffer, length, 1) != 1)
        RC_RAISE(0);
    return 1;
}

// Whether a failed send met a directory of the item's name on the handheld. Without robust mode
// the peer's refusal carries no reason, and the library's bare failure reads "Operation aborted",
// which the user did not do: the handheld is asked instead.
static bool DirectoryInTheWay(int32_t result) {
    if (result != ZemkoErrFailed || LinkLostKnown())
        return false;
    uint8_t type = 0;
    int32_t fromPeer = 0;
    if (ZemkoLastAbortInfo(Link(), &type, &fromPeer, 0) == ZemkoOk && type != 0)
        return false;  // the peer's own reason is mapped as usual
    int32_t isDir = 0;
    const bool exists = RemStat(rem.destPath, &isDir, nullptr) != 0;
    ReturnToRemoteDir();
    return exists && isDir;
}

void RemCloseFile(PlatFile *file) {
    // A transfer file that could not be completed must not reach the handheld.
    if (!PlatClose(file))
        RC_RAISE(0);
    Ping();
    ReturnToRemoteDir();
    if (RcStopCode() != 0)
        return;
    int32_t result =
        ZemkoSend(Link(), HostPath(rem.xferPath).c_str(), kProgressStep, RemFileProgress, rem.destPath);
    ResumeUnwind();
    if (result != ZemkoOk && result != ZemkoXferDone) {
        RemCheckStop(result);
        // A full handheld is reported as such even when the library only saw a failed transfer;
        // a line already known to be lost is not asked.
        uint32_t size = 0;
        int32_t isDir = 0;
        if (!LinkLostKnown() && PlatStat(rem.xferPath, &size, &isDir))
            RemCheckSpace(size);
        if (DirectoryInTheWay(result))
            RC_RAISE(kMsgFileIsDir);
        RemMapError(result, 1);
    }
}

void RemDiscardFile(PlatFile *file) {
    PlatClose(file);
    if (rem.xferPath[0])
        PlatRemove(rem.xferPath);
}

void RemForgetPaths() {
    rem.xferPath[0] = 0;
    rem.destPath[0] = 0;
}

void RemRemoveTransferFile() {
    if (rem.xferPath[0])
        PlatRemove(rem.xferPath);
    RemForgetPaths();
}
