// beneath.h - file operations that never leave a root directory.
//
// Cards, served drives, a fetch's destination directory and the private temporary directory are
// roots: what lies below them comes from outside, and a symbolic link planted there must not lead
// a read, a write, a rename or a deletion out of them. Both libraries do their file work beneath a
// root through these calls:
// - BeneathOpenRoot opens a directory handle on a root (the root's own path is trusted).
// - Every other call takes that handle and a path relative to it ('/' separated, no leading '/').
//   The path is resolved with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS); where the kernel
//   has no openat2, a walk opens each component with O_NOFOLLOW and follows a symbolic link only
//   while its target stays below the root. A link that stays inside is followed; one that leads
//   out (an absolute target, or '..' above the root) fails with EACCES, as does a path that climbs
//   above the root.
// - Calls that act on a name (create, unlink, rmdir, mkdir, rename) resolve the directory that
//   holds it and act relative to that directory's handle; the name itself is never followed.
// - BeneathCreate makes a new file with O_CREAT | O_EXCL | O_NOFOLLOW; with `replace` an existing
//   entry of that name (a file or a link) is unlinked first, so nothing is written through it.
// All calls return -1 with errno set on failure, like the system calls they stand for.
#ifndef QUILLO_BENEATH_H
#define QUILLO_BENEATH_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// A directory handle (O_PATH) on `dir`, or -1.
int BeneathOpenRoot(const char *dir);

// open(2) of `path` below `root`; links that stay inside are followed unless `flags` holds
// O_NOFOLLOW. O_CLOEXEC is always added.
int BeneathOpen(int root, const char *path, int flags, mode_t mode = 0);
// A new file for writing (O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode 0666 before umask).
int BeneathCreate(int root, const char *path, bool replace);
// stat(2) of what `path` names below `root`, following links that stay inside.
int BeneathStat(int root, const char *path, struct stat *st);
int BeneathUnlink(int root, const char *path);
int BeneathRmdir(int root, const char *path);
int BeneathMkdir(int root, const char *path, mode_t mode);
// rename(2) of one name to another, both below `root`.
int BeneathRename(int root, const char *from, const char *to);
// A handle (O_PATH | O_DIRECTORY) on the directory that holds the last component of `path`, which
// goes to `name`; -1 (EINVAL) when the path ends in nothing, "." or "..".
int BeneathParent(int root, const char *path, std::string &name);

// `path` ('/' or '\' separated, relative to `root`) with each existing component in its on-disk
// spelling, matched without regard to letter case; components that do not exist, or that only a
// link leading out of the root would reach, are kept as written. Separators become '/'.
std::string BeneathMatchCase(int root, const char *path);

// Tests: resolve by the component walk even where openat2 exists.
void BeneathForceWalk(bool on);

#endif  // QUILLO_BENEATH_H
