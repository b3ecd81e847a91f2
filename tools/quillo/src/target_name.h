// target_name.h - the TARGET argument of the command line, turned into the engine's target
// characters: "E" or "E:" for a card drive of the PC, "COM2" or "COM2:B" for the handheld on COM2
// (with the handheld's drive to install to, or its default drive).
#ifndef QUILLO_TARGET_NAME_H
#define QUILLO_TARGET_NAME_H

#include <optional>
#include <string>
#include <string_view>

namespace quillo {

struct TargetName {
    char id = 0;   // 'A'..'Z' a local drive, '1'..'9' the handheld on COM1..COM9
    char sub = 0;  // the handheld's drive letter, 0 = its default drive; always 0 for a drive

    bool IsHandheld() const { return id >= '1' && id <= '9'; }
    // "E:" or "COM2" / "COM2:B", for messages.
    std::string Display() const;
};

// Parses a target name, ignoring letter case; nullopt when it is none of the accepted forms.
std::optional<TargetName> ParseTargetName(std::string_view text);
// Why text is no target, for "'TEXT' is not a target: ..."; a port out of range is told the
// handheld's ports.
std::string NotATargetReason(std::string_view text);

}  // namespace quillo

#endif  // QUILLO_TARGET_NAME_H
