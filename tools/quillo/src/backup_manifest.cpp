// backup_manifest.cpp - backup manifest lines.
#include "backup_manifest.h"

#include <cctype>
#include <sstream>

namespace quillo {

namespace {

// Turns a backup manifest into tab-separated text and back. ManifestHeader and ManifestLine each
// give one line with its newline; ParseManifest splits such lines at the tabs and tells a
// directory from a file by the first field together with the number of fields. FileIndex then lets
// a caller look a file up by its path whatever the letter case.
constexpr const char *kSignature = "QUILLO-BACKUP";

// Keeps empty fields, so the count is one more than the number of tabs: "a", tab, tab, "b" gives
// three fields, and an empty line gives one.
std::vector<std::string> Fields(const std::string &line) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos)
            return out;
        at = tab + 1;
    }
}

}  // namespace

std::string UpperPath(std::string path) {
    for (auto &c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return path;
}

// The pointers lead into entries, so the index holds only while that vector is left unchanged. Of
// two paths that differ only in case, the later entry wins.
std::map<std::string, const ManifestEntry *> BackupManifest::FileIndex() const {
    std::map<std::string, const ManifestEntry *> index;
    for (const auto &e : entries)
        if (!e.directory)
            index[UpperPath(e.path)] = &e;
    return index;
}

std::string ManifestHeader(const std::string &port, const std::string &started) {
    return std::string(kSignature) + "\t1\t" + port + "\t" + started + "\n";
}

std::string ManifestLine(const ManifestEntry &e) {
    if (e.directory)
        return "DIR\t" + e.path + "\t" + e.local + "\n";
    return "FILE\t" + e.path + "\t" + std::to_string(e.size) + "\t" + e.date.Text() + "\t" + e.sha256 + "\t" +
           e.local + "\n";
}

bool ParseManifest(const std::string &text, BackupManifest &manifest) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line))
        return false;
    auto header = Fields(line);
    if (header.size() < 2 || header[0] != kSignature)
        return false;
    manifest.port = header.size() > 2 ? header[2] : "";
    manifest.started = header.size() > 3 ? header[3] : "";
    while (std::getline(in, line)) {
        const auto f = Fields(line);
        ManifestEntry e;
        if (f.size() == 3 && f[0] == "DIR") {
            e.directory = true;
            e.path = f[1];
            e.local = f[2];
        } else if (f.size() == 6 && f[0] == "FILE") {
            e.path = f[1];
            try {
                const unsigned long long size = std::stoull(f[2]);
                // A size that does not fit the 32-bit field drops the whole line rather than being
                // cut short.
                if (size > UINT32_MAX)
                    continue;
                e.size = static_cast<uint32_t>(size);
            } catch (...) {
                continue;
            }
            // An unreadable date does not cost the entry; it keeps the default date.
            const auto date = HandheldDate::Parse(f[3]);
            if (date)
                e.date = *date;
            e.sha256 = f[4];
            e.local = f[5];
        } else {
            continue;  // a line cut by an interruption, or of a later version
        }
        manifest.entries.push_back(std::move(e));
    }
    return true;
}

}  // namespace quillo
