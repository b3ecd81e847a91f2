// link_harness.h - runs the quillo binary as a separate process against "quillo serve", the
// emulated handheld, on a new pseudo-terminal.
#ifndef QUILLO_TESTS_LINK_HARNESS_H
#define QUILLO_TESTS_LINK_HARNESS_H

#include <gtest/gtest.h>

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

// Gives a test its own temporary directory, starts a server process over it and runs the
// command-line binary as a second process against that server. Emulator forks the server and reads
// the first line of its output to learn the terminal path. LinkTest stores that path in an
// environment map, which Quillo() lays over the inherited environment for each run before
// collecting exit status and output through files. SetUp must have run before StartHandheld, and
// StartHandheld before a command that needs the port, since it is what sets QUILLO_PORTS.
extern char **environ;

namespace quillo_test {

namespace fs = std::filesystem;

struct Result {
    int exit = -1;
    std::string out;
    std::string err;
};

inline std::string ReadAll(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const fs::path &p, const std::string &data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Bytes that differ from file to file, so that a mixed-up file shows.
inline std::string Pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    // Arithmetic wraps modulo 2^32, so a given size and seed yield the same bytes on each run. The
    // top byte is taken because the low bits of such a generator repeat quickly. Seed 0 starts at
    // x = 1, and its first byte is 0x41.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Every regular file below root by relative path, with its bytes.
inline std::map<std::string, std::string> Tree(const fs::path &root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // A root that cannot be opened sets ec and yields the end iterator, so the result is an empty
    // map rather than an exception.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         ++it) {
        // Directories are entered too, as "APPS/" with empty contents, so comparing two trees also
        // notices an empty directory.
        if (it->is_regular_file())
            files[fs::relative(it->path(), root).string()] = ReadAll(it->path());
        else if (it->is_directory())
            files[fs::relative(it->path(), root).string() + "/"] = "";
    }
    return files;
}

// The emulated handheld for the duration of a test.
class Emulator {
  public:
    // With a log path, the commands it serves are logged there (--log).
    explicit Emulator(const std::vector<std::string> &drives, const std::string &log = {}) {
        int out[2];
        // On failure pid_ stays -1 and path_ stays empty; StartHandheld detects the empty path.
        if (pipe(out) != 0)
            return;
        std::vector<std::string> args = {QUILLO_BINARY, "serve", "--keep"};
        if (!log.empty())
            args.push_back("--log");
        for (const auto &d : drives) {
            args.push_back("--drive");
            args.push_back(d);
        }
        // These pointers borrow from the strings in args, so args must be complete before they are
        // taken.
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::FILE *err = std::freopen(log.empty() ? "/dev/null" : log.c_str(), "w", stderr);
            (void)err;
            execv(argv[0], argv.data());
            // _exit keeps the forked child from running the test program's exit handlers or
            // flushing its copied stdio buffers.
            _exit(127);
        }
        // The parent has to drop its write end, or the read loop below would not see end of file
        // when the child dies before printing a line.
        close(out[1]);
        out_ = out[0];
        std::string line;
        char c;
        while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
        // "Serving on /dev/pts/3" leaves "/dev/pts/3"; a different first line leaves path_ empty.
        // The read end stays open afterwards so that later server output does not hit a closed
        // pipe.
        const std::string prefix = "Serving on ";
        if (line.rfind(prefix, 0) == 0)
            path_ = line.substr(prefix.size());
    }

    ~Emulator() { Stop(SIGTERM); }

    // Ends the emulator; SIGKILL cuts the line as a pulled cable would.
    void Stop(int signal) {
        // Waiting reaps the child and ensures it is gone on return. Resetting pid_ makes a second
        // call harmless, such as the destructor's after an explicit Stop, and keeps the signal
        // from reaching a reused process id.
        if (pid_ > 0) {
            kill(pid_, signal);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ >= 0) {
            close(out_);
            out_ = -1;
        }
    }

    const std::string &Path() const { return path_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string path_;
};

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp overwrites the XXXXXX in place, so pattern
        // afterwards holds the real directory name.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillo-link-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        main_ = root_ / "hh-main";
        card_ = root_ / "hh-card";
        fs::create_directories(main_);
        fs::create_directories(card_);
        fs::create_directories(root_ / "config");
        env_["XDG_CONFIG_HOME"] = (root_ / "config").string();
        env_["QUILLO_DRIVES"] = "E=" + (root_ / "pc-card").string();
    }

    void TearDown() override {
        // The server must end before its drive directories are deleted. The error code keeps a
        // failed cleanup from throwing.
        emulator_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Starts the emulated handheld with drives M (main memory) and C (card) on COM2.
    void StartHandheld(const std::string &log = {}) {
        // Without this reset, the assignment would construct the new server while the old one
        // still ran on the same directories.
        emulator_.reset();
        emulator_ = std::make_unique<Emulator>(
            std::vector<std::string>{"M=" + main_.string(), "C=" + card_.string()}, log);
        ASSERT_FALSE(emulator_->Path().empty()) << "quillo serve did not start";
        env_["QUILLO_PORTS"] = "COM2=" + emulator_->Path();
    }

    Result Quillo(const std::vector<std::string> &args) {
        const fs::path outFile = root_ / "stdout.txt", errFile = root_ / "stderr.txt";
        std::vector<std::string> envText;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            // An inherited variable that env_ also sets is dropped, so the child sees one value
            // for each such name.
            if (!env_.count(entry.substr(0, entry.find('='))))
                envText.push_back(entry);
        }
        for (const auto &[k, v] : env_) envText.push_back(k + "=" + v);
        std::vector<char *> envp, argv;
        for (auto &e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = QUILLO_BINARY;
        argv.push_back(program.data());
        std::vector<std::string> argsCopy = args;
        for (auto &a : argsCopy) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // An empty stdin gives a prompt end of file instead of a hang. Output goes to files,
            // not pipes, so the child cannot block on a full pipe while the parent waits for it.
            std::FILE *in = std::freopen("/dev/null", "r", stdin);
            std::FILE *out = std::freopen(outFile.c_str(), "w", stdout);
            std::FILE *err = std::freopen(errFile.c_str(), "w", stderr);
            if (!in || !out || !err || chdir(root_.c_str()) != 0)
                _exit(127);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        Result r;
        int status = 0;
        // A signal death is reported as 128 plus the signal, so SIGKILL gives 137. The initial -1
        // survives only if fork or waitpid fails, and 127 also covers a failed setup or exec in
        // the child.
        if (pid > 0 && waitpid(pid, &status, 0) == pid)
            r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = ReadAll(outFile);
        r.err = ReadAll(errFile);
        return r;
    }

    fs::path root_, main_, card_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Emulator> emulator_;
};

}  // namespace quillo_test

#endif  // QUILLO_TESTS_LINK_HARNESS_H
