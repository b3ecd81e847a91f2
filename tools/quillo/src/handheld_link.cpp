// handheld_link.cpp - the link library under the file commands.
#include "handheld_link.h"

#include "engine_session.h"
#include "transfer_bar.h"

#include "zemko.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace quillo {

// Carries out file commands on a handheld through the link library, whose context lives inside the
// object's own block. Open must succeed before the other operations are used, and the destructor
// ends the link. Transfers report through a plain callback that finds the object by way of two
// file-level pointers, which allows one link at a time. Operations that fail pass their code to
// Failure, which turns the library's last abort into a sentence for the caller.
static_assert(ZEMKO_CONTEXT_SIZE == 4096, "the link block size");

namespace {

HandheldLink *gActive = nullptr;  // the one link of this process, for the progress callback
// Kept beside the object pointer so that the callback aborts only the context that belongs to the
// open link.
ZemkoContext *gActiveCtx = nullptr;

constexpr uint32_t kProgressStep = 1024;

// Does two jobs at each step of a transfer: it stops the transfer once a signal came, and it feeds
// the bar if there is one. The abort comes first, so it works without a bar too.
void ProgressThunk(ZemkoContext *ctx, int32_t kind, int32_t, uint32_t bytes, const char *name) {
    if (EngineSession::Interrupted() && gActiveCtx && ctx == gActiveCtx)
        ZemkoAbort(gActiveCtx);
    TransferBar *bar = gActive ? gActive->Progress() : nullptr;
    if (!bar)
        return;
    // The label set by Fetch or Send wins over the library's name, which may be that of a
    // temporary file; with neither, the name is empty.
    if (kind == ZemkoProgStart)
        bar->StartFile(!gActive->Label().empty() ? gActive->Label() : name ? name : "", bytes);
    else if (kind == ZemkoProgStep)
        bar->Progress(bytes);
    else if (kind == ZemkoProgFileDone)
        bar->FileDone();
}

}  // namespace

// Returns null for a type it does not know, and Failure then falls back on the result code.
const char *AbortTypeText(int type) {
    switch (type) {
        case ZemkoAbortLinkLost:
            return "no answer from the handheld: the line was lost";
        case ZemkoAbortFileNotFound:
            return "file not found";
        case ZemkoAbortPathNotFound:
            return "path not found";
        case ZemkoAbortInvalidPath:
            return "invalid path";
        case ZemkoAbortAccessDenied:
            return "access denied";
        case ZemkoAbortInvalidFileName:
            return "invalid file name";
        case ZemkoAbortFileInUse:
            return "the file is in use";
        case ZemkoAbortVolumeFull:
            return "the drive is full";
        case ZemkoAbortNotReady:
            return "the drive is not ready";
        case ZemkoAbortReadOnly:
            return "the file is read-only";
        case ZemkoAbortShortIo:
            return "a read or write was cut short";
        case ZemkoAbortInvalidDrive:
            return "no such drive";
        case ZemkoAbortWriteProtected:
            return "the drive is write-protected";
        case ZemkoAbortExternal:
            return "aborted";
        case ZemkoAbortIsVolume:
            return "that is a drive";
        case ZemkoAbortIsDirectory:
            return "that is a directory";
        case ZemkoAbortDirExists:
            return "the directory exists already";
        case ZemkoAbortTooManyDirs:
            return "too many directories";
        default:
            return nullptr;
    }
}

HandheldLink::HandheldLink() {
    std::memset(block_, 0, sizeof block_);
}

HandheldLink::~HandheldLink() {
    // open_ is set as soon as ZemkoInit succeeds, so the port is also released when the first ping
    // got no answer. The two pointers are cleared so that no callback can reach a destroyed
    // object.
    if (open_) {
        auto *ctx = reinterpret_cast<ZemkoContext *>(block_);
        ZemkoExit(ctx, 1);
        gActive = nullptr;
        gActiveCtx = nullptr;
    }
}

bool HandheldLink::Interrupted() {
    // Ctrl-C, SIGTERM and SIGHUP, caught as for the engine's commands.
    return EngineSession::Interrupted();
}

bool HandheldLink::Open(const TargetName &target, uint32_t baud, bool plain, std::string &error) {
    // A rate of 0 stands for 9600.
    baud_ = baud ? baud : 9600;
    // The library takes a divisor of 115200, not a rate, so the division must come out even: 19200
    // gives 6 and 300 gives 384, the largest allowed. 150 would need 768 and is refused.
    if (115200 % baud_ != 0 || 115200 / baud_ > 384) {
        error = std::to_string(baud_) + " baud is not 115200 divided by 1 to 384";
        return false;
    }
    auto *ctx = reinterpret_cast<ZemkoContext *>(block_);
    const int port = target.id - '0';
    const int32_t code = ZemkoInit(ctx, port, static_cast<int32_t>(115200 / baud_), 3000, nullptr, 0);
    if (code != ZemkoOk) {
        // Saved at once, because building the message may allocate memory and change errno.
        const int saved = errno;
        error = "cannot open COM" + std::to_string(port);
        if (code == ZemkoErrPortOpen || code == ZemkoErrBusy) {
            if (saved == EACCES)
                error +=
                    ": no permission; join the group dialout (sudo adduser $USER dialout) and log in again";
            else if (code == ZemkoErrBusy)
                error += ": the port is held by another program";
            else if (saved != 0)
                error += std::string(": ") + std::strerror(saved);
        }
        return false;
    }
    open_ = true;
    // Robust mode is switched off before the ping, which is the first exchange made here, so the
    // whole session runs in plain mode.
    if (plain)
        ZemkoDisableRobust(ctx, 1);
    gActive = this;
    gActiveCtx = ctx;
    if (ZemkoPing(ctx) != ZemkoOk) {
        error = "no answer from the handheld on COM" + std::to_string(port) +
                ": is its transfer program waiting for the PC, and the cable in?";
        return false;
    }
    return true;
}

// Picks the most telling reason: a signal first, since the user caused it, then the abort type,
// then the result code. It must be called before another library call replaces the abort
// information.
std::string HandheldLink::Failure(int32_t code, const std::string &what) {
    auto *ctx = reinterpret_cast<ZemkoContext *>(block_);
    uint8_t type = 0;
    int32_t fromPeer = 0;
    ZemkoLastAbortInfo(ctx, &type, &fromPeer, 1);
    std::string text = what + ": ";
    if (EngineSession::Interrupted())
        return text + "interrupted";
    if (const char *reason = AbortTypeText(type))
        return text + reason;
    if (code == ZemkoErrBadDest)
        return text + "refused by the handheld";
    if (code == ZemkoErrMemory)
        return text + "out of memory";
    return text + "failed (no answer, or the line was lost)";
}

bool HandheldLink::List(const std::string &dir, const std::string &pattern,
                        std::vector<HandheldEntry> &entries, std::string &error) {
    auto *ctx = reinterpret_cast<ZemkoContext *>(block_);
    // An empty pattern lists everything.
    const std::string wildcard = JoinHandheld(dir, pattern.empty() ? "*" : pattern);
    char *buffer = nullptr;
    const int32_t code = ZemkoListDir(ctx, 'M', wildcard.c_str(), &buffer);
    if (code != ZemkoOk) {
        // Freed on failure as well, since the library may have allocated the buffer before it
        // failed.
        ZemkoFreeBuffer(ctx, &buffer);
        error = Failure(code, "cannot list " + (dir.empty() ? std::string("the current directory") : dir));
        return false;
    }
    // The entries are parsed into the caller's vector before the buffer is freed; a missing buffer
    // is read as an empty listing.
    entries = ParseListing(buffer ? buffer : "");
    ZemkoFreeBuffer(ctx, &buffer);
    return true;
}

// The same buffer rule as in List: it is released on both paths, and drives is changed only on
// success.
bool HandheldLink::Drives(std::vector<HandheldDrive> &drives, std::string &error) {
    auto *ctx = reinterpret_cast<ZemkoContext *>(block_);
    char *buffer = nullptr;
    const int32_t code = ZemkoListDrives(ctx, &buffer);
    if (code != ZemkoOk) {
        ZemkoFreeBuffer(ctx, &buffer);
        error = Failure(code, "cannot list the handheld's drives");
        return false;
    }
    drives = ParseDriveList(buffer ? buffer : "");
    ZemkoFreeBuffer(ctx, &buffer);
    return true;
}

bool HandheldLink::Fetch(const std::string &remote, int dirFd, const std::string &tempName,
                         std::string &error) {
    auto *ctx = reinterpret_cast<ZemkoContext *>(block_);
    // The directory as this process holds it open: no link swapped in on the way leads elsewhere.
    const std::string dest = "/proc/self/fd/" + std::to_string(dirFd) + "/" + tempName;
    label_ = remote;  // the library would name the temporary file
    const int32_t code = ZemkoGet(ctx, remote.c_str(), kProgressStep, ProgressThunk, dest.c_str());
    label_.clear();
    // A finished transfer returns its own code, not the ZemkoOk of the other calls.
    if (code != ZemkoXferDone) {
        error = Failure(code, "cannot fetch " + remote);
        return false;
    }
    return true;
}

bool HandheldLink::Send(const std::string &local, const std::string &remote, std::string &error) {
    auto *ctx = reinterpret_cast<ZemkoContext *>(block_);
    // A destination with its directory makes the link library read the current directory, change
    // it and change it back around the file: four exchanges per file. Into an absolute
    // directory, change it once and send the bare name. The handheld's current directory goes
    // back to its start when the session ends, and every other path used is absolute or was
    // given relative by the user for a command that changes no directory.
    std::string dest = remote;
    const std::string dir = HandheldDir(remote), name = HandheldName(remote);
    // True for a directory that starts with a drive and a backslash, such as C:\Docs. Relative
    // destinations are sent as given.
    if (dir.size() >= 3 && dir[1] == ':' && dir[2] == '\\' && !name.empty()) {
        // cwd_ remembers the last directory entered, so several files for one directory cost one
        // change. If the change fails it becomes empty: this file goes by its full path and the
        // next one tries again.
        if (!SameHandheldName(dir, cwd_))
            cwd_ = ZemkoCd(ctx, dir.c_str()) == ZemkoOk ? dir : std::string();
        if (!cwd_.empty())
            dest = name;
    }
    // The link library takes local names of at most 255 characters and reads '*' and '?' in them
    // as wildcards: such a file goes through a short copy of its own.
    std::string source = local, scratch;
    if (local.size() > 255 || HasWildcard(local)) {
        const char *tmp = std::getenv("TMPDIR");
        // A TMPDIR of 200 characters or more is passed over, so that the copy's name is short
        // enough itself: at most 199 + 19 + 5 = 223 characters.
        std::string pattern =
            std::string(tmp && *tmp && std::strlen(tmp) < 200 ? tmp : "/tmp") + "/quillo-send-XXXXXX";
        std::error_code ec;
        // mkdtemp writes the real name over the X's in pattern, so from here on pattern is the
        // directory itself.
        const bool made = mkdtemp(pattern.data()) != nullptr;
        if (!made || !std::filesystem::copy_file(local, pattern + "/file", ec)) {
            error = "cannot send " + local + ": no room for a short copy of it";
            // The directory is removed along with whatever part of the copy was written.
            if (made)
                std::filesystem::remove_all(pattern, ec);
            return false;
        }
        scratch = pattern;
        source = pattern + "/file";
    }
    label_ = remote;
    const int32_t code = ZemkoSend(ctx, source.c_str(), kProgressStep, ProgressThunk, dest.c_str());
    label_.clear();
    // The copy goes before the result is looked at, so it is removed after a failed transfer too.
    // The error_code form does not throw, and a failed removal does not turn a sent file into an
    // error.
    if (!scratch.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }
    if (code != ZemkoXferDone) {
        error = Failure(code, "cannot send " + local + " to " + remote);
        return false;
    }
    return true;
}

// This and the following calls are single exchanges: error is written only on failure, and paths
// go to the handheld as given.
bool HandheldLink::RemoveFile(const std::string &path, std::string &error) {
    const int32_t code = ZemkoRemoveFile(reinterpret_cast<ZemkoContext *>(block_), path.c_str());
    if (code != ZemkoOk)
        error = Failure(code, "cannot remove " + path);
    return code == ZemkoOk;
}

bool HandheldLink::MakeDir(const std::string &path, std::string &error) {
    const int32_t code = ZemkoMkDir(reinterpret_cast<ZemkoContext *>(block_), path.c_str());
    if (code != ZemkoOk)
        error = Failure(code, "cannot make the directory " + path);
    return code == ZemkoOk;
}

bool HandheldLink::RemoveDir(const std::string &path, std::string &error) {
    const int32_t code = ZemkoRemoveDir(reinterpret_cast<ZemkoContext *>(block_), path.c_str());
    if (code != ZemkoOk)
        error = Failure(code, "cannot remove the directory " + path);
    return code == ZemkoOk;
}

bool HandheldLink::Move(const std::string &from, const std::string &to, std::string &error) {
    const int32_t code = ZemkoMoveFile(reinterpret_cast<ZemkoContext *>(block_), from.c_str(), to.c_str());
    if (code != ZemkoOk)
        error = Failure(code, "cannot move " + from + " to " + to);
    return code == ZemkoOk;
}

bool HandheldLink::Copy(const std::string &from, const std::string &to, std::string &error) {
    const int32_t code = ZemkoCopyFile(reinterpret_cast<ZemkoContext *>(block_), from.c_str(), to.c_str());
    if (code != ZemkoOk)
        error = Failure(code, "cannot copy " + from + " to " + to);
    return code == ZemkoOk;
}

// bytes is meaningful only when this returns true. A drive of 0 names no letter, so the message
// then says "the drive".
bool HandheldLink::FreeSpace(char drive, uint32_t &bytes, std::string &error) {
    const int32_t code = ZemkoGetFreeSpace(reinterpret_cast<ZemkoContext *>(block_), &bytes, drive);
    if (code != ZemkoOk)
        error = Failure(code, std::string("cannot ask the free space of ") +
                                  (drive ? std::string(1, drive) + ":" : "the drive"));
    return code == ZemkoOk;
}

}  // namespace quillo
