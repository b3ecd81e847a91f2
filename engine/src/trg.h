// trg.h - the target model: target state and the target operations (module "TRG").
//
// The rest of the engine touches a target only through these operations; each dispatches to the
// local card drive (lcl) or the remote handheld (rem). Paths given to them are relative to the
// target's root and use '\'. None returns an error: failures raise (rc.h).
//
// A file opened with TrgOpenFile reaches its destination only through TrgCloseFile; a transfer
// that fails drops it with TrgDiscardFile, so the destination keeps its old contents.
#ifndef CORINSTL_TRG_H
#define CORINSTL_TRG_H

#include "plat.h"
#include "rem.h"

#include <cstdint>

// Target state, cleared at CiInit.
void TrgReset();
char TrgTargetId();        // 'A'..'Z' local drive, '1'..'9' handheld on COMn, 0 none
char TrgSubDevice();       // the handheld's install drive, 0 for a local target
bool TrgIsLocal();         // targetId is a letter
bool TrgIsLinked();        // targetId is not 0
const char *TrgItlPath();  // the table the session reads and writes, "" when none
// CiAbort's request to the link library (skipped while the table is copied to or from the
// handheld).
void TrgAbort();

void TrgList(int32_t remote, int32_t drives, uint32_t baud, const RemSession &session);
// The list that TrgList(remote, drives, ...) fills: zero-terminated, at most 26 characters.
const char *TrgListBuffer(int32_t remote, int32_t drives);
void TrgLink(char target, char sub, int32_t repair, uint32_t baud, const RemSession &session);
void TrgUnlink(int32_t final);
// Clean-up of a failed link: no target stays linked. With nothing linked the 1006 of an unlink is
// only recorded, whatever guard the caller has.
void TrgUnlinkAfterFailure();
void TrgLoadItl(int32_t repair);
void TrgSendItl();
// Keeps the bytes of the table file at itlPath (the table itself on a card, the local copy of the
// handheld's) beside the target's table as INSTALL.ITL.damaged, numbered when that exists, and
// reports where (2037). Raises when it cannot.
void TrgKeepTable(const char *itlPath);
// Reports where the newest kept copy is, if any (on a handheld only when probeHandheld).
void TrgNoteKeptTable(bool probeHandheld);
// Makes the files installed on a local target durable before a table that names them replaces the
// old one; 0 with the last error set when that failed. Nothing to do for a handheld.
int32_t TrgSyncWritten();
uint32_t TrgFreeSpace();
int32_t TrgFileExists(const char *path, uint32_t *size);
void TrgDeleteFile(const char *path);
// Removes a directory that is empty: 1 when removed, 0 when it holds anything or is gone, -1 when
// it could not be removed (no raise: a directory left behind is no failure of a removal).
int32_t TrgRemoveEmptyDir(const char *path);
PlatFile *TrgOpenFile(const char *path, int32_t makeDirs);
int32_t TrgWriteFile(PlatFile *handle, const void *buffer, uint32_t length);
// As TrgWriteFile, but the bytes are lent: the target may write them later from where they lie
// instead of copying them, so the caller keeps them in place and unchanged until TrgReturnLent,
// TrgCloseFile or TrgDiscardFile on the handle.
int32_t TrgWriteFileLent(PlatFile *handle, const void *buffer, uint32_t length);
// Writes out what the target still holds of lent bytes, so that the caller may reuse them.
void TrgReturnLent(PlatFile *handle);
void TrgCloseFile(PlatFile *handle);
void TrgDiscardFile(PlatFile *handle);

#endif
