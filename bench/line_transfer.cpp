// line_transfer.cpp - file transfer over the simulated serial line.
//
// Moves a file of random bytes between the link library's client context (ZemkoSend / ZemkoGet)
// and its server context, each on one end of linesim, in robust and in plain mode; and, as the
// baseline users have, with sz/rz over the same kind of line. Two tables:
//   - paced line (115200 and 9600 baud, 0/2/8 ms latency): payload rate as a share of the line's
//     byte rate and of the protocol's own ceiling (model below, also printed with the table);
//   - unthrottled pseudo-terminal line: throughput and CPU seconds per megabyte of both ends;
//   - one bare pseudo-terminal pair, no simulator: throughput against the stop-and-wait ceiling
//     measured on such a pair.
//
// Each measurement runs in a child process of its own (`--one ...`), so the port map in the
// environment and the library's reader threads never mix; paced runs run side by side, each on its
// own line, since they wait on the line rather than on the processor.
#include "report.h"

#include <linesim/launcher.h>
#include <zemko.h>

#include "context.h"  // the bare-pair run moves a client onto a pty master

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSeed = 20261218;
constexpr int32_t kTimeoutMs = 5000;

enum class Carrier { Robust, Plain, Zmodem };

const char *CarrierName(Carrier c) {
    switch (c) {
        case Carrier::Robust:
            return "robust";
        case Carrier::Plain:
            return "plain";
        case Carrier::Zmodem:
            return "zmodem";
    }
    return "?";
}

Carrier ParseCarrier(const std::string &s) {
    if (s == "robust")
        return Carrier::Robust;
    if (s == "plain")
        return Carrier::Plain;
    return Carrier::Zmodem;
}

struct Config {
    Carrier carrier = Carrier::Robust;
    bool send = true;   // client pushes (ZemkoSend); false: client fetches (ZemkoGet)
    uint32_t baud = 0;  // 0: unthrottled
    uint32_t latencyMs = 0;
    size_t size = 0;
    bool bare = false;  // one bare pseudo-terminal pair, no simulator (baud 0)
};

struct Result {
    bool ok = false;
    std::string error;
    double seconds = 0;
    double sessionSeconds = 0;  // sz/rz: until both ended (seconds: until the file was complete)
    double cpuSeconds = 0;      // both ends
    uint64_t forwardBytes = 0;  // on the line in the direction of the data
    uint64_t reverseBytes = 0;
};

// "bytes_in" of one direction from linesim's JSON counters.
uint64_t StatBytesIn(const std::string &json, const std::string &direction) {
    size_t at = json.find("\"" + direction + "\"");
    if (at == std::string::npos)
        return 0;
    at = json.find("\"bytes_in\":", at);
    if (at == std::string::npos)
        return 0;
    return std::strtoull(json.c_str() + at + 11, nullptr, 10);
}

std::vector<std::string> LineArgs(const Config &c, const std::string &stats) {
    std::vector<std::string> args{"--stats", stats};
    // For finding where time goes: linesim's trace of every delivered chunk.
    if (const char *trace = std::getenv("QUILLO_BENCH_TRACE"))
        args.insert(args.end(), {"--trace", trace});
    if (c.baud) {
        args.insert(args.end(), {"--baud", std::to_string(c.baud)});
        args.insert(args.end(), {"--latency-ms", std::to_string(c.latencyMs)});
    }
    return args;
}

// The file in `dir` whose name matches `name` without regard to case ("" when none).
std::string FindFile(const std::string &dir, const std::string &name) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec))
        if (strcasecmp(entry.path().filename().c_str(), name.c_str()) == 0)
            return entry.path().string();
    return {};
}

struct alignas(8) ContextBlock {
    unsigned char bytes[ZEMKO_CONTEXT_SIZE] = {};
    ZemkoContext *ctx() { return reinterpret_cast<ZemkoContext *>(bytes); }
};

// One pseudo-terminal pair: the library opens ports by their device path, which a pty master has
// none of, so the client is opened on a stand-in pty and moved onto the master while it holds the
// port (the reader thread waits on the descriptor it finds after the hold).
struct BarePair {
    int master = -1, slave = -1;  // the line: the server opens the slave by its path
    int standInMaster = -1, standInSlave = -1;
    std::string slavePath, standInPath;
    BarePair() {
        char name[128], other[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return;
        if (openpty(&standInMaster, &standInSlave, other, nullptr, nullptr) != 0)
            return;
        termios t{};
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);  // as the library opens its ports
        slavePath = name;
        standInPath = other;
    }
    ~BarePair() {
        for (int fd : {master, slave, standInMaster, standInSlave})
            if (fd >= 0)
                close(fd);
    }
    bool MoveOntoMaster(ZemkoContext *ctx) {
        if (!zemko::TakePort(ctx, ~0u))
            return false;
        zemko::SetEventMask(ctx, zemko::kEventNone);
        const int old = ctx->portFd;
        ctx->lineSaved = 0;
        ctx->portFd = master;
        master = -1;  // the context closes it now
        close(old);
        zemko::GivePort(ctx, ~0u);
        zemko::SetEventMask(ctx, zemko::kEventRxChar);
        return true;
    }
};

Result RunZemko(const Config &c, const std::string &workParent) {
    Result r;
    bench::WorkDir work(workParent);
    const std::string card = work / "card", local = work / "local";
    fs::create_directories(card);
    fs::create_directories(local);
    const std::string data = bench::RandomBytes(c.size, kSeed);
    bench::WriteFile((c.send ? local : card) + "/DATA.BIN", data);

    const std::string stats = work / "line.json";
    std::unique_ptr<linesim::LinesimProcess> line;
    std::unique_ptr<BarePair> pair;
    if (c.bare) {
        pair = std::make_unique<BarePair>();
        if (pair->slavePath.empty()) {
            r.error = "openpty failed";
            return r;
        }
        setenv("QUILLO_PORTS", ("COM1=" + pair->slavePath + ";COM2=" + pair->standInPath).c_str(), 1);
    } else {
        line = std::make_unique<linesim::LinesimProcess>(LineArgs(c, stats));
        if (!line->running()) {
            r.error = "linesim did not start: " + line->firstLine();
            return r;
        }
        // Server on COM1 = end A, client on COM2 = end B.
        setenv("QUILLO_PORTS", ("COM1=" + line->deviceA() + ";COM2=" + line->deviceB()).c_str(), 1);
    }
    ContextBlock server, client;
    if (ZemkoInit(server.ctx(), 1, -1, kTimeoutMs, nullptr, 0) != ZemkoOk ||
        ZemkoServeRoots(server.ctx(), ("C=" + card).c_str(), nullptr, 0) != ZemkoOk ||
        ZemkoInit(client.ctx(), 2, -1, kTimeoutMs, nullptr, 0) != ZemkoOk) {
        r.error = "ZemkoInit failed";
        return r;
    }
    if (pair && !pair->MoveOntoMaster(client.ctx())) {
        r.error = "the client could not be moved onto the pair";
        return r;
    }
    if (c.carrier == Carrier::Plain)
        ZemkoDisableRobust(client.ctx(), 1);

    const double cpu0 = bench::CpuSeconds(RUSAGE_SELF);
    const double t0 = bench::Seconds();
    int32_t rc = c.send ? ZemkoSend(client.ctx(), (local + "/DATA.BIN").c_str(), 0, nullptr, "DATA.BIN")
                        : ZemkoGet(client.ctx(), "DATA.BIN", 0, nullptr, (local + "/GOT.BIN").c_str());
    r.seconds = bench::Seconds() - t0;
    r.cpuSeconds = bench::CpuSeconds(RUSAGE_SELF) - cpu0;

    ZemkoExit(client.ctx(), 0);
    ZemkoExit(server.ctx(), 0);
    if (line) {
        line->stop(SIGTERM);
        const std::string json = bench::ReadFile(stats);
        // Data goes client (B) -> server (A) when sending.
        r.forwardBytes = StatBytesIn(json, c.send ? "ba" : "ab");
        r.reverseBytes = StatBytesIn(json, c.send ? "ab" : "ba");
    }

    const std::string got = c.send ? FindFile(card, "DATA.BIN") : local + "/GOT.BIN";
    if (rc != ZemkoXferDone)
        r.error = "transfer returned " + std::to_string(rc);
    else if (got.empty() || bench::ReadFile(got) != data)
        r.error = "file arrived damaged or not at all";
    else
        r.ok = true;
    return r;
}

// sz on end A sends to rz on end B.
Result RunZmodem(const Config &c, const std::string &workParent) {
    Result r;
    bench::WorkDir work(workParent);
    const std::string src = work / "src", dst = work / "dst";
    fs::create_directories(src);
    fs::create_directories(dst);
    const std::string data = bench::RandomBytes(c.size, kSeed);
    bench::WriteFile(src + "/DATA.BIN", data);

    const std::string stats = work / "line.json";
    linesim::LinesimProcess line(LineArgs(c, stats));
    if (!line.running()) {
        r.error = "linesim did not start: " + line.firstLine();
        return r;
    }
    int fdA = open(line.deviceA().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int fdB = open(line.deviceB().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fdA < 0 || fdB < 0) {
        r.error = "cannot open the line's devices";
        return r;
    }
    const double t0 = bench::Seconds();
    int rz = bench::Spawn({"rz", "-b", "-y", "-q"}, fdB, dst, work / "rz.log");
    int sz = bench::Spawn({"sz", "-b", "-q", src + "/DATA.BIN"}, fdA, {}, work / "sz.log");
    // The file is complete when rz has all its bytes; the session's end is timed apart, since
    // over a paced line sz may leave rz waiting for its closing "OO" until rz gives up.
    bench::ChildEnd szEnd, rzEnd;
    bool szDone = sz < 0, rzDone = rz < 0;
    const std::string arrived = dst + "/DATA.BIN";
    while (!szDone || !rzDone) {
        std::error_code ec;
        if (r.seconds == 0 && fs::exists(arrived, ec) && fs::file_size(arrived, ec) == c.size)
            r.seconds = bench::Seconds() - t0;
        if (!szDone && bench::Exited(sz, szEnd))
            szDone = true;
        if (!rzDone && bench::Exited(rz, rzEnd))
            rzDone = true;
        usleep(2000);
    }
    r.sessionSeconds = bench::Seconds() - t0;
    if (r.seconds == 0)
        r.seconds = r.sessionSeconds;
    r.cpuSeconds = szEnd.cpuSeconds + rzEnd.cpuSeconds;
    close(fdA);
    close(fdB);
    line.stop(SIGTERM);
    const std::string json = bench::ReadFile(stats);
    r.forwardBytes = StatBytesIn(json, "ab");
    r.reverseBytes = StatBytesIn(json, "ba");
    if (sz < 0 || rz < 0)
        r.error = "sz or rz could not be started";
    else if (szEnd.status != 0 || rzEnd.status != 0)
        r.error = "sz exit " + std::to_string(szEnd.status) + ", rz exit " + std::to_string(rzEnd.status);
    else if (bench::ReadFile(dst + "/DATA.BIN") != data)
        r.error = "file arrived damaged or not at all";
    else
        r.ok = true;
    return r;
}

std::string Serialise(const Result &r) {
    std::ostringstream out;
    out << (r.ok ? 1 : 0) << ' ' << r.seconds << ' ' << r.sessionSeconds << ' ' << r.cpuSeconds << ' '
        << r.forwardBytes << ' ' << r.reverseBytes << ' ' << r.error;
    return out.str();
}

Result Deserialise(const std::string &text) {
    Result r;
    std::istringstream in(text);
    int ok = 0;
    if (!(in >> ok >> r.seconds >> r.sessionSeconds >> r.cpuSeconds >> r.forwardBytes >> r.reverseBytes)) {
        r.error = "no result";
        return r;
    }
    r.ok = ok != 0;
    std::getline(in, r.error);
    if (!r.error.empty() && r.error[0] == ' ')
        r.error.erase(0, 1);
    return r;
}

// ---- The protocol's own ceiling ----
//
// Both modes are stop-and-wait: every chunk of up to 1024 payload bytes crosses the line and the
// sender waits for the receiver's answer before the next. One exchange therefore costs the time of
// its bytes at baud/10 bytes a second in both directions plus two one-way latencies:
//   robust: data packet 0x95 seq <payload, 0x95 doubled> 0x95 0x02 crc crc (6 + n + doubled),
//           acknowledgement 0x95 4+seq crc crc (4) back;
//   plain:  block 0x01 <payload, 0x01..0x03 escaped to two bytes> 0x02 crc crc (4 + n + escaped),
//           answer 0xFF (1) back; the file ends with 0x00 0x00 and its 0x00 answer.
// The exchanges around the data (robust negotiation, request, name and size, end of file, the
// server's answer) are counted as FixedExchanges turn-arounds; their bytes are what the line
// carried beyond the modelled data exchanges.
int FixedExchanges(Carrier c) {
    // robust: four negotiation packets, the reset's answer, request, name and size, end of file,
    // the transfer's answer; plain: request, name, name block, end of file.
    return c == Carrier::Robust ? 9 : 4;
}

struct Ceiling {
    double seconds = 0;
    uint64_t dataForward = 0;  // modelled bytes of the data exchanges
    uint64_t dataReverse = 0;
    uint64_t exchanges = 0;
};

Ceiling Model(const Config &c, const Result &measured) {
    Ceiling m;
    const std::string data = bench::RandomBytes(c.size, kSeed);
    for (size_t at = 0; at < data.size(); at += 1024) {
        const size_t n = std::min<size_t>(1024, data.size() - at);
        uint64_t extra = 0;
        for (size_t i = at; i < at + n; ++i) {
            const auto b = static_cast<uint8_t>(data[i]);
            if (c.carrier == Carrier::Robust ? b == 0x95 : (b >= 0x01 && b <= 0x03))
                ++extra;
        }
        if (c.carrier == Carrier::Robust) {
            m.dataForward += 6 + n + extra;
            m.dataReverse += 4;
        } else {
            m.dataForward += 4 + n + extra;
            m.dataReverse += 1;
        }
        ++m.exchanges;
    }
    m.exchanges += FixedExchanges(c.carrier);
    const uint64_t fixedBytes =
        (measured.forwardBytes + measured.reverseBytes > m.dataForward + m.dataReverse)
            ? measured.forwardBytes + measured.reverseBytes - m.dataForward - m.dataReverse
            : 0;
    const double byteRate = c.baud / 10.0;
    m.seconds = static_cast<double>(m.dataForward + m.dataReverse + fixedBytes) / byteRate +
                static_cast<double>(m.exchanges) * 2.0 * c.latencyMs / 1000.0;
    return m;
}

// ---- Driver ----

struct Job {
    Config config;
    Result result;
    int pid = -1;
    std::string out;
};

std::vector<std::string> OneArgs(const Config &c, const std::string &out, const std::string &work) {
    return {"/proc/self/exe",
            "--one",
            CarrierName(c.carrier),
            c.send ? "send" : "get",
            c.bare ? std::string("bare") : std::to_string(c.baud),
            std::to_string(c.latencyMs),
            std::to_string(c.size),
            out,
            work};
}

// Runs the jobs in child processes: at most fast.first at a time of those on a fast line (above
// 19200 baud, or unthrottled), at most slow at a time of the others, both kinds side by side.
struct Parallel {
    size_t fast = 1;
    size_t slow = 1;
};

bool FastLine(const Config &c) {
    return c.baud == 0 || c.baud > 19200;
}

void RunJobs(std::vector<Job> &jobs, Parallel parallel, const std::string &work) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    size_t done = 0, runningFast = 0, runningSlow = 0;
    std::vector<bool> started(jobs.size(), false);
    std::map<int, size_t> byPid;
    while (done < jobs.size()) {
        for (size_t i = 0; i < jobs.size(); ++i) {
            if (started[i])
                continue;
            Job &job = jobs[i];
            const bool fast = FastLine(job.config);
            if (fast ? runningFast >= parallel.fast : runningSlow >= parallel.slow)
                continue;
            job.out = work + "/result-" + std::to_string(i) + ".txt";
            std::vector<std::string> args = OneArgs(job.config, job.out, work);
            args[0] = self;
            job.pid = bench::Spawn(args);
            byPid[job.pid] = i;
            started[i] = true;
            ++(fast ? runningFast : runningSlow);
        }
        int status = 0;
        int pid = waitpid(-1, &status, 0);
        if (pid < 0)
            break;
        auto it = byPid.find(pid);
        if (it == byPid.end())
            continue;
        Job &job = jobs[it->second];
        job.result = Deserialise(bench::ReadFile(job.out));
        if (!job.result.ok && job.result.error.empty())
            job.result.error = "child ended with " + std::to_string(status);
        --(FastLine(job.config) ? runningFast : runningSlow);
        ++done;
        std::cerr << "  " << CarrierName(job.config.carrier) << ' ' << (job.config.send ? "send" : "get")
                  << ' ' << job.config.baud << " baud " << job.config.latencyMs << " ms: "
                  << (job.result.ok ? bench::Format(job.result.seconds, 2) + " s" : job.result.error)
                  << std::endl;
    }
}

std::string SizeText(size_t size) {
    if (size % (1024 * 1024) == 0)
        return std::to_string(size / (1024 * 1024)) + " MiB";
    return std::to_string(size / 1024) + " KiB";
}

std::string PacedSection(const std::vector<Job> &jobs) {
    bench::Table t;
    t.header = {"carrier",
                "direction",
                "baud",
                "latency",
                "file",
                "seconds",
                "payload B/s",
                "share of line rate",
                "share of own ceiling",
                "time beyond ceiling per exchange",
                "line bytes (data dir / back)",
                "goal",
                "result"};
    for (const Job &job : jobs) {
        const Config &c = job.config;
        const Result &r = job.result;
        std::vector<std::string> row{
            c.carrier == Carrier::Zmodem ? "ZMODEM (sz/rz)" : std::string("ZEMKO ") + CarrierName(c.carrier),
            c.carrier == Carrier::Zmodem ? "sz -> rz" : (c.send ? "ZemkoSend" : "ZemkoGet"),
            std::to_string(c.baud), std::to_string(c.latencyMs) + " ms", SizeText(c.size)};
        if (!r.ok) {
            row.insert(row.end(), {"-", "-", "-", "-", "-", "-", "-", "**failed**: " + r.error});
            t.rows.push_back(row);
            continue;
        }
        const double rate = static_cast<double>(c.size) / r.seconds;
        const double lineShare = rate / (c.baud / 10.0);
        std::string ceilingText = "-", beyondText = "-", goal = "-", verdict = "-";
        if (c.carrier != Carrier::Zmodem) {
            const Ceiling m = Model(c, r);
            const double ceilingShare = m.seconds / r.seconds;
            ceilingText = bench::Percent(ceilingShare);
            beyondText =
                bench::Format((r.seconds - m.seconds) * 1000.0 / static_cast<double>(m.exchanges), 2) + " ms";
            const bool ceilingMet = ceilingShare >= 0.99;
            if (c.latencyMs == 0) {
                goal = "≥ 97 % of line, ≥ 99 % of ceiling";
                verdict = bench::Met(ceilingMet && lineShare >= 0.97);
            } else {
                goal = "≥ 99 % of ceiling";
                verdict = bench::Met(ceilingMet);
            }
        }
        std::string seconds = bench::Format(r.seconds, 2);
        if (c.carrier == Carrier::Zmodem && r.sessionSeconds > r.seconds + 1)
            seconds += " (session ended after " + bench::Format(r.sessionSeconds, 1) + ")";
        row.insert(row.end(),
                   {seconds, bench::Format(rate, 0), bench::Percent(lineShare), ceilingText, beyondText,
                    std::to_string(r.forwardBytes) + " / " + std::to_string(r.reverseBytes), goal, verdict});
        t.rows.push_back(row);
    }
    return t.Markdown();
}

std::string UnthrottledSection(const std::vector<Job> &jobs) {
    bench::Table t;
    t.header = {"carrier", "direction", "file", "seconds", "MB/s", "CPU s per MB (both ends)",
                "goal",    "result"};
    double zmodemCpu = 0;
    for (const Job &job : jobs)
        if (job.config.carrier == Carrier::Zmodem && job.result.ok)
            zmodemCpu = job.result.cpuSeconds / (static_cast<double>(job.config.size) / 1e6);
    for (const Job &job : jobs) {
        const Config &c = job.config;
        const Result &r = job.result;
        std::vector<std::string> row{
            c.carrier == Carrier::Zmodem ? "ZMODEM (sz/rz)" : std::string("ZEMKO ") + CarrierName(c.carrier),
            c.carrier == Carrier::Zmodem ? "sz -> rz" : (c.send ? "ZemkoSend" : "ZemkoGet"),
            SizeText(c.size)};
        if (!r.ok) {
            row.insert(row.end(), {"-", "-", "-", "-", "**failed**: " + r.error});
            t.rows.push_back(row);
            continue;
        }
        const double rate = static_cast<double>(c.size) / r.seconds;
        const double mb = static_cast<double>(c.size) / 1e6;
        std::string goal = "-", verdict = "-";
        if (c.carrier != Carrier::Zmodem) {
            goal = "≤ sz/rz CPU s per MB";
            verdict = zmodemCpu > 0 ? bench::Met(r.cpuSeconds / mb <= zmodemCpu) : "no baseline";
        }
        row.insert(row.end(), {bench::Format(r.seconds, 3), bench::Format(rate / 1e6, 2),
                               bench::Format(r.cpuSeconds / mb, 4), goal, verdict});
        t.rows.push_back(row);
    }
    return t.Markdown();
}

// The transfers over one bare pseudo-terminal pair against the stop-and-wait ceiling of that pair.
std::string BareSection(const std::vector<Job> &jobs, double barePtyRound) {
    bench::Table t;
    t.header = {"carrier",
                "direction",
                "file",
                "seconds",
                "MB/s",
                "share of the pair's ceiling",
                "CPU s per MB (both ends)",
                "goal",
                "result"};
    const double ceiling = barePtyRound > 0 ? 1024.0 / barePtyRound : 0;
    for (const Job &job : jobs) {
        const Config &c = job.config;
        const Result &r = job.result;
        std::vector<std::string> row{std::string("ZEMKO ") + CarrierName(c.carrier),
                                     c.send ? "ZemkoSend" : "ZemkoGet", SizeText(c.size)};
        if (!r.ok) {
            row.insert(row.end(), {"-", "-", "-", "-", "-", "**failed**: " + r.error});
            t.rows.push_back(row);
            continue;
        }
        const double rate = static_cast<double>(c.size) / r.seconds;
        const double mb = static_cast<double>(c.size) / 1e6;
        row.insert(row.end(),
                   {bench::Format(r.seconds, 3), bench::Format(rate / 1e6, 2),
                    ceiling > 0 ? bench::Percent(rate / ceiling) : "-", bench::Format(r.cpuSeconds / mb, 4),
                    "≥ 80 % of the ceiling", ceiling > 0 ? bench::Met(rate >= 0.8 * ceiling) : "no ceiling"});
        t.rows.push_back(row);
    }
    return t.Markdown();
}

// ---- The stop-and-wait floor of a pseudo-terminal line ----
//
// Any protocol that sends 1024 payload bytes and then waits for an answer pays one round trip per
// KiB. This measures that round trip alone: a 1034-byte packet one way and a 4-byte answer back,
// with nothing else done at either end, over linesim and over one bare pseudo-terminal pair.

constexpr size_t kPingBytes = 1034, kPongBytes = 4;

bool ReadAll(int fd, char *buf, size_t n) {
    while (n > 0) {
        const ssize_t got = read(fd, buf, n);
        if (got <= 0)
            return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Seconds per round between the two descriptors (0 on failure); the median of three runs.
double PingPongRound(int a, int b, int rounds) {
    std::vector<double> runs;
    for (int run = 0; run < 3; ++run) {
        bool answerOk = true;
        std::thread answerer([&] {
            char buf[kPingBytes];
            for (int i = 0; i < rounds && answerOk; ++i)
                answerOk = ReadAll(b, buf, kPingBytes) &&
                           write(b, buf, kPongBytes) == static_cast<ssize_t>(kPongBytes);
        });
        char buf[kPingBytes];
        std::memset(buf, 0x5A, sizeof buf);
        bool ok = true;
        const double t0 = bench::Seconds();
        for (int i = 0; i < rounds && ok; ++i)
            ok = write(a, buf, kPingBytes) == static_cast<ssize_t>(kPingBytes) && ReadAll(a, buf, kPongBytes);
        const double elapsed = bench::Seconds() - t0;
        answerer.join();
        if (!ok || !answerOk)
            return 0;
        runs.push_back(elapsed / rounds);
    }
    std::sort(runs.begin(), runs.end());
    return runs[1];
}

struct Floor {
    double throughSimulator = 0;  // seconds per round; 0 when it could not be measured
    double barePty = 0;
};

Floor MeasureFloor(int rounds) {
    Floor f;
    {
        linesim::LinesimProcess line({});
        if (line.running()) {
            const int a = open(line.deviceA().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            const int b = open(line.deviceB().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (a >= 0 && b >= 0 && MakeRaw(a) && MakeRaw(b))
                f.throughSimulator = PingPongRound(a, b, rounds);
            if (a >= 0)
                close(a);
            if (b >= 0)
                close(b);
            line.stop(SIGTERM);
        }
    }
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0 && MakeRaw(master) && MakeRaw(slave))
        f.barePty = PingPongRound(master, slave, rounds);
    if (master >= 0)
        close(master);
    if (slave >= 0)
        close(slave);
    return f;
}

double BestZemkoRate(const std::vector<Job> &jobs) {
    double best = 0;
    for (const Job &job : jobs)
        if (job.result.ok && job.config.carrier != Carrier::Zmodem)
            best = std::max(best, static_cast<double>(job.config.size) / job.result.seconds);
    return best;
}

std::string FloorSection(const Floor &f, const std::vector<Job> &jobs, const std::vector<Job> &bare) {
    double zmodemRate = 0;
    for (const Job &job : jobs)
        if (job.result.ok && job.config.carrier == Carrier::Zmodem)
            zmodemRate = static_cast<double>(job.config.size) / job.result.seconds;
    const double bestZemko = BestZemkoRate(jobs), bestBare = BestZemkoRate(bare);
    bench::Table t;
    t.header = {"line", "round trip (1034 bytes, 4 back)", "stop-and-wait ceiling at 1 KiB a round",
                "best ZEMKO run as a share of it", "against sz/rz's streaming over linesim"};
    for (const auto &[name, round] :
         {std::pair<const char *, double>{"linesim, unthrottled", f.throughSimulator},
          {"one bare pseudo-terminal pair, no simulator", f.barePty}}) {
        if (round <= 0) {
            t.rows.push_back({name, "**could not be measured**", "-", "-", "-"});
            continue;
        }
        const double ceiling = 1024.0 / round;
        const double best = round == f.throughSimulator ? bestZemko : bestBare;
        t.rows.push_back({name, bench::Format(round * 1e6, 1) + " µs",
                          bench::Format(ceiling / 1e6, 2) + " MB/s",
                          best > 0 ? bench::Percent(best / ceiling) : "-",
                          zmodemRate > 0 ? bench::Format(ceiling / zmodemRate, 2) + " × sz/rz" : "-"});
    }
    return t.Markdown();
}

// What the floor says about the goal against sz/rz, from the measured figures.
std::string FloorVerdict(const Floor &f, const std::vector<Job> &jobs) {
    double zmodemRate = 0;
    for (const Job &job : jobs)
        if (job.result.ok && job.config.carrier == Carrier::Zmodem)
            zmodemRate = static_cast<double>(job.config.size) / job.result.seconds;
    if (f.throughSimulator <= 0 || f.barePty <= 0 || zmodemRate <= 0)
        return "The floor or the sz/rz baseline could not be measured.";
    std::string text =
        "Over linesim a round trip crosses four pseudo-terminal hops and wakes the simulator twice. ";
    if (1024.0 / f.barePty <= zmodemRate * 1.1)
        text +=
            "Even one bare pseudo-terminal pair, without the simulator, caps a 1 KiB stop-and-wait exchange "
            "at "
            "or below about the rate sz/rz reach through the simulator, so the goal against sz/rz is out of "
            "reach of the protocol itself; ";
    else if (1024.0 / f.throughSimulator < zmodemRate)
        text +=
            "Through the simulator the ceiling of a 1 KiB stop-and-wait exchange lies below the rate of "
            "sz/rz, "
            "so the goal against sz/rz is out of reach of the protocol on this line; ";
    else
        text += "The ceiling of a 1 KiB stop-and-wait exchange lies above the rate of sz/rz on this line; ";
    return text +
           "what the two ends can still shed is the gap between the ZEMKO rows and the linesim ceiling.";
}

int Usage() {
    std::cerr
        << "usage: bench_line_transfer [--markdown FILE] [--work DIR] [--jobs N] [--slow-jobs N] [--quick]\n"
           "       bench_line_transfer --one CARRIER send|get BAUD LATENCY SIZE OUT WORK\n";
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--one") {
        if (args.size() != 8)
            return Usage();
        Config c;
        c.carrier = ParseCarrier(args[1]);
        c.send = args[2] == "send";
        c.bare = args[3] == "bare";
        c.baud = c.bare ? 0 : static_cast<uint32_t>(std::stoul(args[3]));
        c.latencyMs = static_cast<uint32_t>(std::stoul(args[4]));
        c.size = std::stoul(args[5]);
        Result r = c.carrier == Carrier::Zmodem ? RunZmodem(c, args[7]) : RunZemko(c, args[7]);
        bench::WriteFile(args[6], Serialise(r));
        return r.ok ? 0 : 1;
    }

    std::string markdown, workParent;
    // Paced transfers wait on their lines, but every turn-around needs the processor at once: at
    // 115200 baud more than a few at a time wait for each other; at 9600 baud they do not.
    Parallel parallel{3, 8};
    bool quick = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--markdown" && i + 1 < args.size())
            markdown = args[++i];
        else if (args[i] == "--work" && i + 1 < args.size())
            workParent = args[++i];
        else if (args[i] == "--jobs" && i + 1 < args.size())
            parallel.fast = std::stoul(args[++i]);
        else if (args[i] == "--slow-jobs" && i + 1 < args.size())
            parallel.slow = std::stoul(args[++i]);
        else if (args[i] == "--quick")
            quick = true;
        else
            return Usage();
    }
    bench::WorkDir work(workParent);

    // Paced line: 1 MiB at 115200 baud; at 9600 baud a smaller file keeps the run short.
    const size_t fastSize = quick ? 64 * 1024 : 1024 * 1024;
    const size_t slowSize = quick ? 8 * 1024 : 64 * 1024;
    std::vector<Job> paced;
    for (uint32_t baud : {115200u, 9600u})
        for (uint32_t latency : {0u, 2u, 8u}) {
            const size_t size = baud == 115200 ? fastSize : slowSize;
            for (Carrier carrier : {Carrier::Robust, Carrier::Plain})
                for (bool send : {true, false})
                    paced.push_back({{carrier, send, baud, latency, size}, {}, -1, {}});
            paced.push_back({{Carrier::Zmodem, true, baud, latency, size}, {}, -1, {}});
        }
    std::cerr << "paced line: " << paced.size() << " transfers, " << parallel.fast << " at 115200 and "
              << parallel.slow << " at 9600 baud at a time" << std::endl;
    RunJobs(paced, parallel, work.path());

    // Unthrottled: one at a time, since they compete for the processor.
    const size_t bigSize = quick ? 1024 * 1024 : 8 * 1024 * 1024;
    std::vector<Job> unthrottled;
    for (Carrier carrier : {Carrier::Robust, Carrier::Plain})
        for (bool send : {true, false}) unthrottled.push_back({{carrier, send, 0, 0, bigSize}, {}, -1, {}});
    unthrottled.push_back({{Carrier::Zmodem, true, 0, 0, bigSize}, {}, -1, {}});
    std::cerr << "unthrottled line: " << unthrottled.size() << " transfers" << std::endl;
    RunJobs(unthrottled, {1, 1}, work.path());
    std::vector<Job> bare;
    for (Carrier carrier : {Carrier::Robust, Carrier::Plain})
        for (bool send : {true, false}) {
            Job job{{carrier, send, 0, 0, bigSize}, {}, -1, {}};
            job.config.bare = true;
            bare.push_back(job);
        }
    std::cerr << "one bare pseudo-terminal pair: " << bare.size() << " transfers" << std::endl;
    RunJobs(bare, {1, 1}, work.path());
    const int floorRounds = quick ? 1000 : 8192;
    std::cerr << "stop-and-wait floor: " << floorRounds << " rounds" << std::endl;
    const Floor floor = MeasureFloor(floorRounds);

    std::string text;
    text += "## File transfer over a paced serial line\n\n";
    text +=
        "A file of random bytes between the link library's client context and its own server context, each "
        "on one "
        "end of linesim (`--baud`, `--latency-ms` one way), and with sz/rz (`sz -b`, `rz -b`) over the same "
        "kind "
        "of line. 1 MiB at 115200 baud; at 9600 baud " +
        SizeText(slowSize) +
        " (1 MiB would take about 18 minutes per transfer). The line rate is baud / 10 bytes per second in "
        "each "
        "direction. Transfers run side by side, each on its own simulated line: at most " +
        std::to_string(parallel.fast) + " at 115200 baud and " + std::to_string(parallel.slow) +
        " at 9600 baud at a time (more at 115200 slow each other's turn-arounds down). sz/rz "
        "seconds run until rz holds the whole file; where their session ended much later (sz did not send "
        "its "
        "closing \"OO\" and rz waited for it), that time is given in brackets.\n\n";
    text +=
        "The protocol's own ceiling: both modes are stop-and-wait, so each exchange costs its bytes in both "
        "directions at the line rate plus two one-way latencies. Robust: a data packet of 6 + n bytes plus "
        "one per "
        "payload byte 0x95, and a 4-byte acknowledgement back, per chunk of n ≤ 1024 bytes. Plain: a block "
        "of "
        "4 + n bytes plus one per payload byte 0x01..0x03, and a 1-byte answer back. The exchanges around "
        "the "
        "data count as more turn-arounds: " +
        std::to_string(FixedExchanges(Carrier::Robust)) +
        " in robust mode (four negotiation packets, the reset's answer, request, name and size, end of file, "
        "the "
        "transfer's answer), " +
        std::to_string(FixedExchanges(Carrier::Plain)) +
        " in plain mode (request, name, name block, end of file), their bytes as what the line carried "
        "beyond the modelled data exchanges. "
        "Ceiling time = (modelled + fixed bytes) / line rate + exchanges × 2 × latency; the share of own "
        "ceiling "
        "is ceiling time / measured time, and the time beyond the ceiling is spread over the exchanges: what "
        "each turn-around cost beyond its bytes and latencies (waking the receiver, its answer, waking the "
        "sender, through the simulator).\n\n";
    text += PacedSection(paced) + "\n";
    text += "## Processor cost over an unthrottled pseudo-terminal line\n\n";
    text +=
        "linesim without `--baud`: bytes cross as fast as both ends and the simulator move them. " +
        SizeText(bigSize) +
        " of random bytes; CPU seconds are user + system time of both ends (the link library's client and "
        "server contexts share one process; sz and rz are two), without the simulator.\n\n";
    text += UnthrottledSection(unthrottled) + "\n";
    text +=
        "Both ZEMKO modes are stop-and-wait with 1 KiB payloads and a one-bit sequence number, which is the "
        "handheld's wire format: every KiB waits for its answer, so every KiB costs one round trip of the "
        "line. "
        "sz/rz stream without waiting. The round trip alone, with nothing done at either end (the median of "
        "three runs of " +
        std::to_string(floorRounds) +
        " rounds), gives the ceiling of any such exchange on "
        "each line:\n\n";
    text += FloorSection(floor, unthrottled, bare) + "\n";
    text += FloorVerdict(floor, unthrottled) + "\n\n";
    text += "## Throughput over one bare pseudo-terminal pair\n\n";
    text +=
        "The same transfers of " + SizeText(bigSize) +
        " with no simulator: the server context on the pair's slave, the client on its master. The goal is "
        "against the stop-and-wait ceiling measured on such a pair above (1 KiB a round trip).\n\n";
    text += BareSection(bare, floor.barePty) + "\n";
    bench::Emit(markdown, text);

    bool allOk = true;
    for (const Job &job : paced) allOk = allOk && job.result.ok;
    for (const Job &job : unthrottled) allOk = allOk && job.result.ok;
    for (const Job &job : bare) allOk = allOk && job.result.ok;
    return allOk ? 0 : 1;
}
