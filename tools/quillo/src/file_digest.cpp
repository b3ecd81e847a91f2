// file_digest.cpp - SHA-256 through nettle.
#include "file_digest.h"

#include <nettle/sha2.h>

#include <unistd.h>
#include <cerrno>

namespace quillo {

// Hashes data given in pieces: the context is set up on construction, Update feeds it, and
// HexDigest finishes it. DigestFd drives this over a whole open file.
struct Sha256::State {
    sha256_ctx ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    sha256_init(&state_->ctx);
}

Sha256::~Sha256() = default;

void Sha256::Update(const void *data, std::size_t size) {
    sha256_update(&state_->ctx, size, static_cast<const uint8_t *>(data));
}

std::string Sha256::HexDigest() {
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&state_->ctx, sizeof digest, digest);  // also starts the state over
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        // The high half comes first: 0xAF gives "af".
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

bool DigestFd(int fd, std::string &hex, uint64_t &size) {
    Sha256 sha;
    size = 0;
    char buffer[65536];
    for (off_t at = 0;;) {
        // Reading at an explicit offset starts at byte 0 and leaves the descriptor's own position
        // alone.
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        sha.Update(buffer, static_cast<std::size_t>(n));
        at += n;
        size += static_cast<uint64_t>(n);
    }
    // Set only on success; after a read error, size holds a partial count.
    hex = sha.HexDigest();
    return true;
}

}  // namespace quillo
