// lcl.h - the local target: a memory card in a card drive of the PC (module "LCL").
//
// What this module offers the target operations of trg.h:
// - LclList fills a list with the letters of the mapped drives, A to Z.
// - LclLink fixes the root of a drive ("E:\"); LclLocateItl points the table path at its
//   "INSTALL.ITL".
// - The file operations on paths relative to the card's root. A path never leaves the card: a
//   leading '\' or ".\" still means the root, and each component is found without regard to letter
//   case, as on the card's own FAT file system (a new component is created as written).
// - Files are written under a temporary name beside their destination; LclCloseFile renames a
//   complete file into place and LclDiscardFile drops a cut one, so a destination holds the old
//   file or the new one, never a part. Data is gathered and written in large pieces; bytes that
//   the caller lends (LclWriteLent) are written from its memory, without a copy of their own.
// - LclSyncWritten makes the files installed since its last call durable (their data and the
//   directories that got their names); the table writer calls it before a new table takes the
//   old one's place. The first files are already being synced in the background from the moment
//   they are complete, so it mostly waits for what is still on its way.
// - A card that is pulled (its mapped root gone) is "not ready" (21), which LclCheckFailure turns
//   into the sticky stop 1039.
// - LclCheckFailure: turns the failure of a platform call that just happened into a raise: the
//   pending stop, 1039 for a local target that is not ready, or the platform code. Every
//   file-reading and file-writing module uses it.
// The process's current directory is never changed: every path is resolved from the drive root.
#ifndef CORINSTL_LCL_H
#define CORINSTL_LCL_H

#include "plat.h"

#include <cstdint>

void LclList(char *list);
void LclLink(char letter);
void LclUnlink(int32_t final);
void LclLocateItl(char *itlPath, uint32_t capacity);
const char *LclRoot();
void LclReset();
// Whether the session's target is a local drive; the target model tells it whenever its target
// changes, and LclCheckFailure reads a failure by it.
void LclSetTargetLocal(bool local);
void LclCheckFailure();

uint32_t LclFreeSpace();
int32_t LclFileExists(const char *path, uint32_t *size);
void LclDeleteFile(const char *path);
int32_t LclDirectory(const char *path, int32_t create);
// Removes a directory that is empty: 1 when removed, 0 when it holds anything or is gone, -1
// (last error set) when it could not be removed.
int32_t LclRemoveEmptyDir(const char *path);
PlatFile *LclOpenFile(const char *path);
int32_t LclWriteFile(PlatFile *file, const void *buffer, uint32_t length);
// The bytes are lent, not copied: they are written from where they lie, so the caller keeps them
// unchanged until LclReturnLent, LclCloseFile or LclDiscardFile.
int32_t LclWriteLent(PlatFile *file, const void *buffer, uint32_t length);
// Writes what is gathered when it points at lent bytes, so that the caller may reuse them.
void LclReturnLent(PlatFile *file);
void LclCloseFile(PlatFile *file);
void LclDiscardFile(PlatFile *file);
// 1 when every file installed since the last call is on the card; 0 with the last error set.
int32_t LclSyncWritten();

#endif
