// rem.h - the handheld as a target (module "REM").
//
// Every target operation on the handheld becomes a command of the serial link library on the
// engine's one link context. Files travel whole: an item is written into a local transfer file
// (tempDir + "INSXFER.TMP") and sent when it is closed; the install table is fetched into and sent
// from a local copy (tempDir + "INSTALL.TMP"). Remote paths are relative to the current directory
// of the chosen drive and use '\'. A broken line always ends as 1017, which sticks as the stop code
// until the exported call returns; a session that the handheld ended stops the call with 2029.
//
// What this module offers the target model (trg):
// - RemChooseRate: the rate rule (divisors of 115200) that CiInit applies to the session's rate.
// - RemReset at CiInit; RemIsOpen while the link is open (from RemConnect to RemUnlink).
// - Listing: RemListPorts (ports 1..9 that can be opened), RemListDrives (the handheld's drives).
// - Linking: RemConnect, RemSetDrive, RemUnlink; RemAbort for CiAbort.
// - The table: RemItlCopyPath, RemFetchItl, RemSendItl.
// - Files: RemFreeSpace, RemFileExists, RemDeleteFile, RemDirectory, RemOpenFile, RemWriteFile,
//   RemCloseFile; RemForgetPaths and RemRemoveTransferFile for link and unlink.
// None returns an error: failures raise (rc.h).
#ifndef CORINSTL_REM_H
#define CORINSTL_REM_H

#include "plat.h"

#include <cstdint>

// What the handheld takes from the engine session; the session hands it to the calls that open
// the link.
struct RemSession {
    uint32_t defaultBaud;  // the rate of a call that gives 0
    int32_t robustOff;     // the link runs without its robust mode
    const char *tempDir;   // holds the transfer file and the table copy; ends in '\'
};

// The rate the library runs at for `baud` (0: 9600); with `report`, a rate other than the one
// asked for is reported (2021, 2023).
uint32_t RemChooseRate(uint32_t baud, bool report);

// Closes a link that is still open and clears the remote state.
void RemReset();
bool RemIsOpen();

// Fills `list` (at least 10 bytes) with the digits of the ports 1..9 that the link library can open.
void RemListPorts(char *list, uint32_t baud, const RemSession &session);
// Fills `list` (at least 27 bytes) with the drive letters of the linked handheld.
void RemListDrives(char *list);

// Opens the link on COM<port> ('1'..'9'), waits for the handheld and selects its default drive.
// The session's temporary directory serves the link until it is closed.
void RemConnect(char port, uint32_t baud, const RemSession &session);
// Makes `drive` current on the handheld; 0 selects the drive that was current at connection.
void RemSetDrive(char drive);
// The drive that was current on the handheld when the link was opened.
char RemDefaultDrive();
// Ends the link; with `final` 0 a handheld that still answers is told that the session ends.
void RemUnlink(int32_t final);
void RemAbort();

// The local copy of the handheld's table, tempDir + "INSTALL.TMP".
const char *RemItlCopyPath();
// Copies the handheld's "INSTALL.ITL" to RemItlCopyPath(). A missing table is no error.
void RemFetchItl();
// Sends the table at `itlPath` to the handheld as "INSTALL.ITL".
void RemSendItl(const char *itlPath);
// Sends a local file to the handheld's current drive under `remoteName` (in its root).
void RemSendAs(const char *localPath, const char *remoteName);

uint32_t RemFreeSpace();
int32_t RemFileExists(const char *path, uint32_t *size);
void RemDeleteFile(const char *path);
// create 0: 1 if the directory exists; create 1: makes it (1036 when a file has its name), 1.
int32_t RemDirectory(const char *path, int32_t create);
// Removes a directory the handheld finds empty: 1 when removed, 0 when refused.
int32_t RemRemoveEmptyDir(const char *path);
PlatFile *RemOpenFile(const char *path);
int32_t RemWriteFile(PlatFile *file, const void *buffer, uint32_t length);
// Closes the transfer file and sends it to the path given to RemOpenFile.
void RemCloseFile(PlatFile *file);
// Drops a transfer file that failed on its way: nothing reaches the handheld.
void RemDiscardFile(PlatFile *file);
int32_t RemStat(const char *path, int32_t *isDir, uint32_t *size);

// Empties the transfer paths (at link).
void RemForgetPaths();
// Deletes the transfer file if its path is set, then empties the paths (at unlink).
void RemRemoveTransferFile();

// Error handling after library calls.
void RemCheckStop(int32_t result);
void RemCheckSpace(uint32_t bytes);
void RemMapError(int32_t result, int32_t withAbortInfo);

// Whether COM<number> is the infrared virtual serial port (longer read time-out).
bool RemPortIsInfrared(int number);

#endif
