// Tests of the quillo binary: each runs the real program with its device maps pointed at temporary
// directories (a card drive is a plain directory mapped through QUILLO_DRIVES) and checks its
// output and exit code.
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include "tpkwriter.h"

#include <grp.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Runs the built quillo program as a child process and compares its exit code, output and the
// files it leaves with what is expected. The fixture gives each test a temporary root holding a
// card directory, a configuration directory and environment overrides, which are laid over this
// process's environment for each child. Packages are mostly made by the program's own pack
// command, damaged ones by the package writer library. Helper classes supply an emulated handheld,
// a line on which nobody answers and a background run that can be sent signals. Tests set their
// environment entries before the child starts, since it gets a copy.
extern char **environ;

namespace {

namespace fs = std::filesystem;

struct Result {
    // Stays -1 when the child could not be started or waited for. 127 means its set-up or the exec
    // failed, and 128 plus the signal number means a signal killed it.
    int exit = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so comparing a missing file with expected
// content fails without an exception. Binary mode keeps the table's CR LF line ends as they are.
std::string ReadAll(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the missing directories above the file and replaces earlier content, so tests can lay
// down nested fixtures or rewrite the same manifest in a loop.
void WriteFile(const fs::path &p, const std::string &data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Holds one test's private world: the directory tree, the environment overrides and whether
// children drop their rights. gtest makes a new object for each test, so changes to env_ do not
// carry over to the next.
class QuilloTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = quillotest::MakeTempDir("quillo-cli");
        // A fatal failure in SetUp makes gtest skip the test body, which matters because the paths
        // used by the tests are built on root_.
        ASSERT_FALSE(root_.empty());
        card_ = root_ / "card";
        fs::create_directories(card_);
        fs::create_directories(root_ / "config");
        env_["QUILLO_DRIVES"] = "E=" + card_.string();
        // Points the configuration directory into the test's tree, so the devices file of the user
        // who runs the tests has no influence.
        env_["XDG_CONFIG_HOME"] = (root_ / "config").string();
        // No test may reach a real serial device.
        std::string ports;
        for (int n = 1; n <= 9; ++n)
            ports +=
                "COM" + std::to_string(n) + "=" + (root_ / ("no-tty" + std::to_string(n))).string() + ";";
        // The entries read like "COM2=ROOT/no-tty2;" and name paths that SetUp does not create. A
        // test that needs a port assigns the whole variable anew, which drops all nine entries,
        // not just its own.
        env_["QUILLO_PORTS"] = ports;
    }

    void TearDown() override {
        // The error_code form does not throw, so a directory that cannot be deleted does not turn
        // a finished test into a failure.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Runs quillo; with terminalInput its standard input is a pseudo-terminal that has been typed
    // that text, else /dev/null.
    Result Quillo(const std::vector<std::string> &args, const std::string *terminalInput = nullptr) {
        int master = -1, slave = -1;
        if (terminalInput) {
            EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            // The text is written before the child exists. The terminal's line buffer holds it
            // until the program reads, so several answers can be queued, as in "perhaps\nn\n".
            EXPECT_EQ(write(master, terminalInput->data(), terminalInput->size()),
                      static_cast<ssize_t>(terminalInput->size()));
        }
        // Files instead of pipes: the parent waits for the child before reading, and a full pipe
        // would then block both. They lie beside the card directory, not in it, so a check that
        // the card is empty still holds.
        const fs::path outFile = root_ / "stdout.txt", errFile = root_ / "stderr.txt";
        std::vector<std::string> envText;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            // Inherited variables that env_ also sets are left out, so each overridden name
            // reaches the child once, with the test's value.
            if (!env_.count(entry.substr(0, entry.find('='))))
                envText.push_back(entry);
        }
        for (const auto &[k, v] : env_) envText.push_back(k + "=" + v);
        // The pointer lists are filled after the strings are complete, because a growing vector
        // moves its strings and would leave the pointers dangling. Both lists must end with a null
        // pointer for execve.
        std::vector<char *> envp, argv;
        for (auto &e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = QUILLO_BINARY;
        argv.push_back(program.data());
        // execve takes pointers to writable characters, which the const argument list cannot give,
        // hence the copy. It has to outlive the fork.
        std::vector<std::string> argsCopy = args;
        for (auto &a : argsCopy) argv.push_back(a.data());
        argv.push_back(nullptr);

        const pid_t pid = fork();
        if (pid == 0) {
            // dup2 returns the new descriptor, which is 0 for standard input, so the comparison
            // with 0 is the test for success. Without typed text the program reads end of file at
            // once and sees no terminal.
            std::FILE *in = slave >= 0 ? (dup2(slave, STDIN_FILENO) == 0 ? stdin : nullptr)
                                       : std::freopen("/dev/null", "r", stdin);
            std::FILE *out = std::freopen(outFile.c_str(), "w", stdout);
            std::FILE *err = std::freopen(errFile.c_str(), "w", stderr);
            // _exit leaves without running gtest's exit handlers or flushing buffers copied from
            // the parent, which would print the test output twice.
            if (!in || !out || !err)
                _exit(127);
            // A user without rights to root's files, for the permission messages.
            if (asNobody_ && geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
                _exit(127);
            // Rights are dropped before this, the groups ahead of the user because setuid gives up
            // the right to change them. From here relative names such as "x.tpk" are looked up in
            // the test's root.
            if (chdir(root_.c_str()) != 0)
                _exit(127);
            // execve returns only on failure, so the line after it is reached just when the
            // program could not be started.
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        Result r;
        int status = 0;
        if (slave >= 0)
            close(slave);
        if (pid > 0 && waitpid(pid, &status, 0) == pid)
            r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The master stays open until the child has ended. Closing it earlier would hang up the
        // child's terminal and lose the typed answers.
        if (master >= 0)
            close(master);
        r.out = ReadAll(outFile);
        r.err = ReadAll(errFile);
        return r;
    }

    // One item section of a manifest. The defaults let a test write only the destination and data;
    // the version matters where packages are compared, and for a reference item Pack writes no
    // data file.
    struct Item {
        std::string destination;
        std::string data;  // empty and reference: a reference item
        std::string version = "1.0";
        bool reference = false;
    };

    // Builds a package file with "quillo pack".
    fs::path Pack(const std::string &name, const std::string &title, const std::vector<Item> &items,
                  const std::string &description = "") {
        // Each package has its own source directory, while all results go to the shared directory
        // pkgs. Tests use this by passing pkgs as a whole to install, so packing one more changes
        // what such a command finds.
        const fs::path dir = root_ / "src" / name;
        std::string manifest = "title = " + title + "\n";
        if (!description.empty())
            manifest += "description = " + description + "\n";
        for (std::size_t i = 0; i < items.size(); ++i) {
            manifest +=
                "[item]\ndestination = " + items[i].destination + "\nversion = " + items[i].version + "\n";
            if (items[i].reference) {
                manifest += "reference = yes\n";
            } else {
                // Item 0 gets the file data0, item 1 data1, and so on. The manifest names them
                // without a directory although the child runs in root_, so pack has to look for
                // them beside the manifest.
                const std::string file = "data" + std::to_string(i);
                WriteFile(dir / file, items[i].data);
                manifest += "source = " + file + "\n";
            }
        }
        WriteFile(dir / "manifest.ini", manifest);
        const fs::path output = root_ / "pkgs" / (name + ".tpk");
        fs::create_directories(output.parent_path());
        const Result r = Quillo({"pack", (dir / "manifest.ini").string(), "-o", output.string()});
        // The ASSERT macros return without a value and so do not compile in a function that
        // returns a path. After a failure here the caller goes on with a path that may not exist.
        EXPECT_EQ(r.exit, 0) << r.err;
        return output;
    }

    // The environment of a child quillo: this one's with env_ over it.
    std::vector<std::string> ChildEnvironment() const {
        // The same merging as in Quillo, for tests that start the program through Running, which
        // has no access to the fixture. Changes to env_ after this call do not reach the list
        // returned.
        std::vector<std::string> envText;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!env_.count(entry.substr(0, entry.find('='))))
                envText.push_back(entry);
        }
        for (const auto &[k, v] : env_) envText.push_back(k + "=" + v);
        return envText;
    }

    // Lets a user without rights to root's files into the test's directories, and gives the
    // engine a temporary directory anyone may write to.
    // False when a directory above the test's own keeps that user out.
    bool OpenToNobody() {
        // Walks from the parent of root_ up to the file system's root. Search permission for
        // others is checked just when running as root, because otherwise Quillo does not switch
        // users and the directories are already reachable.
        for (fs::path dir = root_.parent_path(); !dir.empty(); dir = dir.parent_path()) {
            struct stat st {};
            if (geteuid() == 0 && (stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)))
                return false;
            // The parent of "/" is "/" again, so without this stop the loop would not end.
            if (dir == dir.root_path())
                break;
        }
        // From here on every call of Quillo drops root's rights, Pack included. Packages must
        // therefore be built before this, because the switched user could not write to directories
        // that root owns.
        asNobody_ = true;
        // Gives the root mode 0755: others can enter and read but not create anything. The child's
        // output files still work because Quillo opens them before it switches users.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(root_ / "tmp");
        // Mode 1777, as the system's own temporary directory has: anyone may create files, and the
        // sticky bit keeps users from deleting each other's.
        fs::permissions(root_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
        env_["TMPDIR"] = (root_ / "tmp").string();
        return true;
    }

    static constexpr uid_t kNobody = 65534;
    fs::path root_, card_;
    std::map<std::string, std::string> env_;
    bool asNobody_ = false;
};

TEST_F(QuilloTest, StatusShowsStartupReportMapsAndVersion) {
    // The devices file adds what the environment lacks: drive F, whose missing directory makes it
    // "not ready", and the infrared mark on COM3. The path of COM3 comes from QUILLO_PORTS, so
    // that line shows both sources combined.
    WriteFile(root_ / "config" / "quillo" / "devices.ini",
              "[Drives]\nF=/nonexistent/quillo-card\n[Ports]\nInfrared=COM3\n");
    const Result r = Quillo({"status"});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    const std::string &o = r.out;
    // A backward search limited to position 0 matches just at the start, so the output has to
    // begin with the program's name.
    EXPECT_EQ(o.rfind("quillo ", 0), 0u) << o;
    // The start-up report in order, each as number and text.
    const char *report[] = {"  3000 Initializing installer session\n",
                            "  2021 Default baud rate selected, using 9600 baud\n",
                            "  3001 Initialization successful\n"};
    std::size_t at = 0;
    for (const char *line : report) {
        // Each search starts where the previous line was found, so the three lines must occur in
        // this order; lines in between are allowed.
        const auto found = o.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << o;
        at = found;
    }
    EXPECT_NE(o.find("  E:  " + card_.string() + "  (environment)\n"), std::string::npos) << o;
    EXPECT_NE(o.find("  F:  /nonexistent/quillo-card  (devices file)  not ready\n"), std::string::npos) << o;
    EXPECT_NE(o.find("  COM3  " + (root_ / "no-tty3").string() + "  (environment, infrared)\n"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("Devices file: " + (root_ / "config" / "quillo" / "devices.ini").string() + "\n"),
              std::string::npos)
        << o;
}

TEST_F(QuilloTest, DrivesAndPortsListings) {
    // Appends to the map, so E stays mapped. The directory for G is not created, which is why the
    // listing marks it as not ready while the command still succeeds.
    env_["QUILLO_DRIVES"] += ";G=" + (root_ / "pulled").string();
    const Result drives = Quillo({"drives"});
    ASSERT_EQ(drives.exit, 0) << drives.err;
    EXPECT_EQ(drives.out, "Drives of this computer:\n  E:  " + card_.string() + "  (environment)\n  G:  " +
                              (root_ / "pulled").string() + "  (environment)  not ready\n");
    // Every port leads to a device that does not exist.
    const Result ports = Quillo({"ports"});
    ASSERT_EQ(ports.exit, 0) << ports.err;
    // A list without entries is a normal answer with exit code 0, not a failure.
    EXPECT_EQ(ports.out, "Ports that can be opened:\n  none\n");
}

TEST_F(QuilloTest, UsageErrorsExitWithTwo) {
    // The rows cover no command at all, an unknown command, a missing argument, targets that are
    // no target, two options that exclude each other, files that do not exist and an argument too
    // many. Exit code 2 sets such mistakes apart from work that failed, which gives 1.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"list"},
        {"list", "EF"},
        {"install", "COM0", "x.tpk"},
        {"install", "E", "x.tpk", "--yes", "--no"},
        {"install", "E", (root_ / "missing.tpk").string()},
        {"drives", "E"},
        {"pack", (root_ / "missing.ini").string(), "-o", "x.tpk"},
    };
    for (const auto &args : cases) {
        const Result r = Quillo(args);
        // The arguments are joined into one label, so a failure names the row it comes from.
        std::string joined;
        for (const auto &a : args) joined += a + " ";
        EXPECT_EQ(r.exit, 2) << joined << "\n" << r.out << r.err;
        EXPECT_FALSE(r.err.empty()) << joined;
    }
}

// A port out of range is told the handheld's ports; other names the accepted forms.
TEST_F(QuilloTest, NoTargetNamesTheAcceptedForms) {
    // Three rows have COM followed by a digit and get the text about ports; "EF" gets the one
    // about accepted forms. The name is quoted as typed, "com0" in lower case, although parsing
    // ignores case. The row with --json shows that the refusal still goes to standard error as
    // plain text.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"list", "COM10"}, "'COM10' is not a target: the handheld's ports are COM1 to COM9"},
        {{"remove", "com0", "x"}, "'com0' is not a target: the handheld's ports are COM1 to COM9"},
        {{"--json", "list", "COM10"}, "'COM10' is not a target: the handheld's ports are COM1 to COM9"},
        {{"list", "EF"}, "'EF' is not a target: a drive letter (E or E:) or a handheld port"},
    };
    for (const auto &c : cases) {
        const Result r = Quillo(c.args);
        EXPECT_EQ(r.exit, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(QuilloTest, EveryCommandHasHelp) {
    // The serve command is not in this list; the tests that need it ask for its help first and
    // skip where it is not offered.
    for (const char *command :
         {"status", "drives", "ports", "list", "install", "remove", "info", "pack", "doctor"}) {
        const Result r = Quillo({command, "--help"});
        EXPECT_EQ(r.exit, 0) << command;
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << command << r.out;
    }
    const Result pack = Quillo({"pack", "--help"});
    EXPECT_NE(pack.out.find("reference = no"), std::string::npos) << pack.out;
}

TEST_F(QuilloTest, BadPackageFileGivesTheEngineText) {
    // The first file is long enough for a header but has no signature, the second has the
    // signature and a refused version. The second is built with an explicit length of 12, because
    // a string made from the literal alone would end at its first zero byte.
    const struct {
        const char *name;
        std::string bytes;
        const char *reason;  // the line that names the file and what is wrong with it
    } files[] = {
        {"junk.tpk", "this is not a package file at all, but long enough for a header",
         "junk.tpk: the file does not start with a package signature (TAVO_TPK or TAVO_TPX)"},
        {"version2.tpk", std::string("TAVO_TPK\x02\0\0\0", 12) + std::string(22, '\0'),
         "version2.tpk: format version 2 is not the supported 1"},
    };
    for (const auto &f : files) {
        WriteFile(root_ / f.name, f.bytes);
        const Result r = Quillo({"info", (root_ / f.name).string()});
        EXPECT_EQ(r.exit, 1) << f.name;
        // The message has two parts, checked separately: the engine's general text with the file
        // name, and the line that tells what is wrong. Standard output must stay empty, so a
        // script sees no half-printed package.
        EXPECT_NE(r.err.find("Error: Invalid TPK file '"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(f.name), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(f.reason), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // The verbose form adds where the engine failed.
    const Result verbose = Quillo({"-v", "info", (root_ / "junk.tpk").string()});
    // The text stops before the line number, so the test does not depend on where in its source
    // the engine reports the failure.
    EXPECT_NE(verbose.err.find("(result 0x600003F0, module TPK, line "), std::string::npos) << verbose.err;

    // A missing file is an argument error, as it is for install.
    const Result missing = Quillo({"info", (root_ / "nothere.tpk").string()});
    // A missing file gives 2 and an unreadable package gives 1, so a caller can tell a mistyped
    // name from a damaged file.
    EXPECT_EQ(missing.exit, 2);
    EXPECT_NE(missing.err.find("nothere.tpk: no such file or directory"), std::string::npos) << missing.err;
    EXPECT_EQ(Quillo({"install", "E", (root_ / "nothere.tpk").string()}).exit, 2);
}

TEST_F(QuilloTest, PackThenInfoRoundTrip) {
    const fs::path pkg = Pack("chess", "Chess",
                              {{"\\APPS\\CHESS.APP", std::string(20000, 'c'), "1.2"},
                               {"C:\\APPS\\CHESS.HLP", "help text", "1.0"},
                               {"\\APPS\\SHARED.DLL", "", "2.0", true}},
                              "The game of kings");
    const Result r = Quillo({"info", pkg.string()});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("Title:       Chess\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Description: The game of kings\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Format:      TAVO_TPK"), std::string::npos) << r.out;
    // The total is 20000 bytes plus the 9 of "help text". The reference counts among the 3 items
    // but adds no bytes.
    EXPECT_NE(r.out.find("Items:       3, 20.0 kB (20009 bytes)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  \\APPS\\CHESS.APP  version 1.2  20.0 kB (20000 bytes)\n"), std::string::npos)
        << r.out;
    // The drive letter is dropped as the engine drops it.
    EXPECT_NE(r.out.find("  \\APPS\\CHESS.HLP  version 1.0  9 bytes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  \\APPS\\SHARED.DLL  version 2.0  reference\n"), std::string::npos) << r.out;

    // A .tpx output carries the other signature.
    const fs::path manifest = root_ / "src" / "chess" / "manifest.ini";
    // The extension alone picks the signature, and it is written in capitals here to show that
    // case does not matter. The manifest is the one that Pack left behind.
    const Result tpx = Quillo({"pack", manifest.string(), "-o", (root_ / "pkgs" / "chess.TPX").string()});
    ASSERT_EQ(tpx.exit, 0) << tpx.err;
    EXPECT_NE(Quillo({"info", (root_ / "pkgs" / "chess.TPX").string()}).out.find("Format:      TAVO_TPX"),
              std::string::npos);
}

TEST_F(QuilloTest, PackRefusesBadManifestsAndLeavesNoFile) {
    WriteFile(root_ / "bad.ini", "title = x\n[item]\ndestination = \\X\nsource = missing.bin\n");
    const fs::path out = root_ / "bad.tpk";
    const Result r = Quillo({"pack", (root_ / "bad.ini").string(), "-o", out.string()});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("bad.ini:2: cannot read"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));

    WriteFile(root_ / "worse.ini", "title = " + std::string(40, 'x') + "\n");
    const Result r2 = Quillo({"pack", (root_ / "worse.ini").string(), "-o", out.string()});
    EXPECT_EQ(r2.exit, 1);
    EXPECT_NE(r2.err.find("worse.ini:1: title is longer than 31 characters"), std::string::npos) << r2.err;

    WriteFile(root_ / "ok.ini", "title = x\n");
    const Result r3 = Quillo({"pack", (root_ / "ok.ini").string(), "-o", (root_ / "x.zip").string()});
    // The manifest is good and the output name is not, so this counts as a wrong argument with
    // exit code 2, whereas the two bad manifests gave 1.
    EXPECT_EQ(r3.exit, 2);
    EXPECT_FALSE(fs::exists(root_ / "x.zip"));
}

TEST_F(QuilloTest, InstallListRemoveOnACardDrive) {
    const fs::path chess =
        Pack("chess", "Chess", {{"\\APPS\\CHESS.APP", "chess-1"}, {"\\APPS\\CHESS.HLP", "help"}});
    const fs::path cards = Pack("cards", "Cards", {{"\\APPS\\CARDS.APP", std::string(5000, 'k')}});
    const Result list0 = Quillo({"list", "E:"});
    // A card without a table is an empty card, not an error: exit code 0 and no output.
    ASSERT_EQ(list0.exit, 0) << list0.err;
    EXPECT_TRUE(list0.out.empty()) << list0.out;

    // A dry run plans without touching the card.
    const Result dry = Quillo({"install", "E", (root_ / "pkgs").string(), "--dry-run"});
    ASSERT_EQ(dry.exit, 0) << dry.err;
    EXPECT_NE(dry.out.find("Install:\n  Cards  (1 item, 5.0 kB)"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("  Chess  (2 items, 11 bytes)"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("Space required: 5.0 kB (5011 bytes)\n"), std::string::npos) << dry.out;
    // Not even the table file may appear, since a dry run has to leave the card as it found it.
    EXPECT_TRUE(fs::is_empty(card_)) << "a dry run wrote to the card";

    // The target is written in lower case with a colon here and as a plain "E" elsewhere; both
    // forms have to reach the same card.
    const Result install = Quillo({"install", "e:", chess.string(), cards.string()});
    ASSERT_EQ(install.exit, 0) << install.out << install.err;
    EXPECT_EQ(ReadAll(card_ / "APPS" / "CHESS.APP"), "chess-1");
    EXPECT_EQ(ReadAll(card_ / "APPS" / "CARDS.APP"), std::string(5000, 'k'));
    EXPECT_TRUE(fs::exists(card_ / "INSTALL.ITL"));
    // Quiet by default: the results without a terminal, not the steps.
    EXPECT_EQ(install.err.find("Update - Install package Chess (2 items)"), std::string::npos) << install.err;
    EXPECT_NE(install.err.find("Package 'Chess' fully installed"), std::string::npos) << install.err;

    const Result list1 = Quillo({"list", "E"});
    ASSERT_EQ(list1.exit, 0) << list1.err;
    // The list is sorted by title: Chess was given first to the install but comes second.
    EXPECT_EQ(list1.out, "Cards\nChess\n");

    // A package the table marks partial, with an item missing, is marked in the list.
    fs::remove(card_ / "APPS" / "CHESS.HLP");
    std::string table = ReadAll(card_ / "INSTALL.ITL");
    const auto chessLine = table.find("PACK\tChess\t1\t");
    ASSERT_NE(chessLine, std::string::npos) << table;
    // "PACK", a tab, "Chess" and another tab take 11 characters, so offset 11 is the flag that
    // says whether the package is complete. Setting it to 0 changes no length and leaves the rest
    // of the table valid.
    table[chessLine + 11] = '0';
    WriteFile(card_ / "INSTALL.ITL", table);
    EXPECT_EQ(Quillo({"list", "E"}).out, "Cards\nChess  <partial>\n");

    // The title is typed as "cards" and the package is called "Cards", so titles are matched
    // without regard to case. The file must still exist after the dry run.
    const Result removeDry = Quillo({"remove", "E", "cards", "--dry-run"});
    ASSERT_EQ(removeDry.exit, 0) << removeDry.err;
    EXPECT_NE(removeDry.out.find("Remove:\n  Cards"), std::string::npos) << removeDry.out;
    EXPECT_TRUE(fs::exists(card_ / "APPS" / "CARDS.APP"));

    const Result remove = Quillo({"remove", "E", "cards"});
    ASSERT_EQ(remove.exit, 0) << remove.out << remove.err;
    EXPECT_FALSE(fs::exists(card_ / "APPS" / "CARDS.APP"));
    EXPECT_EQ(Quillo({"list", "E"}).out.find("Cards"), std::string::npos);

    // A title that is not installed gives exit code 1 and not 2: the arguments are well formed,
    // but the card does not hold the package.
    const Result unknown = Quillo({"remove", "E", "Nothing Such"});
    EXPECT_EQ(unknown.exit, 1);
    EXPECT_NE(unknown.err.find("No package called 'Nothing Such' is installed on E:"), std::string::npos)
        << unknown.err;
}

// Entries of one title are told apart by their highest item version: in brackets only where
// titles repeat, in a column of the long form.
TEST_F(QuilloTest, ListShowsVersionsWhereTitlesRepeat) {
    // Written by hand to get entries whose titles differ just in case, which still count as a
    // repeated title. The first entry holds versions 1.1 and 1.10 and is shown as 1.1. A
    // comparison that took the parts as whole numbers would put 1.10 higher and fail here.
    WriteFile(card_ / "INSTALL.ITL",
              "TAVO_ITL\t1\t3\r\n"
              "PACK\tChess\t1\t2\r\nITEM\t\\C\\CHESS.APP\t1.1\t0\r\nITEM\t\\C\\BOOK.DAT\t1.10\t0\r\n"
              "PACK\tCards\t1\t1\r\nITEM\t\\K\\CARDS.APP\t2.0\t0\r\n"
              "PACK\tchess\t1\t1\r\nITEM\t\\C\\CHESS.APP\t1.9\t0\r\n");
    WriteFile(card_ / "C" / "CHESS.APP", "chess");
    WriteFile(card_ / "C" / "BOOK.DAT", "book");
    WriteFile(card_ / "K" / "CARDS.APP", "cards");
    const Result list = Quillo({"list", "E"});
    ASSERT_EQ(list.exit, 0) << list.err;
    EXPECT_EQ(list.out, "Cards\nChess [1.1]\nchess [1.9]\n");
    const Result longList = Quillo({"list", "-l", "E"});
    ASSERT_EQ(longList.exit, 0) << longList.err;
    // The columns are title, number of items, bytes and version. The first entry has 5 bytes of
    // "chess" and 4 of "book", together 9. The other one names the same CHESS.APP and counts its 5
    // bytes too.
    EXPECT_EQ(longList.out, "Cards\t1\t5\t2.0\nChess\t2\t9\t1.1\nchess\t1\t5\t1.9\n");
}

// A table that could not be read is kept before an install replaces it, and list says where.
TEST_F(QuilloTest, ListTellsWhereAnUnreadableTableIsKept) {
    const fs::path pkg = Pack("tools", "Tools", {{"\\APPS\\TOOL.APP", "tool"}});
    // The third line begins with ITEL instead of ITEM, which is enough to make the whole table
    // unreadable.
    const std::string damaged = "TAVO_ITL\t1\t1\r\nPACK\tGamma\t1\t1\r\nITEL\t\\G.APP\t1.0\t0\r\n";
    WriteFile(card_ / "INSTALL.ITL", damaged);
    const Result before = Quillo({"list", "E"});
    EXPECT_NE(before.err.find("Warning: ITL file is corrupt"), std::string::npos) << before.err;
    const Result install = Quillo({"install", "E", pkg.string()});
    ASSERT_EQ(install.exit, 0) << install.err;
    // The kept copy must match byte for byte, so nothing of the old table is lost when the install
    // writes a new one.
    EXPECT_EQ(ReadAll(card_ / "INSTALL.ITL.damaged"), damaged);
    const std::string note = "Note: The ITL file that could not be read is kept as '" +
                             (card_ / "INSTALL.ITL.damaged").string() + "'\n";
    EXPECT_NE(install.err.find(note), std::string::npos) << install.err;
    // The new table knows just the package installed after the damage. The note is printed again
    // by this later command and on standard error, so the listing itself stays plain.
    const Result after = Quillo({"list", "E"});
    EXPECT_EQ(after.out, "Tools\n");
    EXPECT_NE(after.err.find(note), std::string::npos) << after.err;
}

// A card that another process holds linked is refused with that process's number.
TEST_F(QuilloTest, CardInUseByAnotherProcessIsRefused) {
    // A flock belongs to the open file description, so the lock held here conflicts with one the
    // child takes through its own open. O_CLOEXEC keeps the child from inheriting this descriptor.
    int held = open(card_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const Result r = Quillo({"list", "E"});
    // Closing releases the lock. It happens before the checks, so the last call finds the card
    // free again.
    close(held);
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("The card is in use by process " + std::to_string(getpid())), std::string::npos)
        << r.err;
    EXPECT_EQ(Quillo({"list", "E"}).exit, 0);
}

TEST_F(QuilloTest, ItemFailureIsReportedAndLeavesThePackagePartial) {
    const fs::path pkg = Pack("tools", "Tools", {{"\\APPS\\TOOL.APP", "tool"}, {"\\APPS\\TOOL.CFG", "cfg"}});
    // A directory where the item's file must go.
    fs::create_directories(card_ / "APPS" / "TOOL.APP");
    // The directory in the way makes the first item fail, but the install goes on: the second item
    // is written and the package is recorded as partial. The exit code is still 1.
    const Result r = Quillo({"install", "E", pkg.string()});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("Could not install item '\\APPS\\TOOL.APP' of package 'Tools'.\n  Error: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Package 'Tools' only partially installed"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(card_ / "APPS" / "TOOL.CFG"), "cfg");
    EXPECT_EQ(Quillo({"list", "E"}).out, "Tools  <partial>\n");
}

// The emulated handheld of "quillo serve" on a new pseudo-terminal, for the duration of a test.
class Emulator {
  public:
    // Starts quillo serve with the given drives; Path() is empty when it could not start.
    explicit Emulator(const std::vector<std::string> &drives, const std::vector<std::string> &extra = {}) {
        int out[2];
        if (pipe(out) != 0)
            return;
        std::vector<std::string> args = {QUILLO_BINARY, "serve", "--keep"};
        for (const auto &d : drives) {
            args.push_back("--drive");
            args.push_back(d);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        // Filled after the last argument was added, since adding to args can move its strings and
        // leave earlier pointers dangling.
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::FILE *err = std::freopen("/dev/null", "w", stderr);
            (void)err;
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent has to give up its copy of the write end. Otherwise the read below would wait
        // forever if the program ended without printing a line.
        close(out[1]);
        // The read end is kept until the destructor. If it were closed after the first line, later
        // output of the emulator would hit a broken pipe and could kill it.
        out_ = out[0];
        // The first line names the terminal: "Serving on /dev/pts/N". A blocking read, ended by
        // the line or by the program's end.
        std::string line;
        char c;
        while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
        const std::string prefix = "Serving on ";
        // Any other first line, or none, leaves the path empty. That is how tests notice a failed
        // start, since a constructor cannot use the ASSERT macros.
        if (line.rfind(prefix, 0) == 0)
            path_ = line.substr(prefix.size());
    }

    ~Emulator() {
        // A test may have stopped the emulator already; Stop does nothing for a process it has
        // collected before.
        Stop();
        if (out_ >= 0)
            close(out_);
    }

    // Ends the emulator with SIGTERM; returns its exit code.
    int Stop() {
        int status = 0;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, &status, 0);
            // Forgetting the number after the wait keeps a later call from signalling a process
            // that has since been given the same number. Such a second call returns 0.
            pid_ = -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string &Path() const { return path_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string path_;
};

// The handheld's port is held by one process at a time: a second is refused, and told so.
TEST_F(QuilloTest, PortInUseByAnotherProcessIsRefused) {
    // The help of serve works as a probe: where the command is not offered the test is skipped
    // instead of failing.
    if (Quillo({"serve", "--help"}).exit != 0)
        GTEST_SKIP() << "this quillo has no serve command";
    const fs::path main = root_ / "handheld-m";
    fs::create_directories(main);
    Emulator emulator({"M=" + main.string()});
    ASSERT_FALSE(emulator.Path().empty());
    env_["QUILLO_PORTS"] = "COM2=" + emulator.Path();
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal, and
    // O_NONBLOCK keeps open from waiting for a carrier. The lock below is what makes the port
    // count as taken.
    int held = open(emulator.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const Result refused = Quillo({"list", "COM2"});
    close(held);
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("COM2 (" + emulator.Path() + ") is in use by"), std::string::npos)
        << refused.err;
    // The same command succeeds once the lock is gone, which shows that the refusal came from the
    // lock and left the emulator usable.
    const Result list = Quillo({"list", "COM2"});
    EXPECT_EQ(list.exit, 0) << list.err;
}

TEST_F(QuilloTest, InstallListRemoveOnTheEmulatedHandheld) {
    const fs::path pkg =
        Pack("notes", "Notes", {{"\\APPS\\NOTES.APP", "notes-data"}, {"\\APPS\\LIB", "", "1.0", true}});
    const fs::path main = root_ / "handheld-m", card = root_ / "handheld-c";
    fs::create_directories(main);
    fs::create_directories(card);
    // Each drive is a plain directory, so the test can look at what the handheld stored without
    // going over the line.
    Emulator emulator({"M=" + main.string(), "C=" + card.string()});
    ASSERT_FALSE(emulator.Path().empty());
    env_["QUILLO_PORTS"] = "COM2=" + emulator.Path();

    const Result drives = Quillo({"drives", "COM2"});
    ASSERT_EQ(drives.exit, 0) << drives.err;
    EXPECT_EQ(drives.out, "Drives of the handheld on COM2:\n  M:  (selected)\n  C:\n");

    // -v shows the steps, the connection at the rate really used among them.
    const Result install = Quillo({"-v", "install", "COM2:C", pkg.string()});
    ASSERT_EQ(install.exit, 0) << install.err;
    // The closing bracket ties the text to a step line of the verbose trace, which puts something
    // in brackets before each message.
    EXPECT_NE(install.err.find("] Transferring new ITL file to device."), std::string::npos) << install.err;
    EXPECT_NE(install.err.find("] Connect to remote device 'COM2' at 9600 baud"), std::string::npos)
        << install.err;
    // The temporary copies are shown as the Linux paths they are.
    EXPECT_NE(install.err.find("/quillo-"), std::string::npos) << install.err;
    EXPECT_EQ(install.err.find("\\quillo-"), std::string::npos) << install.err;
    // Paths reach the handheld in lower case, new directories in upper case.
    EXPECT_EQ(ReadAll(card / "APPS" / "notes.app"), "notes-data");
    EXPECT_TRUE(fs::exists(card / "INSTALL.ITL"));
    EXPECT_EQ(Quillo({"list", "COM2:c"}).out, "Notes\n");
    // The install went to C:, while COM2 without a letter means the handheld's default drive, here
    // M:. The two listings show that the drives have separate tables.
    EXPECT_EQ(Quillo({"list", "COM2"}).out, "") << "the main memory holds nothing";
    // -vv adds the link's trace to the steps; -q leaves only results and failures.
    const Result traced = Quillo({"-vv", "list", "COM2:C"});
    EXPECT_EQ(traced.out, "Notes\n");
    EXPECT_NE(traced.err.find("\nlink "), std::string::npos) << traced.err;
    EXPECT_NE(traced.err.find("] Connect to remote device 'COM2' at 9600 baud"), std::string::npos)
        << traced.err;
    const Result quiet = Quillo({"-q", "list", "COM2"});
    EXPECT_EQ(quiet.exit, 0);
    // Standard error must be completely empty: with -q even the connection steps are silent when
    // nothing fails.
    EXPECT_EQ(quiet.err, "");

    // The handheld's files cannot be looked at one by one: its own figure, said to be so.
    const Result removeDry = Quillo({"remove", "COM2:C", "notes", "--dry-run"});
    EXPECT_EQ(removeDry.exit, 0) << removeDry.err;
    // "notes-data" is 10 bytes; the reference item has no file and adds none. The text in brackets
    // says that the figure comes from the target.
    EXPECT_NE(removeDry.out.find("Space freed: 10 bytes (as the target reports it"), std::string::npos)
        << removeDry.out;
    const Result remove = Quillo({"remove", "COM2:C", "notes"});
    ASSERT_EQ(remove.exit, 0) << remove.err;
    EXPECT_FALSE(fs::exists(card / "APPS" / "notes.app"));
    EXPECT_EQ(Quillo({"list", "COM2:C"}).out, "");
}

// Robust mode by default; plain mode when asked for, or when the handheld refuses robust mode (which
// costs the refused negotiation's retries once per session, about 9 s at the default time-out).
TEST_F(QuilloTest, HandheldIsReachedRobustPlainOrAfterARefusal) {
    if (Quillo({"serve", "--help"}).exit != 0)
        GTEST_SKIP() << "this quillo has no serve command";
    // Each row pairs options for the emulator with a command for quillo. The last two reach plain
    // mode from opposite ends: in one quillo asks for it, in the other the emulator refuses robust
    // mode and quillo has to fall back by itself.
    const struct {
        std::vector<std::string> serve;
        std::vector<std::string> quillo;
    } cases[] = {
        {{}, {"drives", "COM2"}},
        {{}, {"--plain", "drives", "COM2"}},
        {{"--no-robust"}, {"drives", "COM2"}},
    };
    const fs::path card = root_ / "handheld-c";
    fs::create_directories(card);
    for (const auto &c : cases) {
        Emulator emulator({"C=" + card.string()}, c.serve);
        ASSERT_FALSE(emulator.Path().empty());
        // Every round starts a new emulator with a terminal of its own, so the port map has to be
        // set again inside the loop.
        env_["QUILLO_PORTS"] = "COM2=" + emulator.Path();
        const Result drives = Quillo(c.quillo);
        ASSERT_EQ(drives.exit, 0) << drives.err;
        EXPECT_EQ(drives.out, "Drives of the handheld on COM2:\n  C:  (selected)\n");
    }
}

TEST_F(QuilloTest, ConflictAnswersFollowTheInstallQuestions) {
    const fs::path v1 = Pack("v1", "Notes", {{"\\APPS\\NOTES.APP", "one", "1.0"}});
    const Result first = Quillo({"install", "E", v1.string()});
    ASSERT_EQ(first.exit, 0) << first.err;
    const fs::path v2 = Pack("v2", "Notes", {{"\\APPS\\NOTES.APP", "two", "2.0"}});

    // No terminal and no answer: nothing happens.
    const Result unanswered = Quillo({"install", "E", v2.string()});
    EXPECT_EQ(unanswered.exit, 1);
    EXPECT_NE(unanswered.err.find("An older package called 'Notes' is already installed"), std::string::npos)
        << unanswered.err;
    EXPECT_NE(unanswered.err.find("--yes or --no"), std::string::npos) << unanswered.err;
    EXPECT_EQ(ReadAll(card_ / "APPS" / "NOTES.APP"), "one");

    // No: the newer package is skipped.
    const Result no = Quillo({"install", "E", v2.string(), "--no"});
    // Declining is a valid answer, so the exit code is 0 although nothing was installed.
    EXPECT_EQ(no.exit, 0) << no.err;
    EXPECT_NE(no.out.find("Nothing to do."), std::string::npos) << no.out;
    EXPECT_EQ(ReadAll(card_ / "APPS" / "NOTES.APP"), "one");

    // Yes: the older one is replaced.
    const Result yes = Quillo({"install", "E", v2.string(), "--yes"});
    EXPECT_EQ(yes.exit, 0) << yes.err;
    EXPECT_EQ(ReadAll(card_ / "APPS" / "NOTES.APP"), "two");
    EXPECT_EQ(Quillo({"list", "E"}).out, "Notes\n");

    // On a terminal the question is asked; an answer it does not know is asked again.
    const fs::path v3 = Pack("v3", "Notes", {{"\\APPS\\NOTES.APP", "three", "3.0"}});
    // Both answers are queued before the program starts. "perhaps" fits none of the choices and
    // brings the question back, and "n" then answers it.
    const std::string typed = "perhaps\nn\n";
    const Result asked = Quillo({"install", "E", v3.string()}, &typed);
    EXPECT_EQ(asked.exit, 0) << asked.err;
    const std::string question = "An older package called 'Notes' is already installed";
    const auto firstAsk = asked.err.find(question);
    ASSERT_NE(firstAsk, std::string::npos) << asked.err;
    // The inner search finds the first prompt and the outer one starts a character later, so a
    // match proves that the prompt was printed twice.
    const auto secondAsk =
        asked.err.find("[y]es/[n]o/[c]ancel:", asked.err.find("[y]es/[n]o/[c]ancel:", firstAsk) + 1);
    EXPECT_NE(secondAsk, std::string::npos) << asked.err;
    EXPECT_EQ(ReadAll(card_ / "APPS" / "NOTES.APP"), "two");
    const std::string cancel = "c\n";
    const Result cancelled = Quillo({"install", "E", v3.string()}, &cancel);
    // Cancel ends the whole command with 1, unlike "n", which skips the package and ends with 0.
    // The installed file is the same after both.
    EXPECT_EQ(cancelled.exit, 1);
    EXPECT_NE(cancelled.err.find("Cancelled; nothing was installed."), std::string::npos) << cancelled.err;
    EXPECT_EQ(ReadAll(card_ / "APPS" / "NOTES.APP"), "two");

    // A different package of that title: --no keeps both.
    const fs::path other = Pack("other", "Notes", {{"\\APPS\\OTHER.APP", "other", "1.0"}});
    const Result both = Quillo({"install", "E", other.string(), "--no"});
    EXPECT_EQ(both.exit, 0) << both.err;
    // The two entries of one title are told apart by version.
    EXPECT_EQ(Quillo({"list", "E"}).out, "Notes [1.0]\nNotes [2.0]\n");
}

// ---- Messages in Linux terms ------------------------------------------------------------------

TEST_F(QuilloTest, UnmappedDriveLetterNamesTheMappedOnesAndWhereMapsComeFrom) {
    const Result r = Quillo({"list", "X"});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("X: is not mapped to a directory; mapped drives: E: (" + card_.string() + ")"),
              std::string::npos)
        << r.err;
    // The message has to name all three places a mapping can come from, so the user learns where
    // to add the letter.
    for (const char *source : {"QUILLO_DRIVES", "devices.ini", "/media/$USER"})
        EXPECT_NE(r.err.find(source), std::string::npos) << source << "\n" << r.err;
}

// A pseudo-terminal nobody answers on; the slave end stays open in this process when held.
class SilentLine {
  public:
    explicit SilentLine(bool held) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
            return;
        // ttyname returns a buffer that later calls may overwrite; the assignment copies the name
        // while the slave is still open.
        path_ = ttyname(slave_);
        if (!held) {
            // With the slave closed no process holds the device, so quillo can open it and waits
            // in vain for an answer. Left open, this test process counts as the holder. The master
            // stays open in both cases, because the terminal's name would vanish with it.
            close(slave_);
            slave_ = -1;
        }
    }
    ~SilentLine() {
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }
    const std::string &Path() const { return path_; }

  private:
    int master_ = -1, slave_ = -1;
    std::string path_;
};

TEST_F(QuilloTest, NoAnswerOnThePortSaysSoWithTheDeviceAndWhatToCheck) {
    SilentLine line(false);
    ASSERT_FALSE(line.Path().empty());
    env_["QUILLO_PORTS"] = "COM2=" + line.Path();
    // A rate other than the default shows that the advice repeats the one really used.
    const Result r = Quillo({"--baud", "19200", "list", "COM2"});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("No answer from the handheld on COM2 (" + line.Path() + ") after "),
              std::string::npos)
        << r.err;
    EXPECT_NE(
        r.err.find(
            "check the cable, that the handheld's transfer program is running, and the rate (19200 baud"),
        std::string::npos)
        << r.err;
    // Nobody holds this line, so silence must not be explained by another program using the port.
    EXPECT_EQ(r.err.find("in use"), std::string::npos) << r.err;
}

// Each -d takes one value: the device may follow the options, and may come before them.
TEST_F(QuilloTest, ServeTakesTheDeviceAfterTheDriveOptions) {
    if (Quillo({"serve", "--help"}).exit != 0)
        GTEST_SKIP() << "this quillo has no serve command";
    const fs::path c = root_ / "serve-c", d = root_ / "serve-d";
    fs::create_directories(c);
    fs::create_directories(d);
    // DEVICE is a placeholder, because the line's name is known only once the terminal is opened
    // in the loop. The third row puts the device after --log, which must not take it as its value.
    const std::vector<std::vector<std::string>> cases = {
        {"-d", "C=" + c.string(), "DEVICE"},
        {"-d", "C=" + c.string(), "-d", "D=" + d.string(), "DEVICE"},
        {"--drive", "C=" + c.string(), "--log", "DEVICE"},
        {"DEVICE", "-d", "C=" + c.string()},
    };
    // Each row is copied, so the placeholder is replaced in the copy and the table stays as
    // written.
    for (auto args : cases) {
        SilentLine line(false);
        ASSERT_FALSE(line.Path().empty());
        for (auto &a : args)
            if (a == "DEVICE")
                a = line.Path();
        // No drives are passed through the first parameter, since they are part of args and their
        // position is what is being tested.
        Emulator emulator({}, args);
        EXPECT_EQ(emulator.Path(), line.Path()) << testing::PrintToString(args);
    }
}

TEST_F(QuilloTest, PortInUseNamesTheProcessHoldingIt) {
    // The device is merely held open here, without a lock. The holder has to be found all the same
    // and named by its process number, a different route from the test with flock.
    SilentLine line(true);
    ASSERT_FALSE(line.Path().empty());
    env_["QUILLO_PORTS"] = "COM2=" + line.Path();
    const Result r = Quillo({"list", "COM2"});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("COM2 (" + line.Path() + ") is in use by "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(process " + std::to_string(getpid()) + ")"), std::string::npos) << r.err;
}

// The dialout advice only for a device of the serial group; otherwise its owner and mode.
TEST_F(QuilloTest, NoPermissionGivesTheGroupAdviceOnlyForTheSerialGroup) {
    if (!OpenToNobody())
        GTEST_SKIP() << "the temporary directory is closed to an unprivileged user";
    const fs::path device = root_ / "ttyFAKE";
    // A plain file is enough to stand for the device, since the open is refused before its type
    // can matter.
    WriteFile(device, "");
    const group *dialout = getgrnam("dialout");
    struct Case {
        mode_t mode;
        gid_t group;
        bool advice;
    };
    // As root, a file of mode 0600 owned by root shuts out the switched user. The second case
    // needs root, because the file must be given to the dialout group, and it is left out where no
    // such group exists.
    std::vector<Case> cases = {{0600, getegid(), false}};
    if (geteuid() == 0 && dialout)
        cases.push_back({0660, dialout->gr_gid, true});
    else if (geteuid() != 0)
        cases[0].mode = 0;  // the owner itself may not open it
    env_["QUILLO_PORTS"] = "COM2=" + device.string();
    for (const auto &c : cases) {
        // Owner and group are set first and the mode after them, so the device has the case's
        // exact permissions when quillo tries to open it.
        ASSERT_EQ(chown(device.c_str(), geteuid(), c.group), 0);
        ASSERT_EQ(chmod(device.c_str(), c.mode), 0);
        const Result r = Quillo({"list", "COM2"});
        EXPECT_EQ(r.exit, 1) << r.err;
        EXPECT_NE(r.err.find("No permission to open COM2 (" + device.string() + ")"), std::string::npos)
            << r.err;
        if (c.advice) {
            EXPECT_NE(r.err.find("join the group dialout (sudo adduser $USER dialout)"), std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(r.err.find("dialout"), std::string::npos) << r.err;
            char mode[8];
            // Four octal digits with leading zeros, the way the message prints them: 0600 for
            // root's case and 0000 for the ordinary user's.
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
            EXPECT_NE(r.err.find(std::string("with mode ") + mode), std::string::npos) << r.err;
        }
        // The emulated handheld on that port says the same.
        const Result serve = Quillo({"serve", "COM2", "-d", "B=" + root_.string()});
        EXPECT_NE(serve.exit, 0);
        EXPECT_NE(serve.err.find("no permission to open COM2 (" + device.string() + ")"), std::string::npos)
            << serve.err;
        // Checks both directions at once: the advice must appear for the serial group and must be
        // absent otherwise.
        EXPECT_EQ(serve.err.find("dialout") != std::string::npos, c.advice) << serve.err;
    }
}

TEST_F(QuilloTest, ReadOnlyCardDirectoryNamesTheLinuxDirectory) {
    // Packed before OpenToNobody, while this process's full rights still apply to the child.
    const fs::path pkg = Pack("notes", "Notes", {{"\\APPS\\NOTES.APP", "notes"}});
    if (!OpenToNobody())
        GTEST_SKIP() << "the temporary directory is closed to an unprivileged user";
    // Mode 0555 takes away the write permission. Root would ignore it, which is why the run has to
    // happen as another user.
    fs::permissions(card_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const Result r = Quillo({"install", "E", pkg.string()});
    // Write permission is given back before the checks, so the clean-up can empty the directory
    // whatever they find.
    fs::permissions(card_, fs::perms::owner_all);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("E: is " + card_.string() + ", which is read-only for you (mode 0555)"),
              std::string::npos)
        << r.err;
    // The card's paths are Linux paths.
    EXPECT_EQ(r.err.find("E:\\"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(card_.string() + "/INSTALL.ITL"), std::string::npos) << r.err;
}

TEST_F(QuilloTest, InvalidRateIsRefusedWithTheValidOnes) {
    // The four values are a number that is no rate, zero, no number at all and a real rate above
    // the highest supported. The target is a card drive, so the option is checked even where no
    // line is used.
    for (const char *rate : {"1234", "0", "abc", "230400"}) {
        const Result r = Quillo({"--baud", rate, "list", "E"});
        EXPECT_EQ(r.exit, 2) << rate;
        EXPECT_NE(
            r.err.find("valid rates: 300, 1200, 2400, 3600, 4800, 7200, 9600, 19200, 38400, 57600, 115200"),
            std::string::npos)
            << r.err;
    }
    EXPECT_EQ(Quillo({"--baud", "38400", "list", "E"}).exit, 0);
}

TEST_F(QuilloTest, UnknownCommandIsNamedWithTheListAndExitCodesAreDocumented) {
    const Result r = Quillo({"frob", "E"});
    EXPECT_EQ(r.exit, 2);
    // The unknown name is reported although a valid target follows it; the list is checked by its
    // beginning only.
    EXPECT_NE(r.err.find("unknown command 'frob'; the commands are: status, drives, ports, list, install"),
              std::string::npos)
        << r.err;
    const Result help = Quillo({"--help"});
    EXPECT_EQ(help.exit, 0);
    for (const char *row : {"Exit codes:", "  3    the packages do not fit", "143 SIGTERM", "doctor"})
        EXPECT_NE(help.out.find(row), std::string::npos) << row << "\n" << help.out;
}

// Malformed entries are warned about by every command that uses the maps; the port map is the
// one the link library opens ("COM3:" is COM3 for both).
TEST_F(QuilloTest, MalformedMapEntriesAreWarnedAboutAndTheMapsAgree) {
    const fs::path main = root_ / "handheld-m";
    fs::create_directories(main);
    Emulator emulator({"M=" + main.string()});
    ASSERT_FALSE(emulator.Path().empty());
    // The first entry has a colon instead of the equals sign and the second a port number above 9.
    // The third is accepted: the extra colon after COM3 is dropped.
    env_["QUILLO_PORTS"] = "COM1:/dev/pts/2;COM12=/dev/x;COM3:=" + emulator.Path();
    // Appended behind the valid mapping of E, so the bad entry must be skipped without spoiling
    // the good one.
    env_["QUILLO_DRIVES"] += ";E:/tmp";
    // Each command has to warn about both maps, even the one that lists just ports or just drives,
    // and still exit with 0.
    for (const char *command : {"ports", "status", "drives"}) {
        const Result r = Quillo({command});
        EXPECT_EQ(r.exit, 0) << command << r.err;
        for (const char *entry : {"QUILLO_PORTS: ignoring 'COM1:/dev/pts/2'; expected COMn=DEVICE",
                                  "QUILLO_PORTS: ignoring 'COM12=/dev/x'",
                                  "QUILLO_DRIVES: ignoring 'E:/tmp'; expected "
                                  "LETTER=DIRECTORY"})
            EXPECT_NE(r.err.find(std::string("warning: ") + entry), std::string::npos) << command << "\n"
                                                                                       << r.err;
    }
    EXPECT_NE(Quillo({"ports"}).out.find("  COM3  " + emulator.Path() + "  (environment)"),
              std::string::npos);
    // Goes through the link this time, not the listing. Reaching the emulator as COM3 shows that
    // the link reads the entry the same way.
    const Result drives = Quillo({"drives", "COM3"});
    EXPECT_EQ(drives.exit, 0) << drives.err;
    EXPECT_EQ(drives.out, "Drives of the handheld on COM3:\n  M:  (selected)\n");
    EXPECT_NE(drives.err.find("warning: QUILLO_PORTS"), std::string::npos) << drives.err;
}

TEST_F(QuilloTest, HandheldWithoutTheDriveNamesTheDrivesItReported) {
    const fs::path main = root_ / "handheld-m", card = root_ / "handheld-c";
    fs::create_directories(main);
    fs::create_directories(card);
    Emulator emulator({"M=" + main.string(), "C=" + card.string()});
    ASSERT_FALSE(emulator.Path().empty());
    env_["QUILLO_PORTS"] = "COM2=" + emulator.Path();
    // The connection works and only the drive is wrong, so the answer lists what the handheld
    // reported, in the order the emulator was given the drives.
    const Result r = Quillo({"list", "COM2:Z"});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("The handheld on COM2 has no drive Z:; it reported the drives M:, C:."),
              std::string::npos)
        << r.err;
}

// ---- Dry runs ---------------------------------------------------------------------------------

TEST_F(QuilloTest, DryRunNeverAsksAndListsTheAnswersTaken) {
    const fs::path v1 = Pack("v1", "Notes", {{"\\APPS\\NOTES.APP", "one", "1.0"}});
    ASSERT_EQ(Quillo({"install", "E", v1.string()}).exit, 0);
    const fs::path v2 = Pack("v2", "Notes", {{"\\APPS\\NOTES.APP", "two", "2.0"}});
    // Taken before the three dry runs and compared once after all of them, so a change made by any
    // one of them would show.
    const std::string before = ReadAll(card_ / "INSTALL.ITL");
    // Without an option the plan assumes yes and says that this is the default; with one it states
    // the answer alone. A yes puts the package under Install, a no under Keep.
    const struct {
        std::vector<std::string> flags;
        const char *taken;
        const char *list;  // the one list Notes stands in
    } cases[] = {
        {{},
         "taking yes (replace the installed one), the default; --yes or --no to choose",
         "Install:\n  Notes"},
        {{"--yes"}, "taking yes (replace the installed one)\n", "Install:\n  Notes"},
        {{"--no"}, "taking no (skip this package)\n", "Keep:\n  Notes"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"install", "E", v2.string(), "--dry-run"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        // No terminal: a question would fail the run.
        const Result r = Quillo(args);
        SCOPED_TRACE(c.taken);
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.out.find("An older package called 'Notes' is already installed"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(c.taken), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.list), std::string::npos) << r.out;
        // Each title stands in one list.
        std::size_t lists = 0;
        // Counts the lines that start with the title. Each search begins one character after the
        // last match, so the same line is not counted twice.
        for (auto at = r.out.find("\n  Notes"); at != std::string::npos; at = r.out.find("\n  Notes", at + 1))
            ++lists;
        EXPECT_EQ(lists, 1u) << r.out;
        // A dry run states the question as part of the plan but must not prompt for an answer.
        EXPECT_EQ(r.err.find("[y]es"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadAll(card_ / "INSTALL.ITL"), before);
    EXPECT_EQ(ReadAll(card_ / "APPS" / "NOTES.APP"), "one");
}

TEST_F(QuilloTest, PlansThatDoNotFitExitWithThree) {
    const fs::path pkg = Pack("big", "Big", {{"\\APPS\\BIG.APP", std::string(50000, 'b')}});
    const fs::path main = root_ / "handheld-m";
    fs::create_directories(main);
    // The emulator claims 2000 free bytes whatever the disk has, so 50000 bytes are too many on
    // any machine.
    Emulator emulator({"M=" + main.string()}, {"--free", "2000"});
    ASSERT_FALSE(emulator.Path().empty());
    env_["QUILLO_PORTS"] = "COM2=" + emulator.Path();
    const Result dry = Quillo({"install", "COM2", pkg.string(), "--dry-run"});
    EXPECT_EQ(dry.exit, 3) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("This would not fit on COM2."), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("Space required: 50.0 kB (50000 bytes)"), std::string::npos) << dry.out;
    const Result real = Quillo({"install", "COM2", pkg.string()});
    // The real install gives the same exit code as the dry run and stops before anything is sent:
    // the handheld's directory stays empty, without even a table.
    EXPECT_EQ(real.exit, 3) << real.err;
    EXPECT_NE(real.err.find("Not enough space on COM2"), std::string::npos) << real.err;
    EXPECT_TRUE(fs::is_empty(main));
}

// Files that two installed entries share are freed once, and not at all while a kept entry names
// them.
TEST_F(QuilloTest, RemoveDryRunCountsEachFileOnce) {
    // Alpha and Beta both hold SHARED.DLL with 7000 bytes, plus 679 and 300 bytes of their own.
    const fs::path a =
        Pack("a", "Alpha",
             {{"\\APPS\\SHARED.DLL", std::string(7000, 's')}, {"\\APPS\\A.APP", std::string(679, 'a')}});
    const fs::path b =
        Pack("b", "Beta",
             {{"\\APPS\\SHARED.DLL", std::string(7000, 's')}, {"\\APPS\\B.APP", std::string(300, 'b')}});
    const Result installed = Quillo({"install", "E", a.string(), b.string()});
    ASSERT_EQ(installed.exit, 0) << installed.err;
    // Removing both frees 7000 + 679 + 300 = 7979 bytes, with the shared file counted once.
    // Removing Alpha alone frees 679, because Beta still needs the shared file.
    const struct {
        std::vector<std::string> titles;
        const char *freed;
    } cases[] = {
        {{"Alpha", "Beta"}, "Space freed: 8.0 kB (7979 bytes)\n"},
        {{"Alpha"}, "Space freed: 679 bytes\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"remove", "E", "--dry-run"};
        args.insert(args.end(), c.titles.begin(), c.titles.end());
        const Result r = Quillo(args);
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.out.find(c.freed), std::string::npos) << r.out;
    }
    EXPECT_TRUE(fs::exists(card_ / "APPS" / "SHARED.DLL"));
}

// ---- Packages ---------------------------------------------------------------------------------

TEST_F(QuilloTest, PackRefusesDestinationsOutsideTheTargetNamingTheLine) {
    // The second row goes one directory down and two up, so the path has to be followed step by
    // step. In the third a drive letter stands before the dots, and the last is a path of the
    // Linux system.
    const struct {
        const char *destination;
        const char *reason;
    } cases[] = {
        {"..\\..\\x", "destination '..\\..\\x' leaves the target's root"},
        {"\\APPS\\..\\..\\x", "leaves the target's root"},
        {"C:..\\x", "leaves the target's root"},
        {"/etc/passwd", "destination '/etc/passwd' is an absolute path of this computer"},
    };
    WriteFile(root_ / "data.bin", "x");
    for (const auto &c : cases) {
        WriteFile(root_ / "m.ini", std::string("title = Evil\n\n[item]\ndestination = ") + c.destination +
                                       "\nsource = data.bin\n");
        const Result r = Quillo({"pack", (root_ / "m.ini").string(), "-o", (root_ / "evil.tpk").string()});
        EXPECT_EQ(r.exit, 1) << c.destination;
        EXPECT_NE(r.err.find("m.ini:3: destination '" + std::string(c.destination) + "'"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(root_ / "evil.tpk"));
    }
    // Dots that stay inside the target are allowed: X is entered and left again, and the result
    // lies in APPS.
    WriteFile(root_ / "m.ini", "title = Fine\n[item]\ndestination = \\APPS\\X\\..\\Y\nsource = data.bin\n");
    EXPECT_EQ(Quillo({"pack", (root_ / "m.ini").string(), "-o", (root_ / "fine.tpk").string()}).exit, 0);
}

TEST_F(QuilloTest, RejectedAndCutPackagesNameTheFileTheItemAndTheReason) {
    // Built with the package writer library because the pack command refuses this destination. The
    // reading side has to refuse it too, whoever made the file.
    quillo::TpkPackage evil{"Evil", "", {{"..\\..\\x", "1.0", "data", false, ""}}};
    const fs::path evilFile = root_ / "evil.tpk";
    ASSERT_TRUE(quillo::WriteTpk(evilFile.string(), evil));
    quillo::TpkPackage cut{"Cut",
                           "",
                           {{"\\APPS\\ONE", "1.0", "one", false, ""},
                            {"\\APPS\\TWO", "1.0", std::string(9000, 't'), false, ""}}};
    const fs::path cutFile = root_ / "cut.tpk";
    // Built in memory first to learn the full length. The second item has 9000 bytes in two
    // blocks, so cutting 100 bytes off the end damages its last block and leaves the first item
    // whole.
    const quillo::TpkImage whole = quillo::BuildTpk(cut);
    quillo::TpkOptions cutShort;
    cutShort.cutAt = whole.bytes.size() - 100;
    ASSERT_TRUE(quillo::WriteTpk(cutFile.string(), cut, cutShort));

    const struct {
        fs::path file;
        const char *reason;
    } cases[] = {
        {evilFile, "evil.tpk: item 1: destination '..\\..\\x' leaves the target's root"},
        {cutFile,
         "cut.tpk: item 2 ('\\APPS\\TWO') is cut short: block 2 of 2 ends beyond the end of the file"},
    };
    for (const auto &c : cases) {
        const Result info = Quillo({"info", c.file.string()});
        EXPECT_EQ(info.exit, 1) << info.err;
        EXPECT_NE(info.err.find(c.reason), std::string::npos) << info.err;
        // The install must give the same reason as info and notice the damage before it writes,
        // even though the first item of the cut file could be read.
        const Result install = Quillo({"install", "E", c.file.string()});
        EXPECT_EQ(install.exit, 1) << install.err;
        EXPECT_NE(install.err.find(c.reason), std::string::npos) << install.err;
        EXPECT_TRUE(fs::is_empty(card_)) << "the card was touched";
    }
}

// A directory with several damaged packages: every one is named with its reason, then the
// command stops before the target is touched and says so.
TEST_F(QuilloTest, EveryDamagedPackageOfADirectoryIsNamedBeforeStopping) {
    // One good and three damaged packages, each damaged in a different way, so that stopping at
    // the first error would be noticed.
    const fs::path mix = root_ / "mix";
    fs::create_directories(mix);
    ASSERT_TRUE(quillo::WriteTpk((mix / "a-good.tpk").string(),
                                 {"Good", "", {{"\\APPS\\GOOD", "1.0", "good", false, ""}}}));
    ASSERT_TRUE(quillo::WriteTpk((mix / "b-evil.tpk").string(),
                                 {"Evil", "", {{"..\\..\\x", "1.0", "data", false, ""}}}));
    quillo::TpkPackage cut{"Cut",
                           "",
                           {{"\\APPS\\ONE", "1.0", "one", false, ""},
                            {"\\APPS\\TWO", "1.0", std::string(9000, 't'), false, ""}}};
    quillo::TpkOptions cutShort;
    cutShort.cutAt = quillo::BuildTpk(cut).bytes.size() - 100;
    ASSERT_TRUE(quillo::WriteTpk((mix / "c-cut.tpk").string(), cut, cutShort));
    WriteFile(mix / "d-junk.tpk", "not a package at all");

    // The real run comes first. If it wrote to the card, its own check would catch it before the
    // dry run starts.
    for (const bool dryRun : {false, true}) {
        std::vector<std::string> args = {"install", "E", mix.string()};
        if (dryRun)
            args.push_back("--dry-run");
        const Result r = Quillo(args);
        EXPECT_EQ(r.exit, 1) << r.err;
        for (const char *reason : {"b-evil.tpk: item 1: destination '..\\..\\x' leaves the target's root",
                                   "c-cut.tpk: item 2 ('\\APPS\\TWO') is cut short", "d-junk.tpk"})
            EXPECT_NE(r.err.find(reason), std::string::npos) << reason << "\n" << r.err;
        // The good package must not be named, or the user would look for damage where there is
        // none.
        EXPECT_EQ(r.err.find("a-good.tpk"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("3 of 4 package files are damaged; stopping: nothing was installed."),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(fs::is_empty(card_)) << "the card was touched";
    }
}

TEST_F(QuilloTest, TextsFromPackagesArePrintedEscaped) {
    // The texts hold an escape sequence that clears a terminal and a bell character. They are put
    // in with the package writer library, so they reach the file byte for byte.
    quillo::TpkPackage pkg{
        "Evil\x1b[2J", "Rings\x07 the bell", {{"\\APPS\\E\x1b.APP", "1.0", "e", false, ""}}};
    const fs::path file = root_ / "escape.tpk";
    ASSERT_TRUE(quillo::WriteTpk(file.string(), pkg));
    const Result info = Quillo({"info", file.string()});
    ASSERT_EQ(info.exit, 0) << info.err;
    EXPECT_EQ(info.out.find('\x1b'), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find('\x07'), std::string::npos) << info.out;
    // The doubled backslash stands for one in the output: the escape byte has to appear as the
    // four visible characters \x1b, as Printable writes it.
    EXPECT_NE(info.out.find("Title:       Evil\\x1b[2J\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Description: Rings\\x07 the bell\n"), std::string::npos) << info.out;
    const Result install = Quillo({"install", "E", file.string()});
    ASSERT_EQ(install.exit, 0) << install.err;
    // Standard error is a file here, so the progress bar is not drawn and sends no control
    // sequences of its own. An escape byte could then come just from the package.
    EXPECT_EQ(install.err.find('\x1b'), std::string::npos) << install.err;
    const Result list = Quillo({"list", "-l", "E"});
    // The title was stored on the card by the install and is read back from the table, so the
    // listing has to escape it as well.
    EXPECT_EQ(list.out, "Evil\\x1b[2J\t1\t1\t1.0\n");
}

TEST_F(QuilloTest, DirectoryWithTwoVersionsInstallsTheNewestAndNamesTheOther) {
    // Both packages carry the title Notes under different file names. The choice has to come from
    // the titles and versions inside, not from the names.
    const fs::path v1 = Pack("a-old", "Notes", {{"\\APPS\\NOTES.APP", "one", "1.0"}});
    const fs::path v2 = Pack("b-new", "Notes", {{"\\APPS\\NOTES.APP", "two", "2.0"}});
    const fs::path other = Pack("c-other", "Other", {{"\\APPS\\OTHER.APP", "x", "1.0"}});
    const Result r = Quillo({"install", "E", (root_ / "pkgs").string()});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("Skipping " + v1.string() + ": " + v2.string() +
                         " holds a newer 'Notes' (--all installs both)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadAll(card_ / "APPS" / "NOTES.APP"), "two");
    EXPECT_EQ(Quillo({"list", "E"}).out, "Notes\nOther\n");
    // Files named one by one are all taken; --all takes every version of a directory.
    const Result all = Quillo({"install", "E", (root_ / "pkgs").string(), "--all", "--dry-run", "--no"});
    EXPECT_EQ(all.err.find("Skipping"), std::string::npos) << all.err;
    EXPECT_NE(all.out.find("a-old.tpk"), std::string::npos) << all.out;
}

// ---- Signals ----------------------------------------------------------------------------------

// A quillo running in the background: standard input a pseudo-terminal nobody types on, standard
// error a pipe read as it goes.
class Running {
  public:
    Running(const std::vector<std::string> &environment, std::vector<std::string> args) {
        int err[2];
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0 || pipe(err) != 0)
            return;
        // A copy that belongs to this object's constructor, because execve wants writable strings
        // and the caller's list is const.
        std::vector<std::string> envText = environment;
        std::vector<char *> envp, argv;
        for (auto &e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), QUILLO_BINARY);
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(slave_, STDIN_FILENO);
            dup2(err[1], STDERR_FILENO);
            close(err[0]);
            if (!std::freopen("/dev/null", "w", stdout))
                _exit(127);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        // The parent's copy of the write end must go, so that reading ends when the child does.
        // WaitFor and Signal both rely on that end of file.
        close(err[1]);
        close(slave_);
        slave_ = -1;
        err_ = err[0];
    }
    ~Running() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0)
            close(err_);
        if (master_ >= 0)
            close(master_);
    }

    // Reads standard error until marker has come (a blocking read, ended by it or the program's end).
    bool WaitFor(const std::string &marker) {
        char buffer[4096];
        // The whole text gathered so far is searched after every read, so a marker that arrives in
        // two pieces is still found. What came after it is kept for Err.
        while (err_text_.find(marker) == std::string::npos) {
            const ssize_t n = read(err_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            err_text_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Sends the signal, reads the rest and waits for the end; returns the exit code, or 128 + the
    // signal that killed it with -1 added to tell it apart.
    int Signal(int signal) {
        // Signal number 0 sends nothing, so with it this method just waits for the program to end
        // by itself.
        kill(pid_, signal);
        char buffer[4096];
        // The pipe is read to its end before the wait. A program with much left to print would
        // otherwise block on the full pipe while this process waited for it.
        for (ssize_t n; (n = read(err_, buffer, sizeof buffer)) > 0;)
            err_text_.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        waitpid(pid_, &status, 0);
        // A program that handles SIGTERM and exits with 143 gives 143, one that is killed by it
        // gives -143. Comparing with 128 plus the signal therefore proves that the program ended
        // in its own way.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -(128 + WTERMSIG(status));
        return status_;
    }

    const std::string &Err() const { return err_text_; }

  private:
    pid_t pid_ = -1;
    int master_ = -1, slave_ = -1, err_ = -1;
    int status_ = -1;
    std::string err_text_;
};

// SIGINT, SIGTERM and SIGHUP at a question end the command alike: the message, exit 128 + the
// signal, and no temporary directory left behind.
TEST_F(QuilloTest, SignalsAtAQuestionCancelAndLeaveNoTemporaryDirectory) {
    const fs::path v1 = Pack("v1", "Notes", {{"\\APPS\\NOTES.APP", "one", "1.0"}});
    ASSERT_EQ(Quillo({"install", "E", v1.string()}).exit, 0);
    const fs::path v2 = Pack("v2", "Notes", {{"\\APPS\\NOTES.APP", "two", "2.0"}});
    const fs::path temp = root_ / "tmp";
    fs::create_directories(temp);
    // A temporary directory of the test's own, so whatever is left in it afterwards was left by
    // the command.
    env_["TMPDIR"] = temp.string();
    // Each round must leave the card as it was, because the next one needs the same question about
    // the older package again.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        Running quillo(ChildEnvironment(), {"install", "E", v2.string()});
        // Waiting for the complete prompt makes sure that the signal arrives at the question and
        // not during start-up.
        ASSERT_TRUE(quillo.WaitFor("[y]es/[n]o/[c]ancel: ")) << quillo.Err();
        EXPECT_NE(quillo.Err().find("An older package called 'Notes'"), std::string::npos) << quillo.Err();
        EXPECT_EQ(quillo.Signal(signal), 128 + signal);
        EXPECT_NE(quillo.Err().find("Interrupted; nothing was installed."), std::string::npos)
            << quillo.Err();
        // gtest evaluates the text after the check only when the check fails, so the iterator is
        // not read while the directory is empty.
        EXPECT_TRUE(fs::is_empty(temp)) << fs::directory_iterator(temp)->path();
        EXPECT_EQ(ReadAll(card_ / "APPS" / "NOTES.APP"), "one");
    }
}

// SIGTERM during an install over the line aborts it as Ctrl-C does: the message, exit 143, the
// temporary copies removed, and the line usable again at once.
TEST_F(QuilloTest, SigtermDuringAnInstallOverTheLineAbortsAndCleansUp) {
    std::string data(4000000, '\0');
    // Computes each byte from its index, so the content varies but is the same in every run. Four
    // million bytes keep the upload going long enough for the signal to arrive in the middle.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    const fs::path pkg = Pack("big", "Big", {{"\\APPS\\BIG.BIN", data}});
    const fs::path main = root_ / "handheld-m", temp = root_ / "tmp";
    fs::create_directories(main);
    fs::create_directories(temp);
    env_["TMPDIR"] = temp.string();
    Emulator emulator({"M=" + main.string()});
    ASSERT_FALSE(emulator.Path().empty());
    env_["QUILLO_PORTS"] = "COM2=" + emulator.Path();

    Running quillo(ChildEnvironment(), {"-v", "install", "COM2", pkg.string()});
    // The marker is a step text, which goes to standard error without a terminal just because of
    // -v. Seeing it means that the upload is under way.
    ASSERT_TRUE(quillo.WaitFor("transfer continues")) << quillo.Err();
    EXPECT_EQ(quillo.Signal(SIGTERM), 128 + SIGTERM) << quillo.Err();
    EXPECT_NE(quillo.Err().find("Operation aborted."), std::string::npos) << quillo.Err();
    EXPECT_NE(quillo.Err().find("Some items may be left partially installed on COM2."), std::string::npos)
        << quillo.Err();
    EXPECT_TRUE(fs::is_empty(temp)) << fs::directory_iterator(temp)->path();
    // The handheld holds no cut copy under the item's name.
    std::error_code ec;
    // The file may be missing, or complete if the upload was quicker than the signal. A shorter
    // one under this name is what must not happen.
    if (fs::exists(main / "APPS" / "big.bin", ec)) {
        EXPECT_EQ(fs::file_size(main / "APPS" / "big.bin"), data.size());
    }
    // Uses the same emulator right after the abort, so a session left half open on either side
    // would show up here.
    const Result list = Quillo({"list", "COM2"});
    EXPECT_EQ(list.exit, 0) << list.err;
    EXPECT_EQ(list.err.find("Connection Lost"), std::string::npos) << list.err;
}

// quillo serve ends on SIGTERM in the middle of an upload without leaving a cut file under the
// item's name.
TEST_F(QuilloTest, ServeEndedDuringAnUploadLeavesNoCutFile) {
    const std::string data(4000000, 'u');
    const fs::path pkg = Pack("big", "Big", {{"\\APPS\\BIG.BIN", data}});
    const fs::path main = root_ / "handheld-m";
    fs::create_directories(main);
    Emulator emulator({"M=" + main.string()});
    ASSERT_FALSE(emulator.Path().empty());
    env_["QUILLO_PORTS"] = "COM2=" + emulator.Path();
    Running quillo(ChildEnvironment(), {"-v", "install", "COM2", pkg.string()});
    ASSERT_TRUE(quillo.WaitFor("transfer continues")) << quillo.Err();
    // Takes away the other end of the line in mid-transfer; quillo itself gets no signal.
    emulator.Stop();
    // Sends nothing and waits until quillo gives up on the dead line, which must end with exit
    // code 1.
    EXPECT_EQ(quillo.Signal(0), 1) << quillo.Err();
    std::error_code ec;
    // Looks through all directories, since the upload creates its own. The table is left out
    // because its size is unrelated; every other file must have the full length.
    for (const auto &entry : fs::recursive_directory_iterator(main, ec)) {
        if (entry.is_regular_file() && entry.path().filename() != "INSTALL.ITL") {
            EXPECT_EQ(entry.file_size(), data.size()) << entry.path();
        }
    }
}

// ---- quillo doctor ----------------------------------------------------------------------------

TEST_F(QuilloTest, DoctorReportsEachCheckWithItsFix) {
    // A missing device: what to plug in or map, and a non-zero exit.
    const Result missing = Quillo({"doctor", "COM2"});
    // The fixture maps COM2 to a path that does not exist. Exit code 4 is used whenever doctor
    // finds a problem, apart from the 1 and 2 of the other commands.
    EXPECT_EQ(missing.exit, 4) << missing.out;
    EXPECT_NE(missing.out.find("PROBLEM  COM2 is " + (root_ / "no-tty2").string() +
                               ", which does not exist\n"
                               "         fix: map COM2 to the right device in QUILLO_PORTS"),
              std::string::npos)
        << missing.out;
    EXPECT_NE(missing.out.find("ok       the drive and port maps are well formed\n"), std::string::npos)
        << missing.out;

    // A silent line: it opens, but nothing answers.
    SilentLine line(false);
    // The malformed COM5 entry is reported as a problem of its own and does not keep COM2 from
    // being checked.
    env_["QUILLO_PORTS"] = "COM2=" + line.Path() + ";COM5:/dev/x";
    const Result silent = Quillo({"doctor", "COM2"});
    EXPECT_EQ(silent.exit, 4) << silent.out;
    EXPECT_NE(silent.out.find("PROBLEM  malformed map entry: QUILLO_PORTS: ignoring 'COM5:/dev/x'"),
              std::string::npos)
        << silent.out;
    // The device opens and accepts its settings, so this check is ok while the next one fails. The
    // two lines together tell a bad device from a handheld that does not answer.
    EXPECT_NE(silent.out.find("ok       COM2 (" + line.Path() + ") opens and takes the line settings\n"),
              std::string::npos)
        << silent.out;
    EXPECT_NE(silent.out.find("PROBLEM  no answer from the handheld on COM2"), std::string::npos)
        << silent.out;

    // A file that is no terminal, and a line another program holds while nothing answers.
    WriteFile(root_ / "plain-file", "");
    SilentLine held(true);
    // COM3 leads to an ordinary file and COM4 to a terminal that this process holds open. Doctor
    // is then run without a port and has to go through all mapped ones.
    env_["QUILLO_PORTS"] = "COM3=" + (root_ / "plain-file").string() + ";COM4=" + held.Path();
    const Result devices = Quillo({"doctor"});
    EXPECT_EQ(devices.exit, 4) << devices.out;
    EXPECT_NE(
        devices.out.find("PROBLEM  COM3 (" + (root_ / "plain-file").string() + ") is not a serial device\n"),
        std::string::npos)
        << devices.out;
    EXPECT_NE(devices.out.find("PROBLEM  COM4 (" + held.Path() + ") is in use by "), std::string::npos)
        << devices.out;
    // Being in use does not end the check of COM4: the missing answer is reported as well.
    EXPECT_NE(devices.out.find("PROBLEM  no answer from the handheld on COM4"), std::string::npos)
        << devices.out;
    EXPECT_EQ(devices.out.find("COM1"), std::string::npos) << "only the mapped ports are checked\n"
                                                           << devices.out;

    const fs::path main = root_ / "handheld-m";
    fs::create_directories(main);
    Emulator emulator({"M=" + main.string()});
    ASSERT_FALSE(emulator.Path().empty());
    // Replaces the whole map, so the bad entries from above are gone and the last run can come out
    // without a problem and with exit code 0.
    env_["QUILLO_PORTS"] = "COM2=" + emulator.Path();
    const Result good = Quillo({"doctor", "COM2"});
    EXPECT_EQ(good.exit, 0) << good.out << good.err;
    EXPECT_NE(good.out.find("ok       the handheld answers on COM2 at 9600 baud\n"), std::string::npos)
        << good.out;
    EXPECT_EQ(good.out.find("PROBLEM"), std::string::npos) << good.out;
}

}  // namespace
