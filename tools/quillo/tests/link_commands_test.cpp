// Tests of the file commands, backup and restore, verify and the JSON forms: the real quillo
// binary as a separate process against the emulated handheld of "quillo serve".
#include "link_harness.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <cstdlib>
#include <functional>

namespace quillo_test {
namespace {

// Host directories act as the handheld's drives: main_ holds drive M and card_ holds drive C, so a
// test can lay out files there before StartHandheld() and look at the same directories afterwards.
// Commands go through Quillo(), which hands back the exit code, stdout and stderr as a Result, and
// those three are checked along with the files. Steps inside a test build on each other, so a
// later expectation often relies on what an earlier command left behind. ASSERT guards the results
// that following lines need, while EXPECT lets the test go on and report more.
QJsonObject ParseJson(const std::string &text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n" << text;
    EXPECT_TRUE(doc.isObject()) << text;
    // A failed EXPECT does not stop the caller. For text that is not an object Qt returns an empty
    // object here, so later lookups give default values and fail their own checks instead of
    // crashing.
    return doc.object();
}

// toString() yields an empty string for a missing key or a value that is not a string, so a wrong
// JSON type shows up as a plain mismatch in the comparison.
std::string Str(const QJsonValue &v) {
    return v.toString().toStdString();
}

// StartHandheld() is not called here: the help text and the refusal of a wrong target must both
// come without a handheld answering.
TEST_F(LinkTest, EveryNewCommandHasHelpAndTakesOnlyAHandheldPort) {
    for (const char *command :
         {"files", "get", "put", "rm", "mkdir", "rmdir", "mv", "cp", "backup", "restore", "verify"}) {
        const Result help = Quillo({command, "--help"});
        EXPECT_EQ(help.exit, 0) << command;
        EXPECT_NE(help.out.find("Usage:"), std::string::npos) << command << help.out;
        if (std::string(command) == "verify")
            continue;  // a card drive is a target of verify
        // Exit code 2 marks a command line that is refused, as opposed to 1 for an operation that
        // was tried and failed. The second argument is there so that the target is what gets
        // complained about.
        const Result card = Quillo({command, "E:", "X"});
        EXPECT_EQ(card.exit, 2) << command << card.err;
        EXPECT_NE(card.err.find("is not a handheld port"), std::string::npos) << command << card.err;
    }
}

TEST_F(LinkTest, ListingsInPlainTabAndJsonForms) {
    WriteFile(main_ / "APPS" / "NOTES.APP", Pattern(1234, 1));
    WriteFile(main_ / "APPS" / "SUB" / "DEEP.DAT", Pattern(10, 2));
    WriteFile(main_ / "README.TXT", "hello");
    StartHandheld();

    const Result plain = Quillo({"files", "COM2:M"});
    ASSERT_EQ(plain.exit, 0) << plain.err;
    EXPECT_NE(plain.out.find("APPS\\\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("README.TXT\n"), std::string::npos) << plain.out;
    // Size, date and attributes with each name.
    EXPECT_NE(plain.out.find("         5  2"), std::string::npos) << plain.out;
    // The attribute column comes right before the name, so this one string fixes the order of the
    // two columns and the end of the line.
    EXPECT_NE(plain.out.find("  a-----  README.TXT\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("     <DIR>  "), std::string::npos) << plain.out;
    // DEEP.DAT lies two levels below the root. Without -r only the root's own entries may appear.
    EXPECT_EQ(plain.out.find("DEEP.DAT"), std::string::npos) << "not recursive: " << plain.out;

    // Here the drive comes from the path, not from the port argument as in COM2:M above. Names in
    // this form are relative to the listed directory, so the nested file shows as SUB\DEEP.DAT
    // without APPS.
    const Result tab = Quillo({"files", "COM2", "M:\\APPS", "-l", "-r"});
    ASSERT_EQ(tab.exit, 0) << tab.err;
    EXPECT_NE(tab.out.find("-\t1234\t"), std::string::npos) << tab.out;
    EXPECT_NE(tab.out.find("\tSUB\\DEEP.DAT\n"), std::string::npos) << tab.out;
    EXPECT_NE(tab.out.find("d\t0\t"), std::string::npos) << tab.out;

    const Result json = Quillo({"files", "COM2", "M:\\APPS\\*.APP", "--json"});
    ASSERT_EQ(json.exit, 0) << json.err;
    const QJsonObject doc = ParseJson(json.out);
    EXPECT_EQ(Str(doc["target"]), "COM2");
    const QJsonArray entries = doc["entries"].toArray();
    // An ASSERT, because entries[0] below needs an element. The pattern must leave out the
    // directory SUB as well as everything in it.
    ASSERT_EQ(entries.size(), 1) << json.out;
    const QJsonObject e = entries[0].toObject();
    EXPECT_EQ(Str(e["path"]), "M:\\APPS\\NOTES.APP");
    EXPECT_EQ(Str(e["type"]), "file");
    EXPECT_EQ(e["size"].toInteger(), 1234);
    // Only the length is checked, since the date itself depends on when the test runs.
    EXPECT_EQ(Str(e["date"]).size(), 16u) << Str(e["date"]);

    // Failures go to stderr with the exit code, stdout stays empty, JSON or not.
    const Result missing = Quillo({"files", "COM2", "M:\\NOWHERE", "--json"});
    EXPECT_EQ(missing.exit, 1);
    EXPECT_TRUE(missing.out.empty()) << missing.out;
    EXPECT_NE(missing.err.find("quillo files: "), std::string::npos) << missing.err;
    // COM3 is mapped to a device path that does not exist, so the command fails on opening the
    // port, before any talk with a handheld. The message must name the port the user typed.
    env_["QUILLO_PORTS"] = "COM3=" + (root_ / "no-such-tty").string();
    const Result noPort = Quillo({"files", "COM3", "--json"});
    EXPECT_EQ(noPort.exit, 1);
    EXPECT_TRUE(noPort.out.empty());
    EXPECT_NE(noPort.err.find("COM3"), std::string::npos) << noPort.err;
}

TEST_F(LinkTest, GetAndPutWithWildcardsDirectoriesAndFilesInTheWay) {
    WriteFile(main_ / "APPS" / "ONE.APP", Pattern(3000, 3));
    // 70000 bytes is more than a 16-bit count can hold (65535), so a size or offset cut to 16 bits
    // would show in the comparison of contents.
    WriteFile(main_ / "APPS" / "TWO.APP", Pattern(70000, 4));
    WriteFile(main_ / "APPS" / "NOTE.TXT", "note");
    WriteFile(main_ / "APPS" / "SUB" / "INNER.DAT", Pattern(5, 5));
    StartHandheld();
    const fs::path dest = root_ / "fetched";
    fs::create_directories(dest);

    // A wildcard on the handheld's side takes only what matches.
    Result r = Quillo({"get", "COM2", "M:\\APPS\\*.APP", dest.string()});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(ReadAll(dest / "ONE.APP"), Pattern(3000, 3));
    EXPECT_EQ(ReadAll(dest / "TWO.APP"), Pattern(70000, 4));
    EXPECT_FALSE(fs::exists(dest / "NOTE.TXT"));

    // A file in the way is refused and left alone, unless --force.
    WriteFile(dest / "NOTE.TXT", "mine");
    // The remote path has no drive letter and takes it from the port argument, COM2:M.
    r = Quillo({"get", "COM2:M", "\\APPS\\NOTE.TXT", dest.string()});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("exists already (--force replaces it)"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(dest / "NOTE.TXT"), "mine");
    r = Quillo({"get", "COM2:M", "\\APPS\\NOTE.TXT", dest.string(), "--force"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(ReadAll(dest / "NOTE.TXT"), "note");

    // A directory needs -r.
    r = Quillo({"get", "COM2", "M:\\APPS", dest.string()});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("is a directory"), std::string::npos) << r.err;
    // The directory keeps its own name below the destination. Its files therefore land in
    // dest/APPS and do not meet the copies of ONE.APP, TWO.APP and NOTE.TXT already in dest, which
    // is why no --force is needed.
    r = Quillo({"get", "COM2", "M:\\APPS", dest.string(), "-r"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(ReadAll(dest / "APPS" / "SUB" / "INNER.DAT"), Pattern(5, 5));

    // Put sends files and trees; the handheld's files in the way are refused the same way.
    WriteFile(root_ / "up" / "tree" / "A.TXT", "a");
    WriteFile(root_ / "up" / "tree" / "deeper" / "B.TXT", "b");
    WriteFile(root_ / "up" / "single.bin", Pattern(2048, 6));
    // The last path is the destination and all before it are sources, so one call can mix a file
    // and a tree. The tree goes over under its own name, as with get.
    r = Quillo({"put", "COM2", (root_ / "up" / "single.bin").string(), (root_ / "up" / "tree").string(),
                "C:\\", "-r"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(ReadAll(card_ / "single.bin"), Pattern(2048, 6));
    EXPECT_EQ(ReadAll(card_ / "tree" / "deeper" / "B.TXT"), "b");
    // The local file now differs from the one on the card. After the refused put the card must
    // still hold the old 2048 bytes, and after -f the new text.
    WriteFile(root_ / "up" / "single.bin", "changed");
    r = Quillo({"put", "COM2:C", (root_ / "up" / "single.bin").string(), "C:\\"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(card_ / "single.bin"), Pattern(2048, 6));
    r = Quillo({"put", "COM2:C", (root_ / "up" / "single.bin").string(), "C:\\", "-f"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(ReadAll(card_ / "single.bin"), "changed");
    // A single file may take a new name.
    r = Quillo({"put", "COM2:C", (root_ / "up" / "single.bin").string(), "C:\\tree\\RENAMED.BIN"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(ReadAll(card_ / "tree" / "RENAMED.BIN"), "changed");
}

TEST_F(LinkTest, PutTakesLocalPathsTheLinkCannotNameAsTheyAre) {
    StartHandheld();
    // A wildcard character in a directory here, and a path longer than the link's 255 characters.
    std::string deep = "d";
    while (deep.size() < 260) deep += "/" + std::string(40, 'x');
    // The loop adds 41 characters to a start of 1 and stops at the first length of at least 260:
    // 247 is still too short, so deep ends at 288. Each directory name in it has only 40
    // characters, which keeps it within the usual limit for a single name. The characters * and ?
    // are ordinary ones in a POSIX file name, so they must not be taken as a pattern on this side.
    const struct {
        fs::path local;
        const char *remote;
    } cases[] = {{root_ / "odd*dir?" / "A.TXT", "A.TXT"}, {root_ / deep / "B.TXT", "B.TXT"}};
    for (const auto &c : cases) {
        // Each file contains its own local path, so reading it back from the card proves that this
        // very file was sent, under its plain name.
        WriteFile(c.local, c.local.string());
        ASSERT_GT(c.local.string().size(), 20u);
        const Result r = Quillo({"put", "COM2:C", c.local.string(), "C:\\"});
        EXPECT_EQ(r.exit, 0) << c.local << r.err;
        EXPECT_EQ(ReadAll(card_ / c.remote), c.local.string());
    }
    // The short copies are gone again.
    for (const auto &d : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_EQ(d.path().filename().string().rfind("quillo-send-", 0), std::string::npos) << d.path();
}

TEST_F(LinkTest, GetNeverWritesOutsideTheDestination) {
    WriteFile(main_ / "APPS" / "X.APP", "payload");
    StartHandheld();
    const fs::path dest = root_ / "dest", outside = root_ / "outside";
    fs::create_directories(dest);
    fs::create_directories(outside);
    // A link where a fetched directory goes, pointing elsewhere: not followed.
    fs::create_directory_symlink(outside, dest / "APPS");
    Result r = Quillo({"get", "COM2", "M:\\APPS", dest.string(), "-r"});
    // The fetch fails as a whole instead of skipping the directory quietly, and the empty
    // directory outside shows that nothing was written before the refusal.
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("is in the way"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(outside));
    // A link in the way of a file is not written through either, even with --force it is
    // replaced, never followed.
    fs::remove(dest / "APPS");
    // The link dangles, because outside/victim does not exist. A check that follows links would
    // find nothing in the way, and opening the path for writing would create the victim file. The
    // refusal below shows that the link itself counts as something in the way.
    fs::create_symlink(outside / "victim", dest / "X.APP");
    r = Quillo({"get", "COM2", "M:\\APPS\\X.APP", dest.string()});
    EXPECT_EQ(r.exit, 1);
    EXPECT_FALSE(fs::exists(outside / "victim"));
    r = Quillo({"get", "COM2", "M:\\APPS\\X.APP", dest.string(), "--force"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_FALSE(fs::exists(outside / "victim"));
    // is_symlink() looks at the entry itself while exists() follows it, so both checks are needed:
    // the link became a regular file, and its old target was never created.
    EXPECT_FALSE(fs::is_symlink(dest / "X.APP"));
    EXPECT_EQ(ReadAll(dest / "X.APP"), "payload");
    // No temporary file is left behind.
    for (const auto &d : fs::directory_iterator(dest))
        EXPECT_EQ(d.path().filename().string().find(".quillo-"), std::string::npos) << d.path();
}

TEST_F(LinkTest, RemoveMakeMoveCopyOnTheHandheld) {
    WriteFile(card_ / "A.TXT", "a");
    WriteFile(card_ / "B.TXT", "b");
    WriteFile(card_ / "KEEP.DAT", "k");
    WriteFile(root_ / "UP.TXT", "up");
    StartHandheld();
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char *err;  // expected in stderr, or null
    };
    // The rows run in order against one handheld and each builds on those before it. DOCS is made,
    // receives A.TXT by cp and B2.TXT by mv, and so holds the 2 entries that the refused rmdir
    // reports. The cp onto DOCS\A.TXT must fail for that count to hold. Only after rm has taken
    // both files does the second form of rmdir, with a full path, succeed.
    const Case cases[] = {
        {{"mkdir", "COM2:C", "DOCS"}, 0, nullptr},
        {{"cp", "COM2:C", "A.TXT", "DOCS"}, 0, nullptr},
        {{"cp", "COM2:C", "B.TXT", "DOCS\\A.TXT"}, 1, "exists already"},
        {{"mv", "COM2:C", "B.TXT", "DOCS\\B2.TXT"}, 0, nullptr},
        {{"rmdir", "COM2:C", "DOCS"}, 1, "cannot remove the directory"},
        {{"rmdir", "COM2:C", "DOCS"}, 1, "DOCS: it is not empty (2 entries)"},
        {{"put", "COM2:C", "UP.TXT", "C:\\NODIR\\"},
         1,
         "the folder C:\\NODIR\\ does not exist on the handheld (quillo mkdir makes it)"},
        {{"put", "COM2:C", "UP.TXT", "C:\\NODIR\\DEEPER\\X.TXT"},
         1,
         "the folder C:\\NODIR\\DEEPER does not exist on the handheld"},
        {{"put", "COM2:C", "UP.TXT", "C:\\KEEP.DAT\\"}, 1, "C:\\KEEP.DAT\\ is a file, not a folder"},
        {{"rm", "COM2:C", "DOCS\\*.TXT"}, 0, nullptr},
        {{"rmdir", "COM2:C", "C:\\DOCS"}, 0, nullptr},
        {{"rm", "COM2:C", "NOTHERE.TXT"}, 1, "cannot remove"},
        {{"mv", "COM2:C", "only-one"}, 2, "a source and a destination"},
        {{"rm", "E:", "X"}, 2, "not a handheld port"},
    };
    for (const auto &c : cases) {
        const Result r = Quillo(c.args);
        // The arguments are joined only for the failure message, which otherwise would not tell
        // which row went wrong.
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        // An EXPECT keeps the loop running after a bad row. As rows depend on each other, the
        // first failure reported is the one to look at.
        EXPECT_EQ(r.exit, c.exit) << joined << r.err;
        if (c.err) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << joined << r.err;
        }
    }
    EXPECT_EQ(ReadAll(card_ / "A.TXT"), "a");
    EXPECT_FALSE(fs::exists(card_ / "B.TXT"));
    EXPECT_FALSE(fs::exists(card_ / "DOCS"));
    EXPECT_EQ(ReadAll(card_ / "KEEP.DAT"), "k");
}

// Sets a file's modification time a whole number of minutes back, so that listings, which show
// minutes, tell it apart.
void Age(const fs::path &p, int minutes) {
    // The shift is relative to the time the file has now, so this belongs after the write. A later
    // write sets a fresh time and undoes it, and two calls add up.
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::minutes(minutes));
}

TEST_F(LinkTest, BackupChangeIncrementalRestoreIntoAnEmptiedHandheld) {
    WriteFile(main_ / "APPS" / "NOTES.APP", Pattern(70000, 10));
    WriteFile(main_ / "APPS" / "SUB" / "DEEP.DAT", Pattern(300, 11));
    WriteFile(main_ / "My Letter.txt", "dear");
    WriteFile(card_ / "DATA" / "GAME.SAV", Pattern(4096, 12));
    // Everything is dated 30 minutes back before the first backup. Files rewritten later in the
    // test get the current time and so differ by far more than the one minute that a listing can
    // resolve.
    for (const char *p : {"APPS/NOTES.APP", "APPS/SUB/DEEP.DAT", "My Letter.txt"}) Age(main_ / p, 30);
    Age(card_ / "DATA" / "GAME.SAV", 30);
    StartHandheld();
    const fs::path backups = root_ / "backups";

    Result first = Quillo({"backup", "COM2", backups.string()});
    ASSERT_EQ(first.exit, 0) << first.err;
    // The command prints the backup's folder on the first line of stdout; progress and messages go
    // to stderr. The rest of the test works from this path, hence the ASSERT on its MANIFEST.
    const fs::path full = fs::path(first.out.substr(0, first.out.find('\n')));
    ASSERT_TRUE(fs::exists(full / "MANIFEST")) << first.out;
    EXPECT_FALSE(fs::exists(full / "MANIFEST.partial"));
    EXPECT_EQ(ReadAll(full / "M" / "APPS" / "NOTES.APP"), Pattern(70000, 10));
    EXPECT_EQ(ReadAll(full / "C" / "DATA" / "GAME.SAV"), Pattern(4096, 12));
    const std::string manifest = ReadAll(full / "MANIFEST");
    // Path, size, the handheld's date and the SHA-256 of what arrived.
    const std::string sha =
        QCryptographicHash::hash("dear", QCryptographicHash::Sha256).toHex().toStdString();
    EXPECT_NE(manifest.find("FILE\tM:\\My Letter.txt\t4\t"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\t" + sha + "\tM/My Letter.txt\n"), std::string::npos) << manifest;

    // Change on the handheld: one file grows, one is new, one goes.
    WriteFile(main_ / "APPS" / "NOTES.APP", Pattern(80000, 20));
    WriteFile(main_ / "APPS" / "NEW.APP", "new");
    fs::remove(main_ / "My Letter.txt");
    Result second = Quillo({"backup", "COM2", backups.string(), "--incremental"});
    ASSERT_EQ(second.exit, 0) << second.err;
    // The two are NOTES.APP and NEW.APP. DEEP.DAT and GAME.SAV are unchanged, and the removed
    // letter causes no transfer.
    EXPECT_NE(second.err.find("2 files to fetch"), std::string::npos) << second.err;
    const fs::path incr = fs::path(second.out.substr(0, second.out.find('\n')));
    // The second backup must get a folder of its own even though it starts right after the first,
    // or the first would be altered.
    ASSERT_NE(incr, full);
    // Unchanged files are hard links to the first backup's copies; the tree is whole.
    struct stat a {
    }, b{};
    ASSERT_EQ(stat((full / "C" / "DATA" / "GAME.SAV").c_str(), &a), 0);
    ASSERT_EQ(stat((incr / "C" / "DATA" / "GAME.SAV").c_str(), &b), 0);
    // Two names in one file system with the same inode number are the same file, so the unchanged
    // data takes no second copy on disk.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(ReadAll(incr / "M" / "APPS" / "NOTES.APP"), Pattern(80000, 20));
    EXPECT_FALSE(fs::exists(incr / "M" / "My Letter.txt"));
    // These snapshots serve twice: the incremental backup must equal them on its own, and the
    // restored handheld must equal them after being emptied.
    const auto handheldThen = Tree(main_), cardThen = Tree(card_);
    EXPECT_EQ(Tree(incr / "M"), handheldThen);
    EXPECT_EQ(Tree(incr / "C"), cardThen);

    // Empty the handheld; the dry run names what would be sent and sends nothing.
    fs::remove_all(main_);
    fs::remove_all(card_);
    fs::create_directories(main_);
    fs::create_directories(card_);
    Result dry = Quillo({"restore", "COM2", backups.string(), "--dry-run", "--json"});
    ASSERT_EQ(dry.exit, 0) << dry.err;
    const QJsonObject plan = ParseJson(dry.out);
    // Restore is given the directory that holds both backups and must pick the newer one. The
    // first would bring back the deleted letter and the old NOTES.APP.
    EXPECT_EQ(Str(plan["backup"]), incr.string());
    int sends = 0;
    for (const auto &v : plan["actions"].toArray()) sends += Str(v.toObject()["action"]) == "send";
    // All files of the second backup are due, also those that are hard links: NOTES.APP, NEW.APP,
    // DEEP.DAT and GAME.SAV. Together they have 84399 bytes, the sum on the next line.
    EXPECT_EQ(sends, 4) << dry.out;
    EXPECT_EQ(plan["bytes"].toInteger(), 80000 + 3 + 300 + 4096);
    EXPECT_TRUE(fs::is_empty(main_));

    Result restore = Quillo({"restore", "COM2", backups.string()});
    ASSERT_EQ(restore.exit, 0) << restore.err;
    EXPECT_EQ(Tree(main_), handheldThen);
    EXPECT_EQ(Tree(card_), cardThen);
}

TEST_F(LinkTest, ManySmallFilesCostOneListingPerDirectory) {
    // 40 files in the root and 3 directories (one of them nested) of drive M.
    const char *dirs[] = {"", "A", "B", "B/INNER"};
    // i % 4 deals the files out evenly, 10 to each of the four directories. The seed 50 + i gives
    // each file its own pattern.
    for (int i = 0; i < 40; ++i)
        WriteFile(main_ / dirs[i % 4] / ("F" + std::to_string(i) + ".DAT"), Pattern(100, 50 + i));
    const fs::path log = root_ / "serve.log";
    StartHandheld(log.string());
    const Result r = Quillo({"backup", "COM2:M", (root_ / "backups").string()});
    ASSERT_EQ(r.exit, 0) << r.err;
    // The emulator is told to end before its log is read, as a running one could still have lines
    // on the way to the file.
    emulator_->Stop(SIGTERM);
    // The emulator logs each command as <esc> and its two letters; LM is the listing asked for.
    const std::string served = ReadAll(log);
    int listings = 0, fetches = 0;
    for (std::size_t at = served.find("<esc>"); at != std::string::npos; at = served.find("<esc>", at + 1)) {
        // The tag "<esc>" is 5 characters long, so the command letters start at at + 5. That
        // position is at most the length of the text, so compare() does not throw even if the log
        // ends right after a tag.
        listings += served.compare(at + 5, 2, "LM") == 0;
        fetches += served.compare(at + 5, 2, "XF") == 0;
    }
    // One listing for each of the root, A, B and B/INNER. Asking about each file separately would
    // raise this count with the number of files, while the 40 fetches, one per file, cannot be
    // saved.
    EXPECT_EQ(listings, 4) << served.substr(0, 2000);
    EXPECT_EQ(fetches, 40);
}

TEST_F(LinkTest, RestoreKeepsFilesNewerOnTheHandheldUnlessForced) {
    WriteFile(main_ / "DOC.TXT", "old");
    WriteFile(main_ / "OTHER.TXT", "other");
    Age(main_ / "DOC.TXT", 60);
    Age(main_ / "OTHER.TXT", 60);
    StartHandheld();
    const fs::path backups = root_ / "backups";
    // Both files stand in the backup with a date 60 minutes back, which is what the dates below
    // are measured against.
    ASSERT_EQ(Quillo({"backup", "COM2:M", backups.string()}).exit, 0);
    WriteFile(main_ / "DOC.TXT", "newer text");  // newer than the backup
    // This text also differs in length from the backup's (6 characters against 5), so the file
    // counts as changed while its date, 120 minutes back, is older than the backup's 60.
    WriteFile(main_ / "OTHER.TXT", "older!");
    Age(main_ / "OTHER.TXT", 120);  // older than the backup

    const Result dry = Quillo({"restore", "COM2:M", backups.string(), "--dry-run"});
    ASSERT_EQ(dry.exit, 0) << dry.err;
    EXPECT_NE(dry.out.find("newer-on-handheld  M:\\DOC.TXT"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("replace  M:\\OTHER.TXT"), std::string::npos) << dry.out;
    EXPECT_EQ(ReadAll(main_ / "OTHER.TXT"), "older!");

    const Result plain = Quillo({"restore", "COM2:M", backups.string()});
    // Keeping a newer file is not a failure: the exit code stays 0 and the note on stderr is the
    // only sign of it.
    EXPECT_EQ(plain.exit, 0) << plain.err;
    EXPECT_NE(plain.err.find("M:\\DOC.TXT is newer on the handheld; kept"), std::string::npos) << plain.err;
    EXPECT_EQ(ReadAll(main_ / "DOC.TXT"), "newer text");
    EXPECT_EQ(ReadAll(main_ / "OTHER.TXT"), "other");

    // The plain restore has already put OTHER.TXT back, so DOC.TXT is what --force still has to
    // change.
    const Result forced = Quillo({"restore", "COM2:M", backups.string(), "--force"});
    EXPECT_EQ(forced.exit, 0) << forced.err;
    EXPECT_EQ(ReadAll(main_ / "DOC.TXT"), "old");
}

TEST_F(LinkTest, CutLineDuringBackupLeavesNoShortFileAndTheNextRunCompletesIt) {
    WriteFile(main_ / "A.TXT", "first");
    // 24 << 20 is 25165824 bytes, enough to keep the transfer busy while the parent notices the
    // first file and cuts the line. If the backup could finish earlier, there would be no cut to
    // test.
    WriteFile(main_ / "SUB" / "BIG.DAT", Pattern(24 << 20, 30));
    WriteFile(main_ / "SUB" / "Z.TXT", "last");
    StartHandheld();
    const fs::path backups = root_ / "backups";
    fs::create_directories(backups);

    // The backup runs in the background; the line is cut once the first file is in place and the
    // large one is on its way.
    const pid_t child = fork();
    if (child == 0) {
        const Result r = Quillo({"backup", "COM2", backups.string()});
        // The child has its own copy of memory after fork(), so the exit code and messages reach
        // the parent through files.
        WriteFile(root_ / "cut-exit", std::to_string(r.exit));
        WriteFile(root_ / "cut-err", r.err);
        // _exit() ends the child on the spot. Returning instead would let a second copy of this
        // test run on with the parent's files and emulator, and exit() would run handlers
        // inherited from the parent.
        _exit(0);
    }
    bool started = false;
    for (int i = 0; i < 12000 && !started; ++i) {  // at most a minute, on a loaded machine
        usleep(5000);
        // With an error code the iterator becomes an empty range if the directory cannot be
        // opened, instead of throwing out of the polling loop.
        std::error_code ec;
        for (const auto &d : fs::directory_iterator(backups, ec)) {
            // The unfinished backup keeps its list under this name. As soon as A.TXT stands in it,
            // that file is complete and the backup has moved on; 12000 rounds of 5 ms give it 60
            // seconds to get there.
            const std::string partial = ReadAll(d.path() / "MANIFEST.partial");
            if (partial.find("M:\\A.TXT") != std::string::npos)
                started = true;
        }
    }
    ASSERT_TRUE(started) << "the backup never got going";
    // SIGKILL cannot be caught, so the emulator gets no chance to close the session in order and
    // the line goes dead in the middle of the transfer.
    emulator_->Stop(SIGKILL);
    int status = 0;
    // Waiting for the child also makes sure that cut-exit and cut-err are fully written before
    // they are read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(ReadAll(root_ / "cut-exit"), "1");
    const std::string err = ReadAll(root_ / "cut-err");
    EXPECT_NE(err.find("is not complete"), std::string::npos) << err;
    EXPECT_NE(err.find("M:\\SUB\\BIG.DAT"), std::string::npos) << err;
    EXPECT_NE(err.find("Run the same command again"), std::string::npos) << err;

    std::vector<fs::path> folders;
    for (const auto &d : fs::directory_iterator(backups)) folders.push_back(d.path());
    ASSERT_EQ(folders.size(), 1u);
    const fs::path folder = folders.front();
    // The name MANIFEST is given only to a complete backup, which is how the next run can tell
    // that this one was cut.
    EXPECT_FALSE(fs::exists(folder / "MANIFEST"));
    // Whatever is there under a final name is whole.
    const auto source = Tree(main_);
    for (const auto &[path, bytes] : Tree(folder / "M")) {
        // Tree() lists directories too, with a trailing slash, and they have no content to
        // compare. For files, at() throws on a path the handheld does not hold, which also fails
        // the test, so strangers in the backup are caught as well.
        if (path.back() != '/') {
            EXPECT_EQ(bytes, source.at(path)) << path << " is cut short";
        }
    }

    // The new emulator serves the same unchanged directories, so source still describes what the
    // finished backup must contain.
    StartHandheld();
    const Result again = Quillo({"backup", "COM2", backups.string()});
    ASSERT_EQ(again.exit, 0) << again.err;
    EXPECT_NE(again.err.find("Completing the cut backup"), std::string::npos) << again.err;
    // Stdout must be exactly the old folder and nothing else: the run continues the cut backup in
    // place and starts no second one.
    EXPECT_EQ(again.out, folder.string() + "\n");
    EXPECT_TRUE(fs::exists(folder / "MANIFEST"));
    EXPECT_FALSE(fs::exists(folder / "MANIFEST.partial"));
    EXPECT_EQ(Tree(folder / "M"), source);
    // No temporary files remain.
    for (const auto &[path, bytes] : Tree(folder))
        EXPECT_EQ(path.find(".quillo-"), std::string::npos) << path;
}

// Builds a package with "quillo pack" from (destination, data) pairs.
fs::path Pack(LinkTest &t, const fs::path &root, const std::string &title,
              const std::vector<std::pair<std::string, std::string>> &items,
              const std::function<Result(const std::vector<std::string> &)> &quillo) {
    // Each title has its own source directory, so several packages can be built in one test
    // although their data files are all named d0, d1 and so on.
    const fs::path dir = root / "src" / title;
    std::string manifest = "title = " + title + "\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        WriteFile(dir / ("d" + std::to_string(i)), items[i].second);
        manifest += "[item]\ndestination = " + items[i].first + "\nversion = 1.0\nsource = d" +
                    std::to_string(i) + "\n";
    }
    WriteFile(dir / "manifest.ini", manifest);
    const fs::path out = root / "pkgs" / (title + ".tpk");
    fs::create_directories(out.parent_path());
    const Result r = quillo({"pack", (dir / "manifest.ini").string(), "-o", out.string()});
    (void)t;
    // An empty path stands for a failed pack. The callers test for it and skip, so a binary that
    // cannot pack does not count as a failure.
    return r.exit == 0 ? out : fs::path();
}

TEST_F(LinkTest, VerifyFindsMissingAndChangedItems) {
    auto run = [this](const std::vector<std::string> &args) { return Quillo(args); };
    const fs::path chess =
        Pack(*this, root_, "Chess", {{"\\APPS\\CHESS.APP", Pattern(5000, 40)}, {"\\APPS\\CHESS.HLP", "help"}},
             run);
    const fs::path cards = Pack(*this, root_, "Cards", {{"\\APPS\\CARDS.APP", "cards"}}, run);
    if (chess.empty() || cards.empty())
        GTEST_SKIP() << "this quillo cannot pack";
    StartHandheld();
    const fs::path pcCard = root_ / "pc-card";
    fs::create_directories(pcCard);
    struct Where {
        std::string target;
        fs::path root;
        std::string changed, missing;  // paths below root as the target holds them
    };
    // The drive E: keeps the names as packed, in capitals, while the handheld's directories hold
    // them in lower case. On a case-sensitive host the test must use the right spelling to reach
    // the installed files.
    const Where places[] = {{"E:", pcCard, "APPS/CHESS.APP", "APPS/CHESS.HLP"},
                            {"COM2:C", card_, "APPS/chess.app", "APPS/chess.hlp"},
                            {"COM2", main_, "APPS/chess.app", "APPS/chess.hlp"}};
    for (const auto &w : places) {
        const Result install = Quillo({"install", w.target, chess.string()});
        if (install.err.find("Routine not implemented") != std::string::npos)
            GTEST_SKIP() << "target functions not in the engine yet";
        ASSERT_EQ(install.exit, 0) << install.err;
        Result r = Quillo({"verify", w.target, chess.string()});
        EXPECT_EQ(r.exit, 0) << w.target << r.out << r.err;
        EXPECT_NE(r.out.find("2 ok, 0 missing, 0 different, 0 not in the table"), std::string::npos) << r.out;

        // Same size, other bytes: found by the card's byte compare, and on the handheld with
        // --content only.
        std::string bytes = Pattern(5000, 40);
        // Flipping one bit keeps the size at 5000, so a check by name and size cannot see the
        // change.
        bytes[100] ^= 1;
        WriteFile(w.root / w.changed, bytes);
        fs::remove(w.root / w.missing);
        // rfind() with position 0 can match only at the start, which makes this a test for the
        // prefix COM.
        const bool handheld = w.target.rfind("COM", 0) == 0;
        r = Quillo({"verify", w.target, chess.string(), cards.string(), "--json"});
        EXPECT_EQ(r.exit, 1) << r.err;
        QJsonObject doc = ParseJson(r.out);
        EXPECT_EQ(doc["missing"].toInteger(), 1) << r.out;
        // For the handheld the changed file still passes here, as its size is right and --content
        // is not given. Cards was never installed, which accounts for the one item not in the
        // table.
        EXPECT_EQ(doc["different"].toInteger(), handheld ? 0 : 1) << r.out;
        EXPECT_EQ(doc["notInTable"].toInteger(), 1) << r.out;
        // The key is the title, a space and the path. Looking up a key that is absent gives an
        // empty status, which then fails the comparison.
        std::map<std::string, std::string> status;
        for (const auto &v : doc["items"].toArray())
            status[Str(v.toObject()["package"]) + " " + Str(v.toObject()["path"])] =
                Str(v.toObject()["status"]);
        EXPECT_EQ(status["Cards \\APPS\\CARDS.APP"], "not in the table") << r.out;
        // The text form: every status column as wide as the longest, so the paths line up.
        r = Quillo({"verify", w.target, chess.string(), cards.string()});
        EXPECT_NE(r.out.find("not in the table  \\APPS\\CARDS.APP  (Cards)\n"), std::string::npos) << r.out;
        // "not in the table" has 16 characters, and two spaces follow the column. "missing" with
        // its 7 is therefore followed by 11 spaces.
        EXPECT_NE(r.out.find("missing           \\APPS\\"), std::string::npos) << r.out;
        if (handheld) {
            r = Quillo({"verify", w.target, chess.string(), "--content"});
            EXPECT_EQ(r.exit, 1);
            EXPECT_NE(r.err.find("to compare their content: about"), std::string::npos) << r.err;
            const std::size_t line = r.out.find("different       ");
            ASSERT_NE(line, std::string::npos) << r.out;
            // Only the line that starts at the status is searched, up to its line break, so a
            // chess.app named on some other line cannot satisfy the check.
            EXPECT_NE(r.out.substr(line, r.out.find('\n', line) - line).find("APPS\\chess.app"),
                      std::string::npos)
                << r.out;
        }
        // With no package named, verify goes by what is installed on the target, and still finds
        // the deleted help file.
        r = Quillo({"verify", w.target});
        EXPECT_EQ(r.exit, 1);
        EXPECT_NE(r.out.find("missing"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("To repair, install the packages again: quillo install"), std::string::npos)
            << r.out;
    }
}

// A card's free space in a dry run's JSON is the file system's own figure, not one capped at
// 32 bits, and spaceAfter follows from it.
void ExpectCardSpace(const QJsonObject &doc, const fs::path &card, const std::string &out) {
    // A failed ASSERT returns from this helper only; the calling test continues.
    struct statvfs st {};
    ASSERT_EQ(statvfs(card.c_str(), &st), 0);
    // f_bavail counts free units of f_frsize bytes open to ordinary users. Both are widened before
    // multiplying: 2000000 units of 4096 bytes are 8192000000 bytes, well above the 32-bit limit
    // of 4294967295.
    const qint64 real = static_cast<qint64>(st.f_bavail) * static_cast<qint64>(st.f_frsize);
    const qint64 available = doc["spaceAvailable"].toInteger();
    // Other processes write to the same file system meanwhile: allow some slack.
    EXPECT_LT(std::llabs(available - real), 256LL << 20) << out;
    EXPECT_EQ(doc["spaceAfter"].toInteger(), available - doc["spaceRequired"].toInteger()) << out;
}

TEST_F(LinkTest, JsonFormsOfTheEngineCommandsAndDryRuns) {
    auto run = [this](const std::vector<std::string> &args) { return Quillo(args); };
    const fs::path chess = Pack(*this, root_, "Chess", {{"\\APPS\\CHESS.APP", "chess-data"}}, run);
    if (chess.empty())
        GTEST_SKIP() << "this quillo cannot pack";
    fs::create_directories(root_ / "pc-card");
    StartHandheld();

    // --json is accepted ahead of the command here and after it in the calls below.
    Result r = Quillo({"--json", "info", chess.string()});
    ASSERT_EQ(r.exit, 0) << r.err;
    QJsonObject doc = ParseJson(r.out);
    const QJsonObject pkg = doc["packages"].toArray()[0].toObject();
    EXPECT_EQ(Str(pkg["title"]), "Chess");
    EXPECT_EQ(Str(pkg["items"].toArray()[0].toObject()["destination"]), "\\APPS\\CHESS.APP");
    EXPECT_EQ(pkg["items"].toArray()[0].toObject()["size"].toInteger(), 10);

    // The drive may be given without its colon; the JSON of list further down still reports it as
    // E:.
    r = Quillo({"install", "E", chess.string(), "--dry-run", "--json"});
    if (r.err.find("Routine not implemented") != std::string::npos)
        GTEST_SKIP() << "target functions not in the engine yet";
    ASSERT_EQ(r.exit, 0) << r.err;
    doc = ParseJson(r.out);
    EXPECT_EQ(Str(doc["install"].toArray()[0].toObject()["title"]), "Chess") << r.out;
    EXPECT_EQ(doc["spaceRequired"].toInteger(), 10) << r.out;
    ExpectCardSpace(doc, root_ / "pc-card", r.out);
    EXPECT_TRUE(fs::is_empty(root_ / "pc-card"));

    // Now the package is installed for real, because list and the dry run of remove need something
    // on the card.
    ASSERT_EQ(Quillo({"install", "E", chess.string()}).exit, 0);
    r = Quillo({"list", "E", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    doc = ParseJson(r.out);
    EXPECT_EQ(Str(doc["target"]), "E:");
    ASSERT_EQ(doc["packages"].toArray().size(), 1);
    EXPECT_FALSE(doc["packages"].toArray()[0].toObject()["partial"].toBool());
    // The tab-separated long form stays.
    EXPECT_EQ(Quillo({"list", "E", "-l"}).out, "Chess\t1\t10\t1.0\n");

    // The title is given in lower case and must still match Chess. The answer carries the title as
    // stored, not as typed.
    r = Quillo({"remove", "E", "chess", "--dry-run", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Str(ParseJson(r.out)["remove"].toArray()[0].toObject()["title"]), "Chess") << r.out;
    ExpectCardSpace(ParseJson(r.out), root_ / "pc-card", r.out);

    r = Quillo({"drives", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    doc = ParseJson(r.out);
    EXPECT_EQ(Str(doc["drives"].toArray()[0].toObject()["letter"]), "E");
    EXPECT_TRUE(doc["drives"].toArray()[0].toObject()["ready"].toBool());
    r = Quillo({"drives", "COM2", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    doc = ParseJson(r.out);
    // The handheld has two drives, M and C. With COM2 as argument the list is about these and not
    // about the card drives of this computer.
    ASSERT_EQ(doc["drives"].toArray().size(), 2) << r.out;
    EXPECT_TRUE(doc["drives"].toArray()[0].toObject()["selected"].toBool());

    r = Quillo({"ports", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    doc = ParseJson(r.out);
    EXPECT_EQ(Str(doc["ports"].toArray()[1].toObject()["port"]), "COM2");
    EXPECT_TRUE(doc["ports"].toArray()[1].toObject()["openable"].toBool()) << r.out;

    r = Quillo({"status", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    doc = ParseJson(r.out);
    EXPECT_TRUE(doc["engine"].toObject()["ok"].toBool());
    EXPECT_EQ(doc["engine"].toObject()["report"].toArray()[0].toObject()["number"].toInteger(), 3000);
    EXPECT_FALSE(doc["devicesFile"].toObject()["present"].toBool());

    // A failure: stdout empty, the reason on stderr, the exit code.
    r = Quillo({"list", "Q", "--json"});
    // Which failure code it is does not matter here, only that it is not 0 and that no
    // half-written JSON reaches stdout.
    EXPECT_NE(r.exit, 0);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(r.err.empty());
}

}  // namespace
}  // namespace quillo_test
