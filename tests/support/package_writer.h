// package_writer.h - package files for tests, written with tpkwriter: a title and its items, each
// installed below the target's root.
#ifndef QUILLO_TESTS_PACKAGE_WRITER_H
#define QUILLO_TESTS_PACKAGE_WRITER_H

#include "tpkwriter.h"

#include <string>
#include <vector>

namespace quillotest {

struct PackageItem {
    std::string destination;  // below the target's root, e.g. "APPS\\X.APP"
    std::string version;
    std::string data;
};

// Writes the package file at `path`; false with `error` set when it could not be written.
inline bool WritePackage(const std::string &path, const std::string &title,
                         const std::vector<PackageItem> &items, std::string *error = nullptr) {
    quillo::TpkPackage package;
    package.title = title;
    package.description = "Test package " + title;
    for (const PackageItem &item : items) {
        quillo::TpkItem entry;
        entry.destPath = "C:\\" + item.destination;
        entry.version = item.version;
        entry.data = item.data;
        package.items.push_back(entry);
    }
    std::string ignored;
    return quillo::WriteTpk(path, package, {}, error ? error : &ignored);
}

}  // namespace quillotest

#endif  // QUILLO_TESTS_PACKAGE_WRITER_H
