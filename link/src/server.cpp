// server.cpp - the server side's command handlers, run by the parser for a command of the peer.
//
// Each handler reads its arguments, works on the served drives only (every path is resolved inside
// the roots), emits its texts on the reply channel (they reach the peer in echoback mode) and ends
// with the common answer step. A local failure becomes an abort type; it travels to the peer in the
// NAK answer (robust mode), not as an abort packet, so the peer gets a verdict it can read.
#include "server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "beneath.h"
#include "context.h"
#include "roots.h"
#include "server_format.h"
#include "transfer.h"

namespace zemko {

namespace {

// Carries out the two-letter commands a peer sends to the server side. ServerHandlerFor finds the
// handler for a letter pair; the file handlers read their arguments into the context, resolve them
// against the drive table held there, work beneath a handle on the drive's root, emit reply texts
// and finish with an answer. Failures travel as abort type bytes, with zero for success. The
// free-space figure in the drive table is shared state: a copy checks it first, and copies and
// deletions adjust it afterwards. ZemkoServeRoots swaps the drives and claims the context's busy
// flag while doing so.
const char kSpecialPrefix[] = "*ZEMKO001*";
// Counts the prefix without its terminator and has to change together with it, because IsSpecial
// compares this many characters and both users of SplitSpecial cut them off.
constexpr size_t kSpecialPrefixLength = 10;

// The length is bounded by kArgSize, so a buffer filled to the end without a zero byte is not read
// past. The result is a copy and does not follow later changes of the argument buffer.
std::string Arg(const ZemkoContext *ctx, bool second) {
    const char *text = second ? ctx->secondArg : ctx->firstArg;
    return std::string(text, strnlen(text, kArgSize));
}

// The answer of a file command. A failed one gives its abort type to the NAK: the pending abort is
// dropped first, or the answer's packet would turn into an abort packet.
void Answer(ZemkoContext *ctx, bool ok) {
    if (!ok)
        ClearFlag(ctx, kFlagAbortPending);
    Reply(ctx, ok);
}

// The failure text of the file commands, by the abort type of the failure.
void EmitFailure(ZemkoContext *ctx, uint8_t type) {
    switch (type) {
        case 0:
            // Type 0 comes from FailErrno when the errno value has no abort type of its own; an
            // empty text stands in for the message.
            EmitText(ctx, kChanReply, true, "");
            break;
        case ZemkoAbortFileNotFound:
        case ZemkoAbortInvalidFileName:
            EmitMsg(ctx, kChanReply, true, 25);
            break;
        case ZemkoAbortPathNotFound:
        case ZemkoAbortInvalidPath:
        case ZemkoAbortInvalidDrive:
            EmitMsg(ctx, kChanReply, true, 24);
            break;
        case ZemkoAbortWriteProtected:
            EmitMsg(ctx, kChanReply, true, 66);
            break;
        default:
            EmitMsg(ctx, kChanReply, true, 67);
            break;
    }
}

// Signals the abort and emits its text but sends no answer, so the handler still has to reach
// Answer. The type is returned for callers that keep it as their failure mark.
uint8_t Fail(ZemkoContext *ctx, uint8_t type) {
    SignalAbort(ctx, type);
    EmitFailure(ctx, type);
    return type;
}

// The errno value comes in as a parameter because the calls made here may overwrite errno. The raw
// value goes to AbortFromErrno, while the mapped type just picks the text.
uint8_t FailErrno(ZemkoContext *ctx, int err) {
    uint8_t type = AbortTypeForErrno(err);
    if (type == ZemkoAbortUnknown)
        type = 0;
    AbortFromErrno(ctx, err, nullptr, 0);
    EmitFailure(ctx, type);
    return type;
}

// Works on a plain host path, which suits a drive's root directory itself; paths below a root go
// through StatOn.
bool StatHost(const std::string &host, struct stat *st) {
    return stat(host.c_str(), st) == 0;
}

// Sizes travel in 32 bits: a file of 5000000000 bytes counts as 4294967295, and a negative size
// counts as 0.
uint32_t Clamp32(off_t size) {
    return static_cast<uint32_t>(std::min<off_t>(std::max<off_t>(size, 0), UINT32_MAX));
}

// A resolved path's drive root handle and its place below it. Every write, rename and deletion
// goes beneath the handle, so a link swapped in after the resolution cannot lead it off the drive.
struct OnDrive {
    // Holds -1 when the drive could not be opened, and the destructor then has nothing to close.
    int root;
    std::string rel;
    OnDrive(ZemkoContext *ctx, const ResolvedPath &path)
        : root(RootsOpenRoot(ctx->roots, path.drive)), rel(RootsRelative(path)) {}
    ~OnDrive() {
        if (root >= 0)
            close(root);
    }
    // A copy would close the same descriptor a second time, so copying is ruled out.
    OnDrive(const OnDrive &) = delete;
    OnDrive &operator=(const OnDrive &) = delete;
};

// stat(2) of a resolved path beneath its drive's root.
bool StatOn(ZemkoContext *ctx, const ResolvedPath &path, struct stat *st) {
    OnDrive at(ctx, path);
    return BeneathStat(at.root, at.rel.c_str(), st) == 0;
}

bool IsDir(ZemkoContext *ctx, const ResolvedPath &path) {
    struct stat st {};
    // exists is tested first, so a path without an entry costs no drive handle.
    return path.exists && StatOn(ctx, path, &st) && S_ISDIR(st.st_mode);
}

// rename(2) of `from` to `toRel` below `to`'s root (the same drive or another one).
int RenameOnDrives(const OnDrive &from, const OnDrive &to, const std::string &toRel) {
    std::string fromName, toName;
    // BeneathParent gives a descriptor of the parent directory and stores the last name. renameat
    // then works on those two directories without walking the paths again. The function returns an
    // errno value, 0 on success.
    int fromDir = BeneathParent(from.root, from.rel.c_str(), fromName);
    if (fromDir < 0)
        return errno;
    int toDir = BeneathParent(to.root, toRel.c_str(), toName);
    // Saved at once, because the close calls below may change errno before it is returned.
    int err = toDir < 0 ? errno : 0;
    if (!err && renameat(fromDir, fromName.c_str(), toDir, toName.c_str()) != 0)
        err = errno;
    close(fromDir);
    if (toDir >= 0)
        close(toDir);
    return err;
}

// Copies a file through a temporary sibling of the destination, replacing it once complete.
int CopyHostFile(const OnDrive &from, const OnDrive &to, const std::string &toRel) {
    int in = BeneathOpen(from.root, from.rel.c_str(), O_RDONLY);
    if (in < 0)
        return errno;
    std::string temp;
    // The temporary file is made below the destination's root, so the final rename stays on one
    // drive and the old file remains whole until then.
    int out = CreateTransferTemp(to.root, toRel, &temp);
    if (out < 0) {
        int err = errno;
        close(in);
        return err;
    }
    char buffer[65536];
    int err = 0;
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0)
            break;
        // write may take less than it is offered: if 40000 of 65536 bytes go out, the next round
        // starts at 40000 with 25536 left.
        for (ssize_t at = 0; at < n && !err;) {
            ssize_t w = write(out, buffer + at, static_cast<size_t>(n - at));
            if (w < 0 && errno == EINTR)
                continue;
            // A write that takes nothing without reporting an error is treated as a full disk;
            // otherwise this loop could spin forever.
            if (w <= 0)
                err = w < 0 ? errno : ENOSPC;
            else
                at += w;
        }
        if (err)
            break;
    }
    close(in);
    // close can deliver a write error that was held back, so it is checked before the rename. An
    // earlier error keeps precedence.
    if (close(out) != 0 && !err)
        err = errno;
    if (!err && BeneathRename(to.root, temp.c_str(), toRel.c_str()) != 0)
        err = errno;
    // Any failure after the temporary file was created ends here, so no half-written copy stays
    // behind.
    if (err)
        BeneathUnlink(to.root, temp.c_str());
    return err;
}

// ---- A D: drive list ----

void HandleDriveList(ZemkoContext *ctx) {
    SendBegin(ctx);
    for (const RootDrive &drive : RootsDrives(ctx->roots)) {
        EmitText(ctx, kChanReply, true, std::string(1, drive.letter) + ": ");
        struct stat st {};
        // The label is the last part of the host directory: "/tmp/card" shows as "CARD". The root
        // "/" leaves it empty and gets message 63.
        std::string label = RootsUpper(drive.hostDir.substr(drive.hostDir.find_last_of('/') + 1));
        // The directory was checked when the drives were configured but may have gone since; the
        // drive is still listed, with message 16 in place of a label.
        if (!StatHost(drive.hostDir, &st) || !S_ISDIR(st.st_mode))
            EmitMsg(ctx, kChanReply, false, 16);
        else if (label.empty())
            EmitMsg(ctx, kChanReply, false, 63);
        else
            EmitText(ctx, kChanReply, false, label);
    }
    EmitText(ctx, kChanReply, true, "");
    SendFlush(ctx);
    Answer(ctx, true);
}

// ---- C D: change directory ----

void HandleChangeDir(ZemkoContext *ctx) {
    if (!ReadArg(ctx, false))
        return;
    SendBegin(ctx);
    std::string path = Arg(ctx, false);
    bool ok = true;
    // An empty argument returns to the root of the first drive, and "." leaves the current
    // directory as it is.
    if (path.empty()) {
        RootsResetCwd(ctx->roots);
    } else if (path != ".") {
        // A bare "C:" would resolve to the current directory when C is the current drive; the
        // added backslash makes it the root.
        if (path.size() == 2 && path[1] == ':')
            path += '\\';
        ResolvedPath target = RootsResolve(ctx->roots, path);
        // RootsSetCwd does not test for existence or for a directory, so IsDir has to come first.
        if (target.error == 0 && IsDir(ctx, target)) {
            RootsSetCwd(ctx->roots, target);
        } else {
            SignalAbort(ctx, target.error ? target.error : static_cast<uint8_t>(ZemkoAbortPathNotFound));
            EmitMsg(ctx, kChanReply, true, 24);
            ok = false;
        }
    }
    // The texts are flushed before Answer gets to clear the flag, so it is dropped here already; a
    // packet sent with it pending would turn into an abort packet.
    ClearFlag(ctx, kFlagAbortPending);
    SendFlush(ctx);
    Answer(ctx, ok);
}

// ---- F S: free space ----

void HandleFreeSpace(ZemkoContext *ctx) {
    if (!ReadArg(ctx, false))
        return;
    SendBegin(ctx);
    std::string arg = RootsUpper(Arg(ctx, false));
    // Without an argument the drive of the current directory is meant.
    char drive = ctx->roots.cwd[0];
    bool valid = true;
    if (!arg.empty()) {
        // Accepts exactly a letter and a colon. Anything else gets message 10 without an abort
        // being signalled, while a well-formed letter that is not served gets the same message and
        // an abort.
        valid = arg.size() == 2 && arg[1] == ':' && arg[0] >= 'A' && arg[0] <= 'Z';
        drive = arg[0];
    }
    if (valid && !RootsServes(ctx->roots, drive)) {
        SignalAbort(ctx, ZemkoAbortInvalidDrive);
        valid = false;
    }
    bool ok = valid;
    uint32_t free = 0;
    if (!valid) {
        EmitMsg(ctx, kChanReply, true, 10);
    } else if (!ServerFreeSpace(ctx, drive, &free)) {
        SignalAbort(ctx, ZemkoAbortNotReady);
        EmitMsg(ctx, kChanReply, true, 20);
        ok = false;
    } else {
        EmitMsg(ctx, kChanReply, true, 21, arg.c_str(), static_cast<unsigned long>(free));
    }
    EmitText(ctx, kChanReply, true, "");
    ClearFlag(ctx, kFlagAbortPending);
    SendFlush(ctx);
    Answer(ctx, ok);
}

// Splits "[name]text" (after the special-request prefix).
bool SplitSpecial(const std::string &rest, std::string *name, std::string *text) {
    // Looks for ']' behind the first '[' only, so "[SIZE]a]b" gives the name "SIZE" and the text
    // "a]b". The outputs stay untouched when the brackets are missing.
    size_t open = rest.find('[');
    size_t close = open == std::string::npos ? std::string::npos : rest.find(']', open + 1);
    if (close == std::string::npos)
        return false;
    *name = rest.substr(open + 1, close - open - 1);
    *text = rest.substr(close + 1);
    return true;
}

bool IsSpecial(const std::string &text) {
    // Text shorter than the prefix compares unequal, so no length test is needed here.
    return text.compare(0, kSpecialPrefixLength, kSpecialPrefix) == 0;
}

// ---- F Z: file size, or the value of a special request ----

void HandleFileSize(ZemkoContext *ctx) {
    const bool robust = ctx->robustState == 1;
    // The argument is read before the mode is judged, so both modes take it from the link.
    bool read = ReadArgNul(ctx);
    uint8_t type = 0;
    if (!robust) {
        type = ZemkoAbortExternal;
    } else if (!read) {
        type = (ctx->parseState & kParseTooLong) ? ZemkoAbortExternal : ZemkoAbortLinkLost;
    }
    // Reset after the test above, which still needs the too-long bit to tell an oversized argument
    // from a lost link.
    ctx->parseState = kParseCommand;
    std::string name = Arg(ctx, false);
    uint8_t size[4];
    bool send = false;
    if (type == 0 && IsSpecial(name)) {
        if (ctx->specTextCb && ctx->specValueCb && ctx->closing.load() == 0) {
            std::string requestName, text;
            uint32_t value = 0;
            if (!SplitSpecial(name.substr(kSpecialPrefixLength), &requestName, &text))
                type = ZemkoAbortExternal;
            else
                type = ctx->specValueCb(ctx, requestName.c_str(), text.c_str(), &value);
            for (int i = 0; i < 4; ++i) size[i] = static_cast<uint8_t>(value >> (8 * i));
            send = type == 0;
        }
    } else if (type == 0) {
        ResolvedPath target = RootsResolve(ctx->roots, name);
        struct stat st {};
        if (target.error) {
            // The resolver's error values follow the abort numbering, so they can be passed on
            // unchanged.
            type = target.error;
        } else if (!target.exists || !StatOn(ctx, target, &st) || S_ISDIR(st.st_mode)) {
            type = ZemkoAbortFileNotFound;
        } else {
            uint32_t bytes = Clamp32(st.st_size);
            // Least significant byte first: 1000 is 0x3E8 and goes out as E8 03 00 00.
            for (int i = 0; i < 4; ++i) size[i] = static_cast<uint8_t>(bytes >> (8 * i));
            send = true;
        }
    }
    if (type)
        SignalAbort(ctx, type);
    // The four bytes precede the verdict. After a failure they are left out and just the verdict
    // follows.
    if (send) {
        SendBegin(ctx);
        ComWrite(ctx, size, 4);
        SendFlush(ctx);
    }
    ReplyWithAbort(ctx, type == 0);
}

// ---- L L, L M, L S: directory listings ----

// One entry's header information; false on a failure that stops the listing.
bool EmitHeaderInfo(ZemkoContext *ctx, const std::string &host, bool longForm) {
    // Trouble that concerns this one file, such as missing permission, is shown as a message and
    // the listing goes on; other open errors return false and stop it.
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
            case ENOENT:
            case ENOTDIR:
            case ENAMETOOLONG:
            case EINVAL:
                EmitMsg(ctx, kChanReply, false, 26);
                return true;
            case EACCES:
            case EPERM:
            case EBUSY:
            case ETXTBSY:
                EmitMsg(ctx, kChanReply, false, 27);
                return true;
            default:
                return false;
        }
    }
    // Zeroed so that a file shorter than the header is described with zeros for the part it lacks.
    uint8_t header[kFileHeaderBytes] = {};
    size_t got = 0;
    bool failed = false;
    // read may deliver less than asked, so it is repeated until the header is full or the file
    // ends. After a read error the text is left out, but the listing continues.
    while (got < sizeof header) {
        ssize_t n = read(fd, header + got, sizeof header - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failed = true;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (close(fd) != 0)
        failed = true;
    if (!failed)
        EmitText(ctx, kChanReply, false, HeaderText(header, longForm));
    return true;
}

void HandleListing(ZemkoContext *ctx) {
    if (!ReadArg(ctx, false))
        return;
    const char form = ctx->cmd[1];  // 'L', 'M' or 'S'
    std::string arg = Arg(ctx, false);
    for (char &c : arg)
        if (c == '/')
            c = '\\';
    // Splits at the last backslash: "SUB\*.TXT" gives "SUB" and "*.TXT". "C:\*.*" would leave
    // "C:", meaning the current directory on C, so the backslash is put back. "B:*.TXT" has none
    // and keeps "B:" as its directory on purpose of that same rule.
    std::string dir, pattern;
    size_t cut = arg.find_last_of('\\');
    if (cut != std::string::npos) {
        dir = arg.substr(0, cut);
        if (dir.empty() || (dir.size() == 2 && dir[1] == ':'))
            dir += '\\';
        pattern = arg.substr(cut + 1);
    } else if (arg.size() >= 2 && arg[1] == ':') {
        dir = arg.substr(0, 2);
        pattern = arg.substr(2);
    } else {
        pattern = arg;
    }
    // An argument that names no file, such as "SUB\" or an empty one, lists everything.
    if (pattern.empty())
        pattern = "*.*";
    SendBegin(ctx);
    ResolvedPath where = RootsResolve(ctx->roots, dir);
    if (where.error || !IsDir(ctx, where)) {
        EmitMsg(ctx, kChanReply, true, 24);
        SendFlush(ctx);
        Answer(ctx, false);
        return;
    }
    EmitMsg(ctx, kChanReply, true, 22, where.peer.c_str());
    EmitText(ctx, kChanReply, false, ">");

    std::vector<std::string> names;
    if (DIR *stream = opendir(where.host.c_str())) {
        while (dirent *entry = readdir(stream)) {
            std::string name = entry->d_name;
            // Temporary files of transfers are hidden from the peer; RemoveDirectory deals with
            // them when they are what keeps a directory from being removed.
            if (name != "." && name != ".." && !IsTransferTemp(name) && RootsWildcardMatch(pattern, name))
                names.push_back(name);
        }
        closedir(stream);
    }
    // readdir gives no useful order. The sort is by byte value, so upper-case names come before
    // lower-case ones.
    std::sort(names.begin(), names.end());
    // The peer form of a root already ends in a backslash, that of other directories does not.
    std::string prefix = where.peer.back() == '\\' ? where.peer : where.peer + "\\";
    bool ok = true;
    size_t shown = 0;
    for (const std::string &name : names) {
        // Every name goes through the resolver again, which applies the link check to it. Names
        // the resolver rejects, for instance one containing a colon, drop out of the listing as
        // well.
        ResolvedPath entryPath = RootsResolve(ctx->roots, prefix + name);
        struct stat st {};
        if (entryPath.error || !entryPath.exists || !StatOn(ctx, entryPath, &st))
            continue;  // e.g. a link out
        // Sends what has gathered before the 7th, 14th and so on entry is added, so the first
        // batch holds the heading and six entries and later full ones hold seven.
        if (++shown % 7 == 0) {
            SendFlush(ctx);
            SendBegin(ctx);
        }
        ListEntry entry;
        entry.name = name;
        entry.isDir = S_ISDIR(st.st_mode);
        entry.size = entry.isDir ? 0 : Clamp32(st.st_size);
        entry.modified = st.st_mtime;
        // The attributes are derived from host properties: a leading dot means hidden, a missing
        // owner write bit means read-only, and whatever is not a directory carries the archive
        // mark.
        entry.hidden = name[0] == '.';
        entry.readOnly = (st.st_mode & S_IWUSR) == 0;
        entry.archive = !entry.isDir;
        EmitText(ctx, kChanReply, true, ListEntryText(entry));
        // The S form stops at the entry text. L and M add attributes and, for files, header
        // information, in its long form for L.
        if (form != 'S') {
            EmitText(ctx, kChanReply, false, AttributeText(entry));
            if (!entry.isDir && !EmitHeaderInfo(ctx, entryPath.host, form == 'L')) {
                ok = false;
                break;
            }
        }
    }
    SendFlush(ctx);
    Answer(ctx, ok);
}

// ---- M D, R D, R F, C P, M V: directory and file operations ----

// Reads the one path argument of M D, R D and R F and resolves it; false (answered) when the
// argument did not arrive.
bool ReadTarget(ZemkoContext *ctx, ResolvedPath *target) {
    if (!ReadArg(ctx, false)) {
        Answer(ctx, true);
        return false;
    }
    *target = RootsResolve(ctx->roots, Arg(ctx, false));
    return true;
}

void HandleMakeDir(ZemkoContext *ctx) {
    ResolvedPath target;
    if (!ReadTarget(ctx, &target))
        return;
    uint8_t failed = 0;
    if (target.error) {
        failed = Fail(ctx, target.error);
    } else if (target.exists) {
        // Any existing entry of that name ends up here, a plain file included.
        failed = Fail(ctx, ZemkoAbortDirExists);
    } else if (OnDrive at(ctx, target); BeneathMkdir(at.root, at.rel.c_str(), 0777) != 0) {
        int err = errno;
        uint8_t type = AbortTypeForErrno(err);
        // The resolver found the parent directory, so ENOENT here points to one that vanished in
        // between; likewise EEXIST means the name appeared after the resolution.
        if (err == ENOENT)
            type = ZemkoAbortPathNotFound;
        if (err == EEXIST)
            type = ZemkoAbortDirExists;
        if (type == ZemkoAbortUnknown)
            type = ZemkoAbortAccessDenied;
        failed = Fail(ctx, type);
    } else {
        EmitMsg(ctx, kChanReply, true, 65);
    }
    Answer(ctx, !failed && !target.error);
}

// Our own temporary files, left by a transfer that was killed, hide from listings; they go along
// with the file they were meant to become, and never keep a directory that looks empty alive.
void RemoveTransferLeftover(const OnDrive &at) {
    // "WORK/A.TXT" splits into "WORK" and "A.TXT"; without a slash the directory part is empty and
    // stands for the drive's root.
    const size_t cut = at.rel.find_last_of('/');
    const std::string dirRel = cut == std::string::npos ? "" : at.rel.substr(0, cut);
    const std::string name = at.rel.substr(cut == std::string::npos ? 0 : cut + 1);
    // The root is opened anew through "." because closedir closes the descriptor given to
    // fdopendir, and at.root is still needed for the deletions below.
    int fd = dirRel.empty() ? openat(at.root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : BeneathOpen(at.root, dirRel.c_str(), O_RDONLY | O_DIRECTORY);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        // When fdopendir fails, the descriptor still belongs to this function.
        if (fd >= 0)
            close(fd);
        return;
    }
    // The names are collected first and deleted after closedir, so the directory does not change
    // while it is being read.
    std::vector<std::string> leftovers;
    while (const dirent *entry = readdir(dir))
        if (IsTransferTempFor(entry->d_name, name))
            leftovers.push_back(entry->d_name);
    closedir(dir);
    for (const std::string &leftover : leftovers)
        BeneathUnlink(at.root, (dirRel.empty() ? leftover : dirRel + "/" + leftover).c_str());
}

// rmdir that first clears the directory of transfer leftovers when they are all it holds.
int RemoveDirectory(const OnDrive &at) {
    if (BeneathRmdir(at.root, at.rel.c_str()) == 0)
        return 0;
    const int err = errno;
    // A directory that is not empty may be reported with either of these two values; other errors
    // are final.
    if (err != ENOTEMPTY && err != EEXIST)
        return err;
    int fd = BeneathOpen(at.root, at.rel.c_str(), O_RDONLY | O_DIRECTORY);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0)
            close(fd);
        return err;
    }
    std::vector<std::string> leftovers;
    bool onlyLeftovers = true;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // A single foreign entry ends the search before anything has been deleted, and the caller
        // gets the original error.
        if (!IsTransferTemp(name)) {
            onlyLeftovers = false;
            break;
        }
        leftovers.push_back(name);
    }
    closedir(dir);
    if (!onlyLeftovers)
        return err;
    // rel is not empty here because HandleRemoveDir turns the root away beforehand; with an empty
    // rel the joined name would begin with a slash.
    for (const std::string &name : leftovers) BeneathUnlink(at.root, (at.rel + "/" + name).c_str());
    // Fails again if something new was put into the directory meanwhile, and that errno is then
    // the result.
    return BeneathRmdir(at.root, at.rel.c_str()) == 0 ? 0 : errno;
}

void HandleRemoveDir(ZemkoContext *ctx) {
    ResolvedPath target;
    if (!ReadTarget(ctx, &target))
        return;
    bool ok = false;
    // Tested before isRoot, because a failed resolution can leave the names empty and would then
    // pass for the root.
    if (target.error) {
        Fail(ctx, target.error);
    } else if (target.isRoot()) {
        Fail(ctx, ZemkoAbortAccessDenied);
    } else if (int err = RemoveDirectory(OnDrive(ctx, target))) {
        FailErrno(ctx, err);
    } else {
        EmitMsg(ctx, kChanReply, true, 70);
        ok = true;
    }
    Answer(ctx, ok);
}

void HandleRemoveFile(ZemkoContext *ctx) {
    ResolvedPath target;
    if (!ReadTarget(ctx, &target))
        return;
    // Zeroed, so that a failed stat leaves a size of 0 and the accounting below adds nothing.
    struct stat st {};
    bool ok = false;
    if (target.error) {
        Fail(ctx, target.error);
    } else if (!target.exists) {
        Fail(ctx, ZemkoAbortFileNotFound);
    } else if (StatOn(ctx, target, &st) && S_ISDIR(st.st_mode)) {
        Fail(ctx, ZemkoAbortAccessDenied);
    } else if (OnDrive at(ctx, target); BeneathUnlink(at.root, at.rel.c_str()) != 0) {
        FailErrno(ctx, errno);
    } else {
        // The handle declared in the condition above is still open in this branch. The size for
        // the accounting was taken before the deletion, when the file could still be examined.
        RemoveTransferLeftover(at);
        ServerAccountRemove(ctx, Clamp32(st.st_size));
        EmitMsg(ctx, kChanReply, true, 71);
        ok = true;
    }
    Answer(ctx, ok);
}

// Resolves the source and destination of C P and M V; false (with the failure emitted) when either
// cannot be used.
bool ResolvePair(ZemkoContext *ctx, ResolvedPath *from, ResolvedPath *to, struct stat *fromStat) {
    *from = RootsResolve(ctx->roots, Arg(ctx, false));
    *to = RootsResolve(ctx->roots, Arg(ctx, true));
    // When both paths are unusable, the failure of the source is the one reported.
    if (from->error || to->error) {
        Fail(ctx, from->error ? from->error : to->error);
        return false;
    }
    if (!from->exists || !StatOn(ctx, *from, fromStat)) {
        Fail(ctx, ZemkoAbortFileNotFound);
        return false;
    }
    if (to->isRoot() || from->isRoot()) {
        Fail(ctx, ZemkoAbortAccessDenied);
        return false;
    }
    return true;
}

void HandleCopyFile(ZemkoContext *ctx) {
    if (!ReadArgs2(ctx)) {
        Answer(ctx, true);
        return;
    }
    ResolvedPath from, to;
    struct stat st {};
    bool ok = false;
    if (ResolvePair(ctx, &from, &to, &st)) {
        struct stat old {};
        // An old file whose data cannot be read counts as not replaced, so its size earns no room.
        bool replaces = to.exists && StatOn(ctx, to, &old);
        // Directories are neither copied nor overwritten by a file.
        if (S_ISDIR(st.st_mode) || (replaces && S_ISDIR(old.st_mode))) {
            Fail(ctx, ZemkoAbortAccessDenied);
        } else if (!ServerHasRoom(ctx, Clamp32(st.st_size), replaces ? Clamp32(old.st_size) : 0)) {
            Fail(ctx, ZemkoAbortVolumeFull);
        } else if (int err = CopyHostFile(OnDrive(ctx, from), OnDrive(ctx, to), RootsRelative(to))) {
            FailErrno(ctx, err);
        } else {
            // Charged after the copy has succeeded, using the sizes taken before it, so a failed
            // copy leaves the figure alone.
            ServerAccountWrite(ctx, Clamp32(st.st_size), replaces ? Clamp32(old.st_size) : 0);
            EmitMsg(ctx, kChanReply, true, 68);
            ok = true;
        }
    }
    Answer(ctx, ok);
}

void HandleMoveFile(ZemkoContext *ctx) {
    if (!ReadArgs2(ctx)) {
        Answer(ctx, true);
        return;
    }
    ResolvedPath from, to;
    struct stat st {};
    bool ok = false;
    if (ResolvePair(ctx, &from, &to, &st)) {
        // Both handles stay open to the end of the block, since the fallback copy and the deletion
        // use them after the rename.
        OnDrive source(ctx, from), target(ctx, to);
        std::string destination = target.rel;
        struct stat old {};
        if (to.exists && StatOn(ctx, to, &old)) {
            // Renaming "a.txt" to "A.TXT" resolves both to the on-disk "a.txt", the same inode on
            // the same device. A rename to target.rel would then change nothing.
            if (old.st_ino == st.st_ino && old.st_dev == st.st_dev) {
                // Only the letter case changes: take the name as the peer wrote it.
                std::string written = Arg(ctx, true);
                // "\WORK\A.TXT" leaves "A.TXT", and a name without separators stays whole because
                // npos + 1 is 0. The directory part keeps its on-disk spelling.
                written = written.substr(written.find_last_of("\\/:") + 1);
                destination = target.rel.substr(0, target.rel.find_last_of('/') + 1) + written;
            } else {
                Fail(ctx, ZemkoAbortAccessDenied);  // the destination exists
                // Answers on its own and returns, so the Answer at the end is not reached a second
                // time.
                Answer(ctx, false);
                return;
            }
        }
        int err = RenameOnDrives(source, target, destination);
        // rename cannot cross file systems and reports EXDEV. Directories have no copy fallback,
        // so for them the error stands.
        if (err == EXDEV && !S_ISDIR(st.st_mode)) {
            // Another drive on another file system: copy, then remove the source.
            err = CopyHostFile(source, target, destination);
            if (!err && BeneathUnlink(source.root, source.rel.c_str()) != 0)
                err = errno;
        }
        if (err) {
            FailErrno(ctx, err);
        } else {
            EmitMsg(ctx, kChanReply, true, 69);
            ok = true;
        }
    }
    Answer(ctx, ok);
}

// ---- R E: remark or special request ----

void HandleRemark(ZemkoContext *ctx) {
    if (!ReadArgNul(ctx)) {
        Answer(ctx, true);
        return;
    }
    std::string text = Arg(ctx, false);
    uint8_t type = 0;
    // An ordinary remark goes to the local session channel and back to the peer on the reply
    // channel.
    if (!IsSpecial(text)) {
        EmitText(ctx, kChanSession, true, text);
        EmitText(ctx, kChanReply, true, text);
    } else if (ctx->closing.load() != 0 || ctx->specTextCb == nullptr) {
        type = ZemkoAbortExternal;
    } else {
        // These strings are local, so the pointers handed to the callback hold just for the length
        // of the call. Its return value is used as the abort type, with 0 for success.
        std::string name, rest;
        if (!SplitSpecial(text.substr(kSpecialPrefixLength), &name, &rest))
            type = ZemkoAbortExternal;
        else
            type = ctx->specTextCb(ctx, name.c_str(), rest.c_str());
    }
    if (type)
        SignalAbort(ctx, type);
    Answer(ctx, type == 0);
}

// ---- E X: end of session ----

void HandleExit(ZemkoContext *ctx) {
    SetFlag(ctx, kFlagRemoteExit);
    // The reply has to go out first, because ExitFromPeer clears the block it is sent from.
    Reply(ctx, true);
    if (!ctx->keepSession)
        ExitFromPeer(ctx);  // the block is clear afterwards
}

struct Handler {
    char first, second;
    CommandHandler handler;
};

// A new command needs a row here. The three listing commands share one handler, which tells them
// apart by the second letter.
constexpr Handler kHandlers[] = {
    {'A', 'D', HandleDriveList},  {'C', 'D', HandleChangeDir}, {'F', 'S', HandleFreeSpace},
    {'F', 'Z', HandleFileSize},   {'L', 'L', HandleListing},   {'L', 'M', HandleListing},
    {'L', 'S', HandleListing},    {'M', 'D', HandleMakeDir},   {'R', 'D', HandleRemoveDir},
    {'R', 'F', HandleRemoveFile}, {'C', 'P', HandleCopyFile},  {'M', 'V', HandleMoveFile},
    {'R', 'E', HandleRemark},     {'E', 'X', HandleExit},      {'X', 'F', XferServe},
};

}  // namespace

// The letters are compared exactly, and an unknown pair yields a null pointer the caller has to
// test for.
CommandHandler ServerHandlerFor(char first, char second) {
    for (const Handler &h : kHandlers)
        if (h.first == first && h.second == second)
            return h.handler;
    return nullptr;
}

// The default comes first because the reset takes its directory from the drive list. The
// free-space figure is left alone and so carries over from one session to the next.
void ServerSessionReset(ZemkoContext *ctx) {
    RootsEnsureDefault(ctx->roots, ctx->startDir);
    RootsResetCwd(ctx->roots);
}

// The size of the file being replaced counts as room: with 1000 bytes left, 1500 new bytes over an
// old 600 fit, as 1500 is at most 1600. The sum is made in 64 bits so that it cannot wrap.
bool ServerHasRoom(ZemkoContext *ctx, uint32_t size, uint32_t replacedSize) {
    if (!ctx->roots.hasFreeLimit)
        return true;
    return static_cast<uint64_t>(size) <= static_cast<uint64_t>(ctx->roots.freeBytes) + replacedSize;
}

void ServerAccountWrite(ZemkoContext *ctx, uint32_t written, uint32_t replacedSize) {
    if (!ctx->roots.hasFreeLimit)
        return;
    // Continuing with 1000 left, 600 replaced and 1500 written, 100 remain. Writing more than
    // there is stops at 0 instead of wrapping round.
    uint64_t free = static_cast<uint64_t>(ctx->roots.freeBytes) + replacedSize;
    ctx->roots.freeBytes =
        static_cast<uint32_t>(std::min<uint64_t>(free - std::min<uint64_t>(free, written), UINT32_MAX));
}

// The sum is capped at 4294967295, the largest figure the table can hold.
void ServerAccountRemove(ZemkoContext *ctx, uint32_t removedSize) {
    if (!ctx->roots.hasFreeLimit)
        return;
    ctx->roots.freeBytes = static_cast<uint32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(ctx->roots.freeBytes) + removedSize, UINT32_MAX));
}

// A configured limit is one figure for all drives and hides the real free space, but the file
// system is still queried, so an unreachable drive fails either way.
bool ServerFreeSpace(ZemkoContext *ctx, char drive, uint32_t *out) {
    for (const RootDrive &root : RootsDrives(ctx->roots)) {
        if (root.letter != drive)
            continue;
        struct statvfs vfs {};
        if (statvfs(root.hostDir.c_str(), &vfs) != 0)
            return false;
        // Computed in 64 bits before the cap: 2000000 blocks of 4096 bytes make 8192000000, which
        // is reported as 4294967295.
        uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        *out = ctx->roots.hasFreeLimit ? ctx->roots.freeBytes
                                       : static_cast<uint32_t>(std::min<uint64_t>(free, UINT32_MAX));
        return true;
    }
    return false;
}

}  // namespace zemko

using namespace zemko;

extern "C" ZEMKO_EXPORT int32_t ZemkoServeRoots(ZemkoContext *ctx, const char *drives, char *errorText,
                                                int32_t errorSize) {
    // Cleared before the first return, so the caller finds a terminated text whatever the outcome.
    if (errorText != nullptr && errorSize > 0)
        errorText[0] = '\0';
    if (!IsInitialised(ctx))
        return ZemkoErrNotInit;
    // Taken like an operation, so the reader does not serve a command while the roots change.
    uint32_t old = ctx->flags.load();
    // The exchange fails when another thread changed a flag, and may fail without cause; it then
    // reloads old, so the busy test runs again on the fresh value.
    do {
        if (old & kFlagBusy)
            return ZemkoErrBusy;
    } while (!ctx->flags.compare_exchange_weak(old, old | kFlagBusy));
    ctx->holderTid.store(CurrentThreadId());
    ctx->holder.store(kHoldOperation);
    std::string why;
    bool ok = RootsConfigure(ctx->roots, drives, &why);
    // Both outcomes pass through here, so the claim is given back before either return. The error
    // text is a local string and can be copied out afterwards.
    GivePort(ctx, ~0u);
    if (!ok) {
        if (errorText != nullptr && errorSize > 0) {
            // One byte is kept for the terminator: a buffer of 8 receives at most 7 characters.
            size_t length = std::min(why.size(), static_cast<size_t>(errorSize) - 1);
            std::memcpy(errorText, why.data(), length);
            errorText[length] = '\0';
        }
        return ZemkoErrBadParam;
    }
    return ZemkoOk;
}
