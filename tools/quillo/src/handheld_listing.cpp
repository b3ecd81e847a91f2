// handheld_listing.cpp - handheld paths, listing lines, dates and local names.
#include "handheld_listing.h"

#include <cctype>
#include <cstdio>
#include <regex>

namespace quillo {

namespace {

// The cast matters because toupper is undefined for negative values, which a plain char holding a
// byte above 0x7F may be.
char Upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// The length test comes first, so path[1] is never read from a shorter path. "B:" alone already
// counts as naming a drive.
bool HasDrive(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

}  // namespace

std::string HandheldDate::Text() const {
    if (!Valid())
        return {};
    // 32 bytes hold the usual 16 characters with room to spare; snprintf would cut anything
    // longer.
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", year, month, day, hour, minute);
    return text;
}

// Packs the fields into one number so that a later date gives a larger key. The factors 13 and 32
// leave room for months 0 to 12 and days 0 to 31, so the key is good for ordering, but a
// difference is not always elapsed time: from January 31 23:59 to February 1 00:00 it grows by
// 1441, not 1.
int64_t HandheldDate::Key() const {
    return ((((static_cast<int64_t>(year) * 13 + month) * 32 + day) * 24 + hour) * 60) + minute;
}

std::optional<HandheldDate> HandheldDate::Parse(std::string_view text) {
    HandheldDate d;
    // sscanf needs a terminated string, which a string_view does not promise.
    const std::string s(text);
    // All five fields must be read. Year 0 is refused because Valid() uses it to mean that there
    // is no date.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d", &d.year, &d.month, &d.day, &d.hour, &d.minute) != 5 ||
        d.year == 0)
        return std::nullopt;
    return d;
}

std::vector<HandheldEntry> ParseListing(std::string_view text) {
    // name, size or <DIR>, MM-DD-YY, h:mm, a/p, the rest (attributes and header text).
    static const std::regex line(R"(^(.+?) +(\d+|<DIR>) +(\d\d)-(\d\d)-(\d\d) +(\d{1,2}):(\d\d)([ap])(.*)$)");
    std::vector<HandheldEntry> entries;
    std::size_t at = 0;
    // With <=, a text ending in a newline gets one more pass over an empty line, which the pattern
    // rejects. The step to end + 1 then moves past the size and ends the loop.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string one(text.substr(at, end - at));
        at = end + 1;
        while (!one.empty() && (one.back() == '\r' || one.back() == ';')) one.pop_back();
        std::smatch m;
        // The whole line has to fit the pattern, which is how header and prompt lines drop out.
        // The name group is lazy but may hold spaces, so it stretches until a size and a date
        // follow it.
        if (!std::regex_match(one, m, line))
            continue;
        HandheldEntry e;
        e.name = m[1].str();
        while (!e.name.empty() && e.name.back() == ' ') e.name.pop_back();
        if (e.name == "." || e.name == "..")
            continue;
        e.directory = m[2].str() == "<DIR>";
        if (!e.directory) {
            const unsigned long long size = std::stoull(m[2].str());
            // Sizes too big for the 32-bit field are held at its maximum: 5000000000 becomes
            // 4294967295.
            e.size = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
        }
        const int yy = std::stoi(m[5].str());
        // Two-digit years turn over at 80: 96 gives 1996, 05 gives 2005 and 79 gives 2079.
        e.date.year = yy < 80 ? 2000 + yy : 1900 + yy;
        e.date.month = std::stoi(m[3].str());
        e.date.day = std::stoi(m[4].str());
        // The remainder turns hour 12 into 0 before the afternoon's 12 is added: 12:30a gives 0,
        // 12:30p gives 12 and 7:52p gives 19.
        const int hour12 = std::stoi(m[6].str()) % 12;
        e.date.hour = hour12 + (m[8].str() == "p" ? 12 : 0);
        e.date.minute = std::stoi(m[7].str());
        const std::string rest = m[9].str();
        const std::size_t word = rest.find_first_not_of(' ');
        // The text after the time is taken as attributes only if its first six characters after
        // the spaces are all attribute letters or dashes. Other text leaves the field empty.
        if (word != std::string::npos && rest.size() >= word + 6) {
            const std::string letters = rest.substr(word, 6);
            if (letters.find_first_not_of("adxshr-") == std::string::npos)
                e.attributes = letters;
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<HandheldDrive> ParseDriveList(std::string_view text) {
    std::vector<HandheldDrive> drives;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        if (at + 2 > text.size())
            break;
        const char letter = Upper(text[at]);
        // The first thing that is not a letter and a colon ends the parse; drives found before it
        // are kept.
        if (letter < 'A' || letter > 'Z' || text[at + 1] != ':')
            break;
        HandheldDrive d;
        d.letter = letter;
        at += 2;
        if (at < text.size() && text[at] == '[') {
            // In "C:[DISK1] D:" the bracket is at 2 and its close at 8, so the label is the 5
            // characters from 3 and the scan resumes at 9. Without a closing bracket the rest of
            // the text becomes the label.
            const std::size_t close = text.find(']', at);
            const std::size_t stop = close == std::string_view::npos ? text.size() : close;
            d.label = std::string(text.substr(at + 1, stop - at - 1));
            at = close == std::string_view::npos ? text.size() : close + 1;
        }
        drives.push_back(std::move(d));
    }
    return drives;
}

// Runs of separators shrink to one, and only the drive letter changes case: "b:/apps//x" becomes
// "B:\apps\x". A trailing separator stays.
std::string NormaliseHandheldPath(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (c == '/')
            c = '\\';
        if (c == '\\' && !out.empty() && out.back() == '\\')
            continue;
        out.push_back(c);
    }
    if (HasDrive(out))
        out[0] = Upper(out[0]);
    return out;
}

// A path without a leading separator is placed at the drive's root: "APPS\X" with drive B gives
// "B:\APPS\X", and an empty path gives "B:\".
std::string WithDrive(const std::string &path, char drive) {
    if (drive == 0 || HasDrive(path))
        return path;
    if (!path.empty() && path[0] == '\\')
        return std::string(1, drive) + ":" + path;
    return std::string(1, drive) + ":\\" + path;
}

std::string JoinHandheld(const std::string &dir, const std::string &name) {
    if (dir.empty())
        return name;
    // A bare "B:" gains a separator, so joining it with X gives "B:\X", not the drive-relative
    // "B:X".
    if (dir.back() == '\\' || (dir.size() == 2 && dir[1] == ':'))
        return dir + (dir.back() == ':' ? "\\" : "") + name;
    return dir + "\\" + name;
}

// Cutting at the colon too makes "B:X" yield "X". A path ending in a separator yields an empty
// name.
std::string HandheldName(const std::string &path) {
    const std::size_t cut = path.find_last_of("\\:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string HandheldDir(const std::string &path) {
    const std::size_t cut = path.find_last_of("\\:");
    if (cut == std::string::npos)
        return {};
    // "B:X" has no separator to keep, so one is added and the directory becomes the root "B:\".
    if (path[cut] == ':')
        return path.substr(0, cut + 1) + "\\";
    // A root keeps its separator, unlike other directories: "B:\X" gives "B:\", while "B:\APPS\X"
    // gives "B:\APPS".
    if (cut == 0 || (cut == 2 && path[1] == ':'))
        return path.substr(0, cut + 1);  // a root: "\" or "B:\"
    return path.substr(0, cut);
}

bool HasWildcard(std::string_view name) {
    return name.find_first_of("*?") != std::string_view::npos;
}

bool ValidHandheldName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    // Reading bytes as unsigned keeps those above 0x7F from looking like control characters.
    for (unsigned char c : name)
        if (c < 0x20 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

// Compares byte by byte through Upper, so names of different lengths can never match.
bool SameHandheldName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i]))
            return false;
    return true;
}

std::optional<std::string> LocalNameFor(const std::string &name, bool &mapped) {
    mapped = false;
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    std::string out = name;
    for (char &c : out) {
        if (c == '/' || c == '\0') {
            c = '_';
            mapped = true;
        }
    }
    constexpr std::size_t kMax = 255;  // bytes in a Linux file name
    if (out.size() > kMax) {
        // An extension is kept only when it takes at most 16 bytes with its dot. A 300-byte name
        // ending in ".app" keeps its first 251 bytes plus those 4, making 255; with a longer
        // extension the name is simply cut at 255.
        const std::size_t dot = out.find_last_of('.');
        std::string ext = dot != std::string::npos && out.size() - dot <= 16 ? out.substr(dot) : "";
        out = out.substr(0, kMax - ext.size()) + ext;
        mapped = true;
    }
    return out;
}

}  // namespace quillo
