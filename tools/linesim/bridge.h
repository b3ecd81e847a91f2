// The simulator's one event loop: moves bytes from each pseudo-terminal's master into its
// direction of the line and from the line to the other master when they are due. It sleeps in
// ppoll(2) until a master is readable or writable, a peer opens or closes a device, a signal
// arrives, or the next byte is due.
#pragma once

#include "line.h"
#include "options.h"
#include "pty_end.h"

#include <cstdint>
#include <optional>

namespace linesim {

class Bridge {
  public:
    // signalFd: a signalfd(2) for SIGINT, SIGTERM, SIGHUP (end), SIGUSR1 (cut), SIGUSR2 (restore).
    // stdinFd: watched for end of file, or -1.
    // trace: where faults, cuts and deliveries are logged (may log nowhere).
    Bridge(const Config &config, PtyEnd &a, PtyEnd &b, int signalFd, int stdinFd, Trace &trace);

    // Runs until an ending signal arrives. Throws std::system_error on a failure of the system.
    void run();

    const Line &ab() const { return ab_; }
    const Line &ba() const { return ba_; }

  private:
    struct Direction {
        Line &line;
        int from;              // master the writer's bytes come out of
        int to;                // master the reader's bytes go into
        bool blocked = false;  // the reader's side is full; wait until it is writable
    };

    void take(Direction &d, Clock::time_point now);
    void deliver(Direction &d, Clock::time_point now);
    bool handleSignals();  // false once an ending signal came
    bool stdinOpen();      // false at end of file

    PtyEnd &a_;
    PtyEnd &b_;
    Clock::time_point epoch_;
    Line ab_, ba_;
    Direction dirAb_, dirBa_;
    std::optional<std::uint64_t> totalRemaining_;
    int signalFd_;
    int stdinFd_;
    Trace &trace_;
};

}  // namespace linesim
