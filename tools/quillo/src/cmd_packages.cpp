// cmd_packages.cpp - "quillo info" (what a package file holds, or the engine's verdict on a bad
// one) and "quillo pack" (a package file built from a manifest).
#include "commands.h"
#include "engine_session.h"
#include "json_commands.h"
#include "manifest.h"
#include "pack_builder.h"
#include "package_items.h"
#include "package_paths.h"
#include "printable.h"
#include "sizes.h"

#include "corinstl.h"

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillo {

namespace fs = std::filesystem;

namespace {

// Reads in binary, so bytes arrive unchanged. An empty file counts as read: inserting nothing sets
// the fail bit of s, not of in, and data ends up empty.
bool ReadFile(const fs::path &path, std::string &data) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    data = s.str();
    return !in.bad();
}

// Writes beside the target and renames into place, so a failed pack leaves no cut file.
bool WriteFileAtomically(const fs::path &path, const std::string &data, std::string &error) {
    // For "kit.tpk" this is "kit.tpk.part" in the same directory, which keeps the rename within
    // one file system.
    const fs::path temporary = path.string() + ".part";
    {
        // Streams give no reason for a failure, so errno is used for it; clearing it first keeps
        // an older, unrelated error out of the message.
        errno = 0;
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        // The flush belongs to the test because buffered data may fail to reach the file only
        // then, and such a failure must be seen before the rename.
        if (!out || !out.write(data.data(), static_cast<std::streamsize>(data.size())) || !out.flush()) {
            error = "cannot write " + temporary.string();
            if (errno != 0)
                error += std::string(": ") + std::strerror(errno);
            // The message is already built, so closing and removing may change errno without harm.
            out.close();
            std::remove(temporary.c_str());
            return false;
        }
    }
    std::error_code ec;
    // The block above has closed the stream by now. An existing file at path is replaced by the
    // rename.
    fs::rename(temporary, path, ec);
    if (ec) {
        error = "cannot rename " + temporary.string() + " to " + path.string() + ": " + ec.message();
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// Returns the extension with its dot, so "Kit.TPX" gives ".tpx", and an empty string when there is
// none. The cast to unsigned char is needed because std::tolower is undefined for negative values.
std::string LowerExtension(const fs::path &p) {
    std::string ext = p.extension().string();
    for (auto &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Prints what the file holds; false when not every item's data is in it, or an item's destination
// would leave the target's root.
bool PrintPackage(Console &console, const std::string &file, PackageHandle handle) {
    std::ostream &out = console.out;
    const char *title = nullptr, *description = nullptr;
    uint32_t size = 0;
    uint16_t count = 0;
    CiPkgGetInfo(handle, &title, &description, nullptr, nullptr, nullptr, &size, &count, nullptr, nullptr);
    const PackageItems items = ReadPackageItems(file);
    out << "File:        " << file << "\n";
    // Text from the package passes through Printable before it reaches the terminal, and a null
    // title or description is shown as empty.
    out << "Title:       " << Printable(title ? title : "") << "\n";
    out << "Description: " << Printable(description ? description : "") << "\n";
    if (!items.signature.empty())
        out << "Format:      " << Printable(items.signature) << " version " << items.formatVersion << "\n";
    out << "Items:       " << count << ", " << SizeText(size) << "\n";
    for (const auto &item : items.items) {
        out << "  " << Printable(item.destination) << "  version " << Printable(item.version);
        if (item.reference)
            out << "  reference";
        else
            out << "  " << SizeText(item.size);
        out << "\n";
    }
    // Tested after the listing, so the items that could be read are shown before the complaint.
    if (!items.problem.empty()) {
        console.err << "quillo info: " << file << ": " << Printable(items.problem) << "\n";
        return false;
    }
    // The engine's count is checked against the items actually read: with a count of 5 and 3 items
    // found, the message says that the list ends after 3 of 5.
    if (!items.complete || items.items.size() != count) {
        console.err << "quillo info: " << file << ": the item list ends after " << items.items.size()
                    << " of " << count << " items\n";
        return false;
    }
    return true;
}

}  // namespace

// Goes on to the next file after a failure. In the loop std::max keeps the numerically largest
// exit code, so a later and lower code cannot hide an earlier one.
int RunInfo(Console &console, const GlobalOptions &global, const std::vector<std::string> &files) {
    if (global.json)
        return RunInfoJson(console, global, files);
    EngineSession session(console);
    if (!session.Check(session.Open(global.baud, global.plain)))
        return kExitFailure;
    int exit = kExitOk;
    bool first = true;
    std::vector<std::string> problems;
    const std::vector<std::string> expanded = ExpandPackageArguments(files, problems);
    for (const auto &problem : problems) {
        console.err << "quillo info: " << problem << "\n";
        exit = kExitFailure;
    }
    for (const auto &file : expanded) {
        std::string problem;
        const std::string path = PackagePathForEngine(file, problem);
        if (path.empty()) {
            console.err << "quillo info: " << problem << "\n";
            exit = std::max(exit, static_cast<int>(kExitUsage));
            continue;
        }
        // A missing file is an argument error, as for install.
        std::error_code ec;
        // The overload with an error code does not throw; a path that cannot be examined gives
        // false and is treated as missing.
        if (!fs::exists(path, ec)) {
            console.err << "quillo info: " << file << ": no such file or directory\n";
            exit = std::max(exit, static_cast<int>(kExitUsage));
            continue;
        }
        PackageHandle handle = nullptr;
        session.NoteHostPath(path);
        if (!session.Check(CiPkgLink(path.c_str(), &handle))) {
            // The engine's message has been given by Check; reading the file directly may add what
            // is wrong with its contents.
            if (const PackageItems items = ReadPackageItems(path); !items.problem.empty())
                console.err << path << ": " << Printable(items.problem) << "\n";
            exit = std::max(exit, static_cast<int>(kExitFailure));
            continue;
        }
        // The blank line separates packages that were printed. Files skipped above do not clear
        // first, so they leave no gap in the output.
        if (!first)
            console.out << "\n";
        first = false;
        if (!PrintPackage(console, path, handle))
            exit = std::max(exit, static_cast<int>(kExitFailure));
        session.Check(CiPkgUnlink(handle));
    }
    return exit;
}

// Everything that can fail on the input side, from the manifest to the last item, is done before
// the output is touched, so a bad manifest leaves an existing package as it was.
int RunPack(Console &console, const GlobalOptions &, const PackOptions &options) {
    std::string text;
    if (!ReadFile(options.manifest, text)) {
        console.err << "quillo pack: cannot read " << options.manifest << "\n";
        return kExitFailure;
    }
    Manifest manifest;
    try {
        manifest = ParseManifest(text, options.manifest);
    } catch (const ManifestError &e) {
        console.err << "quillo pack: " << e.what() << "\n";
        return kExitFailure;
    }

    const std::string ext = LowerExtension(options.output);
    bool tpx;
    // A format named in the manifest wins over the extension: with kind Tpx an output called
    // "kit.tpk" is still built as tpx. The extension decides only when the manifest says nothing.
    if (manifest.kind != PackageKind::Unspecified) {
        tpx = manifest.kind == PackageKind::Tpx;
    } else if (ext == ".tpk" || ext == ".tpx") {
        tpx = ext == ".tpx";
    } else {
        console.err << "quillo pack: " << options.output
                    << ": name the output .tpk or .tpx, or say format = tpk or tpx in the manifest\n";
        return kExitUsage;
    }

    // Item sources are relative to the manifest's own directory.
    const fs::path base = fs::path(options.manifest).parent_path();
    // Runs parallel to manifest.items by index. A reference item keeps its slot as an empty
    // string, so later entries do not shift.
    std::vector<std::string> data(manifest.items.size());
    for (std::size_t i = 0; i < manifest.items.size(); ++i) {
        const ManifestItem &item = manifest.items[i];
        // Comes before the test for references, so their destinations are checked too. An empty
        // result means that there is no problem.
        if (const std::string bad = DestinationProblem(item.destination); !bad.empty()) {
            console.err << "quillo pack: " << options.manifest << ":" << item.line << ": " << bad << "\n";
            return kExitFailure;
        }
        if (item.reference)
            continue;
        // With the manifest "kits/a.txt" the source "bin/x" becomes "kits/bin/x". A manifest named
        // without a directory has an empty base, and the source is then relative to the current
        // directory.
        const fs::path source =
            fs::path(item.source).is_absolute() ? fs::path(item.source) : base / item.source;
        if (!ReadFile(source, data[i])) {
            console.err << "quillo pack: " << options.manifest << ":" << item.line << ": cannot read "
                        << source.string() << "\n";
            return kExitFailure;
        }
        // The largest item accepted is 4294967295 bytes; one byte more is refused.
        if (data[i].size() > UINT32_MAX) {
            console.err << "quillo pack: " << source.string() << " is larger than a package item can be\n";
            return kExitFailure;
        }
    }

    std::string image, error;
    // Writing is tried only when the image was built, so error holds the message of the step that
    // failed.
    if (!BuildPackageImage(manifest, data, tpx, image, error) ||
        !WriteFileAtomically(options.output, image, error)) {
        console.err << "quillo pack: " << error << "\n";
        return kExitFailure;
    }
    console.out << "Wrote " << options.output << ": '" << Printable(manifest.title) << "', "
                << manifest.items.size() << (manifest.items.size() == 1 ? " item, " : " items, ")
                << SizeText(static_cast<long long>(image.size()), false) << "\n";
    return kExitOk;
}

}  // namespace quillo
