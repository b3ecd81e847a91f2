// transfer_noise_test.cpp - file transfers of the link library over a simulated line with flipped
// bytes, cut lines and slow rates. Each transfer must either arrive byte for byte or fail with
// the transfer-failed result (abort type 1, link lost, where robust mode tells types) and leave no
// file under its name, and a failure must come within the time-outs' bound after the last progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "noisy_link.h"

namespace rel {
namespace {

enum class Way { kSend, kGet };

const char *WayName(Way way) {
    return way == Way::kSend ? "send" : "get";
}

struct Outcome {
    bool intact = false;
    bool failedClean = false;
    std::string fault;  // empty unless the promise was broken
    long ms = 0;        // the whole call
    long stallMs = 0;   // from the last progress report to the end of the call
};

// The longest the library may go without progress before it gives up, for a per-read time-out t:
// a robust packet is tried up to six times with half of t each, the server's reader then waits t
// for its next byte, and a plain sender stopping its receiver waits up to max(t, 10 s).
long StallBoundMs(int32_t t) {
    return 8L * t + std::max<long>(t, 10000) + 2000;
}

// One transfer of `data` as DATA.BIN: pushed to the server's card (send) or fetched from it (get).
Outcome Transfer(NoisyLink &link, Way way, const Bytes &data) {
    const fs::path source = way == Way::kSend ? link.local() / "DATA.BIN" : link.card() / "DATA.BIN";
    const fs::path dest = way == Way::kSend ? link.card() / "DATA.BIN" : link.local() / "DATA.BIN";
    const fs::path destDir = dest.parent_path();
    fs::remove(dest);
    WriteFile(source, data);

    ProgressWatch::Reset();
    const auto start = std::chrono::steady_clock::now();
    const int32_t result =
        way == Way::kSend
            ? ZemkoSend(link.client(), source.c_str(), 1024, ProgressWatch::Callback, "C:\\DATA.BIN")
            : ZemkoGet(link.client(), "DATA.BIN", 1024, ProgressWatch::Callback, dest.c_str());
    Outcome out;
    out.ms = MsSince(start);
    out.stallMs = out.ms - ProgressWatch::lastMs.load();
    uint8_t type = 0;
    int32_t fromPeer = 0;
    const int32_t info = ZemkoLastAbortInfo(link.client(), &type, &fromPeer, 1);
    // Whatever the server was still receiving is settled once its session is closed.
    link.StopServer();
    link.StopClient();

    const bool present = fs::exists(dest);
    if (result == ZemkoXferDone) {
        if (!present)
            out.fault = "reported done, no file";
        else if (ReadFile(dest) != data)
            out.fault = "reported done, file differs";
        else
            out.intact = true;
    } else if (result == ZemkoErrFailed) {
        // The receiver may keep a complete file whose last answer the line lost; a partial or
        // wrong one it must not.
        if (present && ReadFile(dest) != data)
            out.fault =
                "failed, but a file of " + std::to_string(fs::file_size(dest)) + " other bytes is left";
        else if (info == ZemkoOk && type != ZemkoAbortLinkLost)
            out.fault = "failed with abort type " + std::to_string(type);
        else
            out.failedClean = true;
    } else if (result == ZemkoErrBadDest && !present) {
        out.failedClean = true;  // the change to the destination directory broke: nothing moved
    } else {
        out.fault = "result " + std::to_string(result);
    }
    // No temporary file of a transfer stays behind on either side.
    for (const std::string &name : FilesBelow(destDir))
        if (name != "DATA.BIN" && out.fault.empty())
            out.fault = "left behind: " + name;
    if (out.failedClean && out.stallMs > StallBoundMs(link.options().timeoutMs))
        out.fault = "gave up " + std::to_string(out.stallMs) + " ms after the last progress";
    return out;
}

std::string Rate(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", rate);
    return text;
}

void Log(const char *test, bool robust, Way way, const std::string &rate, size_t size, const Outcome &o) {
    Record(std::string("transfer test=") + test + " mode=" + (robust ? "robust" : "plain") +
           " way=" + WayName(way) + " rate=" + rate + " size=" + std::to_string(size) + " outcome=" +
           (o.intact        ? "intact"
            : o.failedClean ? "failed-clean"
                            : "FAULT") +
           " ms=" + std::to_string(o.ms));
}

struct NoiseCase {
    bool robust;
    double rate;
    bool mustArrive;             // at this rate every transfer must arrive
    bool largeFile;              // a few hundred kilobytes even in the short run
    const char *noise = "flip";  // what the line does to a byte: flip a bit, repeat it, drop it
};

void PrintTo(const NoiseCase &c, std::ostream *os) {
    *os << (c.robust ? "robust " : "plain ") << c.noise << " " << c.rate;
}

std::string NoiseName(const ::testing::TestParamInfo<NoiseCase> &param) {
    std::string rate = Rate(param.param.rate);
    for (char &c : rate)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    const std::string noise =
        std::string(param.param.noise) == "flip" ? "" : std::string(param.param.noise) + "_";
    return std::string(param.param.robust ? "robust_" : "plain_") + noise + rate;
}

std::string ModeName(const ::testing::TestParamInfo<bool> &param) {
    return param.param ? "robust" : "plain";
}

class NoisyTransfer : public ::testing::TestWithParam<NoiseCase> {};

// Flipped bits in both directions, drawn from a seed: at 1e-4 every robust transfer arrives intact;
// otherwise each one arrives intact or fails cleanly. Plain mode gives a block three tries on both
// ends, so a few hundred kilobytes at 1e-4 fail now and then (about one transfer in five). Repeated
// and dropped bytes in plain mode hit its one-byte answers, which carry no sequence number: a file
// may fail, but never arrives wrong under its name. In robust mode they break a packet's checksum or
// its framing, which a resend mends.
TEST_P(NoisyTransfer, ArrivesIntactOrFailsCleanly) {
    const NoiseCase c = GetParam();
    const int trials = Scaled(1, 5);
    const char *only = std::getenv("RELIABILITY_SEED");  // one seed alone, for a failure's story
    for (Way way : {Way::kSend, Way::kGet}) {
        for (int trial = 0; trial < trials; ++trial) {
            const unsigned seed = static_cast<unsigned>(11 + trial * 7 + (way == Way::kGet ? 1000 : 0));
            if (only && std::to_string(seed) != only)
                continue;
            SCOPED_TRACE(std::string(WayName(way)) + ", seed " + std::to_string(seed));
            LinkOptions options;
            options.robust = c.robust;
            options.line = {std::string("--") + c.noise + "-rate", Rate(c.rate), "--seed",
                            std::to_string(seed)};
            NoisyLink link(options);
            ASSERT_TRUE(link.ready());
            // A few hundred kilobytes at 1e-4; at higher rates a smaller file shows the failures as
            // well (the full run sends the large one at every rate).
            const size_t size = c.largeFile || FullRun() ? 256 * 1024 : 64 * 1024;
            const Outcome o = Transfer(link, way, Pattern(size, seed));
            Log(std::string(c.noise) == "flip" ? "noise" : c.noise, c.robust, way, Rate(c.rate), size, o);
            EXPECT_EQ(o.fault, "");
            if (c.mustArrive) {
                EXPECT_TRUE(o.intact) << "failed after " << o.ms << " ms";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, NoisyTransfer,
    ::testing::Values(
        NoiseCase{true, 1e-4, true, true}, NoiseCase{true, 1e-3, false, false},
        NoiseCase{true, 1e-2, false, false}, NoiseCase{false, 1e-4, false, true},
        NoiseCase{false, 1e-3, false, false}, NoiseCase{false, 1e-2, false, false},
        NoiseCase{false, 1e-4, false, true, "repeat"}, NoiseCase{false, 1e-3, false, false, "repeat"},
        NoiseCase{false, 1e-4, false, true, "drop"}, NoiseCase{false, 1e-3, false, false, "drop"},
        NoiseCase{true, 1e-4, false, true, "repeat"}, NoiseCase{true, 1e-3, false, false, "repeat"},
        NoiseCase{true, 1e-4, false, true, "drop"}, NoiseCase{true, 1e-3, false, false, "drop"}),
    NoiseName);

class CutLine : public ::testing::TestWithParam<bool> {};

// The line goes dead in the middle of a transfer, in each direction (after 3000 bytes; the full run
// also right at the start and late): the transfer fails cleanly and leaves nothing under the
// file's name.
TEST_P(CutLine, FailsCleanly) {
    const bool robust = GetParam();
    const size_t size = 64 * 1024;
    for (const char *direction : {"--ab-cut-after", "--ba-cut-after"}) {
        const std::vector<unsigned> cuts =
            FullRun() ? std::vector<unsigned>{40, 3000, 30000} : std::vector<unsigned>{3000};
        for (unsigned at : cuts) {
            for (Way way : {Way::kSend, Way::kGet}) {
                SCOPED_TRACE(std::string(direction) + " " + std::to_string(at) + ", " + WayName(way));
                LinkOptions options;
                options.robust = robust;
                options.line = {direction, std::to_string(at)};
                NoisyLink link(options);
                ASSERT_TRUE(link.ready());
                const Outcome o = Transfer(link, way, Pattern(size, at));
                Log("cut", robust, way, "cut", size, o);
                EXPECT_EQ(o.fault, "");
                // The file cannot have crossed a line cut before its bytes.
                const bool dataDirectionCut = (way == Way::kSend) == (direction[2] == 'b');
                EXPECT_FALSE(o.intact && dataDirectionCut && at < size);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CutLine, ::testing::Values(true, false), ModeName);

// The bytes one direction of the simulator delivered, from its trace ("ab out 3: 95 00 41").
Bytes TracedBytes(const fs::path &trace, const std::string &direction) {
    Bytes out;
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string time, dir, kind, count;
        words >> time >> dir >> kind >> count;
        if (dir != direction || kind != "out")
            continue;
        std::string hex;
        while (words >> hex) out.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
    }
    return out;
}

class LostAcknowledgement : public ::testing::TestWithParam<bool> {};

// Plain mode answers every block with one unprotected byte (0xFF). A damaged answer makes the
// sender wait or send the block again, and a damaged last answer leaves the sender unsure whether
// the file arrived: the transfer must then fail cleanly or arrive, never leave a wrong file. The
// answers' offsets (0xFF and 0x00 bytes) come from a clean run's trace; each try damages one.
TEST_P(LostAcknowledgement, NeverLeavesAWrongFile) {
    const Way way = GetParam() ? Way::kSend : Way::kGet;
    const std::string back = way == Way::kSend ? "ab" : "ba";  // from the receiver to the sender
    const Bytes data = Pattern(5000, 5);
    TempDir traces;
    std::vector<size_t> answers;
    {
        LinkOptions options;
        options.robust = false;
        options.line = {"--trace", (traces / "clean.txt").string()};
        NoisyLink link(options);
        ASSERT_TRUE(link.ready());
        const Outcome o = Transfer(link, way, data);
        ASSERT_TRUE(o.intact) << o.fault;
    }
    const Bytes answered = TracedBytes(traces / "clean.txt", back);
    for (size_t i = 0; i < answered.size(); ++i)
        if (answered[i] == 0xFF || answered[i] == 0x00)
            answers.push_back(i);
    ASSERT_FALSE(answers.empty());
    if (std::getenv("RELIABILITY_TRACE")) {
        for (size_t i = 0; i < answered.size(); ++i) std::fprintf(stderr, "%zu:%02x ", i, answered[i]);
        std::fprintf(stderr, "\n");
    }
    // CI damages the first, a middle and the last answer; the full run every one.
    if (!FullRun() && answers.size() > 3)
        answers = {answers.front(), answers[answers.size() / 2], answers.back()};
    for (size_t offset : answers) {
        SCOPED_TRACE(std::string(WayName(way)) + ", answer byte at " + std::to_string(offset));
        LinkOptions options;
        options.robust = false;
        options.line = {"--" + back + "-flip-at", std::to_string(offset)};
        NoisyLink link(options);
        ASSERT_TRUE(link.ready());
        const Outcome o = Transfer(link, way, data);
        Log("lost-answer", false, way, "one", data.size(), o);
        EXPECT_EQ(o.fault, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, LostAcknowledgement, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return std::string(param.param ? "send" : "get");
                         });

class FlippedSize : public ::testing::TestWithParam<bool> {};

// Plain mode sends a file's size as four unprotected bytes. A damaged size makes the receiver
// expect more or fewer bytes than come; it must then fail cleanly, never keep a cut file. The
// size's offset comes from a clean run's trace (after the file's name and its 0 byte); each try
// flips one bit of one size byte, the bit drawn from the seed.
TEST_P(FlippedSize, NeverLeavesACutFile) {
    const Way way = GetParam() ? Way::kSend : Way::kGet;
    const std::string forth = way == Way::kSend ? "ba" : "ab";  // from the sender to the receiver
    const Bytes data = Pattern(5000, 6);
    TempDir traces;
    {
        LinkOptions options;
        options.robust = false;
        options.line = {"--trace", (traces / "clean.txt").string()};
        NoisyLink link(options);
        ASSERT_TRUE(link.ready());
        ASSERT_TRUE(Transfer(link, way, data).intact);
    }
    const Bytes sent = TracedBytes(traces / "clean.txt", forth);
    const std::string name = std::string("DATA.BIN") + '\0';
    const auto at = std::search(sent.begin(), sent.end(), name.begin(), name.end());
    ASSERT_NE(at, sent.end());
    const size_t sizeAt = static_cast<size_t>(at - sent.begin()) + name.size();
    const std::vector<unsigned> bytes =
        FullRun() ? std::vector<unsigned>{0, 1, 2, 3} : std::vector<unsigned>{1};
    const int seeds = Scaled(2, 8);
    for (unsigned k : bytes) {
        for (int seed = 1; seed <= seeds; ++seed) {
            SCOPED_TRACE(std::string(WayName(way)) + ", size byte " + std::to_string(k) + ", seed " +
                         std::to_string(seed));
            LinkOptions options;
            options.robust = false;
            options.line = {"--" + forth + "-flip-at", std::to_string(sizeAt + k), "--seed",
                            std::to_string(seed)};
            NoisyLink link(options);
            ASSERT_TRUE(link.ready());
            const Outcome o = Transfer(link, way, data);
            Log("flipped-size", false, way, "one", data.size(), o);
            EXPECT_EQ(o.fault, "");
        }
    }
}

// The same damage with a receiver that waits longer for the next block than the sender waits for
// the answer to its end of file: the sender hears nothing while the receiver still counts on
// more, and must report a failure, since the receiver then gives the cut file up. (The seed draws
// a low bit of the size's top byte: a size the card has room for.)
TEST(FlippedSizeSlowReceiver, UnansweredEndOfFileIsAFailure) {
    const Bytes data = Pattern(5000, 6);
    TempDir traces;
    size_t sizeAt = 0;
    {
        LinkOptions options;
        options.robust = false;
        options.line = {"--trace", (traces / "clean.txt").string()};
        NoisyLink link(options);
        ASSERT_TRUE(link.ready());
        ASSERT_TRUE(Transfer(link, Way::kSend, data).intact);
        const Bytes sent = TracedBytes(traces / "clean.txt", "ba");
        const std::string name = std::string("DATA.BIN") + '\0';
        const auto at = std::search(sent.begin(), sent.end(), name.begin(), name.end());
        ASSERT_NE(at, sent.end());
        sizeAt = static_cast<size_t>(at - sent.begin()) + name.size();
    }
    LinkOptions options;
    options.robust = false;
    options.serverTimeoutMs = 12000;  // its wait for a block: 12 s; the sender's for the answer: 10 s
    options.line = {"--ba-flip-at", std::to_string(sizeAt + 3), "--seed", "5"};
    NoisyLink link(options);
    ASSERT_TRUE(link.ready());
    const Outcome o = Transfer(link, Way::kSend, data);
    EXPECT_EQ(o.fault, "");
    EXPECT_TRUE(o.failedClean);
}

INSTANTIATE_TEST_SUITE_P(Ways, FlippedSize, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return std::string(param.param ? "send" : "get");
                         });

// Slow lines with the libraries' default time-outs: the acknowledgement wait must allow for the
// bytes' time on the wire, which a pseudo-terminal does not show. The files hold at least one full
// packet at 2400 baud (4 s on the wire, more than the 1.5 s acknowledgement wait) and a part of one
// at 300 baud.
struct SlowCase {
    bool robust;
    uint32_t baud;
};

void PrintTo(const SlowCase &c, std::ostream *os) {
    *os << (c.robust ? "robust " : "plain ") << c.baud << " baud";
}

std::string SlowName(const ::testing::TestParamInfo<SlowCase> &param) {
    return std::string(param.param.robust ? "robust_" : "plain_") + std::to_string(param.param.baud);
}

class SlowLine : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowLine, CompletesWithDefaultTimeouts) {
    const SlowCase c = GetParam();
    const size_t size =
        c.baud >= 2400 ? static_cast<size_t>(Scaled(1500, 12000)) : static_cast<size_t>(Scaled(150, 2500));
    for (Way way : {Way::kSend, Way::kGet}) {
        SCOPED_TRACE(WayName(way));
        LinkOptions options;
        options.robust = c.robust;
        options.divisor = static_cast<int32_t>(115200 / c.baud);
        options.timeoutMs = 0;
        options.line = {"--baud", std::to_string(c.baud)};
        NoisyLink link(options);
        ASSERT_TRUE(link.ready());
        const Outcome o = Transfer(link, way, Pattern(size, c.baud));
        Log("slow", c.robust, way, std::to_string(c.baud) + "baud", size, o);
        EXPECT_EQ(o.fault, "");
        EXPECT_TRUE(o.intact) << "failed after " << o.ms << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, SlowLine,
                         ::testing::Values(SlowCase{true, 2400}, SlowCase{true, 300}, SlowCase{false, 2400},
                                           SlowCase{false, 300}),
                         SlowName);

}  // namespace
}  // namespace rel
