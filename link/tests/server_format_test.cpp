// Listing texts of the server: entry lines, attribute letters and program headers.
#include "server_format.h"

#include "link_harness.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zemko;
using linktest::LocalTime;

namespace {

// Name and padding fill 13 columns and the size is right-aligned in nine, so 1234 ends in column
// 22; the ten digits of 4000000000 push the date one column right. Hours run from 12 to 11: 0:05
// gives 12:05a and 12:00 gives 12:00p.
TEST(ListEntryText, LaysOutNameSizeAndTime) {
    struct Case {
        ListEntry entry;
        const char *text;
    } cases[] = {
        {{"README.TXT", 1234, false, LocalTime(1996, 8, 14, 7, 52)},
         "README.TXT        1234 08-14-96  7:52a"},
        {{"APPS", 0, true, LocalTime(2003, 1, 2, 0, 5)}, "APPS         <DIR>     01-02-03 12:05a"},
        {{"NOON.DAT", 4000000000u, false, LocalTime(2026, 12, 31, 12, 0)},
         "NOON.DAT     4000000000 12-31-26 12:00p"},
        {{"EVENING", 7, false, LocalTime(1999, 10, 9, 23, 59)}, "EVENING              7 10-09-99 11:59p"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ListEntryText(c.entry), c.text);
    }
}

TEST(AttributeText, PlacesEachLetter) {
    // Every flag is set, yet the third place stays a dash.
    ListEntry all{"X", 0, true, 0, true, true, true, true};
    EXPECT_EQ(AttributeText(all), " ad-shr ");
    EXPECT_EQ(AttributeText(ListEntry{}), " ------ ");
}

// The first four bytes select the layout; an all-zero header matches neither kind.
TEST(HeaderText, ShowsBothHeaderKindsAndOthers) {
    uint8_t header[kFileHeaderBytes] = {};
    EXPECT_EQ(HeaderText(header, false), "*NON_TAVO*");

    const uint8_t first[4] = {0xD4, 0x41, 0xC1, 0x4F};
    std::memcpy(header, first, 4);
    std::memcpy(header + 4, "Pocket Planner", 14);
    const uint16_t numbers[] = {1, 2, 3, 40, 7, 8};  // version 1.2.3.40, then the two numbers at 52
    for (int i = 0; i < 6; ++i) {
        // Only low bytes are written, which is enough for values under 256; the high bytes stay
        // zero.
        header[44 + 2 * i] = static_cast<uint8_t>(numbers[i]);
    }
    std::memcpy(header + 56, "APPL", 4);
    header[60] = 1;
    std::memcpy(header + 62, "PLAN", 4);
    // The low byte comes first: 0x2C + 0x01 * 256 = 300.
    header[66] = 0x2C;  // 300
    header[67] = 0x01;
    EXPECT_EQ(HeaderText(header, false), " Pocket Planner 1.2.3.40 ");
    EXPECT_EQ(HeaderText(header, true), " Pocket Planner 1.2.3.40 \n\r" + std::string(46, ' ') +
                                            "PLAN[300] APPL[" + MakerText(1) + "] 7 8 ");

    const uint8_t second[4] = {0xD4, 0x41, 0xD6, 0x4F};
    std::memset(header, 0, sizeof header);
    std::memcpy(header, second, 4);
    std::memcpy(header + 32, "Font data", 9);
    // This kind gives just its name, even when the long form is asked for.
    EXPECT_EQ(HeaderText(header, true), " Font data ");
}

TEST(MakerText, AbbreviatesTheFirstTen) {
    for (uint16_t maker = 0; maker < 10; ++maker) {
        EXPECT_EQ(MakerText(maker).size(), 3u) << maker;
    }
    // Ten is the first maker shown as a plain number.
    EXPECT_EQ(MakerText(10), "10");
}

}  // namespace
