// peer_harness.h - what the peer tests share: a child process with pipes (the Python peer, or
// `quillo serve`), a temporary directory, and reading the peer's packet log.
#ifndef QUILLO_TESTS_PEER_HARNESS_H
#define QUILLO_TESTS_PEER_HARNESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace peertest {

namespace fs = std::filesystem;

// A program run with its standard input and output on pipes; stderr goes to the test's output.
// Closing its input ends the peer's handheld role; the destructor kills what is still running.
class Child {
  public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        CloseInput();
        if (out_ >= 0)
            close(out_);
    }

    // errorFile: where its standard error goes (empty: the test's own).
    bool Start(const std::vector<std::string> &argv, const std::string &errorFile = {}) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        // Everything the child needs is made before fork: other threads run (the cable, the
        // library's reader), so the child only calls what is safe after fork.
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const char *errorPath = errorFile.empty() ? nullptr : errorFile.c_str();
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (errorPath) {
                int err = open(errorPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (err >= 0)
                    dup2(err, 2);
            }
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        return true;
    }

    // The next line of its output without the line end; empty when none came within timeoutMs.
    std::string ReadLine(int timeoutMs) {
        for (;;) {
            auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                return {};
            char chunk[512];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Every line until the program closes its output.
    std::vector<std::string> ReadAll(int timeoutMs) {
        std::vector<std::string> lines;
        for (std::string line; !(line = ReadLine(timeoutMs)).empty();) lines.push_back(line);
        return lines;
    }

    void CloseInput() {
        if (in_ >= 0)
            close(in_);
        in_ = -1;
    }
    bool Running() {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = status;
            return false;
        }
        return true;
    }
    // Waits for the end; the wait status (or -1).
    int Wait() {
        CloseInput();
        if (pid_ > 0) {
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }
    void Terminate() {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
        Wait();
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string buffer_;
};

inline std::vector<std::string> PeerCommand(const std::vector<std::string> &args) {
    std::vector<std::string> argv{QUILLO_PYTHON3, QUILLO_PEER_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A private directory under $TMPDIR, removed at the end.
class TempDir {
  public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillo-peer-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()))
            path_ = name.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    const fs::path &Path() const { return path_; }

  private:
    fs::path path_;
};

inline std::vector<std::string> ReadLines(const fs::path &file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Log lines that start with prefix (and contain every further part).
inline int CountLines(const std::vector<std::string> &lines, const std::string &prefix,
                      const std::vector<std::string> &parts = {}) {
    int n = 0;
    for (const auto &line : lines) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        bool all = true;
        for (const auto &p : parts) all = all && line.find(p) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

}  // namespace peertest

#endif  // QUILLO_TESTS_PEER_HARNESS_H
