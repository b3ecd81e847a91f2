// rc.h - result codes, the reporting record and the raise-and-guard protocol (module "RC").
//
// What this module offers the others:
// - RcClear, RcReset, RcStatus, RcError on an RcState, and RcCurrent(): the session's current record.
// - RC_STATUS / RC_QUIET / RC_ERROR / RC_RAISE: report at this file's module (kRcModule) and line.
//   Arguments are RcArg: a text (const char *, std::string) or a number; a char is refused on
//   purpose (pass RcChar(c) for a one-character text).
// - RcRaise: record an error and, while a guard is armed, unwind to it (throws RcUnwind).
// - RcTry(body) / RcGuard(body, cleanup): a guard frame. RcTry runs the body and says whether it
//   was unwound; RcGuard also runs the clean-up on failure and propagates to the outer frame.
// - RcScratch: a side report on a scratch record (saves the record, clears it keeping the callback
//   slots, and puts the saved record back when it goes out of scope).
// - RcStopCode / RcSetStop / RC_STOP_CHECK: the session's pending stop.
// - RcCallApp: calls an application callback so that no unwind passes through it.
// Every source file that reports defines `static constexpr char kRcModule[] = "XXX";` first.
#ifndef CORINSTL_RC_H
#define CORINSTL_RC_H

#include <corinstl.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>

// Message numbers used by more than one module.
enum : uint32_t {
    kMsgInvalidParam = 1000,
    kMsgNotImplemented = 1001,
    kMsgMemoryFull = 1002,
    kMsgNotInitialized = 1003,
    kMsgAlreadyInitialized = 1004,
    kMsgInvalidTpk = 1008,
    kMsgLocalNotAvailable = 1039,
    kMsgAborted = 2029,
};

// Windows code used when a platform call failed without leaving a code (ERROR_GEN_FAILURE).
constexpr uint32_t kPlatGeneralFailure = 31;

// The one exception type of the engine: thrown by a raise, caught by the nearest guard frame.
struct RcUnwind {};

// One argument of a status report: either a text or a number.
struct RcArg {
    const char *text = nullptr;
    int32_t num = 0;
    RcArg() = default;
    RcArg(const char *t) : text(t) {}
    RcArg(const std::string &t) : text(t.c_str()) {}
    RcArg(int32_t n) : num(n) {}
    RcArg(uint32_t n) : num(static_cast<int32_t>(n)) {}
    RcArg(char) = delete;  // a char is almost always meant as a one-letter text
};

// A one-character text argument, e.g. a drive letter.
struct RcChar {
    char buf[2];
    explicit RcChar(char c) : buf{c, 0} {}
    operator RcArg() const { return RcArg(static_cast<const char *>(buf)); }
};

RcState *RcCurrent();
void RcSetCurrent(RcState *record);  // null selects the built-in record
RcState *RcBuiltin();

void RcClear(RcState *record);
void RcReset(RcState *record);
uint32_t RcStatus(RcState *record, uint32_t message, const char *module, int32_t line, const char *text1,
                  const char *text2, int32_t num1, int32_t num2, int32_t quiet);
uint32_t RcError(RcState *record, uint32_t message, const char *module, int32_t line);

// Report helpers on the current record.
uint32_t RcReport(const char *module, int32_t line, bool quiet, uint32_t message, RcArg a1 = {},
                  RcArg a2 = {});
uint32_t RcRecord(const char *module, int32_t line, uint32_t message);
// Records the error and unwinds when a guard is armed; returns only when none is.
void RcRaise(const char *module, int32_t line, uint32_t message);
// Quiet 1000 with the parameter position, then raise 1000.
void RcRaiseParam(const char *module, int32_t line, int32_t position);
// Quiet status with the message's arguments, then raise the message.
void RcRaiseWith(const char *module, int32_t line, uint32_t message, RcArg a1 = {}, RcArg a2 = {});
// Unwind without a new report when an error is recorded and an outer guard is armed.
void RcPropagate();

#define RC_STATUS(...) RcReport(kRcModule, __LINE__, false, __VA_ARGS__)
#define RC_QUIET(...) RcReport(kRcModule, __LINE__, true, __VA_ARGS__)
#define RC_ERROR(msg) RcRecord(kRcModule, __LINE__, (msg))
#define RC_RAISE(msg) RcRaise(kRcModule, __LINE__, (msg))
#define RC_RAISE_WITH(...) RcRaiseWith(kRcModule, __LINE__, __VA_ARGS__)
#define RC_RAISE_PARAM(pos) RcRaiseParam(kRcModule, __LINE__, (pos))
#define RC_STOP_CHECK() RcStopCheck(kRcModule, __LINE__)

// Pending stop of the session: 0, or the message number to raise at the next stop check. Written
// by the link library's reader thread too, hence atomic inside.
uint32_t RcStopCode();
void RcSetStop(uint32_t code);
void RcStopCheck(const char *module, int32_t line);
// A stop that comes from outside the calls (the handheld ended the session on the reader thread):
// it stays pending until a stop check has raised it, even past the end of the call it arrived in,
// whose stop is cleared when it returns. 0 clears it.
void RcSetLastingStop(uint32_t code);

// Guard frame internals: arm saves the outer guard, disarm puts it back and sets `failed`.
struct RcFrame {
    RcState *record;
    void *guard;
    int32_t armed;
};
RcFrame RcArm(RcState *record, void *marker);
void RcDisarm(const RcFrame &frame, bool failed);
// Turns a foreign exception caught by a guard into an engine error (1002 for memory).
void RcReportForeign(bool memory);

// Runs body inside a guard frame. Returns true when the body was unwound.
template <class Body>
bool RcTry(Body &&body) {
    RcState *record = RcCurrent();
    int marker = 0;
    RcFrame frame = RcArm(record, &marker);
    int outcome = 0;  // 0 ok, 1 unwound, 2 out of memory, 3 other exception
    try {
        body();
    } catch (const RcUnwind &) {
        outcome = 1;
    } catch (const std::bad_alloc &) {
        outcome = 2;
    } catch (...) {
        outcome = 3;
    }
    RcDisarm(frame, outcome != 0);
    if (outcome >= 2)
        RcReportForeign(outcome == 2);
    return outcome != 0;
}

// A complete guard frame: body, clean-up when it was unwound, then propagation to the outer frame.
template <class Body, class Cleanup>
bool RcGuard(Body &&body, Cleanup &&cleanup) {
    bool failed = RcTry(body);
    if (failed)
        cleanup();
    RcPropagate();
    return failed;
}

template <class Body>
bool RcGuard(Body &&body) {
    return RcGuard(body, [] {});
}

// Side report on a scratch record: the constructor saves and clears the record (keeping the
// callback slots, disarming the guard), the destructor puts the saved record back.
class RcScratch {
  public:
    RcScratch();
    ~RcScratch();
    RcScratch(const RcScratch &) = delete;
    RcScratch &operator=(const RcScratch &) = delete;
    const RcState &saved() const { return saved_; }

  private:
    RcState saved_;
};

// Calls an application callback. An engine call made from inside the callback cannot unwind
// through it; when such a call asks to unwind the outer frame (RcRequestOuterUnwind), the unwind
// happens here, after the callback has returned.
void RcCallApp(CiCallback callback, uintptr_t user);
void RcRequestOuterUnwind();

#endif
