// Command protocol: the server parser and its mode commands driven by raw bytes on the line, and
// the client primitives against the library's own server side on a second context.
#include "link_harness.h"

using namespace linktest;

namespace {

std::string Text(const Bytes &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A context serving on COM3; the test is the client and speaks raw bytes.
class ParserTest : public ::testing::Test {
  protected:
    ParserTest() : map_("COM3=" + pty_.path()) {
        Recorder::Get().Clear();
        EXPECT_EQ(ZemkoInit(block_.ctx(), 3, -1, 300, Recorder::Callback, kAllTexts), ZemkoOk);
    }
    // Sends bytes and returns what the server answered on the line.
    std::string Ask(const std::string &bytes) {
        pty_.Write(bytes);
        const std::string answer = Text(pty_.Drain(200));
        Settle(block_.ctx());
        return answer;
    }
    ZemkoContext *ctx() { return block_.ctx(); }

    Pty pty_;
    PortMap map_;
    Block block_;
};

TEST_F(ParserTest, ModeWordsIgnoreCaseAndAnythingElseIsRefused) {
    // Without echoback only the verdict goes out; the answer texts stay local.
    EXPECT_EQ(Ask("\x1b"
                  "AKon!"),
              "\x1b"
              "ACK");
    EXPECT_TRUE(Recorder::Get().WaitFor(ZemkoOutReply, "ACK/NAK = on"));

    std::string answer =
        Ask("\x1b"
            "EBON!");
    EXPECT_NE(answer.find("\n\rEchoback = on"), std::string::npos);
    EXPECT_NE(answer.find(">;\x1b"
                          "ACK"),
              std::string::npos);

    answer =
        Ask("\x1b"
            "EByes!");
    EXPECT_NE(answer.find("\n\rInvalid argument"), std::string::npos);
    EXPECT_NE(answer.find("\x1b"
                          "NAK"),
              std::string::npos);

    answer =
        Ask("\x1b"
            "EB!");  // empty: only reports the mode, which "yes" left on
    EXPECT_NE(answer.find("Echoback = on"), std::string::npos);

    answer =
        Ask("\x1b"
            "EBoff!");
    EXPECT_EQ(answer,
              "\x1b"
              "ACK");  // only the verdict once echoback is off
}

TEST_F(ParserTest, DelimiterCanBeShownAndChangedToPrintablesOnly) {
    Ask("\x1b"
        "EBon!");
    EXPECT_NE(Ask("\x1b"
                  "DD")
                  .find("Argument delimiter is: !"),
              std::string::npos);
    EXPECT_NE(Ask("\x1b"
                  "DX !")
                  .find("Invalid delimiter."),
              std::string::npos);
    EXPECT_NE(Ask("\x1b"
                  "DX\x07!")
                  .find("Invalid delimiter."),
              std::string::npos);
    EXPECT_NE(Ask("\x1b"
                  "DD")
                  .find("Argument delimiter is: !"),
              std::string::npos);
    EXPECT_NE(Ask("\x1b"
                  "DX#!")
                  .find("Argument delimiter is: #"),
              std::string::npos);
    // Arguments now end with '#'; a '!' is part of the text.
    EXPECT_NE(Ask("\x1b"
                  "AKon#")
                  .find("ACK/NAK = on"),
              std::string::npos);
    EXPECT_NE(Ask("\x1b"
                  "EBon!#")
                  .find("Invalid argument"),
              std::string::npos);
}

TEST_F(ParserTest, EscapeRestartsACommandAndUnknownOnesAreDropped) {
    Ask("\x1b"
        "EBon!");
    EXPECT_NE(Ask("\x1b"
                  "C\x1b"
                  "DD")
                  .find("Argument delimiter is: !"),
              std::string::npos);

    const std::string answer =
        Ask("\x1b"
            "QQ");
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutDiagnostics, "Received unknown command '<esc>QQ'"));
    // The parser is idle again afterwards.
    EXPECT_NE(Ask("\x1b"
                  "DD")
                  .find("Argument delimiter"),
              std::string::npos);
}

TEST_F(ParserTest, ArgumentsHoldAtMost255Characters) {
    const std::string fits(255, 'o');
    Ask("\x1b"
        "EB" +
        fits + "!");
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutEcho, fits));
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutReply, "Invalid argument"));  // read, then judged
    EXPECT_FALSE(Recorder::Get().Has(0, "too long"));

    Recorder::Get().Clear();
    Ask("\x1b"
        "EB" +
        std::string(256, 'o') + "!");
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutDiagnostics, "Received argument that was too long"));
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutReply, "Could not read argument"));
    EXPECT_FALSE(Recorder::Get().Has(ZemkoOutReply, "Invalid argument"));
}

TEST_F(ParserTest, AMissingArgumentIsNotAnswered) {
    Ask("\x1b"
        "EBon!");
    Ask("\x1b"
        "AKon!");
    Recorder::Get().Clear();
    const std::string answer =
        Ask("\x1b"
            "EBo");  // the delimiter never comes (time-out 300 ms)
    EXPECT_TRUE(Recorder::Get().WaitFor(ZemkoOutReply, "Could not read argument"));
    EXPECT_EQ(answer.find("ACK"), std::string::npos);
    EXPECT_EQ(answer.find("NAK"), std::string::npos);
}

TEST_F(ParserTest, PeerVerdictsArrivingWhileIdleAreReported) {
    Ask("\x1b"
        "ACK");
    EXPECT_TRUE(Recorder::Get().WaitFor(ZemkoOutReply, "Ack Received."));
    Ask("\x1b"
        "NAK");
    EXPECT_TRUE(Recorder::Get().WaitFor(ZemkoOutReply, "Nak Received."));
}

// Two contexts joined through their masters: a client and the library's own server side.
class ClientServerTest : public ::testing::Test {
  protected:
    ClientServerTest()
        : map_("COM3=" + clientPty_.path() + ";COM4=" + serverPty_.path()), bridge_(clientPty_, serverPty_) {
        Recorder::Get().Clear();
        EXPECT_EQ(ZemkoInit(client_.ctx(), 3, -1, 400, Recorder::Callback, kAllTexts), ZemkoOk);
        EXPECT_EQ(ZemkoInit(server_.ctx(), 4, -1, 400, Recorder::Callback, kAllTexts), ZemkoOk);
    }
    ZemkoContext *client() { return client_.ctx(); }
    ZemkoContext *server() { return server_.ctx(); }

    Pty clientPty_, serverPty_;
    PortMap map_;
    Bridge bridge_;
    Block client_, server_;
};

TEST_F(ClientServerTest, ModeBracketsWorkInPlainMode) {
    ZemkoDisableRobust(client(), 1);
    ASSERT_EQ(zemko::OpBegin(client()), ZemkoOk);
    EXPECT_TRUE(zemko::EchoOn(client()));
    EXPECT_TRUE(zemko::AckNakOn(client(), true));
    Settle(server());
    EXPECT_EQ(server()->echoback, 1);
    EXPECT_EQ(server()->ackNak, 1);
    EXPECT_TRUE(zemko::AckNakOff(client(), true));
    EXPECT_TRUE(zemko::EchoOff(client()));
    zemko::OpEnd(client());
    ASSERT_TRUE(Recorder::Get().WaitFor(ZemkoOutReply, "Echoback = off"));
    Settle(server());
    EXPECT_EQ(server()->ackNak, 0);
}

TEST_F(ClientServerTest, ModeBracketsWorkInRobustMode) {
    ASSERT_EQ(zemko::OpBegin(client()), ZemkoOk);  // negotiates
    EXPECT_EQ(client()->robustState, 1);
    EXPECT_EQ(server()->robustState, 1);
    EXPECT_TRUE(zemko::EchoOn(client()));
    EXPECT_TRUE(zemko::AckNakOn(client(), true));
    EXPECT_TRUE(zemko::AckNakOff(client(), true));
    EXPECT_TRUE(zemko::EchoOff(client()));
    zemko::OpEnd(client());
    ASSERT_TRUE(Recorder::Get().WaitFor(ZemkoOutReply, "Echoback = off"));

    // The next operation negotiates again over the running robust mode (as a robust reset).
    EXPECT_EQ(ZemkoRobustReset(client()), ZemkoOk);
    uint8_t type = 9;
    int32_t fromPeer = 9;
    EXPECT_EQ(ZemkoLastAbortInfo(client(), &type, &fromPeer, 1), ZemkoOk);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(fromPeer, 0);
    ASSERT_EQ(zemko::OpBegin(client()), ZemkoOk);
    EXPECT_TRUE(zemko::AckNakOn(client(), false));
    EXPECT_TRUE(zemko::AckNakOff(client(), false));
    zemko::OpEnd(client());
}

TEST_F(ClientServerTest, RefusedVerdictCarriesTheServersAbortTypeInRobustMode) {
    ASSERT_EQ(zemko::OpBegin(client()), ZemkoOk);
    ASSERT_EQ(client()->robustState, 1);
    ASSERT_TRUE(zemko::AckNakOn(client(), false));
    Settle(server());
    server()->abortType.store(ZemkoAbortAccessDenied);  // what a failed local operation leaves
    ASSERT_TRUE(zemko::SendCommand(client(), "EB", "maybe!"));
    int ack = 1;
    ASSERT_TRUE(zemko::ReadReply(client(), false, &ack));
    EXPECT_EQ(ack, 0);
    EXPECT_EQ(client()->abortType.load(), 0x80 | ZemkoAbortAccessDenied);
    EXPECT_TRUE(zemko::AckNakOff(client(), false));
    zemko::OpEnd(client());
    uint8_t type = 0;
    int32_t fromPeer = 0;
    EXPECT_EQ(ZemkoLastAbortInfo(client(), &type, &fromPeer, 0), ZemkoOk);
    EXPECT_EQ(type, ZemkoAbortAccessDenied);
    EXPECT_EQ(fromPeer, 1);
    // Clearing a peer's abort also resets the peer's robust state.
    Recorder::Get().Clear();
    EXPECT_EQ(ZemkoLastAbortInfo(client(), &type, &fromPeer, 1), ZemkoOk);
    EXPECT_EQ(type, ZemkoAbortAccessDenied);
    Settle(server());
    EXPECT_EQ(server()->abortType.load(), 0);  // the server ran ESC 'R' 'K''
    EXPECT_EQ(ZemkoLastAbortInfo(client(), &type, &fromPeer, 1), ZemkoOk);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(fromPeer, 0);
}

TEST(LinkWaitForByte, PlainModeAcceptsTransferMarkersAndTimesOut) {
    Pty pty;
    PortMap map("COM3=" + pty.path());
    Block block;
    ASSERT_EQ(ZemkoInit(block.ctx(), 3, -1, 300, nullptr, 0), ZemkoOk);
    ZemkoDisableRobust(block.ctx(), 1);
    ASSERT_EQ(zemko::OpBegin(block.ctx()), ZemkoOk);
    pty.Write("xy\x02;");
    EXPECT_EQ(zemko::WaitForByte(block.ctx(), ';'), 2);
    EXPECT_EQ(zemko::WaitForByte(block.ctx(), ';'), ';');
    // Silence: gives up after the minimum wait of 10 s, or at once on an abort before that.
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ZemkoAbort(block.ctx());
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zemko::WaitForByte(block.ctx(), ';'), 0);
    EXPECT_LT(ElapsedMs(start), 9000);
    aborter.join();
}

}  // namespace
