// The link library as the client, against the independent peer playing the handheld: where the
// library is right the two agree; the fault knobs of the peer show where it is not (issue 17).
#include "peer_harness.h"

#include <emulated_handheld.h>
#include <file_bytes.h>
#include <gtest/gtest.h>
#include <zemko.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace peertest;
using quillotest::Bytes;

constexpr int kPort = quillotest::kHandheldPort;
constexpr size_t kBigSize = 100000;  // 0x186A0: 97 full blocks and one of 672 bytes

// Status texts of the library, from whichever thread reports them.
struct Reports {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> texts;
    static Reports &Get() {
        static Reports r;
        return r;
    }
    static void Callback(ZemkoContext *, int32_t kind, const char *text, int32_t length) {
        std::lock_guard<std::mutex> g(Get().lock);
        Get().texts.emplace_back(
            kind, text && length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string());
    }
    bool Contains(const std::string &part) {
        std::lock_guard<std::mutex> g(lock);
        for (const auto &t : texts)
            if (t.second.find(part) != std::string::npos)
                return true;
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(lock);
        texts.clear();
    }
};

// The peer serves drives B and C from a temporary directory at the far end of a cable; the library
// opens the near end as COM2.
class PeerHandheld : public ::testing::Test {
  protected:
    void Start(const std::vector<std::string> &faults, bool robust, int timeoutMs,
               const std::vector<std::string> &options = {}) {
        ASSERT_FALSE(tmp_.Path().empty());
        fs::create_directories(B());
        fs::create_directories(C());
        fs::create_directories(Pc());
        big_ = quillotest::Pattern(kBigSize, 17);
        quillotest::WriteFile(B() / "big.bin", big_);
        quillotest::WriteFile(Pc() / "up.bin", big_);
        ASSERT_TRUE(cable_.Plug());
        quillotest::MapPorts({{kPort, cable_.NearPath()}});
        std::vector<std::string> args{"handheld",          "--device",  cable_.FarPath(),         "-d",
                                      "B=" + B().string(), "-d",        "C=" + C().string(),      "--log",
                                      Log().string(),      "--timeout", std::to_string(timeoutMs)};
        args.insert(args.end(), options.begin(), options.end());
        for (const auto &f : faults) {
            args.push_back("--fault");
            args.push_back(f);
        }
        ASSERT_TRUE(peer_.Start(PeerCommand(args)));
        ASSERT_EQ(peer_.ReadLine(10000), "READY");
        Reports::Get().Clear();
        const int32_t flags =
            int32_t{ZemkoInitStatusTexts} | int32_t{ZemkoOutSession} | int32_t{ZemkoOutDiagnostics};
        ASSERT_EQ(ZemkoInit(Ctx(), kPort, 12, timeoutMs, &Reports::Callback, flags), ZemkoOk);
        open_ = true;
        if (!robust) {
            ASSERT_EQ(ZemkoDisableRobust(Ctx(), 1), ZemkoOk);
        }
    }
    void TearDown() override {
        if (open_)
            ZemkoExit(Ctx(), 0);
        peer_.Wait();
        cable_.Unplug();
        unsetenv("QUILLO_PORTS");
    }

    ZemkoContext *Ctx() { return reinterpret_cast<ZemkoContext *>(block_); }
    fs::path B() const { return tmp_.Path() / "B"; }
    fs::path C() const { return tmp_.Path() / "C"; }
    fs::path Pc() const { return tmp_.Path() / "pc"; }
    fs::path Log() const { return tmp_.Path() / "peer.log"; }
    std::vector<std::string> PeerLog() const { return ReadLines(Log()); }

    // A file under its final name is whole; a transfer reported done left the whole file. When
    // this side is the receiver (receiving), a failed transfer also leaves no file.
    void ExpectWholeOrAbsent(const fs::path &file, int32_t result, bool receiving) {
        if (fs::exists(file)) {
            EXPECT_EQ(fs::file_size(file), big_.size()) << file;
            EXPECT_TRUE(quillotest::ReadFile(file) == big_) << file << " holds other bytes";
        }
        const bool whole = fs::exists(file) && quillotest::ReadFile(file) == big_;
        if (result == ZemkoXferDone) {
            EXPECT_TRUE(whole) << "reported done without the whole file";
        }
        if (receiving) {
            EXPECT_EQ(result == ZemkoXferDone, fs::exists(file)) << "result " << result;
        }
    }

    TempDir tmp_;
    quillotest::Cable cable_;
    Child peer_;
    Bytes big_;
    bool open_ = false;
    alignas(64) unsigned char block_[ZEMKO_CONTEXT_SIZE] = {};
};

// ---- agreement where the library is right --------------------------------------------------

class Agreement : public PeerHandheld, public ::testing::WithParamInterface<bool> {};

TEST_P(Agreement, ListsDrivesAndDirectory) {
    Start({}, GetParam(), 1000);
    quillotest::WriteFile(B() / "readme.txt", Bytes(1234, 'x'));
    char *buffer = nullptr;
    ASSERT_EQ(ZemkoListDrives(Ctx(), &buffer), ZemkoOk);
    ASSERT_NE(buffer, nullptr);
    EXPECT_STREQ(buffer, "B:[No_label_found] C:[No_label_found]");
    ASSERT_EQ(ZemkoListDir(Ctx(), 'S', "B:\\", &buffer), ZemkoOk);
    const std::string listing = buffer;
    EXPECT_NE(listing.find("Directory of B:\\>"), std::string::npos) << listing;
    EXPECT_NE(listing.find("readme.txt        1234 "), std::string::npos) << listing;
    EXPECT_NE(listing.find("big.bin         100000 "), std::string::npos) << listing;
    EXPECT_EQ(listing.find('\r'), std::string::npos);
    ZemkoFreeBuffer(Ctx(), &buffer);
}

TEST_P(Agreement, SendsAndGets100KB) {
    Start({}, GetParam(), 1000);
    EXPECT_EQ(ZemkoSend(Ctx(), (Pc() / "up.bin").c_str(), 0, nullptr, "C:\\up.bin"), ZemkoXferDone);
    EXPECT_TRUE(quillotest::ReadFile(C() / "up.bin") == big_);
    const fs::path got = Pc() / "got.bin";
    EXPECT_EQ(ZemkoGet(Ctx(), "B:\\big.bin", 0, nullptr, got.c_str()), ZemkoXferDone);
    EXPECT_TRUE(quillotest::ReadFile(got) == big_);
    const auto log = PeerLog();
    EXPECT_EQ(CountLines(log, "event file-done up.bin 100000"), 1);
    EXPECT_EQ(CountLines(log, "event file-sent big.bin 100000"), 1);
    EXPECT_EQ(CountLines(log, "rx bad-crc"), 0);
    EXPECT_EQ(CountLines(log, "rx block", {"bad-crc"}), 0);
}

TEST_P(Agreement, RemoteFileCommands) {
    Start({}, GetParam(), 1000);
    EXPECT_EQ(ZemkoMkDir(Ctx(), "C:\\NEW"), ZemkoOk);
    EXPECT_TRUE(fs::is_directory(C() / "NEW"));
    EXPECT_EQ(ZemkoMkDir(Ctx(), "C:\\NEW"), ZemkoErrBadDest) << "an existing directory is refused (NAK)";
    if (GetParam()) {
        uint8_t type = 0;
        int32_t fromPeer = 0;
        EXPECT_EQ(ZemkoLastAbortInfo(Ctx(), &type, &fromPeer, 0), ZemkoOk);
        EXPECT_EQ(type, ZemkoAbortDirExists);
        EXPECT_EQ(fromPeer, 1);
    }
    EXPECT_EQ(ZemkoCopyFile(Ctx(), "B:\\big.bin", "C:\\new\\copy.bin"), ZemkoOk);
    EXPECT_TRUE(quillotest::ReadFile(C() / "NEW" / "copy.bin") == big_);
    EXPECT_EQ(ZemkoMoveFile(Ctx(), "C:\\new\\copy.bin", "C:\\new\\moved.bin"), ZemkoOk);
    EXPECT_TRUE(fs::exists(C() / "NEW" / "moved.bin"));
    EXPECT_EQ(ZemkoRemoveFile(Ctx(), "C:\\new\\moved.bin"), ZemkoOk);
    EXPECT_FALSE(fs::exists(C() / "NEW" / "moved.bin"));
    EXPECT_EQ(ZemkoRemoveFile(Ctx(), "C:\\new\\moved.bin"), ZemkoErrBadDest);
    EXPECT_EQ(ZemkoCd(Ctx(), "C:\\new"), ZemkoOk);
    char pwd[300] = {};
    EXPECT_EQ(ZemkoPwd(Ctx(), pwd), ZemkoOk);
    EXPECT_STREQ(pwd, "C:\\NEW>");
    uint32_t free = 0;
    EXPECT_EQ(ZemkoGetFreeSpace(Ctx(), &free, 'C'), ZemkoOk);
    EXPECT_GT(free, 0u);
    EXPECT_EQ(ZemkoRemoveDir(Ctx(), "C:\\new"), ZemkoOk);
    EXPECT_FALSE(fs::exists(C() / "NEW"));
    // The size: asked in robust mode, learnt from the start of a fetch in plain mode.
    uint32_t size = 0;
    EXPECT_EQ(ZemkoGetFileSize(Ctx(), &size, "B:\\big.bin"), ZemkoOk);
    EXPECT_EQ(size, kBigSize);
    EXPECT_EQ(ZemkoPing(Ctx()), ZemkoOk);
}

INSTANTIATE_TEST_SUITE_P(Modes, Agreement, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "Robust" : "Plain";
                         });

// A file the handheld refuses, or does not have, fails the transfer; in robust mode the refusal
// names its abort type.
TEST_P(Agreement, RefusedFileFailsWithThePeersAbortType) {
    struct Refusal {
        const char *dest;
        uint8_t type;
    };
    Start({}, GetParam(), 1000, {"--free", "50000"});
    fs::create_directories(C() / "SUB");
    quillotest::WriteFile(Pc() / "small.bin", Bytes(2000, 's'));
    for (const Refusal &r :
         {Refusal{"C:\\sub", ZemkoAbortIsDirectory}, Refusal{"C:\\big.bin", ZemkoAbortVolumeFull}}) {
        const std::string local = (Pc() / (r.type == ZemkoAbortVolumeFull ? "up.bin" : "small.bin")).string();
        EXPECT_EQ(ZemkoSend(Ctx(), local.c_str(), 0, nullptr, r.dest), ZemkoErrFailed) << r.dest;
        if (GetParam()) {
            uint8_t type = 0;
            int32_t fromPeer = 0;
            EXPECT_EQ(ZemkoLastAbortInfo(Ctx(), &type, &fromPeer, 1), ZemkoOk);
            EXPECT_EQ(type, r.type) << r.dest;
            EXPECT_EQ(fromPeer, 1);
        }
    }
    EXPECT_FALSE(fs::exists(C() / "big.bin"));
    // A fetch of a name that matches nothing.
    EXPECT_EQ(ZemkoGet(Ctx(), "B:\\none.bin", 0, nullptr, (Pc() / "none.bin").c_str()), ZemkoErrFailed);
    EXPECT_FALSE(fs::exists(Pc() / "none.bin"));
    if (GetParam()) {
        uint8_t type = 0;
        int32_t fromPeer = 0;
        EXPECT_EQ(ZemkoLastAbortInfo(Ctx(), &type, &fromPeer, 1), ZemkoOk);
        EXPECT_EQ(type, ZemkoAbortFileNotFound);
        EXPECT_EQ(fromPeer, 1);
    }
    // The link is still good for the next transfer.
    EXPECT_EQ(ZemkoSend(Ctx(), (Pc() / "small.bin").c_str(), 0, nullptr, "C:\\small.bin"), ZemkoXferDone);
    EXPECT_EQ(fs::file_size(C() / "small.bin"), 2000u);
}

// ---- robust mode repairs what it can see ---------------------------------------------------

struct RobustCase {
    const char *name;
    bool send;
    std::vector<std::string> faults;
};

void PrintTo(const RobustCase &c, std::ostream *os) {
    *os << c.name;
}

class RobustRepair : public PeerHandheld, public ::testing::WithParamInterface<RobustCase> {};

TEST_P(RobustRepair, FileArrivesWhole) {
    const auto &c = GetParam();
    Start(c.faults, true, 1000);
    if (c.send) {
        EXPECT_EQ(ZemkoSend(Ctx(), (Pc() / "up.bin").c_str(), 0, nullptr, "C:\\up.bin"), ZemkoXferDone);
        EXPECT_TRUE(quillotest::ReadFile(C() / "up.bin") == big_);
        EXPECT_EQ(CountLines(PeerLog(), "event file-done up.bin 100000"), 1);
    } else {
        const fs::path got = Pc() / "got.bin";
        EXPECT_EQ(ZemkoGet(Ctx(), "B:\\big.bin", 0, nullptr, got.c_str()), ZemkoXferDone);
        EXPECT_TRUE(quillotest::ReadFile(got) == big_);
    }
}

// Indexes: the peer's acknowledgements and data packets from the first of the operation (the
// negotiation's four packets are acknowledgements #0 to #3).
INSTANTIATE_TEST_SUITE_P(Cases, RobustRepair,
                         ::testing::Values(RobustCase{"SendAckLost", true, {"silent-ack:20"}},
                                           RobustCase{"SendAckLate", true, {"late-ack:20:700"}},
                                           RobustCase{"SendAckRepeated", true, {"repeat-ack:20"}},
                                           RobustCase{"SendAcksLostInARow",
                                                      true,
                                                      {"silent-ack:20", "silent-ack:21", "silent-ack:22"}},
                                           RobustCase{"GetPacketTwice", false, {"dup-packet:10"}},
                                           RobustCase{"GetPacketCorrupt", false, {"corrupt-packet:10"}},
                                           RobustCase{"GetLastPacketTwice", false, {"dup-packet:99"}}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- fault 1: a repeated negotiation puts exactly its four packets on the wire -------------

TEST_F(PeerHandheld, EachRepeatedNegotiationPutsExactlyFourPackets) {
    Start({}, true, 1000);
    constexpr int kRounds = 30;
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(ZemkoNegotiate(Ctx()), ZemkoOk) << "negotiation " << i;
    const auto log = PeerLog();
    std::string resent;
    for (const auto &line : log)
        if (line.rfind("rx data ", 0) == 0 && line.find(" dup") != std::string::npos &&
            line.find(" 0a") == std::string::npos)
            resent += line + "\n";
    EXPECT_EQ(CountLines(log, "rx data "), 4 * kRounds)
        << "packets sent again (an acknowledgement went astray):\n"
        << resent;
    // Every round after the first repeats ESC R B plainly, which the packet receiver passes over.
    EXPECT_EQ(CountLines(log, "rx stray 1b 52 42"), kRounds - 1);
    EXPECT_EQ(CountLines(log, "rx cmd RK"), kRounds - 1);
}

// ---- fault 2: a stray acknowledgement while idle is no failure -----------------------------

TEST_F(PeerHandheld, StrayAcknowledgementWhileIdleChangesNothing) {
    // The peer repeats its fourth acknowledgement (of the 'K') 300 ms later: the copy arrives
    // after ZemkoNegotiate has returned, while the reader thread owns the idle port.
    Start({"repeat-ack:3:300"}, true, 1000);
    ASSERT_EQ(ZemkoNegotiate(Ctx()), ZemkoOk);
    // The reader meets the stray copy and waits out one read time-out for more of a packet.
    std::this_thread::sleep_for(std::chrono::milliseconds(1900));
    EXPECT_FALSE(Reports::Get().Contains("Communication was interrupted"));
    uint8_t type = 0xEE;
    int32_t fromPeer = -1;
    EXPECT_EQ(ZemkoLastAbortInfo(Ctx(), &type, &fromPeer, 0), ZemkoOk) << "robust mode was dropped";
    EXPECT_EQ(type, 0) << "the idle reader recorded an abort type";

    EXPECT_EQ(ZemkoDirect(Ctx(), "ping", 4), ZemkoOk);
    EXPECT_EQ(CountLines(PeerLog(), "rx data ", {"len=4", "70696e67"}), 1) << "ZemkoDirect sent nothing";

    // The next operation's own abort type is not masked: a push to a directory's name.
    fs::create_directories(C() / "SUB");
    EXPECT_EQ(ZemkoSend(Ctx(), (Pc() / "up.bin").c_str(), 0, nullptr, "C:\\sub"), ZemkoErrFailed);
    EXPECT_EQ(ZemkoLastAbortInfo(Ctx(), &type, &fromPeer, 1), ZemkoOk);
    EXPECT_EQ(type, ZemkoAbortIsDirectory);
    EXPECT_EQ(fromPeer, 1);

    ASSERT_EQ(ZemkoAbort(Ctx()), ZemkoOk);
    EXPECT_EQ(ZemkoLastAbortInfo(Ctx(), &type, &fromPeer, 0), ZemkoOk);
    EXPECT_EQ(type, ZemkoAbortExternal);
    EXPECT_EQ(fromPeer, 0);
}

// ---- fault 4: a repeated or extra 0x01 never writes a block twice ---------------------------

struct PlainCase {
    const char *name;
    bool send;  // ZemkoSend to the peer; otherwise ZemkoGet from it
    std::vector<std::string> faults;
};

void PrintTo(const PlainCase &c, std::ostream *os) {
    *os << c.name;
}

class PlainRepeat : public PeerHandheld, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainRepeat, NoFileArrivesWithABlockTwice) {
    const auto &c = GetParam();
    Start(c.faults, false, 1000);
    if (c.send) {
        const int32_t result = ZemkoSend(Ctx(), (Pc() / "up.bin").c_str(), 0, nullptr, "C:\\up.bin");
        ExpectWholeOrAbsent(C() / "up.bin", result, false);
    } else {
        const fs::path got = Pc() / "got.bin";
        const int32_t result = ZemkoGet(Ctx(), "B:\\big.bin", 0, nullptr, got.c_str());
        ExpectWholeOrAbsent(got, result, true);
        EXPECT_FALSE(result == ZemkoXferDone && CountLines(PeerLog(), "event file-sent") == 0)
            << "the library reports done while the peer's send failed";
    }
}

// Answer indexes of the peer as sender: #0 is the 0xFF after the file name, #n+1 the answer to
// block n.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainRepeat,
    ::testing::Values(PlainCase{"SendRepeatAskedTwice", true, {"nak-block-twice:3"}},
                      PlainCase{"SendExtra01AfterAck", true, {"extra-01:3"}},
                      PlainCase{"SendExtra01AfterLastAck", true, {"extra-01:97"}},
                      PlainCase{"GetRepeatRequestArrivesTwice", false, {"corrupt-block:3", "echo-answer:4"}},
                      PlainCase{"GetExtra01AfterAck", false, {"inject-01:4"}},
                      PlainCase{"GetBlockSentTwice", false, {"dup-block:3"}},
                      PlainCase{"GetLastBlockSentTwice", false, {"dup-block:97"}}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- fault 5: a flipped bit in the plain size field -----------------------------------------

struct SizeCase {
    const char *name;
    bool send;
    int bit;  // of the size 100000 = 0x186A0: bits 5 and 16 are set, bit 4 is clear
};

void PrintTo(const SizeCase &c, std::ostream *os) {
    *os << c.name;
}

class PlainSizeFlip : public PeerHandheld, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PlainSizeFlip, NoShortOrLongFileAndTheSenderFails) {
    const auto &c = GetParam();
    Start({"flip-size:" + std::to_string(c.bit)}, false, 1000);
    if (c.send) {
        EXPECT_EQ(ZemkoSend(Ctx(), (Pc() / "up.bin").c_str(), 0, nullptr, "C:\\up.bin"), ZemkoErrFailed);
        EXPECT_FALSE(fs::exists(C() / "up.bin"));
    } else {
        const fs::path got = Pc() / "got.bin";
        EXPECT_EQ(ZemkoGet(Ctx(), "B:\\big.bin", 0, nullptr, got.c_str()), ZemkoErrFailed);
        EXPECT_FALSE(fs::exists(got)) << "a file of " << fs::file_size(got) << " bytes under the final name";
    }
}

// The long Get waits out the plain 10 s minimum for a block that never comes: slow.
INSTANTIATE_TEST_SUITE_P(Cases, PlainSizeFlip,
                         ::testing::Values(SizeCase{"SendShorter", true, 5}, SizeCase{"SendLonger", true, 4},
                                           SizeCase{"GetShorter", false, 5},
                                           SizeCase{"GetMuchShorter", false, 16},
                                           SizeCase{"GetLongerSlow", false, 4}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace

namespace {

// The shared emulated handheld of the other suites becomes the peer when QUILLO_TEST_PEER names it,
// so those suites can run against a server side that shares no code with the library.
TEST(SharedEmulatedHandheld, CanBeThePeer) {
    TempDir tmp;
    fs::create_directories(tmp.Path() / "B");
    fs::create_directories(tmp.Path() / "C");
    setenv("QUILLO_TEST_PEER", QUILLO_PEER_SCRIPT, 1);
    {
        quillotest::EmulatedHandheld handheld("B=" + (tmp.Path() / "B").string() +
                                              ";C=" + (tmp.Path() / "C").string() + ";free=5000");
        std::string error;
        ASSERT_TRUE(handheld.Start(&error)) << error;
        alignas(64) unsigned char block[ZEMKO_CONTEXT_SIZE] = {};
        auto *ctx = reinterpret_cast<ZemkoContext *>(block);
        ASSERT_EQ(ZemkoInit(ctx, quillotest::kHandheldPort, 12, 1000, nullptr, 0), ZemkoOk);
        char *buffer = nullptr;
        EXPECT_EQ(ZemkoListDrives(ctx, &buffer), ZemkoOk);
        EXPECT_STREQ(buffer ? buffer : "", "B:[No_label_found] C:[No_label_found]");
        ZemkoFreeBuffer(ctx, &buffer);
        uint32_t free = 0;
        EXPECT_EQ(ZemkoGetFreeSpace(ctx, &free, 'B'), ZemkoOk);
        EXPECT_EQ(free, 5000u);
        ZemkoExit(ctx, 0);
    }
    unsetenv("QUILLO_TEST_PEER");
}

}  // namespace
