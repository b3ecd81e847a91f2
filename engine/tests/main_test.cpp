// main_test.cpp - the session exports and the package functions on pools built in the test.
#include "main.h"
#include "engine_fixture.h"

#include <corinstl.h>

#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// Calls the exported Ci functions on packages and items that the tests put straight into the
// engine's pools with PkgCreate and ItemCreate, with no target linked. The fixture opens a session
// with a status callback, which collects the reported numbers in statusSeen; tests compare return
// codes, outputs and that sequence. Details of a failure are read back afterwards from the root
// error. The temporary directory test stands outside the fixture, because it opens and closes its
// own sessions.
std::vector<uint32_t> statusSeen;

// The callback is handed no status number, so it fetches the current one with CiGetStatDetail
// while the reporting call is still running. Outputs that are not wanted are passed as null.
void OnStatus(uintptr_t) {
    uint32_t number = 0;
    CiGetStatDetail(&number, nullptr, nullptr, nullptr, nullptr);
    statusSeen.push_back(number);
}

class EngineSessionTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        statusSeen.clear();
        ASSERT_EQ(CiInit(115200, 0, nullptr, nullptr, nullptr, 0, OnStatus, 0), 0u);
        // CiInit already has the callback, so whatever it reports would land in the vector.
        // Clearing again makes the sequences compared in the tests start with their own calls.
        statusSeen.clear();
    }
    void TearDown() override {
        // The result is ignored because a test may have closed the session itself, and then this
        // call fails with 0x600003EB.
        CiExit(0);
        EngineTest::TearDown();
    }
    uint32_t RootError() {
        uint32_t error = 0;
        CiGetRootErrDetail(&error, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return error;
    }
};

TEST_F(EngineSessionTest, IncludeWithoutHandleFailsWithParameterOne) {
    // The low half of the result is the status number: 0x3E8 is 1000, the same value the root
    // error gives below.
    EXPECT_EQ(CiPkgInclude(nullptr, 1), 0x600003E8u);
    EXPECT_EQ(statusSeen, (std::vector<uint32_t>{3012, 3014}));
    uint32_t status = 0;
    const char *text1 = nullptr;
    CiGetRootErrDetail(nullptr, nullptr, &status, &text1, nullptr, nullptr, nullptr);
    EXPECT_EQ(status, 1000u);
    EXPECT_STREQ(text1, "1");
}

TEST_F(EngineSessionTest, EnumFiltersByKindAndInclusion) {
    ItemNode *linkedIn = PkgCreate(0, "LinkedIn", nullptr, "a.tpk", 0);
    ItemNode *linkedOut = PkgCreate(0, "LinkedOut", nullptr, "b.tpk", 0);
    ItemNode *installedIn = PkgCreate(1, "InstalledIn", nullptr, nullptr, 1);
    ItemNode *installedOut = PkgCreate(1, "InstalledOut", nullptr, nullptr, 1);
    // Two calls are enough for all four combinations: a linked package starts excluded and an
    // installed one included.
    ASSERT_EQ(CiPkgInclude(ItmHandle(linkedIn), 1), 0u);
    ASSERT_EQ(CiPkgInclude(ItmHandle(installedOut), 0), 0u);
    // A null cursor starts the walk, and each call replaces it with the next match or with null at
    // the end. The guard stops a ring that never ends after ten steps, so the comparison fails
    // instead of the test hanging.
    auto walk = [](int32_t installed, int32_t linked, int32_t included, int32_t excluded) {
        std::vector<ItemNode *> seen;
        PackageHandle cursor = nullptr;
        for (int guard = 0; guard < 10; ++guard) {
            EXPECT_EQ(CiPkgEnum(installed, linked, included, excluded, &cursor), 0u);
            if (!cursor)
                break;
            seen.push_back(ItmNode(cursor));
        }
        return seen;
    };
    // Ring order: first created first, then newest first.
    EXPECT_EQ(walk(0, 0, 0, 0), (std::vector<ItemNode *>{linkedIn, installedOut, installedIn, linkedOut}));
    EXPECT_EQ(walk(0, 1, 1, 0), (std::vector<ItemNode *>{linkedIn}));
    // A pair of flags left at 0 does not filter: with only "installed" set, both the included and
    // the excluded installed package are found.
    EXPECT_EQ(walk(1, 0, 0, 0), (std::vector<ItemNode *>{installedOut, installedIn}));
    EXPECT_EQ(walk(1, 1, 0, 1), (std::vector<ItemNode *>{installedOut, linkedOut}));
}

TEST_F(EngineSessionTest, GetInfoOfLinkedPackageFindsItsInstalledCounterpart) {
    ItemNode *linked = PkgCreate(0, "Chess", "A game", "chess.tpk", 0);
    ItemCreate(linked, "APPS\\CHESS.APP", "1.1", 0, 100, 1, 34);
    ItemCreate(linked, "APPS\\CHESS.DAT", "1.1", 0, 20, 1, 200);
    const char *title = nullptr, *description = nullptr, *source = nullptr;
    int32_t onTarget = -1, partial = -1, included = -1, installed = -1;
    uint32_t size = 0;
    uint16_t count = 0;
    ASSERT_EQ(CiPkgGetInfo(ItmHandle(linked), &title, &description, &source, &onTarget, &partial, &size,
                           &count, &included, &installed),
              0u);
    EXPECT_STREQ(title, "Chess");
    EXPECT_STREQ(description, "A game");
    EXPECT_STREQ(source, "chess.tpk");
    EXPECT_EQ(onTarget, 0);
    EXPECT_EQ(partial, 0);
    // The sum of the two linked items: 100 + 20.
    EXPECT_EQ(size, 120u);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(included, 0);
    EXPECT_EQ(installed, 0);

    // The counterpart is found although title and item names differ in letter case, the items come
    // in another order and their version is older. Its last argument is 0 and it reports partial
    // 1; the package created with 1 in the next test reports partial 0.
    ItemNode *onCard = PkgCreate(1, "CHESS", nullptr, nullptr, 0);
    ItemCreate(onCard, "apps\\chess.dat", "1.0", 0, 0, 0, 0);
    ItemCreate(onCard, "apps\\chess.app", "1.0", 0, 0, 0, 0);
    ASSERT_EQ(CiPkgGetInfo(ItmHandle(linked), nullptr, nullptr, nullptr, &onTarget, &partial, nullptr,
                           nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(onTarget, 1);
    EXPECT_EQ(partial, 1);
}

// Sizes of installed items are asked of the target; with none linked the call fails and clears
// its outputs (the description keeps what the body gave it: installed packages have none).
TEST_F(EngineSessionTest, GetInfoFailureClearsItsOutputs) {
    ItemNode *installed = PkgCreate(1, "OnCard", nullptr, nullptr, 1);
    ItemCreate(installed, "APPS\\X", "1", 0, 0, 0, 0);
    // Every output starts with a value the call must overwrite, so one that was left alone would
    // show.
    const char *title = "x", *description = "x", *source = "x";
    int32_t onTarget = 7, partial = 7, included = 7, isInstalled = 7;
    uint32_t size = 7;
    uint16_t count = 7;
    CiResult code = CiPkgGetInfo(ItmHandle(installed), &title, &description, &source, &onTarget, &partial,
                                 &size, &count, &included, &isInstalled);
    EXPECT_NE(code, 0u);
    EXPECT_EQ(title, nullptr);
    EXPECT_EQ(description, nullptr);
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(onTarget + partial + included + isInstalled, 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(count, 0);
    // Without the size nothing is asked and the call succeeds.
    EXPECT_EQ(CiPkgGetInfo(ItmHandle(installed), &title, nullptr, nullptr, &onTarget, &partial, nullptr,
                           nullptr, &included, &isInstalled),
              0u);
    EXPECT_STREQ(title, "OnCard");
    EXPECT_EQ(onTarget, 1);
    EXPECT_EQ(partial, 0);
    EXPECT_EQ(isInstalled, 1);
}

TEST_F(EngineSessionTest, UserDataNeedsAValueAndStopsAfterWriting) {
    ItemNode *pkg = PkgCreate(0, "Data", nullptr, "d.tpk", 0);
    EXPECT_EQ(CiPkgGetData(ItmHandle(pkg), nullptr), 0x600003E8u);
    uint32_t status = 0;
    CiGetRootErrDetail(nullptr, nullptr, &status, nullptr, nullptr, nullptr, nullptr);
    int32_t position = 0;
    EXPECT_EQ(status, 1000u);
    // The position of the rejected parameter, here the second one, the value pointer. The first
    // test reads the same kind of position as text.
    position = RcCurrent()->rootStatusNum1;
    EXPECT_EQ(position, 2);

    // The abort stays pending until the next call. CiPkgSetData stores 42 first and only then
    // stops with 0x7ED (2029), so a failure code here does not mean the value is unchanged. The
    // request is used up by that one call, and CiPkgGetData succeeds again.
    CiAbort();
    EXPECT_EQ(CiPkgSetData(ItmHandle(pkg), 42), 0x600007EDu);
    EXPECT_EQ(pkg->package->userData, 42u);
    uint32_t value = 0;
    EXPECT_EQ(CiPkgGetData(ItmHandle(pkg), &value), 0u);
    EXPECT_EQ(value, 42u);
}

TEST_F(EngineSessionTest, UnlinkAllKeepsInstalledPackages) {
    PkgCreate(0, "One", nullptr, "1.tpk", 0);
    ItemNode *kept = PkgCreate(1, "Kept", nullptr, nullptr, 1);
    PkgCreate(0, "Two", nullptr, "2.tpk", 0);
    EXPECT_EQ(CiPkgUnlink(nullptr), 0u);
    EXPECT_EQ(statusSeen, (std::vector<uint32_t>{3080, 3010}));
    // PkgNext gives the first package for null and null after the last one, so these two checks
    // prove that Kept is the only package left.
    EXPECT_EQ(PkgNext(nullptr), kept);
    EXPECT_EQ(PkgNext(kept), nullptr);
}

// A call made from inside a callback that fails unwinds the call that made the callback, once the
// callback has returned, and never through it.
TEST_F(EngineSessionTest, FailureInsideCallbackUnwindsTheOuterCall) {
    // A lambda used as a plain function pointer cannot capture, which is why the numbers go to the
    // file's own statusSeen.
    ASSERT_EQ(CiRegClbkRc(
                  [](uintptr_t) {
                      uint32_t number = 0;
                      CiGetStatDetail(&number, nullptr, nullptr, nullptr, nullptr);
                      statusSeen.push_back(number);
                      if (number == 3080) {
                          EXPECT_EQ(CiPkgGetData(nullptr, nullptr), 0x600003E8u);
                      }
                  },
                  0, 0, 1, 0),
              0u);
    statusSeen.clear();
    // The same call succeeds in the test above, so this code can only come from the failed
    // CiPkgGetData inside the callback. Status 3010, which ended the successful run, must be
    // missing, and 3011 comes last instead.
    EXPECT_EQ(CiPkgUnlink(nullptr), 0x600003E8u);
    EXPECT_EQ(std::count(statusSeen.begin(), statusSeen.end(), 3010u), 0);
    EXPECT_EQ(statusSeen.back(), 3011u);
    EXPECT_EQ(RcCurrent()->guardArmed, 0);
}

TEST_F(EngineSessionTest, SessionChecksOfExitAndUserData) {
    ASSERT_EQ(CiExit(0), 0u);
    EXPECT_EQ(CiExit(0), 0x600003EBu);
    // The handle is null as well, yet the code is 0x3EB (1003): the session is checked first. The
    // root error stays readable without a session.
    EXPECT_EQ(CiPkgSetData(nullptr, 1), 0x600003EBu);
    EXPECT_EQ(RootError(), 1003u);
}

TEST(EngineSessionTempDir, PrivateDirectoryIsMadeAndRemovedGivenOneIsKept) {
    // Taken before TMPDIR is changed, because temp_directory_path follows that variable itself.
    std::filesystem::path base = std::filesystem::temp_directory_path() / "corinstl-tempdir-test";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    setenv("TMPDIR", base.c_str(), 1);
    ASSERT_EQ(CiInit(0, 0, nullptr, nullptr, nullptr, 0, nullptr, 0), 0u);
    // Copied, since the name is still needed after CiExit to see that the directory is gone.
    std::string dir = MainSession().tempDir;
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '\\');
    std::string host = dir;
    std::replace(host.begin(), host.end(), '\\', '/');
    struct stat st;
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(host.rfind(base.string() + "/quillo-", 0), 0u);
    ASSERT_EQ(CiExit(0), 0u);
    EXPECT_NE(stat(host.c_str(), &st), 0);
    unsetenv("TMPDIR");

    ASSERT_EQ(CiInit(0, 0, base.c_str(), nullptr, nullptr, 0, nullptr, 0), 0u);
    // The engine keeps the directory with backslashes and one at the end: /tmp/x would be stored
    // as \tmp\x\.
    std::string given = base.string() + "\\";
    std::replace(given.begin(), given.end(), '/', '\\');
    EXPECT_EQ(std::string(MainSession().tempDir), given);
    ASSERT_EQ(CiExit(0), 0u);
    EXPECT_TRUE(std::filesystem::exists(base));
    std::filesystem::remove_all(base);
}

}  // namespace
