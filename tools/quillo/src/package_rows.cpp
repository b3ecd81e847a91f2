// package_rows.cpp - the packages an engine session enumerates, as rows.
#include "package_rows.h"

#include "engine_session.h"

#include <strings.h>

#include <algorithm>

namespace quillo {

// Walks the engine's packages into rows that SortByTitle can then order. The cursor starts null,
// CiPkgEnum moves it to the next package, and null again marks the end, so it must be passed back
// unchanged. A failed engine call returns false and leaves the rows gathered so far.
bool Enumerate(EngineSession &session, int installed, int linked, int included, int excluded, bool sizes,
               std::vector<PackageRow> &rows) {
    rows.clear();
    PackageHandle cursor = nullptr;
    for (;;) {
        if (!session.Check(CiPkgEnum(installed, linked, included, excluded, &cursor)))
            return false;
        if (!cursor)
            return true;
        PackageRow row;
        row.handle = cursor;
        const char *title = nullptr, *source = nullptr;
        int32_t onTarget = 0, partial = 0;
        // Without sizes the engine gets null for both outputs, and the row keeps its zeros.
        if (!session.Check(CiPkgGetInfo(cursor, &title, nullptr, &source, &onTarget, &partial,
                                        sizes ? &row.size : nullptr, sizes ? &row.items : nullptr, nullptr,
                                        nullptr)))
            return false;
        // Assigning a null pointer to std::string is undefined, so a missing text becomes empty.
        row.title = title ? title : "";
        row.source = source ? source : "";
        row.onTarget = onTarget != 0;
        row.partial = partial != 0;
        rows.push_back(std::move(row));
    }
}

void SortByTitle(std::vector<PackageRow> &rows) {
    // Titles differing only in letter case compare equal, and the stable sort keeps them in their
    // earlier order.
    std::stable_sort(rows.begin(), rows.end(), [](const PackageRow &a, const PackageRow &b) {
        return strcasecmp(a.title.c_str(), b.title.c_str()) < 0;
    });
}

}  // namespace quillo
