// engine_session.h - an engine session through the public exports for the reliability tests: the
// reports the callbacks receive, package files built with tpkwriter, installs and removals, and
// what a target holds (its files and its install table).
#ifndef RELIABILITY_ENGINE_SESSION_H
#define RELIABILITY_ENGINE_SESSION_H

#include <corinstl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "package_writer.h"
#include "rel_support.h"

namespace rel {

struct Note {
    bool error;
    uint32_t number;
    std::string text1;
    std::string text2;
};

class EngineSession {
  public:
    std::vector<Note> notes;
    std::function<void(const Note &)> onStatus;

    // robustOff as the application passes it; tempDir must end in '/'.
    CiResult Open(int32_t robustOff, const std::string &tempDir) {
        active_ = this;
        opened_ = true;
        return CiInit(0, robustOff, tempDir.c_str(), nullptr, OnError, 0, OnStatus, 0);
    }
    ~EngineSession() {
        if (opened_)
            CiExit(1);
        active_ = nullptr;
    }
    std::vector<uint32_t> Errors() const {
        std::vector<uint32_t> out;
        for (const Note &n : notes)
            if (n.error)
                out.push_back(n.number);
        return out;
    }
    bool HasError(uint32_t number) const {
        const auto e = Errors();
        return std::find(e.begin(), e.end(), number) != e.end();
    }

  private:
    static void OnStatus(uintptr_t) {
        uint32_t number = 0;
        const char *t1 = nullptr, *t2 = nullptr, *module = nullptr;
        int32_t line = 0;
        CiGetStatDetail(&number, &t1, &t2, &module, &line);
        const Note note{false, number, t1 ? t1 : "", t2 ? t2 : ""};
        active_->notes.push_back(note);
        if (active_->onStatus)
            active_->onStatus(note);
    }
    static void OnError(uintptr_t) {
        uint32_t number = 0, platform = 0, status = 0;
        const char *t1 = nullptr, *t2 = nullptr, *module = nullptr;
        int32_t line = 0;
        CiGetRcntErrDetail(&number, &platform, &status, &t1, &t2, &module, &line);
        active_->notes.push_back({true, number ? number : platform, t1 ? t1 : "", t2 ? t2 : ""});
    }
    static inline EngineSession *active_ = nullptr;
    bool opened_ = false;
};

using PkgItem = quillotest::PackageItem;

inline std::string WritePackage(const fs::path &path, const std::string &title,
                                const std::vector<PkgItem> &items) {
    std::string error;
    EXPECT_TRUE(quillotest::WritePackage(path.string(), title, items, &error)) << error;
    return path.string();
}

inline std::string Text(size_t size, unsigned seed) {
    const Bytes bytes = Pattern(size, seed);
    return std::string(bytes.begin(), bytes.end());
}

// Links the package files, includes them, and removes the installed packages named in `remove`.
inline CiResult Update(const std::vector<std::string> &packageFiles,
                       const std::vector<std::string> &remove = {}) {
    for (const std::string &file : packageFiles) {
        PackageHandle handle = nullptr;
        const CiResult r = CiPkgLink(file.c_str(), &handle);
        if (r != 0)
            return r;
        CiPkgInclude(handle, 1);
    }
    PackageHandle cursor = nullptr;
    while (CiPkgEnum(1, 0, 1, 1, &cursor) == 0 && cursor) {
        const char *title = nullptr;
        CiPkgGetInfo(cursor, &title, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        const bool drop =
            title && std::find(remove.begin(), remove.end(), std::string(title)) != remove.end();
        CiPkgInclude(cursor, drop ? 0 : 1);
    }
    const CiResult result = CiTrgUpdate();
    CiPkgUnlink(nullptr);
    return result;
}

// The installed packages as the linked target's table gives them: "Title" or "Title <partial>".
inline std::vector<std::string> InstalledTitles() {
    std::vector<std::string> out;
    PackageHandle cursor = nullptr;
    while (CiPkgEnum(1, 0, 1, 1, &cursor) == 0 && cursor) {
        const char *title = nullptr;
        int32_t partial = 0;
        CiPkgGetInfo(cursor, &title, nullptr, nullptr, nullptr, &partial, nullptr, nullptr, nullptr, nullptr);
        out.push_back(std::string(title ? title : "") + (partial ? " <partial>" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every regular file below `root` by upper-cased relative path (targets ignore letter case), with
// its bytes.
inline std::map<std::string, std::string> Snapshot(const fs::path &root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        std::string name = fs::relative(it->path(), root).string();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        const Bytes bytes = ReadFile(it->path());
        out[name] = std::string(bytes.begin(), bytes.end());
    }
    return out;
}

// The promise on a target after any interruption: every item is there byte for byte or not at all
// under its name, and a package the table calls complete has all of its items. Returns what broke.
inline std::string CheckItems(const fs::path &root, const std::vector<PkgItem> &items, bool listedComplete) {
    const auto files = Snapshot(root);
    std::string broken;
    for (const PkgItem &item : items) {
        std::string name = item.destination;
        std::replace(name.begin(), name.end(), '\\', '/');
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        const auto it = files.find(name);
        if (it != files.end() && it->second != item.data)
            broken += name + " is there with " + std::to_string(it->second.size()) + " of " +
                      std::to_string(item.data.size()) + " bytes; ";
        if (it == files.end() && listedComplete)
            broken += name + " is missing from a complete package; ";
    }
    return broken;
}

}  // namespace rel

#endif  // RELIABILITY_ENGINE_SESSION_H
