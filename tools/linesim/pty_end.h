// One end of the simulator: a pseudo-terminal pair whose slave is the device a peer opens as its
// serial port, and whose master the simulator reads and writes.
#pragma once

#include <string>

namespace linesim {

class PtyEnd {
public:
    // Opens a pair in raw mode with a non-blocking master. Throws std::system_error on failure.
    PtyEnd();
    ~PtyEnd();
    PtyEnd(const PtyEnd&) = delete;
    PtyEnd& operator=(const PtyEnd&) = delete;

    int master() const { return master_; }
    const std::string& devicePath() const { return path_; }

private:
    int master_ = -1;
    // Held open for the simulator's lifetime: while any slave descriptor is open, a peer closing
    // its own does not hang up the master (POLLHUP, EIO on read).
    int slave_ = -1;
    std::string path_;
};

}  // namespace linesim
