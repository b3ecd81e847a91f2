// tpk.cpp - reads package files into linked packages.
#include "tpk.h"

#include "rc.h"
#include "util.h"

static constexpr char kRcModule[] = "TPK";

ItemNode *TpkRead(const char *path) {
    RC_STATUS(3034, path);
    PlatFile *file = PlatOpen(path, 0, 0);
    if (!file)
        LclCheckFailure();
    PlatClose(file);
    RC_RAISE(kMsgNotImplemented);
    return nullptr;
}

void TpkReadItems(PlatFile *, ItemNode *, uint32_t) {
    RC_RAISE(kMsgNotImplemented);
}

void TpkUnlinkAll() {
    PkgDeleteWhere(0, 1, 1);
}
