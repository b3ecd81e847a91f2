// main.cpp - the session and the exports: session, callbacks, detail getters, the package
// functions and the target functions.
#include "main.h"

#include "itl.h"
#include "itm.h"
#include "plat.h"
#include "rc.h"
#include "rem.h"
#include "tpk.h"
#include "trg.h"
#include "util.h"

#include <cstring>

// Holds the process's single engine session and carries out the exported calls on it. Most exports
// pass a body to MainCallFrame, which resets the current record, runs the body under a guard and
// hands over to MainFinishFrame, so a raise deep in another module comes back as the record's
// rootCode. CiInit builds the session, the callbacks and the temporary directory; CiExit takes
// them down in an order that keeps status messages flowing until the end. The detail getters and
// CiAbort work without the frame, because resetting the record would wipe what they report or
// disturb the call they interrupt.
static constexpr char kRcModule[] = "MAIN";

namespace {

// CiInit replaces this object as a whole, while CiExit only clears sessionOpen. The stored
// callbacks therefore outlive the session, and the forwarders have to test the flag before using
// them.
MainSessionState session;

// Adapts the record's error hooks, which pass the record, to the application's callback, which
// gets its own user value. A record may still carry this hook after CiExit; the sessionOpen test
// keeps it silent then.
void ErrorForwarder(RcState *) {
    if (session.sessionOpen && session.errorCallback)
        RcCallApp(session.errorCallback, session.errorUser);
}

void StatusForwarder(RcState *) {
    if (session.sessionOpen && session.statusCallback)
        RcCallApp(session.statusCallback, session.statusUser);
}

// Output parameters of the exports are optional: a null pointer means the caller does not want the
// value.
template <class T>
void Put(T *out, T value) {
    if (out)
        *out = value;
}

// Cuts a code down to its number, or gives 0 when the code is not of the wanted kind. That lets a
// getter fill several outputs from one code, leaving 0 in those that do not apply.
uint32_t NumberIf(uint32_t code, bool take) {
    return take ? code & CI_NUMBER_MASK : 0;
}

// The length test comes first because an empty text has no last character to look at.
bool EndsWithSeparator(const char *text) {
    size_t n = strlen(text);
    return n > 0 && (text[n - 1] == '\\' || text[n - 1] == '/');
}

// Works on the 260-byte tempDir. With 258 characters the separator lands at index 258 and the
// terminator at 259, the last byte; with 259 there is no room and the text stays as it is. An
// empty text also stays empty, since a lone separator would name the root directory.
void AppendSeparator(char *dir) {
    size_t n = strlen(dir);
    if (n > 0 && n < 259 && !EndsWithSeparator(dir)) {
        dir[n] = '\\';
        dir[n + 1] = 0;
    }
}

// Tries three sources in turn: the caller's directory, a new private one, the current directory.
// ownTempDir is set for the private one alone, and that flag decides whether DropTempDir deletes
// the tree, so a directory the application named is left in place.
void PickTempDir(const char *given) {
    if (given) {
        // strncpy writes no terminator when the source has 259 characters or more, hence the
        // explicit one in the last byte.
        strncpy(session.tempDir, given, 259);
        session.tempDir[259] = 0;
        UtilSlashes(session.tempDir);
        AppendSeparator(session.tempDir);
        return;
    }
    if (PlatTempPath(session.tempDir, sizeof session.tempDir)) {
        session.ownTempDir = true;
        return;
    }
    // With no current directory either, tempDir becomes empty, AppendSeparator leaves it so, and
    // PlatSetTempRoot then sets no root.
    if (!PlatGetCwd(session.tempDir, sizeof session.tempDir))
        session.tempDir[0] = 0;
    AppendSeparator(session.tempDir);
}

// The temporary files live beneath a handle on their directory, like the files of a card.
void ChooseTempDir(const char *given) {
    // The directory must be settled first, because the platform layer takes its root from the
    // finished text.
    PickTempDir(given);
    PlatSetTempRoot(session.tempDir);
}

// Can be called repeatedly: the flag is cleared after the first removal, so CiExit followed by the
// janitor deletes nothing twice. The tree is removed while the temporary root is still set, and
// only then is the root's handle given up.
void DropTempDir() {
    if (session.ownTempDir && session.tempDir[0])
        PlatRemoveTree(session.tempDir);
    session.ownTempDir = false;
    PlatSetTempRoot(nullptr);
}

// A process that ends without CiExit still leaves no private temporary directory behind.
struct TempDirJanitor {
    // Runs when static objects are destroyed. After a normal CiExit ownTempDir is already false
    // and only the root is reset once more.
    ~TempDirJanitor() { DropTempDir(); }
} janitor;

// Asks the frame outside the application's callback to unwind; without a callback in between
// there is nothing an export may unwind.
void UnwindOuterFrame() {
    // The request itself may raise RcUnwind; it is swallowed here so that the exception does not
    // leave the export and enter the application's code.
    try {
        RcRequestOuterUnwind();
    } catch (const RcUnwind &) {
    }
}

}  // namespace

MainSessionState &MainSession() {
    return session;
}

// Second half of every call frame. The undo and the failure status run only when the body was
// unwound, and wasArmed tells whether a guard already existed when the export was entered, which
// means the call came from inside a callback.
CiResult MainFinishFrame(const char *module, uint32_t failureStatus, bool failed, bool wasArmed,
                         void (*undo)(void *), void *undoContext) {
    RcState *record = RcCurrent();
    bool unwindOuter = false;
    // With an outer guard armed (a call from inside a callback) a raise here would cross the
    // application's callback; it is caught and handed to the callback's caller instead.
    try {
        // The undo runs before the failure status is reported and inside the same try, so a raise
        // from either is caught below. A failureStatus of 0 means that the export has no failure
        // message.
        if (failed) {
            undo(undoContext);
            if (failureStatus)
                RcReport(module, __LINE__, false, failureStatus);
        }
    } catch (const RcUnwind &) {
        unwindOuter = true;
    } catch (const std::bad_alloc &) {
        RcReportForeign(true);
    } catch (...) {
        RcReportForeign(false);
    }
    // The stop code belongs to the call that just ended; left in place, it would also stop the
    // next export.
    RcSetStop(0);
    // rootCode is read after the undo and the reports, so an error they recorded is part of the
    // result.
    CiResult code = record->rootCode;
    // A nested call that succeeded lets the outer call go on. One that failed, or whose reporting
    // raised, asks the outer call to unwind as well.
    if ((code != 0 && wasArmed) || unwindOuter)
        UnwindOuterFrame();
    return code;
}

// ---- Session ----------------------------------------------------------------------------------

CI_EXPORT CiResult CiInit(uint32_t baud, int32_t robustOff, const char *tempDir, RcState *record,
                          CiCallback errorCallback, uintptr_t errorUser, CiCallback statusCallback,
                          uintptr_t statusUser) {
    // A second CiInit leaves the open session untouched. It only records the error, on the current
    // record and not on the one passed in.
    if (session.sessionOpen) {
        RcState *current = RcCurrent();
        RcReset(current);
        bool wasArmed = current->guardArmed != 0;
        // The raise has no guard of its own: called from inside a callback it unwinds the outer
        // call, once the callback has returned.
        bool unwindOuter = wasArmed;
        try {
            RC_STATUS(3000);
            RcError(current, kMsgAlreadyInitialized, kRcModule, __LINE__);
        } catch (const RcUnwind &) {
            unwindOuter = true;
        }
        if (unwindOuter)
            UnwindOuterFrame();
        return current->rootCode;
    }
    // Has to come before the session is overwritten: the assignment below clears tempDir and
    // ownTempDir, and a leftover private directory could no longer be found.
    DropTempDir();
    session = MainSessionState{};
    RcSetStop(0);
    RcSetLastingStop(0);
    PlatReloadDrives();
    TrgReset();
    ItmClearPool();
    // The record is chosen before MainCallFrame starts, because the frame fetches RcCurrent() once
    // at its beginning and uses that record for the guard. Without a record from the caller the
    // built-in one serves.
    if (record) {
        RcSetCurrent(record);
        RcReset(record);
    } else {
        RcSetCurrent(nullptr);
        RcClear(RcBuiltin());
    }
    return MainCallFrame(kRcModule, 3002, [&] {
        RcState *r = RcCurrent();
        // The callbacks are installed before the first status is reported, so that the application
        // also hears the messages of CiInit itself.
        if (statusCallback) {
            session.statusCallback = statusCallback;
            session.statusUser = statusUser;
            r->onStatus = StatusForwarder;
        }
        if (errorCallback) {
            session.errorCallback = errorCallback;
            session.errorUser = errorUser;
            // The first error and the later ones go through the same forwarder; the application
            // tells them apart with the detail getters.
            r->onRootError = r->onLaterError = ErrorForwarder;
        }
        // Set ahead of status 3000, because the forwarders drop everything while the flag is 0.
        session.sessionOpen = 1;
        RC_STATUS(3000);
        if (statusCallback)
            RC_STATUS(4000);
        if (errorCallback)
            RC_STATUS(4002);
        session.defaultBaud = RemChooseRate(baud, true);
        session.robustOff = robustOff;
        ChooseTempDir(tempDir);
        RC_STATUS(3001);
    });
}

// Takes things down in order: the target link first, since it was given tempDir through
// LinkSettings, then the packages, then the temporary directory.
CI_EXPORT CiResult CiExit(int32_t final) {
    return MainCallFrame(kRcModule, 3005, [&] {
        RC_STATUS(3003);
        if (!session.sessionOpen)
            RC_RAISE(kMsgNotInitialized);
        if (TrgIsLinked())
            TrgUnlink(final);
        TpkUnlinkAll();
        DropTempDir();
        RC_STATUS(3004);
        // Cleared last so that status 3004 still reaches the callback.
        session.sessionOpen = 0;
    });
}

// Meant to be called while another export is running, for instance from its status callback. It
// has no call frame, since a frame would reset the running call's record and clear the stop code
// on its way out. The running call meets the stop at its next stop check.
CI_EXPORT CiResult CiAbort(void) {
    RcSetStop(kMsgAborted);
    TrgAbort();
    return 0;
}

// One callback can serve errors, status or both; a kind whose flag is 0 keeps what it had. A null
// callback with the flag set removes the hook. The status is reported after the change, so 4000
// already goes to the new callback while 4001 finds no status hook any more.
CI_EXPORT CiResult CiRegClbkRc(CiCallback callback, int32_t asError, uintptr_t errorUser, int32_t asStatus,
                               uintptr_t statusUser) {
    return MainCallFrame(kRcModule, 4005, [&] {
        RcState *r = RcCurrent();
        if (asStatus) {
            session.statusCallback = callback;
            session.statusUser = statusUser;
            r->onStatus = callback ? StatusForwarder : nullptr;
            RC_STATUS(callback ? 4000 : 4001);
        }
        if (asError) {
            session.errorCallback = callback;
            session.errorUser = errorUser;
            r->onRootError = r->onLaterError = callback ? ErrorForwarder : nullptr;
            RC_STATUS(callback ? 4002 : 4003);
        }
        RC_STATUS(4004);
    });
}

// Reads the record without a call frame, so asking for details does not erase them. The texts and
// the module name are handed out as pointers and not copied here.
CI_EXPORT CiResult CiGetRootErrDetail(uint32_t *errorNumber, uint32_t *platformCode, uint32_t *statusNumber,
                                      const char **text1, const char **text2, const char **module,
                                      int32_t *line) {
    const RcState *r = RcCurrent();
    Put(errorNumber, NumberIf(r->rootCode, CI_IS_ENGINE_ERROR(r->rootCode)));
    // Codes with bit 0x20000000 clear count as platform codes. A rootCode of 0 passes this test
    // too, but its number is 0 anyway.
    Put(platformCode, NumberIf(r->rootCode, (r->rootCode & 0x20000000u) == 0));
    // The status kept with the root error only means something once there is such an error, hence
    // the extra test on rootCode.
    Put(statusNumber, NumberIf(r->rootStatusCode, r->rootCode != 0 && CI_IS_STATUS(r->rootStatusCode)));
    Put(text1, static_cast<const char *>(r->rootStatusText1));
    Put(text2, static_cast<const char *>(r->rootStatusText2));
    Put(module, static_cast<const char *>(r->rootModule));
    Put(line, r->rootLine);
    return 0;
}

// Pairs the most recent error code with the record's current status, the same fields
// CiGetStatDetail reads, and not with the status that held at the first error.
CI_EXPORT CiResult CiGetRcntErrDetail(uint32_t *errorNumber, uint32_t *platformCode, uint32_t *statusNumber,
                                      const char **text1, const char **text2, const char **module,
                                      int32_t *line) {
    const RcState *r = RcCurrent();
    Put(errorNumber, NumberIf(r->recentCode, CI_IS_ENGINE_ERROR(r->recentCode)));
    Put(platformCode, NumberIf(r->recentCode, (r->recentCode & 0x20000000u) == 0));
    Put(statusNumber, NumberIf(r->statusCode, CI_IS_STATUS(r->statusCode)));
    Put(text1, static_cast<const char *>(r->statusText1));
    Put(text2, static_cast<const char *>(r->statusText2));
    Put(module, static_cast<const char *>(r->statusModule));
    Put(line, r->statusLine);
    return 0;
}

CI_EXPORT CiResult CiGetStatDetail(uint32_t *statusNumber, const char **text1, const char **text2,
                                   const char **module, int32_t *line) {
    const RcState *r = RcCurrent();
    Put(statusNumber, NumberIf(r->statusCode, CI_IS_STATUS(r->statusCode)));
    Put(text1, static_cast<const char *>(r->statusText1));
    Put(text2, static_cast<const char *>(r->statusText2));
    Put(module, static_cast<const char *>(r->statusModule));
    Put(line, r->statusLine);
    return 0;
}

// ---- Packages ---------------------------------------------------------------------------------

CI_EXPORT CiResult CiPkgLink(const char *path, PackageHandle *handle) {
    return MainCallFrame(kRcModule, 3008, [&] {
        RC_STATUS(3006, path);
        if (!path)
            RC_RAISE_PARAM(1);
        // Works on a copy because UtilSlashes changes the text in place and the caller's path is
        // const. At most 259 characters are taken over.
        char buffer[260];
        strncpy(buffer, path, 259);
        buffer[259] = 0;
        UtilSlashes(buffer);
        ItemNode *pkg = TpkRead(buffer);
        Put(handle, ItmHandle(pkg));
        RC_STATUS(3007);
    });
}

// A null handle is not an error here: it unlinks all packages. For a single package the title is
// reported before PkgDelete, while the node can still be read.
CI_EXPORT CiResult CiPkgUnlink(PackageHandle handle) {
    return MainCallFrame(kRcModule, 3011, [&] {
        if (!handle) {
            RC_STATUS(3080);
            TpkUnlinkAll();
        } else {
            ItemNode *pkg = ItmNode(handle);
            RC_STATUS(3009, pkg->package->title);
            PkgDelete(pkg);
        }
        RC_STATUS(3010);
    });
}

// The cursor is input and output: null starts at the first package, a handle continues behind it.
// Passing the result back in walks through the matching packages one by one.
CI_EXPORT CiResult CiPkgEnum(int32_t installed, int32_t linked, int32_t included, int32_t excluded,
                             PackageHandle *cursor) {
    PackageHandle start = cursor ? *cursor : nullptr;
    return MainCallFrame(kRcModule, 0, [&] {
        if (!cursor)
            RC_RAISE_PARAM(5);
        // A pair of flags that are both 0 does not filter at all. With installed = 1 and the other
        // three 0, the walk stops at the next installed package whether it is included or not.
        bool anyKind = !installed && !linked, anyInclusion = !included && !excluded;
        ItemNode *pkg = start ? PkgNext(ItmNode(start)) : PkgNext(nullptr);
        for (; pkg; pkg = PkgNext(pkg)) {
            bool isInstalled = ItmIsInstalled(pkg);
            bool kind = anyKind || (installed && isInstalled) || (linked && !isInstalled);
            bool inclusion =
                anyInclusion || (included && pkg->package->included) || (excluded && !pkg->package->included);
            if (kind && inclusion)
                break;
        }
        *cursor = ItmHandle(pkg);
    });
}

CI_EXPORT CiResult CiPkgGetInfo(PackageHandle handle, const char **title, const char **description,
                                const char **sourcePath, int32_t *onTarget, int32_t *partial, uint32_t *size,
                                uint16_t *itemCount, int32_t *included, int32_t *isInstalled) {
    // Run as the frame's undo, so that a title or size stored before a raise is not left standing
    // beside an error code.
    auto clear = [&] {
        Put(title, static_cast<const char *>(nullptr));
        Put(sourcePath, static_cast<const char *>(nullptr));
        Put(onTarget, 0);
        Put(partial, 0);
        Put(size, 0u);
        Put(itemCount, static_cast<uint16_t>(0));
        Put(included, 0);
        Put(isInstalled, 0);
    };
    return MainCallFrame(
        kRcModule, 0,
        [&] {
            if (!handle)
                RC_RAISE_PARAM(1);
            // Moves from the given node to the package's first item, so a handle on another item
            // of the same package gives the same answers.
            ItemNode *pkg = ItmNode(handle)->package->firstItem;
            PackageInfo *info = pkg->package;
            Put(title, static_cast<const char *>(info->title));
            Put(description, static_cast<const char *>(info->description));
            Put(sourcePath, static_cast<const char *>(info->sourcePath));
            Put(included, info->included);
            bool installedKind = ItmIsInstalled(pkg);
            Put(isInstalled, installedKind ? 1 : 0);
            // The search for an installed counterpart is made only if the caller wants its result.
            // An installed package is its own match; partial is 1 when there is a match and it is
            // not complete.
            if (onTarget || partial) {
                ItemNode *match = installedKind ? pkg : PkgFindInstalledMatch(pkg);
                Put(onTarget, match ? 1 : 0);
                Put(partial, match && !match->package->complete ? 1 : 0);
            }
            if (size || itemCount) {
                uint32_t total = 0, count = 0;
                if (pkg->destPath) {
                    // The items form a ring through nextItem, so the loop ends on coming back to
                    // pkg and not on null. A first item without a destPath leaves both totals at
                    // 0.
                    ItemNode *item = pkg;
                    do {
                        if (installedKind && !item->statusKnown)
                            ItemStatus(item, 0);
                        total += item->size;
                        ++count;
                        item = item->nextItem;
                    } while (item != pkg);
                }
                Put(size, total);
                Put(itemCount, static_cast<uint16_t>(count));
            }
        },
        clear);
}

CI_EXPORT CiResult CiPkgInclude(PackageHandle handle, int32_t include) {
    return MainCallFrame(kRcModule, include ? 3014 : 3017, [&] {
        // The empty name lets the opening status go out for a null handle too, before the
        // parameter check raises.
        const char *name = handle ? ItmNode(handle)->package->title : "";
        RC_STATUS(include ? 3012 : 3015, name);
        if (!handle)
            RC_RAISE_PARAM(1);
        PkgSetIncluded(ItmNode(handle), include);
        RC_STATUS(include ? 3013 : 3016);
    });
}

CI_EXPORT CiResult CiPkgGetData(PackageHandle handle, uint32_t *value) {
    return MainCallFrame(kRcModule, 3092, [&] {
        RC_STATUS(3090);
        if (!session.sessionOpen)
            RC_RAISE(kMsgNotInitialized);
        if (!handle)
            RC_RAISE_PARAM(1);
        if (!value)
            RC_RAISE_PARAM(2);
        *value = ItmNode(handle)->package->userData;
        // A stop noticed here fails the call although the value has already been stored.
        RC_STOP_CHECK();
        RC_STATUS(3091);
    });
}

CI_EXPORT CiResult CiPkgGetVersion(PackageHandle handle, const char **version) {
    return MainCallFrame(kRcModule, 3098, [&] {
        RC_STATUS(3096);
        if (!session.sessionOpen)
            RC_RAISE(kMsgNotInitialized);
        if (!handle)
            RC_RAISE_PARAM(1);
        if (!version)
            RC_RAISE_PARAM(2);
        *version = ItmHighestVersion(ItmNode(handle));
        RC_STATUS(3097);
    });
}

CI_EXPORT CiResult CiPkgSetData(PackageHandle handle, uint32_t value) {
    return MainCallFrame(kRcModule, 3089, [&] {
        RC_STATUS(3087);
        if (!session.sessionOpen)
            RC_RAISE(kMsgNotInitialized);
        if (!handle)
            RC_RAISE_PARAM(1);
        ItmNode(handle)->package->userData = value;
        // As in CiPkgGetData, the stop check comes after the work: the new value stays even if the
        // call reports a stop.
        RC_STOP_CHECK();
        RC_STATUS(3088);
    });
}

// ---- Targets ----------------------------------------------------------------------------------------

namespace {

// Knows capitals only, so callers pass the character through Upper first.
bool IsLetter(char c) {
    return c >= 'A' && c <= 'Z';
}
// '0' is left out: numbered targets run from '1' to '9'.
bool IsDigit(char c) {
    return c >= '1' && c <= '9';
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsLinkedIncluded(ItemNode *pkg) {
    return !ItmIsInstalled(pkg) && pkg->package->included;
}
bool IsInstalledIncluded(ItemNode *pkg) {
    return ItmIsInstalled(pkg) && pkg->package->included;
}

// A handle handed back by the application must still name a package of the pool.
bool InPool(ItemNode *pkg) {
    // Compares addresses without looking into pkg, which is what allows a handle to an already
    // deleted package to be tested.
    for (ItemNode *p = PkgNext(nullptr); p; p = PkgNext(p))
        if (p == pkg)
            return true;
    return false;
}

// What the handheld takes from the session.
RemSession LinkSettings() {
    return RemSession{session.defaultBaud, session.robustOff, session.tempDir};
}

// Saturates instead of wrapping: 2500000000 becomes 2147483647.
int32_t ClampToInt32(int64_t value) {
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

CI_EXPORT CiResult CiTrgList(int32_t remote, int32_t drives, const char **list, uint32_t baud) {
    return MainCallFrame(kRcModule, 4014, [&] {
        RC_STATUS(4009);
        // The drives flag is a refinement of the remote list and has no meaning without it.
        if (!remote && drives)
            RC_RAISE_PARAM(2);
        if (!list)
            RC_RAISE_PARAM(3);
        TrgList(remote, drives, baud, LinkSettings());
        *list = TrgListBuffer(remote, drives);
        RC_STATUS(4013);
    });
}

// A failure anywhere in the body ends in TrgUnlinkAfterFailure, so the caller is not left with a
// half-made link.
CI_EXPORT CiResult CiTrgLink(char target, char sub, int32_t verify, int32_t repair, uint32_t baud) {
    return MainCallFrame(
        kRcModule, 3024,
        [&] {
            RC_STATUS(3018);
            // Target 0 stands for the target that is current now, which makes relinking possible
            // without knowing its name.
            if (target == 0)
                target = TrgTargetId();
            target = Upper(target);
            sub = Upper(sub);
            if (!IsLetter(target) && !IsDigit(target))
                RC_RAISE_PARAM(1);
            // A digit takes either no sub-device or a letter, a letter takes none at all: '1' with
            // 'a' becomes '1' with 'A' and passes, 'C' with 'A' raises 1007.
            if (IsDigit(target) && sub != 0 && !IsLetter(sub))
                RC_RAISE_PARAM(2);
            if (IsLetter(target) && sub != 0)
                RC_RAISE(1007);
            // Linking the same target again drops only what ItlUnlinkAll covers; a different
            // target that is still linked is given up completely first.
            if (TrgTargetId() == target)
                ItlUnlinkAll();
            else if (TrgIsLinked())
                TrgUnlink(0);
            RC_STOP_CHECK();
            TrgLink(target, sub, repair, baud, LinkSettings());
            if (verify) {
                RC_STATUS(3022);
                // Asks for the status of every item that has a destination. The stop check inside
                // the loop lets an abort end a long verification between two items.
                for (ItemNode *item = ItemNext(1, 1, nullptr); item; item = ItemNext(1, 0, item)) {
                    RC_STOP_CHECK();
                    if (item->destPath)
                        ItemStatus(item, 0);
                }
            }
            RC_STATUS(3023);
        },
        [] { TrgUnlinkAfterFailure(); });
}

CI_EXPORT CiResult CiTrgUnlink(int32_t final) {
    return MainCallFrame(kRcModule, 3027, [&] {
        RC_STATUS(3025);
        TrgUnlink(final);
        RC_STATUS(3026);
    });
}

CI_EXPORT CiResult CiTrgGetInfo(char *id, uint32_t *free, int32_t *freeAfter, int32_t *required) {
    return MainCallFrame(kRcModule, 4008, [&] {
        RC_STATUS(4006);
        bool linked = TrgIsLinked();
        // A local target is named by its own id, a remote one by its sub-device, and 0 says that
        // nothing is linked.
        if (id)
            *id = TrgIsLocal() ? TrgTargetId() : (linked ? TrgSubDevice() : 0);
        uint32_t freeBytes = 0;
        int32_t need = 0;
        // Free space and space demand are worked out only when an output depends on them. The
        // demand is also available without a link, the free space is not.
        if (linked && (free || freeAfter))
            freeBytes = TrgFreeSpace();
        if (required || (linked && freeAfter))
            need = UpdSpaceDelta();
        if (free)
            *free = freeBytes;
        if (required)
            *required = need;
        // Subtracts in 64 bits, as freeBytes is unsigned and would wrap below zero. With 500 bytes
        // free and 2000 needed the result is -1500; 3000000000 free and 500000000 needed is
        // clamped to 2147483647.
        if (freeAfter)
            *freeAfter = linked ? ClampToInt32(static_cast<int64_t>(freeBytes) - need) : 0;
        RC_STATUS(4007);
    });
}

// Finds the next pair of a linked and an installed package with the same title, both included. The
// two handles are also the position: null in both starts the search, the last pair continues it,
// and null in both on return says there are no more pairs.
CI_EXPORT CiResult CiTrgChkUpdate(PackageHandle *linkedOut, PackageHandle *installedOut, int32_t *result) {
    return MainCallFrame(kRcModule, 3095, [&] {
        ItemNode *linked = linkedOut ? ItmNode(*linkedOut) : nullptr;
        ItemNode *installed = installedOut ? ItmNode(*installedOut) : nullptr;
        RC_STATUS(3093);
        if (!linkedOut)
            RC_RAISE_PARAM(1);
        if (!installedOut)
            RC_RAISE_PARAM(2);
        if (!result)
            RC_RAISE_PARAM(3);
        // Handles that no longer name a package (deleted since the last call) restart nothing:
        // they are refused like any other bad handle.
        if (linked && !InPool(linked))
            RC_RAISE_PARAM(1);
        if (installed && !InPool(installed))
            RC_RAISE_PARAM(2);
        if (linked)
            linked = linked->package->firstItem;
        // An installed handle counts only together with a linked one. A linked handle alone makes
        // the search go on with the package after it.
        installed = linked && installed ? installed->package->firstItem : nullptr;
        // If linked package A matches installed X and Y, successive calls give (A, X) and (A, Y).
        // The next search behind Y finds nothing, so installed turns null and the loop moves on to
        // the package after A.
        for (;;) {
            if (!installed) {
                linked = PkgNext(linked);
                if (!linked)
                    break;
            }
            if (!IsLinkedIncluded(linked)) {
                installed = nullptr;
                continue;
            }
            // Continues behind the last match and skips packages of that title that are not
            // installed or not included.
            do installed = PkgFindByTitle(linked->package->title, installed, linked);
            while (installed && !IsInstalledIncluded(installed));
            if (installed)
                break;
        }
        if (linked) {
            *result = UpdComparePackages(linked, installed);
            *linkedOut = ItmHandle(linked);
            *installedOut = ItmHandle(installed);
        } else {
            *linkedOut = nullptr;
            *installedOut = nullptr;
        }
        RC_STOP_CHECK();
        RC_STATUS(3094);
    });
}

CI_EXPORT CiResult CiTrgUpdate(void) {
    return MainCallFrame(kRcModule, 3030, [&] {
        RC_STATUS(3028);
        UpdRun();
        // An abort that arrives during the last step of the update is still reported as a failure,
        // before the success status.
        RC_STOP_CHECK();
        RC_STATUS(3029);
    });
}
