// report.cpp - helpers shared by the benchmark programs (see report.h).
#include "report.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

// Supports benchmark runs from setup to report: scratch directories, reproducible data, child
// processes, clocks and markdown output. A child started by Spawn is collected by Wait or polled
// with Exited; both go through Reap, which turns the kernel's wait result into a ChildEnd.
// Collecting a child consumes its pid, so once Exited returns true, Wait must not follow for that
// pid. Figures become text through Format, go into a Table as cells, and reach stdout or a file
// through Emit.
extern char **environ;

namespace bench {

WorkDir::WorkDir(const std::string &parent) {
    std::string base = parent;
    if (base.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        base = tmp && *tmp ? tmp : "/tmp";
    }
    std::filesystem::create_directories(base);
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string. If
    // it fails, path_ stays empty and the destructor removes nothing.
    std::string pattern = base + "/quillo-bench-XXXXXX";
    if (mkdtemp(pattern.data()))
        path_ = pattern;
}

WorkDir::~WorkDir() {
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    size_t i = 0;
    // Each 32-bit draw fills four bytes, lowest first, so the result doesn't depend on the host's
    // byte order. For size 6, one draw fills bytes 0 to 3 and two more fill bytes 4 and 5.
    for (; i + 4 <= size; i += 4) {
        uint32_t v = gen();
        out[i] = static_cast<char>(v);
        out[i + 1] = static_cast<char>(v >> 8);
        out[i + 2] = static_cast<char>(v >> 16);
        out[i + 3] = static_cast<char>(v >> 24);
    }
    for (; i < size; ++i) out[i] = static_cast<char>(gen());
    return out;
}

bool WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

int Spawn(const std::vector<std::string> &argv, int ioFd, const std::string &dir,
          const std::string &errPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (ioFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, ioFd, 0);
        posix_spawn_file_actions_adddup2(&actions, ioFd, 1);
    }
    if (!errPath.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char *> args;
    // The pointers borrow from argv's strings, which outlive the spawn call; the list must end in
    // a null pointer.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

namespace {

bool Reap(int pid, int options, ChildEnd &end) {
    int status = 0;
    rusage usage{};
    // With WNOHANG, wait4 returns 0 while the child still runs, so this yields false and leaves
    // `end` untouched.
    if (pid < 0 || wait4(pid, &status, options, &usage) != pid)
        return false;
    // A child killed by signal 9 gives 128 + 9 = 137.
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    end.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return true;
}

}  // namespace

ChildEnd Wait(int pid) {
    // Keeps the defaults, status -1 and zero CPU time, if Reap fails, as for the -1 of a failed
    // Spawn.
    ChildEnd end;
    Reap(pid, 0, end);
    return end;
}

bool Exited(int pid, ChildEnd &end) {
    return Reap(pid, WNOHANG, end);
}

double Seconds() {
    // The clock's starting point is arbitrary, so only differences between two calls mean
    // anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double CpuSeconds(int who) {
    rusage usage{};
    // RUSAGE_CHILDREN covers only children already waited for.
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string Format(double value, int decimals) {
    char buf[64];
    // snprintf cuts longer output to 63 characters plus the terminator.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string Percent(double share) {
    return Format(share * 100.0, 1) + " %";
}

const char *Met(bool met) {
    return met ? "met" : "**not met**";
}

std::string Table::Markdown() const {
    std::string out = "|";
    for (const std::string &h : header) out += " " + h + " |";
    out += "\n|";
    for (size_t i = 0; i < header.size(); ++i) out += " --- |";
    out += "\n";
    for (const auto &row : rows) {
        out += "|";
        for (const std::string &cell : row) out += " " + cell + " |";
        out += "\n";
    }
    return out;
}

void Emit(const std::string &path, const std::string &text) {
    if (path.empty()) {
        std::cout << text << std::flush;
        return;
    }
    // Append mode lets successive calls build up one report.
    std::ofstream out(path, std::ios::app);
    out << text;
}

}  // namespace bench
