// beneath.cpp - file operations resolved beneath a root directory handle.
#include "beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

namespace {

std::atomic<bool> forceWalk{false};
std::atomic<int> kernelHasOpenat2{-1};  // -1 not known yet

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one resolution

// A directory handle and the name of an entry in it.
struct Spot {
    int dir = -1;
    std::string name;
    Spot() = default;
    Spot(const Spot &) = delete;
    Spot &operator=(const Spot &) = delete;
    ~Spot() {
        if (dir >= 0)
            close(dir);
    }
};

// The components of a path split at `separators` ('/' for the kernel's own paths and link targets,
// where a backslash is part of a name).
std::vector<std::string> Split(const std::string &path, const char *separators = "/") {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of(separators, start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

long RawOpenat2(int dir, const char *path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return syscall(SYS_openat2, dir, path, &how, sizeof how);
}

bool UseOpenat2() {
    if (forceWalk.load())
        return false;
    int known = kernelHasOpenat2.load();
    if (known < 0) {
        long fd = RawOpenat2(AT_FDCWD, ".", O_PATH, 0);
        // Missing from the kernel, or refused by a sandbox's filter.
        known = fd >= 0 || (errno != ENOSYS && errno != EPERM) ? 1 : 0;
        if (fd >= 0)
            close(static_cast<int>(fd));
        kernelHasOpenat2.store(known);
    }
    return known == 1;
}

int Openat2(int root, const std::string &path, int flags, mode_t mode) {
    const char *name = path.empty() ? "." : path.c_str();
    for (int tries = 0;; ++tries) {
        long fd = RawOpenat2(root, name, flags, mode);
        if (fd >= 0)
            return static_cast<int>(fd);
        // EAGAIN: a rename elsewhere raced with the resolution; it is safe to try again. EXDEV (a
        // link that leaves, or an absolute link, which the kernel refuses even when it points
        // inside) is for the caller to decide.
        if (errno == EAGAIN && tries < 16)
            continue;
        return -1;
    }
}

// The path of the root directory, "" where it cannot be told (no /proc, a deleted directory).
std::string RootPath(int root) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", root);
    ssize_t n = readlink(link, path, sizeof path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path || path[0] != '/')
        return "";
    std::string text(path, static_cast<size_t>(n));
    if (text.size() > 10 && text.compare(text.size() - 10, 10, " (deleted)") == 0)
        return "";
    return text;
}

// Resolves `path` below `root` by walking its components: every directory on the way, and with
// `followLast` a last component that is a symbolic link, are followed while they stay inside.
// Ends with the directory that holds the entry and the entry's name ("." when the path names a
// directory reached by "." or ".."). A last component that does not exist is no failure.
int Walk(int root, const std::string &path, bool followLast, Spot &out) {
    if (!path.empty() && path[0] == '/') {
        errno = EACCES;
        return -1;
    }
    std::vector<int> dirs;
    auto finish = [&](int err) {
        for (int fd : dirs) close(fd);
        errno = err;
        return err ? -1 : 0;
    };
    // Takes the innermost directory for `out` and closes the others.
    auto land = [&](const std::string &name) {
        out.dir = dirs.back();
        dirs.pop_back();
        out.name = name;
        return finish(0);
    };
    int start = openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (start < 0)
        return -1;
    dirs.push_back(start);
    std::vector<std::string> first = Split(path);
    std::deque<std::string> todo(first.begin(), first.end());
    int links = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part == ".")
            continue;
        if (part == "..") {
            if (dirs.size() == 1)
                return finish(EACCES);  // above the root
            close(dirs.back());
            dirs.pop_back();
            continue;
        }
        const bool last = todo.empty();
        int fd = openat(dirs.back(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (last && errno == ENOENT)
                return land(part);
            return finish(errno);
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            int err = errno;
            close(fd);
            return finish(err);
        }
        if (S_ISLNK(st.st_mode) && (!last || followLast)) {
            char target[PATH_MAX];
            ssize_t n = readlinkat(fd, "", target, sizeof target);
            int err = errno;
            close(fd);
            if (n < 0)
                return finish(err);
            if (n == 0 || static_cast<size_t>(n) >= sizeof target)
                return finish(n == 0 ? ENOENT : ENAMETOOLONG);
            if (++links > kMaxLinks)
                return finish(ELOOP);
            std::string text(target, static_cast<size_t>(n));
            if (text[0] == '/') {
                // An absolute target counts only where it names a place below the root: the walk
                // goes on from the root.
                std::string base = RootPath(root);
                if (base.empty())
                    return finish(EACCES);
                if (base != "/") {
                    if (text.compare(0, base.size(), base) != 0 ||
                        (text.size() > base.size() && text[base.size()] != '/'))
                        return finish(EACCES);
                    text.erase(0, base.size());
                }
                while (dirs.size() > 1) {
                    close(dirs.back());
                    dirs.pop_back();
                }
            }
            std::vector<std::string> more = Split(text);
            todo.insert(todo.begin(), more.begin(), more.end());
            continue;
        }
        if (last) {
            close(fd);
            return land(part);
        }
        if (!S_ISDIR(st.st_mode)) {
            close(fd);
            return finish(ENOTDIR);
        }
        dirs.push_back(fd);
    }
    return land(".");
}

// Lexically splits off the last component; false (EINVAL) for a path that ends in no name.
bool SplitLast(const std::string &path, std::string &dir, std::string &name) {
    std::string trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    size_t cut = trimmed.find_last_of('/');
    name = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
    dir = cut == std::string::npos ? std::string() : trimmed.substr(0, cut);
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return false;
    }
    if (cut == 0) {  // "/name": absolute
        errno = EACCES;
        return false;
    }
    return true;
}

}  // namespace

void BeneathForceWalk(bool on) {
    forceWalk.store(on);
}

int BeneathOpenRoot(const char *dir) {
    return open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int BeneathOpen(int root, const char *path, int flags, mode_t mode) {
    std::string rel = path ? path : "";
    if (UseOpenat2()) {
        int fd = Openat2(root, rel, flags, mode);
        if (fd >= 0 || errno != EXDEV)
            return fd;
    }
    const bool follow = !(flags & O_NOFOLLOW) && !((flags & O_CREAT) && (flags & O_EXCL));
    Spot spot;
    if (Walk(root, rel, follow, spot) != 0)
        return -1;
    // The walk left no link to follow; one swapped in meanwhile fails instead of being followed.
    return openat(spot.dir, spot.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int BeneathCreate(int root, const char *path, bool replace) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    int fd = BeneathOpen(root, path, flags, 0666);
    if (fd < 0 && errno == EEXIST && replace) {
        if (BeneathUnlink(root, path) != 0)
            return -1;
        fd = BeneathOpen(root, path, flags, 0666);
    }
    return fd;
}

int BeneathStat(int root, const char *path, struct stat *st) {
    int fd = BeneathOpen(root, path, O_PATH);
    if (fd < 0)
        return -1;
    int result = fstat(fd, st);
    int err = errno;
    close(fd);
    errno = err;
    return result;
}

int BeneathParent(int root, const char *path, std::string &name) {
    std::string dir;
    if (!SplitLast(path ? path : "", dir, name))
        return -1;
    return BeneathOpen(root, dir.c_str(), O_PATH | O_DIRECTORY);
}

namespace {

// Runs `act` on the directory that holds the last component of `path` and that component's name.
template <typename Act>
int AtParent(int root, const char *path, Act act) {
    std::string name;
    int dir = BeneathParent(root, path, name);
    if (dir < 0)
        return -1;
    int result = act(dir, name.c_str());
    int err = errno;
    close(dir);
    errno = err;
    return result;
}

}  // namespace

int BeneathUnlink(int root, const char *path) {
    return AtParent(root, path, [](int dir, const char *name) { return unlinkat(dir, name, 0); });
}

int BeneathRmdir(int root, const char *path) {
    return AtParent(root, path, [](int dir, const char *name) { return unlinkat(dir, name, AT_REMOVEDIR); });
}

int BeneathMkdir(int root, const char *path, mode_t mode) {
    return AtParent(root, path, [mode](int dir, const char *name) { return mkdirat(dir, name, mode); });
}

int BeneathRename(int root, const char *from, const char *to) {
    std::string toName;
    int toDir = BeneathParent(root, to, toName);
    if (toDir < 0)
        return -1;
    int result = AtParent(
        root, from, [&](int dir, const char *name) { return renameat(dir, name, toDir, toName.c_str()); });
    int err = errno;
    close(toDir);
    errno = err;
    return result;
}

std::string BeneathMatchCase(int root, const char *path) {
    std::string out;
    bool matching = true;
    for (const std::string &part : Split(path ? path : "", "/\\")) {
        std::string candidate = out.empty() ? part : out + "/" + part;
        if (matching && part != "." && part != "..") {
            std::string name;
            int dir = BeneathParent(root, candidate.c_str(), name);
            struct stat st;
            if (dir < 0) {
                matching = false;  // not there, or only through a link that leads out
            } else if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                std::string found;
                int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (DIR *stream = listing >= 0 ? fdopendir(listing) : nullptr) {
                    while (struct dirent *entry = readdir(stream))
                        if (strcasecmp(entry->d_name, part.c_str()) == 0 && strcmp(entry->d_name, ".") != 0 &&
                            strcmp(entry->d_name, "..") != 0) {
                            found = entry->d_name;
                            break;
                        }
                    closedir(stream);
                } else if (listing >= 0) {
                    close(listing);
                }
                if (found.empty())
                    matching = false;
                else
                    candidate = out.empty() ? found : out + "/" + found;
            }
            if (dir >= 0)
                close(dir);
        }
        out = std::move(candidate);
    }
    return out;
}
