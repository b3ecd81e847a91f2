// commands.cpp - the command-line grammar: subcommands, their arguments and help texts.
#include "commands.h"

#include "manifest.h"

#include "link_commands.h"

namespace quillo {

namespace {

const char *kTargetHelp = "E or E: for a card drive of this computer; COM2 or COM2:B for the handheld on COM2 "
                          "(with the handheld's drive to use, else its default drive)";

} // namespace

void AddCommands(CLI::App &app, Console &console, GlobalOptions &global, int *exitCode)
{
    // Global options may also follow the subcommand.
    app.fallthrough();
    app.add_flag("-v,--verbose", global.verbose, "Show every step the engine reports, and where failures arose");
    app.add_option("--baud", global.baud, "Serial rate for the handheld (default: the engine's, 9600)")
        ->check(CLI::Range(0u, 115200u));
    app.add_flag("--json", global.json, "Print one JSON document (list, info, drives, ports, status, files, verify "
                                        "and the dry runs; see the manual page)");

    auto *status = app.add_subcommand("status", "Open and close an engine session and show its start-up report, "
                                                "the drive-letter and COM-port maps and the version");
    status->callback([&, exitCode] { console.verbose = global.verbose; *exitCode = RunStatus(console, global); });

    auto handheld = std::make_shared<std::string>();
    auto *drives = app.add_subcommand("drives", "List the drive letters of this computer, or with a port the drives "
                                                "of the handheld on it");
    drives->add_option("PORT", *handheld, "A handheld port such as COM2");
    drives->callback([&, exitCode, handheld] { console.verbose = global.verbose; *exitCode = RunDrives(console, global, *handheld); });

    auto *ports = app.add_subcommand("ports", "List the COM ports that can be opened");
    ports->callback([&, exitCode] { console.verbose = global.verbose; *exitCode = RunPorts(console, global); });

    auto list = std::make_shared<ListOptions>();
    auto *listCmd = app.add_subcommand("list", "List the packages installed on a target; partly installed ones "
                                               "are marked \"  <partial>\"");
    listCmd->add_option("TARGET", list->target, kTargetHelp)->required();
    listCmd->add_flag("-l,--long", list->longForm, "Also show each package's item count and size (tab-separated)");
    listCmd->callback([&, exitCode, list] { console.verbose = global.verbose; *exitCode = RunList(console, global, *list); });

    auto install = std::make_shared<InstallOptions>();
    auto *installCmd = app.add_subcommand(
        "install", "Install package files (or every .tpk and .tpx file of a directory) onto a target");
    installCmd->footer("When a package of the same title is installed already, the question is answered by --yes\n"
                       "or --no, else on the terminal:\n"
                       "  an older one: replace it (yes) or skip this package (no);\n"
                       "  a different one: remove it (yes) or keep both (no);\n"
                       "  one with newer items: it is kept, and the newer items with it.");
    installCmd->add_option("TARGET", install->target, kTargetHelp)->required();
    installCmd->add_option("PACKAGES", install->sources, "Package files or directories")->required();
    auto *yes = installCmd->add_flag_callback(
        "-y,--yes", [install] { install->answer = ConflictAnswer::Yes; }, "Answer yes to every question");
    auto *no = installCmd->add_flag_callback(
        "-n,--no", [install] { install->answer = ConflictAnswer::No; }, "Answer no to every question");
    yes->excludes(no);
    installCmd->add_flag("--dry-run", install->dryRun,
                         "Print what would be installed, kept and removed and the space needed; change nothing");
    installCmd->callback([&, exitCode, install] { console.verbose = global.verbose; *exitCode = RunInstall(console, global, *install); });

    auto remove = std::make_shared<RemoveOptions>();
    auto *removeCmd = app.add_subcommand("remove", "Remove installed packages, named by title, from a target");
    removeCmd->add_option("TARGET", remove->target, kTargetHelp)->required();
    removeCmd->add_option("TITLES", remove->titles, "Titles of installed packages (letter case is ignored)")
        ->required();
    removeCmd->add_flag("--dry-run", remove->dryRun, "Print what would be removed and the space freed; change nothing");
    removeCmd->callback([&, exitCode, remove] { console.verbose = global.verbose; *exitCode = RunRemove(console, global, *remove); });

    auto files = std::make_shared<std::vector<std::string>>();
    auto *info = app.add_subcommand("info", "Show a package file's title, description and items");
    info->add_option("FILES", *files, "Package files (.tpk, .tpx) or directories of them")->required();
    info->callback([&, exitCode, files] { console.verbose = global.verbose; *exitCode = RunInfo(console, global, *files); });

    auto pack = std::make_shared<PackOptions>();
    auto *packCmd = app.add_subcommand("pack", "Build a package file from a manifest");
    packCmd->add_option("MANIFEST", pack->manifest, "The manifest (see below)")->required()->check(CLI::ExistingFile);
    packCmd->add_option("-o,--output", pack->output, "The package file to write, .tpk or .tpx")->required();
    packCmd->footer(ManifestFormatHelp());
    packCmd->callback([&, exitCode, pack] { console.verbose = global.verbose; *exitCode = RunPack(console, global, *pack); });

    AddLinkCommands(app, console, global, exitCode);
    app.require_subcommand(1);
}

} // namespace quillo
