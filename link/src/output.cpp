// output.cpp - the library's numbered message table, the output router that sends each text to the
// caller's status callback by channel and mask and, for texts meant for the peer, to the line, and
// the conversion between the locale's text and the OEM code page of the line.
#include "context.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zemko {

namespace {

// Numbers and positions differ because the numbering has gaps (2, 4 and 5 are absent), so an entry
// is found by its number and never by index. Each text is a printf format whose conversions fix
// the argument types a caller of EmitMsg has to pass.
struct Message {
    int number;
    const char *text;
};

// The texts are the protocol's and the peer's logs: keep them exactly as they are.
constexpr Message kMessages[] = {
    {1, "Server session started on COM %1d at %hu baud."},
    {3, "Startup directory is %s."},
    {6, "Server session terminated."},
    {7, "on"},
    {8, "off"},
    {9, "Echoback = %s"},
    {10, "Invalid argument"},
    {12, "NAK"},
    {13, "ACK"},
    {15, "ACK/NAK = %s"},
    {16, "No volume found"},
    {18, "Argument delimiter is: %c"},
    {19, "Invalid delimiter."},
    {20, "Invalid drive"},
    {21, "%s Free space: %lu"},
    {22, "Directory of %s"},
    {23, "<DIR>     "},
    {24, "Path not found."},
    {25, "File not found."},
    {26, "*ERROR ACCESSING FILE - NOT FOUND*"},
    {27, "*ERROR ACCESSING FILE - ACCESS DENIED*"},
    {28, "*NON_TAVO*"},
    {29, "Error #%ld in ZemkoInit()"},
    {30, "ZemkoExit called with no active connection"},
    {32, "ZemkoDirect called with %d byte buffer"},
    {33, "Error #%ld in ZemkoDirect()"},
    {34, "Error #%ld in ComOpen(), attempting to open \"%s\""},
    {35, "ComOpen() called"},
    {36, "ComClose() called"},
    {40, "Windows Error #%ld in ComReadDirect()"},
    {41, "Timeout error in ComReadDirect()"},
    {42, "Windows Error #%ld in ComWriteDirect()"},
    {43, "Received unknown command '<esc>%c%c'"},
    {44, "Received argument that was too long"},
    {45, "Entered Robust Mode"},
    {46, "Failed to enter Robust Mode"},
    {47, "Negotiating Robust Mode"},
    {48, "Could not read argument"},
    {49, ": Transfer successful. "},
    {50, ": Transfer aborted"},
    {51, ": Timed out"},
    {52, ": Error #%ld writing file"},
    {53, ": Checksum error"},
    {54, "Receiving file %s "},
    {55, ": Error #%ld creating file"},
    {56, ": No such file"},
    {57, "Sending file %s "},
    {58, ": Error #%ld opening file"},
    {59, ": Error sending file"},
    {60, "Communication was interrupted."},
    {61, "Ack Received."},
    {62, "Nak Received."},
    {63, "No label found"},
    {64, "Abort type %hu signalled."},
    {65, "Directory made"},
    {66, "access denied, drive read only."},
    {67, "Access denied."},
    {68, "File copied"},
    {69, "File renamed"},
    {70, "Directory removed"},
    {71, "File removed"},
    {72, ": Error reading filename"},
    {73, "Error #%ld in ZemkoIdleEnable()"},
};
// Adding or removing an entry stops the build until this count is changed with it.
static_assert(sizeof(kMessages) / sizeof(kMessages[0]) == 63, "the table holds 63 texts");

bool Has(uint16_t mask, uint16_t bit) {
    return (mask & bit) != 0;
}

// The kind a text of `channel` is delivered as under mask `m`, or 0 when it is not delivered.
int32_t DeliveredKind(const ZemkoContext *ctx, uint16_t channel) {
    const uint16_t m = ctx->channelMask;
    const bool raw = Has(m, kChanRawMask);
    // Sent and reply texts share one kind: with both bits in the mask they arrive as kChanReply,
    // with only kChanSent as kChanSent.
    const int32_t replyKind = Has(m, kChanReply) ? kChanReply : kChanSent;
    switch (channel) {
        // The raw bit chooses between kChanEcho and kChanRawIn, so input reaches the callback
        // through one of the two and not twice. The sent and raw-out pair below works the same
        // way.
        case kChanEcho:
            return Has(m, kChanEcho) && !raw ? kChanEcho : 0;
        case kChanRawIn:
            return Has(m, kChanEcho) && raw ? kChanEcho : 0;
        case kChanSent:
            return (Has(m, kChanSent) || Has(m, kChanReply)) && !raw ? replyKind : 0;
        case kChanRawOut:
            return (Has(m, kChanSent) || Has(m, kChanReply)) && raw ? replyKind : 0;
        case kChanReply:
            // An echoed reply also goes to the line, where ComWriteDirect emits its bytes on
            // kChanRawOut. In raw mode it is therefore held back here, or the callback would see
            // it twice. A mask with only kChanSent shows a reply just when it really is sent.
            if ((Has(m, kChanReply) && (!raw || !ctx->echoback)) ||
                (Has(m, kChanSent) && ctx->echoback && !raw))
                return replyKind;
            return 0;
        // Session texts, like transfer texts below, fall back to the diagnostic kind when their
        // own bit is off but kChanDiag is on.
        case kChanSession:
            return Has(m, kChanSession) ? kChanSession : Has(m, kChanDiag) ? kChanDiag : 0;
        case kChanTransfer:
            return Has(m, kChanTransfer) ? kChanTransfer : Has(m, kChanDiag) ? kChanDiag : 0;
        case kChanDiag:
            return Has(m, kChanDiag) ? kChanDiag : 0;
        default:
            return 0;
    }
}

// The OEM code page of the line: CP437 unless configured as 850.
const char *OemCharset() {
    // The choice is made once, on first use, and kept for the life of the process; later changes
    // to the environment or the devices file have no effect.
    static const char *const charset = [] {
        std::string chosen;
        if (const char *env = std::getenv("QUILLO_OEM_CODEPAGE"))
            chosen = env;
        // A variable that is set but empty counts as unset, so the devices file is asked next.
        if (chosen.empty())
            chosen = DevicesFileValue("Link", "CodePage");
        return chosen == "850" || chosen == "CP850" || chosen == "cp850" ? "CP850" : "CP437";
    }();
    return charset;
}

// Converts with iconv; characters without a counterpart become '?', so a text never gets lost.
std::string Convert(const char *to, const char *from, std::string_view text) {
    if (text.empty())
        return {};
    iconv_t cd = iconv_open(to, from);
    // Without a converter the text passes through unconverted instead of being dropped.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::string(text);
    std::string out;
    out.resize(text.size() * 4 + 4);
    char *in = const_cast<char *>(text.data());
    size_t inLeft = text.size();
    char *dst = out.data();
    size_t outLeft = out.size();
    while (inLeft > 0) {
        // iconv moves all four positions past what it has converted even when it fails, so after
        // an error `in` stands on the offending byte and the loop can resume behind it.
        if (iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1))
            break;
        if (errno == EILSEQ || errno == EINVAL) {
            // Skip one unconvertible byte (and the rest of a broken UTF-8 sequence).
            ++in;
            --inLeft;
            // Dropping the continuation bytes too gives one '?' per character: the euro sign, E2
            // 82 AC in UTF-8, has no place in CP437 and becomes a single '?' instead of three.
            while (inLeft > 0 && std::strcmp(from, "UTF-8") == 0 &&
                   (static_cast<uint8_t>(*in) & 0xC0) == 0x80) {
                ++in;
                --inLeft;
            }
            if (outLeft == 0)
                break;
            *dst++ = '?';
            --outLeft;
        } else {
            break;  // E2BIG cannot happen with four bytes per input byte
        }
    }
    iconv_close(cd);
    // outLeft is the unused tail of the oversized buffer; cutting it leaves just the bytes
    // written.
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace

// Returns nullptr for a number not in the table. The texts are literals, so the pointer stays
// valid.
const char *MsgText(int number) {
    for (const Message &m : kMessages)
        if (m.number == number)
            return m.text;
    return nullptr;
}

// Pure ASCII is the same in both encodings and skips iconv; one byte of 0x80 or above sends the
// whole text through Convert.
std::string OemFromText(std::string_view text) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    return ascii ? std::string(text) : Convert(OemCharset(), "UTF-8", text);
}

std::string TextFromOem(std::string_view oem) {
    bool ascii = true;
    for (char c : oem) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    return ascii ? std::string(oem) : Convert("UTF-8", OemCharset(), oem);
}

// A length of 0 with a text means "measure it", so a caller with a zero byte to send must pass its
// length. The result speaks only for the line: it is false when ComWrite fails, and true when
// nothing had to be written.
bool Emit(ZemkoContext *ctx, uint16_t channel, const char *text, size_t length) {
    if (length == 0 && text)
        length = std::strlen(text);
    const bool toLine = channel == kChanSent || (channel == kChanReply && ctx->echoback);
    if (ctx->statusCb && TestFlag(ctx, kFlagStatusTexts)) {
        const int32_t kind = DeliveredKind(ctx, channel);
        if (kind != 0) {
            // While ComClose is ending the session the callback is not called, yet outputHappened
            // is still set below.
            if (!ctx->closing.load())
                ctx->statusCb(ctx, kind, text, static_cast<int32_t>(length));
            ctx->outputHappened.store(1);
        }
    }
    if (toLine && length > 0) {
        const std::string oem = OemFromText(std::string_view(text, length));
        // ComWrite can come back into Emit with kChanRawOut; that channel is never written to the
        // line, so the nesting ends there.
        return ComWrite(ctx, oem.data(), oem.size());
    }
    return true;
}

// The line break goes before the text, not after it. An empty text without one returns early,
// because Emit would take length 0 as a request for strlen on a view that need not be terminated.
bool EmitText(ZemkoContext *ctx, uint16_t channel, bool newLine, std::string_view text) {
    if (!newLine)
        return text.empty() || Emit(ctx, channel, text.data(), text.size());
    std::string line = "\n\r";
    line.append(text);
    return Emit(ctx, channel, line.data(), line.size());
}

void EmitMsg(ZemkoContext *ctx, uint16_t channel, bool newLine, int number, ...) {
    const char *entry = MsgText(number);
    if (!entry)
        return;
    // "%hu" takes the full unsigned value (a line rate of 115200 does not fit 16 bits).
    std::string format = entry;
    // Printed through "%hu", 115200 would come out as 49664. The replacement contains no "%hu", so
    // searching on from the same place ends.
    for (size_t at = format.find("%hu"); at != std::string::npos; at = format.find("%hu", at))
        format.replace(at, 3, "%u");
    char text[1024];
    va_list args;
    va_start(args, number);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::vsnprintf(text, sizeof text, format.c_str(), args);
#pragma GCC diagnostic pop
    va_end(args);
    // A negative result is a formatting error and drops the message. Otherwise n is the full
    // length wanted, which may exceed the buffer: for n = 1500 the 1023 characters that fit are
    // passed on.
    if (n < 0)
        return;
    EmitText(ctx, channel, newLine,
             std::string_view(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1)));
}

void EmitChar(ZemkoContext *ctx, uint16_t channel, bool newLine, uint8_t byte) {
    const char c = static_cast<char>(byte);
    if (byte == 0 && !newLine) {
        Emit(ctx, channel, &c, 1);
        return;
    }
    EmitText(ctx, channel, newLine, std::string_view(&c, 1));
}

// Sends a bare event with no text. Neither the channel mask nor kFlagStatusTexts is consulted, and
// outputHappened stays as it was.
void NotifyKind(ZemkoContext *ctx, int32_t kind) {
    if (ctx->statusCb && !ctx->closing.load())
        ctx->statusCb(ctx, kind, nullptr, 0);
}

}  // namespace zemko
