// Remote file commands end to end: a client context against the library's own server side over
// pseudo-terminals, with the server serving temporary directories as drives C and B.
#include <malloc.h>
#include <utime.h>

#include "xfer_harness.h"

using namespace xfertest;
using linktest::LocalTime;

namespace {

// Each command is checked from up to three sides: the return code, the served directories on disk
// and the bytes on the line. The CommandsTest cases run over a LinkPair whose server works on
// those directories; the later tests either read the line's tap or replace the server with a
// hand-made peer on a pty master. Such a peer answers from its own thread, which its destructor
// stops and joins, so the Pty has to be declared before it. The two request handlers pass what
// they received to the test through the globals here, which are read after the client call has
// returned.
std::string gSpecName, gSpecText;

// The return value is the verdict: 0 accepts, anything else is an abort type for the client. The
// name and text are stored before that choice, so a refused request leaves its trace as well.
uint8_t SpecText(ZemkoContext *, const char *name, const char *text) {
    gSpecName = name;
    gSpecText = text;
    return std::string(name) == "REFUSE" ? ZemkoAbortAccessDenied : 0;
}

// The value has four different bytes, so a reply with its byte order swapped would show up as
// 0x04030201.
uint8_t SpecValue(ZemkoContext *, const char *name, const char *text, uint32_t *value) {
    gSpecName = name;
    gSpecText = text;
    *value = 0x01020304;
    return 0;
}

class CommandsTest : public ::testing::TestWithParam<bool> {
  protected:
    // The free figure is fixed at 123456 bytes so that the space checks do not depend on the real
    // disk; the test parameter chooses robust (true) or plain mode.
    void SetUp() override { link = std::make_unique<LinkPair>(GetParam(), dirs.roots() + ";free=123456"); }
    // Runs while the link still exists, and also after tests that never asked for a listing, where
    // the buffer is still null.
    void TearDown() override { ZemkoFreeBuffer(nullptr, &buffer); }
    bool robust() const { return GetParam(); }
    ZemkoContext *client() { return link->client(); }
    std::string Pwd() {
        char out[300] = {};
        EXPECT_EQ(ZemkoPwd(client(), out), 0);
        return out;
    }
    // The abort type the server sent with its refusal (robust mode only carries one).
    uint8_t PeerAbort() {
        uint8_t type = 0;
        int32_t fromPeer = 0;
        EXPECT_EQ(ZemkoLastAbortInfo(client(), &type, &fromPeer, 1), 0);
        // Type 0 means no abort is on record, and the origin flag must then be 0 too. With any
        // other type the flag must be 1, so an abort raised on the client's own side fails here.
        EXPECT_EQ(fromPeer, type != 0 ? 1 : 0);
        return type;
    }

    // Robust mode carries the refusal's abort type to this side; plain mode does not.
    void ExpectRefusal(uint8_t type) {
        if (!robust())
            return;
        EXPECT_EQ(PeerAbort(), type);
    }

    // Members are destroyed in reverse order, so the link goes before the directories its server
    // works on.
    Dirs dirs;
    std::unique_ptr<LinkPair> link;
    char *buffer = nullptr;
};

TEST_P(CommandsTest, WorkingDirectory) {
    fs::create_directories(dirs.card() / "WORK" / "Sub");
    EXPECT_EQ(Pwd(), "C:\\>");
    // Names match without regard to case, but the prompt shows the spelling on disk: "work" gives
    // WORK here, and "sub" gives Sub below.
    EXPECT_EQ(ZemkoCd(client(), "work"), 0);
    EXPECT_EQ(Pwd(), "C:\\WORK>");
    // The path is resolved before it is kept: into Sub, back to WORK, into Sub again, which leaves
    // a single Sub in the prompt.
    EXPECT_EQ(ZemkoCd(client(), "SUB\\..\\sub"), 0);
    EXPECT_EQ(Pwd(), "C:\\WORK\\Sub>");
    EXPECT_EQ(ZemkoCd(client(), "."), 0);
    EXPECT_EQ(Pwd(), "C:\\WORK\\Sub>");
    EXPECT_EQ(ZemkoCd(client(), "B:"), 0);
    EXPECT_EQ(Pwd(), "B:\\>");
    EXPECT_EQ(ZemkoCd(client(), "C:\\missing"), ZemkoErrBadDest);
    EXPECT_EQ(ZemkoCd(client(), std::string(261, 'a').c_str()), ZemkoErrBadDest);
    // The session stands on B: at this point, so the empty path has to restore the drive as well
    // as the directory.
    EXPECT_EQ(ZemkoCd(client(), ""), 0);  // back to where the session started
    EXPECT_EQ(Pwd(), "C:\\>");
}

TEST_P(CommandsTest, ShortListingLayout) {
    WriteFile(dirs.card() / "WORK" / "README.TXT", Pattern(1234));
    // Built from local date fields because the listing prints local time; a fixed time_t would
    // make the expected 7:52a depend on the machine's time zone.
    utimbuf times{LocalTime(1996, 8, 14, 7, 52), LocalTime(1996, 8, 14, 7, 52)};
    ASSERT_EQ(utime((dirs.card() / "WORK" / "README.TXT").c_str(), &times), 0);
    ASSERT_EQ(ZemkoCd(client(), "C:\\work"), 0);
    ASSERT_EQ(ZemkoListDir(client(), 'S', nullptr, &buffer), 0);
    // The text ends with the prompt and no newline after it; the size is right-aligned, with its
    // last digit in column 22.
    EXPECT_STREQ(buffer, "\nDirectory of C:\\WORK>\nREADME.TXT        1234 08-14-96  7:52a\nC:\\WORK>");
    // The medium form adds attributes and what the header says; the short form does not.
    char *reused = buffer;
    ASSERT_EQ(ZemkoListDir(client(), 'x', "\\work\\*.TXT", &buffer), 0);
    // The buffer of the first listing was handed back in and must be kept: same address, new text.
    // The first listing is gone after this call.
    EXPECT_EQ(buffer, reused);
    // The file holds only pattern bytes and no program header, so *NON_TAVO* stands where a
    // program's name and version would be.
    EXPECT_NE(std::string(buffer).find("README.TXT        1234 08-14-96  7:52a a----- *NON_TAVO*"),
              std::string::npos)
        << buffer;
    EXPECT_EQ(ZemkoListDir(client(), 'S', "C:\\nowhere\\*.*", &buffer), ZemkoErrBadDest);
}

TEST_P(CommandsTest, LongListingGrowsTheBuffer) {
    // A short-form line is 39 characters with its newline, so forty of them make about 1560 and
    // push the text past 1024. Starting at 100 keeps the numbers at three digits, with FILE139.DAT
    // as the last.
    for (int i = 0; i < 40; ++i)
        WriteFile(dirs.card() / ("FILE" + std::to_string(100 + i) + ".DAT"), Pattern(10));
    fs::create_directories(dirs.card() / "APPS");
    ASSERT_EQ(ZemkoListDir(client(), 0, "", &buffer), 0);
    std::string text = buffer;
    EXPECT_GT(text.size(), 1024u);
    // The call reports no buffer size, so the heap is asked for the size of the block. It may
    // round a request up, hence the comparison with at least 2048.
    EXPECT_GE(malloc_usable_size(buffer), 2048u);
    EXPECT_NE(text.find("APPS         <DIR>     "), std::string::npos);
    EXPECT_NE(text.find("FILE139.DAT"), std::string::npos);
    // On the line, a newline is followed by a carriage return and the prompt ends in a semicolon;
    // neither may reach the caller's text.
    EXPECT_EQ(text.find_first_of("\r;"), std::string::npos);
}

TEST_P(CommandsTest, DrivesAndFreeSpace) {
    ASSERT_EQ(ZemkoListDrives(client(), &buffer), 0);
    EXPECT_STREQ(buffer, "C:[CARD] B:[MAIN]");
    uint32_t free = 0;
    EXPECT_EQ(ZemkoGetFreeSpace(client(), &free, 'C'), 0);
    EXPECT_EQ(free, 123456u);
    // Cleared so that the next check cannot pass on the value left by the call before.
    free = 0;
    EXPECT_EQ(ZemkoGetFreeSpace(client(), &free, 0), 0);
    EXPECT_EQ(free, 123456u);
    EXPECT_EQ(ZemkoGetFreeSpace(client(), &free, 'Q'), ZemkoErrFailed);  // "Invalid argument"
    // A failed query sets the result to 0 and does not leave the earlier 123456 standing.
    EXPECT_EQ(free, 0u);
}

TEST_P(CommandsTest, ProgramHeadersInTheMediumListing) {
    Bytes header(68, 0);
    const uint8_t kind[4] = {0xD4, 0x41, 0xC1, 0x4F};
    std::copy(kind, kind + 4, header.begin());
    std::string name = "Pocket Planner";
    // The name starts at offset 4 and needs no terminator of its own, as the rest of the header is
    // already zero.
    std::copy(name.begin(), name.end(), header.begin() + 4);
    header[44] = 1;
    header[46] = 2;
    WriteFile(dirs.card() / "PLANNER.APP", header);
    ASSERT_EQ(ZemkoListDir(client(), 'M', "*.app", &buffer), 0);
    EXPECT_NE(std::string(buffer).find(" a-----  Pocket Planner 1.2.0.0 "), std::string::npos) << buffer;
    // A drive whose directory has gone is shown without a volume.
    fs::remove_all(dirs.main());
    ASSERT_EQ(ZemkoListDrives(client(), &buffer), 0);
    EXPECT_STREQ(buffer, "C:[CARD] B:[No_volume_found]");
}

TEST_P(CommandsTest, DirectoryAndFileOperations) {
    WriteFile(dirs.card() / "APPS" / "Tool.Exe", Pattern(500));
    EXPECT_EQ(ZemkoMkDir(client(), "C:\\NEW"), 0);
    EXPECT_TRUE(fs::is_directory(dirs.card() / "NEW"));
    EXPECT_EQ(ZemkoMkDir(client(), "apps"), ZemkoErrBadDest);  // it exists
    // An existing directory and a missing parent give the same return code; only the abort type of
    // robust mode tells them apart.
    ExpectRefusal(ZemkoAbortDirExists);
    EXPECT_EQ(ZemkoMkDir(client(), "none\\deeper"), ZemkoErrBadDest);
    ExpectRefusal(ZemkoAbortPathNotFound);

    // The existing directory is found whatever its case, while the new file gets its name exactly
    // as typed, copy.exe.
    EXPECT_EQ(ZemkoCopyFile(client(), "apps\\tool.exe", "new\\copy.exe"), 0);
    EXPECT_EQ(ReadFile(dirs.card() / "NEW" / "copy.exe"), Pattern(500));
    // A move from C to B: the content has to arrive whole and the source has to disappear.
    EXPECT_EQ(ZemkoMoveFile(client(), "new\\copy.exe", "B:\\moved.exe"), 0);
    EXPECT_EQ(ReadFile(dirs.main() / "moved.exe"), Pattern(500));
    EXPECT_FALSE(fs::exists(dirs.card() / "NEW" / "copy.exe"));
    // The target name matches the source itself when case is ignored, so this must not be refused
    // as an existing file, unlike the move onto apps\TOOL.EXE below.
    EXPECT_EQ(ZemkoMoveFile(client(), "B:\\MOVED.EXE", "B:\\Moved.Exe"), 0);  // only the case changes
    EXPECT_TRUE(fs::exists(dirs.main() / "Moved.Exe"));
    EXPECT_EQ(ZemkoMoveFile(client(), "B:\\Moved.Exe", "apps\\TOOL.EXE"), ZemkoErrBadDest);  // exists

    EXPECT_EQ(ZemkoRemoveFile(client(), "B:\\moved.exe"), 0);
    EXPECT_FALSE(fs::exists(dirs.main() / "Moved.Exe"));
    EXPECT_EQ(ZemkoRemoveFile(client(), "B:\\moved.exe"), ZemkoErrBadDest);
    ExpectRefusal(ZemkoAbortFileNotFound);
    // Tool.Exe is still in there: the copy left its source in place and the move onto it was
    // refused.
    EXPECT_EQ(ZemkoRemoveDir(client(), "apps"), ZemkoErrBadDest);  // not empty
    // NEW is empty again because copy.exe was moved out to B.
    EXPECT_EQ(ZemkoRemoveDir(client(), "NEW"), 0);
    EXPECT_FALSE(fs::exists(dirs.card() / "NEW"));
    EXPECT_EQ(ZemkoCopyFile(client(), std::string(261, 'a').c_str(), "x"), ZemkoErrBadDest);
}

TEST_P(CommandsTest, FileSizeRemarkAndPing) {
    WriteFile(dirs.card() / "SIZE.BIN", Pattern(5000));
    uint32_t size = 0;
    EXPECT_EQ(ZemkoGetFileSize(client(), &size, "size.bin"), 0);
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(ZemkoGetFileSize(client(), &size, "none.bin"), ZemkoErrBadDest);
    EXPECT_EQ(size, 0u);
    // Asking for a size must not create a local file, neither in the local directory nor in the
    // working directory of the test process.
    EXPECT_FALSE(fs::exists(dirs.local() / "size.bin"));
    EXPECT_FALSE(fs::exists("size.bin"));

    // The recorder is shared by all contexts and tests, so older texts have to go before waiting
    // for a new one.
    linktest::Recorder::Get().Clear();
    // The percent sign at the end has to arrive as plain text, which it would not if the remark
    // were used as a format string.
    EXPECT_EQ(ZemkoRemark(client(), "Hello from the PC 100%"), 0);
    EXPECT_TRUE(linktest::Recorder::Get().WaitFor(ZemkoOutSession, "Hello from the PC 100%"));
    EXPECT_EQ(ZemkoPing(client()), 0);
}

TEST_P(CommandsTest, SpecialRequestsReachTheirHandlers) {
    ASSERT_EQ(ZemkoSpecReqEnable(link->server(), SpecText, SpecValue), 0);
    uint32_t value = 0;
    if (!robust()) {
        // Plain mode turns both kinds of request down with an error code, and the test ends there.
        EXPECT_EQ(ZemkoSpecReqSend(client(), "CLOCK", "12:00"), ZemkoErrNoRobust);
        EXPECT_EQ(ZemkoSpecReqProg(client(), "BATT", "now", &value), ZemkoErrNoRobust);
        return;
    }
    EXPECT_EQ(ZemkoSpecReqSend(client(), "CLOCK", "12:00"), 0);
    EXPECT_EQ(gSpecName, "CLOCK");
    EXPECT_EQ(gSpecText, "12:00");
    EXPECT_EQ(ZemkoSpecReqProg(client(), "BATT", "now", &value), 0);
    EXPECT_EQ(gSpecName, "BATT");
    EXPECT_EQ(gSpecText, "now");
    EXPECT_EQ(value, 0x01020304u);
    EXPECT_EQ(ZemkoSpecReqSend(client(), "REFUSE", "x"), 0);  // a refusal is not an error
    // Since the call itself returns 0, the abort type is the only way for a caller to learn of the
    // refusal.
    EXPECT_EQ(PeerAbort(), ZemkoAbortAccessDenied);
    EXPECT_EQ(ZemkoSpecReqSend(client(), "LONG", std::string(250, 't').c_str()), ZemkoErrBadParam);
    // Without handlers the server refuses with abort type 20.
    ASSERT_EQ(ZemkoSpecReqEnable(link->server(), nullptr, nullptr), 0);
    EXPECT_EQ(ZemkoSpecReqSend(client(), "CLOCK", "12:00"), 0);
    EXPECT_EQ(PeerAbort(), ZemkoAbortExternal);
}

TEST_P(CommandsTest, WritesBeyondTheFreeFigureAreRefused) {
    // The two sizes lie on either side of the 123456 bytes free: 200000 does not fit, 100000 does.
    WriteFile(dirs.local() / "big.bin", Pattern(200000));
    WriteFile(dirs.local() / "small.bin", Pattern(100000));
    EXPECT_EQ(ZemkoSend(client(), (dirs.local() / "big.bin").c_str(), 0, nullptr, "C:\\BIG.BIN"),
              ZemkoErrFailed);
    EXPECT_FALSE(fs::exists(dirs.card() / "BIG.BIN"));
    ExpectRefusal(ZemkoAbortVolumeFull);
    EXPECT_EQ(ZemkoSend(client(), (dirs.local() / "small.bin").c_str(), 0, nullptr, "C:\\SMALL.BIN"),
              ZemkoXferDone);
    uint32_t free = 0;
    EXPECT_EQ(ZemkoGetFreeSpace(client(), &free, 'C'), 0);
    // 123456 - 100000 = 23456, so the server lowers its figure by what was written.
    EXPECT_EQ(free, 23456u);
    // The 100000 bytes would go to B although the earlier file went to C; the refusal shows that
    // both drives draw on the one figure, of which 23456 is left.
    EXPECT_EQ(ZemkoCopyFile(client(), "small.bin", "b:\\again.bin"), ZemkoErrBadDest);
    EXPECT_EQ(ZemkoRemoveFile(client(), "small.bin"), 0);
    EXPECT_EQ(ZemkoGetFreeSpace(client(), &free, 'C'), 0);
    // Removing the file gives its 100000 bytes back.
    EXPECT_EQ(free, 123456u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CommandsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &mode) {
                             return mode.param ? "Robust" : "Plain";
                         });

// A listing travels in packets of at most six entries, the first with the header line.
TEST(ListingPackets, FlushBeforeEverySeventhEntry) {
    Dirs dirs;
    for (int i = 1; i <= 14; ++i)
        WriteFile(dirs.card() / "DIR" / ("F" + std::to_string(100 + i) + ".TXT"), Pattern(1));
    LinkPair link(true, dirs.roots());
    char *buffer = nullptr;
    ASSERT_EQ(ZemkoCd(link.client(), "dir"), 0);
    // Drops the traffic of the directory change, so that the tap holds the listing only.
    link.tap().Clear();
    ASSERT_EQ(ZemkoListDir(link.client(), 'S', nullptr, &buffer), 0);
    ZemkoFreeBuffer(nullptr, &buffer);
    std::vector<std::string> payloads = DataPayloads(link.tap().Taken());
    size_t first = 0;
    while (first < payloads.size() && payloads[first].find("Directory of") == std::string::npos) ++first;
    // The checks below index packets first to first + 3, so this must stop the test if they are
    // not all there. It also catches a header that was never found, as first then equals the size.
    ASSERT_LE(first + 4, payloads.size());
    auto holds = [&](size_t packet, int entry) {
        return payloads[first + packet].find("F" + std::to_string(100 + entry) + ".TXT") != std::string::npos;
    };
    // The header line takes one of seven places in the first packet, leaving entries 1 to 6. The
    // second packet has no header and carries seven entries, 7 to 13, and entry 14 travels alone
    // in the third.
    EXPECT_TRUE(holds(0, 1) && holds(0, 6) && !holds(0, 7));
    EXPECT_TRUE(holds(1, 7) && holds(1, 13) && !holds(1, 14));
    EXPECT_TRUE(holds(2, 14));
    EXPECT_EQ(payloads[first + 2].find("C:\\DIR>"), std::string::npos);
    // The closing prompt has a packet to itself together with the verdict. The literal is split
    // because a hex escape takes in every hex digit that follows: \x1bACK in one piece would
    // swallow the A and the C.
    EXPECT_NE(payloads[first + 3].find("C:\\DIR>;\x1b"
                                       "ACK"),
              std::string::npos);
}

}  // namespace

namespace {

// A hand-made robust peer on a pty master: it acknowledges every data packet of the client, answers
// ACK/NAK mode switches with ESC "ACK", and refuses M D in the form under test.
class RobustPeer {
  public:
    // The first form is an ordinary data packet with ESC NAK and the type; the second is a packet
    // closed by 0x03 and the type instead of 0x02.
    enum class Refusal { kNakWithType, kAbortPacket };

    // Only a reference to the pty is kept, so the pty has to outlive the peer.
    RobustPeer(const linktest::Pty &pty, Refusal refusal) : pty_(pty), refusal_(refusal) {
        thread_ = std::thread([this] { Run(); });
    }
    ~RobustPeer() {
        stop_.store(true);
        thread_.join();
    }

  private:
    void Run() {
        while (!stop_.load()) {
            // Takes one byte at a time and waits 20 ms at most, which bounds how long the
            // destructor waits for the join.
            linktest::Bytes got = pty_.Read(1, 20);
            for (uint8_t byte : got) Take(byte);
        }
    }
    // Undoes the framing. 0x95 announces a control byte: 0 or 1 opens a data packet with that
    // sequence bit, 2 closes it, 4 or 5 is an acknowledgement, and a second 0x95 stands for the
    // data byte itself.
    void Take(uint8_t byte) {
        if (escape_) {
            escape_ = false;
            if (byte == 0x95) {
                Literal(byte);
            } else if (byte <= 1) {
                inData_ = true;
                seq_ = byte;
                payload_.clear();
            } else if (byte == 2 && inData_) {
                // Data mode ends before the CRC arrives, so that its two bytes are counted and not
                // added to the payload.
                inData_ = false;
                crcLeft_ = 2;
                kind_ = 'D';
            } else if (byte == 4 || byte == 5) {
                crcLeft_ = 2;
                kind_ = 'K';
            }
            return;
        }
        if (byte == 0x95) {
            escape_ = true;
            return;
        }
        Literal(byte);
    }
    void Literal(uint8_t byte) {
        // A CRC byte of 0x95 is doubled on the line but reaches this point once, so counting to
        // two here stays right. Bytes outside a packet, such as the raw ESC "RB" before a
        // negotiation, match neither branch and are dropped.
        if (crcLeft_ > 0) {
            if (--crcLeft_ == 0)
                Complete();
        } else if (inData_) {
            payload_ += static_cast<char>(byte);
        }
    }
    void Complete() {
        if (kind_ == 'K') {
            // The client has acknowledged this peer's packet, so the next one carries the other
            // sequence bit: 0, then 1, then 0 again.
            txSeq_ ^= 1;
            return;
        }
        // The acknowledgement goes out before any verdict and for every data packet, including
        // those that get no other answer.
        pty_.Write(linktest::AckPacket(seq_));
        if (payload_.find("\x1b"
                          "AKon") != std::string::npos) {
            pty_.Write(linktest::DataPacket(txSeq_, linktest::B("\x1b"
                                                                "ACK")));
        } else if (payload_.find("\x1b"
                                 "MD") != std::string::npos) {
            if (refusal_ == Refusal::kNakWithType) {
                pty_.Write(
                    linktest::DataPacket(txSeq_, linktest::B({0x1b, 'N', 'A', 'K', ZemkoAbortDirExists})));
            } else {
                linktest::Bytes packet{0x95, txSeq_, 0x20, 0x95, 0x03, ZemkoAbortDirExists};
                // The CRC covers the sequence byte, the payload, the 0x03 and the type, but not
                // the 0x95 frame bytes.
                linktest::PutCrc(packet, linktest::BitCrc({txSeq_, 0x20, 0x03, ZemkoAbortDirExists}));
                pty_.Write(packet);
            }
        }
    }

    const linktest::Pty &pty_;
    Refusal refusal_;
    // The one field that both threads use once the peer is running; the parser state below belongs
    // to the peer's thread alone and needs no lock.
    std::atomic<bool> stop_{false};
    bool escape_ = false, inData_ = false;
    uint8_t seq_ = 0, txSeq_ = 0;
    int crcLeft_ = 0;
    char kind_ = 0;
    std::string payload_;
    std::thread thread_;
};

// A refusal in robust mode arrives as ESC NAK with the abort type, or (from some peers) as an abort
// packet in place of the verdict: both are a refusal with the peer's abort type.
TEST(RefusalForms, NakWithTypeAndAbortPacketBothRefuse) {
    for (auto form : {RobustPeer::Refusal::kNakWithType, RobustPeer::Refusal::kAbortPacket}) {
        SCOPED_TRACE(form == RobustPeer::Refusal::kNakWithType ? "NAK" : "abort packet");
        linktest::Pty pty;
        linktest::PortMap map("COM3=" + pty.path());
        linktest::Block block;
        ASSERT_EQ(ZemkoInit(block.ctx(), 3, -1, 1000, nullptr, 0), 0);
        // Declared last, so its thread has ended before the context is closed and the pty goes
        // away.
        RobustPeer peer(pty, form);
        EXPECT_EQ(ZemkoMkDir(block.ctx(), "APPS"), ZemkoErrBadDest);
        uint8_t type = 0;
        int32_t fromPeer = 0;
        EXPECT_EQ(ZemkoLastAbortInfo(block.ctx(), &type, &fromPeer, 0), 0);
        EXPECT_EQ(type, ZemkoAbortDirExists);
        // The origin must be the peer in both forms, although the abort packet arrives where a
        // verdict was expected.
        EXPECT_EQ(fromPeer, 1);
    }
}

// The library's own server refuses with the NAK form, so the verdict travels in a normal packet.
TEST(RefusalForms, OwnServerSendsNakWithType) {
    Dirs dirs;
    fs::create_directories(dirs.card() / "APPS");
    LinkPair link(true, dirs.roots());
    link.tap().Clear();
    EXPECT_EQ(ZemkoMkDir(link.client(), "apps"), ZemkoErrBadDest);
    bool nak = false;
    // Only payloads of data packets are searched, with the abort type directly after NAK.
    for (const std::string &payload : DataPayloads(link.tap().Taken()))
        nak = nak || payload.find(std::string("\x1b"
                                              "NAK") +
                                  static_cast<char>(ZemkoAbortDirExists)) != std::string::npos;
    EXPECT_TRUE(nak);
}

}  // namespace

namespace {

// A plain-mode peer on a pty master that answers each command from a script and keeps every byte
// the client sent.
class ScriptedPeer {
  public:
    struct Answer {
        std::string command;  // the command's bytes up to and including its terminator
        std::string reply;
    };
    ScriptedPeer(const linktest::Pty &pty, std::vector<Answer> script)
        : pty_(pty), script_(std::move(script)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedPeer() {
        stop_.store(true);
        thread_.join();
    }
    std::string Heard() {
        // The peer's thread appends to this text while the test reads it, so a copy is made under
        // the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }

  private:
    void Run() {
        while (!stop_.load()) {
            // Reading single bytes means a command is answered as soon as its final "!" arrives.
            linktest::Bytes got = pty_.Read(1, 20);
            if (got.empty())
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            heard_.append(got.begin(), got.end());
            pending_.append(got.begin(), got.end());
            for (const Answer &a : script_) {
                size_t at = pending_.find(a.command);
                if (at == std::string::npos)
                    continue;
                // Whatever came before the command goes with it, so old bytes cannot match a
                // second time.
                pending_.erase(0, at + a.command.size());
                // Like a server: the prompt after ACK/NAK off goes out only while echoback is on.
                if (a.command ==
                    "\x1b"
                    "EBon!")
                    echo_ = true;
                if (a.command ==
                    "\x1b"
                    "EBoff!")
                    echo_ = false;
                if (a.command !=
                        "\x1b"
                        "AKoff!" ||
                    echo_)
                    pty_.Write(a.reply);
            }
        }
    }
    const linktest::Pty &pty_;
    std::vector<Answer> script_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string heard_, pending_;
    bool echo_ = false;
    std::thread thread_;
};

// The bytes the client sends for a command, brackets included.
TEST(ClientBytes, CommandsAsTheyGoOnTheLine) {
    const std::string ack =
        "\x1b"
        "ACK";
    std::vector<ScriptedPeer::Answer> script = {
        {"\x1b"
         "EBon!",
         "\n\rEchoback = on\n\rC:\\>;"},
        {"\x1b"
         "AKon!",
         "\n\rACK/NAK = on\n\rC:\\>;" + ack},
        {"\x1b"
         "AKoff!",
         "\n\rC:\\>;"},
        {"\x1b"
         "EBoff!",
         ""},
        {"\x1b"
         "CDA:\\!",
         ack},
        {"\x1b"
         "FSC:!",
         "\n\rC: Free space: 987654\n\r\n\rC:\\>;"},
        {"\x1b"
         "LMx!",
         "\n\rDirectory of C:\\>\n\rC:\\>;" + ack},
        {"\x1b"
         "MDNEW!",
         "\x1b"
         "NAK"},
    };
    linktest::Pty pty;
    linktest::PortMap map("COM8=" + pty.path());
    linktest::Block block;
    ASSERT_EQ(ZemkoInit(block.ctx(), 8, -1, 1000, nullptr, 0), 0);
    // Keeps the client from negotiating packets, which this peer does not understand.
    ZemkoDisableRobust(block.ctx(), 1);
    ScriptedPeer peer(pty, script);

    EXPECT_EQ(ZemkoCd(block.ctx(), "A:"), 0);
    uint32_t free = 0;
    EXPECT_EQ(ZemkoGetFreeSpace(block.ctx(), &free, 'C'), 0);
    EXPECT_EQ(free, 987654u);
    char *listing = nullptr;
    // The kind 'x' goes out as M and the pattern follows it, which gives LMx! on the line.
    EXPECT_EQ(ZemkoListDir(block.ctx(), 'x', "x", &listing), 0);
    EXPECT_STREQ(listing, "\nDirectory of C:\\>\nC:\\>");
    ZemkoFreeBuffer(nullptr, &listing);
    // The scripted NAK carries no type, and the refusal still has to give the usual error code.
    EXPECT_EQ(ZemkoMkDir(block.ctx(), "NEW"), ZemkoErrBadDest);
    // The brackets nest: AKoff goes out before EBoff, so in the EA case echoback is still on and
    // the prompt after AKoff is sent.
    const std::string expected =
        "\x1b"
        "AKon!"
        "\x1b"
        "CDA:\\!"
        "\x1b"
        "AKoff!"  // ZemkoCd, bracket A
        "\x1b"
        "EBon!"
        "\x1b"
        "FSC:!"
        "\x1b"
        "EBoff!"  // ZemkoGetFreeSpace, bracket E
        "\x1b"
        "EBon!"
        "\x1b"
        "AKon!"
        "\x1b"
        "LMx!"
        "\x1b"
        "AKoff!"
        "\x1b"
        "EBoff!"  // EA
        "\x1b"
        "AKon!"
        "\x1b"
        "MDNEW!"
        "\x1b"
        "AKoff!";
    // The closing AKoff gets no reply while echoback is off, so the client may return before the
    // peer has read it. Up to 200 waits of 10 ms, about 2 seconds, let the last bytes arrive.
    for (int i = 0; i < 200 && peer.Heard().size() < expected.size(); ++i) usleep(10000);
    EXPECT_EQ(peer.Heard(), expected);
}

}  // namespace
