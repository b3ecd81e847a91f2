// util.cpp - text-file field routines and the name hash.
#include "util.h"

#include "lcl.h"
#include "rc.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

// Reads and writes separated text fields, and hashes and checks strings. The readers push back the
// byte that ends a field, so the caller must consume the separator before reading the next field;
// failed reads and writes go to LclCheckFailure.
[[maybe_unused]] static constexpr char kRcModule[] = "UTIL";

void UtilSleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Letter case is folded for a-z only: "a" and "A" both give 0x01000082, which is 0x41 rotated left
// once under length 1. The length wraps at 256.
uint32_t UtilHash(const char *text) {
    uint32_t h = 0, n = 0;
    for (const char *p = text; *p; ++p) {
        // Bytes from 0x80 up are sign-extended and so flip bit 23 as well, which the rotation
        // feeds back; unsigned bytes would give other hashes.
        uint32_t value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
        if (*p >= 'a' && *p <= 'z')
            value -= 'a' - 'A';
        h ^= value;
        h = (h << 1) | ((h >> 23) & 1u);
        ++n;
    }
    return (h & 0xFFFFFFu) | ((n & 0xFFu) << 24);
}

void UtilSlashes(char *path) {
    for (char *p = path; *p; ++p)
        if (*p == '/')
            *p = '\\';
}

uint32_t UtilReadNumber(PlatFile *file) {
    // At most nine digits are kept; the byte after them (the separator, normally) stays unread.
    uint32_t value = 0;
    for (int digits = 0; digits < 9; ++digits) {
        int c = PlatGetc(file);
        if (c < 0 && !PlatEof(file))
            LclCheckFailure();
        if (c < '0' || c > '9') {
            PlatUngetc(file, c);
            break;
        }
        value = value * 10u + static_cast<uint32_t>(c - '0');
    }
    return value;
}

// Returns the token's length, or capacity + 1 when no separator came within capacity bytes. With
// capacity 4, "abc" and a tab give 3; "abcd" gives 5, stores "abc" and leaves the d unread. End of
// file also ends a token.
uint32_t UtilReadToken(char *buffer, uint32_t capacity, PlatFile *file) {
    uint32_t stored = 0;
    int c = 0;
    bool separator = false;
    while (stored < capacity) {
        c = PlatGetc(file);
        if (c < 0 && !PlatEof(file))
            LclCheckFailure();
        buffer[stored++] = static_cast<char>(c);
        if (c == '\t' || c == '\n' || c == '\r' || c == 0 || c < 0) {
            separator = true;
            break;
        }
    }
    PlatUngetc(file, c);
    if (separator) {
        buffer[stored - 1] = 0;
        return stored - 1;
    }
    if (capacity > 0)
        buffer[capacity - 1] = 0;
    return capacity + 1;
}

void UtilWriteText(PlatFile *file, const char *text, char separator) {
    size_t length = strlen(text);
    if ((length && PlatWrite(file, text, length, 1) != 1) ||
        PlatPutc(file, static_cast<unsigned char>(separator)) < 0)
        LclCheckFailure();
}

void UtilWriteNumber(PlatFile *file, uint32_t value, char separator) {
    if (!PlatPrintf(file, "%lu%c", static_cast<unsigned long>(value), separator))
        LclCheckFailure();
}

// Fails at the first step above the root, whatever follows: "a\..\b" goes through depths 1, 0, 1
// and passes, while "..\a" stops at -1.
bool UtilPathClimbs(const char *path) {
    int depth = 0;
    const char *p = path;
    while (*p) {
        const char *end = p;
        while (*end && *end != '\\' && *end != '/') ++end;
        size_t n = static_cast<size_t>(end - p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (--depth < 0)
                return true;
        } else if (n == 2 && p[1] == ':' && isalpha(static_cast<unsigned char>(p[0]))) {
            depth = 0;  // "X:" is a drive: its root, never a directory to climb out of
        } else if (n > 0 && !(n == 1 && p[0] == '.')) {
            ++depth;
        }
        p = *end ? end + 1 : end;
    }
    return false;
}
