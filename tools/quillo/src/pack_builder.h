// pack_builder.h - turns a read manifest and its items' data into a package file image.
#ifndef QUILLO_PACK_BUILDER_H
#define QUILLO_PACK_BUILDER_H

#include "manifest.h"

#include <string>
#include <vector>

namespace quillo {

// data[i] holds the bytes of manifest.items[i] (empty for a reference item). Returns false with a
// reason when the image cannot be built.
bool BuildPackageImage(const Manifest &manifest, const std::vector<std::string> &data, bool tpx,
                       std::string &image, std::string &error);

}  // namespace quillo

#endif  // QUILLO_PACK_BUILDER_H
