// fuzz_input_file.h - the engine reads files, so each fuzz input is written to one private file.
#ifndef ENGINE_FUZZ_INPUT_FILE_H
#define ENGINE_FUZZ_INPUT_FILE_H

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// Writes the input to a file in a private directory; returns the file's path in engine form
// ('\' separators), or an empty text when the file cannot be written.
inline std::string FuzzInputFile(const uint8_t *data, size_t size, const char *name) {
    // The directory goes away when the fuzzer exits.
    struct PrivateDir {
        std::string path;
        PrivateDir() {
            const char *base = getenv("TMPDIR");
            std::string pattern = std::string(base && *base ? base : "/tmp") + "/corinstl-fuzz-XXXXXX";
            if (mkdtemp(pattern.data()))
                path = pattern;
        }
        ~PrivateDir() {
            if (!path.empty())
                std::filesystem::remove_all(path);
        }
    };
    static PrivateDir dir;
    if (dir.path.empty())
        return {};
    std::string host = dir.path + "/" + name;
    FILE *file = fopen(host.c_str(), "wb");
    if (!file)
        return {};
    bool ok = fwrite(data, 1, size, file) == size;
    ok = fclose(file) == 0 && ok;
    if (!ok)
        return {};
    for (char &c : host)
        if (c == '/')
            c = '\\';
    return host;
}

#endif
