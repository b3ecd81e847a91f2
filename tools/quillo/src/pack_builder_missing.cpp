// pack_builder_missing.cpp - stands in for the package builder in a build without the package
// writer library.
#include "pack_builder.h"

namespace quillo {

bool BuildPackageImage(const Manifest &, const std::vector<std::string> &, bool, std::string &, std::string &error)
{
    error = "this quillo was built without the package writer";
    return false;
}

} // namespace quillo
