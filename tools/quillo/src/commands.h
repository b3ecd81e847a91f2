// commands.h - the subcommands of quillo, each a function over the engine's exports that writes to
// a Console and returns the program's exit code.
#ifndef QUILLO_COMMANDS_H
#define QUILLO_COMMANDS_H

#include "console.h"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace quillo {

struct GlobalOptions {
    bool verbose = false;
    uint32_t baud = 0; // 0: the engine's default rate
    bool json = false; // one JSON document on stdout where a command has that form
};

enum class ConflictAnswer { Ask, Yes, No };

struct InstallOptions {
    std::string target;
    std::vector<std::string> sources; // package files or directories of them
    ConflictAnswer answer = ConflictAnswer::Ask;
    bool dryRun = false;
};

struct RemoveOptions {
    std::string target;
    std::vector<std::string> titles;
    bool dryRun = false;
};

struct ListOptions {
    std::string target;
    bool longForm = false;
};

struct PackOptions {
    std::string manifest;
    std::string output;
};

int RunStatus(Console &console, const GlobalOptions &global);
int RunDrives(Console &console, const GlobalOptions &global, const std::string &handheld);
int RunPorts(Console &console, const GlobalOptions &global);
int RunList(Console &console, const GlobalOptions &global, const ListOptions &options);
int RunInstall(Console &console, const GlobalOptions &global, const InstallOptions &options);
int RunRemove(Console &console, const GlobalOptions &global, const RemoveOptions &options);
int RunInfo(Console &console, const GlobalOptions &global, const std::vector<std::string> &files);
int RunPack(Console &console, const GlobalOptions &global, const PackOptions &options);

// Registers every subcommand on app; the chosen one stores its exit code in *exitCode when run.
void AddCommands(CLI::App &app, Console &console, GlobalOptions &global, int *exitCode);

} // namespace quillo

#endif // QUILLO_COMMANDS_H
