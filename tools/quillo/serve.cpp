// serve.cpp - `quillo serve`: an emulated handheld.
//
// Runs the link library's server side on a serial device, or on a new pseudo-terminal whose slave
// the peer opens as its port, and serves directories as the handheld's drives (main memory and
// card). The session ends on the peer's exit command (unless --keep) or on SIGINT/SIGTERM.
#include "serve.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serial_check.h"
#include "zemko.h"

namespace {

struct ServeOptions {
    std::string device;               // COMn or a device path; empty: a new pseudo-terminal
    std::vector<std::string> drives;  // "X=/dir"
    std::optional<uint64_t> freeBytes;
    bool log = false;
    bool keep = false;
    bool noRobust = false;
    uint32_t baud = 9600;
    int timeoutMs = 3000;
};

// Output kinds of the status callback and the channel mask bits asked for.
constexpr int32_t kKindSessionEnded = 2;
constexpr int32_t kKindEcho = 0x0100;
constexpr int32_t kMaskLog = 0x0100 | 0x1000 | 0x2000;
constexpr int32_t kWantTexts = 0x0001;
constexpr int32_t kWantSessionEnd = 0x0002;

// The session-ended note arrives on the library's reader thread; it wakes the main loop through a
// pipe (write is safe from any thread).
int gEndPipe[2] = {-1, -1};
std::mutex gLogLock;
bool gLogLineOpen = false;

void LogText(int32_t kind, const char *text, int32_t length) {
    std::lock_guard<std::mutex> lock(gLogLock);
    if (kind == kKindEcho) {
        // Command bytes come one by one; an ESC starts a new command line.
        for (int32_t i = 0; i < length; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '\n' || c == '\r') {
                continue;  // line ends of texts and of the robust negotiation
            }
            if (c == 0x1B) {
                std::fputs(gLogLineOpen ? "\n<esc>" : "<esc>", stderr);
                gLogLineOpen = true;
            } else if (std::isprint(c)) {
                std::fputc(c, stderr);
            } else {
                std::fprintf(stderr, "\\x%02X", c);
            }
        }
        if (length > 1) {
            std::fputc(' ', stderr);  // an argument text
        }
        return;
    }
    std::string line(text, static_cast<size_t>(length));
    while (!line.empty() && (line[0] == '\n' || line[0] == '\r')) {
        line.erase(0, 1);
    }
    if (line.empty()) {
        return;
    }
    std::fprintf(stderr, "%s  %s\n", gLogLineOpen ? "\n" : "", line.c_str());
    gLogLineOpen = false;
}

bool gLogWanted = false;

void OnStatus(ZemkoContext *, int32_t kind, const char *text, int32_t length) {
    if (kind == kKindSessionEnded) {
        char one = 1;
        [[maybe_unused]] ssize_t n = write(gEndPipe[1], &one, 1);
        return;
    }
    if (gLogWanted && text != nullptr && length > 0) {
        LogText(kind, text, length);
    }
}

// Port number for ZemkoInit: COMn is taken as named; a device path is mapped to COM1 for this
// process through QUILLO_PORTS.
std::optional<int> PortFor(const std::string &device, std::string *error) {
    if (device.size() == 4 && (device.compare(0, 3, "COM") == 0 || device.compare(0, 3, "com") == 0) &&
        device[3] >= '1' && device[3] <= '9') {
        return device[3] - '0';
    }
    if (device.empty() || device[0] != '/') {
        *error = "device '" + device + "' is neither COM1..COM9 nor a device path";
        return std::nullopt;
    }
    if (access(device.c_str(), R_OK | W_OK) != 0) {
        if (errno == EACCES) {
            // The same advice as the other commands give: the group only where it is the serial one.
            const quillo::SerialFinding finding = quillo::PermissionFinding(device, device);
            *error = finding.text + ": " + finding.fix;
        } else {
            *error = "cannot open " + device + ": " + std::strerror(errno);
        }
        return std::nullopt;
    }
    setenv("QUILLO_PORTS", ("COM1=" + device).c_str(), 1);
    return 1;
}

// A pseudo-terminal pair in raw mode; both ends stay open here, so that neither side hangs up
// while the other is closed.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slavePath;
    ~Pty() {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
};

bool OpenPty(Pty &pty, std::string *error) {
    termios raw{};
    cfmakeraw(&raw);
    char name[256] = {};
    if (openpty(&pty.master, &pty.slave, name, &raw, nullptr) != 0) {
        *error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    pty.slavePath = name;
    return true;
}

// The library opens serial devices by path, and a pseudo-terminal's master has none: the server
// takes the slave of one pair, the peer the slave of another, and this relay joins the masters.
class Relay {
  public:
    Relay(int a, int b) : a_(a), b_(b) {
        if (pipe2(stop_, O_CLOEXEC) == 0)
            thread_ = std::thread([this] { Run(); });
    }
    ~Relay() {
        if (thread_.joinable()) {
            char one = 1;
            [[maybe_unused]] ssize_t n = write(stop_[1], &one, 1);
            thread_.join();
        }
        for (int fd : stop_)
            if (fd >= 0)
                close(fd);
    }

  private:
    void Run() {
        for (;;) {
            pollfd fds[3] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 3, 200) < 0 && errno != EINTR)
                return;
            if (fds[2].revents & POLLIN)
                return;
            if (fds[0].revents & POLLIN)
                Copy(a_, b_);
            if (fds[1].revents & POLLIN)
                Copy(b_, a_);
        }
    }
    void Copy(int from, int to) {
        char buffer[4096];
        ssize_t n = read(from, buffer, sizeof buffer);
        for (ssize_t at = 0; n > 0 && at < n;) {
            ssize_t w = write(to, buffer + at, static_cast<size_t>(n - at));
            if (w > 0) {
                at += w;
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            } else {
                pollfd out{to, POLLOUT, 0};
                poll(&out, 1, 50);
            }
        }
    }
    int a_, b_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

std::string RootList(const ServeOptions &options) {
    std::string roots;
    for (const std::string &drive : options.drives) {
        if (!roots.empty()) {
            roots += ';';
        }
        roots += drive;
    }
    if (options.freeBytes) {
        roots += (roots.empty() ? "" : ";") + std::string("free=") + std::to_string(*options.freeBytes);
    }
    return roots;
}

const char *InitErrorText(int32_t code) {
    switch (code) {
        case 2:
            return "the reader thread could not be started";
        case 3:
            return "the port could not be opened, or its line settings were refused";
        case 5:
            return "the port is already open";
        case 6:
            return "the port is held by another program";
        case 15:
            return "an argument is out of range";
        default:
            return "the link could not be opened";
    }
}

int RunServe(const ServeOptions &options) {
    if (115200 % options.baud != 0 || 115200 / options.baud > 384) {
        std::fprintf(stderr, "quillo serve: %u baud is not 115200 divided by 1..384\n", options.baud);
        return 2;
    }
    int32_t divisor = static_cast<int32_t>(115200 / options.baud);
    std::string error;

    // The link's reader thread inherits the signal mask: block the ending signals everywhere and
    // take them through a signalfd here.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    int signals = signalfd(-1, &ending, SFD_CLOEXEC);
    if (signals < 0 || pipe2(gEndPipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "quillo serve: %s\n", std::strerror(errno));
        return 1;
    }

    Pty serverSide, peerSide;
    std::unique_ptr<Relay> relay;
    std::optional<int> port;
    if (options.device.empty()) {
        if (!OpenPty(serverSide, &error) || !OpenPty(peerSide, &error)) {
            std::fprintf(stderr, "quillo serve: %s\n", error.c_str());
            return 1;
        }
        setenv("QUILLO_PORTS", ("COM1=" + serverSide.slavePath).c_str(), 1);
        relay = std::make_unique<Relay>(serverSide.master, peerSide.master);
        port = 1;
    } else {
        port = PortFor(options.device, &error);
        if (!port) {
            std::fprintf(stderr, "quillo serve: %s\n", error.c_str());
            return 2;
        }
    }

    // Static: after the peer's exit command the library's reader thread finishes clearing the block
    // on its own, possibly while this function returns.
    alignas(8) static unsigned char block[ZEMKO_CONTEXT_SIZE];
    auto *ctx = reinterpret_cast<ZemkoContext *>(block);
    gLogWanted = options.log;
    int32_t flags = kWantTexts | kWantSessionEnd | (options.log ? kMaskLog : 0);
    int32_t code = ZemkoInit(ctx, *port, divisor, options.timeoutMs, OnStatus, flags);
    if (code != 0) {
        std::fprintf(stderr, "quillo serve: cannot serve on %s: %s (code %d)\n",
                     options.device.empty() ? peerSide.slavePath.c_str() : options.device.c_str(),
                     InitErrorText(code), code);
        // What the checks of the port find, with their fixes (permission, holders, line settings).
        if (!options.device.empty())
            for (const quillo::SerialFinding &finding : quillo::CheckSerialPort(*port))
                std::fprintf(stderr, "quillo serve: %s: %s\n", finding.text.c_str(), finding.fix.c_str());
        return 1;
    }
    std::string roots = RootList(options);
    char rootError[256] = {};
    int32_t rootsCode = 0;
    for (int attempt = 0; !roots.empty() && attempt < 50; ++attempt) {
        rootsCode = ZemkoServeRoots(ctx, roots.c_str(), rootError, sizeof rootError);
        if (rootsCode != ZemkoErrBusy)
            break;
        usleep(20000);  // the reader is serving a command of an early peer
    }
    if (rootsCode != 0) {
        std::fprintf(stderr, "quillo serve: %s\n",
                     rootError[0] ? rootError : "the link stayed busy; no drives set");
        ZemkoExit(ctx, 0);
        return 2;
    }
    ZemkoDisableRemoteEx(ctx, options.keep ? 1 : 0);
    if (options.noRobust) {
        ZemkoDisableRobust(ctx, 1);
    }
    std::printf("Serving on %s\n",
                options.device.empty() ? peerSide.slavePath.c_str() : options.device.c_str());
    std::fflush(stdout);

    // Wait for the peer's exit command (the session-ended note) or an ending signal.
    pollfd waits[2] = {{signals, POLLIN, 0}, {gEndPipe[0], POLLIN, 0}};
    bool peerEnded = false;
    while (true) {
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (waits[1].revents & POLLIN) {
            char drained[64];
            [[maybe_unused]] ssize_t n = read(gEndPipe[0], drained, sizeof drained);
            if (!options.keep) {
                peerEnded = true;
                break;
            }
            if (options.log) {
                LogText(0x1000, "Session reset by the peer; still serving.", 41);
            }
        }
        if (waits[0].revents & POLLIN) {
            break;
        }
    }
    // After the peer's exit command the library has closed the session itself.
    if (!peerEnded) {
        ZemkoExit(ctx, 0);
    }
    close(signals);
    close(gEndPipe[0]);
    close(gEndPipe[1]);
    return 0;
}

}  // namespace

void AddServeCommand(CLI::App &app) {
    auto options = std::make_shared<ServeOptions>();
    CLI::App *serve =
        app.add_subcommand("serve", "Emulate a handheld: serve directories as its drives on a serial line");
    serve->add_option(
        "device", options->device,
        "COM1..COM9 or a device path; without it a new pseudo-terminal is made and its path printed");
    serve
        ->add_option("-d,--drive", options->drives,
                     "a drive of the handheld, LETTER=DIR (repeatable; default: C=.)")
        // One value per -d, so that the device may follow the options.
        ->allow_extra_args(false)
        ->check([](const std::string &value) -> std::string {
            if (value.size() < 3 || !std::isalpha(static_cast<unsigned char>(value[0])) || value[1] != '=') {
                return "a drive is LETTER=DIR, for example C=/tmp/card";
            }
            return "";
        });
    serve
        ->add_option("--free", options->freeBytes,
                     "report this free space and refuse writes beyond it (bytes)")
        ->check(CLI::Range(static_cast<uint64_t>(0), static_cast<uint64_t>(UINT32_MAX)));
    serve->add_flag("--log", options->log, "log the commands served to standard error");
    serve->add_flag("--keep", options->keep, "keep serving after the peer's exit command");
    serve->add_flag("--no-robust", options->noRobust, "refuse robust mode");
    serve->add_option("--baud", options->baud, "line rate (115200 divided by 1..384)")->capture_default_str();
    serve->add_option("--timeout", options->timeoutMs, "per-read time-out in milliseconds")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    serve->callback([options]() {
        int code = RunServe(*options);
        if (code != 0) {
            throw CLI::RuntimeError(code);  // the message is printed already
        }
    });
}
