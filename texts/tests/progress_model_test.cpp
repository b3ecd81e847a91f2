// Tests of the progress bar arithmetic over sequences of status reports.
#include "progress_model.h"

#include <gtest/gtest.h>

namespace {

using quillo::ProgressModel;

struct Step {
    unsigned message;
    const char *text1;
    const char *text2;
};

ProgressModel Feed(std::initializer_list<Step> steps, bool remote = false) {
    ProgressModel m;
    m.Report(0, nullptr, nullptr, remote);
    for (const auto &s : steps) m.Report(s.message, s.text1, s.text2, remote);
    return m;
}

TEST(ProgressModel, TwoPackagesOnTheCardDrive) {
    ProgressModel m;
    m.Report(0, nullptr, nullptr, false);
    EXPECT_EQ(m.Position(), 0);
    EXPECT_FALSE(m.ShowsPercent());
    const Step first[] = {{3083, "2", nullptr},   {3045, nullptr, nullptr}, {3049, "A", "1"},
                          {3050, "\\A", nullptr}, {3059, "\\A", "5000"},    {3060, "\\A", "2500"}};
    for (const auto &s : first) m.Report(s.message, s.text1, s.text2, false);
    EXPECT_EQ(m.Position(), 656 + 7863);  // half of the first package's 15727.5 units
    m.Report(3061, "\\A", "5000", false);
    EXPECT_EQ(m.Position(), 16383);
    EXPECT_EQ(m.Percent(), 49);
    EXPECT_TRUE(m.ShowsPercent());
    const Step second[] = {
        {3049, "B", "1"}, {3050, "\\B", nullptr}, {3059, "\\B", "10"}, {3061, "\\B", "10"}};
    for (const auto &s : second) m.Report(s.message, s.text1, s.text2, false);
    EXPECT_EQ(m.Position(), 32110);
    EXPECT_EQ(m.Percent(), 97);
    m.Report(3047, nullptr, nullptr, false);
    EXPECT_EQ(m.Position(), 32111);
    m.Report(3084, nullptr, nullptr, false);
    EXPECT_EQ(m.Position(), 32767);
    EXPECT_EQ(m.Percent(), 100);
}

TEST(ProgressModel, ZeroPackagesOnlyTableShares) {
    ProgressModel m = Feed({{3081, "0", nullptr}, {3046, nullptr, nullptr}});
    EXPECT_EQ(m.Position(), 0);
    m.Report(3048, nullptr, nullptr, false);
    EXPECT_EQ(m.Position(), 32111);
    m.Report(3082, nullptr, nullptr, false);
    EXPECT_EQ(m.Position(), 32767);
}

TEST(ProgressModel, ConnectionWaitAndDownloadHaveNoMargins) {
    ProgressModel m = Feed({{3085, "3000", "10000"}}, true);
    EXPECT_EQ(m.Position(), 9831);
    EXPECT_FALSE(m.ShowsPercent());
    m.Report(3085, "12000", "10000", true);
    EXPECT_EQ(m.Position(), 32767);
    m.Report(3085, "0", "1", true);  // a time-out of 1 ms: one slot, not a division by zero
    EXPECT_EQ(m.Position(), 0);

    m.Report(3074, "INSTALL.ITL", "1000", true);
    EXPECT_EQ(m.Position(), 0);
    m.Report(3075, "INSTALL.ITL", "750", true);
    EXPECT_EQ(m.Position(), 8191);  // a quarter of the whole bar
    m.Report(3076, "INSTALL.ITL", "1000", true);
    EXPECT_EQ(m.Position(), 32767);
    EXPECT_TRUE(m.ShowsPercent());
}

TEST(ProgressModel, HandheldItemsMoveInTwoHalves) {
    // One package of two items: item span 15727.5 of the single 31455-unit slot.
    ProgressModel m = Feed({{3083, "1", nullptr},
                            {3045, nullptr, nullptr},
                            {3049, "P", "2"},
                            {3050, "\\X", nullptr},
                            {3059, "\\X", "100"},
                            {3061, "\\X", "100"}},
                           true);
    EXPECT_EQ(m.Position(), 656 + 7863);  // local copy done: the first half
    m.Report(3070, "\\X", "100", true);
    EXPECT_EQ(m.Position(), 656 + 7863);
    m.Report(3071, "\\X", "50", true);
    EXPECT_EQ(m.Position(), 656 + 3931 + 7863);
    m.Report(3072, "\\X", "100", true);
    EXPECT_EQ(m.Position(), 656 + 7863 + 7863);
    m.Report(3050, "\\Y", nullptr, true);
    EXPECT_EQ(m.Position(), 656 + 15727);
}

TEST(ProgressModel, FreezeHoldsUntilAPhaseReport) {
    ProgressModel m = Feed({{3083, "1", nullptr}, {3045, nullptr, nullptr}, {3049, "P", "1"}});
    const int before = m.Position();
    m.Freeze();
    EXPECT_FALSE(m.Report(3050, "\\X", nullptr, false));
    EXPECT_FALSE(m.Report(3061, "\\X", "9", false));
    EXPECT_EQ(m.Position(), before);
    EXPECT_TRUE(m.Report(3084, nullptr, nullptr, false));
    EXPECT_EQ(m.Position(), 32767);
    EXPECT_FALSE(m.Report(4017, "x", nullptr, false));  // not a bar report
}

}  // namespace
