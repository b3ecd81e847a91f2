// transfer.cpp - file transfer: requests, plain blocks and robust packets, progress and aborts.
#include "transfer.h"

#include <cstring>

namespace zemko {

const char kNameBlockMarker[] = "!Zemko File Transfer Filename Block! ";

uint16_t Crc16Xmodem(const uint8_t *data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

std::vector<uint8_t> EncodePlainBlock(const uint8_t *data, size_t length, bool nameBlock) {
    std::vector<uint8_t> line;
    line.reserve(length * 2 + 4);
    line.push_back(kBlockStart);
    for (size_t i = 0; i < length; ++i) {
        if (data[i] >= kBlockStart && data[i] <= kBlockEscape) {
            line.push_back(kBlockEscape);
            line.push_back(static_cast<uint8_t>(data[i] + 3));
        } else {
            line.push_back(data[i]);
        }
    }
    line.push_back(kBlockEnd);
    uint16_t crc = static_cast<uint16_t>(Crc16Xmodem(data, length) + (nameBlock ? 1 : 0));
    line.push_back(static_cast<uint8_t>(crc & 0xFF));
    line.push_back(static_cast<uint8_t>(crc >> 8));
    return line;
}

std::vector<uint8_t> NameBlockData(const std::string &name, uint32_t size) {
    std::vector<uint8_t> data(kNameBlockMarker, kNameBlockMarker + kNameBlockMarkerLength);
    data.insert(data.end(), name.begin(), name.end());
    data.push_back(0);
    for (int i = 0; i < 3; ++i) {
        data.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    return data;
}

std::optional<std::string> ParseNameBlock(const uint8_t *data, size_t length, uint16_t checksum) {
    if (length < kNameBlockMarkerLength + 2 || std::memcmp(data, kNameBlockMarker, kNameBlockMarkerLength) != 0 ||
        checksum != static_cast<uint16_t>(Crc16Xmodem(data, length) + 1)) {
        return std::nullopt;
    }
    const uint8_t *name = data + kNameBlockMarkerLength;
    size_t room = length - kNameBlockMarkerLength;
    const void *end = std::memchr(name, 0, room);
    size_t nameLength = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(end) - name) : room;
    if (nameLength > kNameBlockNameMax) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char *>(name), nameLength);
}

}  // namespace zemko
