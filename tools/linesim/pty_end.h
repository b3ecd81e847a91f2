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
    PtyEnd(const PtyEnd &) = delete;
    PtyEnd &operator=(const PtyEnd &) = delete;

    int master() const { return master_; }
    const std::string &devicePath() const { return path_; }

    // Readable when peers have opened or closed the device; then call peerEvents().
    int watch() const { return watch_; }

    // Follows the peers' opens and closes. When the last peer has closed, the device is made
    // ready for the next one: input it left unread is dropped, its exclusive claim (TIOCEXCL,
    // which would outlive it since the simulator keeps the device open) is released, and raw
    // mode is set again.
    void peerEvents();

  private:
    void resetForNextPeer();

    int master_ = -1;
    int watch_ = -1;  // inotify on the device node
    int peersOpen_ = 0;
    // Held open for the simulator's lifetime: while any slave descriptor is open, a peer closing
    // its own does not hang up the master (POLLHUP, EIO on read).
    int slave_ = -1;
    std::string path_;
};

}  // namespace linesim
