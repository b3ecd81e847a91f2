// Plain-mode block framing and the name block, byte for byte.
#include "transfer.h"

#include <gtest/gtest.h>

using namespace zemko;

namespace {

TEST(PlainBlock, EncodesEscapesAndChecksum) {
    struct Case {
        std::vector<uint8_t> data;
        // The frame is 0x01, the data, 0x02 and the checksum. Data bytes 1 to 3 would look like
        // control bytes, so they go out as 0x03 and the value plus 3: 0x02 becomes 0x03 0x05,
        // while 0x04 stays.
        std::vector<uint8_t> line;
    } cases[] = {
        {{0x41}, {0x01, 0x41, 0x02, 0xE5, 0x58}},
        {{0x01, 0x02, 0x03, 0x04}, {0x01, 0x03, 0x04, 0x03, 0x05, 0x03, 0x06, 0x04, 0x02}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> line = EncodePlainBlock(c.data.data(), c.data.size(), false);
        // The second row leaves out its checksum, so the beginning is compared here and the last
        // two bytes, low byte first, below.
        ASSERT_GE(line.size(), c.line.size());
        EXPECT_TRUE(std::equal(c.line.begin(), c.line.end(), line.begin()));
        uint16_t crc = Crc16Xmodem(c.data.data(), c.data.size());
        EXPECT_EQ(line[line.size() - 2], crc & 0xFF);
        EXPECT_EQ(line[line.size() - 1], crc >> 8);
    }
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc16Xmodem(digits, sizeof digits), 0x31C3);  // the published check value
}

TEST(NameBlock, RoundTripsAndRejectsLookalikes) {
    std::vector<uint8_t> data = NameBlockData("INSTALL.ITL", 0x123456);
    // Marker, name, one more byte and a three-byte size, lowest byte first: 52 bytes in all.
    ASSERT_EQ(data.size(), 37u + 11 + 1 + 3);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 37), "!Zemko File Transfer Filename Block! ");
    EXPECT_EQ(data[data.size() - 3], 0x56);
    uint16_t crc = Crc16Xmodem(data.data(), data.size());

    // A checksum raised by one is what marks a name block.
    std::optional<std::string> name =
        ParseNameBlock(data.data(), data.size(), static_cast<uint16_t>(crc + 1));
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, "INSTALL.ITL");
    // The same bytes with the plain checksum are file data that happens to look like a name block.
    EXPECT_FALSE(ParseNameBlock(data.data(), data.size(), crc).has_value());
    std::vector<uint8_t> line = EncodePlainBlock(data.data(), data.size(), true);
    EXPECT_EQ(line[line.size() - 2], static_cast<uint8_t>((crc + 1) & 0xFF));

    // The checksum is right for a name block, so the length of the name alone causes the refusal.
    std::vector<uint8_t> tooLong = NameBlockData(std::string(261, 'n'), 1);
    EXPECT_FALSE(ParseNameBlock(tooLong.data(), tooLong.size(),
                                static_cast<uint16_t>(Crc16Xmodem(tooLong.data(), tooLong.size()) + 1)));
    // Marker and one letter: the rest of the name and the size are cut off.
    std::vector<uint8_t> shortData(data.begin(), data.begin() + 38);
    EXPECT_FALSE(ParseNameBlock(shortData.data(), shortData.size(),
                                static_cast<uint16_t>(Crc16Xmodem(shortData.data(), shortData.size()) + 1)));
}

}  // namespace
