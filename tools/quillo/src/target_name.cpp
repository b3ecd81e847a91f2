// target_name.cpp - parsing and display of command-line target names.
#include "target_name.h"

#include <cctype>

namespace quillo {

namespace {

// Reads a target argument into an id and an optional sub-drive, writes it back for messages, and
// words the refusal of anything else. Parsing works on an upper-case copy, so the stored letters
// are upper case, while the refusal looks at the text as typed.
char Upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool IsLetter(char c) {
    return c >= 'A' && c <= 'Z';
}

}  // namespace

std::string TargetName::Display() const {
    if (!IsHandheld())
        return std::string(1, id) + ":";
    std::string out = "COM" + std::string(1, id);
    if (sub)
        out += std::string(":") + sub;
    return out;
}

std::optional<TargetName> ParseTargetName(std::string_view text) {
    std::string up;
    for (char c : text) up.push_back(Upper(c));

    TargetName name;
    if (up.size() >= 4 && up.compare(0, 3, "COM") == 0) {
        const char digit = up[3];
        if (digit < '1' || digit > '9')
            return std::nullopt;
        name.id = digit;
        // A view into the local copy, valid until the return. What follows the digit must be
        // empty, ":B" or ":B:", so "COM10" leaves "0" and is refused.
        const std::string_view rest = std::string_view(up).substr(4);
        if (rest.empty())
            return name;
        // "COM2:B", also "COM2:B:" as a drive is often written with its colon.
        if (rest.size() >= 2 && rest[0] == ':' && IsLetter(rest[1]) &&
            (rest.size() == 2 || rest.substr(2) == ":")) {
            name.sub = rest[1];
            return name;
        }
        return std::nullopt;
    }
    if ((up.size() == 1 || (up.size() == 2 && up[1] == ':')) && IsLetter(up[0])) {
        name.id = up[0];
        return name;
    }
    return std::nullopt;
}

std::string NotATargetReason(std::string_view text) {
    // Any digit after COM counts here, so COM0 and COM10 get the port advice while "COMX" gets the
    // general one.
    const bool com = text.size() > 3 && (text[0] == 'C' || text[0] == 'c') &&
                     (text[1] == 'O' || text[1] == 'o') && (text[2] == 'M' || text[2] == 'm') &&
                     std::isdigit(static_cast<unsigned char>(text[3]));
    if (com)
        return "the handheld's ports are COM1 to COM9 (COM2, COM2:B)";
    return "a drive letter (E or E:) or a handheld port (COM2, COM2:B)";
}

}  // namespace quillo
