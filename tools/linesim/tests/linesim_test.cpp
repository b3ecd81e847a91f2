// The line simulator run as a program: both devices opened as raw serial ports, bytes written on
// one and read on the other.
#include "linesim/launcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Pseudo-random bytes; long runs hold every value, the line discipline's special ones included.
Bytes pattern(std::size_t n, std::uint32_t salt = 0) {
    Bytes out(n);
    std::uint32_t x = 2463534242U ^ salt;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

bool isRaw(int fd) {
    termios t{};
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) == 0 &&
           (t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP)) == 0 && (t.c_oflag & OPOST) == 0 &&
           (t.c_cflag & CSIZE) == CS8;
}

int openDevice(const std::string &path, bool makeRaw = true) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || !makeRaw)
        return fd;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// One running simulator with both of its devices open.
class Sim {
  public:
    explicit Sim(const std::vector<std::string> &args) : process_(args) {
        if (process_.running()) {
            a = openDevice(process_.deviceA());
            b = openDevice(process_.deviceB());
        }
    }

    ~Sim() {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }

    bool ready() const { return a >= 0 && b >= 0; }
    const std::string &firstLine() const { return process_.firstLine(); }
    const std::string &pathB() const { return process_.deviceB(); }
    void signal(int sig) const { process_.signal(sig); }
    int stop(int sig) { return process_.stop(sig); }

  private:
    linesim::LinesimProcess process_;  // first in, last out: the devices close before it ends

  public:
    int a = -1;
    int b = -1;
};

// Bytes going one way: written on `from`, read on `to`.
struct Flow {
    int from;
    int to;
    Bytes sent;
    Bytes received{};
    std::size_t written = 0;
    std::size_t chunk = 1024;  // bytes per write()
};

// Writes and reads all flows at once until each has received `expect` bytes (sent.size() when
// 0) or nothing has moved for `quiet`.
void pump(std::vector<Flow *> flows, std::chrono::milliseconds quiet = 500ms, std::size_t expect = 0) {
    auto lastMove = Clock::now();
    for (;;) {
        std::vector<pollfd> fds;
        bool done = true;
        for (Flow *f : flows) {
            const std::size_t want = expect != 0 ? expect : f->sent.size();
            if (f->received.size() < want)
                done = false;
            fds.push_back({f->from, static_cast<short>(f->written < f->sent.size() ? POLLOUT : 0), 0});
            fds.push_back({f->to, POLLIN, 0});
        }
        if (done)
            return;
        const auto left =
            quiet - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastMove);
        if (left <= 0ms)
            return;
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0)
            continue;
        for (std::size_t i = 0; i < flows.size(); ++i) {
            Flow &f = *flows[i];
            if ((fds[2 * i].revents & POLLOUT) != 0) {
                const std::size_t n = std::min(f.chunk, f.sent.size() - f.written);
                const ssize_t put = write(f.from, f.sent.data() + f.written, n);
                if (put > 0) {
                    f.written += static_cast<std::size_t>(put);
                    lastMove = Clock::now();
                }
            }
            if ((fds[2 * i + 1].revents & POLLIN) != 0) {
                std::uint8_t buf[4096];
                const ssize_t got = read(f.to, buf, sizeof buf);
                if (got > 0) {
                    f.received.insert(f.received.end(), buf, buf + got);
                    lastMove = Clock::now();
                }
            }
        }
    }
}

Bytes sendOneWay(int from, int to, const Bytes &data, std::chrono::milliseconds quiet = 500ms,
                 std::size_t chunk = 1024) {
    Flow f{from, to, data};
    f.chunk = chunk;
    pump({&f}, quiet);
    return f.received;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> split(const std::string &args) {
    std::vector<std::string> out;
    std::istringstream in(args);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(LinesimCli, PrintsBothDevicesAndEndsCleanlyOnSignals) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        linesim::LinesimProcess process({});
        ASSERT_TRUE(process.running()) << "first line: " << process.firstLine();
        EXPECT_EQ(process.deviceA().rfind("/dev/pts/", 0), 0U) << process.firstLine();
        EXPECT_EQ(process.deviceB().rfind("/dev/pts/", 0), 0U) << process.firstLine();
        // Raw before any peer has set it: a peer that opens the device and writes at once is
        // not echoed or translated.
        const int fd = openDevice(process.deviceA(), false);
        EXPECT_TRUE(isRaw(fd));
        close(fd);
        EXPECT_EQ(process.stop(sig), 0);
    }
}

TEST(LinesimCli, EndsWhenStdinClosesIfAsked) {
    // `timeout` turns a simulator that keeps running into exit status 124.
    FILE *out = popen("timeout 5 " LINESIM_BINARY " --end-on-stdin-eof </dev/null 2>/dev/null", "r");
    ASSERT_NE(out, nullptr);
    char line[256] = {};
    EXPECT_NE(std::fgets(line, sizeof line, out), nullptr);
    EXPECT_EQ(std::strncmp(line, "A=/dev/pts/", 11), 0) << line;
    const int status = pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(LinesimCli, RefusesBadOptions) {
    for (const char *args : {"--flip-rate 2", "--baud 0", "--ab-latency-ms -1", "--no-such"}) {
        Sim sim(split(args));
        EXPECT_FALSE(sim.ready()) << args;
        EXPECT_NE(sim.stop(SIGTERM), 0) << args;
    }
}

TEST(LinesimDelivery, CleanBothWaysAtOnce) {
    Sim sim({});
    ASSERT_TRUE(sim.ready());
    // More than the kernel's and the simulator's buffers hold, so both sides block and resume.
    Flow ab{sim.a, sim.b, pattern(200000, 1)};
    Flow ba{sim.b, sim.a, pattern(150000, 2)};
    pump({&ab, &ba});
    EXPECT_TRUE(ab.received == ab.sent) << ab.received.size() << " of " << ab.sent.size();
    EXPECT_TRUE(ba.received == ba.sent) << ba.received.size() << " of " << ba.sent.size();
}

TEST(LinesimDelivery, SurvivesPeersClosingAndReopening) {
    Sim sim({});
    ASSERT_TRUE(sim.ready());
    const Bytes data = pattern(64);
    for (int round = 0; round < 3; ++round) {
        close(sim.b);
        sim.b = openDevice(sim.pathB());
        ASSERT_GE(sim.b, 0);
        EXPECT_EQ(sendOneWay(sim.a, sim.b, data), data) << "round " << round;
        EXPECT_EQ(sendOneWay(sim.b, sim.a, data), data) << "round " << round;
    }
}

TEST(LinesimDelivery, LastCloseLeavesTheDeviceFreshForTheNextPeer) {
    Sim sim({});
    ASSERT_TRUE(sim.ready());
    // A peer that claims the device, leaves input unread and the device in a cooked mode.
    ASSERT_EQ(ioctl(sim.b, TIOCEXCL), 0);
    ASSERT_EQ(write(sim.a, "stale", 5), 5);
    pollfd p{sim.b, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    termios cooked{};
    ASSERT_EQ(tcgetattr(sim.b, &cooked), 0);
    cooked.c_lflag |= ECHO | ICANON;
    cooked.c_iflag |= IXON | ICRNL;
    ASSERT_EQ(tcsetattr(sim.b, TCSANOW, &cooked), 0);
    close(sim.b);
    sim.b = openDevice(sim.pathB(), false);
    ASSERT_GE(sim.b, 0);
    // The simulator resets the device when it reads the close event, which a loaded machine may
    // deliver after our reopen: wait for it, boundedly.
    for (int i = 0; i < 300 && !isRaw(sim.b); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(isRaw(sim.b));
    int exclusive = -1;
    ASSERT_EQ(ioctl(sim.b, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    const Bytes fresh = pattern(32);
    EXPECT_EQ(sendOneWay(sim.a, sim.b, fresh), fresh);
}

// Damage at fixed offsets: what must arrive for a given stream.
struct OffsetCase {
    const char *name;
    const char *args;
    bool fromA;  // traffic A to B, else B to A
    std::set<std::size_t> flips, drops, repeats;
};

void PrintTo(const OffsetCase &c, std::ostream *os) {
    *os << c.args;
}

class LinesimOffsets : public testing::TestWithParam<OffsetCase> {};

TEST_P(LinesimOffsets, DamageExactlyTheNamedBytes) {
    const OffsetCase &c = GetParam();
    Sim sim(split(c.args));
    ASSERT_TRUE(sim.ready());
    const Bytes sent = pattern(2000, 7);
    const Bytes got = c.fromA ? sendOneWay(sim.a, sim.b, sent) : sendOneWay(sim.b, sim.a, sent);

    Bytes expected;
    std::vector<std::size_t> origin;  // offset in `sent` of each expected byte
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (c.drops.count(i) != 0)
            continue;
        for (int k = c.repeats.count(i) != 0 ? 2 : 1; k > 0; --k) {
            expected.push_back(sent[i]);
            origin.push_back(i);
        }
    }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t j = 0; j < got.size(); ++j) {
        const int changedBits = std::popcount(static_cast<unsigned>(got[j] ^ expected[j]));
        EXPECT_EQ(changedBits, c.flips.count(origin[j]) != 0 ? 1 : 0) << "at offset " << origin[j];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinesimOffsets,
    testing::Values(OffsetCase{"Flip", "--flip-at 0,5,1999", true, {0, 5, 1999}, {}, {}},
                    OffsetCase{"Drop", "--drop-at 0,7,8", false, {}, {0, 7, 8}, {}},
                    OffsetCase{"Repeat", "--repeat-at 9,1999", true, {}, {}, {9, 1999}},
                    // Scoped to the other direction: this one stays clean.
                    OffsetCase{"OtherDirectionOnly", "--ba-drop-at 3 --ba-flip-at 4", true, {}, {}, {}},
                    // A scoped value wins over the plain one for its direction only.
                    OffsetCase{"ScopedWins", "--drop-at 3 --ba-drop-at 4", false, {}, {4}, {}},
                    OffsetCase{"PlainKeptElsewhere", "--drop-at 3 --ba-drop-at 4", true, {}, {3}, {}},
                    // A dropped byte is not repeated; a flipped one is repeated flipped.
                    OffsetCase{
                        "Combined", "--drop-at 10 --repeat-at 10,11 --flip-at 11", true, {11}, {10}, {11}}),
    [](const testing::TestParamInfo<OffsetCase> &param) { return std::string(param.param.name); });

TEST(LinesimFaults, SameSeedSameDamage) {
    const std::string rates = "--flip-rate 0.01 --drop-rate 0.01 --repeat-rate 0.01 --seed ";
    auto run = [&](const char *seed, std::size_t chunk) {
        Sim sim(split(rates + seed));
        EXPECT_TRUE(sim.ready());
        return sendOneWay(sim.a, sim.b, pattern(20000, 3), 500ms, chunk);
    };
    // Written in other pieces the second time: how the bytes are chunked must not matter.
    const Bytes first = run("42", 4096);
    const Bytes again = run("42", 7);
    const Bytes other = run("43", 4096);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, pattern(20000, 3));
    EXPECT_NE(first, other);
}

TEST(LinesimFaults, RatesAndCountersAgree) {
    const std::string stats = testing::TempDir() + "linesim_rates.json";
    Sim sim(split("--ab-drop-rate 0.05 --seed 9 --stats " + stats));
    ASSERT_TRUE(sim.ready());
    const Bytes sent = pattern(10000, 4);
    const Bytes got = sendOneWay(sim.a, sim.b, sent);
    ASSERT_EQ(sim.stop(SIGTERM), 0);
    const std::size_t dropped = sent.size() - got.size();
    // 500 expected; a generous band still catches a rate that is ignored or misread.
    EXPECT_GT(dropped, 300U);
    EXPECT_LT(dropped, 700U);
    const std::string json = slurp(stats);
    EXPECT_NE(json.find("\"ab\":{\"bytes_in\":10000,\"bytes_out\":" + std::to_string(got.size()) +
                        ",\"flipped\":0,\"dropped\":" + std::to_string(dropped) + ","),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"ba\":{\"bytes_in\":0,"), std::string::npos) << json;
    std::remove(stats.c_str());
}

TEST(LinesimFaults, TraceNamesEachFaultAndDelivery) {
    const std::string trace = testing::TempDir() + "linesim_trace.txt";
    Sim sim(split("--ab-flip-at 2 --ba-drop-at 0 --trace " + trace));
    ASSERT_TRUE(sim.ready());
    const Bytes word{'a', 'b', 'c', 'd'};
    EXPECT_EQ(sendOneWay(sim.a, sim.b, word).size(), 4U);
    EXPECT_EQ(sendOneWay(sim.b, sim.a, word).size(), 3U);
    ASSERT_EQ(sim.stop(SIGTERM), 0);
    const std::string text = slurp(trace);
    EXPECT_NE(text.find(" ab flip at 2: 63 -> "), std::string::npos) << text;
    EXPECT_NE(text.find(" ba drop at 0: 61 -> 61"), std::string::npos) << text;
    EXPECT_NE(text.find(" ab out "), std::string::npos) << text;
    EXPECT_NE(text.find(" 62 63 64\n"), std::string::npos) << "B to A delivers b c d: " << text;
    std::remove(trace.c_str());
}

TEST(LinesimCut, AfterNBytesDeliversExactlyN) {
    {
        Sim sim(split("--ab-cut-after 100"));
        ASSERT_TRUE(sim.ready());
        const Bytes sent = pattern(300);
        EXPECT_EQ(sendOneWay(sim.a, sim.b, sent, 300ms), Bytes(sent.begin(), sent.begin() + 100));
        EXPECT_EQ(sendOneWay(sim.b, sim.a, sent), sent) << "the other direction stays up";
    }
    {
        // Both directions counted together.
        Sim sim(split("--cut-after 100"));
        ASSERT_TRUE(sim.ready());
        const Bytes sent = pattern(60);
        EXPECT_EQ(sendOneWay(sim.a, sim.b, sent), sent);
        EXPECT_EQ(sendOneWay(sim.b, sim.a, sent, 300ms), Bytes(sent.begin(), sent.begin() + 40));
        EXPECT_TRUE(sendOneWay(sim.a, sim.b, sent, 300ms).empty());
    }
}

TEST(LinesimCut, SignalsCutAndRestore) {
    const std::string stats = testing::TempDir() + "linesim_cut.json";
    Sim sim(split("--stats " + stats));
    ASSERT_TRUE(sim.ready());
    const Bytes sent = pattern(500);
    sim.signal(SIGUSR1);
    std::this_thread::sleep_for(100ms);  // let the simulator take the signal first
    EXPECT_TRUE(sendOneWay(sim.a, sim.b, sent, 300ms).empty());
    EXPECT_TRUE(sendOneWay(sim.b, sim.a, sent, 300ms).empty());
    sim.signal(SIGUSR2);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sendOneWay(sim.a, sim.b, sent), sent);
    EXPECT_EQ(sendOneWay(sim.b, sim.a, sent), sent);
    ASSERT_EQ(sim.stop(SIGTERM), 0);
    const std::string json = slurp(stats);
    EXPECT_NE(json.find("\"lost_to_cut\":500,\"cuts\":1"), std::string::npos) << json;
    std::remove(stats.c_str());
}

TEST(LinesimPacing, BaudRateAndLatencyHoldBytesBack) {
    struct Case {
        const char *args;
        std::size_t bytes;
        std::chrono::milliseconds atLeast;
    };
    // 960 bytes at 9600 baud need one second on the wire.
    for (const Case &c : {Case{"--baud 9600", 960, 800ms}, Case{"--ab-baud 9600", 960, 800ms},
                          Case{"--latency-ms 400 --jitter-ms 50", 10, 350ms}}) {
        Sim sim(split(c.args));
        ASSERT_TRUE(sim.ready());
        const Bytes sent = pattern(c.bytes);
        const auto start = Clock::now();
        EXPECT_EQ(sendOneWay(sim.a, sim.b, sent, 2000ms), sent) << c.args;
        EXPECT_GE(Clock::now() - start, c.atLeast) << c.args;
    }
}

// Bursts themselves are counted on a set clock (line_test.cpp): here how many reads it takes
// depends on how fast this process runs.
TEST(LinesimPacing, UsbTickDeliversEverything) {
    Sim sim(split("--usb-tick-ms 60"));
    ASSERT_TRUE(sim.ready());
    int reads = 0;
    Bytes got;
    const Bytes sent = pattern(30);
    for (std::uint8_t byte : sent) {
        ASSERT_EQ(write(sim.a, &byte, 1), 1);
        std::this_thread::sleep_for(5ms);
        std::uint8_t buf[64];
        for (ssize_t n; (n = read(sim.b, buf, sizeof buf)) > 0; ++reads) got.insert(got.end(), buf, buf + n);
    }
    Flow rest{sim.a, sim.b, {}};
    pump({&rest}, 300ms, sent.size() - got.size());
    got.insert(got.end(), rest.received.begin(), rest.received.end());
    EXPECT_EQ(got, sent);
    EXPECT_GE(reads, 1);
}

TEST(LinesimQueue, FullQueueBlocksTheWriterWithoutLoss) {
    Sim sim(split("--queue-bytes 256"));
    ASSERT_TRUE(sim.ready());
    // Nobody reads B: the writer on A must come to a stop long before a mebibyte (the queue and
    // the two terminals' buffers hold a few kilobytes), however slowly this process runs.
    Bytes sent;
    bool blocked = false;
    while (!blocked && sent.size() < (std::size_t{1} << 20)) {
        const Bytes piece = pattern(512, static_cast<std::uint32_t>(sent.size()));
        const ssize_t put = write(sim.a, piece.data(), piece.size());
        if (put > 0)
            sent.insert(sent.end(), piece.begin(), piece.begin() + put);
        else if (put < 0 && errno == EAGAIN) {
            // Still blocked a while later: the simulator is not draining A on its own.
            std::this_thread::sleep_for(200ms);
            const std::uint8_t one = 0;
            const ssize_t probe = write(sim.a, &one, 1);
            blocked = probe < 0 && errno == EAGAIN;
            if (probe == 1)
                sent.push_back(one);
        }
    }
    ASSERT_TRUE(blocked) << sent.size() << " bytes went in without blocking";
    Flow drain{sim.a, sim.b, {}};
    pump({&drain}, 500ms, sent.size());
    EXPECT_TRUE(drain.received == sent) << drain.received.size() << " of " << sent.size();
}

}  // namespace
