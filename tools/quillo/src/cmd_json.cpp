// cmd_json.cpp - the JSON documents of the engine's listings and plans.
#include "json_commands.h"

#include "device_maps.h"
#include "json_out.h"
#include "package_items.h"
#include "package_paths.h"
#include "package_rows.h"

#include "corinstl.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>

#ifndef QUILLO_VERSION
#define QUILLO_VERSION "unknown"
#endif

namespace quillo {

namespace fs = std::filesystem;

namespace {

// Shared by RunListJson and PrintPlanJson. With sizes false the objects carry neither "items" nor
// "size", and a row with no source has no "file" member, so a reader of the JSON must treat these
// three as optional. No rows still gives the key, with an empty array.
void WriteRows(EngineSession &session, JsonWriter &w, const char *key, const std::vector<PackageRow> &rows,
               bool sizes) {
    w.Key(key).BeginArray();
    for (const auto &r : rows) {
        w.BeginObject().Member("title", r.title).Member("partial", r.partial);
        if (sizes)
            w.Member("items", static_cast<unsigned>(r.items)).Member("size", static_cast<uint64_t>(r.size));
        if (!r.source.empty())
            w.Member("file", session.ShowHostPaths(r.source));
        w.EndObject();
    }
    w.EndArray();
}

// Goes through stat, so a symbolic link to a directory counts as one. A failed stat, for a missing
// path for instance, gives false and not an error.
bool IsDirectory(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "ready" is tested at the moment of writing, by looking whether the root is a directory now; it
// is not part of the computed map.
void WriteDrive(JsonWriter &w, const DriveEntry &d) {
    w.BeginObject()
        .Member("letter", std::string(1, d.letter))
        .Member("root", d.root)
        .Member("source", MapSourceName(d.source))
        .Member("ready", IsDirectory(d.root))
        .EndObject();
}

// The listed argument is the engine's port list with one digit character for a port, so "13" means
// that COM1 and COM3 can be opened. "openable" comes from that string, while "noPermission" comes
// from looking at the device node here.
void WritePort(JsonWriter &w, const PortEntry &p, const std::string &listed) {
    const bool openable = listed.find(static_cast<char>('0' + p.number)) != std::string::npos;
    bool denied = false;
    // The order matters: F_OK first keeps a missing device from counting as denied, and errno is
    // read straight after the R_OK | W_OK call that failed, before another call can change it. A
    // port that the engine listed is not probed at all.
    if (!openable && access(p.device.c_str(), F_OK) == 0 && access(p.device.c_str(), R_OK | W_OK) != 0 &&
        errno == EACCES)
        denied = true;
    w.BeginObject()
        .Member("port", "COM" + std::to_string(p.number))
        .Member("device", p.device)
        .Member("source", MapSourceName(p.source))
        .Member("infrared", p.infrared)
        .Member("openable", openable)
        .Member("noPermission", denied)
        .EndObject();
}

// Common start for a command that works on a named target: parse, open, link. The name is parsed
// first, so a mistyped target gives kExitUsage without a session being opened. The name argument
// is filled once parsing succeeds, and is then set even if opening or linking fails.
int LinkNamed(EngineSession &session, Console &console, const GlobalOptions &global,
              const std::string &target, const char *command, TargetName &name) {
    const auto parsed = ParseTargetName(target);
    if (!parsed) {
        console.err << "quillo " << command << ": '" << target
                    << "' is not a target: " << NotATargetReason(target) << "\n";
        return kExitUsage;
    }
    name = *parsed;
    if (!session.Check(session.Open(EffectiveBaud(global))) ||
        !session.LinkTarget(name.id, name.sub, EffectiveBaud(global)))
        return kExitFailure;
    return kExitOk;
}

}  // namespace

// A failed engine start does not stop the document: it is written in full with "ok" false, and the
// exit code tells the same.
int RunStatusJson(Console &console, const GlobalOptions &global) {
    bool ok = true;
    std::vector<StatusLine> report;
    {
        // The inner block ends the session before the maps are read and the JSON is written. The
        // report is therefore kept in a variable outside the block, and is fetched whether or not
        // opening worked, since its lines matter most after a failure.
        EngineSession session(console);
        const CiResult opened = session.Open(EffectiveBaud(global));
        report = session.StartupReport();
        if (opened != 0) {
            session.Check(opened);
            ok = false;
        } else if (session.Close() != 0) {
            ok = false;
        }
    }
    // Read once and passed to both map computations, so drives and ports describe the same state.
    const MapInputs inputs = ReadMapInputs();
    const std::string devicesFile = DevicesFilePath();
    JsonWriter w(console.out);
    w.BeginObject()
        .Member("version", QUILLO_VERSION)
        .Key("engine")
        .BeginObject()
        .Member("ok", ok)
        .Key("report")
        .BeginArray();
    for (const auto &line : report)
        w.BeginObject()
            .Member("number", static_cast<uint64_t>(line.number))
            .Member("text", line.text)
            .EndObject();
    w.EndArray().EndObject().Key("drives").BeginArray();
    for (const auto &d : ComputeDriveMap(inputs)) WriteDrive(w, d);
    w.EndArray().Key("ports").BeginArray();
    for (const auto &p : ComputePortMap(inputs)) {
        // These objects lack the "openable" and "noPermission" members of WritePort, as those need
        // the engine's port list, which is not asked for here.
        w.BeginObject()
            .Member("port", "COM" + std::to_string(p.number))
            .Member("device", p.device)
            .Member("source", MapSourceName(p.source))
            .Member("infrared", p.infrared)
            .EndObject();
    }
    // "present" means readable: a file that exists but may not be read is reported as false.
    w.EndArray()
        .Key("devicesFile")
        .BeginObject()
        .Member("path", devicesFile)
        .Member("present", access(devicesFile.c_str(), R_OK) == 0)
        .EndObject()
        .EndObject()
        .Finish();
    return ok ? kExitOk : kExitFailure;
}

// An empty handheld name lists this computer's drives; otherwise the name must be a handheld port,
// which is linked before its drives are asked for.
int RunDrivesJson(Console &console, const GlobalOptions &global, const std::string &handheld) {
    EngineSession session(console);
    if (!session.Check(session.Open(EffectiveBaud(global))))
        return kExitFailure;
    const char *list = nullptr;
    if (handheld.empty()) {
        if (!session.Check(CiTrgList(0, 0, &list, EffectiveBaud(global))))
            return kExitFailure;
        const auto drives = ComputeDriveMap(ReadMapInputs());
        JsonWriter w(console.out);
        w.BeginObject().Key("drives").BeginArray();
        // The list holds one letter per character, so "CE" gives two objects. A null list gives an
        // empty array. A letter that the map does not know is still reported, with its "letter"
        // member alone.
        for (const char *c = list; c && *c; ++c) {
            const auto d = std::find_if(drives.begin(), drives.end(),
                                        [c](const DriveEntry &e) { return e.letter == *c; });
            if (d != drives.end())
                WriteDrive(w, *d);
            else
                w.BeginObject().Member("letter", std::string(1, *c)).EndObject();
        }
        w.EndArray().EndObject().Finish();
        return kExitOk;
    }
    const auto name = ParseTargetName(handheld);
    if (!name || !name->IsHandheld()) {
        console.err << "quillo drives: '" << handheld << "' is not a handheld port (COM1 to COM9)\n";
        return kExitUsage;
    }
    // Linking must come first, because the list asked for next is that of the linked handheld. The
    // short circuit skips the listing when linking fails.
    if (!session.LinkTarget(name->id, name->sub, EffectiveBaud(global)) ||
        !session.Check(CiTrgList(1, 1, &list, EffectiveBaud(global))))
        return kExitFailure;
    char selected = 0;
    if (!session.Check(CiTrgGetInfo(&selected, nullptr, nullptr, nullptr)))
        return kExitFailure;
    // Created after the last engine call that can end the function, so a failure leaves no
    // half-written document on the output.
    JsonWriter w(console.out);
    w.BeginObject().Member("port", "COM" + std::string(1, name->id)).Key("drives").BeginArray();
    for (const char *c = list; c && *c; ++c)
        w.BeginObject().Member("letter", std::string(1, *c)).Member("selected", *c == selected).EndObject();
    w.EndArray().EndObject().Finish();
    return kExitOk;
}

// Walks the computed map and not the engine's list, so that ports which cannot be opened appear
// too, with the reason where it is a matter of permission.
int RunPortsJson(Console &console, const GlobalOptions &global) {
    EngineSession session(console);
    if (!session.Check(session.Open(EffectiveBaud(global))))
        return kExitFailure;
    const char *list = nullptr;
    if (!session.Check(CiTrgList(1, 0, &list, EffectiveBaud(global))))
        return kExitFailure;
    // A null list becomes an empty string, which makes WritePort report the ports as not openable.
    const std::string listed = list ? list : "";
    JsonWriter w(console.out);
    w.BeginObject().Key("ports").BeginArray();
    for (const auto &p : ComputePortMap(ReadMapInputs())) WritePort(w, p, listed);
    w.EndArray().EndObject().Finish();
    return kExitOk;
}

int RunListJson(Console &console, const GlobalOptions &global, const ListOptions &options) {
    EngineSession session(console);
    TargetName name;
    if (int exit = LinkNamed(session, console, global, options.target, "list", name); exit != kExitOk)
        return exit;
    std::vector<PackageRow> rows;
    // The rows are collected and sorted before the writer starts, so a failed enumeration returns
    // without any JSON.
    if (!Enumerate(session, 1, 0, 1, 1, true, rows))
        return kExitFailure;
    SortByTitle(rows);
    JsonWriter w(console.out);
    w.BeginObject().Member("target", name.Display());
    WriteRows(session, w, "packages", rows, true);
    w.EndObject().Finish();
    return kExitOk;
}

// One bad file does not end the run: it is reported on the error stream, left out of the array and
// remembered in the exit code. If no file can be read, the document is still complete, with an
// empty "packages" array.
int RunInfoJson(Console &console, const GlobalOptions &global, const std::vector<std::string> &files) {
    EngineSession session(console);
    if (!session.Check(session.Open(EffectiveBaud(global))))
        return kExitFailure;
    int exit = kExitOk;
    std::vector<std::string> problems;
    const std::vector<std::string> expanded = ExpandPackageArguments(files, problems);
    for (const auto &problem : problems) {
        console.err << "quillo info: " << problem << "\n";
        exit = kExitFailure;
    }
    JsonWriter w(console.out);
    w.BeginObject().Key("packages").BeginArray();
    for (const auto &file : expanded) {
        std::string problem;
        const std::string path = PackagePathForEngine(file, problem);
        // An empty path is the sign of failure here, and the reason is then in problem.
        if (path.empty()) {
            console.err << "quillo info: " << problem << "\n";
            exit = kExitFailure;
            continue;
        }
        PackageHandle handle = nullptr;
        session.NoteHostPath(path);
        if (!session.Check(CiPkgLink(path.c_str(), &handle))) {
            exit = kExitFailure;
            continue;
        }
        const char *title = nullptr, *description = nullptr;
        uint32_t size = 0;
        uint16_t count = 0;
        CiPkgGetInfo(handle, &title, &description, nullptr, nullptr, nullptr, &size, &count, nullptr,
                     nullptr);
        // The engine's call gives the title, description and total size, while the item list and
        // the format come from reading the file itself.
        const PackageItems items = ReadPackageItems(path);
        w.BeginObject()
            .Member("file", path)
            .Member("title", title ? title : "")
            .Member("description", description ? description : "")
            .Member("format", items.signature)
            .Member("formatVersion", static_cast<uint64_t>(items.formatVersion))
            .Member("size", static_cast<uint64_t>(size))
            .Key("items")
            .BeginArray();
        for (const auto &item : items.items) {
            w.BeginObject()
                .Member("destination", item.destination)
                .Member("version", item.version)
                .Member("reference", item.reference);
            // A reference item has no "size" member, instead of a zero that could be taken for an
            // empty file.
            if (!item.reference)
                w.Member("size", static_cast<uint64_t>(item.size));
            w.EndObject();
        }
        w.EndArray().EndObject();
        // Unlinking at the end of the turn keeps this loop to one linked package at a time. The
        // earlier continue statements leave before a link has succeeded.
        session.Check(CiPkgUnlink(handle));
    }
    w.EndArray().EndObject().Finish();
    return exit;
}

int PrintPlanJson(EngineSession &session, Console &console, const TargetName &name, long long freeBytes) {
    std::vector<PackageRow> install, skip, keep, remove;
    // Compare the flags across the four calls: 0, 1 takes the rows to install or skip and 1, 0
    // those on the target, while the second pair splits each side in two, 1, 0 for install and
    // keep, 0, 1 for skip and remove. The last flag is true for the two lists that are written
    // with sizes.
    if (!Enumerate(session, 0, 1, 1, 0, true, install) || !Enumerate(session, 0, 1, 0, 1, false, skip) ||
        !Enumerate(session, 1, 0, 1, 0, false, keep) || !Enumerate(session, 1, 0, 0, 1, true, remove))
        return kExitFailure;
    // Loops over pointers so that the vectors themselves are sorted; a list of the vectors would
    // hold copies.
    for (auto *rows : {&install, &skip, &keep, &remove}) SortByTitle(*rows);
    char id = 0;
    int32_t freeAfter = 0, required = 0;
    if (!session.Check(CiTrgGetInfo(&id, nullptr, &freeAfter, &required)))
        return kExitFailure;
    JsonWriter w(console.out);
    w.BeginObject().Member("target", name.Display()).Member("dryRun", true);
    WriteRows(session, w, "install", install, true);
    WriteRows(session, w, "skip", skip, false);
    WriteRows(session, w, "remove", remove, true);
    WriteRows(session, w, "keep", keep, false);
    // The subtraction is done in 64 bits, since free space can exceed an int32_t: 5000000000 free
    // and 1000000 required give 4999000000. A negative "spaceAfter" means that the plan needs more
    // than there is.
    w.Member("spaceRequired", static_cast<int64_t>(required))
        .Member("spaceAvailable", static_cast<int64_t>(freeBytes))
        .Member("spaceAfter", static_cast<int64_t>(freeBytes) - required)
        .EndObject()
        .Finish();
    return kExitOk;
}

}  // namespace quillo
