// file_digest.h - SHA-256 of what arrived, for backup manifests and content checks.
#ifndef QUILLO_FILE_DIGEST_H
#define QUILLO_FILE_DIGEST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quillo {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void Update(const void *data, std::size_t size);
    // Lower-case hexadecimal digest; the object starts over afterwards.
    std::string HexDigest();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Digest and size of an open file read from its start; false on a read error.
bool DigestFd(int fd, std::string &hex, uint64_t &size);

}  // namespace quillo

#endif  // QUILLO_FILE_DIGEST_H
