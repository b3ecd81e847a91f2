// itl.h - the install table file "INSTALL.ITL" (module "ITL").
//
// What this module offers the others:
// - ItlRead(path): reads the table into installed packages (the pool must hold none). Raises 1037
//   when the file exists but cannot be opened, 2030 when there is none, 2000 after any damage (the
//   packages read so far stay, partial packages whose items are all there become complete).
// - ItlWrite(path): writes every installed package to the table, replacing the file in one step
//   ("<path>.new", flushed, renamed over it), then TrgSendItl.
// - ItlUnlinkAll(): deletes every installed package.
// - ItlTextSize / ItlMarkPartialInPlace: what a full card needs (below).
// - ItlReadDamaged(): 1 when the last read found damage (or lines after the packages its header
//   counts); ItlMayNameElsewhere tells which files a removal must then keep.
#ifndef CORINSTL_ITL_H
#define CORINSTL_ITL_H

#include <cstdint>
#include <vector>

struct ItemNode;

void ItlRead(const char *path);
void ItlWrite(const char *path);
void ItlUnlinkAll();
// Bytes ItlWrite would write now.
uint64_t ItlTextSize();
// Marks the given installed packages partial in the table file as it is, by overwriting their
// status fields in place: a card with no room for a new table beside the old one can still be told
// that the packages' files are going. Raises (1038 after a file call's own failure) when that
// fails or the file is not as the pool says.
void ItlMarkPartialInPlace(const char *path, const std::vector<ItemNode *> &packages);
int32_t ItlReadDamaged();
// After a read with damage: 1 when the item's file may be named by a line the reader passed over
// or lost, so that a removal must keep it: the table lost its end, the item's package is not a
// block read whole, or another line names the same path or one a few damaged bytes away.
int32_t ItlMayNameElsewhere(const ItemNode *item);

#endif
