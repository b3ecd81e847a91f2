// rel_support.h - shared pieces of the reliability tests: the run's scale (short in CI, full for the
// report), the outcome log the report is built from, file helpers and process resource counts.
#ifndef RELIABILITY_REL_SUPPORT_H
#define RELIABILITY_REL_SUPPORT_H

#include <dirent.h>
#include <unistd.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' allocator counter (declared here: not every compiler ships the header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#define REL_HEAP_COUNTED 1
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "temp_dir.h"

namespace rel {

namespace fs = std::filesystem;
using quillotest::Bytes;
using quillotest::Pattern;
using quillotest::ReadFile;
using quillotest::WriteFile;

// RELIABILITY_FULL=1 (report.sh) asks for the full figures; CI runs the short ones.
inline bool FullRun() {
    const char *full = std::getenv("RELIABILITY_FULL");
    return full != nullptr && std::strcmp(full, "1") == 0;
}
inline int Scaled(int ci, int full) {
    return FullRun() ? full : ci;
}

// One line per outcome to $RELIABILITY_LOG, "key=value" words; report.sh counts them.
inline void Record(const std::string &line) {
    static std::mutex lock;
    const char *path = std::getenv("RELIABILITY_LOG");
    if (path == nullptr || *path == '\0')
        return;
    std::lock_guard<std::mutex> hold(lock);
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

using quillotest::TempDir;

// Names of the regular files below a directory, relative, sorted.
inline std::vector<std::string> FilesBelow(const fs::path &root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Threads, open descriptors and resident memory of this process.
struct Resources {
    int threads = 0;
    int descriptors = 0;
    long rssKb = 0;
    long heapBytes = -1;  // live heap under a sanitizer's allocator (its quarantine excluded), else -1
};

inline int CountEntries(const char *dir) {
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

inline Resources Measure() {
    Resources r;
    r.threads = CountEntries("/proc/self/task");
    r.descriptors = CountEntries("/proc/self/fd") - 1;  // the listing's own descriptor
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            r.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
#ifdef REL_HEAP_COUNTED
    r.heapBytes = static_cast<long>(__sanitizer_get_current_allocated_bytes());
#endif
    return r;
}

inline long MsSince(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
            .count());
}

}  // namespace rel

#endif  // RELIABILITY_REL_SUPPORT_H
