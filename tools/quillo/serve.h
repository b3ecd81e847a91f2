// serve.h - the `serve` subcommand of quillo: an emulated handheld on a serial line.
#pragma once

#include <CLI/CLI.hpp>

// Registers `quillo serve` on the program's command line.
void AddServeCommand(CLI::App &app);
