// plat.cpp - the engine's platform layer on Linux: files, paths, drive letters and error codes.
#include "plat.h"

#include "beneath.h"
#include "devmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Maps the engine's world of drive letters, backslashes and numeric error codes to Linux files.
// Path calls go through Locate, which resolves a path either beneath the held handle of a drive
// root or the temporary directory, or leaves it as a plain host path. Drive roots come from a map
// that is read again when a letter is unknown or its root has gone. Functions signal failure by
// their return value and leave the reason in lastError, which is kept per thread, whereas the
// drive map and the root handles are shared by the whole process. Armed fault slots make a chosen
// call fail on purpose.
thread_local uint32_t lastError = 0;

// ---- Fault seam -------------------------------------------------------------------------------

struct FaultSlot {
    // 0 means not armed, so a cleared slot costs its call nothing.
    uint32_t countdown = 0;
    uint32_t code = 0;
};
// Indexed by the value of PlatFault, which therefore has to stay below 8.
FaultSlot faults[8];

// Fires once. With a countdown of 3, two calls pass and lower it to 1, the third brings it to 0
// and fails with the slot's code, and later calls see 0 and pass.
bool FaultHit(PlatFault fault) {
    FaultSlot &slot = faults[static_cast<int>(fault)];
    if (slot.countdown == 0 || --slot.countdown != 0)
        return false;
    lastError = slot.code;
    return true;
}

// Has to follow the failed call directly, before another library call can change errno. Giving the
// path allows a missing file to be told from a missing directory.
void FailErrno(const char *hostPath = nullptr) {
    lastError = PlatErrnoCode(errno, hostPath);
}

// ---- Drive map --------------------------------------------------------------------------------

struct DriveMap {
    bool loaded = false;
    // Index 0 is drive A; an empty string means that the letter is not mapped.
    std::string root[26];
    // Remembers whether the root was a mount point when the map was read. When a card is taken out
    // its empty directory often remains, and only this flag shows that the drive has gone.
    bool wasMount[26] = {};
};
DriveMap drives;

// A directory on a different device than its parent is a mount point. The root directory is its
// own parent, so there the equal inode decides.
bool IsMountPoint(const std::string &path) {
    struct stat self, parent;
    if (stat(path.c_str(), &self) != 0)
        return false;
    if (stat((path + "/..").c_str(), &parent) != 0)
        return false;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Stops at one character, so "/" survives.
std::string StripSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Fills a new map and swaps it in at the end, so the old one stays whole if reading the sources
// throws. The letters are used as indices without a check and must be capitals from A to Z.
void LoadDrives() {
    DriveMap map;
    map.loaded = true;
    for (const devmap::DriveEntry &entry : devmap::DriveMap(devmap::ReadInputs())) {
        const int i = entry.letter - 'A';
        map.root[i] = entry.root;
        map.wasMount[i] = IsMountPoint(entry.root);
    }
    drives = std::move(map);
}

// Engine form ('\') to host form ('/').
std::string HostSlashes(const char *path) {
    std::string out = path;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string EngineSlashes(const std::string &path) {
    std::string out = path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

// Needs room for the terminator: 259 characters fit into 260 bytes, 260 give error 206. The length
// written does not count the terminator.
bool CopyOut(const std::string &text, char *buffer, uint32_t length, uint32_t &written) {
    if (text.size() + 1 > length) {
        lastError = 206;
        return false;
    }
    memcpy(buffer, text.c_str(), text.size() + 1);
    written = static_cast<uint32_t>(text.size());
    return true;
}

}  // namespace

// ---- Drive map sources ------------------------------------------------------------------------

std::vector<std::string> PlatRemovableMounts(const std::string &mountsText, const std::string &user) {
    return devmap::RemovableMounts(mountsText, user);
}

std::array<std::string, 26> PlatMapDrives(const char *envSpec,
                                          const std::vector<std::pair<std::string, std::string>> &iniPairs,
                                          const std::vector<std::string> &removableMounts) {
    std::array<std::string, 26> root;
    // A null specification is treated like an empty one.
    for (const devmap::DriveEntry &entry :
         devmap::DriveMapFrom(envSpec ? envSpec : "", iniPairs, removableMounts))
        root[static_cast<size_t>(entry.letter - 'A')] = entry.root;
    return root;
}

// ---- Error codes ------------------------------------------------------------------------------

uint32_t PlatLastError() {
    return lastError;
}

void PlatSetLastError(uint32_t code) {
    lastError = code;
}

// Translates errno into the Win32 error numbers the engine uses. Errors that are not in the table
// become 31.
uint32_t PlatErrnoCode(int err, const char *hostPath) {
    struct Entry {
        int err;
        uint32_t code;
    };
    static const Entry table[] = {
        {ENOENT, 2},         {ENOTDIR, 3},    {EACCES, 5},   {EPERM, 5},    {EISDIR, 5},  {EROFS, 19},
        {ENOSPC, 112},       {EDQUOT, 112},   {EBUSY, 32},   {ETXTBSY, 32}, {EEXIST, 80}, {ENOTEMPTY, 145},
        {ENAMETOOLONG, 206}, {ENOMEDIUM, 21}, {ENXIO, 21},   {ENODEV, 21},  {EIO, 1117},  {EMFILE, 4},
        {ENFILE, 4},         {ENOMEM, 8},     {EBADF, 6},    {EINVAL, 87},  {EXDEV, 17},  {ELOOP, 3},
        {EFBIG, 223},        {ESPIPE, 25},    {EAGAIN, 170}, {EINTR, 995},
    };
    // Win32 separates a missing file (2) from a missing path (3), while Linux reports ENOENT for
    // both. For "/mnt/card/a/b.txt" the directory "/mnt/card/a" is looked up: if it is not there
    // the answer is 3, otherwise 2.
    if (err == ENOENT && hostPath) {
        std::string parent = hostPath;
        size_t slash = parent.find_last_of('/');
        if (slash != std::string::npos) {
            // A slash at position 0 is kept, so the parent of "/x" is "/" and not an empty path.
            parent.resize(slash == 0 ? 1 : slash);
            struct stat st;
            if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return 3;
        }
        return 2;
    }
    for (const Entry &e : table)
        if (e.err == err)
            return e.code;
    return 31;  // general failure
}

// ---- INI reader -------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> PlatIniSection(const std::string &file,
                                                                const char *section) {
    return devmap::IniSection(devmap::ReadTextFile(file), section);
}

std::string PlatDevicesFile() {
    return devmap::DevicesFilePath();
}

// ---- Host paths -------------------------------------------------------------------------------

void PlatReloadDrives() {
    LoadDrives();
}

// Gives 3 for a letter without a mapping and 21 for a mapped drive that is not ready. The map is
// read again at most once per call.
bool PlatDriveRoot(char letter, std::string &root) {
    int index = toupper(static_cast<unsigned char>(letter)) - 'A';
    if (index < 0 || index >= 26) {
        lastError = 3;
        return false;
    }
    // Ready means that the root is a directory and, if it was a mount point when the map was read,
    // still is one.
    auto ready = [index] {
        const std::string &mapped = drives.root[index];
        struct stat st;
        return stat(mapped.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
               !(drives.wasMount[index] && !IsMountPoint(mapped));
    };
    // An unknown letter or a root that is gone may just be an old map: look again once.
    const bool readyAsMapped = drives.loaded && !drives.root[index].empty() && ready();
    if (!readyAsMapped)
        LoadDrives();
    if (drives.root[index].empty()) {
        lastError = 3;
        return false;
    }
    // Tests again only after a reload; a root that was ready at the first look needs no second
    // one.
    if (!readyAsMapped && !ready()) {
        lastError = 21;
        return false;
    }
    root = drives.root[index];
    return true;
}

namespace {

// The components of a target path ('\\' or '/' separated) after '.' and '..'; false (last error 5)
// when '..' would climb above the root.
bool LexicalParts(const char *relative, std::vector<std::string> &parts) {
    std::string component;
    // The terminator is handled like a separator, so the last component is closed by the same
    // code. "DCIM\.\a\..\b" yields DCIM and b.
    for (const char *p = relative;; ++p) {
        if (*p == '\\' || *p == '/' || *p == 0) {
            // Resolved on the text alone, without asking the file system. In "a\..\..\x" the
            // second ".." finds no component left and the path is refused.
            if (component == "..") {
                if (parts.empty()) {
                    lastError = 5;
                    return false;
                }
                parts.pop_back();
            } else if (!component.empty() && component != ".") {
                // Empty components from leading or doubled separators are dropped, just like ".".
                parts.push_back(component);
            }
            component.clear();
            if (*p == 0)
                break;
        } else {
            component += *p;
        }
    }
    return true;
}

// No components give an empty string, which stands for the root itself.
std::string Joined(const std::vector<std::string> &parts) {
    std::string out;
    for (const std::string &part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
}

// A directory handle on a root, opened once and again only when the directory at the root's path
// is another one (a card taken out and put back, a new temporary directory).
struct RootHandle {
    std::string host;
    // -1 means no handle is open. The descriptor belongs to this struct; those who get it from
    // HandleOn must not close it.
    int fd = -1;
    // Device and inode together identify the directory the handle was opened on.
    dev_t dev = 0;
    ino_t ino = 0;
};
// One per drive letter, index 0 for A.
RootHandle driveHandles[26];
// The private temporary directory: its host form ending in '/' (empty if none) and its handle.
// Never destroyed, since the session's clean-up at exit may still ask for it.
struct TempRoot {
    std::string host;
    RootHandle handle;
};
TempRoot &Temp() {
    static TempRoot *temp = new TempRoot;
    return *temp;
}

// Looks at the path on every call and reuses the descriptor only if name, device and inode all
// agree. Another card mounted at the same path shows a different device or inode, so the old
// handle is closed and a new one opened.
int HandleOn(RootHandle &handle, const std::string &host) {
    struct stat st;
    if (stat(host.c_str(), &st) != 0) {
        FailErrno(host.c_str());
        return -1;
    }
    if (handle.fd >= 0 && handle.host == host && handle.dev == st.st_dev && handle.ino == st.st_ino)
        return handle.fd;
    if (handle.fd >= 0)
        close(handle.fd);
    // Forgets the closed descriptor at once; if opening fails below, a later call must not take
    // its number for a live handle.
    handle = RootHandle{};
    int fd = BeneathOpenRoot(host.c_str());
    // Takes the identity from the descriptor itself, because the directory at the path may have
    // changed since the stat above.
    if (fd < 0 || fstat(fd, &st) != 0) {
        FailErrno(host.c_str());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    handle = RootHandle{host, fd, st.st_dev, st.st_ino};
    return fd;
}

// Where an engine path lies: below a root (a drive's mapped root or the private temporary
// directory), where every file call is resolved beneath the root's handle, or anywhere else
// (package files, a directory the user chose), where plain calls serve.
struct Located {
    // -1 marks a path outside the known roots; callers then use host with plain system calls.
    // Otherwise it is a borrowed descriptor.
    int root = -1;
    std::string rel;   // below the root, '/' separated, on-disk spelling where it exists
    std::string host;  // the whole host path, for messages and error codes
};

// Sorts a path into one of three kinds: with a drive letter, inside the temporary directory, or
// anything else. In the first two ".." cannot climb above the root, as LexicalParts refuses it.
bool Locate(const char *path, Located &at) {
    if (!path) {
        lastError = 87;
        return false;
    }
    std::vector<std::string> parts;
    if (isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        std::string root;
        // What follows the colon is taken from the drive's root, so "D:x" and "D:\x" name the same
        // file.
        if (!PlatDriveRoot(path[0], root) || !LexicalParts(path + 2, parts))
            return false;
        int index = toupper(static_cast<unsigned char>(path[0])) - 'A';
        at.root = HandleOn(driveHandles[index], root);
        if (at.root < 0)
            return false;
        // Existing names are brought to their on-disk spelling, since the engine's paths do not
        // depend on case but Linux file systems usually do.
        at.rel = BeneathMatchCase(at.root, Joined(parts).c_str());
        at.host = root + (root == "/" ? "" : "/") + at.rel;
        return true;
    }
    std::string host = HostSlashes(path);
    const std::string &tempRoot = Temp().host;
    // The added slash lets the temporary directory match when it is named without its final slash,
    // and the slash at the end of tempRoot keeps neighbours out: with "/tmp/x/" as root, "/tmp/x"
    // matches and "/tmp/xy" does not.
    if (!tempRoot.empty() && (host + "/").compare(0, tempRoot.size(), tempRoot) == 0) {
        // A path no longer than the root is the directory itself and has nothing below it.
        if (!LexicalParts(host.size() > tempRoot.size() ? host.c_str() + tempRoot.size() : "", parts))
            return false;
        std::string base = tempRoot.substr(0, tempRoot.size() > 1 ? tempRoot.size() - 1 : 1);
        at.root = HandleOn(Temp().handle, base);
        if (at.root < 0)
            return false;
        // No case matching here: names in the temporary directory are used exactly as written.
        at.rel = Joined(parts);
        at.host = tempRoot + at.rel;
        return true;
    }
    // The root stays -1, and any ".." is left for the kernel to resolve.
    at.host = host;
    return true;
}

}  // namespace

bool PlatFindCase(const std::string &root, const char *relative, std::string &host) {
    std::vector<std::string> parts;
    if (!LexicalParts(relative, parts))
        return false;
    int fd = BeneathOpenRoot(root.c_str());
    if (fd < 0) {
        // A root that cannot be opened is no error: the caller gets the path in the spelling it
        // asked for.
        host = root + (root.empty() || root.back() != '/' ? "/" : "") + Joined(parts);
        return true;
    }
    std::string rel = BeneathMatchCase(fd, Joined(parts).c_str());
    close(fd);
    host = root + (root.empty() || root.back() != '/' ? "/" : "") + rel;
    // With no components the root is returned as given, without the slash added above.
    if (parts.empty())
        host = root;
    return true;
}

void PlatSetTempRoot(const char *path) {
    RootHandle &tempHandle = Temp().handle;
    std::string &tempRoot = Temp().host;
    // The old handle is closed even if no new root follows, so a null path is the way to let go of
    // the directory.
    if (tempHandle.fd >= 0)
        close(tempHandle.fd);
    tempHandle = RootHandle{};
    tempRoot.clear();
    // A temporary directory on a mapped drive lies beneath that drive's root already.
    if (!path || !*path || (isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':'))
        return;
    // Brought to exactly one final slash, which the prefix test in Locate relies on: "\tmp\x\"
    // becomes "/tmp/x/".
    tempRoot = StripSlashes(HostSlashes(path));
    if (tempRoot != "/")
        tempRoot += '/';
}

// For callers that need a path as text, such as chdir and the tree walk. The result is not tied to
// a root handle.
bool PlatHostPath(const char *path, std::string &host) {
    Located at;
    if (!Locate(path, at))
        return false;
    host = at.host;
    return true;
}

// ---- Files ------------------------------------------------------------------------------------

struct PlatFile {
    FILE *fp = nullptr;
    // In text mode reading turns "\r\n" into "\n" and writing does the reverse.
    bool text = false;
    // One byte given back by PlatUngetc, or -1. The stream knows nothing of it, so reading,
    // seeking, telling and the end test must each take it into account.
    int pushed = -1;
};

PlatFile *PlatOpen(const char *path, int32_t write, int32_t text) {
    Located at;
    if (!Locate(path, at))
        return nullptr;
    const std::string &host = at.host;
    // Tested after Locate, so a path that cannot be resolved does not use up the countdown.
    if (FaultHit(PlatFault::Open))
        return nullptr;
    FILE *fp = nullptr;
    if (at.root >= 0) {
        // A file written below a root is always a new one: a link or another name planted in its
        // place is replaced, never written through (write 2: made only where no name is).
        int fd = write ? BeneathCreate(at.root, at.rel.c_str(), write != 2)
                       : BeneathOpen(at.root, at.rel.c_str(), O_RDONLY);
        // Without a stream no one else owns the descriptor, so it is closed here.
        if (fd >= 0 && !(fp = fdopen(fd, write ? "wb" : "rb")))
            close(fd);
    } else {
        // The x in "wbx" makes fopen fail if the name exists, the same rule that write 2 has below
        // a root.
        fp = fopen(host.c_str(), write == 2 ? "wbx" : write ? "wb" : "rb");
    }
    if (!fp) {
        FailErrno(host.c_str());
        return nullptr;
    }
    struct stat st;
    // Opening a directory for reading succeeds on Linux and would fail only at the first read. It
    // is refused here with 5, the code that EISDIR maps to.
    if (!write && fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(fp);
        lastError = 5;
        return nullptr;
    }
    PlatFile *file = new (std::nothrow) PlatFile;
    if (!file) {
        fclose(fp);
        lastError = 8;
        return nullptr;
    }
    file->fp = fp;
    file->text = text != 0;
    return file;
}

// fclose writes out the buffer, so an error from an earlier write may show only here. The file
// object is gone afterwards even when 0 is returned.
int32_t PlatClose(PlatFile *file) {
    if (!file)
        return 0;
    bool ok = fclose(file->fp) == 0;
    if (!ok)
        FailErrno();
    delete file;
    // The fault is tested after the real close, so a simulated failure leaks neither stream nor
    // object.
    if (ok && FaultHit(PlatFault::Close))
        return 0;
    return ok ? 1 : 0;
}

// Returns -1 both at the end of the file and on an error, and sets lastError only for an error.
int32_t PlatGetc(PlatFile *file) {
    if (file->pushed >= 0) {
        int c = file->pushed;
        file->pushed = -1;
        return c;
    }
    if (FaultHit(PlatFault::Read)) {
        return -1;
    }
    int c = fgetc(file->fp);
    if (c == EOF) {
        if (ferror(file->fp)) {
            FailErrno();
        }
        return -1;
    }
    // A lone '\r' is returned as it is. The byte read ahead goes back into the stream and not into
    // pushed, which stays free for the caller's PlatUngetc.
    if (file->text && c == '\r') {
        int n = fgetc(file->fp);
        if (n == '\n')
            return '\n';
        if (n != EOF)
            ungetc(n, file->fp);
    }
    return c;
}

// A negative value is ignored, so the -1 of PlatGetc can be handed back without a test. There is
// room for one byte; a second call replaces the first.
void PlatUngetc(PlatFile *file, int32_t byte) {
    if (byte >= 0)
        file->pushed = byte & 0xFF;
}

// Counts whole items like fread. With size 4, count 3 and 10 bytes left in a binary file, 10 bytes
// are stored, the result is 2 and lastError is 38.
size_t PlatRead(PlatFile *file, void *buffer, size_t size, size_t count) {
    if (size == 0 || count == 0)
        return 0;
    unsigned char *out = static_cast<unsigned char *>(buffer);
    size_t total = size * count, got = 0;
    // Text goes byte by byte through PlatGetc, which handles the line ends and the pushed byte.
    if (file->text) {
        while (got < total) {
            int c = PlatGetc(file);
            if (c < 0)
                break;
            out[got++] = static_cast<unsigned char>(c);
        }
    } else {
        // The byte handed back precedes whatever the stream delivers next.
        if (file->pushed >= 0) {
            out[got++] = static_cast<unsigned char>(file->pushed);
            file->pushed = -1;
        }
        if (got < total && FaultHit(PlatFault::Read)) {
            return got / size;
        }
        got += fread(out + got, 1, total - got, file->fp);
        if (got < total) {
            if (ferror(file->fp)) {
                FailErrno();
            } else {
                lastError = 38;  // reached the end of the file
            }
        }
    }
    return got / size;
}

// The result counts the caller's bytes and not those in the file, which in text mode can be more.
size_t PlatWrite(PlatFile *file, const void *buffer, size_t size, size_t count) {
    if (size == 0 || count == 0)
        return 0;
    if (FaultHit(PlatFault::Write))
        return 0;
    const char *in = static_cast<const char *>(buffer);
    size_t total = size * count;
    if (!file->text) {
        size_t put = fwrite(in, 1, total, file->fp);
        if (put < total)
            FailErrno();
        return put / size;
    }
    size_t done = 0;
    // Writes the stretch up to each line feed and then "\r\n" in its place. "ab\ncd" goes out as
    // "ab", "\r\n", "cd": 6 bytes in the file, while done ends at 5.
    while (done < total) {
        const char *lf = static_cast<const char *>(memchr(in + done, '\n', total - done));
        size_t run = (lf ? static_cast<size_t>(lf - in) : total) - done;
        if (run && fwrite(in + done, 1, run, file->fp) < run) {
            FailErrno();
            return done / size;
        }
        done += run;
        if (lf) {
            if (fwrite("\r\n", 1, 2, file->fp) < 2) {
                FailErrno();
                return done / size;
            }
            ++done;
        }
    }
    return total / size;
}

// Writes many pieces with few system calls, straight to the descriptor. It does no line-end
// conversion, even for a file opened as text.
int32_t PlatWriteGather(PlatFile *file, const PlatSpan *spans, size_t count) {
    if (FaultHit(PlatFault::Write))
        return 0;
    // Whatever went through the stream's buffer comes first.
    if (fflush(file->fp) != 0) {
        FailErrno();
        return 0;
    }
    const int fd = fileno(file->fp);
    iovec iov[64];              // per call; well below IOV_MAX
    size_t next = 0, skip = 0;  // the first span not fully written, and its bytes already written
    while (next < count) {
        size_t n = 0;
        for (size_t i = next; i < count && n < std::size(iov); ++i) {
            // Only the first span of a round can be partly written already, so skip applies to
            // that one alone.
            size_t from = i == next ? skip : 0;
            if (spans[i].length == from)
                continue;
            iov[n].iov_base = const_cast<char *>(static_cast<const char *>(spans[i].data) + from);
            iov[n].iov_len = spans[i].length - from;
            ++n;
        }
        // Nothing but empty spans is left, so the work is done.
        if (n == 0)
            break;
        ssize_t put = writev(fd, iov, static_cast<int>(n));
        // Interrupted before anything was written, so the same spans are tried again.
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A write that takes nothing sets no errno, so EIO is supplied; going on would loop
            // without progress.
            if (put == 0)
                errno = EIO;
            FailErrno();
            return 0;
        }
        // Step over what the kernel took.
        size_t left = static_cast<size_t>(put);
        // With spans of 10, 20 and 30 bytes and 25 bytes taken, the first is passed and 15 remain,
        // fewer than the second holds. The next round starts at byte 15 of the second span. Empty
        // spans are passed as well.
        while (next < count && left >= spans[next].length - skip) {
            left -= spans[next].length - skip;
            skip = 0;
            ++next;
        }
        // Added and not assigned, because the same span may be cut short several times in a row.
        skip += left;
    }
    return 1;
}

// Returns the byte as 0 to 255, so a written 0xFF cannot be mistaken for the -1 of a failure.
int32_t PlatPutc(PlatFile *file, int32_t byte) {
    char c = static_cast<char>(byte);
    return PlatWrite(file, &c, 1, 1) == 1 ? (byte & 0xFF) : -1;
}

int32_t PlatPrintf(PlatFile *file, const char *format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    // Most texts should fit the small buffer. n does not count the terminator, so 255 characters
    // still fit and 256 need the second pass.
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        lastError = 87;
        return 0;
    }
    std::string text;
    const char *data = small;
    if (static_cast<size_t>(n) >= sizeof small) {
        text.resize(static_cast<size_t>(n) + 1);
        // The first vsnprintf used up the argument list, so it has to be started afresh.
        va_start(args, format);
        vsnprintf(text.data(), text.size(), format, args);
        va_end(args);
        data = text.c_str();
    }
    // Written as a single item of n bytes, so the count is 1 only if all of it went out. Empty
    // output is a success, although PlatWrite returns 0 for it.
    return n == 0 || PlatWrite(file, data, static_cast<size_t>(n), 1) == 1 ? 1 : 0;
}

// A byte waiting in pushed means the end is not reached yet, even if the stream has already met
// it.
int32_t PlatEof(PlatFile *file) {
    return file->pushed < 0 && feof(file->fp) ? 1 : 0;
}

int32_t PlatSeek(PlatFile *file, int32_t offset, int32_t relative) {
    long target = offset;
    int whence = SEEK_SET;
    if (relative) {
        whence = SEEK_CUR;
        // The stream is one byte ahead of the position the caller sees. With a pushed byte at
        // position 5 the stream stands at 6, so a move by 3 becomes 2 and arrives at 8.
        if (file->pushed >= 0)
            target -= 1;
    } else if (offset < 0) {
        whence = SEEK_END;
        target = -static_cast<long>(offset);
    }
    file->pushed = -1;
    if (fseek(file->fp, target, whence) != 0) {
        FailErrno();
        return 0;
    }
    return 1;
}

int32_t PlatTell(PlatFile *file) {
    long pos = ftell(file->fp);
    if (pos < 0) {
        FailErrno();
        return -1;
    }
    // Corrects for the pushed byte in the same way as the relative move in PlatSeek.
    if (file->pushed >= 0)
        --pos;
    return static_cast<int32_t>(pos);
}

// Reads at an absolute offset without moving the stream's position or touching the pushed byte. It
// is all or nothing: a file that ends too early gives 0 with error 38.
int32_t PlatReadAt(PlatFile *file, void *buffer, size_t size, uint64_t offset) {
    if (FaultHit(PlatFault::Read))
        return 0;
    // Makes sure that offset plus size still fits off_t, so the sum computed in the loop cannot
    // overflow.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max() - static_cast<off_t>(size))) {
        lastError = 38;
        return 0;
    }
    unsigned char *out = static_cast<unsigned char *>(buffer);
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fileno(file->fp), out + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            FailErrno();
            return 0;
        }
        if (n == 0) {
            lastError = 38;  // reached the end of the file
            return 0;
        }
        got += static_cast<size_t>(n);
    }
    return 1;
}

int32_t PlatSeekTo(PlatFile *file, uint64_t offset) {
    // The byte belongs to the old position and must not turn up after the move.
    file->pushed = -1;
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        lastError = 131;  // negative seek: the offset does not fit
        return 0;
    }
    if (fseeko(file->fp, static_cast<off_t>(offset), SEEK_SET) != 0) {
        FailErrno();
        return 0;
    }
    return 1;
}

int32_t PlatSync(PlatFile *file) {
    if (FaultHit(PlatFault::Sync))
        return 0;
    // The stream's buffer goes first, because fsync covers only what the kernel has already
    // received.
    if (fflush(file->fp) != 0 || fsync(fileno(file->fp)) != 0) {
        FailErrno();
        return 0;
    }
    return 1;
}

// Only starts the writing and does not wait for it. The result is ignored because this merely
// spreads the load; PlatSync is what makes data durable. Bytes still in the stream's buffer are
// not included.
void PlatStartWritebackRange(PlatFile *file, uint64_t offset, uint64_t length) {
    if (offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
        length <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        sync_file_range(fileno(file->fp), static_cast<off_t>(offset), static_cast<off_t>(length),
                        SYNC_FILE_RANGE_WRITE);
}

namespace {

// Opens path read-only for a sync (a Sync for the fault seam); -1 with the error set on failure.
int OpenForSync(const char *path, std::string &host) {
    Located at;
    if (!Locate(path, at) || FaultHit(PlatFault::Sync))
        return -1;
    host = at.host;
    // A read-only descriptor is enough for fsync and syncfs, and it also works for directories.
    int fd = at.root >= 0 ? BeneathOpen(at.root, at.rel.c_str(), O_RDONLY)
                          : open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        FailErrno(host.c_str());
    return fd;
}

// Opens path read-only and applies `sync` (fsync or syncfs) to it.
int32_t SyncOpened(const char *path, int (*sync)(int)) {
    std::string host;
    int fd = OpenForSync(path, host);
    if (fd < 0)
        return 0;
    int synced = sync(fd);
    // errno is saved across close, which may overwrite it, so that the error of the sync is the
    // one reported.
    int err = errno;
    close(fd);
    if (synced != 0) {
        errno = err;
        FailErrno(host.c_str());
        return 0;
    }
    return 1;
}

}  // namespace

// Works for a file or a directory; syncing a directory makes the names created or renamed in it
// durable.
int32_t PlatSyncPath(const char *path) {
    return SyncOpened(path, fsync);
}

// Syncs the whole file system that holds the path, not just the path itself.
int32_t PlatSyncFileSystem(const char *path) {
    return SyncOpened(path, syncfs);
}

namespace {

// Files being synced behind the caller's back: the caller opens each and queues its descriptor;
// one thread fsyncs and closes them in order, keeps the first failure, and ends when the queue is
// empty. Never destroyed, so a thread still running at exit meets no destructor.
struct LaterSyncs {
    // Guards the queue, the running flag and firstErrno. The thread object is handled by the
    // calling side only.
    std::mutex lock;
    std::deque<int> queue;
    bool running = false;  // the thread takes what is queued
    // Stays recorded until PlatSyncLaterWait collects it, even if the thread that met it has
    // ended.
    int firstErrno = 0;
    std::thread worker;
};

LaterSyncs &Later() {
    static LaterSyncs *later = new LaterSyncs;
    return *later;
}

void SyncQueued(LaterSyncs *later) {
    std::unique_lock<std::mutex> hold(later->lock);
    while (!later->queue.empty()) {
        int fd = later->queue.front();
        later->queue.pop_front();
        // The lock is released during the slow fsync, so the caller can go on queueing files
        // meanwhile.
        hold.unlock();
        int err = fsync(fd) == 0 ? 0 : errno;
        close(fd);
        hold.lock();
        if (err && !later->firstErrno)
            later->firstErrno = err;
    }
    // Cleared under the same hold of the lock that found the queue empty. A caller therefore sees
    // either a thread that will still take its descriptor or one that is finished, and no
    // descriptor is stranded between the two.
    later->running = false;
}

}  // namespace

// A result of 1 means queued, not synced; failures of the sync itself appear in PlatSyncLaterWait.
// Once queued, the descriptor belongs to the thread.
int32_t PlatSyncPathLater(const char *path) {
    std::string host;
    int fd = OpenForSync(path, host);
    if (fd < 0)
        return 0;
    LaterSyncs &later = Later();
    std::unique_lock<std::mutex> hold(later.lock);
    if (!later.running) {
        // A finished thread stays joinable until it is joined, and assigning over a joinable
        // std::thread would end the program.
        if (later.worker.joinable()) {
            // The last thread has ended (its failure, if any, stays recorded).
            hold.unlock();
            later.worker.join();
            hold.lock();
        }
        try {
            // Started while the lock is held, so the new thread waits until the descriptor is in
            // the queue; otherwise it could find the queue empty and end at once.
            later.worker = std::thread(SyncQueued, &later);
        } catch (const std::system_error &) {
            close(fd);
            lastError = 8;  // no thread to be had
            return 0;
        }
        later.running = true;
    }
    later.queue.push_back(fd);
    return 1;
}

// The thread ends only with an empty queue, so joining it waits for everything queued, and
// firstErrno can then be read without the lock. Queueing and waiting must come from the same
// thread, as the thread object has no lock of its own.
int32_t PlatSyncLaterWait() {
    LaterSyncs &later = Later();
    if (later.worker.joinable())
        later.worker.join();
    int err = later.firstErrno;
    // Cleared on collection, so an error is reported once and does not spoil the next batch.
    later.firstErrno = 0;
    if (err) {
        errno = err;
        FailErrno();
        return 0;
    }
    return 1;
}

// ---- Path calls -------------------------------------------------------------------------------

int32_t PlatStat(const char *path, uint32_t *size, int32_t *isDir) {
    // Both outputs are zeroed first, so they hold defined values when the call fails.
    if (size)
        *size = 0;
    if (isDir)
        *isDir = 0;
    Located at;
    if (!Locate(path, at))
        return 0;
    struct stat st;
    if ((at.root >= 0 ? BeneathStat(at.root, at.rel.c_str(), &st) : stat(at.host.c_str(), &st)) != 0) {
        FailErrno(at.host.c_str());
        return 0;
    }
    // A directory has size 0, and a file too large for 32 bits gets the highest value: 5 GiB reads
    // as 4294967295.
    if (size)
        *size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint32_t>(std::min<off_t>(st.st_size, 0xFFFFFFFF));
    if (isDir)
        *isDir = S_ISDIR(st.st_mode) ? 1 : 0;
    return 1;
}

int32_t PlatRemove(const char *path) {
    Located at;
    if (!Locate(path, at) || FaultHit(PlatFault::Remove))
        return 0;
    // Removes files and links but not directories; those are for PlatRmdir.
    if ((at.root >= 0 ? BeneathUnlink(at.root, at.rel.c_str()) : unlink(at.host.c_str())) != 0) {
        FailErrno(at.host.c_str());
        return 0;
    }
    return 1;
}

int32_t PlatMkdir(const char *path) {
    Located at;
    if (!Locate(path, at) || FaultHit(PlatFault::Mkdir))
        return 0;
    // The process's umask reduces the mode 0777. A name that already exists fails with code 80.
    if ((at.root >= 0 ? BeneathMkdir(at.root, at.rel.c_str(), 0777) : mkdir(at.host.c_str(), 0777)) != 0) {
        FailErrno(at.host.c_str());
        return 0;
    }
    return 1;
}

int32_t PlatRmdir(const char *path) {
    Located at;
    if (!Locate(path, at))
        return 0;
    if ((at.root >= 0 ? BeneathRmdir(at.root, at.rel.c_str()) : rmdir(at.host.c_str())) != 0) {
        FailErrno(at.host.c_str());
        return 0;
    }
    return 1;
}

int32_t PlatRename(const char *from, const char *to) {
    Located src, dst;
    if (!Locate(from, src) || !Locate(to, dst) || FaultHit(PlatFault::Rename))
        return 0;
    int renamed;
    // Two plain paths use rename, two below the same root use that root's handle. Equal
    // descriptors mean the same root, since each root has only one handle.
    if (src.root < 0 && dst.root < 0) {
        renamed = rename(src.host.c_str(), dst.host.c_str());
    } else if (src.root == dst.root) {
        renamed = BeneathRename(src.root, src.rel.c_str(), dst.rel.c_str());
    } else {
        // Becomes code 17, which tells the caller to copy instead. This also covers a move between
        // a root and a plain path, even on the same file system.
        errno = EXDEV;  // from one root to another: not one step
        renamed = -1;
    }
    if (renamed != 0) {
        FailErrno(src.host.c_str());
        return 0;
    }
    return 1;
}

int32_t PlatChdir(const char *path) {
    if (!path || !*path) {
        lastError = 3;
        return 0;
    }
    // The drive's root becomes the current directory first; for a bare "D:" that is already the
    // whole job.
    if (path[1] == ':') {
        std::string root;
        if (!PlatDriveRoot(path[0], root))
            return 0;
        if (chdir(root.c_str()) != 0) {
            FailErrno(root.c_str());
            return 0;
        }
        if (path[2] == 0)
            return 1;
    }
    // A trailing '\' is dropped unless it is that of a drive root.
    std::string target = path;
    if (target.size() > 1 && target.back() == '\\' && target[target.size() - 2] != ':')
        target.pop_back();
    std::string host;
    if (!PlatHostPath(target.c_str(), host))
        return 0;
    if (chdir(host.c_str()) != 0) {
        FailErrno(host.c_str());
        return 0;
    }
    return 1;
}

uint32_t PlatGetCwd(char *buffer, uint32_t length) {
    // A short buffer gets an empty text and the size needed, 260, as the result; lastError is not
    // touched.
    if (length < 260) {
        if (buffer && length > 0)
            buffer[0] = 0;
        return 260;
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
        FailErrno();
        return 0;
    }
    if (!drives.loaded)
        LoadDrives();
    std::string here = cwd;
    int best = -1;
    // Among the drives that contain the directory the longest root wins. With C on "/" and D on
    // "/media/card", "/media/card/DCIM" becomes "D:\DCIM".
    for (int i = 0; i < 26; ++i) {
        const std::string &root = drives.root[i];
        if (root.empty() || root.size() > here.size() || here.compare(0, root.size(), root) != 0)
            continue;
        // The match must end at a component: "/media/card2" does not lie below "/media/card".
        if (here.size() != root.size() && here[root.size()] != '/' && root != "/")
            continue;
        if (best < 0 || root.size() > drives.root[best].size())
            best = i;
    }
    std::string text;
    if (best >= 0) {
        std::string rest = here.substr(drives.root[best].size());
        while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
        text = std::string(1, static_cast<char>('A' + best)) + ":\\" + EngineSlashes(rest);
    } else {
        // Outside all mapped drives the host path is returned with its slashes turned and without
        // a drive letter.
        text = EngineSlashes(here);
    }
    uint32_t written = 0;
    return CopyOut(text, buffer, std::min<uint32_t>(length, 260), written) ? written : 0;
}

// Bit 0 stands for A, so C and E together give 4 + 16 = 20. The map is read afresh, and a set bit
// means mapped, not ready.
uint32_t PlatDrives() {
    LoadDrives();
    uint32_t mask = 0;
    for (int i = 0; i < 26; ++i)
        if (!drives.root[i].empty())
            mask |= 1u << i;
    return mask;
}

// The file system figures of a drive's mapped root; false, with the error recorded, when the
// letter is not mapped or the root cannot be asked.
static bool StatDrive(char letter, struct statvfs &vfs) {
    std::string root;
    if (!PlatDriveRoot(letter, root))
        return false;
    if (statvfs(root.c_str(), &vfs) != 0) {
        FailErrno(root.c_str());
        return false;
    }
    return true;
}

int32_t PlatDiskSpace(char letter, uint32_t *freeBytes, uint32_t *totalBytes) {
    if (freeBytes)
        *freeBytes = 0;
    if (totalBytes)
        *totalBytes = 0;
    struct statvfs vfs;
    if (!StatDrive(letter, vfs))
        return 0;
    // Above 4 GiB the 32-bit figures saturate instead of wrapping.
    auto clamp = [](unsigned long long v) {
        return static_cast<uint32_t>(std::min<unsigned long long>(v, 0xFFFFFFFFull));
    };
    // f_bavail leaves out the blocks reserved for the superuser, so the figure is what an ordinary
    // process can really use. Block counts are in units of f_frsize.
    if (freeBytes)
        *freeBytes = clamp(static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize);
    if (totalBytes)
        *totalBytes = clamp(static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize);
    return 1;
}

uint32_t PlatTempPath(char *buffer, uint32_t length) {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp");
    while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    pattern += "/quillo-XXXXXX";
    // Creates the directory with access for its owner only and replaces the X characters in
    // pattern with its actual name.
    if (!mkdtemp(pattern.data())) {
        FailErrno();
        return 0;
    }
    uint32_t written = 0;
    // Ends in a separator so that file names can be appended directly. If the text does not fit,
    // the new directory is removed, as the caller would have no name to remove it by.
    if (!CopyOut(EngineSlashes(pattern) + "\\", buffer, length, written)) {
        rmdir(pattern.c_str());
        return 0;
    }
    return written;
}

int32_t PlatRemoveTree(const char *path) {
    std::string host;
    if (!PlatHostPath(path, host))
        return 0;
    host = StripSlashes(host);
    // Refuses an empty path and the root directory before anything is deleted.
    if (host.empty() || host == "/")
        return 0;
    auto removeOne = [](const char *entry, const struct stat *, int, struct FTW *) {
        return ::remove(entry);
    };
    // FTW_DEPTH visits the contents before their directory, which is then empty when its turn
    // comes. FTW_PHYS removes symbolic links themselves and does not follow them. The first
    // failure ends the walk and leaves the rest standing.
    if (nftw(host.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS) != 0) {
        FailErrno(host.c_str());
        return 0;
    }
    return 1;
}

namespace {

// The process holding a flock on the file (device and inode), from /proc/locks; 0 when unknown.
uint32_t FlockHolder(dev_t device, ino_t inode) {
    FILE *locks = fopen("/proc/locks", "r");
    if (!locks)
        return 0;
    char line[256];
    uint32_t holder = 0;
    while (!holder && fgets(line, sizeof line, locks)) {
        char kind[16] = {}, access[16] = {};
        unsigned long pid = 0, inodeNumber = 0;
        unsigned int major = 0, minor = 0;
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
        const char *at = strchr(line, ':');
        // Six values are expected because the skipped %*s does not count. For the line above they
        // are FLOCK, WRITE, 1234, 8, 1 and 5678, the device numbers being hexadecimal. Lines for
        // waiting processes have an extra arrow and fail to parse, so only holders are considered.
        if (!at || sscanf(at + 1, " %15s %*s %15s %lu %x:%x:%lu", kind, access, &pid, &major, &minor,
                          &inodeNumber) != 6)
            continue;
        if (strcmp(kind, "FLOCK") == 0 && inodeNumber == inode && major == major(device) &&
            minor == minor(device))
            holder = static_cast<uint32_t>(pid);
    }
    fclose(locks);
    return holder;
}

// A descriptor of what an engine path names, opened with `flags`: beneath its root where it has
// one (the root itself when the path is the root), else plainly.
int OpenLocated(const Located &at, int flags) {
    if (at.root < 0)
        return open(at.host.c_str(), flags | O_CLOEXEC);
    if (at.rel.empty())
        return openat(at.root, ".", flags | O_CLOEXEC);
    return BeneathOpen(at.root, at.rel.c_str(), flags);
}

}  // namespace

// Takes the lock without waiting. On success the caller owns the descriptor and holds the lock
// until PlatUnlockDirectory; on failure handle is -1, and holder names the process in the way if
// it could be found.
int32_t PlatLockDirectory(const char *path, int *handle, uint32_t *holder) {
    *handle = -1;
    *holder = 0;
    Located at;
    if (!Locate(path, at))
        return 0;
    int fd = OpenLocated(at, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        FailErrno(at.host.c_str());
        return 0;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        struct stat st;
        if (err == EWOULDBLOCK && fstat(fd, &st) == 0)
            *holder = FlockHolder(st.st_dev, st.st_ino);
        close(fd);
        errno = err;
        FailErrno(at.host.c_str());
        // Must follow FailErrno, which would otherwise leave 170, the table's code for the same
        // errno value.
        if (err == EWOULDBLOCK)
            lastError = 33;  // lock violation
        return 0;
    }
    *handle = fd;
    return 1;
}

void PlatUnlockDirectory(int handle) {
    if (handle >= 0)
        close(handle);  // the lock goes with the descriptor
}

// Tells whether the path still leads to the directory the handle was opened on, by device and
// inode. A replaced card gives 0, and so does a path that cannot be opened.
int32_t PlatIsDirectory(int handle, const char *path) {
    Located at;
    struct stat held, named;
    if (handle < 0 || !Locate(path, at) || fstat(handle, &held) != 0)
        return 0;
    int fd = OpenLocated(at, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return 0;
    bool same = fstat(fd, &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    close(fd);
    return same ? 1 : 0;
}

int32_t PlatListNames(const char *directory, std::vector<std::string> &names) {
    names.clear();
    Located at;
    if (!Locate(directory, at))
        return 0;
    int fd = OpenLocated(at, O_RDONLY | O_DIRECTORY);
    // On success the directory stream takes over the descriptor and closedir closes it; only a
    // failed fdopendir leaves it to be closed here.
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        FailErrno(at.host.c_str());
        if (fd >= 0)
            close(fd);
        return 0;
    }
    // The names come in the order the file system gives them, not sorted.
    while (struct dirent *entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(dir);
    return 1;
}

int32_t PlatDiskBlock(char letter, uint32_t *blockBytes) {
    *blockBytes = 1;
    struct statvfs vfs;
    if (!StatDrive(letter, vfs))
        return 0;
    // Falls back to f_bsize where the file system reports no fragment size. The result is held
    // between 1 byte and 16 MiB, so callers can divide by it.
    unsigned long block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    *blockBytes = static_cast<uint32_t>(std::clamp<unsigned long>(block, 1, 1u << 24));
    return 1;
}

int32_t PlatPatchBytes(const char *path, uint64_t offset, const void *bytes, size_t length) {
    Located at;
    if (!Locate(path, at) || FaultHit(PlatFault::Write))
        return 0;
    // Opened without creating or truncating: the file must exist and keeps all its other bytes.
    // O_NOFOLLOW makes a symbolic link in the last place fail.
    int fd = OpenLocated(at, O_WRONLY | O_NOFOLLOW);
    if (fd < 0) {
        FailErrno(at.host.c_str());
        return 0;
    }
    // Success means that all bytes went out in one write and have been synced.
    bool ok = pwrite(fd, bytes, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length) &&
              fsync(fd) == 0;
    if (!ok)
        FailErrno(at.host.c_str());
    close(fd);
    return ok ? 1 : 0;
}

// ---- Fault seam -------------------------------------------------------------------------------

void PlatFaultSet(PlatFault fault, uint32_t nth, uint32_t code) {
    // nth counts from 1, so 1 fails the very next call of that kind and 0 disarms the slot.
    // Setting a slot again replaces its previous countdown.
    faults[static_cast<int>(fault)] = FaultSlot{nth, code};
}

void PlatFaultClear() {
    for (FaultSlot &slot : faults) slot = FaultSlot{};
}
