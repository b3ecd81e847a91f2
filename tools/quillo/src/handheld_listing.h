// handheld_listing.h - the handheld's side of the file commands: its paths ("B:\APPS\X"), the
// lines of its directory and drive listings, its minute-resolution file dates, and the names its
// files may take on this computer.
#ifndef QUILLO_HANDHELD_LISTING_H
#define QUILLO_HANDHELD_LISTING_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

// A file date as a listing gives it: local time, to the minute.
struct HandheldDate {
    int year = 0;  // four digits
    int month = 0, day = 0, hour = 0, minute = 0;

    bool Valid() const { return year != 0; }
    // "1996-08-14 07:52"; empty when not valid.
    std::string Text() const;
    // Minutes since the year 0, for comparing two dates.
    int64_t Key() const;
    static std::optional<HandheldDate> Parse(std::string_view text);  // the Text() form
};

struct HandheldEntry {
    std::string name;
    bool directory = false;
    uint32_t size = 0;
    HandheldDate date;
    std::string attributes;  // "a-----" etc. in the medium listing, else empty
};

// The entries of a listing text (ZemkoListDir's result): one line per entry, the header and prompt
// lines and the "." and ".." entries left out.
std::vector<HandheldEntry> ParseListing(std::string_view text);

// The letters of a drive listing ("C:[DISK1] D:[No_volume_found]"), with their labels.
struct HandheldDrive {
    char letter = 0;
    std::string label;
};
std::vector<HandheldDrive> ParseDriveList(std::string_view text);

// Paths in the handheld's own form: '\' separators, an optional "X:" drive. '/' is taken as '\'.
std::string NormaliseHandheldPath(std::string_view path);
// "X:" prefixed where the path names no drive and a default drive is given (0: none).
std::string WithDrive(const std::string &path, char drive);
// Joins a directory ("B:\", "B:\APPS", "" for the current directory) and a name.
std::string JoinHandheld(const std::string &dir, const std::string &name);
// The part after the last '\' (or the drive's ':'), and the directory before it.
std::string HandheldName(const std::string &path);
std::string HandheldDir(const std::string &path);
bool HasWildcard(std::string_view name);
// A name the handheld can take: not empty, no '\' '/' ':' '*' '?' '"' '<' '>' '|' or control
// character, at most 255 characters.
bool ValidHandheldName(std::string_view name);
// Case-insensitive equality, as the handheld's file system compares names.
bool SameHandheldName(std::string_view a, std::string_view b);

// The name a handheld file takes on this computer. "." and ".." and empty names cannot be written
// here (nullopt); a name longer than Linux allows is cut, keeping its extension; any '/' or NUL
// becomes '_'. mapped tells whether the result differs from the name.
std::optional<std::string> LocalNameFor(const std::string &name, bool &mapped);

}  // namespace quillo

#endif  // QUILLO_HANDHELD_LISTING_H
