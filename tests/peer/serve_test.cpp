// `quillo serve` (the library's server side) as the handheld, against the independent peer playing
// the client: agreement where the server is right, and issue 17's faults 6 to 8.
#include "peer_harness.h"

#include <file_bytes.h>
#include <gtest/gtest.h>

#include <regex>

#include <sys/wait.h>

namespace {

using namespace peertest;
using quillotest::Bytes;

// The first lines of a file, for a failure message.
std::string FirstLines(const fs::path &file) {
    std::string text;
    int n = 0;
    for (const auto &line : ReadLines(file)) {
        if (++n > 6)
            break;
        text += line + "\n";
    }
    return text;
}

class PeerClient : public ::testing::Test {
  protected:
    // Starts `quillo serve` on a pseudo-terminal of its own, serving B and C.
    void Serve(const std::vector<std::string> &options = {}) {
        ASSERT_FALSE(tmp_.Path().empty());
        fs::create_directories(B());
        fs::create_directories(C() / "sub");
        fs::create_directories(Pc());
        big_ = quillotest::Pattern(100000, 23);
        quillotest::WriteFile(B() / "big.bin", big_);
        quillotest::WriteFile(Pc() / "up.bin", big_);
        std::vector<std::string> argv{QUILLO_SERVE_BINARY, "serve", "--keep",
                                      "--timeout",         "1000",  "-d",
                                      "B=" + B().string(), "-d",    "C=" + C().string()};
        argv.insert(argv.end(), options.begin(), options.end());
        // Its standard error (a sanitizer's report when it crashes) goes to a file of the test.
        ASSERT_TRUE(server_.Start(argv, (tmp_.Path() / "serve.err").string()));
        const std::string line = server_.ReadLine(10000);
        const std::string lead = "Serving on ";
        ASSERT_EQ(line.rfind(lead, 0), 0u) << line;
        device_ = line.substr(lead.size());
    }
    void TearDown() override { server_.Terminate(); }

    // Runs the peer as a client with these arguments; its RESULT lines.
    std::vector<std::string> Client(const std::vector<std::string> &args, int *status = nullptr) {
        std::vector<std::string> all{"client", "--device", device_,       "--timeout",
                                     "1000",   "--log",    Log().string()};
        all.insert(all.end(), args.begin(), args.end());
        Child peer;
        EXPECT_TRUE(peer.Start(PeerCommand(all)));
        auto lines = peer.ReadAll(60000);
        const int s = peer.Wait();
        if (status)
            *status = s;
        return lines;
    }

    fs::path B() const { return tmp_.Path() / "B"; }
    fs::path C() const { return tmp_.Path() / "C"; }
    fs::path Pc() const { return tmp_.Path() / "pc"; }
    fs::path Log() const { return tmp_.Path() / "peer.log"; }

    TempDir tmp_;
    Child server_;
    std::string device_;
    Bytes big_;
};

class ServeAgreement : public PeerClient, public ::testing::WithParamInterface<bool> {};

TEST_P(ServeAgreement, DrivesDirectoryGetAndSend) {
    Serve();
    const fs::path got = Pc() / "got.bin";
    std::vector<std::string> args{"--do", "drives",
                                  "--do", "dir B:\\",
                                  "--do", "get B:\\big.bin " + got.string(),
                                  "--do", "send " + (Pc() / "up.bin").string() + " C:\\up.bin"};
    if (!GetParam())
        args.insert(args.begin(), "--plain");
    int status = 0;
    const auto lines = Client(args, &status);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "RESULT drives ok B: C: attempts=1");
    EXPECT_EQ(lines[1], "RESULT dir ok big.bin attempts=1");
    EXPECT_EQ(lines[2], "RESULT get ok 100000 attempts=1");
    EXPECT_EQ(lines[3], "RESULT send ok 100000 attempts=1");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(quillotest::ReadFile(got) == big_);
    EXPECT_TRUE(quillotest::ReadFile(C() / "up.bin") == big_);
    const auto log = ReadLines(Log());
    EXPECT_EQ(CountLines(log, "rx bad-crc"), 0);
    EXPECT_EQ(CountLines(log, "tx data", {"retry"}), 0) << "the server left a packet unacknowledged";
}

INSTANTIATE_TEST_SUITE_P(Modes, ServeAgreement, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "Robust" : "Plain";
                         });

// Fault 6: thousands of duplicates of one data packet while the server has an abort pending (the
// pushed name is a directory). Duplicates are answered and dropped, at least as many as a peer
// resends (six); the server may give up on a peer that goes on past its bound, but it lives on and
// answers the next client.
TEST_F(PeerClient, DuplicatePacketsWithAbortPendingAreAnsweredAndDropped) {
    Serve();
    const auto flood = Client({"--do", "flood C:\\sub 6000"});
    ASSERT_EQ(flood.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(flood[0], m, std::regex(R"(RESULT flood (ok|fail) (\d+)/6000 attempts=1)")))
        << flood[0];
    EXPECT_GE(std::stoi(m[2]), 6) << flood[0];
    EXPECT_TRUE(server_.Running()) << "quillo serve ended; its last words:\n"
                                   << FirstLines(tmp_.Path() / "serve.err");
    const auto after = Client({"--do", "drives"});
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], "RESULT drives ok B: C: attempts=1");
    EXPECT_TRUE(fs::is_directory(C() / "sub"));
    EXPECT_EQ(std::distance(fs::directory_iterator(C()), fs::directory_iterator()), 1)
        << "the refused push left a file";
}

// Fault 7: a robust client killed in the middle of a push; the next client is answered within one
// retry.
TEST_F(PeerClient, NewClientIsAnsweredWithinOneRetryAfterAKilledRobustClient) {
    Serve();
    int status = 0;
    Client({"--fault", "quit-after-packets:20", "--do", "send " + (Pc() / "up.bin").string() + " C:\\up.bin"},
           &status);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 3) << "the first client was to end in the middle of its push";
    const auto lines = Client({"--retries", "1", "--do", "drives"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("RESULT drives ok B: C:", 0), 0u) << lines[0];
    EXPECT_FALSE(fs::exists(C() / "up.bin")) << "a cut push left a file under its final name";
}

// Fault 8: with --no-robust the server refuses the negotiation, and plain commands still work.
TEST_F(PeerClient, NoRobustRefusesTheNegotiation) {
    Serve({"--no-robust"});
    const auto refused = Client({"--do", "negotiate"});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], "RESULT negotiate fail refused attempts=1");
    EXPECT_EQ(CountLines(ReadLines(Log()), "rx ack"), 0) << "a packet of the negotiation was acknowledged";
    const auto plain = Client({"--plain", "--do", "drives"});
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0], "RESULT drives ok B: C: attempts=1");
}

}  // namespace
