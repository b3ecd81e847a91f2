// remote_handheld.h - an emulated handheld for the remote-target tests: the link library's own
// server side serving test directories as the handheld's drives, at the far end of a cable thread
// that joins two pseudo-terminals. The engine opens the near end as its COM port, found through
// QUILLO_PORTS as a real serial port would be.
#ifndef ENGINE_TESTS_REMOTE_HANDHELD_H
#define ENGINE_TESTS_REMOTE_HANDHELD_H

#include <zemko.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace remote_test {

constexpr int kHandheldPort = 2;  // the engine reaches the handheld on COM2
constexpr int kServerPort = 9;    // the emulator's own end of the cable

// ---------------------------------------------------------------------------------------------
// The line: two pseudo-terminals whose masters a cable thread joins, so that the engine and the
// emulator each open a slave by its path.

struct Pty {
    int master = -1;
    int slave = -1;  // kept open so that the master never reads as hung up while no link has it
    std::string path;

    bool open() {
        termios raw{};
        cfmakeraw(&raw);
        char name[256] = {};
        if (openpty(&master, &slave, name, &raw, nullptr) != 0)
            return false;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        path = name;
        return true;
    }
    void close() {
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
        master = slave = -1;
    }
};

class Cable {
  public:
    Cable() = default;
    Cable(const Cable &) = delete;
    Cable &operator=(const Cable &) = delete;
    ~Cable() {
        unplug();
        far_.close();
        if (stopFd_ >= 0)
            ::close(stopFd_);
    }

    bool plug() {
        stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0 || !near_.open() || !far_.open())
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    // The engine's end hangs up, as when the emulator's process ends.
    void unplug() {
        if (thread_.joinable()) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
            thread_.join();
        }
        near_.close();
    }
    const std::string &nearPath() const { return near_.path; }
    const std::string &farPath() const { return far_.path; }

  private:
    struct Direction {
        int from;
        int to;
        std::string pending;
    };

    void run() {
        Direction there{near_.master, far_.master, {}};
        Direction back{far_.master, near_.master, {}};
        for (;;) {
            pollfd fds[3] = {{stopFd_, POLLIN, 0}, {near_.master, 0, 0}, {far_.master, 0, 0}};
            fds[1].events = static_cast<short>((there.pending.empty() ? POLLIN : 0) |
                                               (back.pending.empty() ? 0 : POLLOUT));
            fds[2].events = static_cast<short>((back.pending.empty() ? POLLIN : 0) |
                                               (there.pending.empty() ? 0 : POLLOUT));
            if (poll(fds, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[0].revents & POLLIN)
                return;
            carry(there);
            carry(back);
        }
    }
    static void carry(Direction &d) {
        if (d.pending.empty()) {
            char buffer[4096];
            ssize_t n = read(d.from, buffer, sizeof buffer);
            if (n > 0)
                d.pending.assign(buffer, static_cast<size_t>(n));
        }
        if (!d.pending.empty()) {
            ssize_t n = write(d.to, d.pending.data(), d.pending.size());
            if (n > 0)
                d.pending.erase(0, static_cast<size_t>(n));
        }
    }

    Pty near_, far_;
    int stopFd_ = -1;
    std::thread thread_;
};

// QUILLO_PORTS naming every COM port: the given ones, the others a device that does not exist, so
// that a port listing finds only what the test set up.
inline void MapPorts(const std::map<int, std::string> &ports) {
    std::string map;
    for (int n = 1; n <= 9; ++n) {
        auto it = ports.find(n);
        map += "COM" + std::to_string(n) + "=" +
               (it != ports.end() ? it->second : "/nonexistent/tty" + std::to_string(n));
        if (n < 9)
            map += ';';
    }
    setenv("QUILLO_PORTS", map.c_str(), 1);
}

// ---------------------------------------------------------------------------------------------
// The emulated handheld: a server context of the link library serving test directories as the
// handheld's drives, at the far end of the cable.

inline std::atomic<int> serverSessionEnds{0};

class EmulatedHandheld {
  public:
    explicit EmulatedHandheld(std::string roots) : roots_(std::move(roots)) {}
    EmulatedHandheld(const EmulatedHandheld &) = delete;
    EmulatedHandheld &operator=(const EmulatedHandheld &) = delete;
    ~EmulatedHandheld() { stop(); }

    bool start() {
        if (!cable_.plug())
            return false;
        MapPorts({{kHandheldPort, cable_.nearPath()}, {kServerPort, cable_.farPath()}});
        memset(block_, 0, sizeof block_);
        if (ZemkoInit(server(), kServerPort, 12, 0, OnStatus, ZemkoInitEndNotes) != ZemkoOk)
            return false;
        running_ = true;
        char error[256] = {};
        if (ZemkoServeRoots(server(), roots_.c_str(), error, sizeof error) != 0) {
            ADD_FAILURE() << error;
            return false;
        }
        // Like the handheld's transfer application: an exit command only ends the session.
        ZemkoDisableRemoteEx(server(), 1);
        return true;
    }
    // The handheld ends the session, as its transfer application does when its user leaves it; it
    // goes on waiting for the next session.
    bool endSession() {
        return running_ && ZemkoDirect(server(),
                                       "\x1b"
                                       "EX",
                                       3) == ZemkoOk;
    }
    // The emulator's end of the line hangs up, as when its process ends.
    void unplug() { cable_.unplug(); }
    void stop() {
        cable_.unplug();
        if (running_)
            ZemkoExit(server(), 0);
        running_ = false;
    }
    const std::string &port() const { return cable_.nearPath(); }

  private:
    static void OnStatus(ZemkoContext *, int32_t kind, const char *, int32_t) {
        if (kind == ZemkoOutSessionEnded)
            ++serverSessionEnds;
    }
    ZemkoContext *server() { return reinterpret_cast<ZemkoContext *>(block_); }

    alignas(64) unsigned char block_[ZEMKO_CONTEXT_SIZE] = {};
    std::string roots_;
    Cable cable_;
    bool running_ = false;
};

}  // namespace remote_test

#endif
