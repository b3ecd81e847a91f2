/* zemko.h - public interface of the Zemko serial link library (libzemko.so).
 *
 * A caller-owned context block carries one link over a serial port: remote file commands, file
 * transfer both ways in plain or robust (checksummed packet) mode, and a server side that answers
 * the same commands from the local file system. */
#ifndef ZEMKO_H
#define ZEMKO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ZEMKO_BUILDING)
#define ZEMKO_EXPORT __attribute__((visibility("default")))
#else
#define ZEMKO_EXPORT
#endif

#define ZEMKO_CONTEXT_SIZE 4096
typedef struct ZemkoContext ZemkoContext; /* caller-owned block of ZEMKO_CONTEXT_SIZE bytes, 8-byte aligned */

/* Result codes of every export except ZemkoFreeBuffer. 10, 11 and 12 are progress kinds. */
enum ZemkoResult {
    ZemkoOk = 0,
    ZemkoErrThread = 2,      /* the reader thread could not be started */
    ZemkoErrPortOpen = 3,    /* the port could not be opened, or its line settings were refused */
    ZemkoErrAlreadyInit = 4, /* the block is already initialised */
    ZemkoErrPortInUse = 5,   /* the port is already open in this block */
    ZemkoErrBusy = 6,        /* another operation runs on this block, or the port is held elsewhere */
    ZemkoErrNotInit = 7,     /* the block is not initialised, or its port is not open */
    ZemkoErrMemory = 8,      /* a listing buffer or the port's read buffer could not be allocated */
    ZemkoErrBadDest = 9,     /* a path longer than 260 characters, or the peer refused (NAK) */
    ZemkoProgStart = 10,     /* progress kind: a file starts */
    ZemkoProgStep = 11,      /* progress kind: bytes done so far */
    ZemkoProgFileDone = 12,  /* progress kind: the file is complete */
    ZemkoXferDone = 13,      /* a ZemkoGet or ZemkoSend finished */
    ZemkoErrFailed = 14,     /* no answer, link broken, transfer failed or aborted */
    ZemkoErrBadParam = 15,   /* an argument is out of range */
    ZemkoErrNoRobust = 16    /* the operation needs robust mode, which is not in effect */
};

/* Output kinds: the `kind` argument of the status callback; 0x0100..0x4000 are also the bits of
 * the channel mask (bits 8-14 of ZemkoInit's flags). */
enum ZemkoOutputKind {
    ZemkoOutEndOfOutput = 0x0001,  /* after ZemkoDirect, if text was delivered since the last note */
    ZemkoOutSessionEnded = 0x0002, /* ZemkoExit or the peer's exit command (flag ZemkoInitEndNotes) */
    ZemkoOutEcho = 0x0100,         /* command bytes and arguments the server parser received */
    ZemkoOutSent = 0x0200,         /* command bytes and texts this side writes to the peer */
    ZemkoOutRaw = 0x0400,          /* mask only: raw bytes read and written instead of echo and sent */
    ZemkoOutReply = 0x0800,        /* the server's answer texts */
    ZemkoOutSession = 0x1000,      /* session started, terminated, remarks, interruptions */
    ZemkoOutTransfer = 0x2000,     /* file transfer progress texts */
    ZemkoOutDiagnostics = 0x4000   /* errors and traces of the library */
};

/* Bits 0-7 of ZemkoInit's flags. */
enum ZemkoInitFlag {
    ZemkoInitStatusTexts = 0x0001, /* status texts wanted */
    ZemkoInitEndNotes = 0x0002     /* session-end notes (kind ZemkoOutSessionEnded) wanted */
};

/* Abort types reported by ZemkoLastAbortInfo; a type that came from the peer has bit 7 set in
 * the context and is reported with outFromPeer 1. */
enum ZemkoAbortType {
    ZemkoAbortNone = 0,
    ZemkoAbortLinkLost = 1,
    ZemkoAbortFileNotFound = 2,
    ZemkoAbortPathNotFound = 3,
    ZemkoAbortInvalidPath = 4,
    ZemkoAbortAccessDenied = 5,
    ZemkoAbortInvalidFileName = 6,
    ZemkoAbortFileInUse = 7,
    ZemkoAbortVolumeFull = 8,
    ZemkoAbortNotReady = 9,
    ZemkoAbortReadOnly = 10,
    ZemkoAbortShortIo = 11,
    ZemkoAbortInvalidDrive = 15,
    ZemkoAbortWriteProtected = 19,
    ZemkoAbortExternal = 20,
    ZemkoAbortUnknown = 21,
    ZemkoAbortIsVolume = 22,
    ZemkoAbortIsDirectory = 23,
    ZemkoAbortDirExists = 24,
    ZemkoAbortTooManyDirs = 25
};

typedef void (*ZemkoStatusCb)(ZemkoContext *ctx, int32_t kind, const char *text, int32_t length);
typedef int32_t (*ZemkoIdleCb)(ZemkoContext *ctx, uint32_t elapsedMs, int32_t timeout);
typedef void (*ZemkoProgressCb)(ZemkoContext *ctx, int32_t kind, int32_t direction, uint32_t bytes,
                                const char *fileName);
typedef uint8_t (*ZemkoSpecTextCb)(ZemkoContext *ctx, const char *name, const char *text);
typedef uint8_t (*ZemkoSpecValueCb)(ZemkoContext *ctx, const char *name, const char *text, uint32_t *value);

/* On ZemkoErrPortOpen and ZemkoErrBusy, errno says why the device did not open (EACCES: the user
 * lacks the device's group, usually dialout; ENOENT: no such device). */
ZEMKO_EXPORT int32_t ZemkoInit(ZemkoContext *ctx, int32_t port, int32_t baudDivisor, int32_t timeoutMs,
                               ZemkoStatusCb statusCb, int32_t flags);
ZEMKO_EXPORT int32_t ZemkoExit(ZemkoContext *ctx, int32_t sendExit);
ZEMKO_EXPORT int32_t ZemkoAbort(ZemkoContext *ctx);
ZEMKO_EXPORT int32_t ZemkoDisableRobust(ZemkoContext *ctx, int32_t disable);
ZEMKO_EXPORT int32_t ZemkoDisableRemoteEx(ZemkoContext *ctx, int32_t keep);
ZEMKO_EXPORT int32_t ZemkoProcess(ZemkoContext *ctx);
ZEMKO_EXPORT int32_t ZemkoIdleEnable(ZemkoContext *ctx, ZemkoIdleCb idleCb);
ZEMKO_EXPORT int32_t ZemkoSpecReqEnable(ZemkoContext *ctx, ZemkoSpecTextCb textCb, ZemkoSpecValueCb valueCb);
ZEMKO_EXPORT int32_t ZemkoNegotiate(ZemkoContext *ctx);
ZEMKO_EXPORT int32_t ZemkoRobustReset(ZemkoContext *ctx);
ZEMKO_EXPORT int32_t ZemkoLastAbortInfo(ZemkoContext *ctx, uint8_t *outType, int32_t *outFromPeer,
                                        int32_t clear);
ZEMKO_EXPORT int32_t ZemkoFreeBuffer(ZemkoContext *ctx, char **buffer);
ZEMKO_EXPORT int32_t ZemkoDirect(ZemkoContext *ctx, const void *data, int32_t length);
ZEMKO_EXPORT int32_t ZemkoGet(ZemkoContext *ctx, const char *remoteName, uint32_t progressStep,
                              ZemkoProgressCb progressCb, const char *localDest);
ZEMKO_EXPORT int32_t ZemkoSend(ZemkoContext *ctx, const char *localName, uint32_t progressStep,
                               ZemkoProgressCb progressCb, const char *remoteDest);
ZEMKO_EXPORT int32_t ZemkoPwd(ZemkoContext *ctx, char *out); /* at least 261 bytes */
ZEMKO_EXPORT int32_t ZemkoCd(ZemkoContext *ctx, const char *path);
ZEMKO_EXPORT int32_t ZemkoMkDir(ZemkoContext *ctx, const char *path);
ZEMKO_EXPORT int32_t ZemkoRemoveDir(ZemkoContext *ctx, const char *path);
ZEMKO_EXPORT int32_t ZemkoRemoveFile(ZemkoContext *ctx, const char *path);
ZEMKO_EXPORT int32_t ZemkoCopyFile(ZemkoContext *ctx, const char *source, const char *destination);
ZEMKO_EXPORT int32_t ZemkoMoveFile(ZemkoContext *ctx, const char *source, const char *destination);
ZEMKO_EXPORT int32_t ZemkoRemark(ZemkoContext *ctx, const char *text);
ZEMKO_EXPORT int32_t ZemkoGetFileSize(ZemkoContext *ctx, uint32_t *out, const char *path);
ZEMKO_EXPORT int32_t ZemkoGetFreeSpace(ZemkoContext *ctx, uint32_t *out, char letter);
ZEMKO_EXPORT int32_t ZemkoListDir(ZemkoContext *ctx, int32_t format, const char *path, char **buffer);
ZEMKO_EXPORT int32_t ZemkoListDrives(ZemkoContext *ctx, char **buffer);
ZEMKO_EXPORT int32_t ZemkoSpecReqSend(ZemkoContext *ctx, const char *name, const char *text);
ZEMKO_EXPORT int32_t ZemkoSpecReqProg(ZemkoContext *ctx, const char *name, const char *text, uint32_t *out);
ZEMKO_EXPORT int32_t ZemkoPing(ZemkoContext *ctx);

/* ---- Serving roots of the server side (an export of this library beyond the thirty) ----
 *
 * The server side answers a peer nobody has authenticated, so it serves only the directories given
 * here as the handheld's drives; every path the peer sends is resolved inside them. `drives` lists
 * "X=/dir" entries separated by ';' (for example "B=/tmp/main;C=/tmp/card"), optionally with
 * "free=BYTES": the free space reported, beyond which writes are refused. Without a call the
 * startup directory is served as drive C. The current directory becomes the first drive's root.
 * Call after ZemkoInit; results 0, 6 (busy), 7 (not initialised) or 15 (a bad list: then errorText,
 * if given, says why, NUL-terminated within errorSize bytes). */
ZEMKO_EXPORT int32_t ZemkoServeRoots(ZemkoContext *ctx, const char *drives, char *errorText,
                                     int32_t errorSize);

#ifdef __cplusplus
}
#endif

#endif /* ZEMKO_H */
