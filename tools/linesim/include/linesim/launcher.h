// Starts the line simulator as a child process for tests and benchmarks of other modules:
//
//     linesim::LinesimProcess line({"--baud", "9600"});
//     ASSERT_TRUE(line.running()) << line.firstLine();
//     open(line.deviceA().c_str(), ...);   // one peer
//     open(line.deviceB().c_str(), ...);   // the other
//
// The child ends when the object is destroyed, and also when the process that started it dies
// (it watches its standard input, a pipe whose other end only this process holds).
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace linesim {

class LinesimProcess {
  public:
    // Starts the simulator built with this project, or `binary`, with these options; waits up to
    // five seconds for its line of device paths.
    explicit LinesimProcess(const std::vector<std::string> &args, std::string binary = {});
    ~LinesimProcess();
    LinesimProcess(const LinesimProcess &) = delete;
    LinesimProcess &operator=(const LinesimProcess &) = delete;

    // True once the simulator has named both devices.
    bool running() const { return !deviceA_.empty() && !deviceB_.empty() && !exited_; }
    const std::string &deviceA() const { return deviceA_; }
    const std::string &deviceB() const { return deviceB_; }
    // What the simulator printed first (for a failure message when it did not start).
    const std::string &firstLine() const { return firstLine_; }

    // SIGUSR1 cuts the line, SIGUSR2 restores it.
    void signal(int sig) const;

    // Sends sig, waits up to five seconds and returns the exit status (128 + signal number when
    // killed by a signal), or -1 when it had to be killed. Later calls return the same status.
    int stop(int sig);

  private:
    pid_t pid_ = -1;
    int stdinPipe_ = -1;  // write end; closing it ends the simulator
    bool exited_ = false;
    int status_ = -1;
    std::string firstLine_, deviceA_, deviceB_;
};

}  // namespace linesim
