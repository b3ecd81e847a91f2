// Tests of the progress bar arithmetic over sequences of status reports.
#include "progress_model.h"

#include <gtest/gtest.h>

#include <iterator>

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

TEST(ProgressModel, HandheldItemMovesOnlyWithItsUpload) {
    // The order the engine reports a handheld install in: the local copy into the temporary file
    // (3059-3061), then the upload over the line (3070-3072). One package of a 300000-byte and a
    // 6-byte item: item span 15727.5 of the single 31455-unit slot; the copy never moves the bar,
    // so the item's bytes are counted once.
    struct Expect {
        Step step;
        int position;
    };
    const Expect table[] = {
        {{3083, "1", nullptr}, 0},
        {{3045, nullptr, nullptr}, 0},
        {{3049, "P", "2"}, 656},
        {{3050, "\\BIG", nullptr}, 656},
        {{3059, "\\BIG", "300000"}, 656},
        {{3060, "\\BIG", "150000"}, 656},
        {{3061, "\\BIG", "300000"}, 656},
        {{3070, "\\BIG", "300000"}, 656},
        {{3071, "\\BIG", "225000"}, 656 + 3931},
        {{3071, "\\BIG", "150000"}, 656 + 7863},
        {{3072, "\\BIG", "300000"}, 656 + 15727},
        {{3050, "\\SMALL", nullptr}, 656 + 15727},
        {{3059, "\\SMALL", "6"}, 656 + 15727},
        {{3061, "\\SMALL", "6"}, 656 + 15727},
        {{3070, "\\SMALL", "6"}, 656 + 15727},
        {{3072, "\\SMALL", "6"}, 656 + 15727 + 15727},
        {{3047, nullptr, nullptr}, 32111},
    };
    ProgressModel m;
    m.Report(0, nullptr, nullptr, true);
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const Expect &e = table[i];
        m.Report(e.step.message, e.step.text1, e.step.text2, true);
        EXPECT_EQ(m.Position(), e.position) << "row " << i << ", report " << e.step.message;
    }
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
