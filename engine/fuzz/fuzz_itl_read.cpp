// fuzz_itl_read.cpp - libFuzzer target: any bytes as an install table. Whatever the reader keeps
// must survive a write and a second read unchanged (the repair of a damaged table relies on it).
#include "fuzz_input_file.h"
#include "itl.h"
#include "itm.h"
#include "rc.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The installed packages as text, in sorted order: the ring puts packages read from a table in
// another order than the table's (the first stays first, the others follow newest first), so each
// rewrite may change the order but never the contents.
std::string Describe() {
    std::vector<std::string> packages;
    for (ItemNode *pkg = PkgNext(nullptr); pkg; pkg = PkgNext(pkg)) {
        if (!pkg->destPath)
            continue;
        std::string text = std::string(pkg->package->title) + (pkg->package->complete ? "+" : "-") + "\n";
        ItemNode *item = pkg;
        do {
            text += std::string(" ") + item->destPath + "|" + item->version + "|" +
                    (item->isRef ? "1" : "0") + "\n";
            item = item->nextItem;
        } while (item != pkg);
        packages.push_back(text);
    }
    std::sort(packages.begin(), packages.end());
    std::string out;
    for (const std::string &text : packages) out += text;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path = FuzzInputFile(data, size, "INSTALL.ITL");
    if (path.empty())
        return 0;
    RcState *record = RcCurrent();
    RcClear(record);
    RcTry([&] { ItlRead(path.c_str()); });
    if (ItmInstalledCount() != ItmCountInstalled())
        abort();
    std::string first = Describe();
    std::string copy = path + ".copy";
    RcClear(record);
    if (RcTry([&] { ItlWrite(copy.c_str()); }))
        abort();
    ItlUnlinkAll();
    RcClear(record);
    // Packages whose line said partial would be checked against a target; none is linked, so
    // such a table may fail here. Only a clean read is compared.
    bool failed = RcTry([&] { ItlRead(copy.c_str()); });
    if (!failed && Describe() != first)
        abort();
    ItlUnlinkAll();
    return 0;
}
