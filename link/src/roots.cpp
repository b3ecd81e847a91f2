// roots.cpp - serving roots of the server side and the resolution of peer paths inside them.
#include "roots.h"

#include "beneath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zemko {

namespace {

// Maps paths sent by the peer onto host files under a set of served drives, and keeps the drives
// and the peer's current directory as plain bytes in a RootTable. RootsConfigure packs the drive
// list and RootsDrives unpacks it for the lookups by letter. RootsResolve joins the stored current
// directory with a peer path, checks the names as text, then walks the host directories to pick up
// on-disk spellings and refuse links that leave the root. The ResolvedPath it returns feeds
// RootsSetCwd and RootsRelative. Until a list is installed no drive resolves.
char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualIgnoringCase(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (UpperAscii(a[i]) != UpperAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// Returns one part more than there are separators: "A;;B" gives "A", "" and "B", and empty text
// gives one empty part. RootsConfigure and the lexical pass of RootsResolve skip the empty ones.
std::vector<std::string> Split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == separator) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

std::string Trim(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return "";
    }
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

bool HasWildcard(const std::string &name) {
    return name.find_first_of("*?") != std::string::npos;
}

// A name the handheld's file system could hold: no reserved characters, not only dots.
bool ValidComponent(const std::string &name, bool allowWildcards) {
    // The byte is unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fail the
    // control character test.
    for (unsigned char c : name) {
        if (c < 0x20 || std::strchr("<>:\"|", c) != nullptr) {
            return false;
        }
        if (!allowWildcards && (c == '*' || c == '?')) {
            return false;
        }
    }
    // This refuses an empty name as well, since nothing other than a dot is found in it either.
    return name.find_first_not_of('.') != std::string::npos;
}

// `path` lies at or below `root` (both canonical).
bool Inside(const std::string &path, const std::string &root) {
    if (path.compare(0, root.size(), root) != 0) {
        return false;
    }
    // A common prefix is not enough: with root "/tmp/card", "/tmp/card/x" has '/' after the prefix
    // and passes, while "/tmp/card2" has '2' there and fails. The root "/" already ends in its
    // slash, so any absolute path is inside it.
    return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

std::string Canonical(const std::string &path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) {
        return "";
    }
    return buffer;
}

// Finds `name` in directory `dir`: the exact spelling first, then any spelling that differs only in
// letter case. Returns the on-disk name, or "" when there is none.
std::string FindEntry(const std::string &dir, const std::string &name) {
    struct stat info;
    // lstat looks at the entry itself, so a link whose target is missing still counts as found,
    // and RootsResolve decides about it.
    if (lstat((dir + "/" + name).c_str(), &info) == 0) {
        return name;
    }
    std::string found;
    DIR *stream = opendir(dir.c_str());
    if (stream == nullptr) {
        return found;
    }
    while (dirent *entry = readdir(stream)) {
        // When several spellings differ only in case and none is exact, the first one readdir
        // delivers wins; that order is up to the file system.
        if (EqualIgnoringCase(entry->d_name, name)) {
            found = entry->d_name;
            break;
        }
    }
    closedir(stream);
    return found;
}

// The letter is compared as it stands, so callers pass it in upper case, the form RootsConfigure
// stores. An empty result means the drive is not served.
std::string HostDirOf(const RootTable &table, char letter) {
    for (const RootDrive &drive : RootsDrives(table)) {
        if (drive.letter == letter) {
            return drive.hostDir;
        }
    }
    return "";
}

// No names give "C:\", names WORK and SUB give "C:\WORK\SUB". Just the root ends in a backslash,
// and RootsResolve relies on the head being three characters long.
std::string PeerForm(char drive, const std::vector<std::string> &names) {
    std::string peer(1, drive);
    peer += ":\\";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            peer += '\\';
        }
        peer += names[i];
    }
    return peer;
}

}  // namespace

std::string RootsUpper(const std::string &text) {
    std::string upper = text;
    for (char &c : upper) {
        c = UpperAscii(c);
    }
    return upper;
}

// Everything is gathered in locals, and the table is written after the last check has passed. For
// example "b=/tmp/main;free=1000" packs the entry "B=/tmp/main" with its zero byte and sets the
// free figure to 1000.
bool RootsConfigure(RootTable &table, const char *list, std::string *error) {
    std::string packed;
    std::string letters;
    // Kept apart from the figure because 0 is a valid limit and differs from having no limit.
    bool hasFree = false;
    uint32_t freeBytes = 0;
    auto fail = [error](const std::string &why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    for (const std::string &raw : Split(list != nullptr ? list : "", ';')) {
        std::string entry = Trim(raw);
        if (entry.empty()) {
            continue;
        }
        // The first '=' separates key and value, so a directory name may contain further ones.
        size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            return fail("entry '" + entry + "' has no '='");
        }
        std::string key = Trim(entry.substr(0, equals));
        std::string value = Trim(entry.substr(equals + 1));
        if (EqualIgnoringCase(key, "free")) {
            char *end = nullptr;
            // strtoull reports overflow through errno but does not reset it, so an old value would
            // look like a failure.
            errno = 0;
            unsigned long long number = std::strtoull(value.c_str(), &end, 10);
            // strtoull accepts a minus sign and wraps: "-18446744073709551615" would come out as 1
            // and pass the range test, hence the look at the first character. Empty text converts
            // to 0 with nothing left over, so it needs its own test.
            if (value.empty() || *end != '\0' || errno != 0 || number > UINT32_MAX || value[0] == '-') {
                return fail("free space '" + value + "' is not a number of bytes up to 4294967295");
            }
            hasFree = true;
            freeBytes = static_cast<uint32_t>(number);
            continue;
        }
        if (key.size() != 1 || !std::isalpha(static_cast<unsigned char>(key[0]))) {
            return fail("drive '" + key + "' is not a single letter");
        }
        char letter = UpperAscii(key[0]);
        if (letters.find(letter) != std::string::npos) {
            return fail(std::string("drive ") + letter + " is given twice");
        }
        // The canonical form is required because Inside compares the targets of links with the
        // root as text.
        std::string dir = Canonical(value);
        struct stat info;
        if (dir.empty() || stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return fail("directory '" + value + "' for drive " + letter + " does not exist");
        }
        letters += letter;
        packed += letter;
        packed += '=';
        packed += dir;
        // The string holds this zero byte as a real character, so packed.size() counts it as part
        // of the entry.
        packed += '\0';
    }
    if (letters.empty()) {
        return fail("no drive is given");
    }
    // The extra byte is the empty entry that ends the list. An entry costs three bytes beyond its
    // directory: letter, '=' and zero byte.
    if (packed.size() + 1 > sizeof table.list) {
        return fail("the drive directories are too long (at most " + std::to_string(sizeof table.list - 1) +
                    " characters together)");
    }
    std::memset(table.list, 0, sizeof table.list);
    std::memcpy(table.list, packed.data(), packed.size());
    table.configured = 1;
    table.hasFreeLimit = hasFree ? 1 : 0;
    table.freeBytes = freeBytes;
    // Has to follow the copy, as it reads the first drive from the new list; the old current
    // directory may lie on a drive that is gone.
    RootsResetCwd(table);
    return true;
}

void RootsEnsureDefault(RootTable &table, const char *dir) {
    if (table.configured) {
        return;
    }
    std::string drive = std::string("C=") + (dir != nullptr ? dir : ".");
    // When the given directory cannot be used, the process's working directory takes its place. If
    // that fails too, the table stays unconfigured and a later call tries again.
    if (!RootsConfigure(table, drive.c_str(), nullptr)) {
        RootsConfigure(table, "C=.", nullptr);
    }
}

std::vector<RootDrive> RootsDrives(const RootTable &table) {
    std::vector<RootDrive> drives;
    size_t at = 0;
    // The bound leaves room for the letter and '='. With "B=/tmp/main" at 0 the length is 11, the
    // directory is the 9 characters from index 2, and the next entry starts at 12.
    while (at + 2 < sizeof table.list && table.list[at] != '\0') {
        const char *entry = table.list + at;
        size_t length = strnlen(entry, sizeof table.list - at);
        drives.push_back({entry[0], std::string(entry + 2, length - 2)});
        at += length + 1;
    }
    return drives;
}

int RootsOpenRoot(const RootTable &table, char drive) {
    std::string dir = HostDirOf(table, UpperAscii(drive));
    if (dir.empty()) {
        // Set by hand so that a caller reading errno after -1 finds a reason for an unserved drive
        // too.
        errno = ENOENT;
        return -1;
    }
    return BeneathOpenRoot(dir.c_str());
}

std::string RootsRelative(const ResolvedPath &path) {
    std::string out;
    for (const std::string &name : path.names) out += (out.empty() ? "" : "/") + name;
    return out;
}

bool RootsServes(const RootTable &table, char letter) {
    return !HostDirOf(table, UpperAscii(letter)).empty();
}

// Without drives the current directory becomes empty, which RootsResolve takes as drive C.
void RootsResetCwd(RootTable &table) {
    std::vector<RootDrive> drives = RootsDrives(table);
    std::memset(table.cwd, 0, sizeof table.cwd);
    if (!drives.empty()) {
        std::string root = PeerForm(drives[0].letter, {});
        std::memcpy(table.cwd, root.data(), root.size());
    }
}

void RootsSetCwd(RootTable &table, const ResolvedPath &dir) {
    // The length test keeps the copy and its ending zero within cwd. Whether the path exists and
    // is a directory is left to the caller to check.
    if (dir.error != kRootOk || dir.peer.size() > kPeerPathMax) {
        return;
    }
    std::memset(table.cwd, 0, sizeof table.cwd);
    std::memcpy(table.cwd, dir.peer.data(), dir.peer.size());
}

ResolvedPath RootsResolve(const RootTable &table, const std::string &peerPath, bool wildcardLast) {
    ResolvedPath result;
    if (peerPath.size() > kPeerPathMax) {
        result.error = kRootBadName;
        return result;
    }
    std::string path = peerPath;
    for (char &c : path) {
        if (c == '/') {
            c = '\\';
        }
    }

    // Start from the current directory, the drive's root or another drive's root.
    std::string cwd(table.cwd, strnlen(table.cwd, sizeof table.cwd));
    char drive = cwd.empty() ? 'C' : cwd[0];
    std::vector<std::string> names;
    // "C:\" has three characters and no names. Splitting its empty remainder would yield one empty
    // name.
    if (cwd.size() > 3) {
        names = Split(cwd.substr(3), '\\');
    }
    std::string rest = path;
    if (path.size() >= 2 && path[1] == ':') {
        if (!std::isalpha(static_cast<unsigned char>(path[0]))) {
            result.error = kRootBadDrive;
            return result;
        }
        char wanted = UpperAscii(path[0]);
        // There is one current directory, not one per drive: with C:\WORK current, "C:A.TXT" means
        // C:\WORK\A.TXT, but "B:A.TXT" starts at the root of B.
        if (wanted != drive) {
            names.clear();
        }
        drive = wanted;
        rest = path.substr(2);
    }
    if (!rest.empty() && rest[0] == '\\') {
        names.clear();
    }
    result.drive = drive;
    std::string root = HostDirOf(table, drive);
    if (root.empty()) {
        result.error = kRootBadDrive;
        return result;
    }

    // Lexical pass: '.' and empty components vanish, '..' climbs but never above the root.
    std::vector<std::string> parts = Split(rest, '\\');
    // With C:\WORK\SUB current, "..\A.TXT" takes the names from WORK, SUB to WORK and then to
    // WORK, A.TXT. As '..' works on the text before any link is looked at, it goes to the parent
    // by name, not to the parent of a link's target.
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string &part = parts[i];
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (!names.empty()) {
                names.pop_back();
            }
            continue;
        }
        bool last = i + 1 == parts.size();
        if (!ValidComponent(part, wildcardLast && last)) {
            result.error = kRootBadName;
            return result;
        }
        names.push_back(part);
    }

    // Walk the host directories, taking the on-disk spelling of every component that exists.
    std::string host = root;
    bool exists = true;
    for (size_t i = 0; i < names.size(); ++i) {
        bool last = i + 1 == names.size();
        if (exists && !(last && wildcardLast && HasWildcard(names[i]))) {
            std::string found = FindEntry(host, names[i]);
            if (found.empty()) {
                exists = false;
            } else {
                names[i] = found;
            }
        } else {
            exists = false;
        }
        host += "/" + names[i];
        // A missing last name is no error: the result keeps the peer's spelling with exists false,
        // so a caller can create the entry. A missing name before it ends the resolution.
        if (!exists) {
            if (!last) {
                result.error = kRootPathNotFound;
                return result;
            }
            break;
        }
        struct stat info;
        if (lstat(host.c_str(), &info) != 0) {
            exists = false;
            continue;
        }
        // Links are checked at each step of the walk, not just at the end. The host path keeps the
        // link's own name, and a link without a usable target is denied.
        if (S_ISLNK(info.st_mode)) {
            std::string target = Canonical(host);
            if (target.empty() || !Inside(target, root)) {
                result.error = kRootDenied;
                return result;
            }
            // Replaces the link's data with the target's, so that the directory test below accepts
            // a link to a directory.
            if (stat(host.c_str(), &info) != 0) {
                result.error = kRootDenied;
                return result;
            }
        }
        if (!last && !S_ISDIR(info.st_mode)) {
            result.error = kRootPathNotFound;
            return result;
        }
    }
    result.names = names;
    result.exists = exists;
    result.host = host;
    result.peer = PeerForm(drive, names);
    // Tested again because a short relative path can grow past the limit once the current
    // directory is put in front.
    if (result.peer.size() > kPeerPathMax) {
        result.error = kRootBadName;
    }
    return result;
}

bool RootsWildcardMatch(const std::string &pattern, const std::string &name) {
    if (pattern == "*.*" || pattern == "*") {
        return true;
    }
    // A trailing ".*" also matches a name without any extension ("README.*" matches "README").
    if (pattern.size() > 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0 &&
        name.find('.') == std::string::npos &&
        RootsWildcardMatch(pattern.substr(0, pattern.size() - 2), name)) {
        return true;
    }
    // Iterative glob with one backtracking point per '*'.
    size_t p = 0, n = 0, starP = std::string::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || UpperAscii(pattern[p]) == UpperAscii(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string::npos) {
            // On a mismatch the latest '*' takes one more byte and matching restarts behind it.
            // For "A*C" and "ABAC" the star first takes nothing, then "B", then "BA", after which
            // 'C' fits.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // The name is used up, so whatever is left of the pattern must be able to match nothing.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace zemko
