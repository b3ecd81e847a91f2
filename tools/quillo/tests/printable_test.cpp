// Tests of the escaping of text from packages, cards and the handheld, and of the size texts.
#include "printable.h"
#include "sizes.h"

#include <gtest/gtest.h>

namespace {

TEST(Printable, ControlCharactersAreShownEscaped) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"Chess", "Chess"},
        {"\\APPS\\CHESS.APP", "\\APPS\\CHESS.APP"},  // the handheld's separators stay
        {"Evil\x1b[2J", "Evil\\x1b[2J"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},  // a field of tab-separated output stays one field
        {std::string("nul\0!", 5), "nul\\x00!"},
        {"bell\x07"
         "del\x7f",
         "bell\\x07del\\x7f"},
        {"\xc2\x9b"
         "31m",
         "\\u009B31m"},                                    // C1 control sequence introducer in UTF-8
        {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},  // other UTF-8 stays
    };
    for (const auto &c : cases) EXPECT_EQ(quillo::Printable(c.in), c.out);
}

TEST(Sizes, SiUnitsWithTheExactCount) {
    const struct {
        long long bytes;
        bool exact;
        const char *text;
    } cases[] = {
        {0, true, "0 bytes"},
        {1, true, "1 byte"},
        {999, true, "999 bytes"},
        {1000, true, "1.0 kB (1000 bytes)"},
        {5011, true, "5.0 kB (5011 bytes)"},
        {5011, false, "5.0 kB"},
        {999999, false, "1.0 MB"},
        {4294967296LL, false, "4.3 GB"},
        {80888418304LL, true, "80.9 GB (80888418304 bytes)"},
        {-13443, true, "-13.4 kB (-13443 bytes)"},
    };
    for (const auto &c : cases) EXPECT_EQ(quillo::SizeText(c.bytes, c.exact), c.text) << c.bytes;
}

}  // namespace
