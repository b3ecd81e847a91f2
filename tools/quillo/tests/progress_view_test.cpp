// Tests of the progress display: results only without a terminal, a bar redrawn in place on one.
#include "progress_view.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using quillo::Console;
using quillo::ProgressView;

struct Report {
    unsigned number;
    const char *text1;
    const char *text2;
};

const Report kInstall[] = {
    {3083, "1", nullptr},
    {3045, nullptr, nullptr},
    {4053, "E:\\INSTALL.ITL", "TAVO_ITL"},
    {3049, "Chess", "1"},
    {3050, "\\APPS\\CHESS.APP", nullptr},
    {3059, "\\APPS\\CHESS.APP", "100"},
    {3060, "\\APPS\\CHESS.APP", "50"},
    {3061, "\\APPS\\CHESS.APP", "100"},
    {3063, "Chess", nullptr},
    {3047, nullptr, nullptr},
    {3084, nullptr, nullptr},
};

// Without a terminal a quiet run shows its results and failures, not the steps (-v shows those).
TEST(ProgressView, PlainOutputShowsResultsNotSteps) {
    std::ostringstream out, err;
    Console console{out, err};
    {
        ProgressView view(console, false);
        for (const auto &r : kInstall) view.Report(r.number, r.text1, r.text2);
        view.Note("a failure line");
    }
    EXPECT_EQ(err.str(),
              "Package 'Chess' fully installed\n"
              "a failure line\n");
    EXPECT_TRUE(out.str().empty());

    // -q: failures only.
    err.str("");
    console.quiet = true;
    {
        ProgressView view(console, false);
        for (const auto &r : kInstall) view.Report(r.number, r.text1, r.text2);
        view.Note("a failure line");
    }
    EXPECT_EQ(err.str(), "a failure line\n");
}

// On the handheld an item is copied into a local temporary file before it is sent over the line:
// the copy is neither metered nor moves the bar, so the item's bytes are shown once.
TEST(ProgressView, HandheldLocalCopyIsNotShownAsTheTransfer) {
    std::ostringstream out, err;
    Console console{out, err};
    console.terminal = true;
    ProgressView view(console, true);
    const Report reports[] = {
        {3083, "1", nullptr},           {3045, nullptr, nullptr},     {3049, "Chess", "1"},
        {3050, "\\CHESS.APP", nullptr}, {3059, "\\CHESS.APP", "100"}, {3060, "\\CHESS.APP", "50"},
    };
    auto lastLine = [&] {
        const std::string drawn = err.str();
        const auto last = drawn.rfind("\r\033[K");
        return last == std::string::npos ? std::string() : drawn.substr(last + 4);
    };
    for (const auto &r : reports) view.Report(r.number, r.text1, r.text2);
    EXPECT_EQ(lastLine().find(" / 100 B"), std::string::npos) << lastLine();
    EXPECT_EQ(lastLine().rfind("[------------------------]   2% ", 0), 0u) << lastLine();  // 656 units

    view.Report(3061, "\\CHESS.APP", "100");
    view.Report(3070, "\\CHESS.APP", "100");
    view.Report(3071, "\\CHESS.APP", "50");
    EXPECT_NE(lastLine().find("  50 B / 100 B  "), std::string::npos) << lastLine();
    EXPECT_NE(lastLine().find("]  49%"), std::string::npos) << lastLine();  // 656 + 15727 units
}

TEST(ProgressView, TerminalBarIsRedrawnInPlaceAndCleared) {
    std::ostringstream out, err;
    Console console{out, err};
    console.terminal = true;
    ProgressView view(console, false);
    for (const auto &r : kInstall) {
        view.Report(r.number, r.text1, r.text2);
        if (r.number == 3060)
            break;
    }
    // Half of the one item of the one package: 656 + 15727 units, 49 %; the bytes of the transfer
    // before the step, which is cut at the terminal's width.
    const std::string drawn = err.str();
    const auto last = drawn.rfind("\r\033[K");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(drawn.substr(last + 4),
              "[###########-------------]  49%  50 B / 100 B  Update - Install item \\APPS\\CHES");
    EXPECT_EQ(drawn.find('\n'), std::string::npos) << "a bar line ends without a line feed";

    // A note clears the bar, prints its line and draws the bar again below it.
    err.str("");
    view.Note("Could not install item 'x' of package 'y'.");
    EXPECT_EQ(err.str().rfind("\r\033[KCould not install item 'x' of package 'y'.\n\r\033[K[", 0), 0u)
        << err.str();

    err.str("");
    view.Finish();
    EXPECT_EQ(err.str(), "\r\033[K");
    err.str("");
    view.Report(3084, nullptr, nullptr);
    EXPECT_TRUE(err.str().empty()) << "nothing is drawn after the end";
}

}  // namespace
