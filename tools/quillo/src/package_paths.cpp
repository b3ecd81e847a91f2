// package_paths.cpp - expansion and checks of package file arguments.
#include "package_paths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace quillo {

namespace fs = std::filesystem;

namespace {

// Turns command-line arguments into the absolute package paths handed to the engine.
// PackagePathForEngine is the check that files collected by CollectPackageFiles must pass, whether
// named directly or found in a directory, where IsPackageName picks them by extension in any
// letter case. CollectPackageFiles gives up at the first problem, while ExpandPackageArguments
// calls it for one directory at a time, so a bad directory adds a problem and the rest are still
// expanded.
bool IsPackageName(const fs::path &p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".tpk" || ext == ".tpx";
}

}  // namespace

std::string PackagePathForEngine(const std::string &path, std::string &problem) {
    std::error_code ec;
    // Normalizing works on the text alone: "/a/b/../x.tpk" becomes "/a/x.tpk" without a look at
    // the disk.
    const std::string absolute = fs::absolute(path, ec).lexically_normal().string();
    if (ec) {
        problem = path + ": " + ec.message();
        return {};
    }
    if (absolute.find('\\') != std::string::npos) {
        problem = path + ": a package path must not contain a backslash";
        return {};
    }
    // Measured on the absolute path, so a short relative name can fail in a deep directory. 259
    // characters pass, 260 do not.
    if (absolute.size() > kMaxPackagePath) {
        problem = path + ": the path is longer than " + std::to_string(kMaxPackagePath) + " characters";
        return {};
    }
    return absolute;
}

bool CollectPackageFiles(const std::vector<std::string> &sources, std::vector<std::string> &files,
                         std::string &problem) {
    files.clear();
    for (const auto &source : sources) {
        std::error_code ec;
        const fs::file_status st = fs::status(source, ec);
        if (fs::is_directory(st)) {
            std::vector<std::string> found;
            // Looks at the directory's own entries only; subdirectories are not entered.
            for (const auto &entry : fs::directory_iterator(source, ec)) {
                if (entry.is_regular_file(ec) && IsPackageName(entry.path()))
                    found.push_back(entry.path().string());
            }
            if (ec) {
                problem = source + ": " + ec.message();
                return false;
            }
            if (found.empty()) {
                problem = source + ": no .tpk or .tpx files in this directory";
                return false;
            }
            // Directory iteration has no defined order, so sorting makes the result repeatable.
            std::sort(found.begin(), found.end());
            for (const auto &f : found) {
                const std::string p = PackagePathForEngine(f, problem);
                // An empty path means failure, with problem already set. Paths added before it
                // stay in files.
                if (p.empty())
                    return false;
                files.push_back(p);
            }
        } else if (fs::exists(st)) {
            const std::string p = PackagePathForEngine(source, problem);
            if (p.empty())
                return false;
            files.push_back(p);
        } else {
            problem = source + ": no such file or directory";
            return false;
        }
    }
    return true;
}

std::vector<std::string> ExpandPackageArguments(const std::vector<std::string> &arguments,
                                                std::vector<std::string> &problems) {
    std::vector<std::string> expanded;
    for (const auto &argument : arguments) {
        std::error_code ec;
        // A missing path, or one whose status cannot be read, is not a directory here and is
        // passed on unchanged.
        if (!fs::is_directory(argument, ec)) {
            expanded.push_back(argument);
            continue;
        }
        std::vector<std::string> found;
        std::string problem;
        if (!CollectPackageFiles({argument}, found, problem))
            problems.push_back(problem);
        // Runs after a failure too, so files collected before the problem are kept.
        expanded.insert(expanded.end(), found.begin(), found.end());
    }
    return expanded;
}

}  // namespace quillo
