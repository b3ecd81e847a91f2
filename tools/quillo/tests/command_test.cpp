// Tests of the quillo binary: each runs the real program with its device maps pointed at temporary
// directories (a card drive is a plain directory mapped through QUILLO_DRIVES) and checks its
// output and exit code.
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <pty.h>
#include <csignal>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

struct Result {
    int exit = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path &p, const std::string &data)
{
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

class QuilloTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = quillotest::MakeTempDir("quillo-cli");
        ASSERT_FALSE(root_.empty());
        card_ = root_ / "card";
        fs::create_directories(card_);
        fs::create_directories(root_ / "config");
        env_["QUILLO_DRIVES"] = "E=" + card_.string();
        env_["XDG_CONFIG_HOME"] = (root_ / "config").string();
        // No test may reach a real serial device.
        std::string ports;
        for (int n = 1; n <= 9; ++n)
            ports += "COM" + std::to_string(n) + "=" + (root_ / ("no-tty" + std::to_string(n))).string() + ";";
        env_["QUILLO_PORTS"] = ports;
    }

    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Runs quillo; with terminalInput its standard input is a pseudo-terminal that has been typed
    // that text, else /dev/null.
    Result Quillo(const std::vector<std::string> &args, const std::string *terminalInput = nullptr)
    {
        int master = -1, slave = -1;
        if (terminalInput) {
            EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            EXPECT_EQ(write(master, terminalInput->data(), terminalInput->size()),
                      static_cast<ssize_t>(terminalInput->size()));
        }
        const fs::path outFile = root_ / "stdout.txt", errFile = root_ / "stderr.txt";
        std::vector<std::string> envText;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!env_.count(entry.substr(0, entry.find('='))))
                envText.push_back(entry);
        }
        for (const auto &[k, v] : env_)
            envText.push_back(k + "=" + v);
        std::vector<char *> envp, argv;
        for (auto &e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = QUILLO_BINARY;
        argv.push_back(program.data());
        std::vector<std::string> argsCopy = args;
        for (auto &a : argsCopy)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        const pid_t pid = fork();
        if (pid == 0) {
            std::FILE *in = slave >= 0 ? (dup2(slave, STDIN_FILENO) == 0 ? stdin : nullptr)
                                       : std::freopen("/dev/null", "r", stdin);
            std::FILE *out = std::freopen(outFile.c_str(), "w", stdout);
            std::FILE *err = std::freopen(errFile.c_str(), "w", stderr);
            if (!in || !out || !err || chdir(root_.c_str()) != 0)
                _exit(127);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        Result r;
        int status = 0;
        if (slave >= 0)
            close(slave);
        if (pid > 0 && waitpid(pid, &status, 0) == pid)
            r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (master >= 0)
            close(master);
        r.out = ReadAll(outFile);
        r.err = ReadAll(errFile);
        return r;
    }

    struct Item {
        std::string destination;
        std::string data; // empty and reference: a reference item
        std::string version = "1.0";
        bool reference = false;
    };

    // Builds a package file with "quillo pack".
    fs::path Pack(const std::string &name, const std::string &title, const std::vector<Item> &items,
                  const std::string &description = "")
    {
        const fs::path dir = root_ / "src" / name;
        std::string manifest = "title = " + title + "\n";
        if (!description.empty())
            manifest += "description = " + description + "\n";
        for (std::size_t i = 0; i < items.size(); ++i) {
            manifest += "[item]\ndestination = " + items[i].destination + "\nversion = " + items[i].version + "\n";
            if (items[i].reference) {
                manifest += "reference = yes\n";
            } else {
                const std::string file = "data" + std::to_string(i);
                WriteFile(dir / file, items[i].data);
                manifest += "source = " + file + "\n";
            }
        }
        WriteFile(dir / "manifest.ini", manifest);
        const fs::path output = root_ / "pkgs" / (name + ".tpk");
        fs::create_directories(output.parent_path());
        const Result r = Quillo({"pack", (dir / "manifest.ini").string(), "-o", output.string()});
        EXPECT_EQ(r.exit, 0) << r.err;
        return output;
    }

    fs::path root_, card_;
    std::map<std::string, std::string> env_;
};

TEST_F(QuilloTest, StatusShowsStartupReportMapsAndVersion)
{
    WriteFile(root_ / "config" / "quillo" / "devices.ini", "[Drives]\nF=/nonexistent/quillo-card\n[Ports]\nInfrared=COM3\n");
    const Result r = Quillo({"status"});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    const std::string &o = r.out;
    EXPECT_EQ(o.rfind("quillo ", 0), 0u) << o;
    // The start-up report in order, each as number and text.
    const char *report[] = {"  3000 Initializing installer session\n", "  2021 Default baud rate selected, using 9600 baud\n",
                            "  3001 Initialization successful\n"};
    std::size_t at = 0;
    for (const char *line : report) {
        const auto found = o.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << o;
        at = found;
    }
    EXPECT_NE(o.find("  E:  " + card_.string() + "  (environment)\n"), std::string::npos) << o;
    EXPECT_NE(o.find("  F:  /nonexistent/quillo-card  (devices file)  not ready\n"), std::string::npos) << o;
    EXPECT_NE(o.find("  COM3  " + (root_ / "no-tty3").string() + "  (environment, infrared)\n"), std::string::npos)
        << o;
    EXPECT_NE(o.find("Devices file: " + (root_ / "config" / "quillo" / "devices.ini").string() + "\n"),
              std::string::npos)
        << o;
}

TEST_F(QuilloTest, DrivesAndPortsListings)
{
    env_["QUILLO_DRIVES"] += ";G=" + (root_ / "pulled").string();
    const Result drives = Quillo({"drives"});
    ASSERT_EQ(drives.exit, 0) << drives.err;
    EXPECT_EQ(drives.out, "Drives of this computer:\n  E:  " + card_.string() + "  (environment)\n  G:  " +
                              (root_ / "pulled").string() + "  (environment)  not ready\n");
    // Every port leads to a device that does not exist.
    const Result ports = Quillo({"ports"});
    ASSERT_EQ(ports.exit, 0) << ports.err;
    EXPECT_EQ(ports.out, "Ports that can be opened:\n  none\n");
}

TEST_F(QuilloTest, UsageErrorsExitWithTwo)
{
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
        std::string joined;
        for (const auto &a : args)
            joined += a + " ";
        EXPECT_EQ(r.exit, 2) << joined << "\n" << r.out << r.err;
        EXPECT_FALSE(r.err.empty()) << joined;
    }
}

TEST_F(QuilloTest, EveryCommandHasHelp)
{
    for (const char *command : {"status", "drives", "ports", "list", "install", "remove", "info", "pack"}) {
        const Result r = Quillo({command, "--help"});
        EXPECT_EQ(r.exit, 0) << command;
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << command << r.out;
    }
    const Result pack = Quillo({"pack", "--help"});
    EXPECT_NE(pack.out.find("reference = no"), std::string::npos) << pack.out;
}

TEST_F(QuilloTest, BadPackageFileGivesTheEngineText)
{
    const struct {
        const char *name;
        std::string bytes;
    } files[] = {
        {"junk.tpk", "this is not a package file at all, but long enough for a header"},
        {"version2.tpk", std::string("TAVO_TPK\x02\0\0\0", 12) + std::string(22, '\0')},
    };
    for (const auto &f : files) {
        WriteFile(root_ / f.name, f.bytes);
        const Result r = Quillo({"info", (root_ / f.name).string()});
        EXPECT_EQ(r.exit, 1) << f.name;
        EXPECT_NE(r.err.find("Error: Invalid TPK file '"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(f.name), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // The verbose form adds where the engine failed.
    const Result verbose = Quillo({"-v", "info", (root_ / "junk.tpk").string()});
    EXPECT_NE(verbose.err.find("(result 0x600003F0, module TPK, line "), std::string::npos) << verbose.err;

    // A missing file is a platform error with its own text.
    const Result missing = Quillo({"info", (root_ / "nothere.tpk").string()});
    EXPECT_EQ(missing.exit, 1);
    EXPECT_NE(missing.err.find("Error: File not found"), std::string::npos) << missing.err;
}

TEST_F(QuilloTest, PackThenInfoRoundTrip)
{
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
    EXPECT_NE(r.out.find("Items:       3 (20009 bytes)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  \\APPS\\CHESS.APP  version 1.2  20000 bytes\n"), std::string::npos) << r.out;
    // The drive letter is dropped as the engine drops it.
    EXPECT_NE(r.out.find("  \\APPS\\CHESS.HLP  version 1.0  9 bytes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  \\APPS\\SHARED.DLL  version 2.0  reference\n"), std::string::npos) << r.out;

    // A .tpx output carries the other signature.
    const fs::path manifest = root_ / "src" / "chess" / "manifest.ini";
    const Result tpx = Quillo({"pack", manifest.string(), "-o", (root_ / "pkgs" / "chess.TPX").string()});
    ASSERT_EQ(tpx.exit, 0) << tpx.err;
    EXPECT_NE(Quillo({"info", (root_ / "pkgs" / "chess.TPX").string()}).out.find("Format:      TAVO_TPX"),
              std::string::npos);
}

TEST_F(QuilloTest, PackRefusesBadManifestsAndLeavesNoFile)
{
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
    EXPECT_EQ(r3.exit, 2);
    EXPECT_FALSE(fs::exists(root_ / "x.zip"));
}

TEST_F(QuilloTest, InstallListRemoveOnACardDrive)
{
    const fs::path chess = Pack("chess", "Chess", {{"\\APPS\\CHESS.APP", "chess-1"}, {"\\APPS\\CHESS.HLP", "help"}});
    const fs::path cards = Pack("cards", "Cards", {{"\\APPS\\CARDS.APP", std::string(5000, 'k')}});
    const Result list0 = Quillo({"list", "E:"});
    ASSERT_EQ(list0.exit, 0) << list0.err;
    EXPECT_TRUE(list0.out.empty()) << list0.out;

    // A dry run plans without touching the card.
    const Result dry = Quillo({"install", "E", (root_ / "pkgs").string(), "--dry-run"});
    ASSERT_EQ(dry.exit, 0) << dry.err;
    EXPECT_NE(dry.out.find("Install:\n  Cards  (1 item, 5000 bytes)"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("  Chess  (2 items, 11 bytes)"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("Space required: 4k bytes (5011 bytes)\n"), std::string::npos) << dry.out;
    EXPECT_TRUE(fs::is_empty(card_)) << "a dry run wrote to the card";

    const Result install = Quillo({"install", "e:", chess.string(), cards.string()});
    ASSERT_EQ(install.exit, 0) << install.out << install.err;
    EXPECT_EQ(ReadAll(card_ / "APPS" / "CHESS.APP"), "chess-1");
    EXPECT_EQ(ReadAll(card_ / "APPS" / "CARDS.APP"), std::string(5000, 'k'));
    EXPECT_TRUE(fs::exists(card_ / "INSTALL.ITL"));
    // Plain progress lines without a terminal.
    EXPECT_NE(install.err.find("Update - Install package Chess (2 items)"), std::string::npos) << install.err;
    EXPECT_NE(install.err.find("Package 'Chess' fully installed"), std::string::npos) << install.err;

    const Result list1 = Quillo({"list", "E"});
    ASSERT_EQ(list1.exit, 0) << list1.err;
    EXPECT_EQ(list1.out, "Cards\nChess\n");

    // A package the table marks partial, with an item missing, is marked in the list.
    fs::remove(card_ / "APPS" / "CHESS.HLP");
    std::string table = ReadAll(card_ / "INSTALL.ITL");
    const auto chessLine = table.find("PACK\tChess\t1\t");
    ASSERT_NE(chessLine, std::string::npos) << table;
    table[chessLine + 11] = '0';
    WriteFile(card_ / "INSTALL.ITL", table);
    EXPECT_EQ(Quillo({"list", "E"}).out, "Cards\nChess  <partial>\n");

    const Result removeDry = Quillo({"remove", "E", "cards", "--dry-run"});
    ASSERT_EQ(removeDry.exit, 0) << removeDry.err;
    EXPECT_NE(removeDry.out.find("Remove:\n  Cards"), std::string::npos) << removeDry.out;
    EXPECT_TRUE(fs::exists(card_ / "APPS" / "CARDS.APP"));

    const Result remove = Quillo({"remove", "E", "cards"});
    ASSERT_EQ(remove.exit, 0) << remove.out << remove.err;
    EXPECT_FALSE(fs::exists(card_ / "APPS" / "CARDS.APP"));
    EXPECT_EQ(Quillo({"list", "E"}).out.find("Cards"), std::string::npos);

    const Result unknown = Quillo({"remove", "E", "Nothing Such"});
    EXPECT_EQ(unknown.exit, 1);
    EXPECT_NE(unknown.err.find("No package called 'Nothing Such' is installed on E:"), std::string::npos)
        << unknown.err;
}

TEST_F(QuilloTest, ItemFailureIsReportedAndLeavesThePackagePartial)
{
    const fs::path pkg = Pack("tools", "Tools", {{"\\APPS\\TOOL.APP", "tool"}, {"\\APPS\\TOOL.CFG", "cfg"}});
    // A directory where the item's file must go.
    fs::create_directories(card_ / "APPS" / "TOOL.APP");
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
    explicit Emulator(const std::vector<std::string> &drives)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        std::vector<std::string> args = {QUILLO_BINARY, "serve", "--keep"};
        for (const auto &d : drives) {
            args.push_back("--drive");
            args.push_back(d);
        }
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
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
        close(out[1]);
        out_ = out[0];
        // The first line names the terminal: "Serving on /dev/pts/N". A blocking read, ended by
        // the line or by the program's end.
        std::string line;
        char c;
        while (read(out_, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        const std::string prefix = "Serving on ";
        if (line.rfind(prefix, 0) == 0)
            path_ = line.substr(prefix.size());
    }

    ~Emulator()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0)
            close(out_);
    }

    const std::string &Path() const { return path_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string path_;
};

TEST_F(QuilloTest, InstallListRemoveOnTheEmulatedHandheld)
{
    const fs::path pkg = Pack("notes", "Notes", {{"\\APPS\\NOTES.APP", "notes-data"}, {"\\APPS\\LIB", "", "1.0", true}});
    const fs::path main = root_ / "handheld-m", card = root_ / "handheld-c";
    fs::create_directories(main);
    fs::create_directories(card);
    Emulator emulator({"M=" + main.string(), "C=" + card.string()});
    ASSERT_FALSE(emulator.Path().empty());
    env_["QUILLO_PORTS"] = "COM2=" + emulator.Path();

    const Result drives = Quillo({"drives", "COM2"});
    ASSERT_EQ(drives.exit, 0) << drives.err;
    EXPECT_EQ(drives.out, "Drives of the handheld on COM2:\n  M:  (selected)\n  C:\n");

    const Result install = Quillo({"install", "COM2:C", pkg.string()});
    ASSERT_EQ(install.exit, 0) << install.err;
    EXPECT_NE(install.err.find("Transferring new ITL file to device."), std::string::npos) << install.err;
    // Paths reach the handheld in lower case, new directories in upper case.
    EXPECT_EQ(ReadAll(card / "APPS" / "notes.app"), "notes-data");
    EXPECT_TRUE(fs::exists(card / "INSTALL.ITL"));
    EXPECT_EQ(Quillo({"list", "COM2:c"}).out, "Notes\n");
    EXPECT_EQ(Quillo({"list", "COM2"}).out, "") << "the main memory holds nothing";

    const Result remove = Quillo({"remove", "COM2:C", "notes"});
    ASSERT_EQ(remove.exit, 0) << remove.err;
    EXPECT_FALSE(fs::exists(card / "APPS" / "notes.app"));
    EXPECT_EQ(Quillo({"list", "COM2:C"}).out, "");
}

TEST_F(QuilloTest, ConflictAnswersFollowTheInstallQuestions)
{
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
    const std::string typed = "perhaps\nn\n";
    const Result asked = Quillo({"install", "E", v3.string()}, &typed);
    EXPECT_EQ(asked.exit, 0) << asked.err;
    const std::string question = "An older package called 'Notes' is already installed";
    const auto firstAsk = asked.err.find(question);
    ASSERT_NE(firstAsk, std::string::npos) << asked.err;
    const auto secondAsk = asked.err.find("[y]es/[n]o/[c]ancel:", asked.err.find("[y]es/[n]o/[c]ancel:", firstAsk) + 1);
    EXPECT_NE(secondAsk, std::string::npos) << asked.err;
    EXPECT_EQ(ReadAll(card_ / "APPS" / "NOTES.APP"), "two");
    const std::string cancel = "c\n";
    const Result cancelled = Quillo({"install", "E", v3.string()}, &cancel);
    EXPECT_EQ(cancelled.exit, 1);
    EXPECT_NE(cancelled.err.find("Cancelled; nothing was installed."), std::string::npos) << cancelled.err;
    EXPECT_EQ(ReadAll(card_ / "APPS" / "NOTES.APP"), "two");

    // A different package of that title: --no keeps both.
    const fs::path other = Pack("other", "Notes", {{"\\APPS\\OTHER.APP", "other", "1.0"}});
    const Result both = Quillo({"install", "E", other.string(), "--no"});
    EXPECT_EQ(both.exit, 0) << both.err;
    EXPECT_EQ(Quillo({"list", "E"}).out, "Notes\nNotes\n");
}

} // namespace
