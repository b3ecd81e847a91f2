// commands.h - the remote file commands of the client: each export is one operation that switches on
// the server answers it needs, sends one command, reads its answer and switches the answers off.
#ifndef ZEMKO_COMMANDS_H
#define ZEMKO_COMMANDS_H

#include <cstdint>

#include "zemko.h"

namespace zemko {

// The ZemkoPwd and ZemkoCd exchanges inside an operation that is already running (ZemkoSend moves
// to its destination directory and back with them). Results as the exports: 0, 9, 14.
int32_t PwdSequence(ZemkoContext *ctx, char *out);
int32_t CdSequence(ZemkoContext *ctx, const char *path);

}  // namespace zemko

#endif  // ZEMKO_COMMANDS_H
