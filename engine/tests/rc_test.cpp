// rc_test.cpp - reporting record, raise and guard frames, scratch records.
#include "engine_fixture.h"
#include "main.h"

#include <cstring>

// Drives the engine's reporting layer through its functions and macros, then reads the results
// back from the shared record. A status sets the current code, texts and numbers, and an error
// copies them into the root fields if it is the first. Raising an error also unwinds to the armed
// guard, which runs its cleanup and passes the failure outwards. Later tests put a scratch record
// in place of the real one, or run a body in the frame used for exported calls, which turns the
// root error into a return value. Recorder checks need attach() before the first report.
static constexpr char kRcModule[] = "TEST";

namespace {

class EngineRcTest : public EngineTest {};

TEST_F(EngineRcTest, StatusKeepsTextAndNumberFormsOfEachArgument) {
    struct Case {
        const char *text1;
        const char *text2;
        int32_t num1, num2;
        const char *wantText1, *wantText2;
        int32_t wantNum1, wantNum2;
    } cases[] = {
        {"COM2", nullptr, 0, 9600, "COM2", "9600", 0, 9600},
        {nullptr, nullptr, -5, 0, "-5", "0", -5, 0},
        {"  -42 apples", "+7", 0, 0, "  -42 apples", "+7", -42, 7},
    };
    for (const Case &c : cases) {
        // Each argument ends up in both forms. A null text is made from the number, so 9600 gives
        // "9600"; a given text is parsed for its leading integer, so "  -42 apples" gives -42 and
        // "COM2" gives 0.
        uint32_t code = RcStatus(&record(), 3032, "REM", 77, c.text1, c.text2, c.num1, c.num2, 0);
        EXPECT_EQ(code, 0x20000000u | 3032u);
        EXPECT_STREQ(record().statusText1, c.wantText1);
        EXPECT_STREQ(record().statusText2, c.wantText2);
        EXPECT_EQ(record().statusNum1, c.wantNum1);
        EXPECT_EQ(record().statusNum2, c.wantNum2);
        EXPECT_STREQ(record().statusModule, "REM");
        EXPECT_EQ(record().statusLine, 77);
    }
}

TEST_F(EngineRcTest, LongTextsAndModulesAreCut) {
    std::string longText(400, 'x');
    std::string longModule(50, 'M');
    RcStatus(&record(), 3006, longModule.c_str(), 1, longText.c_str(), nullptr, 0, 0, 0);
    // strlen also shows that a cut text still ends in a null character.
    EXPECT_EQ(strlen(record().statusText1), 255u);
    EXPECT_EQ(strlen(record().statusModule), 31u);
}

TEST_F(EngineRcTest, NullRecordOnlyComputesTheCode) {
    // Status codes carry 0x20000000 and engine errors 0x60000000 above the decimal number: 3000 is
    // 0xBB8, 1004 is 0x3EC.
    EXPECT_EQ(RcStatus(nullptr, 3000, "RC", 1, nullptr, nullptr, 0, 0, 0), 0x20000BB8u);
    EXPECT_EQ(RcError(nullptr, 1004, "RC", 1), 0x600003ECu);
}

TEST_F(EngineRcTest, FirstErrorIsRootWithTheStatusOfItsMomentLaterOnesOnlyRecent) {
    recorder.attach();
    RC_STATUS(3034, "first.tpk", 5);
    RC_ERROR(1008);
    RC_STATUS(3036);
    RC_ERROR(1002);
    EXPECT_EQ(record().rootCode, 0x600003F0u);
    // Status 3036 came after the first error, so the root keeps 3034 and its arguments.
    EXPECT_EQ(record().rootStatusCode, 0x20000000u | 3034u);
    EXPECT_STREQ(record().rootStatusText1, "first.tpk");
    EXPECT_EQ(record().rootStatusNum2, 5);
    EXPECT_EQ(record().recentCode, 0x600003EAu);
    EXPECT_STREQ(record().rootModule, "TEST");
    EXPECT_EQ(recorder.rootErrors, 1);
    EXPECT_EQ(recorder.laterErrors, 1);
}

TEST_F(EngineRcTest, QuietStatusCarriesTheErrorsArguments) {
    recorder.attach();
    RC_STATUS(3012, "Games");
    // The raise first makes 1000 the current status with argument 2, so the root status no longer
    // shows 3012 and "Games".
    EXPECT_TRUE(RcTry([] { RC_RAISE_PARAM(2); }));
    EXPECT_EQ(record().rootCode, 0x600003E8u);
    EXPECT_EQ(record().rootStatusCode, 0x20000000u | 1000u);
    EXPECT_EQ(record().rootStatusNum1, 2);
    EXPECT_STREQ(record().rootStatusText1, "2");
    // The quiet report reached no callback: only 3012 and the error did.
    EXPECT_EQ(recorder.numbers(), (std::vector<uint32_t>{3012, 0x600003E8u}));
}

TEST_F(EngineRcTest, PlatformErrorsTakeTheLastErrorCode) {
    PlatSetLastError(3);
    // Error number 0 asks for the platform's code, which comes back without the 0x60000000 bits.
    EXPECT_EQ(RC_ERROR(0), 3u);
    // No code from the platform still records a failure.
    PlatSetLastError(0);
    EXPECT_EQ(RC_ERROR(0), kPlatGeneralFailure);
    // The second failure does not displace the first one as root.
    EXPECT_EQ(record().rootCode, 3u);
}

TEST_F(EngineRcTest, NestedGuardsCleanUpOnceEachInnermostFirst) {
    std::vector<std::string> cleanups;
    bool reachedAfterRaise = false, reachedAfterInner = false;
    bool outerFailed = RcGuard(
        [&] {
            // After its cleanup a failed inner guard does not return here but goes on to the next
            // armed guard. Only the outermost returns, with true.
            RcGuard(
                [&] {
                    RcGuard(
                        [&] {
                            RC_RAISE(1002);
                            reachedAfterRaise = true;
                        },
                        [&] { cleanups.push_back("inner"); });
                    reachedAfterInner = true;
                },
                [&] { cleanups.push_back("middle"); });
        },
        [&] { cleanups.push_back("outer"); });
    EXPECT_TRUE(outerFailed);
    EXPECT_FALSE(reachedAfterRaise);
    EXPECT_FALSE(reachedAfterInner);
    EXPECT_EQ(cleanups, (std::vector<std::string>{"inner", "middle", "outer"}));
    EXPECT_EQ(record().rootCode, 0x600003EAu);
    // Leaving the last guard disarms the record, while the failure itself stays noted.
    EXPECT_EQ(record().guardArmed, 0);
    EXPECT_EQ(record().guard, nullptr);
    EXPECT_EQ(record().failed, 1);
}

TEST_F(EngineRcTest, RaiseWithoutArmedGuardOnlyRecords) {
    bool continued = false;
    // With no guard to unwind to, the macro returns, so code after a raise can run.
    RC_RAISE(1006);
    continued = true;
    EXPECT_TRUE(continued);
    EXPECT_EQ(record().rootCode, 0x600003EEu);
}

TEST_F(EngineRcTest, ForeignExceptionsBecomeEngineErrors) {
    // The exception is recorded as 1002 (0x3EA), and the guard is disarmed although no engine
    // raise took place.
    EXPECT_TRUE(RcTry([] { throw std::bad_alloc(); }));
    EXPECT_EQ(record().rootCode, 0x600003EAu);
    EXPECT_EQ(record().guardArmed, 0);
}

TEST_F(EngineRcTest, StopCheckRaisesThePendingStop) {
    EXPECT_FALSE(RcTry([] { RC_STOP_CHECK(); }));
    RcSetStop(2029);
    EXPECT_TRUE(RcTry([] { RC_STOP_CHECK(); }));
    EXPECT_EQ(record().rootCode, 0x600007EDu);
}

TEST_F(EngineRcTest, ScratchReportReachesCallbacksAndLeavesTheRecordAsItWas) {
    recorder.attach();
    RC_STATUS(3041, "E:\\INSTALL.ITL");
    bool failed = RcTry([&] {
        // Until the lambda ends, reports go to an empty record with no armed guard; leaving the
        // scope brings the earlier record back.
        RcScratch scratch;
        EXPECT_EQ(record().guardArmed, 0);
        EXPECT_EQ(record().statusCode, 0u);
        RC_STATUS(3086);
        RC_RAISE(1038);  // no guard armed on the scratch record: no unwind
        RC_STATUS(3040);
    });
    // The raise was noted only on the scratch record, so the surrounding try counts as successful.
    EXPECT_FALSE(failed);
    EXPECT_EQ(recorder.numbers(), (std::vector<uint32_t>{3041, 3086, 0x6000040Eu, 3040}));
    EXPECT_EQ(record().rootCode, 0u);
    EXPECT_EQ(record().statusCode, 0x20000000u | 3041u);
    EXPECT_STREQ(record().statusText1, "E:\\INSTALL.ITL");
}

TEST_F(EngineRcTest, ExportFrameReturnsRootCodeAndClearsTheStop) {
    recorder.attach();
    RcSetStop(2029);
    CiResult code = MainCallFrame(kRcModule, 3014, [] { RC_STOP_CHECK(); });
    EXPECT_EQ(code, 0x600007EDu);
    EXPECT_EQ(RcStopCode(), 0u);
    // The number given to the frame is reported last, after the error.
    EXPECT_EQ(recorder.numbers().back(), 3014u);
}

// The handheld's end of the session may arrive while a call returns: it outlives that call and
// stops the next one, once.
TEST_F(EngineRcTest, LastingStopReachesTheNextCallOnce) {
    RcSetLastingStop(2029);
    // An empty body never checks for a stop, so this call succeeds and 2029 stays pending.
    EXPECT_EQ(MainCallFrame(kRcModule, 0, [] {}), 0u);
    EXPECT_EQ(RcStopCode(), 2029u);
    // Raising the stop uses it up, which lets the third call pass the same check.
    EXPECT_EQ(MainCallFrame(kRcModule, 0, [] { RC_STOP_CHECK(); }), 0x600007EDu);
    EXPECT_EQ(RcStopCode(), 0u);
    EXPECT_EQ(MainCallFrame(kRcModule, 0, [] { RC_STOP_CHECK(); }), 0u);
}

}  // namespace
