// cmd_files.cpp - "quillo files", "get", "put", "rm", "mkdir", "rmdir", "mv" and "cp": the
// handheld's files through the link library, paths on the handheld in its own form (B:\APPS\X),
// paths on this computer as Linux gives them.
#include "link_commands.h"

#include "engine_session.h"

#include "device_maps.h"
#include "json_out.h"
#include "local_dest.h"
#include "transfer_bar.h"
#include "transfer_meter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace quillo {

namespace fs = std::filesystem;

// An accepted name may still carry a drive letter in sub, which the callers use for paths that
// name no drive. On nullopt the message has already been printed, so a caller only has to return
// its usage exit code.
std::optional<TargetName> HandheldTarget(Console &console, const std::string &command,
                                         const std::string &text) {
    const auto name = ParseTargetName(text);
    if (!name || !name->IsHandheld()) {
        console.err << "quillo " << command << ": '" << text
                    << "' is not a handheld port (COM1 to COM9, or COM2:B)\n";
        return std::nullopt;
    }
    return name;
}

// A failure is printed here under the command's name, so callers just return kExitFailure. The
// link belongs to the caller and has to outlive all the listings and transfers made through it.
bool OpenLink(Console &console, const std::string &command, HandheldLink &link, const TargetName &target,
              const GlobalOptions &global) {
    std::string error;
    if (link.Open(target, EffectiveBaud(global), global.plain, error))
        return true;
    console.err << "quillo " << command << ": " << error << "\n";
    return false;
}

// Walks with a stack of its own instead of recursion. The pattern applies to the starting
// directory alone: with recurse, only subdirectories that match it are entered, and everything
// inside those is listed with "*". A false return can leave found partly filled, so a caller that
// goes on to use it has to clear it first.
bool WalkHandheld(HandheldLink &link, const std::string &dir, const std::string &pattern, bool recurse,
                  std::vector<WalkedFile> &found, std::string &error) {
    struct Pending {
        std::string dir, relative, pattern;
    };
    std::vector<Pending> work{{dir, "", pattern}};
    while (!work.empty()) {
        // Taken as a copy, because pop_back destroys the element and the insert further down may
        // move the whole vector.
        const Pending next = work.back();
        work.pop_back();
        std::vector<HandheldEntry> entries;
        if (!link.List(next.dir, next.pattern, entries, error))
            return false;
        // Subdirectories are gathered apart and then pushed in reverse, so that the first one
        // listed is the first one popped. Entries of one directory are still added to found
        // together, before anything from the directories below them.
        std::vector<Pending> below;
        for (auto &e : entries) {
            WalkedFile f;
            f.path = JoinHandheld(next.dir, e.name);
            f.relative = next.relative.empty() ? e.name : next.relative + "\\" + e.name;
            f.entry = e;
            if (e.directory && recurse)
                below.push_back({f.path, f.relative, "*"});
            // The move has to come last, since the pending entry above copies f.path and
            // f.relative.
            found.push_back(std::move(f));
        }
        // Depth first in listing order.
        work.insert(work.end(), below.rbegin(), below.rend());
    }
    return true;
}

namespace {

// One set of arguments serves all the file commands; a flag that a command does not register
// simply stays false. RunGet and RunPut take it by value because TakeDestination removes the
// destination from paths.
struct FileArgs {
    std::string target;
    std::vector<std::string> paths;
    bool longForm = false;
    bool recurse = false;
    bool force = false;
};

// The handheld path of an argument, on the target's drive when it names none.
std::string HandheldArg(const TargetName &target, const std::string &text) {
    return WithDrive(NormaliseHandheldPath(text), target.sub);
}

// Splits a handheld path into the directory to list and the pattern to list it with.
void ListSpec(const std::string &path, std::string &dir, std::string &pattern) {
    // For B:\APPS\*.APP the pattern is "*.APP"; a plain last name works as a pattern that matches
    // just that name. The pattern can come out empty when the path has no last part, which callers
    // have to check.
    dir = HandheldDir(path);
    pattern = HandheldName(path);
}

// Tries the path as a directory first and falls back to listing it by name from its parent, then
// sorts once and prints in one of three forms: JSON, tab-separated or columns.
int RunFiles(Console &console, const GlobalOptions &global, const FileArgs &a) {
    const auto target = HandheldTarget(console, "files", a.target);
    if (!target)
        return kExitUsage;
    HandheldLink link;
    if (!OpenLink(console, "files", link, *target, global))
        return kExitFailure;
    std::string path = a.paths.empty() ? (target->sub ? std::string(1, target->sub) + ":\\" : "")
                                       : HandheldArg(*target, a.paths.front());
    std::string dir = path, pattern = "*", error;
    std::vector<WalkedFile> found;
    // Only the last part of the path may hold the wildcard; the directory before it is passed on
    // as it stands.
    if (HasWildcard(HandheldName(path))) {
        ListSpec(path, dir, pattern);
    }
    if (!WalkHandheld(link, dir, pattern, a.recurse, found, error)) {
        // Not a directory: perhaps a file, listed from its directory.
        std::string fileDir, name;
        ListSpec(path, fileDir, name);
        std::string second;
        // The failed walk may have left entries behind, which would otherwise be mixed with those
        // of the second attempt.
        found.clear();
        // The reason for the second failure goes to its own string and is dropped, so the user
        // reads why the path as typed could not be listed. An empty result counts as failure here,
        // because a name that matches nothing is not there.
        if (name.empty() || !WalkHandheld(link, fileDir, name, false, found, second) || found.empty()) {
            console.err << "quillo files: " << error << "\n";
            return kExitFailure;
        }
        // Keeps the "directory" member of the JSON output true to where the entry was listed from.
        dir = fileDir;
    }
    // Tree order: each directory followed by what it holds.
    std::stable_sort(found.begin(), found.end(), [](const WalkedFile &x, const WalkedFile &y) {
        // Comparing the backslash as zero keeps a directory next to its contents. In plain
        // character order "APPS-OLD" would fall between "APPS" and "APPS\X", because '-' sorts
        // before the backslash.
        return std::lexicographical_compare(
            x.relative.begin(), x.relative.end(), y.relative.begin(), y.relative.end(),
            [](char l, char r) { return (l == '\\' ? '\0' : l) < (r == '\\' ? '\0' : r); });
    });
    if (global.json) {
        JsonWriter w(console.out);
        w.BeginObject()
            .Member("target", target->Display())
            .Member("directory", dir)
            .Key("entries")
            .BeginArray();
        for (const auto &f : found) {
            w.BeginObject()
                .Member("path", f.path)
                .Member("name", f.entry.name)
                .Member("type", f.entry.directory ? "directory" : "file");
            // Directories have no size member at all in JSON, whereas the long form prints 0 for
            // them to keep its column count fixed.
            if (!f.entry.directory)
                w.Member("size", static_cast<uint64_t>(f.entry.size));
            w.Member("date", f.entry.date.Text()).Member("attributes", f.entry.attributes).EndObject();
        }
        w.EndArray().EndObject().Finish();
        return kExitOk;
    }
    for (const auto &f : found) {
        // The trailing backslash marks a directory in both text forms.
        const std::string shown = f.relative + (f.entry.directory ? "\\" : "");
        if (a.longForm)
            console.out << (f.entry.directory ? "d" : "-") << "\t" << (f.entry.directory ? 0u : f.entry.size)
                        << "\t" << f.entry.date.Text() << "\t" << f.entry.attributes << "\t" << shown << "\n";
        else {
            // Ten columns hold the largest 32-bit size, 4294967295, and snprintf cuts anything
            // longer instead of overrunning the buffer.
            char size[16];
            std::snprintf(size, sizeof size, "%10s",
                          f.entry.directory ? "<DIR>" : std::to_string(f.entry.size).c_str());
            // Six blanks stand in for empty attributes so that the names stay aligned.
            console.out << size << "  " << f.entry.date.Text() << "  "
                        << (f.entry.attributes.empty() ? "      " : f.entry.attributes) << "  " << shown
                        << "\n";
        }
    }
    return kExitOk;
}

// The last of several arguments is the destination when it has the other side's form.
std::string TakeDestination(std::vector<std::string> &paths, bool handheldSide) {
    // A lone argument is a source whatever its form, so "get COM1 B:/X" never loses its only path.
    // An empty result means that no destination was given and the caller picks its default.
    if (paths.size() < 2)
        return {};
    const std::string &last = paths.back();
    bool isDest;
    if (handheldSide) {
        isDest = last.find_first_of("\\:") != std::string::npos;
    } else {
        // With an error code, is_directory answers false for a path it cannot examine instead of
        // throwing.
        std::error_code ec;
        // "B:/APPS" is the handheld's, written with the other slash.
        const bool handheldForm =
            last.size() >= 2 && last[1] == ':' && std::isalpha(static_cast<unsigned char>(last[0]));
        // For get, "out/" and "." count as destinations even before anything is looked up, while a
        // bare "out" counts only if that directory exists; otherwise it is taken as one more file
        // to fetch.
        isDest = !handheldForm &&
                 (last.find('/') != std::string::npos || last == "." || fs::is_directory(last, ec));
    }
    if (!isDest)
        return {};
    // Copied before pop_back, because last refers to the very element that is removed.
    std::string dest = last;
    paths.pop_back();
    return dest;
}

// Fetches one handheld file into dir under name; the size must match what the listing said.
bool FetchInto(Console &console, HandheldLink &link, const WalkedFile &f, int dir,
               const std::string &shownDir, bool force, std::string &error) {
    bool mapped = false;
    // No value means that the handheld's name has no usable form here; mapped reports that the
    // name had to be changed, which leads to the note at the end.
    const auto name = LocalNameFor(f.entry.name, mapped);
    if (!name) {
        error = f.path + ": the name '" + f.entry.name + "' cannot be written here; skipped";
        return false;
    }
    // Asked before the transfer, so that a file already in the way does not cost a whole fetch
    // over the serial line.
    if (!force && KindAt(dir, *name) != LocalKind::None) {
        error = shownDir + *name + " exists already (--force replaces it)";
        return false;
    }
    // The process id keeps two runs that fetch into the same directory from writing to one
    // temporary file. Within a run the files go one after another, so the name can be used again.
    const std::string temp = ".quillo-" + std::to_string(getpid()) + ".incoming";
    // Clears a leftover of the same name. The result is ignored because normally there is nothing
    // to remove.
    unlinkat(dir, temp.c_str(), 0);
    if (!link.Fetch(f.path, dir, temp, error))
        return false;
    struct stat st {};
    // The link itself is examined, not what it points to, so only a regular file of exactly the
    // listed size passes. A listing of 5000 bytes with 4096 on disk ends here.
    if (fstatat(dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != f.entry.size) {
        unlinkat(dir, temp.c_str(), 0);
        error = f.path + " arrived short; nothing was kept";
        return false;
    }
    // The final name comes into play only after the size check, so a short transfer never takes
    // the place of an existing file.
    if (!PlaceFile(dir, temp, *name, force, error)) {
        error = shownDir + error;
        return false;
    }
    // Goes to the error stream as a notice only; the fetch still counts as a success.
    if (mapped)
        console.err << "quillo get: " << f.path << " saved as '" << shownDir << *name
                    << "': its name cannot be written here as it is\n";
    return true;
}

// Opens the local destination before the link, so that a bad destination fails without touching
// the serial line. Each argument is then listed on the handheld and its matches fetched one by
// one; a failure sets the exit code and the rest still run, while an interrupt returns at once
// where it is checked.
int RunGet(Console &console, const GlobalOptions &global, FileArgs a) {
    const auto target = HandheldTarget(console, "get", a.target);
    if (!target)
        return kExitUsage;
    std::string destPath = TakeDestination(a.paths, false);
    if (destPath.empty())
        destPath = ".";
    std::string error;
    DirFd dest = OpenDestination(destPath, false, error);
    if (!dest.ok()) {
        console.err << "quillo get: " << error << "\n";
        return kExitFailure;
    }
    HandheldLink link;
    if (!OpenLink(console, "get", link, *target, global))
        return kExitFailure;
    TransferBar bar(console, link.ByteRate());
    // The link keeps a pointer to bar, so bar has to live through the transfers. Messages clear
    // the bar first so that they do not land on its line.
    link.SetProgress(&bar);
    int exit = kExitOk;
    // Used for messages only: "." shows as nothing, "out" and "out/" both as "out/". destPath
    // cannot be empty here, so back() is valid.
    const std::string shownBase = destPath == "." ? "" : (destPath.back() == '/' ? destPath : destPath + "/");
    for (const auto &arg : a.paths) {
        const std::string path = HandheldArg(*target, arg);
        std::string dir, pattern;
        ListSpec(path, dir, pattern);
        std::vector<WalkedFile> top;
        // One unrecursed listing covers both a plain name and a wildcard. Directories that match
        // are walked separately below, because they need -r.
        if (pattern.empty() || !WalkHandheld(link, dir, pattern, false, top, error)) {
            bar.Clear();
            console.err << "quillo get: " << (pattern.empty() ? path + ": name a file" : error) << "\n";
            exit = kExitFailure;
            continue;
        }
        // The directory could be listed but held no match, which is a different case from the
        // listing failing.
        if (top.empty()) {
            console.err << "quillo get: " << path << ": no such file\n";
            exit = kExitFailure;
            continue;
        }
        for (const auto &t : top) {
            if (!t.entry.directory) {
                if (!FetchInto(console, link, t, dest.get(), shownBase, a.force, error)) {
                    bar.Clear();
                    console.err << "quillo get: " << error << "\n";
                    exit = kExitFailure;
                }
                continue;
            }
            if (!a.recurse) {
                console.err << "quillo get: " << t.path
                            << " is a directory (-r fetches it with what it holds)\n";
                exit = kExitFailure;
                continue;
            }
            std::vector<WalkedFile> below;
            // Walking from the directory itself makes the relative paths start below it, which is
            // why its own name is put back in front later on.
            if (!WalkHandheld(link, t.path, "*", true, below, error)) {
                bar.Clear();
                console.err << "quillo get: " << error << "\n";
                exit = kExitFailure;
                continue;
            }
            // With the directory itself in the list, an empty one is still handled and not passed
            // over for having no files.
            below.insert(below.begin(), t);
            below.front().relative = t.entry.name;
            for (const auto &f : below) {
                // Open the directories of the file's relative path beneath the destination.
                std::vector<std::string> parts;
                // Builds the directory part to open. When APPS is fetched, the file SUB\X.APP
                // gives "APPS\SUB", a file X.APP directly inside gives "APPS", and the directory
                // SUB gives "APPS\SUB". The first entry is APPS itself, recognised by its address.
                std::string rel = t.entry.name;
                if (&f != &below.front()) {
                    const std::size_t cut = f.relative.rfind('\\');
                    if (f.entry.directory)
                        rel += "\\" + f.relative;
                    else if (cut != std::string::npos)
                        rel += "\\" + f.relative.substr(0, cut);
                }
                // Splits rel at the backslashes. For "APPS\SUB" the parts run from 0 to 4 and from
                // 5 to 8; at then becomes 9, past the length of 8, and the loop ends.
                for (std::size_t at = 0; at <= rel.size();) {
                    std::size_t end = rel.find('\\', at);
                    if (end == std::string::npos)
                        end = rel.size();
                    parts.push_back(rel.substr(at, end - at));
                    at = end + 1;
                }
                DirFd here;
                // Each file starts again from the destination's descriptor, and here holds the
                // directory reached so far. It is declared outside the loop so that current stays
                // usable for FetchInto.
                int current = dest.get();
                std::string shown = shownBase;
                bool ok = true;
                for (const auto &part : parts) {
                    bool mapped = false;
                    // Directory names go through the same conversion as file names, and shown is
                    // built from the converted names, so messages give the path as it is on this
                    // computer.
                    const auto local = LocalNameFor(part, mapped);
                    if (!local) {
                        error = f.path + ": the name '" + part + "' cannot be written here; skipped";
                        ok = false;
                        break;
                    }
                    // Goes down one level at a time, each relative to the descriptor before it.
                    // The call completes while here still holds the parent; only then is the
                    // parent replaced.
                    here = OpenBeneath(current, *local, true, error);
                    if (!here.ok()) {
                        error = shown + error;
                        ok = false;
                        break;
                    }
                    current = here.get();
                    shown += *local + "/";
                }
                // For a directory entry the loop above was all the work; only files are
                // transferred.
                if (ok && !f.entry.directory)
                    ok = FetchInto(console, link, f, current, shown, a.force, error);
                if (!ok) {
                    bar.Clear();
                    console.err << "quillo get: " << error << "\n";
                    exit = kExitFailure;
                }
                if (HandheldLink::Interrupted())
                    return EngineSession::InterruptExitCode();
            }
        }
        if (HandheldLink::Interrupted())
            return EngineSession::InterruptExitCode();
    }
    return exit;
}

// Names already in a handheld directory, from one listing; false when it is not a directory.
bool ListNames(HandheldLink &link, const std::string &dir, std::vector<HandheldEntry> &entries,
               std::string &error) {
    return link.List(dir, "*", entries, error);
}

// Names are compared by the handheld's rule, not byte for byte. The pointer leads into entries and
// is good only while that vector is unchanged; null means no such name.
const HandheldEntry *FindEntry(const std::vector<HandheldEntry> &entries, const std::string &name) {
    for (const auto &e : entries)
        if (SameHandheldName(e.name, name))
            return &e;
    return nullptr;
}

// After a listing of dir failed: when the listings above it show that it is not there, that is
// the reason given instead of the handheld's bare refusal.
void NameMissingDir(HandheldLink &link, const std::string &dir, std::string &error) {
    std::string at = dir;
    while (at.size() > 1 && at.back() == '\\' && !(at.size() == 3 && at[1] == ':')) at.pop_back();
    for (int depth = 0; depth < 64; ++depth) {
        const std::string name = HandheldName(at), parent = HandheldDir(at);
        if (name.empty() || parent == at)
            return;
        std::vector<HandheldEntry> entries;
        std::string ignored;
        if (link.List(parent, "*", entries, ignored)) {
            const HandheldEntry *e = FindEntry(entries, name);
            if (!e)
                error = "the folder " + dir + " does not exist on the handheld (quillo mkdir makes it)";
            else if (!e->directory && depth == 0)
                error = dir + " is a file, not a folder";
            // The first parent that lists settles it. If the name is there and neither case above
            // applies, error keeps the handheld's own reason.
            return;
        }
        at = parent;
    }
}

// Makes its checks against existing, the caller's listing of dir, so that many files sent to one
// directory need only one listing. It returns the reason in error and leaves printing to the
// caller.
bool SendOne(Console &console, HandheldLink &link, const std::string &local, const std::string &dir,
             const std::string &name, const std::vector<HandheldEntry> &existing, bool force,
             std::string &error) {
    (void)console;
    if (!ValidHandheldName(name)) {
        error = local + ": the handheld cannot take the name '" + name + "'";
        return false;
    }
    const std::string remote = JoinHandheld(dir, name);
    if (const HandheldEntry *e = FindEntry(existing, name)) {
        // A directory in the way is refused even with force, which replaces files only.
        if (e->directory) {
            error = remote + " is a directory";
            return false;
        }
        if (!force) {
            error = remote + " exists already (--force replaces it)";
            return false;
        }
    }
    return link.Send(local, remote, error);
}

// Returns false only when interrupted, which unwinds the whole recursion. Other failures are
// printed, recorded in exit and answered with true, so that the siblings are still sent; a
// directory that cannot be named, made or listed is left out with all it holds.
bool PutTree(Console &console, HandheldLink &link, const fs::path &local, const std::string &remoteDir,
             const std::vector<HandheldEntry> &existing, bool force, int &exit) {
    std::string error;
    const std::string name = local.filename().string();
    const std::string remote = JoinHandheld(remoteDir, name);
    if (!ValidHandheldName(name)) {
        console.err << "quillo put: " << local.string() << ": the handheld cannot take the name '" << name
                    << "'\n";
        exit = kExitFailure;
        return true;
    }
    const HandheldEntry *e = FindEntry(existing, name);
    if (e && !e->directory) {
        console.err << "quillo put: " << remote << " is a file, in the way of the directory\n";
        exit = kExitFailure;
        return true;
    }
    // A directory already on the handheld is merged into, not refused.
    if (!e && !link.MakeDir(remote, error)) {
        console.err << "quillo put: " << error << "\n";
        exit = kExitFailure;
        return true;
    }
    // Stays empty for a directory just made, which spares a listing over the line since nothing
    // can be in the way there.
    std::vector<HandheldEntry> inside;
    if (e && !ListNames(link, remote, inside, error)) {
        console.err << "quillo put: " << error << "\n";
        exit = kExitFailure;
        return true;
    }
    std::vector<fs::path> children;
    std::error_code ec;
    for (const auto &d : fs::directory_iterator(local, ec)) children.push_back(d.path());
    // directory_iterator promises no order; sorting makes runs over the same tree send in the same
    // sequence.
    std::sort(children.begin(), children.end());
    for (const auto &child : children) {
        if (HandheldLink::Interrupted())
            return false;
        // symlink_status does not follow links, so a link to a directory is not entered and cannot
        // lead the walk in circles. A link to a regular file is still sent, because the next test
        // follows it.
        if (fs::is_directory(fs::symlink_status(child, ec))) {
            if (!PutTree(console, link, child, remote, inside, force, exit))
                return false;
        } else if (fs::is_regular_file(child, ec)) {
            if (!SendOne(console, link, child.string(), remote, child.filename().string(), inside, force,
                         error)) {
                console.err << "quillo put: " << error << "\n";
                exit = kExitFailure;
            }
        }
    }
    return true;
}

// The destination is settled once, before anything is sent: dir and existing then describe the
// handheld directory that all the arguments go into, and newName is set only when a single file is
// to be stored under another name.
int RunPut(Console &console, const GlobalOptions &global, FileArgs a) {
    const auto target = HandheldTarget(console, "put", a.target);
    if (!target)
        return kExitUsage;
    std::string dest = TakeDestination(a.paths, true);
    dest =
        dest.empty() ? (target->sub ? std::string(1, target->sub) + ":\\" : "") : HandheldArg(*target, dest);
    HandheldLink link;
    if (!OpenLink(console, "put", link, *target, global))
        return kExitFailure;
    TransferBar bar(console, link.ByteRate());
    link.SetProgress(&bar);
    std::string error, dir = dest, newName;
    std::vector<HandheldEntry> existing;
    if (!ListNames(link, dir, existing, error)) {
        // Not a directory: the name a single file takes.
        std::error_code ec;
        // For "put COM1 a.txt B:\DOCS\B.TXT" the path cannot be listed as a directory, so dir
        // becomes its parent and newName "B.TXT". Several sources, or a directory, cannot share
        // one name, so for them the destination has to exist as a directory.
        if (a.paths.size() != 1 || !fs::is_regular_file(a.paths.front(), ec) || HandheldName(dest).empty()) {
            NameMissingDir(link, dest, error);
            console.err << "quillo put: " << error << "\n";
            return kExitFailure;
        }
        dir = HandheldDir(dest);
        newName = HandheldName(dest);
        // The parent has to be listed as well: this proves that it exists and gives SendOne the
        // names to check for a file in the way.
        if (!ListNames(link, dir, existing, error)) {
            NameMissingDir(link, dir, error);
            console.err << "quillo put: " << error << "\n";
            return kExitFailure;
        }
    }
    int exit = kExitOk;
    for (const auto &file : a.paths) {
        std::error_code ec;
        const fs::path local(file);
        // Follows links, unlike the test inside PutTree: a link named on the command line is sent
        // as the directory it leads to.
        if (fs::is_directory(local, ec)) {
            if (!a.recurse) {
                console.err << "quillo put: " << file << " is a directory (-r sends it with what it holds)\n";
                exit = kExitFailure;
                continue;
            }
            // "photos/" has an empty last part, and parent_path turns it into "photos"; otherwise
            // PutTree would be given an empty name for the handheld.
            fs::path named = local;
            if (!named.has_filename())
                named = named.parent_path();
            if (!PutTree(console, link, named, dir, existing, a.force, exit))
                return EngineSession::InterruptExitCode();
            continue;
        }
        if (!fs::is_regular_file(local, ec)) {
            console.err << "quillo put: " << file << ": no such file\n";
            exit = kExitFailure;
            continue;
        }
        const std::string name = newName.empty() ? local.filename().string() : newName;
        if (!SendOne(console, link, file, dir, name, existing, a.force, error)) {
            bar.Clear();
            console.err << "quillo put: " << error << "\n";
            exit = kExitFailure;
        }
        if (HandheldLink::Interrupted())
            return EngineSession::InterruptExitCode();
    }
    return exit;
}

enum class Simple { Remove, MakeDir, RemoveDir, Move, Copy };

// Move and copy handle one pair of paths and return from their own branch. The other three share
// the loop below, where a failed path is reported and the rest are still tried.
int RunSimple(Console &console, const GlobalOptions &global, const FileArgs &a, Simple op,
              const char *command) {
    const auto target = HandheldTarget(console, command, a.target);
    if (!target)
        return kExitUsage;
    // Checked before the link is opened, so a usage mistake does not need the handheld to be
    // connected.
    if ((op == Simple::Move || op == Simple::Copy) && a.paths.size() != 2) {
        console.err << "quillo " << command << ": give a source and a destination\n";
        return kExitUsage;
    }
    HandheldLink link;
    if (!OpenLink(console, command, link, *target, global))
        return kExitFailure;
    std::string error;
    int exit = kExitOk;
    if (op == Simple::Move || op == Simple::Copy) {
        const std::string from = HandheldArg(*target, a.paths[0]);
        std::string to = HandheldArg(*target, a.paths[1]);
        std::vector<HandheldEntry> there;
        // A destination directory takes the source's name.
        if (link.List(to, "*", there, error)) {
            // Moving B:\A.TXT to B:\DOCS makes the destination B:\DOCS\A.TXT. In either case there
            // ends up with the listing of the directory that holds the final name, as the check
            // below needs.
            to = JoinHandheld(to, HandheldName(from));
        } else if (!link.List(HandheldDir(to), "*", there, error)) {
            console.err << "quillo " << command << ": " << error << "\n";
            return kExitFailure;
        }
        if (const HandheldEntry *e = FindEntry(there, HandheldName(to))) {
            // --force lets a file be replaced but never a directory.
            if (e->directory || !a.force) {
                console.err << "quillo " << command << ": " << to
                            << (e->directory ? " is a directory\n"
                                             : " exists already (--force replaces it)\n");
                return kExitFailure;
            }
            if (op == Simple::Move && !link.RemoveFile(to, error)) {
                console.err << "quillo " << command << ": " << error << "\n";
                return kExitFailure;
            }
        }
        const bool ok = op == Simple::Move ? link.Move(from, to, error) : link.Copy(from, to, error);
        if (!ok) {
            console.err << "quillo " << command << ": " << error << "\n";
            return kExitFailure;
        }
        return kExitOk;
    }
    for (const auto &arg : a.paths) {
        const std::string path = HandheldArg(*target, arg);
        std::vector<std::string> paths{path};
        // Only rm expands wildcards; mkdir and rmdir pass the path on as given.
        if (op == Simple::Remove && HasWildcard(HandheldName(path))) {
            std::vector<HandheldEntry> entries;
            paths.clear();
            if (!link.List(HandheldDir(path), HandheldName(path), entries, error)) {
                console.err << "quillo rm: " << error << "\n";
                exit = kExitFailure;
                continue;
            }
            // A pattern removes files only, so "rm B:\*" passes over the directories. If nothing
            // but directories match, it is reported as no such file.
            for (const auto &e : entries)
                if (!e.directory)
                    paths.push_back(JoinHandheld(HandheldDir(path), e.name));
            if (paths.empty()) {
                console.err << "quillo rm: " << path << ": no such file\n";
                exit = kExitFailure;
            }
        }
        for (const auto &p : paths) {
            bool ok = false;
            switch (op) {
                case Simple::Remove:
                    ok = link.RemoveFile(p, error);
                    break;
                case Simple::MakeDir:
                    ok = link.MakeDir(p, error);
                    break;
                case Simple::RemoveDir:
                    ok = link.RemoveDir(p, error);
                    if (!ok) {
                        // The handheld refuses a folder that holds something as it refuses access.
                        std::vector<HandheldEntry> inside;
                        std::string ignored;
                        // Looked up only after a refusal, so a normal removal costs no extra
                        // listing. If this listing fails as well, the handheld's own reason stays.
                        if (link.List(p, "*", inside, ignored) && !inside.empty())
                            error = "cannot remove the directory " + p + ": it is not empty (" +
                                    std::to_string(inside.size()) +
                                    (inside.size() == 1 ? " entry)" : " entries)");
                    }
                    break;
                // Move and Copy returned earlier and do not get here.
                default:
                    break;
            }
            if (!ok) {
                console.err << "quillo " << command << ": " << error << "\n";
                exit = kExitFailure;
            }
        }
    }
    return exit;
}

const char *kHandheldTargetHelp = "The handheld's port, COM1 to COM9, optionally with its drive (COM2:B)";
const char *kPathHelp =
    "A path on the handheld in its own form (B:\\APPS\\X.APP); without a drive, the target's";

}  // namespace

// Gives each subcommand its own FileArgs, binds the options to its fields and defers the work to a
// callback. The options and the callback are used after this function has returned, so the
// arguments are held by shared_ptr, and c, captured by reference, has to outlive the parsing.
void AddFileCommands(CLI::App &app, CommandContext &c) {
    auto run = [&c](CLI::App *cmd, std::shared_ptr<FileArgs> args,
                    std::function<int(Console &, const GlobalOptions &, const FileArgs &)> fn) {
        cmd->callback([&c, args, fn] {
            RunCommand(c, true, [&c, args, fn] { return fn(c.console, c.global, *args); });
        });
    };

    auto files = std::make_shared<FileArgs>();
    auto *filesCmd =
        app.add_subcommand("files", "List files on the handheld, with sizes, dates and attributes");
    filesCmd->add_option("TARGET", files->target, kHandheldTargetHelp)->required();
    filesCmd->add_option("PATH", files->paths, std::string(kPathHelp) + "; wildcards * and ? allowed")
        ->expected(0, 1);
    filesCmd->add_flag("-l,--long", files->longForm,
                       "Tab-separated for scripts: type, size, date, attributes, path");
    filesCmd->add_flag("-r,--recursive", files->recurse, "Also list every directory below");
    run(filesCmd, files, RunFiles);

    auto get = std::make_shared<FileArgs>();
    auto *getCmd =
        app.add_subcommand("get", "Fetch files from the handheld (wildcards on the handheld's side)");
    getCmd->add_option("TARGET", get->target, kHandheldTargetHelp)->required();
    getCmd
        ->add_option("PATHS", get->paths,
                     std::string(kPathHelp) +
                         "; the last, when an existing directory here or "
                         "holding '/', is where the files go (default: .)")
        ->required();
    getCmd->add_flag("-r,--recursive", get->recurse, "Fetch directories with what they hold");
    getCmd->add_flag("-f,--force", get->force, "Replace files in the way here");
    run(getCmd, get,
        [](Console &out, const GlobalOptions &g, const FileArgs &a) { return RunGet(out, g, a); });

    auto put = std::make_shared<FileArgs>();
    auto *putCmd = app.add_subcommand("put", "Send files to the handheld");
    putCmd->add_option("TARGET", put->target, kHandheldTargetHelp)->required();
    putCmd
        ->add_option("FILES", put->paths,
                     "Files here; the last, when in the handheld's form (holding '\\' or ':'), "
                     "is the directory or name they take there")
        ->required();
    putCmd->add_flag("-r,--recursive", put->recurse, "Send directories with what they hold");
    putCmd->add_flag("-f,--force", put->force, "Replace files in the way on the handheld");
    run(putCmd, put,
        [](Console &out, const GlobalOptions &g, const FileArgs &a) { return RunPut(out, g, a); });

    // One row for each command that RunSimple serves; paths is the option's name as the help shows
    // it.
    struct SimpleDef {
        const char *name;
        const char *help;
        Simple op;
        const char *paths;
    };
    const SimpleDef simple[] = {
        {"rm", "Remove files on the handheld (wildcards allowed)", Simple::Remove, "PATHS"},
        {"mkdir", "Make directories on the handheld", Simple::MakeDir, "PATHS"},
        {"rmdir", "Remove empty directories on the handheld", Simple::RemoveDir, "PATHS"},
        {"mv", "Move or rename a file on the handheld", Simple::Move, "SOURCE_DEST"},
        {"cp", "Copy a file on the handheld", Simple::Copy, "SOURCE_DEST"},
    };
    for (const auto &def : simple) {
        // A new object for every subcommand, so that options of one cannot fill in the arguments
        // of another.
        auto args = std::make_shared<FileArgs>();
        auto *cmd = app.add_subcommand(def.name, def.help);
        cmd->add_option("TARGET", args->target, kHandheldTargetHelp)->required();
        cmd->add_option(def.paths, args->paths, kPathHelp)->required();
        if (def.op == Simple::Move || def.op == Simple::Copy)
            cmd->add_flag("-f,--force", args->force, "Replace a file in the way");
        // Copied out of def, which refers to a local array that is gone when the callback runs.
        // The name pointer stays valid because it points to a string literal.
        const Simple op = def.op;
        const char *name = def.name;
        run(cmd, args, [op, name](Console &out, const GlobalOptions &g, const FileArgs &a) {
            return RunSimple(out, g, a, op, name);
        });
    }
}

// The line rate is set in a parse-complete callback because --baud is not known until the
// arguments are read. Dividing by 10 counts ten bits on the line for each byte, so 19200 baud
// gives 1920 bytes a second.
void AddLinkCommands(CLI::App &app, CommandContext &c) {
    // The engine's transfers estimate their time from the line's rate, before bytes are measured.
    app.parse_complete_callback([&c] { TransferMeter::SetHandheldLineRate(EffectiveBaud(c.global) / 10.0); });

    // For the shell completions: the targets the device maps name, one a line. Hidden from help.
    auto which = std::make_shared<std::string>("--all");
    auto *complete = app.add_subcommand("complete-targets", "");
    complete->group("");
    complete->add_flag_callback("--ports", [which] { *which = "--ports"; });
    complete->add_flag_callback("--drives", [which] { *which = "--drives"; });
    complete->add_flag_callback("--all", [which] { *which = "--all"; });
    complete->callback([&c, which] {
        Console &console = c.console;
        const MapInputs inputs = ReadMapInputs();
        // Each half is skipped only when the other one was asked for by itself, so the default
        // "--all" prints drives first and then ports.
        if (*which != "--ports")
            for (const auto &d : ComputeDriveMap(inputs)) console.out << d.letter << ":\n";
        if (*which != "--drives") {
            const auto ports = ComputePortMap(inputs);
            bool any = false;
            // A full pass comes first because whether to print all ports depends on none of the
            // devices existing, which is not known until the last one has been tested.
            for (const auto &p : ports) any = any || access(p.device.c_str(), F_OK) == 0;
            // Ports whose device exists; all nine when none does.
            for (const auto &p : ports)
                if (!any || access(p.device.c_str(), F_OK) == 0)
                    console.out << "COM" << p.number << "\n";
        }
        *c.exitCode = kExitOk;
    });

    AddFileCommands(app, c);
    AddBackupCommands(app, c);
    AddVerifyCommand(app, c);
}

}  // namespace quillo
