// server_format.cpp - the texts of the server's directory listings.
#include "server_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zemko {

namespace {

// HeaderText tells the two kinds apart by these marks. They differ only in the third byte, so all
// four bytes have to be compared.
const uint8_t kFirstKind[4] = {0xD4, 0x41, 0xC1, 0x4F};
const uint8_t kSecondKind[4] = {0xD4, 0x41, 0xD6, 0x4F};

// Low byte first, whatever the host's byte order: 0x34, 0x12 gives 0x1234. Reading single bytes
// also lets `at` be unaligned.
uint16_t Word(const uint8_t *at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

// A text field up to its first 0 byte, at most `limit` characters.
std::string Field(const uint8_t *at, size_t limit) {
    size_t length = 0;
    while (length < limit && at[length] != 0) {
        ++length;
    }
    return std::string(reinterpret_cast<const char *>(at), length);
}

// Unlike Field, this does not stop at a 0 byte; the result is four characters long in every case.
std::string FourChars(const uint8_t *at) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        text += static_cast<char>(at[i]);
    }
    return text;
}

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) {
        return "";
    }
    // vsnprintf returns the length the whole text needed, not what it stored. A 600-character text
    // yields the 511 that fit before the terminator; without the clamp the copy would read past
    // the buffer.
    return std::string(buffer, std::min(static_cast<size_t>(length), sizeof buffer - 1));
}

}  // namespace

std::string MakerText(uint16_t maker) {
    static const char *const kMakers[10] = {"CRV", "TAV", "QLO", "ZMK", "ARN",
                                            "BLD", "CTX", "DYN", "ELM", "FNX"};
    if (maker < 10) {
        return kMakers[maker];
    }
    return std::to_string(maker);
}

std::string ListEntryText(const ListEntry &entry) {
    std::string text = Format("%-12s ", entry.name.c_str());
    // Both branches are ten characters wide for sizes up to nine digits, which keeps the time
    // column aligned.
    text += entry.isDir ? std::string("<DIR>     ") : Format("%9lu ", static_cast<unsigned long>(entry.size));
    struct tm local {};
    localtime_r(&entry.modified, &local);
    // Twelve-hour clock: hours 0 and 12 both leave 0 here and print as 12, with 'a' and 'p'; 13
    // prints as 1 with 'p'.
    int hour = local.tm_hour % 12;
    text += Format("%02d-%02d-%02d %2d:%02d%c", local.tm_mon + 1, local.tm_mday, local.tm_year % 100,
                   hour == 0 ? 12 : hour, local.tm_min, local.tm_hour < 12 ? 'a' : 'p');
    return text;
}

std::string AttributeText(const ListEntry &entry) {
    // Each flag owns a fixed position, so a hidden read-only file gives "----hr".
    char letters[7] = "------";
    if (entry.archive) {
        letters[0] = 'a';
    }
    if (entry.isDir) {
        letters[1] = 'd';
    }
    if (entry.system) {
        letters[3] = 's';
    }
    if (entry.hidden) {
        letters[4] = 'h';
    }
    if (entry.readOnly) {
        letters[5] = 'r';
    }
    return Format(" %s ", letters);
}

// The array reference fixes the length at 68 bytes, which the last reads, at offsets 66 and 67,
// just reach.
std::string HeaderText(const uint8_t (&header)[kFileHeaderBytes], bool longForm) {
    if (std::memcmp(header, kFirstKind, 4) == 0) {
        std::string text = Format(" %s %d.%d.%d.%d ", Field(header + 4, 37).c_str(), Word(header + 44),
                                  Word(header + 46), Word(header + 48), Word(header + 50));
        if (longForm) {
            // The 46 blanks equal the usual widths of ListEntryText (38) and AttributeText (8)
            // together.
            text += "\n\r" + Format("%46s%s", " ", FourChars(header + 62).c_str());
            text += "[" + MakerText(Word(header + 66)) + "]";
            text += " " + FourChars(header + 56);
            text += "[" + MakerText(Word(header + 60)) + "]";
            text += Format(" %d %d ", Word(header + 52), Word(header + 54));
        }
        return text;
    }
    // This kind gives the same text in both forms; `longForm` has no effect.
    if (std::memcmp(header, kSecondKind, 4) == 0) {
        return Format(" %s ", Field(header + 32, 36).c_str());
    }
    return "*NON_TAVO*";
}

}  // namespace zemko
