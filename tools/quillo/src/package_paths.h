// package_paths.h - the package files named on the command line: files as given, directories
// expanded to the .tpk and .tpx files they hold.
#ifndef QUILLO_PACKAGE_PATHS_H
#define QUILLO_PACKAGE_PATHS_H

#include <string>
#include <vector>

namespace quillo {

// Longest package path the engine takes; it cuts longer ones, which would name another file.
inline constexpr std::size_t kMaxPackagePath = 259;

// Fills files with absolute paths in argument order (a directory's files sorted by name). Returns
// false with a reason for a missing source, a directory without package files, or a path the engine
// cannot take (too long, or holding a backslash, which the engine reads as a separator).
bool CollectPackageFiles(const std::vector<std::string> &sources, std::vector<std::string> &files,
                         std::string &problem);

// The same checks for one file path; returns the absolute path or an empty string with a reason.
std::string PackagePathForEngine(const std::string &path, std::string &problem);

// Each argument that is a directory stands for its package files; anything else stays as it is,
// for the engine to name what is wrong with it. A directory that cannot be read adds a problem.
std::vector<std::string> ExpandPackageArguments(const std::vector<std::string> &arguments,
                                                std::vector<std::string> &problems);

}  // namespace quillo

#endif  // QUILLO_PACKAGE_PATHS_H
