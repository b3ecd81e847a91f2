// commands.cpp - the command-line grammar: global options, subcommands, their arguments and help
// texts. Each subcommand has one registration line in AddCommands.
#include "commands.h"

#include "device_maps.h"
#include "engine_session.h"
#include "link_commands.h"
#include "manifest.h"

#include <algorithm>
#include <cstdlib>

namespace quillo {

namespace {

// Builds the command line with CLI11 and starts the chosen command. AddCommands binds the global
// options to the context and calls one Add function per subcommand; each binds its arguments to a
// shared object and sets a callback. After parsing, the chosen callback goes through RunCommand,
// which sets up the console, may print map warnings and stores the command's exit code. The rate
// helpers share one divisor table, so the check of --baud, its error text and the rate read from
// the settings agree on what is valid.
const char *kTargetHelp =
    "E or E: for a card drive of this computer; COM2 or COM2:B for the handheld on COM2 "
    "(with the handheld's drive to use, else its default drive)";

// Divisors of 115200, largest first, so the rates come out rising: 115200 / 384 is 300 and 115200
// / 12 is 9600. Each divides without remainder, which the equality test in IsValidRate relies on.
constexpr uint32_t kDivisors[] = {384, 96, 48, 32, 24, 16, 12, 6, 3, 2, 1};
constexpr uint32_t kDefaultRate = 9600;

void AddStatus(CLI::App &app, CommandContext &c) {
    auto *cmd = app.add_subcommand("status",
                                   "Open and close an engine session and show its start-up report, "
                                   "the drive-letter and COM-port maps and the version");
    // CLI11 runs the callback once parsing is complete, so global options given after the
    // subcommand have already been stored. The context is captured by reference and must outlive
    // the parse.
    cmd->callback([&c] { RunCommand(c, true, [&c] { return RunStatus(c.console, c.global); }); });
}

void AddDrives(CLI::App &app, CommandContext &c) {
    // Shared so that the string outlives this function: the option writes to it during parsing and
    // the callback reads it afterwards. It stays empty when no port is given, which selects this
    // computer's own drives.
    auto handheld = std::make_shared<std::string>();
    auto *cmd = app.add_subcommand("drives",
                                   "List the drive letters of this computer, or with a port the drives "
                                   "of the handheld on it");
    cmd->add_option("PORT", *handheld, "A handheld port such as COM2");
    cmd->callback([&c, handheld] {
        RunCommand(c, true, [&c, handheld] { return RunDrives(c.console, c.global, *handheld); });
    });
}

void AddPorts(CLI::App &app, CommandContext &c) {
    auto *cmd = app.add_subcommand("ports", "List the COM ports that can be opened");
    cmd->callback([&c] { RunCommand(c, true, [&c] { return RunPorts(c.console, c.global); }); });
}

void AddList(CLI::App &app, CommandContext &c) {
    auto list = std::make_shared<ListOptions>();
    auto *cmd = app.add_subcommand("list",
                                   "List the packages installed on a target; partly installed ones "
                                   "are marked \"  <partial>\"");
    cmd->add_option("TARGET", list->target, kTargetHelp)->required();
    cmd->add_flag(
        "-l,--long", list->longForm,
        "Also show each package's item count, size in bytes and highest item version (tab-separated; "
        "tabs and newlines in "
        "titles are escaped)");
    cmd->callback(
        [&c, list] { RunCommand(c, true, [&c, list] { return RunList(c.console, c.global, *list); }); });
}

void AddInstall(CLI::App &app, CommandContext &c) {
    auto install = std::make_shared<InstallOptions>();
    auto *cmd = app.add_subcommand(
        "install", "Install package files (or every .tpk and .tpx file of a directory) onto a target");
    cmd->footer(
        "When a package of the same title is installed already, the question is answered by --yes\n"
        "or --no, else on the terminal:\n"
        "  an older one: replace it (yes) or skip this package (no);\n"
        "  a different one: remove it (yes) or keep both (no);\n"
        "  one with newer items: it is kept, and the newer items with it.\n"
        "A dry run never asks: it takes --yes or --no, else the answer the application offers first\n"
        "(replace an older one, keep both beside a different one), and lists each answer.\n"
        "When a directory holds two versions of one title, the newest is installed (--all: each).");
    cmd->add_option("TARGET", install->target, kTargetHelp)->required();
    cmd->add_option("PACKAGES", install->sources, "Package files or directories")->required();
    // Without either flag the answer stays at Ask. The flags set it through callbacks because both
    // write to the same field.
    auto *yes = cmd->add_flag_callback(
        "-y,--yes", [install] { install->answer = ConflictAnswer::Yes; }, "Answer yes to every question");
    auto *no = cmd->add_flag_callback(
        "-n,--no", [install] { install->answer = ConflictAnswer::No; }, "Answer no to every question");
    // Giving both is a parse error. Otherwise both callbacks would run and one answer would
    // silently replace the other.
    yes->excludes(no);
    cmd->add_flag("--dry-run", install->dryRun,
                  "Print what would be installed, kept and removed and the space needed; change nothing");
    cmd->add_flag("--all", install->all,
                  "Install every version of a title a directory holds, not only the newest");
    cmd->callback([&c, install] {
        RunCommand(c, true, [&c, install] { return RunInstall(c.console, c.global, *install); });
    });
}

void AddRemove(CLI::App &app, CommandContext &c) {
    auto remove = std::make_shared<RemoveOptions>();
    auto *cmd = app.add_subcommand("remove", "Remove installed packages, named by title, from a target");
    cmd->add_option("TARGET", remove->target, kTargetHelp)->required();
    cmd->add_option("TITLES", remove->titles, "Titles of installed packages (letter case is ignored)")
        ->required();
    cmd->add_flag("--dry-run", remove->dryRun,
                  "Print what would be removed and the space freed; change nothing");
    cmd->callback([&c, remove] {
        RunCommand(c, true, [&c, remove] { return RunRemove(c.console, c.global, *remove); });
    });
}

void AddInfo(CLI::App &app, CommandContext &c) {
    auto files = std::make_shared<std::vector<std::string>>();
    auto *cmd = app.add_subcommand("info",
                                   "Show a package file's title, description and items, and check that "
                                   "every item's data is in the file");
    cmd->add_option("FILES", *files, "Package files (.tpk, .tpx) or directories of them")->required();
    // Passes false, as pack and doctor do, so no map warnings are printed ahead of the command.
    cmd->callback(
        [&c, files] { RunCommand(c, false, [&c, files] { return RunInfo(c.console, c.global, *files); }); });
}

void AddPack(CLI::App &app, CommandContext &c) {
    auto pack = std::make_shared<PackOptions>();
    auto *cmd = app.add_subcommand("pack", "Build a package file from a manifest");
    cmd->add_option("MANIFEST", pack->manifest, "The manifest (see below)")
        ->required()
        ->check(CLI::ExistingFile);
    cmd->add_option("-o,--output", pack->output, "The package file to write, .tpk or .tpx")->required();
    cmd->footer(ManifestFormatHelp());
    cmd->callback(
        [&c, pack] { RunCommand(c, false, [&c, pack] { return RunPack(c.console, c.global, *pack); }); });
}

void AddDoctor(CLI::App &app, CommandContext &c) {
    // Stays empty when no port is named, which stands for the default set of ports described in
    // the option's help.
    auto port = std::make_shared<std::string>();
    auto *cmd = app.add_subcommand("doctor",
                                   "Check the serial setup: the maps, the port's device, its group and "
                                   "holders, its line settings and the handheld's answer; one line each "
                                   "with the fix");
    cmd->add_option("PORT", *port,
                    "The handheld's port, such as COM2 (default: every port QUILLO_PORTS or the devices file "
                    "maps, else the "
                    "/dev/ttyS devices that exist)");
    cmd->callback(
        [&c, port] { RunCommand(c, false, [&c, port] { return RunDoctor(c.console, c.global, *port); }); });
}

}  // namespace

// Compares with the quotients, so only the exact rates pass: 9600 matches divisor 12, while 14400
// would need divisor 8, which is not in the table. Zero never matches, so --baud 0 is refused and
// 0 can go on meaning "not given".
bool IsValidRate(uint32_t baud) {
    return std::any_of(std::begin(kDivisors), std::end(kDivisors),
                       [baud](uint32_t d) { return 115200 / d == baud; });
}

std::string ValidRatesText() {
    std::string out;
    for (uint32_t d : kDivisors) out += (out.empty() ? "" : ", ") + std::to_string(115200 / d);
    return out;
}

uint32_t EffectiveBaud(const GlobalOptions &global) {
    if (global.baud)
        return global.baud;
    std::string dir = DevicesFilePath();
    // Keeps the directory with its slash: "/a/b/devices" becomes "/a/b/". Without a slash, rfind
    // gives npos, adding 1 wraps to 0, and the empty result makes the INI name relative to the
    // current directory.
    dir.resize(dir.rfind('/') + 1);
    const std::string text =
        devmap::IniValue(devmap::ReadTextFile(dir + "quillo-install.INI"), "Target", "Baud");
    char *end = nullptr;
    const unsigned long settings = std::strtoul(text.c_str(), &end, 10);
    // The whole text must be a number, so "9600x" fails on *end. The range is checked before the
    // cast because a larger value could be cut to a valid one: 4294976896 becomes 9600 in 32 bits.
    // A value that fails is passed over without a message and the default rate applies.
    if (!text.empty() && end && !*end && settings <= 115200 && IsValidRate(static_cast<uint32_t>(settings)))
        return static_cast<uint32_t>(settings);
    return kDefaultRate;
}

void WarnAboutMaps(Console &console) {
    static bool warned = false;
    if (warned)
        return;
    // Set before the maps are read, so later calls return at once and do not read them again.
    warned = true;
    for (const auto &w : ComputeMapWarnings(ReadMapInputs())) console.err << MapWarningText(w) << "\n";
}

void RunCommand(CommandContext &context, bool usesMaps, const std::function<int()> &command) {
    Console &console = context.console;
    // One -v turns on verbose; two turn on the trace as well.
    console.verbose = context.global.verbosity >= 1;
    console.trace = context.global.verbosity >= 2;
    // Verbose wins over quiet: with -q and -v together, progress is still shown.
    console.quiet = context.global.quiet && !console.verbose;
    // The engine hands the link library's trace to standard error when asked.
    if (console.trace)
        setenv("QUILLO_LINK_TRACE", "1", 1);
    // Comes after the console is set up and before the command runs, so the warnings precede its
    // output.
    if (usesMaps)
        WarnAboutMaps(console);
    // Only the commands of this file: serve takes its ending signals itself.
    EngineSession::InstallSignalHandlers();
    *context.exitCode = command();
}

std::string CommandNames(const CLI::App &app) {
    std::string out;
    // Called with a filter, get_subcommands goes through the registered subcommands; without
    // arguments it would give only those found on the command line. The filter accepts each one,
    // so all names are listed.
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        out += (out.empty() ? "" : ", ") + sub->get_name();
    return out;
}

void AddCommands(CLI::App &app, CommandContext &c) {
    // Global options may also follow the subcommand.
    app.fallthrough();
    // Bound to an int, the flag counts its occurrences, so -vv stores 2.
    app.add_flag(
        "-v,--verbose", c.global.verbosity,
        "Show every step the engine reports and where failures arose; twice (-vv) also the link's trace");
    app.add_flag("-q,--quiet", c.global.quiet, "Show only results and failures: no progress");
    app.add_option("--baud", c.global.baud,
                   "Serial rate for the handheld (default: the application's setting, else 9600)")
        ->check(CLI::Validator(
            [](std::string &value) -> std::string {
                // The validator sees the raw text before it is converted. It applies the same
                // tests as EffectiveBaud, but here a bad value stops the parse with a message
                // listing the valid rates.
                char *end = nullptr;
                const unsigned long rate = std::strtoul(value.c_str(), &end, 10);
                if (value.empty() || !end || *end || rate > 115200 ||
                    !IsValidRate(static_cast<uint32_t>(rate)))
                    return "'" + value +
                           "' is not a rate the handheld's line takes; valid rates: " + ValidRatesText();
                // An empty string tells CLI11 that the value is accepted; any other text is taken
                // as the error message.
                return {};
            },
            "RATE"));
    app.add_flag(
        "--json", c.global.json,
        "Print one JSON document (list, info, drives, ports, status, files, verify and the dry runs; "
        "see the manual page)");
    app.footer(kExitCodeHelp);
    app.add_flag(
        "--plain", c.global.plain,
        "Talk to the handheld in plain mode (default: robust mode, plain when the handheld refuses it)");

    // A subcommand copies the fallthrough setting from its parent when it is created, so these
    // calls must come after app.fallthrough() above. Otherwise global options placed behind a
    // subcommand would be rejected.
    AddStatus(app, c);
    AddDrives(app, c);
    AddPorts(app, c);
    AddList(app, c);
    AddInstall(app, c);
    AddRemove(app, c);
    AddInfo(app, c);
    AddPack(app, c);
    AddDoctor(app, c);
    AddLinkCommands(app, c);

    // Exactly one subcommand must be given; none, or more than one, is a parse error.
    app.require_subcommand(1);
}

}  // namespace quillo
