// fuzz_tpk_read.cpp - libFuzzer target: any bytes as a package file. The reader must refuse or
// accept without faults, leave nothing in the pool when it refuses, and never keep a destination
// path that leaves the target's root.
#include "fuzz_input_file.h"
#include "itm.h"
#include "rc.h"
#include "tpk.h"
#include "util.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path = FuzzInputFile(data, size, "input.tpk");
    if (path.empty())
        return 0;
    RcState *record = RcCurrent();
    RcClear(record);
    ItemNode *pkg = nullptr;
    bool failed = RcTry([&] { pkg = TpkRead(path.c_str()); });
    if (failed != (pkg == nullptr) || (failed && PkgNext(nullptr) != nullptr))
        abort();
    if (pkg && pkg->destPath) {
        ItemNode *item = pkg;
        do {
            if (UtilPathClimbs(item->destPath) || strlen(item->version) > 4)
                abort();
            item = item->nextItem;
        } while (item != pkg);
    }
    ItmClearPool();
    return 0;
}
