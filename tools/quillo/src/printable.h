// printable.h - text from a package, a card or the handheld made safe for a terminal.
#ifndef QUILLO_PRINTABLE_H
#define QUILLO_PRINTABLE_H

#include <string>
#include <string_view>

namespace quillo {

// Control characters (C0, DEL and the C1 controls in UTF-8) shown escaped: \t, \n, \r, \xNN,
// \u0080..\u009F. A backslash stays as it is: the handheld's paths are full of them.
std::string Printable(std::string_view text);

// For a field of tab-separated output: Printable, so tabs and newlines inside are escaped too.
inline std::string Field(std::string_view text) {
    return Printable(text);
}

}  // namespace quillo

#endif  // QUILLO_PRINTABLE_H
