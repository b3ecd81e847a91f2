// cmd_verify.cpp - "quillo verify": is every item the install table names on the target, and,
// where the package files are given, is it what they hold?
#include "link_commands.h"

#include "backup_manifest.h"
#include "device_maps.h"
#include "file_digest.h"
#include "json_out.h"
#include "local_dest.h"
#include "package_content.h"
#include "package_paths.h"
#include "transfer_bar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace quillo {

namespace fs = std::filesystem;

namespace {

// Checks the install table of a card drive or a handheld against the files present, and against
// package files where some are given. RunVerify first maps each package item by Key, then reads
// the table's text, from the card directly or fetched over the link into a scratch directory.
// ParseTable's items become rows, each judged by presence and, where a package item has the same
// key, by size or digest. Package items whose key the table never named are added after them.
// Handheld fetches wait until all rows exist, so their total and duration can be announced first.
// Rows are then counted and printed, and the counts decide the exit code.
struct VerifyArgs {
    std::string target;
    std::vector<std::string> sources;
    // Matters only for a handheld target. A file on a card drive is digested whenever a given
    // package holds the item, with or without this flag.
    bool content = false;
};

struct TableItem {
    std::string package;
    std::string path;  // as the table has it, "\APPS\X.APP"
    bool reference = false;
};

// The items of an install table's text (its own format: tab-separated PACK and ITEM lines).
std::vector<TableItem> ParseTable(const std::string &text) {
    std::vector<TableItem> items;
    std::istringstream in(text);
    std::string line, package;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> f;
        std::size_t at = 0;
        // Splits on each tab and keeps empty fields, so that later fields hold their positions. A
        // line ending in a tab yields a last empty field, and a blank line yields one empty field,
        // which matches neither kind.
        for (;;) {
            const std::size_t tab = line.find('\t', at);
            f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos)
                break;
            at = tab + 1;
        }
        if (f.size() >= 2 && f[0] == "PACK")
            package = f[1];
        else if (f.size() >= 4 && f[0] == "ITEM")
            items.push_back({package, f[1], f[3] != "0" && !f[3].empty()});
    }
    return items;
}

// "\APPS\X" and "APPS\X" and ".\APPS\X": the components below the target's root.
std::vector<std::string> Components(const std::string &path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    std::string p = NormaliseHandheldPath(path);
    // A drive prefix is dropped, so a path with a drive and one without give the same components
    // and later the same key.
    if (p.size() >= 2 && p[1] == ':')
        p.erase(0, 2);
    // Empty parts come from leading, doubled or trailing separators and are skipped. For "\APPS\X"
    // the cuts give "", "APPS" and "X", of which the last two are kept. The step past the end of
    // the string (end is p.size(), at becomes one more) ends the loop.
    while (at <= p.size()) {
        std::size_t end = p.find('\\', at);
        if (end == std::string::npos)
            end = p.size();
        const std::string part = p.substr(at, end - at);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

// A path below root found ignoring letter case, as the card's own file system would.
std::optional<fs::path> FindIgnoringCase(const fs::path &root, const std::vector<std::string> &parts) {
    fs::path at = root;
    std::error_code ec;
    for (const auto &part : parts) {
        // The exact spelling is tried first, which saves reading the directory. symlink_status
        // does not follow links, so a link whose target is gone still counts as found here; the
        // caller's is_regular_file then rejects it.
        if (fs::exists(fs::symlink_status(at / part, ec))) {
            at /= part;
            continue;
        }
        bool found = false;
        // If the directory cannot be opened, ec takes the error and the loop has no entries, so
        // the part counts as not found.
        for (const auto &d : fs::directory_iterator(at, ec)) {
            if (SameHandheldName(d.path().filename().string(), part)) {
                at = d.path();
                found = true;
                break;
            }
        }
        if (!found)
            return std::nullopt;
    }
    return at;
}

// Ok is where a row starts. Missing and Different come from checking a table item, NotInTable only
// from the reverse pass over the packages.
enum class Verdict { Ok, Missing, Different, NotInTable };

const char *VerdictName(Verdict v) {
    switch (v) {
        case Verdict::Ok:
            return "ok";
        case Verdict::Missing:
            return "missing";
        case Verdict::Different:
            return "different";
        case Verdict::NotInTable:
            return "not in the table";
    }
    return "?";
}

struct Row {
    std::string package, path;
    Verdict verdict = Verdict::Ok;
    std::string note;
    // Points into a PackageContent that RunVerify's packages vector owns, so a row must not
    // outlive that vector. Null when no given package holds the item; then only its presence is
    // checked.
    const ContentItem *expected = nullptr;
    // The size found on the target. It stays unset for missing items and for those not in the
    // table.
    std::optional<uint64_t> size;
};

// Joins title and path into one string that table items and package items share. The path is
// rebuilt from Components, so "APPS\X" and ".\APPS\X" both become "\APPS\X" before UpperPath is
// applied. ParseTable splits at tabs, so a tab cannot occur within a table's title and parts the
// two halves clearly.
std::string Key(const std::string &package, const std::string &path) {
    std::string p;
    for (const auto &c : Components(path)) p += "\\" + c;
    return UpperPath(package) + "\t" + UpperPath(p);
}

// Returns false only when the file cannot be opened. An empty file gives true and an empty text,
// from which ParseTable makes no items.
bool ReadWhole(const fs::path &p, std::string &text) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

int RunVerify(Console &console, const GlobalOptions &global, const VerifyArgs &a) {
    const auto target = ParseTargetName(a.target);
    if (!target) {
        console.err << "quillo verify: '" << a.target
                    << "' is no target: E or E: for a card drive, COM2 or COM2:B\n";
        return kExitUsage;
    }
    // The package files given.
    std::vector<std::unique_ptr<PackageContent>> packages;
    // Holds addresses of items inside packages. When two package files have the same title and
    // destination, the later file in the list takes the key.
    std::map<std::string, const ContentItem *> expected;
    if (!a.sources.empty()) {
        std::vector<std::string> files;
        std::string problem;
        if (!CollectPackageFiles(a.sources, files, problem)) {
            console.err << "quillo verify: " << problem << "\n";
            return kExitUsage;
        }
        for (const auto &f : files) {
            auto content = std::make_unique<PackageContent>();
            if (!ReadPackageContent(f, *content)) {
                console.err << "quillo verify: " << f << " cannot be read as a package file\n";
                return kExitFailure;
            }
            // Reference items are left out here, as they are for the table and in the reverse pass
            // below, so both sides compare the same kind of item.
            for (const auto &item : content->items)
                if (!item.reference)
                    expected[Key(content->title, item.destination)] = &item;
            // Moving the unique_ptr moves only the pointer. The PackageContent stays where it is,
            // so the addresses stored in expected hold even when this vector grows.
            packages.push_back(std::move(content));
        }
    }

    std::unique_ptr<HandheldLink> link;
    fs::path cardRoot;
    std::string tableText, error;
    char tmpl[] = "/tmp/quillo-verify-XXXXXX";
    std::string tmpBase =
        std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) + "/quillo-verify-XXXXXX" : tmpl;
    std::string scratch;
    if (target->IsHandheld()) {
        link = std::make_unique<HandheldLink>();
        if (!OpenLink(console, "verify", *link, *target, global))
            return kExitFailure;
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable,
        // null-terminated copy.
        std::vector<char> buffer(tmpBase.begin(), tmpBase.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) {
            console.err << "quillo verify: cannot make a temporary directory\n";
            return kExitFailure;
        }
        scratch = buffer.data();
        DirFd dir = OpenDestination(scratch, false, error);
        const std::string table = WithDrive("\\INSTALL.ITL", target->sub);
        if (!dir.ok() || !link->Fetch(table, dir.get(), "table", error) ||
            !ReadWhole(fs::path(scratch) / "table", tableText)) {
            console.err << "quillo verify: no install table on " << target->Display() << " (" << error
                        << ")\n";
            // The guard that removes the scratch directory is set up only further down, so this
            // exit has to remove it itself.
            fs::remove_all(scratch);
            return kExitFailure;
        }
        fs::remove(fs::path(scratch) / "table");
    } else {
        for (const auto &d : ComputeDriveMap(ReadMapInputs()))
            if (d.letter == target->id)
                cardRoot = d.root;
        // The root is still empty when no mapped drive has the target's letter.
        if (cardRoot.empty()) {
            console.err << "quillo verify: no drive " << target->Display() << " is mapped\n";
            return kExitFailure;
        }
        const auto table = FindIgnoringCase(cardRoot, {"INSTALL.ITL"});
        if (!table || !ReadWhole(*table, tableText)) {
            console.err << "quillo verify: no install table on " << target->Display() << "\n";
            return kExitFailure;
        }
    }
    // Removes the scratch directory on each way out from here on. For a card drive the name is
    // empty and nothing is removed. The error_code form is used because an exception leaving a
    // destructor would end the program.
    struct ScratchGuard {
        std::string dir;
        ~ScratchGuard() {
            std::error_code ec;
            if (!dir.empty())
                fs::remove_all(dir, ec);
        }
    } guard{scratch};

    std::vector<Row> rows;
    std::map<std::string, bool> named;
    std::map<std::string, std::vector<HandheldEntry>> listings;  // one listing per directory
    // Indices into rows, not pointers, since rows still grows while this is filled and may move
    // its elements.
    std::vector<std::size_t> toFetch;
    for (const auto &item : ParseTable(tableText)) {
        if (item.reference)
            continue;
        Row row;
        row.package = item.package;
        row.path = item.path;
        const std::string key = Key(item.package, item.path);
        // Noted before the item is looked for, so an item missing from the target is not reported
        // a second time as not in the table.
        named[key] = true;
        const auto exp = expected.find(key);
        row.expected = exp == expected.end() ? nullptr : exp->second;
        const auto parts = Components(item.path);
        // A path without components names no file. Leaving here also keeps parts.back() below from
        // being called on an empty vector.
        if (parts.empty()) {
            row.verdict = Verdict::Missing;
            rows.push_back(row);
            continue;
        }
        if (!target->IsHandheld()) {
            const auto found = FindIgnoringCase(cardRoot, parts);
            std::error_code ec;
            // A directory or other non-file under the item's name counts as missing.
            if (!found || !fs::is_regular_file(*found, ec)) {
                row.verdict = Verdict::Missing;
            } else if (row.expected) {
                const int fd = open(found->c_str(), O_RDONLY | O_CLOEXEC);
                std::string hex;
                uint64_t size = 0;
                const bool ok = fd >= 0 && DigestFd(fd, hex, size);
                if (fd >= 0)
                    close(fd);
                row.size = size;
                // The name was found, so a file that cannot be opened or read is reported as
                // different, not missing.
                if (!ok || hex != row.expected->sha256)
                    row.verdict = Verdict::Different;
            }
            rows.push_back(row);
            continue;
        }
        // Builds the directory to list from all parts but the last. With drive B, APPS and X.APP
        // give "B:\APPS". An item in the root leaves "B:", or an empty string without a drive, and
        // the next step adds the backslash that makes it a root directory.
        std::string dir = target->sub ? std::string(1, target->sub) + ":" : "";
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) dir += "\\" + parts[i];
        if (dir.empty() || dir.back() == ':')
            dir += "\\";
        // A listing that failed is stored too, as an empty one, so a directory with many missing
        // items is asked for only once.
        auto listed = listings.find(UpperPath(dir));
        if (listed == listings.end()) {
            std::vector<HandheldEntry> entries;
            if (!link->List(dir, "*", entries, error))
                entries.clear();  // a directory that is not there: its items are missing
            listed = listings.emplace(UpperPath(dir), std::move(entries)).first;
        }
        const HandheldEntry *entry = nullptr;
        for (const auto &e : listed->second)
            if (!e.directory && SameHandheldName(e.name, parts.back()))
                entry = &e;
        if (!entry) {
            row.verdict = Verdict::Missing;
        } else {
            row.size = entry->size;
            // The path now carries the drive and the name as the handheld lists it. The fetch
            // below and the output both use this form.
            row.path = JoinHandheld(dir, entry->name);
            // A differing size settles the matter without a transfer. With equal sizes the row
            // stays Ok, and only --content queues it to have its bytes compared.
            if (row.expected && entry->size != row.expected->size)
                row.verdict = Verdict::Different;
            else if (row.expected && a.content)
                toFetch.push_back(rows.size());
        }
        rows.push_back(row);
    }
    // The reverse pass: what the packages hold but the table did not name. Without package files
    // it adds nothing.
    for (const auto &p : packages)
        for (const auto &item : p->items)
            if (!item.reference && !named.count(Key(p->title, item.destination))) {
                Row row;
                row.package = p->title;
                row.path = item.destination;
                row.verdict = Verdict::NotInTable;
                rows.push_back(row);
            }

    // Indices are queued only for a handheld target and only for rows with an expected item, so
    // link and expected are both non-null in this block.
    if (!toFetch.empty()) {
        uint64_t bytes = 0;
        // Only items whose size matched were queued, so the packages' sizes add up to what the
        // line will carry.
        for (auto i : toFetch) bytes += rows[i].expected->size;
        if (!console.quiet)
            console.err << "Fetching " << toFetch.size() << (toFetch.size() == 1 ? " file" : " files") << " ("
                        << FormatBytes(bytes) << ") to compare their content: about "
                        << FormatDuration(static_cast<double>(bytes) / link->ByteRate())
                        << " at the line's rate\n";
        DirFd dir = OpenDestination(scratch, false, error);
        TransferBar bar(console, link->ByteRate());
        bar.BeginBatch(bytes);
        link->SetProgress(&bar);
        for (auto i : toFetch) {
            Row &row = rows[i];
            // Clears away the previous item, so that an old file cannot stand in for the new one.
            // The first time there is nothing to remove, and the result is ignored.
            unlinkat(dir.get(), "item", 0);
            if (!link->Fetch(row.path, dir.get(), "item", error)) {
                bar.Clear();
                console.err << "quillo verify: " << error << "\n";
                // A failed fetch leaves the content unproven, so the row counts as a difference
                // and the exit code shows it. The remaining items are still tried.
                row.verdict = Verdict::Different;
                row.note = "could not be fetched";
                continue;
            }
            const int fd = openat(dir.get(), "item", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            std::string hex;
            uint64_t size = 0;
            const bool ok = fd >= 0 && DigestFd(fd, hex, size);
            if (fd >= 0)
                close(fd);
            if (!ok || hex != row.expected->sha256)
                row.verdict = Verdict::Different;
        }
        // The bar lives only in this block, so the link must let go of its address before the
        // block ends.
        link->SetProgress(nullptr);
    }

    std::map<Verdict, std::size_t> counts;
    // Indexing the map creates a zero count for a verdict that did not occur, so the sums below
    // need no lookup check.
    for (const auto &r : rows) ++counts[r.verdict];
    const bool differs =
        counts[Verdict::Missing] || counts[Verdict::Different] || counts[Verdict::NotInTable];
    if (global.json) {
        JsonWriter w(console.out);
        // The "content" member tells whether bytes were compared or at most sizes: it is true with
        // package files and either --content or a card drive.
        w.BeginObject()
            .Member("target", target->Display())
            .Member("content", !packages.empty() && (a.content || !target->IsHandheld()))
            .Key("items")
            .BeginArray();
        for (const auto &r : rows) {
            w.BeginObject()
                .Member("package", r.package)
                .Member("path", r.path)
                .Member("status", VerdictName(r.verdict));
            if (r.expected)
                w.Member("expectedSize", r.expected->size);
            if (r.size)
                w.Member("size", *r.size);
            w.EndObject();
        }
        w.EndArray()
            .Member("ok", counts[Verdict::Ok])
            .Member("missing", counts[Verdict::Missing])
            .Member("different", counts[Verdict::Different])
            .Member("notInTable", counts[Verdict::NotInTable])
            .EndObject()
            .Finish();
    } else {
        for (const auto &r : rows) {
            // The longest status, "not in the table", and two spaces: the paths line up.
            std::string verdict = VerdictName(r.verdict);
            verdict.resize(18, ' ');
            console.out << verdict << r.path << "  (" << r.package << ")";
            // Sizes are shown only when they explain the verdict. A file of the right size with
            // other bytes gets no extra text here.
            if (r.verdict == Verdict::Different && r.expected && r.size && *r.size != r.expected->size)
                console.out << "  " << *r.size << " bytes, the package has " << r.expected->size;
            if (!r.note.empty())
                console.out << "  " << r.note;
            console.out << "\n";
        }
        console.out << counts[Verdict::Ok] << " ok, " << counts[Verdict::Missing] << " missing, "
                    << counts[Verdict::Different] << " different, " << counts[Verdict::NotInTable]
                    << " not in the table\n";
        if (target->IsHandheld() && !a.content && !packages.empty())
            console.out << "Sizes compared; --content fetches the files and compares their bytes.\n";
        if (differs)
            console.out << "To repair, install the packages again: quillo install " << target->Display()
                        << " PACKAGES\n";
    }
    return differs ? kExitFailure : kExitOk;
}

}  // namespace

void AddVerifyCommand(CLI::App &app, CommandContext &c) {
    // The options write into this object while the command line is parsed, after this function has
    // returned. The callback's copy of the shared_ptr keeps it alive until then.
    auto args = std::make_shared<VerifyArgs>();
    auto *cmd = app.add_subcommand("verify",
                                   "Check that every item the install table names is on the target, and "
                                   "with package files that it holds their bytes");
    cmd->add_option("TARGET", args->target,
                    "E or E: for a card drive of this computer; COM2 or COM2:B for the "
                    "handheld")
        ->required();
    cmd->add_option("PACKAGES", args->sources,
                    "Package files or directories of them, to compare the content with");
    cmd->add_flag("--content", args->content,
                  "On the handheld: fetch each item and compare its bytes (sizes only without it)");
    cmd->footer(
        "Prints ok, missing, different or not in the table for each item, and exits with 1 on any\n"
        "difference. Installing the packages again repairs what differs.");
    cmd->callback(
        [&c, args] { RunCommand(c, true, [&c, args] { return RunVerify(c.console, c.global, *args); }); });
}

}  // namespace quillo
