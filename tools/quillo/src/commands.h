// commands.h - the subcommands of quillo, each a function over the engine's exports that writes to
// a Console and returns the program's exit code.
#ifndef QUILLO_COMMANDS_H
#define QUILLO_COMMANDS_H

#include "console.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace quillo {

struct GlobalOptions {
    int verbosity = 0;  // -v 1, -vv 2
    bool quiet = false;
    uint32_t baud = 0;   // 0: the settings' rate, else the engine's default
    bool json = false;   // one JSON document on stdout where a command has that form
    bool plain = false;  // robust mode off for the handheld
};

// The rates the handheld's line takes: 115200 divided by 1, 2, 3, 6, 12, 16, 24, 32, 48, 96, 384.
bool IsValidRate(uint32_t baud);
// "300, 1200, ..., 115200".
std::string ValidRatesText();
// The rate a command really uses: --baud, else the application's settings ([Target] Baud of
// quillo-install.INI beside the devices file), else 9600.
uint32_t EffectiveBaud(const GlobalOptions &global);

// What every subcommand's registration gets.
struct CommandContext {
    Console &console;
    GlobalOptions &global;
    int *exitCode;
};

// Applies the global options to the console, prints the maps' warnings once when the command uses
// the maps, runs the command and stores its exit code.
void RunCommand(CommandContext &context, bool usesMaps, const std::function<int()> &command);

enum class ConflictAnswer { Ask, Yes, No };

struct InstallOptions {
    std::string target;
    std::vector<std::string> sources;  // package files or directories of them
    ConflictAnswer answer = ConflictAnswer::Ask;
    bool dryRun = false;
    bool all = false;  // every version of a title a directory holds, not only the newest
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

int RunDoctor(Console &console, const GlobalOptions &global, const std::string &port);

// Prints each malformed entry of the maps as a warning, once per program run.
void WarnAboutMaps(Console &console);

// Registers the global options and every subcommand on app; the chosen one stores its exit code in
// *context.exitCode when run.
void AddCommands(CLI::App &app, CommandContext &context);
// The names of the registered subcommands, for the unknown-command message.
std::string CommandNames(const CLI::App &app);

}  // namespace quillo

#endif  // QUILLO_COMMANDS_H
