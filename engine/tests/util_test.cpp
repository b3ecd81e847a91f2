// util_test.cpp - name hash, field readers and writers, and the platform failure check.
#include "util.h"

#include "lcl.h"

#include <corinstl.h>

#include <cstdlib>
#include "engine_fixture.h"
#include "temp_dir.h"

using quillotest::TempDir;

namespace {

// Checks the text helpers and the failure check through real files in a temporary directory and
// through the raised error context. Reader tests write bytes, open them, parse one field and then
// look at the next raw byte, which shows exactly how much was consumed. Error tests run the call
// inside RcTry and read the code from RcCurrent. Last error, stop code and error context are
// shared state that outlives a single call, so tests clear them between steps.
class EngineUtilTest : public EngineTest {
  protected:
    TempDir dir;
    PlatFile *Open(const std::string &bytes, bool text = false) {
        dir.write("f", bytes);
        return PlatOpen((dir.engine() + "\\f").c_str(), 0, text ? 1 : 0);
    }
};

TEST_F(EngineUtilTest, HashIsCaseBlindWithTheLengthInTheTopByte) {
    struct Case {
        const char *text;
        uint32_t hash;
    } cases[] = {
        {"abc", 0x03000386u},
        {"ABC", 0x03000386u},
        {"INSTALL.ITL", 0x0B03B960u},
        {"install.itl", 0x0B03B960u},
        {"", 0u},
    };
    for (const Case &c : cases) EXPECT_EQ(UtilHash(c.text), c.hash) << c.text;
    // Bytes above 127 count as negative values (sign-extended).
    EXPECT_NE(UtilHash("\xE9"), UtilHash("\x69"));
    // The length is kept modulo 256: 300 characters leave 300 & 0xFF = 44 in the top byte.
    EXPECT_EQ(UtilHash(std::string(300, 'a').c_str()) >> 24, 300u & 0xFF);
}

// At most nine digits are taken, so "1234567890" gives 123456789 and leaves '0' unread. A field
// with no digits reads as 0, and the end of the file ends a number just as a separator does.
TEST_F(EngineUtilTest, ReadNumberLeavesItsSeparator) {
    struct Case {
        std::string bytes;
        uint32_t value;
        int next;
    } cases[] = {
        {"12\t", 12, '\t'}, {"\t", 0, '\t'}, {"123456789\t", 123456789, '\t'}, {"1234567890", 123456789, '0'},
        {"7", 7, -1},
    };
    for (const Case &c : cases) {
        PlatFile *f = Open(c.bytes);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(UtilReadNumber(f), c.value) << c.bytes;
        EXPECT_EQ(PlatGetc(f), c.next) << c.bytes;
        PlatClose(f);
    }
}

// The capacity includes the closing NUL. With capacity 4, "abcdefgh" stores "abc", returns 5 (one
// more than the capacity) and leaves 'd' as the next byte. A NUL byte and a CR end a token just as
// a TAB does, and the separator stays unread.
TEST_F(EngineUtilTest, ReadTokenStopsAtSeparatorsAndFlagsOverlongFields) {
    struct Case {
        std::string bytes;
        uint32_t capacity;
        uint32_t result;
        std::string token;
        int next;
    } cases[] = {
        {"abc\tz", 6, 3, "abc", '\t'},
        {"abcdefgh", 4, 5, "abc", 'd'},
        {std::string("ab\0c", 4), 10, 2, "ab", 0},
        {"ab\r\n", 10, 2, "ab", '\r'},
        {"tail", 10, 4, "tail", -1},
        {"", 10, 0, "", -1},
    };
    for (const Case &c : cases) {
        PlatFile *f = Open(c.bytes);
        ASSERT_NE(f, nullptr);
        // Must stay larger than the largest capacity in the table, 10.
        char buffer[16] = {};
        EXPECT_EQ(UtilReadToken(buffer, c.capacity, f), c.result) << c.bytes;
        EXPECT_EQ(std::string(buffer), c.token);
        EXPECT_EQ(PlatGetc(f), c.next) << c.bytes;
        PlatClose(f);
    }
}

TEST_F(EngineUtilTest, WritersPutFieldsAndSeparatorsInTextMode) {
    PlatFile *f = PlatOpen((dir.engine() + "\\out").c_str(), 1, 1);
    ASSERT_NE(f, nullptr);
    UtilWriteText(f, "TAVO_ITL", '\t');
    UtilWriteNumber(f, 1, '\t');
    // The largest 32-bit value shows that numbers are written as unsigned.
    UtilWriteNumber(f, 4294967295u, '\n');
    // An empty text still writes its separator, which gives the second, empty line.
    UtilWriteText(f, "", '\n');
    ASSERT_EQ(PlatClose(f), 1);
    EXPECT_EQ(dir.read("out"), "TAVO_ITL\t1\t4294967295\r\n\r\n");
    EXPECT_EQ(RcCurrent()->rootCode, 0u);
}

// The raise leaves the file open, so the test still has to close it.
TEST_F(EngineUtilTest, FailedWriteIsRaisedWithThePlatformCode) {
    PlatFile *f = PlatOpen((dir.engine() + "\\out").c_str(), 1, 0);
    ASSERT_NE(f, nullptr);
    PlatFaultSet(PlatFault::Write, 2, 112);
    bool failed = RcTry([&] { UtilWriteText(f, "one", '\t'); });
    EXPECT_TRUE(failed);
    EXPECT_EQ(RcCurrent()->rootCode, 112u);
    EXPECT_STREQ(RcCurrent()->rootModule, "LCL");
    PlatClose(f);
}

// The end of the file quietly ends a number, so a failed read has to raise instead of returning
// the digits read so far.
TEST_F(EngineUtilTest, ReadFailureIsNotTakenForTheEnd) {
    PlatFile *f = Open("1234");
    ASSERT_NE(f, nullptr);
    PlatFaultSet(PlatFault::Read, 3, 1117);
    EXPECT_TRUE(RcTry([&] { UtilReadNumber(f); }));
    EXPECT_EQ(RcCurrent()->rootCode, 1117u);
    PlatClose(f);
}

// A pending stop code wins over the last platform error: 2029 is 0x7ED, raised as 0x600007ED. Once
// the stop is cleared, the last error of 5, still set from the start, comes through unchanged.
TEST_F(EngineUtilTest, CheckFailureRaisesStopFirst) {
    RcSetStop(2029);
    PlatSetLastError(5);
    EXPECT_TRUE(RcTry([] { LclCheckFailure(); }));
    EXPECT_EQ(RcCurrent()->rootCode, 0x600007EDu);
    RcReset(RcCurrent());
    RcSetStop(0);
    // Without a local target any failure is a platform error.
    EXPECT_TRUE(RcTry([] { LclCheckFailure(); }));
    EXPECT_EQ(RcCurrent()->rootCode, 5u);
}

TEST_F(EngineUtilTest, SlashesBecomeBackslashes) {
    char path[] = "a/b\\c/";
    UtilSlashes(path);
    EXPECT_STREQ(path, "a\\b\\c\\");
}

}  // namespace

namespace {

// With a card drive linked, a drive that is not ready stops the call with 1039 and a failure
// without a code is no failure at all.
TEST(EngineLocalFailureTest, NotReadyCardStopsTheCall) {
    TempDir card;
    setenv("QUILLO_DRIVES", ("E=" + card.path()).c_str(), 1);
    ASSERT_EQ(CiInit(115200, 0, nullptr, nullptr, nullptr, 0, nullptr, 0), 0u);
    CiResult linked = CiTrgLink('E', 0, 0, 0, 0);
    ASSERT_EQ(linked, 0u);
    // Starts from an empty context, so the zero root code checked below can only come from the
    // call under test.
    RcReset(RcCurrent());
    PlatSetLastError(0);
    EXPECT_FALSE(RcTry([] { LclCheckFailure(); }));
    EXPECT_EQ(RcCurrent()->rootCode, 0u);
    PlatSetLastError(5);
    EXPECT_TRUE(RcTry([] { LclCheckFailure(); }));
    EXPECT_EQ(RcCurrent()->rootCode, 5u);
    RcReset(RcCurrent());
    PlatSetLastError(21);
    EXPECT_TRUE(RcTry([] { LclCheckFailure(); }));
    EXPECT_EQ(RcCurrent()->rootCode, 0x6000040Fu);
    EXPECT_EQ(RcStopCode(), 1039u);
    // The stop sticks: a later failure of another kind is reported as 1039 too.
    RcReset(RcCurrent());
    PlatSetLastError(5);
    EXPECT_TRUE(RcTry([] { LclCheckFailure(); }));
    EXPECT_EQ(RcCurrent()->rootCode, 0x6000040Fu);
    // RcReset does not clear the stop code, so without this line it would carry over into later
    // tests.
    RcSetStop(0);
    EXPECT_EQ(CiExit(1), 0u);
    unsetenv("QUILLO_DRIVES");
}

}  // namespace
