// fuzz_input_file.h - the engine reads files, so each fuzz input is written to one private file.
#ifndef ENGINE_FUZZ_INPUT_FILE_H
#define ENGINE_FUZZ_INPUT_FILE_H

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Writes the input to a file in a private directory; returns the file's path in engine form
// ('\' separators), or an empty text when the file cannot be written.
inline std::string FuzzInputFile(const uint8_t *data, size_t size, const char *name) {
    static std::string dir = [] {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/corinstl-fuzz-XXXXXX";
        return mkdtemp(pattern.data()) ? pattern : std::string();
    }();
    if (dir.empty())
        return {};
    std::string host = dir + "/" + name;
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
