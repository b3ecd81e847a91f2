// main.cpp - the quillo command line: installs, removes and lists packages on a Quillo handheld or
// on a memory card in this computer's card drive, through the installer engine.
#include "commands.h"
#include "serve.h"

#include <iostream>
#include <unistd.h>

int main(int argc, char **argv)
{
    quillo::Console console{std::cout, std::cerr};
    console.terminal = isatty(STDERR_FILENO) != 0;
    quillo::GlobalOptions global;
    int exitCode = quillo::kExitOk;

    CLI::App app{"Install Quillo software packages (.tpk, .tpx) onto the handheld or a memory card", "quillo"};
    app.set_version_flag("--version", QUILLO_VERSION);
    quillo::AddCommands(app, console, global, &exitCode);
    AddServeCommand(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return quillo::kExitUsage;
    }
    std::cout.flush();
    return exitCode;
}
