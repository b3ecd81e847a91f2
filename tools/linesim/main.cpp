// linesim: a serial-line simulator for testing the link library over pseudo-terminals with
// pacing, delays, damaged bytes and cuts. Run with --help for the options.
#include "bridge.h"
#include "options.h"
#include "pty_end.h"
#include "stats.h"
#include "trace.h"

#include <sys/signalfd.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>

namespace {

// Signals are taken through a descriptor so that the event loop sees them in its ppoll.
int openSignalFd() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
    // Blocked signals stay pending until the descriptor is read; unblocked, their default action
    // would end the process before the counters are written.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

bool writeStats(const linesim::Config &config, const linesim::Bridge &bridge) {
    if (config.statsFile.empty()) {
        std::fputs(linesim::statsText(bridge.ab(), bridge.ba()).c_str(), stderr);
        return true;
    }
    std::ofstream out(config.statsFile, std::ios::trunc);
    out << linesim::statsJson(bridge.ab(), bridge.ba());
    // Closing before the test flushes the buffer, so a write that fails only then, for instance on
    // a full disk, still shows in the stream state.
    out.close();
    if (!out) {
        std::fprintf(stderr, "linesim: cannot write the counters to %s\n", config.statsFile.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int exitCode = 0;
    const auto config = linesim::parseCommandLine(argc, argv, exitCode);
    if (!config)
        return exitCode;
    // Writing to a pipe whose reader is gone now fails with an error instead of ending the
    // process; LinesimProcess closes its end of stdout after the first line.
    std::signal(SIGPIPE, SIG_IGN);
    // The signals are blocked before the device paths are printed, so a parent may send SIGUSR1 as
    // soon as it has read them.
    const int signalFd = openSignalFd();
    if (signalFd < 0) {
        std::fprintf(stderr, "linesim: cannot take signals: %s\n", std::strerror(errno));
        return 1;
    }
    std::FILE *traceFile = nullptr;
    if (!config->traceFile.empty() && (traceFile = std::fopen(config->traceFile.c_str(), "w")) == nullptr) {
        std::fprintf(stderr, "linesim: cannot write the trace to %s: %s\n", config->traceFile.c_str(),
                     std::strerror(errno));
        return 1;
    }
    linesim::Trace trace(traceFile, std::chrono::steady_clock::now());
    // Stays 1 when an exception leaves the block early, so 0 means that run returned and
    // writeStats succeeded.
    int status = 1;
    try {
        linesim::PtyEnd a, b;
        linesim::Bridge bridge(*config, a, b, signalFd, config->endOnStdinEof ? STDIN_FILENO : -1, trace);
        std::printf("A=%s B=%s\n", a.devicePath().c_str(), b.devicePath().c_str());
        // On a pipe stdout is fully buffered; without the flush a parent would wait for the paths
        // while run is already busy.
        std::fflush(stdout);
        bridge.run();
        status = writeStats(*config, bridge) ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "linesim: %s\n", e.what());
    }
    close(signalFd);
    if (traceFile != nullptr)
        std::fclose(traceFile);
    return status;
}
