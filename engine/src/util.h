// util.h - text-file routines and the name hash (module "UTIL").
//
// What this module offers the others:
// - UtilHash: the 24-bit rotating name hash with the length in the top byte (package titles and
//   item paths are looked up by it).
// - UtilSlashes: '/' -> '\' in place. UtilSleep.
// - UtilReadNumber / UtilReadToken: read one field of a text file and leave its separator unread.
// - UtilWriteText / UtilWriteNumber: write a field and its separator.
// - UtilPathClimbs: whether a path relative to a target's root climbs above it with "..". A
//   component "X:" is a drive and counts as its root, never as a directory name.
#ifndef CORINSTL_UTIL_H
#define CORINSTL_UTIL_H

#include "plat.h"

#include <cstdint>

void UtilSleep(uint32_t milliseconds);
uint32_t UtilHash(const char *text);
void UtilSlashes(char *path);
uint32_t UtilReadNumber(PlatFile *file);
uint32_t UtilReadToken(char *buffer, uint32_t capacity, PlatFile *file);
void UtilWriteText(PlatFile *file, const char *text, char separator);
void UtilWriteNumber(PlatFile *file, uint32_t value, char separator);
// True when a target path's ".." components would lead above the target's root.
bool UtilPathClimbs(const char *path);

#endif
