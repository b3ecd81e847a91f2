// itl.cpp - reads and writes the install table.
#include "itl.h"

#include "itm.h"
#include "rc.h"

static constexpr char kRcModule[] = "ITL";

void ItlRead(const char *path) {
    RC_STATUS(3037, path);
    RC_RAISE(kMsgNotImplemented);
}

void ItlWrite(const char *path) {
    RC_STATUS(3041, path);
    RC_RAISE(kMsgNotImplemented);
}

void ItlUnlinkAll() {
    PkgDeleteWhere(1, 1, 1);
}
