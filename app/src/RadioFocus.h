// Focus in a group of radio buttons goes to the checked one, as in every Qt and GTK dialog: Tab,
// Shift+Tab, a page change or a window coming back never leaves the focus on an unticked button,
// where Space would switch the choice. Arrows still move (and check) within the group.
#pragma once

namespace app {

// Installs the rule for the whole application; calling it again does nothing.
void InstallRadioFocusRule();

}  // namespace app
