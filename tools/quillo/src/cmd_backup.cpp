// cmd_backup.cpp - "quillo backup" and "quillo restore": the handheld's drives copied into a
// dated folder with a manifest, and put back.
//
// A backup lists each directory once, fetches every file under a temporary name and renames it
// only once complete, and appends the file's manifest line once it is in place: a cut backup
// leaves whole files and a partial manifest naming them, and the next run completes that folder.
#include "link_commands.h"

#include "engine_session.h"

#include "backup_manifest.h"
#include "file_digest.h"
#include "json_out.h"
#include "local_dest.h"
#include "transfer_bar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace quillo {

namespace fs = std::filesystem;

namespace {

// Copies a handheld's drives into dated folders and puts them back, in both directions as a plan
// followed by the transfers. RunBackup walks the drives, compares the files with the manifest of a
// cut run and, when incremental, of the last complete backup, then keeps, hard-links or fetches
// them. The manifest is the state that lasts between runs: its file name tells a cut folder from a
// complete one, and its lines hold the size, date and digest later runs compare. RunRestore loads
// a complete manifest, lists the handheld, picks an Action per entry and works through them in
// manifest order.
struct BackupArgs {
    std::string target;
    std::string dir = ".";
    bool incremental = false;
};

struct RestoreArgs {
    std::string target;
    std::string dir;
    bool dryRun = false;
    bool force = false;
};

// Reads in binary so that sizes and line ends stay as they are on disk. An empty file counts as
// read and gives empty text; ParseManifest then refuses it for want of a header.
bool ReadText(const fs::path &p, std::string &text) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

bool LoadManifest(const fs::path &file, BackupManifest &manifest) {
    std::string text;
    return ReadText(file, text) && ParseManifest(text, manifest);
}

// A folder counts as cut only while it has the partial manifest and no finished one, so the same
// folder can never be both. The error code overload makes an unreadable path a plain false instead
// of an exception.
bool IsBackupFolder(const fs::path &p, bool complete) {
    std::error_code ec;
    return fs::is_regular_file(p / (complete ? kManifestName : kPartialManifestName), ec) &&
           (complete || !fs::exists(p / kManifestName, ec));
}

// The backup folders below dir, oldest first (their names sort by date).
std::vector<fs::path> BackupFolders(const fs::path &dir, bool complete) {
    // A dir that cannot be opened gives an empty list, the same as one without backups. The order
    // matters to the callers: back() is taken as the latest, and RunBackup walks the cut folders
    // from the end.
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto &d : fs::directory_iterator(dir, ec)) {
        const std::string name = d.path().filename().string();
        if (name.rfind("backup-", 0) == 0 && d.is_directory(ec) && IsBackupFolder(d.path(), complete))
            found.push_back(d.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string NowText(const char *format) {
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// The local path ('/'-separated, below the backup's folder) of a handheld path: the drive letter,
// then each name as this computer can hold it.
std::optional<std::string> LocalPathFor(const std::string &handheld, std::vector<std::string> &mappedNames) {
    // The shortest path taken is a drive root such as "C:\", three characters long; the names
    // start at index 3.
    if (handheld.size() < 3 || handheld[1] != ':')
        return std::nullopt;
    std::string out(1, handheld[0]);
    std::size_t at = 3;
    // For "C:\APPS\X.APP", 13 characters long, the first part runs from 3 to 7 and the second from
    // 8 to 13; at then becomes 14 and the loop ends. With names that need no mapping the result is
    // "C/APPS/X.APP". A bare root has no parts and gives "C".
    while (at <= handheld.size()) {
        std::size_t end = handheld.find('\\', at);
        if (end == std::string::npos)
            end = handheld.size();
        const std::string part = handheld.substr(at, end - at);
        at = end + 1;
        // Doubled or trailing backslashes add no empty step to the local path.
        if (part.empty())
            continue;
        bool mapped = false;
        // One name that has no local form rejects the whole path. A name that was changed is
        // handed back in mappedNames so the caller can tell the user.
        const auto local = LocalNameFor(part, mapped);
        if (!local)
            return std::nullopt;
        if (mapped)
            mappedNames.push_back(part);
        out += "/" + *local;
    }
    return out;
}

// Opens the directories of a '/'-separated relative path beneath root (the last part is a file
// name unless wholeIsDir), making them as needed.
DirFd OpenParents(int root, const std::string &relative, bool wholeIsDir, std::string &name,
                  std::string &error) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    // Splitting always yields at least one part, even for an empty string, so parts.back() below
    // has something to return.
    while (at <= relative.size()) {
        std::size_t end = relative.find('/', at);
        if (end == std::string::npos)
            end = relative.size();
        parts.push_back(relative.substr(at, end - at));
        at = end + 1;
    }
    // For a file, "C/APPS/X.APP" leaves C and APPS to be opened and puts "X.APP" in name. For a
    // directory name is left as it was.
    if (!wholeIsDir) {
        name = parts.back();
        parts.pop_back();
    }
    // Starts from a duplicate, so moving on to the next directory does not close the caller's
    // root.
    DirFd current(dup(root));
    for (const auto &p : parts) {
        // Each directory is opened relative to the one before it, not by a path from the top. The
        // first that fails ends the walk with an empty DirFd and the reason in error.
        DirFd next = OpenBeneath(current.get(), p, true, error);
        if (!next.ok())
            return DirFd();
        current = std::move(next);
    }
    return current;
}

// Appends lines to the partial manifest, each in one write.
class ManifestAppender {
  public:
    // With fresh, the old content is cut off and the header becomes the first line, so whatever is
    // still wanted from an earlier partial manifest must be loaded before this call. O_NOFOLLOW
    // makes the open fail if the manifest's name is a symbolic link.
    bool Open(int dir, bool fresh, const std::string &header, std::string &error) {
        fd_ = openat(dir, kPartialManifestName,
                     O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0666);
        if (fd_ < 0) {
            error = std::string("cannot write the manifest: ") + std::strerror(errno);
            return false;
        }
        return !fresh || Append(header);
    }
    bool Append(const std::string &line) {
        // A short write counts as a failure too: the line would be incomplete, and the caller must
        // not take the file as recorded.
        return write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    ~ManifestAppender() {
        if (fd_ >= 0)
            close(fd_);
    }

  private:
    int fd_ = -1;
};

// An unknown rate is passed on as -1 instead of dividing by zero. At 960 bytes a second, 96000
// bytes give 100 seconds.
std::string Estimate(uint64_t bytes, double rate) {
    return FormatDuration(rate > 0 ? static_cast<double>(bytes) / rate : -1);
}

// The order is: choose the folder, open the link, list the drives, open the manifest, plan,
// transfer, rename the manifest. Errors for single files are gathered in missing and exit so the
// rest still gets its turn; failures that leave no folder or no manifest to work with return at
// once.
int RunBackup(Console &console, const GlobalOptions &global, const BackupArgs &a) {
    // What it is doing goes to stderr unless -q.
    std::ostringstream discarded;
    std::ostream &info = console.quiet ? static_cast<std::ostream &>(discarded) : console.err;
    const auto target = HandheldTarget(console, "backup", a.target);
    if (!target)
        return kExitUsage;
    std::string error;
    // Opened early so that an unusable DIR ends the run before the line is touched.
    DirFd parent = OpenDestination(a.dir, true, error);
    if (!parent.ok()) {
        console.err << "quillo backup: " << error << "\n";
        return kExitFailure;
    }

    // A cut backup is completed first; otherwise a new dated folder.
    const auto cut = BackupFolders(a.dir, false);
    fs::path folder;
    BackupManifest resumed, base;
    bool resuming = false;
    // The latest cut backup of the same target (port and drive) is completed.
    for (auto it = cut.rbegin(); it != cut.rend() && folder.empty(); ++it) {
        BackupManifest m;
        if (LoadManifest(*it / kPartialManifestName, m) && m.port == target->Display()) {
            folder = *it;
            resumed = std::move(m);
            resuming = true;
        }
    }
    if (resuming) {
        info << "Completing the cut backup " << folder.string() << "\n";
    } else {
        const std::string stamp = "backup-" + NowText("%Y%m%d-%H%M%S");
        folder = fs::path(a.dir) / stamp;
        // A second run within the same second finds the name taken and gets "-2" at the end, the
        // next one "-3".
        for (int n = 2; fs::exists(folder); ++n) folder = fs::path(a.dir) / (stamp + "-" + std::to_string(n));
    }
    fs::path basePath;
    // This also applies while a cut backup is being completed; files found in neither place are
    // fetched. If the base manifest cannot be read, base stays without entries, nothing matches it
    // and the files come over the line.
    if (a.incremental) {
        const auto complete = BackupFolders(a.dir, true);
        if (complete.empty()) {
            console.err << "quillo backup: no earlier backup in " << a.dir << "; making a full one\n";
        } else {
            basePath = complete.back();
            LoadManifest(basePath / kManifestName, base);
        }
    }

    HandheldLink link;
    if (!OpenLink(console, "backup", link, *target, global))
        return kExitFailure;

    std::vector<char> letters;
    // A drive letter in the target limits the backup to that drive; zero means the handheld is
    // asked for its drives.
    if (target->sub) {
        letters.push_back(target->sub);
    } else {
        std::vector<HandheldDrive> drives;
        if (!link.Drives(drives, error)) {
            console.err << "quillo backup: " << error << "\n";
            return kExitFailure;
        }
        for (const auto &d : drives) letters.push_back(d.letter);
    }

    // One listing per directory.
    std::vector<WalkedFile> all;
    // The drives are walked before the folder is opened, so a link that fails to open leaves no
    // new empty folder behind.
    for (char letter : letters) {
        std::vector<WalkedFile> found;
        const std::string root = std::string(1, letter) + ":\\";
        if (!WalkHandheld(link, root, "*", true, found, error)) {
            console.err << "quillo backup: " << error << "; drive " << letter << ": skipped\n";
            continue;
        }
        // The root gets an entry of its own, ahead of what was found in it, so the manifest names
        // a drive even when it is empty. Its entry.name stays empty, which the name check in the
        // plan allows for.
        WalkedFile drive;
        drive.path = root;
        drive.entry.directory = true;
        all.push_back(drive);
        all.insert(all.end(), found.begin(), found.end());
    }

    std::string name;
    DirFd root = OpenDestination(folder.string(), true, error);
    if (!root.ok()) {
        console.err << "quillo backup: " << error << "\n";
        return kExitFailure;
    }
    // Without a base this stays closed, and the plan then passes -1 as the directory.
    DirFd baseRoot;
    if (!basePath.empty())
        baseRoot = OpenDestination(basePath.string(), false, error);

    // Both indexes point into resumed and base, and Work keeps those pointers, so neither manifest
    // may change from here on.
    const auto resumedIndex = resumed.FileIndex();
    const auto baseIndex = base.FileIndex();
    ManifestAppender manifest;
    const std::string started = resuming ? resumed.started : NowText("%Y-%m-%d %H:%M:%S");
    // The partial manifest is begun anew even when resuming. The earlier lines are already in
    // resumed, and files that are kept get their line written again below, so no file is listed
    // twice.
    if (!manifest.Open(root.get(), true, ManifestHeader(target->Display(), started), error)) {
        console.err << "quillo backup: " << error << "\n";
        return kExitFailure;
    }

    // Plan: what is already here (a cut run's files), what the last backup holds unchanged, what
    // must come over the line.
    struct Work {
        const WalkedFile *file;
        std::string local;
        const ManifestEntry *kept = nullptr;    // in this folder already
        const ManifestEntry *linked = nullptr;  // unchanged since the base backup
    };
    std::vector<Work> work;
    uint64_t fetchBytes = 0;
    std::size_t fetchCount = 0, skipped = 0;
    for (const auto &f : all) {
        std::vector<std::string> mapped;
        const auto local = LocalPathFor(f.path, mapped);
        // The drive root has no name to check, so "x" stands in for it.
        if (!local || !ValidHandheldName(f.entry.name.empty() ? "x" : f.entry.name)) {
            console.err << "quillo backup: " << f.path << ": the name cannot be kept here; skipped\n";
            ++skipped;
            continue;
        }
        for (const auto &m : mapped)
            console.err << "quillo backup: '" << m << "' (in " << f.path
                        << ") is kept under another name here\n";
        Work w{&f, *local};
        if (!f.entry.directory) {
            const auto key = UpperPath(f.path);
            // Finds the indexed entry for this path if the file can be reused. Size and date key
            // must equal the handheld's, and the copy on disk must still be a regular file of that
            // size: an entry of 500 bytes whose copy is now 300 is fetched again. Contents are not
            // compared here. AT_SYMLINK_NOFOLLOW keeps a symbolic link from passing as the file.
            auto same = [&](const std::map<std::string, const ManifestEntry *> &index,
                            int dir) -> const ManifestEntry * {
                const auto it = index.find(key);
                if (it == index.end() || it->second->size != f.entry.size ||
                    it->second->date.Key() != f.entry.date.Key())
                    return nullptr;
                struct stat st {};
                if (dir < 0 || fstatat(dir, it->second->local.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f.entry.size)
                    return nullptr;
                return it->second;
            };
            // This folder's own copy comes first; the base backup is asked only when there is
            // none, since linking replaces what is here.
            w.kept = same(resumedIndex, root.get());
            if (!w.kept)
                w.linked = same(baseIndex, baseRoot.ok() ? baseRoot.get() : -1);
            // Only files that use the line are counted, so the estimate and the progress bar leave
            // out kept and linked ones.
            if (!w.kept && !w.linked) {
                fetchBytes += f.entry.size;
                ++fetchCount;
            }
        }
        work.push_back(std::move(w));
    }
    info << "Backing up " << target->Display() << " into " << folder.string() << ": " << fetchCount
         << (fetchCount == 1 ? " file" : " files") << " to fetch (" << FormatBytes(fetchBytes) << ", about "
         << Estimate(fetchBytes, link.ByteRate()) << " at the line's rate)";
    const std::size_t unchanged =
        std::count_if(work.begin(), work.end(), [](const Work &w) { return w.linked || w.kept; });
    if (unchanged)
        info << ", " << unchanged << " unchanged";
    info << "\n";

    TransferBar bar(console, link.ByteRate());
    bar.BeginBatch(fetchBytes);
    link.SetProgress(&bar);
    std::vector<std::string> missing;
    bool lineLost = false;
    int exit = kExitOk;
    // The process id keeps two running backups from using the same temporary name. One name serves
    // for the whole run because each fetched file is renamed or removed before the next.
    const std::string temp = ".quillo-" + std::to_string(getpid()) + ".incoming";
    for (const auto &w : work) {
        const WalkedFile &f = *w.file;
        ManifestEntry e;
        e.directory = f.entry.directory;
        e.path = f.path;
        e.size = f.entry.size;
        e.date = f.entry.date;
        e.local = w.local;
        if (lineLost) {
            if (!e.directory)
                missing.push_back(f.path);
            continue;
        }
        // Makes the missing directories on the way, so a file does not depend on its directory's
        // own entry having been handled first. For a directory entry it makes the directory
        // itself, which leaves only the manifest line to write.
        DirFd dir = OpenParents(root.get(), w.local, e.directory, name, error);
        if (!dir.ok()) {
            bar.Clear();
            console.err << "quillo backup: " << error << "\n";
            exit = kExitFailure;
            if (!e.directory)
                missing.push_back(f.path);
            continue;
        }
        if (e.directory) {
            manifest.Append(ManifestLine(e));
            continue;
        }
        // The bytes are already in place, so only the line is written again, with the digest the
        // cut run recorded.
        if (w.kept) {
            e.sha256 = w.kept->sha256;
        } else if (w.linked) {
            std::string baseName;
            DirFd baseDir = OpenParents(baseRoot.get(), w.linked->local, false, baseName, error);
            // linkat does not replace an existing name, so whatever lies there from a cut run has
            // to go first.
            unlinkat(dir.get(), name.c_str(), 0);
            if (!baseDir.ok() || linkat(baseDir.get(), baseName.c_str(), dir.get(), name.c_str(), 0) != 0) {
                bar.Clear();
                console.err << "quillo backup: cannot link " << w.local
                            << " to the earlier backup's copy: " << std::strerror(errno) << "\n";
                missing.push_back(f.path);
                exit = kExitFailure;
                continue;
            }
            // A hard link shares its data with the earlier copy, so that copy's digest is taken
            // over without reading the file.
            e.sha256 = w.linked->sha256;
        } else {
            // Clears away anything already lying under the temporary name before the fetch.
            unlinkat(dir.get(), temp.c_str(), 0);
            if (!link.Fetch(f.path, dir.get(), temp, error)) {
                bar.Clear();
                console.err << "quillo backup: " << error << "\n";
                missing.push_back(f.path);
                exit = kExitFailure;
                // A lost line ends the run; a single unreadable file does not.
                std::vector<HandheldEntry> probe;
                std::string ignored;
                // A listing of the drive's root shows whether the handheld still answers. After an
                // interrupt it is not asked at all, since the short-circuit ends the run first.
                if (HandheldLink::Interrupted() ||
                    !link.List(std::string(1, f.path[0]) + ":\\", "*", probe, ignored))
                    lineLost = true;
                continue;
            }
            // The digest is taken from the file as it lies on disk, not from the stream, so it
            // describes what a restore will later read. A size other than the listed one means the
            // file came incomplete or changed meanwhile; it is removed and reported missing.
            const int fd = openat(dir.get(), temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            uint64_t size = 0;
            const bool digested = fd >= 0 && DigestFd(fd, e.sha256, size);
            if (fd >= 0)
                close(fd);
            if (!digested || size != f.entry.size) {
                unlinkat(dir.get(), temp.c_str(), 0);
                bar.Clear();
                console.err << "quillo backup: " << f.path << " arrived with " << size << " of "
                            << f.entry.size << " bytes; not kept\n";
                missing.push_back(f.path);
                exit = kExitFailure;
                continue;
            }
            // The file takes its real name only after the size check, so an incomplete fetch never
            // stands under that name.
            if (!PlaceFile(dir.get(), temp, name, true, error)) {
                bar.Clear();
                console.err << "quillo backup: " << w.local << ": " << error << "\n";
                missing.push_back(f.path);
                exit = kExitFailure;
                continue;
            }
        }
        // Without its line a later run would not know the file is here, so a manifest that cannot
        // be written ends the run instead of costing one file. The folder keeps its partial
        // manifest.
        if (!manifest.Append(ManifestLine(e))) {
            console.err << "quillo backup: cannot write the manifest: " << std::strerror(errno) << "\n";
            return kExitFailure;
        }
    }
    bar.Clear();
    // The bar was declared after link and is destroyed before it, so the link gives up its pointer
    // here.
    link.SetProgress(nullptr);

    // Returning here leaves the manifest under its partial name, and that is what lets the next
    // run find and complete this folder. An interrupt has its own exit code, which goes before the
    // general failure.
    if (!missing.empty()) {
        console.err << "The backup in " << folder.string() << " is not complete: " << missing.size()
                    << (missing.size() == 1 ? " file is" : " files are") << " missing:\n";
        // Names the first 20 and counts the rest: with 23 missing, 20 are listed and "and 3 more"
        // follows.
        for (std::size_t i = 0; i < missing.size() && i < 20; ++i) console.err << "  " << missing[i] << "\n";
        if (missing.size() > 20)
            console.err << "  and " << missing.size() - 20 << " more\n";
        console.err << "Run the same command again to complete it.\n";
        if (HandheldLink::Interrupted())
            return EngineSession::InterruptExitCode();
        return exit == kExitOk ? kExitFailure : exit;
    }
    // Complete: the partial manifest becomes the manifest.
    if (renameat(root.get(), kPartialManifestName, root.get(), kManifestName) != 0) {
        console.err << "quillo backup: cannot finish the manifest: " << std::strerror(errno) << "\n";
        return kExitFailure;
    }
    fsync(root.get());
    // The folder's path is the only thing on standard output, so a script can read it; messages go
    // to stderr.
    console.out << folder.string() << "\n";
    info << "Backup complete: " << all.size() - letters.size() << " entries";
    if (skipped)
        info << ", " << skipped << " skipped";
    info << ".\n";
    return exit;
}

// The backup a restore reads: the folder itself, or the latest complete one inside it.
bool FindBackup(const fs::path &dir, fs::path &folder, std::string &error) {
    if (IsBackupFolder(dir, true)) {
        folder = dir;
        return true;
    }
    if (IsBackupFolder(dir, false)) {
        error = dir.string() + " holds a cut backup; run the backup again to complete it first";
        return false;
    }
    const auto complete = BackupFolders(dir, true);
    if (complete.empty()) {
        error = dir.string() + " holds no backup (no " + kManifestName + ")";
        return false;
    }
    folder = complete.back();
    return true;
}

// What a restore does with one entry. Only Make, Send and Replace change the handheld; the others
// record why an entry is left alone.
enum class Action { Make, Send, Replace, Unchanged, NewerKept, InTheWay };

// These words are also the "action" values of the JSON output, so changing one changes what
// scripts read.
const char *ActionName(Action a) {
    switch (a) {
        case Action::Make:
            return "make";
        case Action::Send:
            return "send";
        case Action::Replace:
            return "replace";
        case Action::Unchanged:
            return "unchanged";
        case Action::NewerKept:
            return "newer-on-handheld";
        case Action::InTheWay:
            return "in-the-way";
    }
    return "?";
}

// The plan is finished before anything is sent, and a dry run prints that same plan, so both
// decide alike. The link is opened for a dry run too, because the choices depend on what the
// handheld holds.
int RunRestore(Console &console, const GlobalOptions &global, const RestoreArgs &a) {
    const auto target = HandheldTarget(console, "restore", a.target);
    if (!target)
        return kExitUsage;
    fs::path folder;
    std::string error;
    if (!FindBackup(a.dir, folder, error)) {
        console.err << "quillo restore: " << error << "\n";
        return kExitFailure;
    }
    BackupManifest manifest;
    if (!LoadManifest(folder / kManifestName, manifest)) {
        console.err << "quillo restore: cannot read " << (folder / kManifestName).string() << "\n";
        return kExitFailure;
    }
    std::vector<const ManifestEntry *> entries;
    std::vector<char> letters;
    for (const auto &e : manifest.entries) {
        // Leaves out paths too short to name a drive or without the colon. With a drive in the
        // target, entries of other drives are dropped here, so they are neither listed nor sent.
        if (e.path.size() < 3 || e.path[1] != ':')
            continue;
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(e.path[0])));
        if (target->sub && letter != target->sub)
            continue;
        // Each drive is kept once, however many entries it has, so it is walked only once below.
        if (std::find(letters.begin(), letters.end(), letter) == letters.end())
            letters.push_back(letter);
        entries.push_back(&e);
    }
    HandheldLink link;
    if (!OpenLink(console, "restore", link, *target, global))
        return kExitFailure;

    // What the handheld holds now: one listing per directory.
    std::map<std::string, HandheldEntry> present;
    for (char letter : letters) {
        std::vector<WalkedFile> found;
        // A failed listing ends the restore instead of skipping the drive: files that were not
        // seen would look absent and be sent over ones that may be newer.
        if (!WalkHandheld(link, std::string(1, letter) + ":\\", "*", true, found, error)) {
            console.err << "quillo restore: " << error << "\n";
            return kExitFailure;
        }
        for (const auto &f : found) present[UpperPath(f.path)] = f.entry;
    }

    // The pointers lead into manifest and present, so both must stay unchanged while the plan is
    // in use. A null now means the handheld has nothing at that path.
    struct Step {
        const ManifestEntry *entry;
        Action action;
        const HandheldEntry *now = nullptr;
    };
    std::vector<Step> plan;
    uint64_t bytes = 0;
    for (const ManifestEntry *e : entries) {
        // A drive root such as "C:\" is exactly three characters long. It exists already and
        // cannot be made, so it gets no step.
        const bool root = e->path.size() == 3;
        const auto it = present.find(UpperPath(e->path));
        const HandheldEntry *now = it == present.end() ? nullptr : &it->second;
        Action action;
        if (e->directory) {
            if (root)
                continue;
            action = !now ? Action::Make : now->directory ? Action::Unchanged : Action::InTheWay;
        } else if (!now) {
            action = Action::Send;
        } else if (now->directory) {
            action = Action::InTheWay;
        } else if (now->size == e->size && now->date.Key() == e->date.Key()) {
            // Equal size and date key count as unchanged; the contents are not read back from the
            // handheld for this.
            action = Action::Unchanged;
        } else if (now->date.Key() > e->date.Key() && !a.force) {
            // The date decides before the size. A handheld file with a later date is kept unless
            // forced. One with an earlier date, or the same date but 120 bytes against the
            // backup's 100, falls through to Replace.
            action = Action::NewerKept;
        } else {
            action = Action::Replace;
        }
        // Only these two send file data, so bytes covers just what the estimate and the bar need.
        if (action == Action::Send || action == Action::Replace)
            bytes += e->size;
        plan.push_back({e, action, now});
    }
    const double seconds = link.ByteRate() > 0 ? static_cast<double>(bytes) / link.ByteRate() : 0;

    if (a.dryRun) {
        // The JSON form lists the whole plan, unchanged entries included; the text form below
        // leaves those out and says so when nothing else remains.
        if (global.json) {
            JsonWriter w(console.out);
            w.BeginObject()
                .Member("backup", folder.string())
                .Member("target", target->Display())
                .Key("actions")
                .BeginArray();
            for (const auto &s : plan) {
                w.BeginObject()
                    .Member("path", s.entry->path)
                    .Member("type", s.entry->directory ? "directory" : "file")
                    .Member("action", ActionName(s.action));
                if (!s.entry->directory) {
                    w.Member("size", static_cast<uint64_t>(s.entry->size))
                        .Member("backupDate", s.entry->date.Text());
                    // The handheld's date is written only where something stands at the path, so
                    // its absence means the file is not there.
                    if (s.now)
                        w.Member("handheldDate", s.now->date.Text());
                }
                w.EndObject();
            }
            w.EndArray().Member("bytes", bytes).Member("seconds", seconds).EndObject().Finish();
            return kExitOk;
        }
        console.out << "Restore of " << folder.string() << " onto " << target->Display() << " would:\n";
        std::size_t changes = 0;
        for (const auto &s : plan) {
            if (s.action == Action::Unchanged)
                continue;
            ++changes;
            console.out << "  " << ActionName(s.action) << "  " << s.entry->path;
            if (!s.entry->directory && (s.action == Action::Send || s.action == Action::Replace))
                console.out << "  (" << s.entry->size << " bytes)";
            if (s.action == Action::NewerKept)
                console.out << "  (kept: newer on the handheld, --force replaces it)";
            console.out << "\n";
        }
        if (!changes)
            console.out << "  change nothing: the handheld holds the backup's files\n";
        console.out << "Bytes to send: " << bytes << " (about " << FormatDuration(seconds)
                    << " at the line's rate)\n";
        return kExitOk;
    }

    int exit = kExitOk;
    TransferBar bar(console, link.ByteRate());
    bar.BeginBatch(bytes);
    link.SetProgress(&bar);
    // Steps run in manifest order. The backup writes a drive's entries in the order they were
    // walked, so that order decides whether a directory is made before the files in it are sent.
    for (const auto &s : plan) {
        // Checked between steps: an interrupt stops before the next entry, and what was already
        // sent stays on the handheld.
        if (HandheldLink::Interrupted())
            return EngineSession::InterruptExitCode();
        switch (s.action) {
            case Action::Make:
                // A directory that cannot be made sets the exit code but does not stop the loop;
                // later entries are still tried.
                if (!link.MakeDir(s.entry->path, error)) {
                    bar.Clear();
                    console.err << "quillo restore: " << error << "\n";
                    exit = kExitFailure;
                }
                break;
            case Action::Send:
            case Action::Replace: {
                const fs::path local = folder / s.entry->local;
                std::string hex;
                uint64_t size = 0;
                // The local copy is read and digested before a byte is sent, so a file changed or
                // damaged since the backup does not reach the handheld. A missing file fails the
                // same check, because fd is then negative.
                const int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
                const bool ok = fd >= 0 && DigestFd(fd, hex, size);
                if (fd >= 0)
                    close(fd);
                if (!ok || size != s.entry->size || hex != s.entry->sha256) {
                    bar.Clear();
                    console.err << "quillo restore: " << local.string()
                                << " is not the file the backup took; not sent\n";
                    exit = kExitFailure;
                    // Leaves the switch, not the loop, so the next entry follows.
                    break;
                }
                if (!link.Send(local.string(), s.entry->path, error)) {
                    bar.Clear();
                    console.err << "quillo restore: " << error << "\n";
                    exit = kExitFailure;
                    // A lost line ends the restore; one refused file does not.
                    std::vector<HandheldEntry> probe;
                    std::string ignored;
                    // The same test as in the backup: if the drive's root can still be listed,
                    // only this file was refused. If not, the remaining sends would fail as well.
                    if (!link.List(std::string(1, s.entry->path[0]) + ":\\", "*", probe, ignored)) {
                        console.err
                            << "The line to the handheld was lost; the restore is not complete. Run it "
                               "again: what arrived is left as it is.\n";
                        return kExitFailure;
                    }
                }
                break;
            }
            // Keeping a newer file is a normal outcome and leaves the exit code alone, unlike
            // InTheWay, where the backup's entry could not be put back.
            case Action::NewerKept:
                bar.Clear();
                console.err << "quillo restore: " << s.entry->path
                            << " is newer on the handheld; kept (--force replaces it)\n";
                break;
            case Action::InTheWay:
                bar.Clear();
                console.err << "quillo restore: " << s.entry->path
                            << ": something else is in the way on the handheld\n";
                exit = kExitFailure;
                break;
            case Action::Unchanged:
                break;
        }
    }
    bar.Clear();
    return exit;
}

}  // namespace

void AddBackupCommands(CLI::App &app, CommandContext &c) {
    // The callbacks run during parsing, after this function has returned, so the options live in a
    // shared object that the lambda keeps alive. CLI11 writes the parsed values into its fields
    // before calling back. The context c is held by reference and must outlive the app.
    auto backup = std::make_shared<BackupArgs>();
    auto *backupCmd = app.add_subcommand("backup",
                                         "Copy the handheld's drives (or one, COM2:B) into a dated folder "
                                         "with a manifest");
    backupCmd
        ->add_option("TARGET", backup->target, "The handheld's port, COM1 to COM9, optionally with a drive")
        ->required();
    backupCmd->add_option("DIR", backup->dir, "Where the dated backup folders are made (default: .)");
    backupCmd->add_flag(
        "-i,--incremental", backup->incremental,
        "Fetch only files whose size or date changed since the last backup in DIR; the others are "
        "hard links to it, so each folder holds a full tree");
    backupCmd->footer(
        "A cut backup keeps the files that arrived whole and names the missing ones; the next\n"
        "backup into the same DIR completes it.");
    backupCmd->callback([&c, backup] {
        RunCommand(c, true, [&c, backup] { return RunBackup(c.console, c.global, *backup); });
    });

    // A separate object from the backup's, so values and defaults of the two commands do not mix.
    // DIR is required here, while a backup falls back to the current directory.
    auto restore = std::make_shared<RestoreArgs>();
    auto *restoreCmd = app.add_subcommand("restore", "Put a backup back onto the handheld");
    restoreCmd
        ->add_option("TARGET", restore->target, "The handheld's port, COM1 to COM9, optionally with a drive")
        ->required();
    restoreCmd
        ->add_option("DIR", restore->dir, "A backup folder, or a folder of backups (the latest is used)")
        ->required();
    restoreCmd->add_flag("--dry-run", restore->dryRun, "Show what would change; change nothing");
    restoreCmd->add_flag("-f,--force", restore->force, "Also replace files that are newer on the handheld");
    restoreCmd->callback([&c, restore] {
        RunCommand(c, true, [&c, restore] { return RunRestore(c.console, c.global, *restore); });
    });
}

}  // namespace quillo
