// temp_dir.h - a real temporary directory for a test, removed with everything in it afterwards.
// It is made below $TMPDIR (else /tmp), so that a test run never writes into the checkout.
#ifndef QUILLO_TESTS_TEMP_DIR_H
#define QUILLO_TESTS_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace quillotest {

// A new private directory "$TMPDIR/<prefix>-XXXXXX"; empty when none could be made.
inline std::string MakeTempDir(const std::string &prefix) {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

class TempDir {
  public:
    explicit TempDir(const std::string &prefix = "quillo-test") : path_(MakeTempDir(prefix)) {}
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    const std::string &str() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const {
        return std::filesystem::path(path_) / name;
    }
    // The directory in the engine's form ("\tmp\quillo-test-x").
    std::string engine() const {
        std::string out = path_;
        for (char &c : out)
            if (c == '/')
                c = '\\';
        return out;
    }
    void write(const std::string &name, const std::string &bytes) const {
        std::ofstream(*this / name, std::ios::binary) << bytes;
    }
    std::string read(const std::string &name) const {
        std::ifstream in(*this / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::string path_;
};

}  // namespace quillotest

#endif  // QUILLO_TESTS_TEMP_DIR_H
