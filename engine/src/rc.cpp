// rc.cpp - the reporting record, the four reporting operations and the guard frames.
#include "rc.h"

#include "plat.h"

#include <atomic>
#include <charconv>
#include <cstring>

// Keeps the session's latest status and its first and most recent errors in an RcState, and turns
// errors into C++ unwinds. A status is stored first, so that the error raised after it can copy
// the status arguments into the root fields. Raises throw only while a guard is armed on the
// current record; arming and disarming save and restore the outer guard, so frames nest. Stop
// codes are atomics that wait for a stop check to raise them, and application callbacks hold an
// unwind back until they have returned.
static constexpr char kRcModule[] = "RC";

namespace {

RcState builtinRecord;
RcState *currentRecord = nullptr;
std::atomic<uint32_t> stopCode{0};
std::atomic<uint32_t> lastingStop{0};

// Depth of application callbacks on the stack, and whether a call made inside the innermost one
// asked to unwind the frame outside it.
int callbackDepth = 0;
bool outerUnwindPending = false;

// Cuts the text to capacity - 1 bytes and always terminates it, so capacity must be at least 1. A
// null source gives an empty text.
void CopyText(char *dst, size_t capacity, const char *src) {
    size_t n = src ? strnlen(src, capacity - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = 0;
}

// Leading decimal value: optional white space, optional sign, digits; wraps like 32-bit arithmetic.
int32_t LeadingNumber(const char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10u + static_cast<uint32_t>(*p++ - '0');
    // Negating in unsigned arithmetic keeps "-2147483648" well defined. "-12 KB" gives -12, and a
    // text without leading digits gives 0.
    return static_cast<int32_t>(negative ? 0u - value : value);
}

// Fills both forms of an argument: the text "12abc" also stores 12, and the number -5 also stores
// "-5". A given text takes precedence over the number. The text buffer must hold 256 bytes.
void SetArgument(char *text, int32_t *num, const char *given, int32_t number) {
    if (given) {
        CopyText(text, 256, given);
        *num = LeadingNumber(given);
    } else {
        *num = number;
        // Reported for every piece of every transfer, so without the cost of a format string.
        *std::to_chars(text, text + 255, number).ptr = 0;
    }
}

}  // namespace

RcState *RcBuiltin() {
    return &builtinRecord;
}

RcState *RcCurrent() {
    return currentRecord ? currentRecord : &builtinRecord;
}

void RcSetCurrent(RcState *record) {
    currentRecord = record ? record : &builtinRecord;
}

// Wipes the callback slots and the guard as well, which RcReset leaves alone.
void RcClear(RcState *record) {
    memset(record, 0, sizeof *record);
    RcReset(record);
}

void RcReset(RcState *r) {
    // A zero root code lets the next error become the root error again.
    r->rootCode = 0;
    r->rootModule[0] = 0;
    r->rootLine = 0;
    r->rootStatusCode = 0;
    r->rootStatusNum1 = r->rootStatusNum2 = 0;
    r->rootStatusText1[0] = r->rootStatusText2[0] = 0;
    r->recentCode = 0;
    r->recentModule[0] = 0;
    r->recentLine = 0;
    r->statusCode = 0;
    r->statusNum1 = r->statusNum2 = 0;
    r->statusText1[0] = r->statusText2[0] = 0;
    r->statusModule[0] = 0;
    r->statusLine = 0;
}

uint32_t RcStatus(RcState *r, uint32_t message, const char *module, int32_t line, const char *text1,
                  const char *text2, int32_t num1, int32_t num2, int32_t quiet) {
    uint32_t code = CI_STATUS_BASE | (message & CI_NUMBER_MASK);
    if (!r)
        return code;
    r->statusCode = code;
    SetArgument(r->statusText1, &r->statusNum1, text1, num1);
    SetArgument(r->statusText2, &r->statusNum2, text2, num2);
    CopyText(r->statusModule, sizeof r->statusModule, module);
    r->statusLine = line;
    // A quiet status is still stored, so a following error picks up its arguments; only the
    // callback is skipped.
    if (!quiet && r->onStatus)
        r->onStatus(r);
    return code;
}

uint32_t RcError(RcState *r, uint32_t message, const char *module, int32_t line) {
    uint32_t code;
    if (message != 0) {
        code = CI_ERROR_BASE | (message & CI_NUMBER_MASK);
    } else {
        // A platform failure without a code would read as success; report a general failure.
        code = PlatLastError() & ~0x20000000u;
        if (code == 0)
            code = kPlatGeneralFailure;
    }
    if (!r)
        return code;
    r->recentCode = code;
    r->recentLine = line;
    CopyText(r->recentModule, sizeof r->recentModule, module);
    RcCallbackSlot slot;
    // The first error since the last reset stays the root, together with the status current at
    // that moment. Later errors change only the recent fields.
    if (r->rootCode == 0) {
        r->rootCode = code;
        r->rootStatusCode = r->statusCode;
        r->rootStatusNum1 = r->statusNum1;
        r->rootStatusNum2 = r->statusNum2;
        memcpy(r->rootStatusText1, r->statusText1, sizeof r->rootStatusText1);
        memcpy(r->rootStatusText2, r->statusText2, sizeof r->rootStatusText2);
        memcpy(r->rootModule, r->recentModule, sizeof r->rootModule);
        r->rootLine = r->recentLine;
        slot = r->onRootError;
    } else {
        slot = r->onLaterError;
    }
    // Called last, so the callback sees a completely filled record.
    if (slot)
        slot(r);
    return code;
}

uint32_t RcReport(const char *module, int32_t line, bool quiet, uint32_t message, RcArg a1, RcArg a2) {
    return RcStatus(RcCurrent(), message, module, line, a1.text, a2.text, a1.num, a2.num, quiet ? 1 : 0);
}

uint32_t RcRecord(const char *module, int32_t line, uint32_t message) {
    return RcError(RcCurrent(), message, module, line);
}

void RcRaise(const char *module, int32_t line, uint32_t message) {
    RcState *r = RcCurrent();
    RcError(r, message, module, line);
    if (r->guardArmed)
        throw RcUnwind{};
}

void RcRaiseParam(const char *module, int32_t line, int32_t position) {
    // Must come before the raise, which copies the status into the root fields: position 3 ends up
    // there as the number 3 and the text "3".
    RcReport(module, line, true, kMsgInvalidParam, position);
    RcRaise(module, line, kMsgInvalidParam);
}

void RcRaiseWith(const char *module, int32_t line, uint32_t message, RcArg a1, RcArg a2) {
    RcReport(module, line, true, message, a1, a2);
    RcRaise(module, line, message);
}

void RcPropagate() {
    RcState *r = RcCurrent();
    // RcTry has already restored the outer frame's armed flag by the time RcGuard calls this, so
    // the outermost frame returns instead of throwing.
    if (r->rootCode != 0 && r->guardArmed)
        throw RcUnwind{};
}

uint32_t RcStopCode() {
    uint32_t code = stopCode.load(std::memory_order_relaxed);
    return code != 0 ? code : lastingStop.load(std::memory_order_relaxed);
}

void RcSetStop(uint32_t code) {
    stopCode.store(code, std::memory_order_relaxed);
}

void RcSetLastingStop(uint32_t code) {
    // Passing 0 clears only the lasting code; a code in stopCode stays until RcSetStop replaces
    // it.
    lastingStop.store(code, std::memory_order_relaxed);
    if (code != 0)
        stopCode.store(code, std::memory_order_relaxed);
}

void RcStopCheck(const char *module, int32_t line) {
    uint32_t code = RcStopCode();
    if (code == 0)
        return;
    // Raised once: a lasting stop has reached a call.
    uint32_t lasting = code;
    // Clears the lasting stop only if it equals the code being raised. With 1017 in stopCode and
    // 2029 lasting, 1017 is raised and 2029 stays pending.
    lastingStop.compare_exchange_strong(lasting, 0, std::memory_order_relaxed);
    RcRaise(module, line, code);
}

RcFrame RcArm(RcState *record, void *marker) {
    RcFrame frame{record, record->guard, record->guardArmed};
    record->guardArmed = 1;
    record->guard = marker;
    return frame;
}

void RcDisarm(const RcFrame &frame, bool failed) {
    // Uses the record saved in the frame, not the current one, so the record that was armed is the
    // one restored.
    frame.record->guard = frame.guard;
    frame.record->guardArmed = frame.armed;
    frame.record->failed = failed ? 1 : 0;
}

void RcReportForeign(bool memory) {
    if (memory) {
        RC_ERROR(kMsgMemoryFull);
    } else {
        // Replaces any leftover platform code, because RC_ERROR(0) reads the last error.
        PlatSetLastError(kPlatGeneralFailure);
        RC_ERROR(0);
    }
}

RcScratch::RcScratch() {
    RcState *r = RcCurrent();
    memcpy(&saved_, r, sizeof saved_);
    // Also disarms the guard, so a raise during the side report records its error and returns.
    RcClear(r);
    r->onRootError = saved_.onRootError;
    r->onLaterError = saved_.onLaterError;
    r->onStatus = saved_.onStatus;
}

RcScratch::~RcScratch() {
    // The same record must be current as at construction, since the saved copy is written to
    // whichever is current now.
    memcpy(RcCurrent(), &saved_, sizeof saved_);
}

void RcCallApp(CiCallback callback, uintptr_t user) {
    // Set aside so that a nested callback cannot consume or overwrite a request meant for an outer
    // one.
    bool outerPending = outerUnwindPending;
    outerUnwindPending = false;
    ++callbackDepth;
    callback(user);
    --callbackDepth;
    bool unwind = outerUnwindPending;
    outerUnwindPending = outerPending;
    if (unwind && RcCurrent()->guardArmed)
        throw RcUnwind{};
}

void RcRequestOuterUnwind() {
    // Inside a callback this only sets the flag and returns, so the caller must then return by
    // itself. Outside one it throws at once, without looking at guardArmed.
    if (callbackDepth > 0)
        outerUnwindPending = true;
    else
        throw RcUnwind{};
}
