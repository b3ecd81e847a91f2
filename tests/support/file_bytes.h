// file_bytes.h - whole files as bytes for tests: a reproducible pseudo-random pattern, and writing
// and reading a file in one call.
#ifndef QUILLO_TESTS_FILE_BYTES_H
#define QUILLO_TESTS_FILE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quillotest {

using Bytes = std::vector<uint8_t>;

// size bytes from a generator seeded with seed: the same bytes on every run.
inline Bytes Pattern(size_t size, unsigned seed = 7) {
    Bytes data(size);
    std::mt19937 gen(seed);
    for (auto &b : data) b = static_cast<uint8_t>(gen());
    return data;
}

// Writes data to path, making its directory first.
inline void WriteFile(const std::filesystem::path &path, const Bytes &data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The whole file; empty when it cannot be read.
inline Bytes ReadFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    return Bytes(text.begin(), text.end());
}

}  // namespace quillotest

#endif  // QUILLO_TESTS_FILE_BYTES_H
