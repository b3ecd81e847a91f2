// plat.h - the engine's platform layer on Linux (module "PLAT").
//
// What this module offers the others:
// - Buffered files with one byte of push-back (PlatOpen ... PlatTell). Text mode writes each LF as
//   CR LF and reads CR LF as LF, so the engine's text files keep their on-disk form. Gathered
//   writes (PlatWriteGather) write runs of bytes from where they lie.
// - Syncs of files, directories and file systems, and syncs handed to a background thread
//   (PlatSyncPathLater, PlatSyncLaterWait), the one thread of this layer.
// - Path calls in the engine's form ('\' separators, "X:\" drive roots): PlatStat, PlatRemove,
//   PlatMkdir, PlatRmdir, PlatRename, PlatChdir, PlatGetCwd, PlatDrives, PlatDiskSpace,
//   PlatTempPath.
// - The host-path layer: PlatHostPath turns "X:\rest" into the mapped root of drive X + "/rest",
//   "\abs" or "/abs" into the Linux path /abs, anything else into a path relative to the current
//   directory. PlatDriveRoot gives a drive's mapped root. The drive map comes from QUILLO_DRIVES,
//   the [Drives] section of the devices file and the removable mounts under /media/$USER and
//   /run/media/$USER (letters from D on). A mapped root that has vanished is "not ready" (21).
// - PlatFindCase resolves a path below a root component by component ignoring letter case.
// - Every file call on a path below a root (a drive's mapped root, the private temporary directory
//   named by PlatSetTempRoot) is resolved beneath a directory handle on that root (hostfs/beneath.h):
//   no symbolic link leads it out, and a file opened for writing is always made anew.
// - The last-error code in Windows numbering (PlatLastError), set by every failing call; the errno
//   table lives in PlatErrnoCode.
// - A fault seam for tests (PlatFaultSet): the Nth call of one kind fails with a given code.
//   Nothing in the engine arms it.
// All functions return 0 (or null) for failure unless said otherwise, and never raise.
#ifndef CORINSTL_PLAT_H
#define CORINSTL_PLAT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct PlatFile;

// write: 0 read, 1 write (created or emptied), 2 write a file created here and now (O_EXCL; 80
// when the name exists).
PlatFile *PlatOpen(const char *path, int32_t write, int32_t text);
int32_t PlatClose(PlatFile *file);
size_t PlatRead(PlatFile *file, void *buffer, size_t size, size_t count);
size_t PlatWrite(PlatFile *file, const void *buffer, size_t size, size_t count);
int32_t PlatGetc(PlatFile *file);
void PlatUngetc(PlatFile *file, int32_t byte);
int32_t PlatPutc(PlatFile *file, int32_t byte);
int32_t PlatPrintf(PlatFile *file, const char *format, ...) __attribute__((format(printf, 2, 3)));
int32_t PlatEof(PlatFile *file);
int32_t PlatSeek(PlatFile *file, int32_t offset, int32_t relative);
int32_t PlatTell(PlatFile *file);
// Reads `size` bytes at an absolute offset without moving the file position (pread); 1 when all
// were read. Counts as a Read for the fault seam.
int32_t PlatReadAt(PlatFile *file, void *buffer, size_t size, uint64_t offset);
// Moves the file position to an absolute offset, also beyond 2 GiB; 1 on success.
int32_t PlatSeekTo(PlatFile *file, uint64_t offset);
// One run of bytes of a gathered write.
struct PlatSpan {
    const void *data;
    size_t length;
};
// Writes the spans one after the other at the file's position in as few system calls as the
// kernel allows (binary files only); 1 when all were written. Counts as one Write for the fault
// seam.
int32_t PlatWriteGather(PlatFile *file, const PlatSpan *spans, size_t count);
// Pushes written data to the device (fflush and fsync); 1 on success.
int32_t PlatSync(PlatFile *file);
// Starts the writeback of `length` bytes from `offset` without waiting for it.
void PlatStartWritebackRange(PlatFile *file, uint64_t offset, uint64_t length);
// fsync of a file or directory named by path; 1 on success. Counts as a Sync for the fault seam.
int32_t PlatSyncPath(const char *path);
// Hands the file named by path to a background thread that makes it durable (fsync) while the
// caller goes on; 1 when handed over. The file is opened here, and this counts as a Sync for the
// fault seam. PlatSyncLaterWait waits for everything handed over.
int32_t PlatSyncPathLater(const char *path);
// Waits until every file handed to PlatSyncPathLater is synced (the thread then ends); 1 when all
// succeeded, else 0 with the last error of the first that failed.
int32_t PlatSyncLaterWait();
// syncfs of the file system that holds path (a file or directory); 1 on success. Counts as a Sync
// for the fault seam.
int32_t PlatSyncFileSystem(const char *path);

int32_t PlatStat(const char *path, uint32_t *size, int32_t *isDir);
int32_t PlatRemove(const char *path);
int32_t PlatMkdir(const char *path);
int32_t PlatRmdir(const char *path);
// Replaces `to` by `from` in one step (both in the same directory for atomicity).
int32_t PlatRename(const char *from, const char *to);
int32_t PlatChdir(const char *path);
uint32_t PlatGetCwd(char *buffer, uint32_t length);
uint32_t PlatDrives();
int32_t PlatDiskSpace(char letter, uint32_t *freeBytes, uint32_t *totalBytes);
// An exclusive advisory lock (flock) on a directory, not waited for: 1 with *handle holding it;
// 0 when it is held elsewhere (last error 33 and *holder the holding process, 0 when unknown) or
// the directory cannot be opened. PlatUnlockDirectory lets it go; PlatIsDirectory tells whether a
// handle holds the directory at path.
int32_t PlatLockDirectory(const char *path, int *handle, uint32_t *holder);
void PlatUnlockDirectory(int handle);
int32_t PlatIsDirectory(int handle, const char *path);
// The names in a directory, "." and ".." left out.
int32_t PlatListNames(const char *directory, std::vector<std::string> &names);
// The unit in which the drive's file system hands out space (1 when unknown).
int32_t PlatDiskBlock(char letter, uint32_t *blockBytes);
// Overwrites bytes of an existing file in place and syncs it: no space is taken, which a full
// card still allows. Counts as a Write for the fault seam.
int32_t PlatPatchBytes(const char *path, uint64_t offset, const void *bytes, size_t length);
// Makes a private directory (mkdtemp) under $TMPDIR or /tmp and writes it in engine form, ending
// in '\'. Returns the text's length, 0 on failure. PlatRemoveTree removes it again.
uint32_t PlatTempPath(char *buffer, uint32_t length);
int32_t PlatRemoveTree(const char *path);

// Host-path layer. Returns false (with the last error set: 3 unknown drive, 21 vanished root).
bool PlatHostPath(const char *path, std::string &host);
bool PlatDriveRoot(char letter, std::string &root);
// The drive map's sources, in order of precedence: the QUILLO_DRIVES text ("E=/media/card;F=/mnt/sd"),
// the [Drives] pairs of the devices file, and the removable mount points (letters from D on).
std::array<std::string, 26> PlatMapDrives(const char *envSpec,
                                          const std::vector<std::pair<std::string, std::string>> &iniPairs,
                                          const std::vector<std::string> &removableMounts);
// Mount points below /media/<user>/ and /run/media/<user>/ in a /proc/self/mounts text, sorted.
std::vector<std::string> PlatRemovableMounts(const std::string &mountsText, const std::string &user);
// Reloads the drive map (done by PlatDrives as well).
void PlatReloadDrives();
// The private temporary directory (engine or host form; null for none): every path below it is
// resolved beneath a handle on it, as paths on a mapped drive are beneath the drive's root.
void PlatSetTempRoot(const char *path);
// Finds `relative` ('\' separated) below the host directory `root` ignoring letter case; components
// that do not exist are kept as written. Leading '\' and ".\" are skipped; ".." that would climb
// above the root makes it fail (last error 5).
bool PlatFindCase(const std::string &root, const char *relative, std::string &host);

uint32_t PlatLastError();
void PlatSetLastError(uint32_t code);
// Windows code for an errno value; `hostPath` tells ENOENT of a file (2) from a missing parent (3).
uint32_t PlatErrnoCode(int err, const char *hostPath = nullptr);

// Minimal INI reader: the key/value pairs of one section (names match without regard to case).
std::vector<std::pair<std::string, std::string>> PlatIniSection(const std::string &file, const char *section);
// $XDG_CONFIG_HOME/quillo/devices.ini (default ~/.config/quillo/devices.ini).
std::string PlatDevicesFile();

// Fault seam for tests.
enum class PlatFault { Open, Read, Write, Close, Sync, Rename, Remove, Mkdir };
// The `nth` (1 = next) call of kind `fault` fails with Windows code `code`; nth 0 disarms it.
void PlatFaultSet(PlatFault fault, uint32_t nth, uint32_t code);
void PlatFaultClear();

#endif
