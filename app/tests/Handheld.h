// An emulated handheld for the application's tests: the link library's own server side serving
// test directories as the handheld's drives, at the far end of a cable thread that joins two
// pseudo-terminals. The engine opens the near end as COM2, found through QUILLO_PORTS.
#pragma once

#include <zemko.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace handheld {

constexpr int kHandheldPort = 2;  // the application reaches the handheld on COM2
constexpr int kServerPort = 9;    // the emulator's own end of the cable

struct Pty {
    int master = -1;
    int slave = -1;  // kept open so that the master never reads as hung up
    std::string path;

    bool Open() {
        termios raw{};
        cfmakeraw(&raw);
        char name[256] = {};
        if (openpty(&master, &slave, name, &raw, nullptr) != 0) return false;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        path = name;
        return true;
    }
    void Close() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
        master = slave = -1;
    }
};

// Carries bytes between the two masters until stopped.
class Cable {
public:
    Cable() = default;
    Cable(const Cable &) = delete;
    Cable &operator=(const Cable &) = delete;
    ~Cable() {
        Unplug();
        far_.Close();
        if (stopFd_ >= 0) ::close(stopFd_);
    }
    bool Plug() {
        stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0 || !near_.Open() || !far_.Open()) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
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
            fds[1].events = static_cast<short>((there.pending.empty() ? POLLIN : 0) | (back.pending.empty() ? 0 : POLLOUT));
            fds[2].events = static_cast<short>((back.pending.empty() ? POLLIN : 0) | (there.pending.empty() ? 0 : POLLOUT));
            if (poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents & POLLIN) return;
            Carry(there);
            Carry(back);
        }
    }
    static void Carry(Direction &d) {
        if (d.pending.empty()) {
            char buffer[4096];
            ssize_t n = read(d.from, buffer, sizeof buffer);
            if (n > 0) d.pending.assign(buffer, static_cast<size_t>(n));
        }
        if (!d.pending.empty()) {
            ssize_t n = write(d.to, d.pending.data(), d.pending.size());
            if (n > 0) d.pending.erase(0, static_cast<size_t>(n));
        }
    }

    Pty near_, far_;
    int stopFd_ = -1;
    std::thread thread_;
};

// The handheld: serves `roots` ("B=/dir;C=/dir") as its drives.
class Emulated {
public:
    explicit Emulated(std::string roots) : roots_(std::move(roots)) {}
    Emulated(const Emulated &) = delete;
    Emulated &operator=(const Emulated &) = delete;
    ~Emulated() { Stop(); }

    // Starts serving and maps COM2 to the handheld (the other ports to nothing); false on failure
    // with error set.
    bool Start(std::string *error) {
        if (!cable_.Plug()) return Fail(error, "cannot open pseudo-terminals");
        std::string map;
        for (int n = 1; n <= 9; ++n) {
            const std::string dev = n == kHandheldPort ? cable_.NearPath()
                                    : n == kServerPort ? cable_.FarPath()
                                                       : "/nonexistent/tty" + std::to_string(n);
            map += "COM" + std::to_string(n) + "=" + dev + (n < 9 ? ";" : "");
        }
        setenv("QUILLO_PORTS", map.c_str(), 1);
        if (ZemkoInit(Server(), kServerPort, 12, 0, nullptr, 0) != ZemkoOk) return Fail(error, "ZemkoInit failed");
        running_ = true;
        char text[256] = {};
        if (ZemkoServeRoots(Server(), roots_.c_str(), text, sizeof text) != 0) return Fail(error, text);
        // Like the handheld's transfer application: an exit command only ends the session.
        ZemkoDisableRemoteEx(Server(), 1);
        return true;
    }
    // The line breaks.
    void Unplug() { cable_.Unplug(); }
    void Stop() {
        cable_.Unplug();
        if (running_) ZemkoExit(Server(), 0);
        running_ = false;
        unsetenv("QUILLO_PORTS");
    }

private:
    static bool Fail(std::string *error, const std::string &text) {
        if (error) *error = text;
        return false;
    }
    ZemkoContext *Server() { return reinterpret_cast<ZemkoContext *>(block_); }

    alignas(64) unsigned char block_[ZEMKO_CONTEXT_SIZE] = {};
    std::string roots_;
    Cable cable_;
    bool running_ = false;
};

}  // namespace handheld
