// local_dest.cpp - directories and files beneath a destination.
#include "local_dest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quillo {

// A negative descriptor means that nothing is owned, as after a move or a failed open.
DirFd::~DirFd() {
    if (fd_ >= 0)
        close(fd_);
}

DirFd &DirFd::operator=(DirFd &&other) noexcept {
    // Without this test, moving an object onto itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

DirFd OpenDestination(const std::string &path, bool create, std::string &error) {
    // EEXIST is accepted so that an existing directory can be used; if something else stands
    // there, the open below reports it. Only the last part of the path is made.
    if (create && mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        error = "cannot make " + path + ": " + std::strerror(errno);
        return DirFd();
    }
    // Links are followed here, unlike in OpenBeneath, because the path is the user's own choice.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        error = "cannot open the directory " + path + ": " + std::strerror(errno);
    return DirFd(fd);
}

DirFd OpenBeneath(int parent, const std::string &name, bool create, std::string &error) {
    // The name must be a single step down. O_NOFOLLOW guards only the last part of a path, so a
    // slash or ".." could otherwise lead out of parent.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        error = "'" + name + "' cannot be a directory name here";
        return DirFd();
    }
    if (create && mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        error = "cannot make the directory " + name + ": " + std::strerror(errno);
        return DirFd();
    }
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A link in the way can show up as either error, so both give the same message.
    if (fd < 0)
        error = errno == ELOOP || errno == ENOTDIR
                    ? "'" + name + "' is in the way: not a directory (a symbolic link is not followed)"
                    : "cannot open the directory " + name + ": " + std::strerror(errno);
    return DirFd(fd);
}

LocalKind KindAt(int dir, const std::string &name) {
    struct stat st {};
    // Any failed lookup counts as None, not just a missing name. Links are judged as themselves
    // and come out as Other.
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return LocalKind::None;
    if (S_ISREG(st.st_mode))
        return LocalKind::File;
    if (S_ISDIR(st.st_mode))
        return LocalKind::Directory;
    return LocalKind::Other;
}

bool PlaceFile(int dir, const std::string &temp, const std::string &name, bool replace, std::string &error) {
    const LocalKind kind = KindAt(dir, name);
    // A directory is refused even with replace. A link or device gives way only with replace, and
    // the rename then replaces the link itself, not its target.
    if (kind == LocalKind::Directory || (kind == LocalKind::Other && !replace)) {
        error = "'" + name + "' is in the way";
        unlinkat(dir, temp.c_str(), 0);
        return false;
    }
    // RENAME_NOREPLACE makes the kernel check and rename in one step, so a file that appears after
    // KindAt is still not overwritten.
    const int rc = replace ? renameat(dir, temp.c_str(), dir, name.c_str())
                           : renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
        // An ordinary file met without replace passes the kind test and is reported here. The text
        // is built before unlinkat, which could change errno.
        error = errno == EEXIST ? "'" + name + "' exists already (--force replaces it)"
                                : "cannot put '" + name + "' in place: " + std::strerror(errno);
        unlinkat(dir, temp.c_str(), 0);
        return false;
    }
    return true;
}

}  // namespace quillo
