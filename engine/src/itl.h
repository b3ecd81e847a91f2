// itl.h - the install table file "INSTALL.ITL" (module "ITL").
//
// What this module offers the others:
// - ItlRead(path): reads the table into installed packages (the pool must hold none). Raises 1037
//   when the file exists but cannot be opened, 2030 when there is none, 2000 after any damage (the
//   packages read so far stay, partial packages whose items are all there become complete).
// - ItlWrite(path): writes every installed package to the table, replacing the file in one step
//   ("<path>.new", flushed, renamed over it), then TrgSendItl.
// - ItlUnlinkAll(): deletes every installed package.
#ifndef CORINSTL_ITL_H
#define CORINSTL_ITL_H

void ItlRead(const char *path);
void ItlWrite(const char *path);
void ItlUnlinkAll();

#endif
