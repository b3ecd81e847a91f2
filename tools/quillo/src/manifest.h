// manifest.h - the package manifest read by "quillo pack".
//
// A manifest is a small INI-like text. Lines are "key = value"; lines starting with '#' or ';' and
// blank lines are ignored; keys ignore letter case. The top holds the package, each [item] section
// one item, in package order:
//
//     title = Chess                   (required, at most 31 characters)
//     description = The game of kings (optional, at most 254 characters)
//     format = tpx                    (optional: tpk or tpx; else taken from the output's extension)
//
//     [item]
//     source = bin/chess.app          (the file whose bytes the item carries; relative to the
//                                      manifest's own directory)
//     destination = \APPS\CHESS.APP   (required: path on the target, at most 258 characters)
//     version = 1.0                   (at most 4 characters; default 1.0)
//     reference = no                  (yes: the package names the item but carries no data, so it
//                                      has no source)
//
// No value may hold a TAB; a package file cannot carry one.
#ifndef QUILLO_MANIFEST_H
#define QUILLO_MANIFEST_H

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

struct ManifestItem {
    std::string source;  // as written in the manifest; empty for a reference item
    std::string destination;
    std::string version = "1.0";
    bool reference = false;
    int line = 0;  // line of its [item] header, for messages
};

enum class PackageKind { Unspecified, Tpk, Tpx };

struct Manifest {
    std::string title;
    std::string description;
    PackageKind kind = PackageKind::Unspecified;
    std::vector<ManifestItem> items;
};

// A manifest that cannot be used; what() reads "<name>:<line>: <reason>".
class ManifestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses manifest text; name is used in messages only.
Manifest ParseManifest(std::string_view text, const std::string &name);

// The short description of the format shown by "quillo pack --help".
const char *ManifestFormatHelp();

}  // namespace quillo

#endif  // QUILLO_MANIFEST_H
