// json_commands.h - the --json forms of status, drives, ports, list, info and the install and
// remove dry runs: one JSON document on stdout (schemas in the manual page); failures still go to
// stderr with the exit code.
#ifndef QUILLO_JSON_COMMANDS_H
#define QUILLO_JSON_COMMANDS_H

#include "commands.h"
#include "engine_session.h"
#include "target_name.h"

namespace quillo {

int RunStatusJson(Console &console, const GlobalOptions &global);
int RunDrivesJson(Console &console, const GlobalOptions &global, const std::string &handheld);
int RunPortsJson(Console &console, const GlobalOptions &global);
int RunListJson(Console &console, const GlobalOptions &global, const ListOptions &options);
int RunInfoJson(Console &console, const GlobalOptions &global, const std::vector<std::string> &files);
// The plan of a linked target's update, as the dry runs of install and remove show it; freeBytes
// is the target's free space as the text form shows it (a card's real figure, not the engine's
// 32-bit one).
int PrintPlanJson(EngineSession &session, Console &console, const TargetName &name, long long freeBytes);

}  // namespace quillo

#endif  // QUILLO_JSON_COMMANDS_H
