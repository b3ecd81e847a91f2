// local_dest.h - writing fetched files beneath a destination directory on this computer: every
// directory below it is opened with O_NOFOLLOW, so no symbolic link met on the way leads out.
#ifndef QUILLO_LOCAL_DEST_H
#define QUILLO_LOCAL_DEST_H

#include <string>
#include <vector>

namespace quillo {

// An open directory descriptor, closed with the object.
class DirFd {
  public:
    DirFd() = default;
    explicit DirFd(int fd) : fd_(fd) {}
    ~DirFd();
    DirFd(DirFd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    DirFd &operator=(DirFd &&other) noexcept;
    DirFd(const DirFd &) = delete;
    DirFd &operator=(const DirFd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Opens (making it when create is set) the directory path, as given by the user.
DirFd OpenDestination(const std::string &path, bool create, std::string &error);
// Opens the subdirectory name of parent without following a link, making it when create is set.
DirFd OpenBeneath(int parent, const std::string &name, bool create, std::string &error);

// What stands at name in the directory: nothing, a file, a directory, something else (a link, a
// device).
enum class LocalKind { None, File, Directory, Other };
LocalKind KindAt(int dir, const std::string &name);

// Renames temp to name in dir; without replace an existing name is left alone and false returned
// with the reason.
bool PlaceFile(int dir, const std::string &temp, const std::string &name, bool replace, std::string &error);

}  // namespace quillo

#endif  // QUILLO_LOCAL_DEST_H
