// cmd_update.cpp - "quillo list", "quillo install" and "quillo remove": link a target, choose the
// end state with the engine's include flags, and run (or only plan) the engine's update.
#include "commands.h"
#include "conflict_rules.h"
#include "device_maps.h"
#include "engine_session.h"
#include "json_commands.h"
#include "package_items.h"
#include "package_paths.h"
#include "package_rows.h"
#include "printable.h"
#include "progress_view.h"
#include "sizes.h"
#include "target_name.h"

#include "corinstl.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <set>

namespace quillo {

namespace {

bool SameTitle(const std::string &a, const std::string &b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool ParseTarget(Console &console, const std::string &target, const char *command, TargetName &name) {
    const auto parsed = ParseTargetName(target);
    if (!parsed) {
        console.err << "quillo " << command << ": '" << target
                    << "' is not a target: " << NotATargetReason(target) << "\n";
        return false;
    }
    name = *parsed;
    return true;
}

// Opens the session and links the named target; returns an exit code, kExitOk when linked.
int OpenAndLink(EngineSession &session, Console &console, const GlobalOptions &global,
                const std::string &target, const char *command, TargetName &name) {
    if (!ParseTarget(console, target, command, name))
        return kExitUsage;
    if (!session.Check(session.Open(global.baud, global.plain)))
        return kExitFailure;
    if (!session.LinkTarget(name.id, name.sub, EffectiveBaud(global)))
        return EngineSession::Interrupted() ? EngineSession::InterruptExitCode() : kExitFailure;
    return kExitOk;
}

// The mapped directory of a card drive target; empty for the handheld.
std::string DriveRoot(const TargetName &name) {
    if (name.IsHandheld())
        return {};
    for (const auto &d : ComputeDriveMap(ReadMapInputs()))
        if (d.letter == name.id)
            return d.root;
    return {};
}

struct Space {
    long long free = 0;      // bytes free: a card drive's real figure, else the engine's
    long long required = 0;  // the engine's figure: negative when the update frees space
    bool realFree = false;   // free is the file system's own figure
};

bool GetSpace(EngineSession &session, const TargetName &name, Space &space) {
    char id = 0;
    uint32_t free = 0;
    int32_t freeAfter = 0, required = 0;
    if (!session.Check(CiTrgGetInfo(&id, &free, &freeAfter, &required)))
        return false;
    space.free = free;
    space.required = required;
    // The engine's figure is capped at 32 bits; the file system's is not.
    struct statvfs fs {};
    if (const std::string root = DriveRoot(name); !root.empty() && statvfs(root.c_str(), &fs) == 0) {
        space.free = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
        space.realFree = true;
    }
    return true;
}

// Whether the packages fit, in whole k as the installer's own Install button decides.
bool Fits(const Space &space) {
    return space.required / 1024 <= space.free / 1024;
}

// A path below root named without regard to letter case ('\' separated); empty when absent.
std::string FindOnCard(const std::string &root, const std::string &relative) {
    std::string host = root;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('\\', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty())
            continue;
        DIR *dir = opendir(host.c_str());
        if (!dir)
            return {};
        std::string found;
        while (const dirent *e = readdir(dir))
            if (strcasecmp(e->d_name, part.c_str()) == 0) {
                found = e->d_name;
                break;
            }
        closedir(dir);
        if (found.empty())
            return {};
        host += "/" + found;
    }
    return host;
}

// The item paths of each package entry of a card's install table, in the table's order.
std::vector<std::pair<std::string, std::vector<std::string>>> CardTable(const std::string &root) {
    std::vector<std::pair<std::string, std::vector<std::string>>> entries;
    const std::string file = FindOnCard(root, "INSTALL.ITL");
    if (file.empty())
        return entries;
    const std::string text = devmap::ReadTextFile(file);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string kind = line.substr(0, tab);
        const auto next = line.find('\t', tab + 1);
        const std::string field =
            line.substr(tab + 1, next == std::string::npos ? std::string::npos : next - tab - 1);
        if (kind == "PACK")
            entries.push_back({field, {}});
        else if (kind == "ITEM" && !entries.empty())
            entries.back().second.push_back(field);
    }
    return entries;
}

// The bytes a removal frees on a card: each file of the removed entries once, and none that a kept
// entry still names. -1 when the table cannot be matched with the engine's packages.
long long FreedOnCard(const std::string &root, const std::vector<PackageRow> &installedInOrder,
                      const std::set<PackageHandle> &removed) {
    const auto table = CardTable(root);
    if (table.size() != installedInOrder.size())
        return -1;
    std::set<std::string> gone, kept;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!SameTitle(table[i].first, installedInOrder[i].title))
            return -1;
        auto &into = removed.count(installedInOrder[i].handle) ? gone : kept;
        for (std::string path : table[i].second) {
            std::transform(path.begin(), path.end(), path.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            into.insert(path);
        }
    }
    long long freed = 0;
    for (const auto &path : gone) {
        if (kept.count(path))
            continue;
        struct stat st {};
        if (const std::string host = FindOnCard(root, path);
            !host.empty() && stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            freed += st.st_size;
    }
    return freed;
}

using Reply = ConflictReply;

// One conflict question, answered by the options or on the terminal.
Reply Ask(Console &console, ConflictAnswer answer, const std::string &question, bool okCancel) {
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
        if (!EngineSession::ReadTerminalLine(line))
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

// The answer a dry run takes without asking: the options', else the page's default.
Reply DryRunReply(const ConflictRule &rule, ConflictAnswer answer) {
    if (answer == ConflictAnswer::Yes)
        return Reply::Yes;
    if (answer == ConflictAnswer::No)
        return rule.okCancel ? Reply::Yes : Reply::No;
    return rule.byDefault;
}

struct ConflictTaken {
    std::string title;
    const ConflictRule *rule;
    Reply reply;
    bool byDefault;
};

// Walks the engine's conflict pairs and answers each by excluding one of the two packages, as the
// Install page does; a dry run never asks and notes each answer in *taken. Returns false when the
// user cancelled or a call failed (exit code in *exit).
bool ResolveConflicts(EngineSession &session, Console &console, ConflictAnswer answer, bool dryRun,
                      std::vector<ConflictTaken> *taken, int *exit) {
    PackageHandle linked = nullptr, installed = nullptr;
    for (;;) {
        int32_t kind = 0;
        if (!session.Check(CiTrgChkUpdate(&linked, &installed, &kind))) {
            *exit = kExitFailure;
            return false;
        }
        if (!linked)
            return true;
        const ConflictRule *rule = FindConflictRule(kind);
        if (!rule)
            continue;
        const char *title = nullptr;
        if (!session.Check(CiPkgGetInfo(linked, &title, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr))) {
            *exit = kExitFailure;
            return false;
        }
        const std::string name = title ? title : "";
        Reply reply;
        if (dryRun) {
            reply = DryRunReply(*rule, answer);
            taken->push_back({name, rule, reply, answer == ConflictAnswer::Ask});
        } else {
            reply = Ask(console, answer, ConflictQuestion(*rule, Printable(name)), rule->okCancel);
        }
        if (reply == Reply::Cancel) {
            console.err << (EngineSession::InterruptPending() ? "Interrupted" : "Cancelled")
                        << "; nothing was installed.\n";
            *exit = EngineSession::InterruptPending() ? EngineSession::InterruptExitCode() : kExitFailure;
            return false;
        }
        CiResult result = 0;
        switch (ExcludedBy(*rule, reply)) {
            case ConflictExclude::Installed:
                result = CiPkgInclude(installed, 0);
                break;
            case ConflictExclude::Linked:
                result = CiPkgInclude(linked, 0);
                // The linked package is done with: the walk moves on to the next one.
                installed = nullptr;
                break;
            case ConflictExclude::None:
                break;
        }
        if (!session.Check(result)) {
            *exit = kExitFailure;
            return false;
        }
    }
}

void PrintSpaceLines(Console &console, const Space &space, long long freed, bool freedPerFile) {
    std::ostream &out = console.out;
    if (freed >= 0) {
        out << "Space freed: " << SizeText(freed)
            << (freedPerFile ? "" : " (as the target reports it: a file two packages share counts for each)")
            << "\n";
        out << "Space available: " << SizeText(space.free) << "\n";
        out << "Space after the update: " << SizeText(space.free + freed) << "\n";
        return;
    }
    out << "Space required: " << SizeText(space.required) << "\n";
    out << "Space available: " << SizeText(space.free)
        << (space.realFree ? "" : " (as the target reports it)") << "\n";
    // Worked out here in full width: the engine's own figure is 32-bit and signed.
    out << "Space after the update: " << SizeText(space.free - space.required) << "\n";
}

// Prints what the update would do; nothing on the target changes. Each title stands in one list:
// Install when a package of it is to be installed, Remove when its installed one goes and nothing
// comes in its place, else Keep. Returns kExitNoSpace when it would not fit.
int PrintPlan(EngineSession &session, Console &console, const TargetName &name,
              const std::vector<ConflictTaken> &conflicts, bool removal) {
    std::vector<PackageRow> install, skip, keep, remove, installed;
    if (!Enumerate(session, 0, 1, 1, 0, true, install) || !Enumerate(session, 0, 1, 0, 1, false, skip) ||
        !Enumerate(session, 1, 0, 1, 0, false, keep) || !Enumerate(session, 1, 0, 0, 1, true, remove) ||
        !Enumerate(session, 1, 0, 1, 1, false, installed))
        return kExitFailure;
    Space space;
    if (!GetSpace(session, name, space))
        return kExitFailure;
    std::ostream &out = console.out;
    out << "Plan for " << name.Display() << " (dry run: nothing is changed)\n";
    for (const auto &c : conflicts) {
        out << "  '" << Printable(c.title) << "': " << ConflictQuestion(*c.rule, Printable(c.title))
            << "\n    taking "
            << (c.rule->okCancel                ? "ok"
                : c.reply == ConflictReply::Yes ? "yes"
                                                : "no")
            << " (" << (c.reply == ConflictReply::Yes ? c.rule->yesMeans : c.rule->noMeans) << ")"
            << (c.byDefault ? ", the default; --yes or --no to choose" : "") << "\n";
    }
    auto has = [](const std::vector<PackageRow> &rows, const std::string &title) {
        return std::any_of(rows.begin(), rows.end(),
                           [&](const PackageRow &r) { return SameTitle(r.title, title); });
    };
    auto line = [&](const PackageRow &r, bool details, const std::string &note) {
        out << "  " << Printable(r.title);
        if (r.partial)
            out << "  <partial>";
        if (details)
            out << "  (" << r.items << (r.items == 1 ? " item, " : " items, ") << SizeText(r.size, false)
                << ")";
        if (!r.source.empty())
            out << "  from " << Printable(session.ShowHostPaths(r.source));
        if (!note.empty())
            out << "  [" << note << "]";
        out << "\n";
    };
    SortByTitle(install);
    SortByTitle(remove);
    SortByTitle(keep);
    SortByTitle(skip);
    if (!install.empty()) {
        out << "Install:\n";
        for (const auto &r : install) {
            std::string note;
            if (has(remove, r.title))
                note = "replaces the installed one";
            else if (has(keep, r.title))
                note = "beside the installed one";
            line(r, true, note);
        }
    }
    bool anyRemoved = false;
    for (const auto &r : remove) {
        if (has(install, r.title))
            continue;
        if (!anyRemoved)
            out << "Remove:\n";
        anyRemoved = true;
        line(r, true, "");
    }
    std::vector<std::pair<PackageRow, std::string>> kept;
    for (const auto &r : keep)
        if (!has(install, r.title))
            kept.push_back({r, has(skip, r.title) ? "the package file's one is skipped" : ""});
    for (const auto &r : skip)
        if (!has(install, r.title) && !has(keep, r.title) && !has(remove, r.title))
            kept.push_back({r, "skipped: not installed"});
    if (!kept.empty()) {
        out << "Keep:\n";
        for (const auto &[r, note] : kept) line(r, false, note);
    }
    if (install.empty() && remove.empty())
        out << "Nothing to do.\n";

    long long freed = -1;
    bool freedPerFile = false;
    if (removal && install.empty()) {
        std::set<PackageHandle> removed;
        for (const auto &r : remove) removed.insert(r.handle);
        if (const std::string root = DriveRoot(name); !root.empty())
            freed = FreedOnCard(root, installed, removed);
        freedPerFile = freed >= 0;
        if (freed < 0)
            freed = std::max(0LL, -space.required);
    }
    PrintSpaceLines(console, space, freed, freedPerFile);
    if (freed < 0 && !Fits(space)) {
        out << "This would not fit on " << name.Display() << ".\n";
        return kExitNoSpace;
    }
    return kExitOk;
}

// Runs the update with a progress display; returns an exit code.
int RunUpdate(EngineSession &session, Console &console, const TargetName &name) {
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
                case 2029:  // aborted
                case 1017:  // connection lost
                case 1039:  // card drive gone
                    console.err << "Some items may be left partially installed on " << name.Display()
                                << ".\n";
                    break;
                default:
                    break;
            }
        return EngineSession::Interrupted() ? EngineSession::InterruptExitCode() : kExitFailure;
    }
    return kExitOk;
}

// Dotted versions compared part by part as numbers ("1.10" > "1.9").
int CompareVersions(const std::string &a, const std::string &b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        long x = 0, y = 0;
        while (i < a.size() && a[i] != '.')
            x = x * 10 + (std::isdigit(static_cast<unsigned char>(a[i])) ? a[i] - '0' : 0), ++i;
        while (j < b.size() && b[j] != '.')
            y = y * 10 + (std::isdigit(static_cast<unsigned char>(b[j])) ? b[j] - '0' : 0), ++j;
        if (x != y)
            return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    return 0;
}

// How two versions of one title compare: by the items they share, else by their highest item
// version.
int ComparePackages(const PackageItems &a, const PackageItems &b) {
    int verdict = 0;
    for (const auto &x : a.items)
        for (const auto &y : b.items)
            if (SameTitle(x.destination, y.destination))
                if (const int c = CompareVersions(x.version, y.version); c != 0 && verdict == 0)
                    verdict = c;
    if (verdict != 0)
        return verdict;
    std::string highA = "0", highB = "0";
    for (const auto &x : a.items)
        if (CompareVersions(x.version, highA) > 0)
            highA = x.version;
    for (const auto &y : b.items)
        if (CompareVersions(y.version, highB) > 0)
            highB = y.version;
    return CompareVersions(highA, highB);
}

struct PackageFile {
    std::string path;
    bool fromDirectory = false;
};

// Of the package files a directory holds with one title, only the newest; the skipped ones are
// named. Files named one by one always stay.
std::vector<std::string> NewestOfEachTitle(Console &console, const std::vector<PackageFile> &files) {
    std::vector<PackageItems> read(files.size());
    std::vector<bool> skipped(files.size(), false);
    for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i].fromDirectory)
            read[i] = ReadPackageItems(files[i].path);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].fromDirectory || skipped[i] || read[i].title.empty())
            continue;
        for (std::size_t j = i + 1; j < files.size(); ++j) {
            if (!files[j].fromDirectory || skipped[j] || !SameTitle(read[i].title, read[j].title))
                continue;
            // On a tie the later file name is taken.
            const std::size_t older = ComparePackages(read[i], read[j]) > 0 ? j : i;
            const std::size_t newer = older == i ? j : i;
            skipped[older] = true;
            console.err << "Skipping " << files[older].path << ": " << files[newer].path << " holds a newer '"
                        << Printable(read[i].title) << "' (--all installs both).\n";
            if (older == i)
                break;
        }
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!skipped[i])
            out.push_back(files[i].path);
    return out;
}

// After the engine refused a package file: the file and what is wrong with it.
void ExplainRejectedPackage(Console &console, const std::string &file) {
    const PackageItems items = ReadPackageItems(file);
    if (!items.problem.empty())
        console.err << file << ": " << Printable(items.problem) << "\n";
}

}  // namespace

int RunList(Console &console, const GlobalOptions &global, const ListOptions &options) {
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
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto &r = rows[i];
        // Entries of one title are told apart by their highest item version: in brackets where
        // titles repeat, in a column of its own in the long form.
        const char *version = nullptr;
        if (!session.Check(CiPkgGetVersion(r.handle, &version)))
            return kExitFailure;
        auto sameTitle = [&](size_t j) {
            return j < rows.size() && strcasecmp(rows[j].title.c_str(), r.title.c_str()) == 0;
        };
        const bool repeated = (i > 0 && sameTitle(i - 1)) || sameTitle(i + 1);
        // The marker is the one the uninstall list uses; the fields of the long form are escaped.
        console.out << Printable(r.title);
        if (repeated && !options.longForm)
            console.out << " [" << version << "]";
        console.out << (r.partial ? "  <partial>" : "");
        if (options.longForm)
            console.out << "\t" << r.items << "\t" << r.size << "\t" << version;
        console.out << "\n";
    }
    if (rows.empty() && !console.quiet)
        console.err << "No packages are installed on " << name.Display() << "\n";
    return kExitOk;
}

int RunInstall(Console &console, const GlobalOptions &global, const InstallOptions &options) {
    std::vector<PackageFile> found;
    for (const auto &source : options.sources) {
        std::vector<std::string> files;
        std::string problem;
        if (!CollectPackageFiles({source}, files, problem)) {
            console.err << "quillo install: " << problem << "\n";
            return kExitUsage;
        }
        struct stat st {};
        const bool directory = stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        for (auto &f : files) found.push_back({f, directory && !options.all});
    }
    const std::vector<std::string> files = NewestOfEachTitle(console, found);
    TargetName name;
    if (!ParseTarget(console, options.target, "install", name))
        return kExitUsage;
    EngineSession session(console);
    if (!session.Check(session.Open(global.baud, global.plain)))
        return kExitFailure;
    // Every package file is read before the target is touched; linking a target keeps them.
    // Each damaged file is named before the command stops, so that one run shows them all.
    std::size_t damaged = 0;
    for (const auto &file : files) {
        PackageHandle handle = nullptr;
        session.NoteHostPath(file);
        if (!session.Check(CiPkgLink(file.c_str(), &handle))) {
            ExplainRejectedPackage(console, file);
            ++damaged;
            continue;
        }
        // A file the engine takes may still be cut short or name a bad destination.
        if (const PackageItems items = ReadPackageItems(file); !items.problem.empty()) {
            console.err << "quillo install: " << file << ": " << Printable(items.problem) << "\n";
            ++damaged;
            continue;
        }
        if (!session.Check(CiPkgInclude(handle, 1)))
            return kExitFailure;
    }
    if (damaged > 0) {
        console.err << "quillo install: " << damaged << " of " << files.size() << " package file"
                    << (files.size() == 1 ? "" : "s") << (damaged == 1 ? " is" : " are")
                    << " damaged; stopping: nothing was installed.\n";
        return kExitFailure;
    }
    if (!session.LinkTarget(name.id, name.sub, EffectiveBaud(global)))
        return EngineSession::Interrupted() ? EngineSession::InterruptExitCode() : kExitFailure;
    int exit = kExitOk;
    std::vector<ConflictTaken> conflicts;
    if (!ResolveConflicts(session, console, options.answer, options.dryRun, &conflicts, &exit))
        return exit;
    if (options.dryRun) {
        if (!global.json)
            return PrintPlan(session, console, name, conflicts, false);
        Space space;
        return GetSpace(session, name, space) ? PrintPlanJson(session, console, name, space.free)
                                              : kExitFailure;
    }

    std::vector<PackageRow> install, remove;
    if (!Enumerate(session, 0, 1, 1, 0, false, install) || !Enumerate(session, 1, 0, 0, 1, false, remove))
        return kExitFailure;
    if (install.empty() && remove.empty()) {
        console.out << "Nothing to do.\n";
        return kExitOk;
    }
    Space space;
    if (!GetSpace(session, name, space))
        return kExitFailure;
    if (!Fits(space)) {
        console.err << "Not enough space on " << name.Display() << ": the packages need "
                    << SizeText(space.required) << ", " << SizeText(space.free) << " are free.\n";
        return kExitNoSpace;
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
        console.err << "Not everything was installed: " << incomplete << " package(s) incomplete, "
                    << failures << " item failure(s).\n";
        return kExitFailure;
    }
    return kExitOk;
}

int RunRemove(Console &console, const GlobalOptions &global, const RemoveOptions &options) {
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
            if (SameTitle(r.title, title)) {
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
            console.err << "No package called '" << Printable(m) << "' is installed on " << name.Display()
                        << "\n";
        return kExitFailure;
    }
    if (options.dryRun) {
        if (!global.json)
            return PrintPlan(session, console, name, {}, true);
        Space space;
        return GetSpace(session, name, space) ? PrintPlanJson(session, console, name, space.free)
                                              : kExitFailure;
    }
    if (int updated = RunUpdate(session, console, name); updated != kExitOk)
        return updated;

    const int failures = session.TakeItemFailures();
    if (!Enumerate(session, 1, 0, 1, 1, false, installed))
        return kExitFailure;
    int left = 0;
    for (const auto &r : installed) {
        for (const auto &title : options.titles) {
            if (SameTitle(r.title, title)) {
                console.err << "'" << Printable(r.title) << "' could not be completely removed"
                            << (r.partial ? " and is left partially installed" : "") << "\n";
                ++left;
                break;
            }
        }
    }
    return failures || left ? kExitFailure : kExitOk;
}

}  // namespace quillo
