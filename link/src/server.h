// server.h - the server side's command handlers (drive list, directories, files, free space, file
// sizes, listings, remarks and special requests, end of session) and its serving roots.
//
// Every path a peer sends is resolved inside the roots (roots.h); the server's current directory is
// the context's, never the process's. The dispatch point is ServerHandlerFor (context.h).
#ifndef ZEMKO_SERVER_H
#define ZEMKO_SERVER_H

#include <cstdint>

#include "zemko.h"

namespace zemko {

// The emulated free-space figure: whether a write of `size` bytes (replacing a file of
// `replacedSize` bytes) fits, and the bookkeeping after writes and removals. Without a figure
// every write fits.
bool ServerHasRoom(ZemkoContext *ctx, uint32_t size, uint32_t replacedSize);
void ServerAccountWrite(ZemkoContext *ctx, uint32_t written, uint32_t replacedSize);
void ServerAccountRemove(ZemkoContext *ctx, uint32_t removedSize);

// Free bytes of a served drive: the emulated figure when one is set, else the volume's own free
// space (at most 4294967295). False when the drive's directory is not there.
bool ServerFreeSpace(ZemkoContext *ctx, char drive, uint32_t *out);

}  // namespace zemko

#endif  // ZEMKO_SERVER_H
