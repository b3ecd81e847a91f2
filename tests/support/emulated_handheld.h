// emulated_handheld.h - an emulated handheld for tests above the link library: the library's own
// server side serving test directories as the handheld's drives, at the far end of a cable thread
// that joins two pseudo-terminals. The code under test opens the near end as COM2, found through
// QUILLO_PORTS as a real serial port would be.
#ifndef QUILLO_TESTS_EMULATED_HANDHELD_H
#define QUILLO_TESTS_EMULATED_HANDHELD_H

#include <zemko.h>

#include "env_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillotest {

constexpr int kHandheldPort = 2;  // the code under test reaches the handheld on COM2
constexpr int kServerPort = 9;    // the emulator's own end of the cable

// A raw pseudo-terminal; the slave is opened by its path.
struct Pty {
    int master = -1;
    int slave = -1;  // kept open so that the master never reads as hung up while no link has it
    std::string path;

    bool Open() {
        termios raw{};
        cfmakeraw(&raw);
        char name[256] = {};
        if (openpty(&master, &slave, name, &raw, nullptr) != 0)
            return false;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        path = name;
        return true;
    }
    void Close() {
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
        master = slave = -1;
    }
};

// Two pseudo-terminals whose masters a thread joins, so that each side opens a slave by its path.
class Cable {
  public:
    Cable() = default;
    Cable(const Cable &) = delete;
    Cable &operator=(const Cable &) = delete;
    ~Cable() {
        Unplug();
        far_.Close();
        if (stopFd_ >= 0)
            ::close(stopFd_);
    }

    bool Plug() {
        stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0 || !near_.Open() || !far_.Open())
            return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    // The near end hangs up, as when the emulator's process ends.
    void Unplug() {
        if (thread_.joinable()) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
            thread_.join();
        }
        near_.Close();
    }
    const std::string &NearPath() const { return near_.path; }
    const std::string &FarPath() const { return far_.path; }

  private:
    struct Direction {
        int from;
        int to;
        std::string pending;
    };

    void Run() {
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
            Carry(there);
            Carry(back);
        }
    }
    static void Carry(Direction &d) {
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

// The independent peer (tests/peer/quillo_peer.py) as the handheld, when QUILLO_TEST_PEER names
// it: a suite then runs against a server side that shares no code with the link library. It ends
// when its standard input closes.
class PeerHandheldProcess {
  public:
    ~PeerHandheldProcess() { Stop(); }
    // roots as for ZemkoServeRoots: "X=/dir" entries and "free=BYTES", separated by ';'.
    bool Start(const std::string &script, const std::string &device, const std::string &roots) {
        std::vector<std::string> argv{script, "handheld", "--device", device};
        size_t start = 0;
        while (start <= roots.size()) {
            size_t end = roots.find(';', start);
            if (end == std::string::npos)
                end = roots.size();
            const std::string item = roots.substr(start, end - start);
            if (item.rfind("free=", 0) == 0) {
                argv.insert(argv.end(), {"--free", item.substr(5)});
            } else if (!item.empty()) {
                argv.insert(argv.end(), {"-d", item});
            }
            start = end + 1;
        }
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        if (pid_ < 0) {
            close(out[0]);
            return false;
        }
        // It says READY once it listens.
        std::string said;
        pollfd p{out[0], POLLIN, 0};
        while (said.find("READY\n") == std::string::npos && poll(&p, 1, 10000) > 0) {
            char chunk[128];
            ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            said.append(chunk, static_cast<size_t>(n));
        }
        close(out[0]);
        return said.find("READY\n") != std::string::npos;
    }
    void Stop() {
        if (input_ >= 0)
            close(input_);
        input_ = -1;
        if (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, 0) != pid_)
                kill(pid_, SIGKILL);
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// The handheld: serves roots ("B=/dir;C=/dir", with the server's options) as its drives. Start maps
// COM2 to it; Stop gives QUILLO_PORTS back the value it had before. With QUILLO_TEST_PEER set, the
// independent peer plays it (EndSession is then not available).
class EmulatedHandheld {
  public:
    // onStatus and flags go to the server context's ZemkoInit (ZemkoInitEndNotes for session ends).
    explicit EmulatedHandheld(std::string roots, ZemkoStatusCb onStatus = nullptr, int32_t flags = 0)
        : roots_(std::move(roots)), onStatus_(onStatus), flags_(flags) {}
    EmulatedHandheld(const EmulatedHandheld &) = delete;
    EmulatedHandheld &operator=(const EmulatedHandheld &) = delete;
    ~EmulatedHandheld() { Stop(); }

    // Starts serving; false on failure with error set.
    bool Start(std::string *error) {
        if (!cable_.Plug())
            return Fail(error, "cannot open pseudo-terminals");
        // QUILLO_PORTS gets back the value it had before at Stop.
        if (!ports_)
            ports_.emplace("QUILLO_PORTS", std::nullopt);
        MapPorts({{kHandheldPort, cable_.NearPath()}, {kServerPort, cable_.FarPath()}});
        if (const char *script = std::getenv("QUILLO_TEST_PEER"); script && *script) {
            peer_.Stop();
            if (!peer_.Start(script, cable_.FarPath(), roots_))
                return Fail(error, "the peer did not start");
            return true;
        }
        if (!running_)
            std::memset(block_, 0, sizeof block_);
        if (ZemkoInit(Server(), kServerPort, 12, 0, onStatus_, flags_) != ZemkoOk)
            return Fail(error, "ZemkoInit failed");
        running_ = true;
        char text[256] = {};
        if (ZemkoServeRoots(Server(), roots_.c_str(), text, sizeof text) != 0)
            return Fail(error, text);
        // Like the handheld's transfer application: an exit command only ends the session.
        ZemkoDisableRemoteEx(Server(), 1);
        return true;
    }
    // The handheld ends the session, as its transfer application does when its user leaves it; it
    // goes on waiting for the next session.
    bool EndSession() {
        return running_ && ZemkoDirect(Server(),
                                       "\x1b"
                                       "EX",
                                       3) == ZemkoOk;
    }
    // The line breaks.
    void Unplug() { cable_.Unplug(); }
    void Stop() {
        cable_.Unplug();
        peer_.Stop();
        if (running_)
            ZemkoExit(Server(), 0);
        running_ = false;
        ports_.reset();
    }
    // The device path the code under test opens as COM2.
    const std::string &Port() const { return cable_.NearPath(); }

  private:
    static bool Fail(std::string *error, const std::string &text) {
        if (error)
            *error = text;
        return false;
    }
    ZemkoContext *Server() { return reinterpret_cast<ZemkoContext *>(block_); }

    alignas(64) unsigned char block_[ZEMKO_CONTEXT_SIZE] = {};
    std::string roots_;
    ZemkoStatusCb onStatus_;
    int32_t flags_;
    Cable cable_;
    PeerHandheldProcess peer_;
    bool running_ = false;
    std::optional<quillotest::EnvGuard> ports_;
};

}  // namespace quillotest

#endif  // QUILLO_TESTS_EMULATED_HANDHELD_H
