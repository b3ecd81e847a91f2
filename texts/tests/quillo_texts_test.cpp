// Tests of the shared message table and its formatting helpers.
#include "quillo_texts.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Samples from each number range, compared character by character, so a change to a listed text in
// the table has to be repeated here.
TEST(QuilloTexts, KnownTextsByNumber) {
    struct Case {
        unsigned number;
        const char *text;
    };
    const Case cases[] = {
        {1000, "Input parameter %s is invalid"},
        {1017, "Zemko: Connection Lost"},
        {1036, "Cannot create directory '%s', a file by that name aready exists."},
        {1039, "Local device is not available"},
        {2000, "ITL file is corrupt"},
        {2001, "Reparing corrupted ITL file"},
        {2004, "ITL imcomplete package (read %s of %s items)"},
        {2029, "Operation aborted."},
        {2032, "Could not install item '%s' of package '%s'."},
        {3000, "Initializing installer session"},
        {3003, "Exiting installer session"},
        {3019, "Link local target '%s:\\'"},
        {3085, "Attempting to connect to device.  %s of %s seconds."},
        {3095, "Update check failed"},
        {4000, "Register status callback routine"},
        {4069, "Located remote ITL file '%s' (using temporary '%s')"},
        {4070, "Determining default drive for target device"},
        {5001, "Invalid function"},
        {5021, "Drive not ready"},
        {5112, "Disk full"},
        {7404, "Device is in use"},
    };
    for (const auto &c : cases) {
        const char *text = QuilloMessageText(c.number);
        // Ends the test at the first missing number instead of going on to compare a null text.
        ASSERT_NE(text, nullptr) << c.number;
        EXPECT_STREQ(text, c.text) << c.number;
    }
}

TEST(QuilloTexts, RangesAreCompleteAndNothingElseHasText) {
    struct Range {
        unsigned first, last;
    };
    // Both ends are inclusive, which gives 42 + 38 + 99 + 71 = 250 messages, the count checked
    // after the loop.
    const Range engine[] = {{1000, 1041}, {2000, 2037}, {3000, 3098}, {4000, 4070}};
    unsigned engineCount = 0;
    for (const auto &r : engine) {
        for (unsigned n = r.first; n <= r.last; ++n) {
            EXPECT_NE(QuilloMessageText(n), nullptr) << n;
            ++engineCount;
        }
    }
    EXPECT_EQ(engineCount, 250u);

    unsigned withText = 0, platform = 0;
    // Sweeps well beyond the ranges, so that a text added anywhere below 10000 changes a total.
    // Since the total must equal the engine count plus the platform count, no text can sit between
    // the engine ranges or below the platform base unnoticed.
    for (unsigned n = 0; n < 10000; ++n) {
        if (QuilloMessageText(n)) {
            ++withText;
            if (n >= QuilloPlatformTextBase)
                ++platform;
        }
    }
    EXPECT_EQ(platform, 69u);
    EXPECT_EQ(withText, 250u + 69u);
    // The numbers next to the engine ranges must give null, and so must platform numbers that have
    // no text: the platform part is sparse, unlike the engine ranges.
    for (unsigned gap : {999u, 1042u, 1999u, 2038u, 3099u, 4071u, 5000u, 5007u, 5999u})
        EXPECT_EQ(QuilloMessageText(gap), nullptr) << gap;
}

// The text is scanned once from left to right. The first %s takes the first argument, the second
// %s the second, and further ones become empty, as does a null argument. Surplus arguments are
// dropped, and other percent sequences, "%%" included, are copied unchanged.
TEST(QuilloTexts, SubstituteFillsTwoArgumentsInOrder) {
    struct Case {
        const char *text, *first, *second, *expected;
    };
    const Case cases[] = {
        {"Read ITL file '%s' (%s packages)", "E:\\INSTALL.ITL", "3",
         "Read ITL file 'E:\\INSTALL.ITL' (3 packages)"},
        {"Input parameter %s is invalid", "2", nullptr, "Input parameter 2 is invalid"},
        {"a %s b %s", nullptr, nullptr, "a  b "},
        {"only %s", "one", "unused", "only one"},
        {"three %s %s %s", "1", "2", "three 1 2 "},
        // An argument holding a placeholder is not expanded again.
        {"x %s y %s", "%s", "z", "x %s y z"},
        {"100%% and %d stay", "a", "b", "100%% and %d stay"},
        {"trailing %", "a", nullptr, "trailing %"},
    };
    for (const auto &c : cases) EXPECT_EQ(QuilloSubstitute(c.text, c.first, c.second), c.expected) << c.text;
    EXPECT_EQ(QuilloFormatMessage(2019, "Games", "\\APPS\\CHESS.APP"),
              "Package 'Games' item '\\APPS\\CHESS.APP' was not installed");
    // A number without a text formats to an empty string, whatever arguments come with it.
    EXPECT_EQ(QuilloFormatMessage(1042, "a", "b"), "");
}

TEST(QuilloTexts, PlatformAndEngineFallbacks) {
    // Takes the bare system code, not the table number: code 2404 gives the text that the table
    // holds under 7404. A code without a text still yields a sentence that carries the number.
    EXPECT_EQ(QuilloPlatformErrorText(32), "Sharing violation");
    EXPECT_EQ(QuilloPlatformErrorText(2404), "Device is in use");
    EXPECT_EQ(QuilloPlatformErrorText(7), "Unknown Windows error in Installer DLL (#7).");
    // 3000 would collide with nothing but is outside the coded range all the same.
    EXPECT_EQ(QuilloPlatformErrorText(3000), "Unknown Windows error in Installer DLL (#3000).");
    // Engine errors are looked up under their own number, and their fallback wording differs from
    // the platform one.
    EXPECT_EQ(QuilloEngineErrorText(1024), "Zemko: Volume is out of space");
    EXPECT_EQ(QuilloEngineErrorText(1050), "Unknown Installer DLL error #1050.");
}

TEST(QuilloTexts, DescribeFailure) {
    struct Case {
        // The initializers below give the engine message, the platform error, the step under way
        // and that step's two arguments, in this order.
        QuilloFailure failure;
        const char *expected;
    };
    // A non-zero engine message selects the engine text, otherwise a non-zero platform error
    // selects the platform text, and with both zero the result is empty even if a step is set. For
    // {0, 5, 3056, path}, code 5 gives "Access denied", and text 3056 filled with the path follows
    // on a second line after "while".
    const Case cases[] = {
        // A different step under way: the error text as it is, then the step with its arguments.
        {{1037, 0, 3034, "A.TPK", nullptr}, "Error: Can not access ITL file.\nwhile Open TPK file 'A.TPK'"},
        // The error's own arguments come with a step of the same number.
        {{1000, 0, 1000, "2", nullptr}, "Error: Input parameter 2 is invalid"},
        {{1008, 0, 1008, "\\tmp\\BAD.TPK", nullptr}, "Error: Invalid TPK file '\\tmp\\BAD.TPK'"},
        {{0, 32, 0, nullptr, nullptr}, "Error: Sharing violation"},
        {{0, 3000, 0, nullptr, nullptr}, "Error: Unknown Windows error in Installer DLL (#3000)."},
        {{0, 5, 3056, "E:\\APPS\\X.APP", nullptr},
         "Error: Access denied\nwhile Open data transfer destination file 'E:\\APPS\\X.APP'"},
        // A step without a text, or equal to the platform code, gives the short form.
        {{1006, 0, 3999, "x", nullptr}, "Error: Target not found"},
        {{0, 3022, 3022, nullptr, nullptr}, "Error: Unknown Windows error in Installer DLL (#3022)."},
        {{1099, 0, 0, nullptr, nullptr}, "Error: Unknown Installer DLL error #1099."},
        {{0, 0, 3034, "A.TPK", nullptr}, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QuilloDescribeFailure(c.failure), c.expected)
            << c.failure.message << "/" << c.failure.platformError;
}

}  // namespace
