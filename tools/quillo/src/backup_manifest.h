// backup_manifest.h - the manifest of a handheld backup: one tab-separated line per directory and
// per file (handheld path, size, the handheld's date, SHA-256 of what arrived, where it lies in
// the backup). "MANIFEST" marks a complete backup; "MANIFEST.partial" grows while one runs, so a
// cut backup says what it holds and the next run completes it.
#ifndef QUILLO_BACKUP_MANIFEST_H
#define QUILLO_BACKUP_MANIFEST_H

#include "handheld_listing.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillo {

inline constexpr const char *kManifestName = "MANIFEST";
inline constexpr const char *kPartialManifestName = "MANIFEST.partial";

struct ManifestEntry {
    bool directory = false;
    std::string path;  // on the handheld, "C:\APPS\X.APP"
    uint32_t size = 0;
    HandheldDate date;
    std::string sha256;
    std::string local;  // below the backup's folder, '/'-separated: "C/APPS/X.APP"
};

struct BackupManifest {
    std::string port;     // "COM2"
    std::string started;  // "2026-12-18 23:45:00"
    std::vector<ManifestEntry> entries;

    // The file entries by upper-cased handheld path.
    std::map<std::string, const ManifestEntry *> FileIndex() const;
};

std::string ManifestHeader(const std::string &port, const std::string &started);
std::string ManifestLine(const ManifestEntry &e);
// Reads a manifest's text; lines it does not know are passed over. False when the header is
// missing.
bool ParseManifest(const std::string &text, BackupManifest &manifest);
std::string UpperPath(std::string path);

}  // namespace quillo

#endif  // QUILLO_BACKUP_MANIFEST_H
