/* corinstl.h - public interface of the Quillo installer engine (libcorinstl.so).
 *
 * The engine links package files, reads and writes a target's install table and installs and
 * removes packages on a memory card in a card drive of the PC or on the handheld over a serial
 * line. Every call returns a CiResult; details of failures and steps are read back through the
 * detail getters, normally from inside the registered callbacks. Single-threaded: call it from one
 * thread only. */
#ifndef CORINSTL_H
#define CORINSTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(CORINSTL_BUILDING)
#define CI_EXPORT __attribute__((visibility("default")))
#else
#define CI_EXPORT
#endif

/* 0 = success; 0x60000000 | n = engine error n; 0x20000000 | n = status report n (never
 * returned); bit 29 clear = platform error code (Windows numbering). */
typedef uint32_t CiResult;

#define CI_OK 0u
#define CI_ERROR_BASE 0x60000000u
#define CI_STATUS_BASE 0x20000000u
#define CI_NUMBER_MASK 0x1FFFFFFFu
#define CI_IS_ENGINE_ERROR(code) (((code)&0x60000000u) == 0x60000000u)
#define CI_IS_STATUS(code) (((code)&0x60000000u) == 0x20000000u)
#define CI_IS_PLATFORM_ERROR(code) ((code) != 0 && ((code)&0x20000000u) == 0)

/* Opaque handle of a package in the engine's pool; valid while the package lives. */
typedef struct CiPackage *PackageHandle;

/* Application callback: receives the user value given at registration. */
typedef void (*CiCallback)(uintptr_t user);

typedef struct RcState RcState;
typedef void (*RcCallbackSlot)(RcState *record);

/* The engine's reporting record. A caller may supply its own, zero-filled, at CiInit; it must stay
 * valid until the session closes. */
struct RcState {
    uint32_t rootCode;
    char rootModule[32];
    int32_t rootLine;
    uint32_t rootStatusCode;
    int32_t rootStatusNum1;
    int32_t rootStatusNum2;
    char rootStatusText1[256];
    char rootStatusText2[256];
    uint32_t recentCode;
    char recentModule[32];
    int32_t recentLine;
    uint32_t statusCode;
    int32_t statusNum1;
    int32_t statusNum2;
    char statusText1[256];
    char statusText2[256];
    char statusModule[32];
    int32_t statusLine;
    void *guard;        /* innermost guard frame (engine-internal) */
    int32_t guardArmed; /* 1 while a guard is active */
    int32_t failed;     /* set by a guard frame when its body was unwound */
    RcCallbackSlot onRootError;
    RcCallbackSlot onLaterError;
    RcCallbackSlot onStatus;
};

/* Session and reporting. */
CI_EXPORT CiResult CiInit(uint32_t baud, int32_t robustOff, const char *tempDir, RcState *record,
                          CiCallback errorCallback, uintptr_t errorUser, CiCallback statusCallback,
                          uintptr_t statusUser);
CI_EXPORT CiResult CiExit(int32_t final);
CI_EXPORT CiResult CiAbort(void);
CI_EXPORT CiResult CiRegClbkRc(CiCallback callback, int32_t asError, uintptr_t errorUser, int32_t asStatus,
                               uintptr_t statusUser);
CI_EXPORT CiResult CiGetRootErrDetail(uint32_t *errorNumber, uint32_t *platformCode, uint32_t *statusNumber,
                                      const char **text1, const char **text2, const char **module,
                                      int32_t *line);
CI_EXPORT CiResult CiGetRcntErrDetail(uint32_t *errorNumber, uint32_t *platformCode, uint32_t *statusNumber,
                                      const char **text1, const char **text2, const char **module,
                                      int32_t *line);
CI_EXPORT CiResult CiGetStatDetail(uint32_t *statusNumber, const char **text1, const char **text2,
                                   const char **module, int32_t *line);

/* Targets. */
CI_EXPORT CiResult CiTrgList(int32_t remote, int32_t drives, const char **list, uint32_t baud);
CI_EXPORT CiResult CiTrgLink(char target, char sub, int32_t verify, int32_t repair, uint32_t baud);
CI_EXPORT CiResult CiTrgUnlink(int32_t final);
CI_EXPORT CiResult CiTrgGetInfo(char *id, uint32_t *free, int32_t *freeAfter, int32_t *required);
/* What CiTrgChkUpdate writes to *result for a pair of a linked and an installed package of one
   title (values are part of the interface). */
enum CiConflictKind {
    CI_CONFLICT_NONE = 0,             /* nothing worth asking about */
    CI_CONFLICT_LINKED_NEWER = 1,     /* the linked package is newer than the installed one */
    CI_CONFLICT_INSTALLED_NEWER = -1, /* the installed one is newer or holds newer items */
    CI_CONFLICT_DIFFERENT = -2        /* a different package with the same title */
};
CI_EXPORT CiResult CiTrgChkUpdate(PackageHandle *linked, PackageHandle *installed, int32_t *result);
CI_EXPORT CiResult CiTrgUpdate(void);

/* Packages. */
CI_EXPORT CiResult CiPkgLink(const char *path, PackageHandle *handle);
CI_EXPORT CiResult CiPkgUnlink(PackageHandle handle);
CI_EXPORT CiResult CiPkgEnum(int32_t installed, int32_t linked, int32_t included, int32_t excluded,
                             PackageHandle *cursor);
CI_EXPORT CiResult CiPkgGetInfo(PackageHandle handle, const char **title, const char **description,
                                const char **sourcePath, int32_t *onTarget, int32_t *partial, uint32_t *size,
                                uint16_t *itemCount, int32_t *included, int32_t *isInstalled);
CI_EXPORT CiResult CiPkgInclude(PackageHandle handle, int32_t include);
CI_EXPORT CiResult CiPkgGetData(PackageHandle handle, uint32_t *value);
CI_EXPORT CiResult CiPkgSetData(PackageHandle handle, uint32_t value);
/* The highest item version of a package ("" when it has no item), so that packages of one title
   can be told apart. The text stays valid while the package lives. */
CI_EXPORT CiResult CiPkgGetVersion(PackageHandle handle, const char **version);

#ifdef __cplusplus
}
#endif

#endif /* CORINSTL_H */
