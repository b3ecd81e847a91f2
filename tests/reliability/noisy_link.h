// noisy_link.h - a client and a server link context of the library joined by the line simulator:
// the server (COM1, on the simulator's device A) serves temporary directories as the handheld's
// drives, the client (COM2, device B) transfers files to and from them. Direction ab is what the
// server sends, ba what the client sends.
#ifndef RELIABILITY_NOISY_LINK_H
#define RELIABILITY_NOISY_LINK_H

#include <gtest/gtest.h>
#include <linesim/launcher.h>
#include <zemko.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "env_guard.h"
#include "rel_support.h"

namespace rel {

// A context block owned by a test, closed at the end if still open.
struct LinkBlock {
    alignas(8) unsigned char bytes[ZEMKO_CONTEXT_SIZE] = {};
    bool open = false;
    ZemkoContext *ctx() { return reinterpret_cast<ZemkoContext *>(bytes); }
    void Close() {
        if (open)
            ZemkoExit(ctx(), 0);
        open = false;
    }
    ~LinkBlock() { Close(); }
};

// Sets QUILLO_PORTS for the life of the object.
class PortsEnv : public quillotest::EnvGuard {
  public:
    explicit PortsEnv(const std::string &value) : EnvGuard("QUILLO_PORTS", value) {}
};

struct LinkOptions {
    std::vector<std::string> line;  // options of the simulator
    bool robust = true;
    int32_t divisor = 1;           // 115200 / divisor baud, as the library sets the port
    int32_t timeoutMs = 400;       // the libraries' per-read time-out (0: their default)
    int32_t serverTimeoutMs = -1;  // the server's, when it differs (-1: timeoutMs)
};

// Progress seen by the client: when the last report came, how many bytes were done.
struct ProgressWatch {
    static std::atomic<long> lastMs;
    static std::atomic<uint32_t> lastBytes;
    static std::chrono::steady_clock::time_point epoch;
    static void Reset() {
        epoch = std::chrono::steady_clock::now();
        lastMs = 0;
        lastBytes = 0;
    }
    static void Callback(ZemkoContext *, int32_t kind, int32_t, uint32_t bytes, const char *) {
        lastMs = MsSince(epoch);
        if (kind == ZemkoProgStep)
            lastBytes = bytes;
    }
};
inline std::atomic<long> ProgressWatch::lastMs{0};
inline std::atomic<uint32_t> ProgressWatch::lastBytes{0};
inline std::chrono::steady_clock::time_point ProgressWatch::epoch;

// RELIABILITY_TRACE=1 prints every status text of both ends to stderr (for a failure's story).
inline void TraceText(ZemkoContext *ctx, int32_t kind, const char *text, int32_t length) {
    static const auto epoch = std::chrono::steady_clock::now();
    std::fprintf(stderr, "%6ld [%p %04x] %.*s\n", MsSince(epoch), static_cast<void *>(ctx),
                 static_cast<unsigned>(kind), static_cast<int>(length), text ? text : "");
}
inline ZemkoStatusCb TraceCallback() {
    return std::getenv("RELIABILITY_TRACE") ? TraceText : nullptr;
}
inline int32_t TraceFlags() {
    return std::getenv("RELIABILITY_TRACE") ? 0x0001 | 0x1000 | 0x2000 | 0x4000 | 0x0200 : 0;
}

class NoisyLink {
  public:
    explicit NoisyLink(const LinkOptions &options)
        : options_(options),
          sim_(WithTrace(options.line)),
          ports_(sim_.running() ? "COM1=" + sim_.deviceA() + ";COM2=" + sim_.deviceB() : std::string()) {
        fs::create_directories(card());
        fs::create_directories(local());
        if (!sim_.running()) {
            ADD_FAILURE() << "line simulator did not start: " << sim_.firstLine();
            return;
        }
        const int32_t serverTimeout =
            options.serverTimeoutMs >= 0 ? options.serverTimeoutMs : options.timeoutMs;
        const int32_t server =
            ZemkoInit(serverBlock_.ctx(), 1, options.divisor, serverTimeout, TraceCallback(), TraceFlags());
        EXPECT_EQ(server, ZemkoOk);
        serverBlock_.open = server == ZemkoOk;
        char why[256] = {};
        const std::string roots = "C=" + card().string();
        EXPECT_EQ(ZemkoServeRoots(serverBlock_.ctx(), roots.c_str(), why, sizeof why), ZemkoOk) << why;
        const int32_t client = ZemkoInit(clientBlock_.ctx(), 2, options.divisor, options.timeoutMs,
                                         TraceCallback(), TraceFlags());
        EXPECT_EQ(client, ZemkoOk);
        clientBlock_.open = client == ZemkoOk;
        if (!options.robust)
            ZemkoDisableRobust(clientBlock_.ctx(), 1);
    }
    ~NoisyLink() {
        clientBlock_.Close();
        serverBlock_.Close();
    }
    bool ready() { return serverBlock_.open && clientBlock_.open; }
    ZemkoContext *client() { return clientBlock_.ctx(); }
    ZemkoContext *server() { return serverBlock_.ctx(); }
    linesim::LinesimProcess &sim() { return sim_; }
    // Ends the server's session, so that whatever it was still receiving has been settled.
    void StopServer() { serverBlock_.Close(); }
    void StopClient() { clientBlock_.Close(); }
    fs::path card() const { return dirs_ / "card"; }
    fs::path local() const { return dirs_ / "local"; }
    const LinkOptions &options() const { return options_; }

  private:
    // RELIABILITY_LINE_TRACE=FILE keeps the simulator's trace of the last line made.
    static std::vector<std::string> WithTrace(std::vector<std::string> line) {
        if (const char *trace = std::getenv("RELIABILITY_LINE_TRACE")) {
            line.push_back("--trace");
            line.push_back(trace);
        }
        return line;
    }
    LinkOptions options_;
    TempDir dirs_;
    linesim::LinesimProcess sim_;
    PortsEnv ports_;
    LinkBlock serverBlock_, clientBlock_;
};

}  // namespace rel

#endif  // RELIABILITY_NOISY_LINK_H
