// card_fixture.h - an engine session with a real temporary directory mapped as card drive E,
// package files built with tpkwriter, and a log of every status and error the callbacks receive.
#ifndef ENGINE_TESTS_CARD_FIXTURE_H
#define ENGINE_TESTS_CARD_FIXTURE_H

#include "env_guard.h"
#include "temp_dir.h"
#include "tpkwriter.h"

#include <corinstl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using quillotest::TempDir;

namespace fs = std::filesystem;

struct Seen {
    bool error;       // an error report (else a status)
    uint32_t number;  // message number, or the platform code of a platform error
    std::string text1;
    std::string text2;
};

class CardTest : public ::testing::Test {
  public:
    TempDir dir;
    std::optional<quillotest::EnvGuard> drives;  // QUILLO_DRIVES maps E to `card`
    std::string card;                            // host directory of drive E
    std::vector<Seen> seen;
    // Called on every status report, e.g. to abort or to pull the card at a given step.
    std::function<void(const Seen &)> onStatus;

    void SetUp() override {
        card = dir / "card";
        fs::create_directories(card);
        fs::create_directories(dir / "pkgs");
        drives.emplace("QUILLO_DRIVES", "E=" + card);
        ASSERT_EQ(CiInit(115200, 1, nullptr, nullptr, ErrorCallback, reinterpret_cast<uintptr_t>(this),
                         StatusCallback, reinterpret_cast<uintptr_t>(this)),
                  0u);
        // Listing the drives reads the drive map afresh, as the application's wizard does.
        const char *list = nullptr;
        ASSERT_EQ(CiTrgList(0, 0, &list, 0), 0u);
        seen.clear();
    }
    void TearDown() override {
        onStatus = nullptr;
        CiExit(1);
        drives.reset();
    }

    static void StatusCallback(uintptr_t user) {
        auto *self = reinterpret_cast<CardTest *>(user);
        uint32_t number = 0;
        const char *t1 = nullptr, *t2 = nullptr;
        CiGetStatDetail(&number, &t1, &t2, nullptr, nullptr);
        self->seen.push_back({false, number, t1 ? t1 : "", t2 ? t2 : ""});
        if (self->onStatus)
            self->onStatus(self->seen.back());
    }
    static void ErrorCallback(uintptr_t user) {
        auto *self = reinterpret_cast<CardTest *>(user);
        uint32_t number = 0, platform = 0;
        const char *t1 = nullptr, *t2 = nullptr;
        CiGetRcntErrDetail(&number, &platform, nullptr, &t1, &t2, nullptr, nullptr);
        self->seen.push_back({true, number ? number : platform, t1 ? t1 : "", t2 ? t2 : ""});
    }

    // Writes a package file and links it; the package is included.
    PackageHandle AddPackage(const std::string &title, const std::vector<quillo::TpkItem> &items,
                             const quillo::TpkOptions &options = {}) {
        std::string path = dir / ("pkgs/" + title + std::to_string(files++) + ".tpk");
        quillo::TpkPackage pkg{title, "test package", items};
        EXPECT_TRUE(quillo::WriteTpk(path, pkg, options));
        PackageHandle handle = nullptr;
        EXPECT_EQ(CiPkgLink(path.c_str(), &handle), 0u);
        EXPECT_EQ(CiPkgInclude(handle, 1), 0u);
        return handle;
    }
    static quillo::TpkItem Item(const std::string &dest, const std::string &version,
                                const std::string &data) {
        quillo::TpkItem item;
        item.destPath = dest;
        item.version = version;
        item.data = data;
        return item;
    }

    CiResult Link(int32_t repair = 0) { return CiTrgLink('E', 0, 0, repair, 0); }

    // Runs the update and returns its result; the log then holds only this update's reports.
    CiResult Update() {
        seen.clear();
        return CiTrgUpdate();
    }

    // First texts of the status reports with this number, in order (e.g. 3050: the items sent).
    std::vector<std::string> StatusTexts(uint32_t number) const {
        std::vector<std::string> out;
        for (const Seen &s : seen)
            if (!s.error && s.number == number)
                out.push_back(s.text1);
        return out;
    }
    bool SawStatus(uint32_t number) const {
        for (const Seen &s : seen)
            if (!s.error && s.number == number)
                return true;
        return false;
    }
    std::vector<uint32_t> Errors() const {
        std::vector<uint32_t> out;
        for (const Seen &s : seen)
            if (s.error)
                out.push_back(s.number);
        return out;
    }

    // The installed package with this title, or null.
    PackageHandle Installed(const std::string &title) {
        PackageHandle cursor = nullptr;
        while (CiPkgEnum(1, 0, 1, 1, &cursor) == 0 && cursor) {
            const char *t = nullptr;
            CiPkgGetInfo(cursor, &t, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (t && title == t)
                return cursor;
        }
        return nullptr;
    }
    int32_t Partial(PackageHandle pkg) {
        int32_t partial = -1;
        CiPkgGetInfo(pkg, nullptr, nullptr, nullptr, nullptr, &partial, nullptr, nullptr, nullptr, nullptr);
        return partial;
    }
    // Excludes every linked package (nothing will be installed).
    void ExcludeLinked() {
        PackageHandle cursor = nullptr;
        while (CiPkgEnum(0, 1, 1, 0, &cursor) == 0 && cursor) CiPkgInclude(cursor, 0);
    }

    std::string OnCard(const std::string &rel) const { return card + "/" + rel; }
    bool Exists(const std::string &rel) const { return fs::exists(OnCard(rel)); }
    std::string Read(const std::string &rel) const {
        std::ifstream in(OnCard(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void Write(const std::string &rel, const std::string &bytes) const {
        fs::create_directories(fs::path(OnCard(rel)).parent_path());
        std::ofstream(OnCard(rel), std::ios::binary) << bytes;
    }
    std::string Table() const { return Read("INSTALL.ITL"); }
    // Every file below the card's root, as relative paths, sorted.
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        for (const auto &entry : fs::recursive_directory_iterator(card))
            if (entry.is_regular_file())
                out.push_back(fs::relative(entry.path(), card).string());
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    int files = 0;
};

// Data of a given size whose bytes tell their position, so that a misplaced piece shows.
inline std::string Bytes(size_t size, char seed = 'a') {
    std::string out(size, 0);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
    return out;
}

#endif
