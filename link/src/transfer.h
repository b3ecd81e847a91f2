// transfer.h - file transfer both ways with the command ESC 'X' 'F': the client's fetch and push
// (ZemkoGet, ZemkoSend), the server's answer (XferServe), and their two carriers: acknowledged
// robust packets, or plain blocks of their own framing.
//
// Plain block: 0x01, data with 0x01/0x02/0x03 sent as 0x03 and the byte plus 3, 0x02, CRC low, CRC high.
// A name block's data is the marker, the name, a 0 byte and the size's three low bytes, and its
// checksum is the CRC plus 1.
#ifndef ZEMKO_TRANSFER_H
#define ZEMKO_TRANSFER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zemko.h"

namespace zemko {

constexpr size_t kPlainBlockMax = 1024;
constexpr uint8_t kBlockStart = 0x01;
constexpr uint8_t kBlockEnd = 0x02;
constexpr uint8_t kBlockEscape = 0x03;
extern const char kNameBlockMarker[];  // "!Zemko File Transfer Filename Block! "
constexpr size_t kNameBlockMarkerLength = 37;
constexpr size_t kNameBlockNameMax = 260;

// CRC-16/XMODEM (the robust layer's table, initial value 0).
uint16_t Crc16Xmodem(const uint8_t *data, size_t length);

// The bytes of one block on the line.
std::vector<uint8_t> EncodePlainBlock(const uint8_t *data, size_t length, bool nameBlock);

// The data of a name block for `name` and `size`.
std::vector<uint8_t> NameBlockData(const std::string &name, uint32_t size);

// The destination name when `data` with the checksum `checksum` read from the line is a name block.
std::optional<std::string> ParseNameBlock(const uint8_t *data, size_t length, uint16_t checksum);

// ---- transfer over the link (the context's transfer fields; see context.h) ----

// The client's fetch inside an operation bracket: ZemkoGet, and ZemkoGetFileSize outside robust mode
// (size-only flag set). *sizeOut receives the size of the (first) file announced. 13 or 14, or 9 when
// localDest names a directory that does not exist.
int32_t GetSequence(ZemkoContext *ctx, const char *remoteName, uint32_t progressStep,
                    ZemkoProgressCb progressCb, const char *localDest, uint32_t *sizeOut);

// Server handler of ESC 'X' 'F'.
void XferServe(ZemkoContext *ctx);

// Progress report of the current file; kind 10 also starts the file's count.
void ReportProgress(ZemkoContext *ctx, int32_t kind, int32_t direction);

// A received file is written as a hidden sibling under this name and renamed into place when it is
// complete; listings and wildcard matches skip such names.
std::string TransferTempName(const std::string &finalName);
bool IsTransferTemp(const std::string &name);
// A temporary name for that final name (its letter case aside).
bool IsTransferTempFor(const std::string &name, const std::string &finalName);
// Creates a temporary sibling of finalRel (a path beneath `root`) exclusively, its name in *temp;
// the descriptor, or -1 with errno set.
int CreateTransferTemp(int root, const std::string &finalRel, std::string *temp);

}  // namespace zemko

#endif  // ZEMKO_TRANSFER_H
