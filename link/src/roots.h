// roots.h - the server side's serving roots and the resolution of peer paths inside them.
//
// The server answers a peer nobody has authenticated, so it only ever touches files under the
// directories it was given as drives ("B=/tmp/main;C=/tmp/card"; by default the startup directory as
// drive C). A peer path in the handheld's form ("C:\DIR\FILE", "\DIR", "SUB\..\FILE") is resolved
// against the server's own current directory, component by component and ignoring letter case as
// the handheld's file system does; '..' stops at the drive root, and a symbolic link that leads out
// of its root is refused. The table is a plain block that lives inside the link context.
#ifndef ZEMKO_ROOTS_H
#define ZEMKO_ROOTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zemko {

// Longest peer path (the protocol's limit) and the room for the packed root list.
constexpr size_t kPeerPathMax = 260;
constexpr size_t kRootListBytes = 640;

// Abort types the resolver reports (the link library's numbering).
enum RootError : uint8_t {
    kRootOk = 0,
    kRootPathNotFound = 3,  // a directory on the way does not exist
    kRootBadName = 4,       // a name no handheld file system accepts, or a path too long
    kRootDenied = 5,        // a symbolic link that leaves its root
    kRootBadDrive = 15,     // a drive letter that is not served
};

// Serving state kept in the context block. `list` holds "<letter>=<host dir>\0" entries in the order
// given, ended by an empty entry; host dirs are canonical (no symlinks, no trailing '/').
struct RootTable {
    char list[kRootListBytes];
    char cwd[kPeerPathMax + 1];  // current directory in peer form, "C:\" or "C:\WORK\SUB"
    uint8_t configured;
    uint8_t hasFreeLimit;  // a free-space figure was given: report it, refuse writes beyond it
    uint32_t freeBytes;    // what is left of that figure
};

// One served drive.
struct RootDrive {
    char letter;
    std::string hostDir;
};

// A peer path after resolution.
struct ResolvedPath {
    uint8_t error = kRootOk;
    char drive = 0;
    std::vector<std::string> names;  // components below the root, on-disk spelling where they exist
    bool exists = false;             // the whole path names an existing entry
    std::string host;                // host path of the entry (root joined with names)
    std::string peer;                // peer form: "C:\WORK\FILE.TXT", "C:\" for a root
    bool isRoot() const { return names.empty(); }
};

// Parses and installs a root list: entries "X=/dir" separated by ';', plus "free=BYTES". Every
// directory must exist. Replaces what was configured before and puts the current directory at the
// first drive's root. On failure the table is left unchanged and `error` says why.
bool RootsConfigure(RootTable &table, const char *list, std::string *error);

// Serves `dir` as drive C unless a root list is configured already.
void RootsEnsureDefault(RootTable &table, const char *dir);

std::vector<RootDrive> RootsDrives(const RootTable &table);
bool RootsServes(const RootTable &table, char letter);

// Resolves a peer path. `wildcardLast` lets the last component keep '*' and '?' (a pattern, which
// is then not matched against the directory).
ResolvedPath RootsResolve(const RootTable &table, const std::string &peerPath, bool wildcardLast = false);

// A directory handle (hostfs/beneath.h) on the root of a served drive, -1 when it is not served or
// cannot be opened; the caller closes it. File calls on a resolved path go beneath it with
// RootsRelative(path), so a link swapped in after the resolution cannot lead them out.
int RootsOpenRoot(const RootTable &table, char drive);
// The resolved path below its drive's root, '/' separated ("" for the root).
std::string RootsRelative(const ResolvedPath &path);

// Makes a resolved, existing directory the current directory.
void RootsSetCwd(RootTable &table, const ResolvedPath &dir);
void RootsResetCwd(RootTable &table);

// Case-insensitive match of a file name against a pattern with '*' and '?', with the handheld's
// rule that "*.*" matches names without a dot as well.
bool RootsWildcardMatch(const std::string &pattern, const std::string &name);

// Upper-cases ASCII letters only (names may be UTF-8).
std::string RootsUpper(const std::string &text);

}  // namespace zemko

#endif  // ZEMKO_ROOTS_H
