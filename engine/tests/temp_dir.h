// temp_dir.h - a real temporary directory for a test, removed afterwards.
#ifndef ENGINE_TESTS_TEMP_DIR_H
#define ENGINE_TESTS_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Creates a uniquely named directory on construction and deletes it with its contents on
// destruction; copying is disabled so that two objects can't remove the same directory.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corinstl-test-XXXXXX").string();
        // mkdtemp replaces the X's inside pattern itself, so pattern holds the real name
        // afterwards; on failure path_ stays empty.
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    // The directory in the engine's form ("\tmp\corinstl-test-x").
    std::string engine() const {
        std::string out = path_;
        for (char &c : out)
            if (c == '/')
                c = '\\';
        return out;
    }
    void write(const std::string &name, const std::string &bytes) const {
        // The temporary stream closes at the end of this statement, so a reader opened afterwards
        // sees the complete bytes.
        std::ofstream(*this / name, std::ios::binary) << bytes;
    }
    std::string read(const std::string &name) const {
        std::ifstream in(*this / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::string path_;
};

#endif
