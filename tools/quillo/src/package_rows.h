// package_rows.h - the packages an engine session enumerates, as rows for the commands' output.
#ifndef QUILLO_PACKAGE_ROWS_H
#define QUILLO_PACKAGE_ROWS_H

#include "corinstl.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillo {

class EngineSession;

struct PackageRow {
    PackageHandle handle = nullptr;
    std::string title;
    std::string source;  // package file of a linked package
    bool partial = false;
    bool onTarget = false;
    uint32_t size = 0;
    uint16_t items = 0;
};

// The packages that pass CiPkgEnum's filters, in pool order; sizes only when asked (for installed
// packages they may ask the target which items are present).
bool Enumerate(EngineSession &session, int installed, int linked, int included, int excluded, bool sizes,
               std::vector<PackageRow> &rows);

void SortByTitle(std::vector<PackageRow> &rows);

}  // namespace quillo

#endif  // QUILLO_PACKAGE_ROWS_H
