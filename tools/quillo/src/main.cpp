// main.cpp - the quillo command line: installs, removes and lists packages on a Quillo handheld or
// on a memory card in this computer's card drive, through the installer engine.
#include "commands.h"
#include "engine_session.h"
#include "serve.h"

#include <unistd.h>
#include <cstring>
#include <iostream>

namespace {

// The first word that is no option and no option's value, when it names no subcommand.
std::string UnknownCommand(const CLI::App &app, int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--baud") {
            ++i;
            continue;
        }
        if (arg.empty() || arg[0] == '-')
            continue;
        for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
            if (sub->get_name() == arg)
                return {};
        return arg;
    }
    return {};
}

}  // namespace

int main(int argc, char **argv) {
    quillo::Console console{std::cout, std::cerr};
    console.terminal = isatty(STDERR_FILENO) != 0;
    quillo::GlobalOptions global;
    int exitCode = quillo::kExitOk;
    quillo::CommandContext context{console, global, &exitCode};

    CLI::App app{"Install Quillo software packages (.tpk, .tpx) onto the handheld or a memory card",
                 "quillo"};
    app.set_version_flag("--version", QUILLO_VERSION);
    quillo::AddCommands(app, context);
    AddServeCommand(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        if (const std::string unknown = UnknownCommand(app, argc, argv); !unknown.empty()) {
            std::cerr << "quillo: unknown command '" << unknown
                      << "'; the commands are: " << quillo::CommandNames(app)
                      << "\nRun 'quillo --help' for more.\n";
            return quillo::kExitUsage;
        }
        app.exit(e);
        return quillo::kExitUsage;
    }
    std::cout.flush();
    if (quillo::EngineSession::Interrupted())
        return quillo::EngineSession::InterruptExitCode();
    return exitCode;
}
