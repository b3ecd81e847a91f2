// trgstub.cpp - stands in for the target modules until they are built: no target can be linked,
// the target operations raise 1001 and the CiTrg exports fail with 0x600003E9.
#include "main.h"
#include "rc.h"
#include "trg.h"

// Presents a target model in which nothing is ever linked. The state queries return the constants
// that trg.h defines for that case, and reset, abort and table sending return without effect,
// while the remaining operations raise. The exports ignore their arguments and share
// NotImplemented, which reports a status before it raises.
static constexpr char kRcModule[] = "TRG";

void TrgReset() {}
char TrgTargetId() {
    return 0;
}
char TrgSubDevice() {
    return 0;
}
bool TrgIsLocal() {
    return false;
}
bool TrgIsLinked() {
    return false;
}
const char *TrgItlPath() {
    return "";
}
void TrgAbort() {}

void TrgList(int32_t, int32_t, uint32_t) {
    RC_RAISE(kMsgNotImplemented);
}
void TrgLink(char, char, int32_t, uint32_t) {
    RC_RAISE(kMsgNotImplemented);
}
void TrgUnlink(int32_t) {
    RC_RAISE(kMsgNotImplemented);
}
void TrgLoadItl(int32_t) {
    RC_RAISE(kMsgNotImplemented);
}
void TrgSendItl() {}
uint32_t TrgFreeSpace() {
    RC_RAISE(kMsgNotImplemented);
    // RC_RAISE does not come back here; the value only completes the function, so no caller can
    // take 0 for a full card.
    return 0;
}
int32_t TrgFileExists(const char *, uint32_t *) {
    RC_RAISE(kMsgNotImplemented);
    return 0;
}
void TrgDeleteFile(const char *) {
    RC_RAISE(kMsgNotImplemented);
}
PlatFile *TrgOpenFile(const char *, int32_t) {
    RC_RAISE(kMsgNotImplemented);
    return nullptr;
}
int32_t TrgWriteFile(PlatFile *, const void *, uint32_t) {
    RC_RAISE(kMsgNotImplemented);
    return 0;
}
void TrgCloseFile(PlatFile *) {
    RC_RAISE(kMsgNotImplemented);
}

namespace {
// begin is the status reported first, failure the number handed to MainCallFrame for a call that
// fails. CiTrgList passes 4009 and 4014, and the raised 1001 (0x3E9) comes out as the result
// 0x600003E9.
CiResult NotImplemented(uint32_t begin, uint32_t failure) {
    return MainCallFrame(kRcModule, failure, [&] {
        RC_STATUS(begin);
        RC_RAISE(kMsgNotImplemented);
    });
}
}  // namespace

CI_EXPORT CiResult CiTrgList(int32_t, int32_t, const char **, uint32_t) {
    return NotImplemented(4009, 4014);
}
CI_EXPORT CiResult CiTrgLink(char, char, int32_t, int32_t, uint32_t) {
    return NotImplemented(3018, 3024);
}
CI_EXPORT CiResult CiTrgUnlink(int32_t) {
    return NotImplemented(3025, 3027);
}
CI_EXPORT CiResult CiTrgGetInfo(char *, uint32_t *, int32_t *, int32_t *) {
    return NotImplemented(4006, 4008);
}
CI_EXPORT CiResult CiTrgChkUpdate(PackageHandle *, PackageHandle *, int32_t *) {
    return NotImplemented(3093, 3095);
}
CI_EXPORT CiResult CiTrgUpdate(void) {
    return NotImplemented(3028, 3030);
}
