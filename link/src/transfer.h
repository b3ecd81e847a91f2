// transfer.h - file transfer both ways: plain-mode framing of file data: blocks with escapes and a CRC-16/XMODEM, and
// the name block that carries the destination name and size of a pushed file.
//
// Block: 0x01, data with 0x01/0x02/0x03 sent as 0x03 and the byte plus 3, 0x02, CRC low, CRC high.
// A name block's data is the marker, the name, a 0 byte and the size's three low bytes, and its
// checksum is the CRC plus 1.
#ifndef ZEMKO_TRANSFER_H
#define ZEMKO_TRANSFER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zemko {

constexpr size_t kPlainBlockMax = 1024;
constexpr uint8_t kBlockStart = 0x01;
constexpr uint8_t kBlockEnd = 0x02;
constexpr uint8_t kBlockEscape = 0x03;
extern const char kNameBlockMarker[];  // "!Zemko File Transfer Filename Block! "
constexpr size_t kNameBlockMarkerLength = 37;
constexpr size_t kNameBlockNameMax = 260;

uint16_t Crc16Xmodem(const uint8_t *data, size_t length);

// The bytes of one block on the line.
std::vector<uint8_t> EncodePlainBlock(const uint8_t *data, size_t length, bool nameBlock);

// The data of a name block for `name` and `size`.
std::vector<uint8_t> NameBlockData(const std::string &name, uint32_t size);

// The destination name when `data` with the checksum `checksum` read from the line is a name block.
std::optional<std::string> ParseNameBlock(const uint8_t *data, size_t length, uint16_t checksum);

}  // namespace zemko

#endif  // ZEMKO_TRANSFER_H
