// tpk.h - the package file reader (module "TPK").
//
// What this module offers the others:
// - TpkRead(path): reads a .tpk/.tpx file into a new linked package and returns its head. Every
//   failure raises; the pool is then exactly as before the call. Destination paths lose a leading
//   drive ("C:"); one whose ".." would climb above the target's root refuses the file (1008).
// - TpkReadItems(file, pkg, count): the item entries, with the file at the item offset; runs inside
//   TpkRead's guard frame (a refusal always unwinds).
// - TpkUnlinkAll(): deletes every linked package.
#ifndef CORINSTL_TPK_H
#define CORINSTL_TPK_H

#include "itm.h"
#include "plat.h"

#include <cstdint>

ItemNode *TpkRead(const char *path);
void TpkReadItems(PlatFile *file, ItemNode *pkg, uint32_t count);
void TpkUnlinkAll();

#endif
