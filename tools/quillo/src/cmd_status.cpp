// cmd_status.cpp - "quillo status", "quillo drives" and "quillo ports": the session's start-up
// report, the effective device maps and the engine's listings of targets.
#include "commands.h"
#include "device_maps.h"
#include "engine_session.h"
#include "json_commands.h"
#include "printable.h"
#include "serial_check.h"
#include "target_name.h"

#include "corinstl.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <iomanip>

#ifndef QUILLO_VERSION
#define QUILLO_VERSION "unknown"
#endif

namespace quillo {

namespace {

bool IsDirectory(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The result points into the vector passed in, so it is valid only while that vector lives
// unchanged. Null means that the letter is not mapped.
const DriveEntry *FindDrive(const std::vector<DriveEntry> &drives, char letter) {
    for (const auto &d : drives)
        if (d.letter == letter)
            return &d;
    return nullptr;
}

// Takes the number, not the digit character of the engine's list; RunPorts converts before
// calling. The pointer has the same lifetime as that of FindDrive.
const PortEntry *FindPort(const std::vector<PortEntry> &ports, int number) {
    for (const auto &p : ports)
        if (p.number == number)
            return &p;
    return nullptr;
}

// A mapped drive whose root is not a directory at this moment, such as a card that is not mounted,
// is still listed and marked "not ready".
void PrintDrive(std::ostream &out, const DriveEntry &d) {
    out << "  " << d.letter << ":  " << d.root << "  (" << MapSourceName(d.source) << ")";
    if (!IsDirectory(d.root))
        out << "  not ready";
    out << "\n";
}

void PrintPort(std::ostream &out, const PortEntry &p) {
    out << "  COM" << p.number << "  " << p.device << "  (" << MapSourceName(p.source)
        << (p.infrared ? ", infrared" : "") << ")\n";
}

// Shared by RunStatus, for an empty map, and RunDrives, for an empty list from the engine.
const char *kNoDrives =
    "  none; map one with QUILLO_DRIVES=\"E=/path/to/card\" or in [Drives] of the devices file\n";

}  // namespace

// Prints the maps and the devices file even when the engine cannot start, since these help to find
// the cause; the failure is kept for the exit code.
int RunStatus(Console &console, const GlobalOptions &global) {
    if (global.json)
        return RunStatusJson(console, global);
    std::ostream &out = console.out;
    out << "quillo " << QUILLO_VERSION << "\n";

    int exit = kExitOk;
    {
        EngineSession session(console);
        const CiResult opened = session.Open(global.baud, global.plain);
        out << "Engine session:\n";
        // Printed before the result is looked at, so the start-up lines appear for a failed
        // session as well.
        for (const auto &line : session.StartupReport())
            out << "  " << line.number << " " << line.text << "\n";
        // Close is called only on a session that opened. The block then ends the session before
        // the maps are printed.
        if (opened != 0) {
            session.Check(opened);
            exit = kExitFailure;
        } else if (session.Close() != 0) {
            exit = kExitFailure;
        }
    }

    const MapInputs inputs = ReadMapInputs();
    const auto drives = ComputeDriveMap(inputs);
    out << "Drives:\n";
    for (const auto &d : drives) PrintDrive(out, d);
    if (drives.empty())
        out << kNoDrives;
    out << "Ports:\n";
    for (const auto &p : ComputePortMap(inputs)) PrintPort(out, p);
    const std::string devicesFile = DevicesFilePath();
    out << "Devices file: " << devicesFile << (access(devicesFile.c_str(), R_OK) == 0 ? "" : " (not present)")
        << "\n";
    return exit;
}

int RunDrives(Console &console, const GlobalOptions &global, const std::string &handheld) {
    if (global.json)
        return RunDrivesJson(console, global, handheld);
    EngineSession session(console);
    if (!session.Check(session.Open(global.baud, global.plain)))
        return kExitFailure;
    const char *list = nullptr;

    if (handheld.empty()) {
        // The arguments 0, 0 ask for this computer's drives; further down 1, 1 asks for those of
        // the linked handheld, and RunPorts uses 1, 0 for ports.
        if (!session.Check(CiTrgList(0, 0, &list, EffectiveBaud(global))))
            return kExitFailure;
        const auto drives = ComputeDriveMap(ReadMapInputs());
        console.out << "Drives of this computer:\n";
        for (const char *c = list; c && *c; ++c) {
            // The engine decides which letters appear and the map adds root and source. A letter
            // without a map entry is printed bare.
            if (const DriveEntry *d = FindDrive(drives, *c))
                PrintDrive(console.out, *d);
            else
                console.out << "  " << *c << ":\n";
        }
        if (!list || !*list)
            console.out << kNoDrives;
        return kExitOk;
    }

    // The empty optional is tested first, as name may not be dereferenced when parsing failed.
    const auto name = ParseTargetName(handheld);
    if (!name || !name->IsHandheld()) {
        console.err << "quillo drives: '" << handheld << "' is not a handheld port (COM1 to COM9)\n";
        return kExitUsage;
    }
    if (!session.LinkTarget(name->id, name->sub, EffectiveBaud(global)))
        return kExitFailure;
    if (!session.Check(CiTrgList(1, 1, &list, EffectiveBaud(global))))
        return kExitFailure;
    // Fetched to mark one entry of the list: with "CD" and a selected 'D', only the second line
    // gets "(selected)".
    char selected = 0;
    if (!session.Check(CiTrgGetInfo(&selected, nullptr, nullptr, nullptr)))
        return kExitFailure;
    console.out << "Drives of the handheld on COM" << name->id << ":\n";
    for (const char *c = list; c && *c; ++c)
        console.out << "  " << Printable(std::string(1, *c)) << ":" << (*c == selected ? "  (selected)" : "")
                    << "\n";
    return kExitOk;
}

// Two passes over the ports: first those that the engine lists, then mapped ones missing from that
// list whose device refuses access.
int RunPorts(Console &console, const GlobalOptions &global) {
    if (global.json)
        return RunPortsJson(console, global);
    EngineSession session(console);
    if (!session.Check(session.Open(global.baud, global.plain)))
        return kExitFailure;
    const char *list = nullptr;
    if (!session.Check(CiTrgList(1, 0, &list, EffectiveBaud(global))))
        return kExitFailure;
    const auto ports = ComputePortMap(ReadMapInputs());
    console.out << "Ports that can be opened:\n";
    std::string listed = list ? list : "";
    // The list has one digit per port, so '3' minus '0' looks up number 3. A port that the map
    // does not hold is printed by its name alone.
    for (char c : listed) {
        if (const PortEntry *p = FindPort(ports, c - '0'))
            PrintPort(console.out, *p);
        else
            console.out << "  COM" << c << "\n";
    }
    if (listed.empty())
        console.out << "  none\n";
    // A device that exists but may not be opened: name the remedy.
    for (const auto &p : ports) {
        if (listed.find(static_cast<char>('0' + p.number)) != std::string::npos)
            continue;
        // A missing device is passed over in silence. The errno test must directly follow the
        // second access call, whose failure it explains; failures other than EACCES are not
        // reported, as the remedy is about permissions.
        if (access(p.device.c_str(), F_OK) == 0 && access(p.device.c_str(), R_OK | W_OK) != 0 &&
            errno == EACCES) {
            const SerialFinding f = PermissionFinding("COM" + std::to_string(p.number), p.device);
            console.out << "  " << f.text << ": " << f.fix << "\n";
        }
    }
    return kExitOk;
}

}  // namespace quillo
