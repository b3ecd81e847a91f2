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
typedef struct ZemkoContext ZemkoContext; /* caller-owned block of ZEMKO_CONTEXT_SIZE bytes */

typedef void (*ZemkoStatusCb)(ZemkoContext *ctx, int32_t kind, const char *text, int32_t length);
typedef int32_t (*ZemkoIdleCb)(ZemkoContext *ctx, uint32_t elapsedMs, int32_t timeout);
typedef void (*ZemkoProgressCb)(ZemkoContext *ctx, int32_t kind, int32_t direction, uint32_t bytes,
                                const char *fileName);
typedef uint8_t (*ZemkoSpecTextCb)(ZemkoContext *ctx, const char *name, const char *text);
typedef uint8_t (*ZemkoSpecValueCb)(ZemkoContext *ctx, const char *name, const char *text, uint32_t *value);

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
ZEMKO_EXPORT int32_t ZemkoLastAbortInfo(ZemkoContext *ctx, uint8_t *outType, int32_t *outFromPeer, int32_t clear);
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

#ifdef __cplusplus
}
#endif

#endif /* ZEMKO_H */
