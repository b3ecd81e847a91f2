// Session frame: ZemkoInit's argument checks and state rules, the exports after ZemkoExit, the
// routing of status texts, abort recording, the COM-port map and the line rates.
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "link_harness.h"
#include "temp_dir.h"

using namespace linktest;

namespace {

// The port under test is a pseudo-terminal mapped to COM3: the library opens it like a serial
// line, and the tests use pty_ to read what was sent or which line settings were made.
class SessionTest : public ::testing::Test {
  protected:
    // The recorder is one shared object, so without the Clear() a test would also see the texts of
    // the tests before it.
    SessionTest() : map_("COM3=" + pty_.path()) { Recorder::Get().Clear(); }
    int32_t Open(int32_t flags = kAllTexts, int32_t timeoutMs = 300, int32_t divisor = -1) {
        return ZemkoInit(block_.ctx(), 3, divisor, timeoutMs, Recorder::Callback, flags);
    }
    // Members are built in the order of their declaration and map_ needs pty_.path(), so pty_ has
    // to stay in front of map_.
    Pty pty_;
    PortMap map_;
    Block block_;
};

struct BadInit {
    int32_t port, divisor, flags;
};

TEST_F(SessionTest, InitRefusesArgumentsOutOfRangeWithoutTouchingTheBlock) {
    // Each row spoils one argument. Divisors 1 to 384 are used further down and -1 means the
    // default, so -2, 0 and 385 lie just outside. Port -1 is a default too, which makes -2 the
    // first bad port below it.
    const BadInit cases[] = {
        {3, 0, 1},   {3, 385, 1},     {3, -2, 1},      {10, -1, 1},
        {-2, -1, 1}, {3, -1, 0x0004}, {3, -1, 0x8000}, {3, -1, 0x80},
    };
    for (const BadInit &c : cases) {
        EXPECT_EQ(ZemkoInit(block_.ctx(), c.port, c.divisor, 0, Recorder::Callback, c.flags),
                  ZemkoErrBadParam)
            << "port " << c.port << " divisor " << c.divisor << " flags " << c.flags;
        // The same block serves all the rows, so a refusal that left bytes behind would carry over
        // into the next call.
        EXPECT_TRUE(block_.AllZero());
    }
    EXPECT_TRUE(Recorder::Get().Texts().empty());
}

TEST_F(SessionTest, PortZeroIsRefusedByThePortLayerAndLeavesTheBlockClear) {
    // Port 0 passes the range check and fails in ComOpen(), so two diagnostics arrive: the port
    // layer's, which names the port, and ZemkoInit's own. The refusals in the test above give no
    // text.
    EXPECT_EQ(ZemkoInit(block_.ctx(), 0, -1, 0, Recorder::Callback, kAllTexts), ZemkoErrBadParam);
    EXPECT_TRUE(block_.AllZero());
    EXPECT_TRUE(
        Recorder::Get().Has(ZemkoOutDiagnostics, "Error #15 in ComOpen(), attempting to open \"COM0\""));
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutDiagnostics, "Error #15 in ZemkoInit()"));
    // The block can be used again.
    EXPECT_EQ(Open(), ZemkoOk);
}

TEST_F(SessionTest, ADeviceThatIsNoSerialPortIsAPortOpenFailure) {
    // The first name has no device node, so opening it fails. /dev/null does open, but it is no
    // terminal, so the first terminal call on it fails with ENOTTY.
    const std::pair<const char *, int> cases[] = {{"/dev/nonexistent-quillo-port", ENOENT},
                                                  {"/dev/null", ENOTTY}};
    for (const auto &[device, err] : cases) {
        // The fixture's map is still alive here; the newer COM3 entry is the one that has to
        // count, as the device name in the diagnostic shows.
        PortMap map(std::string("COM3=") + device);
        Recorder::Get().Clear();
        EXPECT_EQ(Open(), ZemkoErrPortOpen) << device;
        // ZemkoInit has to hand on the errno of the failed system call, even though it clears the
        // block and reports diagnostics before it returns.
        EXPECT_EQ(errno, err) << device;
        EXPECT_TRUE(block_.AllZero());
        EXPECT_TRUE(Recorder::Get().Has(ZemkoOutDiagnostics,
                                        std::string("attempting to open \"COM3 (") + device + ": "));
    }
}

TEST_F(SessionTest, DefaultsAreCom2At9600) {
    // The fixture maps COM3, but port -1 picks COM2, so the pseudo-terminal needs an entry under
    // that name as well.
    PortMap map("COM2=" + pty_.path());
    ASSERT_EQ(ZemkoInit(block_.ctx(), -1, -1, 0, Recorder::Callback, kAllTexts), ZemkoOk);
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutSession, "Server session started on COM 2 at 9600 baud."));
    // The rate is read back from the device, so this checks the real line setting and not just the
    // announced one.
    EXPECT_EQ(zemko::LineRate(pty_.slave()), 9600u);
}

TEST_F(SessionTest, InitAnnouncesTheSessionAndKeepsTheTimeout) {
    // 65536 + 1234 is 0x104D2; its low word 0x04D2 is the 1234 that is kept.
    ASSERT_EQ(Open(kAllTexts, 65536 + 1234), ZemkoOk);
    EXPECT_EQ(block_.ctx()->timeoutMs, 1234);
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutSession, "Server session started on COM 3 at 9600 baud."));
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutSession, "Startup directory is "));
    // A live session would refuse the next Open() with ZemkoErrAlreadyInit.
    ZemkoExit(block_.ctx(), 0);

    ASSERT_EQ(Open(kAllTexts, 65536, 1), ZemkoOk);
    EXPECT_EQ(block_.ctx()->timeoutMs, 3000);  // only the low 16 bits count; 0 is the default
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutSession, "at 115200 baud."));
}

TEST_F(SessionTest, SecondInitIsRefusedAndTheFirstSessionGoesOn) {
    ASSERT_EQ(Open(), ZemkoOk);
    EXPECT_EQ(Open(), ZemkoErrAlreadyInit);
    // Length 0 sends the text up to its terminator, here 10 bytes. Their arrival shows that the
    // refused second init neither closed the port nor cleared the context.
    EXPECT_EQ(ZemkoDirect(block_.ctx(), "still here", 0), ZemkoOk);
    EXPECT_EQ(pty_.Read(10), B("still here"));
}

TEST_F(SessionTest, EveryCheckedExportReturnsNotInitAfterExit) {
    ASSERT_EQ(Open(), ZemkoOk);
    ZemkoContext *ctx = block_.ctx();
    EXPECT_EQ(ZemkoExit(ctx, 0), ZemkoOk);
    // The calls below therefore run on zeroed memory and have to recognise the ended session from
    // that alone.
    EXPECT_TRUE(block_.AllZero());
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutSession, "Server session terminated."));
    EXPECT_EQ(Recorder::Get().Count(ZemkoOutSessionEnded), 1);

    // Both start at 9 so that the zeros checked after the loop can come only from
    // ZemkoLastAbortInfo, which clears its results even when it refuses.
    uint8_t type = 9;
    int32_t fromPeer = 9;
    uint32_t value = 0;
    char text[300];
    char *buffer = nullptr;
    // The calls are wrapped in lambdas so that they run later, in the loop, where a failure can be
    // reported with the name of the export.
    const std::vector<std::pair<const char *, std::function<int32_t()>>> calls = {
        {"Exit", [&] { return ZemkoExit(ctx, 1); }},
        {"Abort", [&] { return ZemkoAbort(ctx); }},
        {"DisableRobust", [&] { return ZemkoDisableRobust(ctx, 1); }},
        {"DisableRemoteEx", [&] { return ZemkoDisableRemoteEx(ctx, 1); }},
        {"IdleEnable", [&] { return ZemkoIdleEnable(ctx, nullptr); }},
        {"SpecReqEnable", [&] { return ZemkoSpecReqEnable(ctx, nullptr, nullptr); }},
        {"RobustReset", [&] { return ZemkoRobustReset(ctx); }},
        {"LastAbortInfo", [&] { return ZemkoLastAbortInfo(ctx, &type, &fromPeer, 1); }},
        {"Direct", [&] { return ZemkoDirect(ctx, "x", 1); }},
        {"Get", [&] { return ZemkoGet(ctx, "a", 0, nullptr, nullptr); }},
        {"Send", [&] { return ZemkoSend(ctx, "a", 0, nullptr, nullptr); }},
        {"Pwd", [&] { return ZemkoPwd(ctx, text); }},
        {"Cd", [&] { return ZemkoCd(ctx, "a"); }},
        {"MkDir", [&] { return ZemkoMkDir(ctx, "a"); }},
        {"RemoveDir", [&] { return ZemkoRemoveDir(ctx, "a"); }},
        {"RemoveFile", [&] { return ZemkoRemoveFile(ctx, "a"); }},
        {"CopyFile", [&] { return ZemkoCopyFile(ctx, "a", "b"); }},
        {"MoveFile", [&] { return ZemkoMoveFile(ctx, "a", "b"); }},
        {"Remark", [&] { return ZemkoRemark(ctx, "a"); }},
        {"GetFileSize", [&] { return ZemkoGetFileSize(ctx, &value, "a"); }},
        {"GetFreeSpace", [&] { return ZemkoGetFreeSpace(ctx, &value, 'C'); }},
        {"ListDir", [&] { return ZemkoListDir(ctx, 's', "", &buffer); }},
        {"ListDrives", [&] { return ZemkoListDrives(ctx, &buffer); }},
        {"SpecReqSend", [&] { return ZemkoSpecReqSend(ctx, "n", "t"); }},
        {"SpecReqProg", [&] { return ZemkoSpecReqProg(ctx, "n", "t", &value); }},
    };
    for (const auto &[name, call] : calls) EXPECT_EQ(call(), ZemkoErrNotInit) << name;
    EXPECT_EQ(type, 0);
    EXPECT_EQ(fromPeer, 0);
    EXPECT_EQ(ZemkoPing(ctx), ZemkoErrFailed);  // its own rule: no open port means no answer
    // These two need no session: there is nothing to process and no buffer to free, and both count
    // as success.
    EXPECT_EQ(ZemkoProcess(ctx), ZemkoOk);
    EXPECT_EQ(ZemkoFreeBuffer(ctx, &buffer), ZemkoOk);
    // A refused call must not write to the context either, or the block would no longer pass as
    // unused.
    EXPECT_TRUE(block_.AllZero());
    EXPECT_TRUE(pty_.Drain(50).empty());  // nothing reached the line
}

TEST_F(SessionTest, ExitWithSendExitTellsThePeer) {
    ASSERT_EQ(Open(), ZemkoOk);
    // With robust mode off the command goes out as bare bytes, so it can be compared as it stands.
    ZemkoDisableRobust(block_.ctx(), 1);
    EXPECT_EQ(ZemkoExit(block_.ctx(), 1), ZemkoOk);
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would run on and swallow it.
    EXPECT_EQ(pty_.Drain(), B("\x1b"
                              "EX"));
}

struct MaskCase {
    int32_t mask;
    int32_t sessionKind;  // kind the session text arrives as, 0 for none
    bool diagnostics;
};

TEST_F(SessionTest, ChannelMaskSelectsAndFoldsTheKinds) {
    // A session text goes to its own channel if the mask has it (0x1000, 0x5000), otherwise it
    // folds into diagnostics (0x4000). With neither bit, as in 0x0200, it is dropped.
    const MaskCase cases[] = {
        {0x1000, ZemkoOutSession, false},
        {0x4000, ZemkoOutDiagnostics, true},
        {0x5000, ZemkoOutSession, true},
        {0x0200, 0, false},
    };
    for (const MaskCase &c : cases) {
        Recorder::Get().Clear();
        // 0x0001 asks for status texts and the upper bits choose the channels. The exit that
        // follows is needed before the next row can open the port again.
        ASSERT_EQ(Open(0x0001 | c.mask), ZemkoOk);
        ZemkoExit(block_.ctx(), 0);
        bool session = false, diagnostics = false;
        for (const StatusText &t : Recorder::Get().Texts()) {
            if (t.text.find("Server session started") != std::string::npos) {
                session = true;
                EXPECT_EQ(t.kind, c.sessionKind) << "mask " << c.mask;
            }
            diagnostics = diagnostics || t.text.find("ComOpen() called") != std::string::npos;
        }
        EXPECT_EQ(session, c.sessionKind != 0) << "mask " << c.mask;
        EXPECT_EQ(diagnostics, c.diagnostics) << "mask " << c.mask;
    }
    // Without status texts wanted nothing is delivered but the session-end note.
    Recorder::Get().Clear();
    // Here the channel bits are set but 0x0001 is not, so the mask has no effect. The session-end
    // note arrives all the same, because it does not depend on either.
    ASSERT_EQ(Open(0x0002 | 0x7F00), ZemkoOk);
    ZemkoExit(block_.ctx(), 0);
    ASSERT_EQ(Recorder::Get().Texts().size(), 1u);
    EXPECT_EQ(Recorder::Get().Texts()[0].kind, ZemkoOutSessionEnded);
}

TEST_F(SessionTest, SignalAbortKeepsTheFirstTypeAndIgnoresUnknown) {
    ASSERT_EQ(Open(), ZemkoOk);
    ZemkoContext *ctx = block_.ctx();
    // An unknown abort leaves the type at 0, so a later abort with a real reason can still be
    // recorded.
    zemko::SignalAbort(ctx, ZemkoAbortUnknown);
    EXPECT_EQ(ctx->abortType.load(), 0);
    EXPECT_FALSE(zemko::AbortPending(ctx));
    zemko::SignalAbort(ctx, ZemkoAbortFileNotFound);
    zemko::SignalAbort(ctx, ZemkoAbortAccessDenied);
    EXPECT_EQ(ctx->abortType.load(), ZemkoAbortFileNotFound);
    EXPECT_TRUE(zemko::AbortPending(ctx));
    // Signalling records the abort but does not itself mark the running operation as failed.
    EXPECT_EQ(ctx->opFailed.load(), 0);
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutDiagnostics, "Abort type 2 signalled."));
    EXPECT_FALSE(Recorder::Get().Has(ZemkoOutDiagnostics, "Abort type 5 signalled."));
}

TEST_F(SessionTest, LastAbortInfoNeedsRobustMode) {
    ASSERT_EQ(Open(), ZemkoOk);
    // Nonzero start values again show that the refusal clears both results. A newly opened session
    // is not yet in robust mode.
    uint8_t type = 7;
    int32_t fromPeer = 7;
    EXPECT_EQ(ZemkoLastAbortInfo(block_.ctx(), &type, &fromPeer, 0), ZemkoErrNoRobust);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(fromPeer, 0);
}

TEST(LinkErrnoMap, PlatformErrorsBecomeAbortTypes) {
    // Several errors can share a type: EACCES and EEXIST both give 5. Type 21 stands for unknown
    // and is the result for 0 and for errors without an entry, such as EAGAIN.
    const std::pair<int, uint8_t> cases[] = {
        {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EEXIST, 5},    {ENAMETOOLONG, 6}, {EBUSY, 7},   {ENOSPC, 8},
        {ENXIO, 9},  {EROFS, 19},  {EIO, 20},   {ETIMEDOUT, 1}, {0, 21},           {EAGAIN, 21},
    };
    for (const auto &[err, type] : cases) EXPECT_EQ(zemko::AbortTypeForErrno(err), type) << "errno " << err;
}

TEST(LinkErrnoMap, FileAndPathChecksRefineAccessDenied) {
    Block block;
    // A context only for recording aborts; the port is never opened.
    ZemkoContext *ctx = new (block.bytes) ZemkoContext();
    const quillotest::TempDir temp("zemko-errno");
    ASSERT_FALSE(temp.path().empty());
    const char *dir = temp.path().c_str();
    const std::string file = std::string(dir) + "/locked.txt";
    std::ofstream(file) << "x";
    chmod(file.c_str(), 0444);
    // The error is passed in by hand, so no file operation has to fail. The path decides the
    // refinement: a file without write permission becomes read-only, a directory becomes
    // is-directory.
    zemko::AbortFromErrno(ctx, EACCES, file.c_str(), 0);
    EXPECT_EQ(ctx->abortType.load(), ZemkoAbortReadOnly);
    // The first abort type recorded is kept, so it has to be reset before the next one can show.
    ctx->abortType.store(0);
    zemko::AbortFromErrno(ctx, EACCES, dir, 0);
    EXPECT_EQ(ctx->abortType.load(), ZemkoAbortIsDirectory);
    ctx->abortType.store(0);
    zemko::AbortFromErrno(ctx, EAGAIN, nullptr, ZemkoAbortFileNotFound);  // unknown -> the fallback
    EXPECT_EQ(ctx->abortType.load(), ZemkoAbortFileNotFound);
    // This context was built by hand and never went through ZemkoInit; zeroing returns the block
    // to its unused state before it goes out of scope.
    std::memset(block.bytes, 0, sizeof block.bytes);
}

TEST(LinkPortMap, EnvironmentThenDevicesFileThenDefault) {
    const quillotest::TempDir temp("zemko-config");
    ASSERT_FALSE(temp.path().empty());
    const char *dir = temp.path().c_str();
    const std::string quillo = std::string(dir) + "/quillo";
    mkdir(quillo.c_str(), 0700);
    // The COM4 line under [Drives] must be ignored because it is in another section. The one under
    // [ports] has a lower-case key and spaces around the equals sign, and must still be found. The
    // stream is a temporary, so the file is closed when the statement ends.
    std::ofstream(quillo + "/devices.ini")
        << "; ports of this machine\n[Drives]\nCOM4=/wrong\n"
        << "[ports]\ncom4 = /dev/ttyUSB0\nCOM6=/dev/ircomm0\nInfrared=COM4\n";
    const quillotest::EnvGuard xdg("XDG_CONFIG_HOME", std::string(dir));
    {
        PortMap map("COM1=/dev/ttyACM0;COM4=/dev/pts/9");
        EXPECT_EQ(zemko::PortMapLookup(1).path, "/dev/ttyACM0");
        EXPECT_EQ(zemko::PortMapLookup(4).path, "/dev/pts/9");  // the environment wins
        // Path and infrared mark are looked up separately: the path comes from the environment
        // while the mark still comes from the file.
        EXPECT_TRUE(zemko::PortMapLookup(4).infrared);          // named by the devices file
    }
    {
        PortMap map("");
        EXPECT_EQ(zemko::PortMapLookup(4).path, "/dev/ttyUSB0");
        EXPECT_TRUE(zemko::PortMapLookup(6).infrared);  // an ircomm device
        // COM2 is in neither source, so the default applies, which numbers from zero: COM2 is
        // ttyS1.
        EXPECT_EQ(zemko::PortMapLookup(2).path, "/dev/ttyS1");
        EXPECT_FALSE(zemko::PortMapLookup(2).infrared);
    }
}

TEST_F(SessionTest, EveryDivisorGivesItsRateIncludingOnesWithoutConstants) {
    termios before{};
    tcgetattr(pty_.slave(), &before);
    // Line editing and echo are switched on first so that two things become visible: opening turns
    // them off and closing brings them back.
    before.c_lflag |= ICANON | ECHO;
    tcsetattr(pty_.slave(), TCSANOW, &before);
    // The rate is 115200 divided by the divisor: 16 gives 7200 and 32 gives 3600, two rates for
    // which termios has no constant.
    const std::pair<int32_t, uint32_t> cases[] = {
        {1, 115200}, {12, 9600}, {16, 7200}, {32, 3600}, {384, 300}};
    for (const auto &[divisor, rate] : cases) {
        ASSERT_EQ(Open(kAllTexts, 300, divisor), ZemkoOk);
        EXPECT_EQ(zemko::LineRate(pty_.slave()), rate) << "divisor " << divisor;
        termios tio{};
        tcgetattr(pty_.slave(), &tio);
        // The line has to carry binary data: eight data bits, no parity, one stop bit, and no
        // XON/XOFF, which would take two byte values out of the stream.
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
        ZemkoExit(block_.ctx(), 0);
    }
    // Closing put the original settings back.
    termios tio{};
    tcgetattr(pty_.slave(), &tio);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
}

TEST_F(SessionTest, DirectChecksLengthAndNotesTheEndOfOutput) {
    ASSERT_EQ(Open(), ZemkoOk);
    ZemkoDisableRobust(block_.ctx(), 1);
    std::string big(1025, 'x');
    EXPECT_EQ(ZemkoDirect(block_.ctx(), big.data(), 1025), ZemkoErrBadParam);
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutDiagnostics, "Error #15 in ZemkoDirect()"));
    // Length 0 means up to the terminator, which here is at once, so the call succeeds with
    // nothing to send. The empty drain also covers the refused call above.
    EXPECT_EQ(ZemkoDirect(block_.ctx(), "", 0), ZemkoOk);
    EXPECT_TRUE(pty_.Drain(50).empty());

    Recorder::Get().Clear();
    EXPECT_EQ(ZemkoDirect(block_.ctx(), "h\xc3\xa9llo", 0), ZemkoOk);  // text goes out in CP437
    // The two UTF-8 bytes of the accented letter become the single byte 0x82, so six bytes of text
    // make five on the line. The callback below still gets the UTF-8 form.
    EXPECT_EQ(pty_.Read(5), B("h\x82llo"));
    EXPECT_TRUE(Recorder::Get().Has(ZemkoOutReply, "h\xc3\xa9llo"));  // sent texts fold into replies
    const auto texts = Recorder::Get().Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().kind, ZemkoOutEndOfOutput);
}

TEST(LinkCodePage, ConvertsTextBothWays) {
    EXPECT_EQ(zemko::OemFromText("Caf\xc3\xa9 \xc3\x84"), "Caf\x82 \x8e");
    EXPECT_EQ(zemko::TextFromOem("Caf\x82 \x8e"), "Caf\xc3\xa9 \xc3\x84");
    EXPECT_EQ(zemko::OemFromText("plain"), "plain");
    // The three bytes of one character give one question mark, so this direction loses information
    // and cannot be reversed.
    EXPECT_EQ(zemko::OemFromText("\xe2\x82\xac"), "?");  // no euro sign in the code page
}

}  // namespace

namespace {

struct RouteCase {
    uint16_t channel;
    uint16_t mask;
    uint8_t echoback;
    int32_t kind;  // the kind the text arrives as, 0 for not at all
};

TEST(LinkOutputRouter, DeliversByChannelMaskAndEchoback) {
    // Bit 0x0400 has to agree between channel and mask for 0x0100 and 0x0200, and is removed from
    // the kind: 0x0500 under 0x0500 arrives as 0x0100, but under 0x0100 not at all. Mask bit
    // 0x0800 takes 0x0200 texts over. With echoback, 0x0800 texts are treated like 0x0200 ones, so
    // mask 0x0200 delivers them and 0x0C00 does not.
    const RouteCase cases[] = {
        {0x0100, 0x0100, 0, 0x0100}, {0x0100, 0x0500, 0, 0},      {0x0500, 0x0500, 0, 0x0100},
        {0x0500, 0x0100, 0, 0},      {0x0200, 0x0200, 0, 0x0200}, {0x0200, 0x0800, 0, 0x0800},
        {0x0200, 0x0A00, 0, 0x0800}, {0x0200, 0x0600, 0, 0},      {0x0600, 0x0600, 0, 0x0200},
        {0x0600, 0x0C00, 0, 0x0800}, {0x0600, 0x0200, 0, 0},      {0x0800, 0x0800, 0, 0x0800},
        {0x0800, 0x0C00, 0, 0x0800}, {0x0800, 0x0C00, 1, 0},      {0x0800, 0x0200, 1, 0x0200},
        {0x0800, 0x0200, 0, 0},      {0x0800, 0x0600, 1, 0},      {0x1000, 0x1000, 0, 0x1000},
        {0x1000, 0x4000, 0, 0x4000}, {0x1000, 0x5000, 0, 0x1000}, {0x1000, 0x2000, 0, 0},
        {0x2000, 0x2000, 0, 0x2000}, {0x2000, 0x4000, 0, 0x4000}, {0x2000, 0x1000, 0, 0},
        {0x4000, 0x4000, 0, 0x4000}, {0x4000, 0x3F00, 0, 0},
    };
    for (const RouteCase &c : cases) {
        Block block;
        // A context of the output layer only: no port, so line texts go nowhere.
        ZemkoContext *ctx = new (block.bytes) ZemkoContext();
        // Descriptor 0 is a real one, standard input, so "none" has to be set as -1.
        ctx->portFd = ctx->wakeFd = ctx->abortFd = -1;
        ctx->statusCb = Recorder::Callback;
        ctx->flags.store(zemko::kFlagStatusTexts);
        ctx->channelMask = c.mask;
        ctx->echoback = c.echoback;
        ctx->robustState = 1;  // what goes to the line is packed, so its raw trace is not the text
        Recorder::Get().Clear();
        zemko::Emit(ctx, c.channel, "T", 1);
        // Other texts, such as the raw trace, may arrive too; just the one reading "T" counts, and
        // 0 stays if it never comes.
        int32_t kind = 0;
        for (const StatusText &t : Recorder::Get().Texts())
            if (t.text == "T")
                kind = t.kind;
        EXPECT_EQ(kind, c.kind) << std::hex << "channel " << c.channel << " mask " << c.mask << " echoback "
                                << int(c.echoback);
        if (c.kind != 0) {
            EXPECT_EQ(ctx->outputHappened.load(), 1);
        }
        std::memset(block.bytes, 0, sizeof block.bytes);
    }
}

}  // namespace
