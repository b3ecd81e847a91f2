// pack_builder.cpp - package file images from a manifest, through the project's package writer.
#include "pack_builder.h"

#include "tpkwriter.h"

namespace quillo {

bool BuildPackageImage(const Manifest &manifest, const std::vector<std::string> &data, bool tpx,
                       std::string &image, std::string &error) {
    if (data.size() != manifest.items.size()) {
        error = "internal: item data does not match the manifest";
        return false;
    }
    TpkPackage package;
    package.title = manifest.title;
    package.description = manifest.description;
    package.tpx = tpx;
    for (std::size_t i = 0; i < manifest.items.size(); ++i) {
        const ManifestItem &m = manifest.items[i];
        TpkItem item;
        item.destPath = m.destination;
        item.version = m.version;
        item.reference = m.reference;
        if (!m.reference) {
            item.data = data[i];
            // The file keeps the name the item was taken from; only its being non-empty matters.
            item.sourcePath = m.source;
        }
        package.items.push_back(std::move(item));
    }
    const TpkImage built = BuildTpk(package);
    image.assign(built.bytes.begin(), built.bytes.end());
    return true;
}

}  // namespace quillo
