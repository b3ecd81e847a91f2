// cmd_update.cpp - "quillo list", "quillo install" and "quillo remove": link a target, choose the
// end state with the engine's include flags, and run (or only plan) the engine's update.
#include "commands.h"
#include "json_commands.h"
#include "engine_session.h"
#include "package_paths.h"
#include "progress_view.h"
#include "target_name.h"

#include "corinstl.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <strings.h>
#include <unistd.h>

namespace quillo {

namespace {

struct PackageRow {
    PackageHandle handle = nullptr;
    std::string title;
    std::string source; // package file of a linked package
    bool partial = false;
    bool onTarget = false;
    uint32_t size = 0;
    uint16_t items = 0;
};

// The packages that pass CiPkgEnum's filters, in pool order; sizes only when asked (for installed
// packages they may ask the target which items are present).
bool Enumerate(EngineSession &session, int installed, int linked, int included, int excluded, bool sizes,
               std::vector<PackageRow> &rows)
{
    rows.clear();
    PackageHandle cursor = nullptr;
    for (;;) {
        if (!session.Check(CiPkgEnum(installed, linked, included, excluded, &cursor)))
            return false;
        if (!cursor)
            return true;
        PackageRow row;
        row.handle = cursor;
        const char *title = nullptr, *source = nullptr;
        int32_t onTarget = 0, partial = 0;
        if (!session.Check(CiPkgGetInfo(cursor, &title, nullptr, &source, &onTarget, &partial,
                                        sizes ? &row.size : nullptr, sizes ? &row.items : nullptr, nullptr,
                                        nullptr)))
            return false;
        row.title = title ? title : "";
        row.source = source ? source : "";
        row.onTarget = onTarget != 0;
        row.partial = partial != 0;
        rows.push_back(std::move(row));
    }
}

void SortByTitle(std::vector<PackageRow> &rows)
{
    std::stable_sort(rows.begin(), rows.end(), [](const PackageRow &a, const PackageRow &b) {
        return strcasecmp(a.title.c_str(), b.title.c_str()) < 0;
    });
}

std::string Kilobytes(long long bytes)
{
    // Whole k as the installer shows them, truncated toward zero.
    return std::to_string(bytes / 1024) + "k bytes (" + std::to_string(bytes) + " bytes)";
}

bool ParseTarget(Console &console, const std::string &target, const char *command, TargetName &name)
{
    const auto parsed = ParseTargetName(target);
    if (!parsed) {
        console.err << "quillo " << command << ": '" << target
                    << "' is not a target: a drive letter (E or E:) or a handheld port (COM2, COM2:B)\n";
        return false;
    }
    name = *parsed;
    return true;
}

// Opens the session and links the named target; returns an exit code, kExitOk when linked.
int OpenAndLink(EngineSession &session, Console &console, const GlobalOptions &global, const std::string &target,
                const char *command, TargetName &name)
{
    if (!ParseTarget(console, target, command, name))
        return kExitUsage;
    if (!session.Check(session.Open(global.baud)))
        return kExitFailure;
    if (!session.LinkTarget(name.id, name.sub, global.baud))
        return kExitFailure;
    return kExitOk;
}

struct Space {
    uint32_t free = 0;
    int32_t freeAfter = 0;
    int32_t required = 0;
};

bool GetSpace(EngineSession &session, Space &space)
{
    char id = 0;
    return session.Check(CiTrgGetInfo(&id, &space.free, &space.freeAfter, &space.required));
}

// Prints what the update would do; nothing on the target changes.
int PrintPlan(EngineSession &session, Console &console, const TargetName &name)
{
    std::vector<PackageRow> install, skip, keep, remove;
    if (!Enumerate(session, 0, 1, 1, 0, true, install) || !Enumerate(session, 0, 1, 0, 1, false, skip)
        || !Enumerate(session, 1, 0, 1, 0, false, keep) || !Enumerate(session, 1, 0, 0, 1, true, remove))
        return kExitFailure;
    Space space;
    if (!GetSpace(session, space))
        return kExitFailure;
    std::ostream &out = console.out;
    out << "Plan for " << name.Display() << " (dry run: nothing is changed)\n";
    auto section = [&](const char *heading, std::vector<PackageRow> &rows, bool details) {
        if (rows.empty())
            return;
        SortByTitle(rows);
        out << heading << "\n";
        for (const auto &r : rows) {
            out << "  " << r.title;
            if (r.partial)
                out << "  <partial>";
            if (details)
                out << "  (" << r.items << (r.items == 1 ? " item, " : " items, ") << r.size << " bytes)";
            if (!r.source.empty())
                out << "  from " << session.ShowHostPaths(r.source);
            out << "\n";
        }
    };
    section("Install:", install, true);
    section("Skip:", skip, false);
    section("Remove:", remove, true);
    section("Keep:", keep, false);
    if (install.empty() && remove.empty())
        out << "Nothing to do.\n";
    out << "Space required: " << Kilobytes(space.required) << "\n";
    out << "Space available: " << Kilobytes(space.free) << "\n";
    // Worked out here in full width: the engine's own figure is 32-bit and signed.
    out << "Space after the update: " << Kilobytes(static_cast<long long>(space.free) - space.required) << "\n";
    return kExitOk;
}

// Runs the update with a progress display; returns an exit code.
int RunUpdate(EngineSession &session, Console &console, const TargetName &name)
{
    CiResult result;
    {
        ProgressView view(console, name.IsHandheld());
        session.AttachProgress(&view);
        result = session.RunLong([] { return CiTrgUpdate(); });
        view.Finish();
        session.AttachProgress(nullptr);
    }
    if (result != 0) {
        session.Check(result);
        if (CI_IS_ENGINE_ERROR(result))
            switch (result & CI_NUMBER_MASK) {
            case 2029: // aborted
            case 1017: // connection lost
            case 1039: // card drive gone
                console.err << "Some items may be left partially installed on " << name.Display() << ".\n";
                break;
            default:
                break;
            }
        return EngineSession::Interrupted() ? kExitInterrupted : kExitFailure;
    }
    return kExitOk;
}

enum class Reply { Yes, No, Cancel };

// One conflict question, answered by the options or on the terminal.
Reply Ask(Console &console, ConflictAnswer answer, const std::string &question, bool okCancel)
{
    if (answer == ConflictAnswer::Yes)
        return Reply::Yes;
    if (answer == ConflictAnswer::No)
        return okCancel ? Reply::Yes : Reply::No;
    console.err << question;
    if (!isatty(STDIN_FILENO)) {
        console.err << "\nThere is no terminal to answer on: run again with --yes or --no.\n";
        return Reply::Cancel;
    }
    for (;;) {
        console.err << (okCancel ? " [o]k/[c]ancel: " : " [y]es/[n]o/[c]ancel: ");
        console.err.flush();
        std::string line;
        if (!std::getline(std::cin, line))
            return Reply::Cancel;
        std::string a;
        for (char c : line)
            if (c != ' ' && c != '\t' && c != '\r')
                a.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (a == "c" || a == "cancel")
            return Reply::Cancel;
        if (okCancel && (a == "o" || a == "ok" || a == "y" || a == "yes"))
            return Reply::Yes;
        if (!okCancel && (a == "y" || a == "yes"))
            return Reply::Yes;
        if (!okCancel && (a == "n" || a == "no"))
            return Reply::No;
    }
}

// Walks the engine's conflict pairs and answers each by excluding one of the two packages, as the
// Install page does. Returns false when the user cancelled or a call failed (exit code in *exit).
bool ResolveConflicts(EngineSession &session, Console &console, ConflictAnswer answer, int *exit)
{
    PackageHandle linked = nullptr, installed = nullptr;
    for (;;) {
        int32_t kind = 0;
        if (!session.Check(CiTrgChkUpdate(&linked, &installed, &kind))) {
            *exit = kExitFailure;
            return false;
        }
        if (!linked)
            return true;
        const char *title = nullptr;
        if (!session.Check(CiPkgGetInfo(linked, &title, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr))) {
            *exit = kExitFailure;
            return false;
        }
        const std::string name = title ? title : "";
        Reply reply = Reply::Yes;
        CiResult result = 0;
        switch (kind) {
        case 1:
            reply = Ask(console, answer,
                        "An older package called '" + name + "' is already installed. Replace it? "
                        "(no: skip installing this package)",
                        false);
            if (reply == Reply::Yes) {
                result = CiPkgInclude(installed, 0);
            } else if (reply == Reply::No) {
                result = CiPkgInclude(linked, 0);
                installed = nullptr;
            }
            break;
        case -2:
            reply = Ask(console, answer,
                        "A different package called '" + name + "' is already installed. Remove it? "
                        "(no: keep both)",
                        false);
            if (reply == Reply::Yes)
                result = CiPkgInclude(installed, 0);
            break;
        case -1:
            reply = Ask(console, answer,
                        "A package called '" + name + "' is already installed and contains newer items; "
                        "it will not be replaced (remove it first to replace them).",
                        true);
            break;
        default:
            break;
        }
        if (reply == Reply::Cancel) {
            console.err << "Cancelled; nothing was installed.\n";
            *exit = kExitFailure;
            return false;
        }
        if (!session.Check(result)) {
            *exit = kExitFailure;
            return false;
        }
    }
}

} // namespace

int RunList(Console &console, const GlobalOptions &global, const ListOptions &options)
{
    if (global.json)
        return RunListJson(console, global, options);
    EngineSession session(console);
    TargetName name;
    if (int exit = OpenAndLink(session, console, global, options.target, "list", name); exit != kExitOk)
        return exit;
    std::vector<PackageRow> rows;
    if (!Enumerate(session, 1, 0, 1, 1, options.longForm, rows))
        return kExitFailure;
    SortByTitle(rows);
    for (const auto &r : rows) {
        // The marker is the one the uninstall list uses.
        console.out << r.title << (r.partial ? "  <partial>" : "");
        if (options.longForm)
            console.out << "\t" << r.items << "\t" << r.size;
        console.out << "\n";
    }
    if (rows.empty())
        console.err << "No packages are installed on " << name.Display() << "\n";
    return kExitOk;
}

int RunInstall(Console &console, const GlobalOptions &global, const InstallOptions &options)
{
    std::vector<std::string> files;
    std::string problem;
    if (!CollectPackageFiles(options.sources, files, problem)) {
        console.err << "quillo install: " << problem << "\n";
        return kExitUsage;
    }
    TargetName name;
    if (!ParseTarget(console, options.target, "install", name))
        return kExitUsage;
    EngineSession session(console);
    if (!session.Check(session.Open(global.baud)))
        return kExitFailure;
    // Every package file is read before the target is touched; linking a target keeps them.
    for (const auto &file : files) {
        PackageHandle handle = nullptr;
        session.NoteHostPath(file);
        if (!session.Check(CiPkgLink(file.c_str(), &handle)) || !session.Check(CiPkgInclude(handle, 1)))
            return kExitFailure;
    }
    if (!session.LinkTarget(name.id, name.sub, global.baud))
        return kExitFailure;
    int exit = kExitOk;
    if (!ResolveConflicts(session, console, options.answer, &exit))
        return exit;
    if (options.dryRun)
        return global.json ? PrintPlanJson(session, console, name) : PrintPlan(session, console, name);

    std::vector<PackageRow> install, remove;
    if (!Enumerate(session, 0, 1, 1, 0, false, install) || !Enumerate(session, 1, 0, 0, 1, false, remove))
        return kExitFailure;
    if (install.empty() && remove.empty()) {
        console.out << "Nothing to do.\n";
        return kExitOk;
    }
    Space space;
    if (!GetSpace(session, space))
        return kExitFailure;
    // Compared in whole k, as the installer's own Install button does.
    if (static_cast<long long>(space.required) / 1024 > static_cast<long long>(space.free) / 1024) {
        console.err << "Not enough space on " << name.Display() << ": the packages need "
                    << Kilobytes(space.required) << ", " << Kilobytes(space.free) << " are free.\n";
        return kExitFailure;
    }
    if (int updated = RunUpdate(session, console, name); updated != kExitOk)
        return updated;

    const int failures = session.TakeItemFailures();
    if (!Enumerate(session, 0, 1, 1, 0, false, install))
        return kExitFailure;
    int incomplete = 0;
    for (const auto &r : install)
        if (!r.onTarget || r.partial)
            ++incomplete;
    if (failures || incomplete) {
        console.err << "Not everything was installed: " << incomplete << " package(s) incomplete, " << failures
                    << " item failure(s).\n";
        return kExitFailure;
    }
    return kExitOk;
}

int RunRemove(Console &console, const GlobalOptions &global, const RemoveOptions &options)
{
    EngineSession session(console);
    TargetName name;
    if (int exit = OpenAndLink(session, console, global, options.target, "remove", name); exit != kExitOk)
        return exit;
    std::vector<PackageRow> installed;
    if (!Enumerate(session, 1, 0, 1, 1, false, installed))
        return kExitFailure;

    std::vector<std::string> missing;
    for (const auto &title : options.titles) {
        bool found = false;
        for (const auto &r : installed) {
            if (strcasecmp(r.title.c_str(), title.c_str()) == 0) {
                found = true;
                if (!session.Check(CiPkgInclude(r.handle, 0)))
                    return kExitFailure;
            }
        }
        if (!found)
            missing.push_back(title);
    }
    if (!missing.empty()) {
        for (const auto &m : missing)
            console.err << "No package called '" << m << "' is installed on " << name.Display() << "\n";
        return kExitFailure;
    }
    if (options.dryRun)
        return global.json ? PrintPlanJson(session, console, name) : PrintPlan(session, console, name);
    if (int updated = RunUpdate(session, console, name); updated != kExitOk)
        return updated;

    const int failures = session.TakeItemFailures();
    if (!Enumerate(session, 1, 0, 1, 1, false, installed))
        return kExitFailure;
    int left = 0;
    for (const auto &r : installed) {
        for (const auto &title : options.titles) {
            if (strcasecmp(r.title.c_str(), title.c_str()) == 0) {
                console.err << "'" << r.title << "' could not be completely removed"
                            << (r.partial ? " and is left partially installed" : "") << "\n";
                ++left;
                break;
            }
        }
    }
    return failures || left ? kExitFailure : kExitOk;
}

} // namespace quillo
