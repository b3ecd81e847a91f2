// link_commands.h - the commands on the handheld's files (files, get, put, rm, mkdir, rmdir, mv,
// cp), backup and restore, verify, and the machine-readable forms of the other commands.
#ifndef QUILLO_LINK_COMMANDS_H
#define QUILLO_LINK_COMMANDS_H

#include "commands.h"
#include "handheld_link.h"

#include <optional>

namespace quillo {

// Registers the commands of this header on app.
void AddLinkCommands(CLI::App &app, CommandContext &context);

// Shared by the commands: the handheld target of a command, and its link opened.
std::optional<TargetName> HandheldTarget(Console &console, const std::string &command,
                                         const std::string &text);
bool OpenLink(Console &console, const std::string &command, HandheldLink &link, const TargetName &target,
              const GlobalOptions &global);

// A handheld file found by walking directories, one listing per directory.
struct WalkedFile {
    std::string path;      // full handheld path, "C:\APPS\X.APP"
    std::string relative;  // below the walk's start, '\'-separated
    HandheldEntry entry;
};
// Lists dir and, with recurse, every directory below it; files and directories in listing order,
// directories before what they hold.
bool WalkHandheld(HandheldLink &link, const std::string &dir, const std::string &pattern, bool recurse,
                  std::vector<WalkedFile> &found, std::string &error);

void AddFileCommands(CLI::App &app, CommandContext &context);
void AddBackupCommands(CLI::App &app, CommandContext &context);
void AddVerifyCommand(CLI::App &app, CommandContext &context);

}  // namespace quillo

#endif  // QUILLO_LINK_COMMANDS_H
