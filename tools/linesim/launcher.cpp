// Child-process handling of the line simulator (see launcher.h).
#include "linesim/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <thread>

// Spawns the simulator with pipes on its standard input and output, takes the device paths from
// its first output line, and later signals and reaps it. The constructor fills pid_, stdinPipe_
// and the paths. stop sets status_ and exited_, after which neither signal nor stop sends anything
// to the pid, and the destructor calls stop before it closes the stdin pipe.
extern char **environ;

namespace linesim {
namespace {

using Clock = std::chrono::steady_clock;

std::string readLine(int fd, Clock::duration limit) {
    std::string line;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        // The cast truncates, so 4.7 ms left becomes 4 and poll waits 5. A timeout, a poll error
        // or end of file returns whatever has arrived so far.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0)
            return line;
        char c = 0;
        if (read(fd, &c, 1) != 1 || c == '\n')
            return line;
        line += c;
    }
}

}  // namespace

LinesimProcess::LinesimProcess(const std::vector<std::string> &args, std::string binary) {
    if (binary.empty())
        binary = LINESIM_BINARY;
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
        for (int fd : {out[0], out[1], in[0], in[1]})
            if (fd >= 0)
                close(fd);
        return;
    }
    std::vector<std::string> words{binary, "--end-on-stdin-eof"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 copies lose close-on-exec, while the original pipe ends close at exec. If the child
    // kept the write end of its own stdin, it would never see end of file there.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With the parent's copy closed, readLine sees end of file as soon as the child exits instead
    // of waiting out the five seconds.
    close(out[1]);
    stdinPipe_ = in[1];
    if (pid_ > 0)
        firstLine_ = readLine(out[0], std::chrono::seconds(5));
    close(out[0]);

    const auto space = firstLine_.find(" B=");
    if (firstLine_.rfind("A=", 0) == 0 && space != std::string::npos) {
        // For "A=/dev/pts/3 B=/dev/pts/4" the separator is at 12: 10 characters from index 2 are
        // the first path, and the second starts at index 15.
        deviceA_ = firstLine_.substr(2, space - 2);
        deviceB_ = firstLine_.substr(space + 3);
    }
}

LinesimProcess::~LinesimProcess() {
    stop(SIGTERM);
    if (stdinPipe_ >= 0)
        close(stdinPipe_);
}

void LinesimProcess::signal(int sig) const {
    if (pid_ > 0 && !exited_)
        kill(pid_, sig);
}

int LinesimProcess::stop(int sig) {
    if (pid_ <= 0 || exited_)
        return status_;
    kill(pid_, sig);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        status_ = -1;
    }
    exited_ = true;
    return status_;
}

}  // namespace linesim
