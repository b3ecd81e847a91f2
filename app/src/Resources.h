// Registers the application's resources (icons, help pages); they live in a static library, so
// the linker would otherwise drop their registration. Safe to call more than once.
#pragma once

namespace app {
void InitResources();
}
