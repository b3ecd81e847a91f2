// What the windows read back from the engine: its texts as QString and the detail of the failure
// of the last exported call.
#pragma once

#include "MessageFormat.h"

#include <corinstl.h>

#include <QString>

namespace app {

// An engine text (UTF-8, null for none) as a QString.
QString FromEngine(const char *text);

// The highest item version of a package, as the engine gives it; empty when it has none.
QString PackageVersion(PackageHandle handle);

// The root failure record of the last engine call (CiGetRootErrDetail).
ErrorDetail RootErrorDetail();

}  // namespace app
