// json_out.cpp - the JSON writer.
#include "json_out.h"

#include <cmath>
#include <cstdio>

namespace quillo {

namespace {

// Length of the valid UTF-8 sequence starting at text[at], 0 when it is not one.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    // Bytes are read as unsigned so that the masks and comparisons below do not meet sign-extended
    // values.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(at);
    std::size_t n;
    uint32_t cp;
    if (c < 0x80)
        return 1;
    // The top bits of the first byte give the sequence length, and its low bits start the code
    // point. A continuation byte in first place matches no case and returns 0.
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a cut-off sequence.
    if (at + n > text.size())
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by length, this is the smallest code point that needs that many bytes, so overlong
    // forms fail: C0 AF decodes to 0x2F, below 0x80. Surrogates and values above 0x10FFFF fail as
    // well.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

std::string JsonQuote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Each special case steps past its byte and continues the for loop; only default reaches
        // the code after the switch.
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
            continue;
        }
        const std::size_t n = Utf8Length(text, i);
        if (n == 0) {
            // These three bytes are U+FFFD in UTF-8. Only one input byte is skipped, so a good
            // character after a bad byte survives: C3 followed by "A" gives U+FFFD and then "A".
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    out += '"';
    return out;
}

// Runs before every key, value and opening bracket to place commas. For {"a":1,"b":2}, key a finds
// first_ true and writes no comma, value 1 only clears afterKey_, and key b then writes the comma.
// Outside any container nothing is written.
void JsonWriter::Separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back())
            out_ << ',';
        first_.back() = false;
    }
}

JsonWriter &JsonWriter::BeginObject() {
    // Has to precede the push, since the comma belongs to the enclosing container and not to the
    // new one.
    Separate();
    out_ << '{';
    first_.push_back(true);
    return *this;
}

// Each end call must pair with its begin call: pop_back on an empty vector is undefined, and the
// bracket kind is not checked.
JsonWriter &JsonWriter::EndObject() {
    out_ << '}';
    first_.pop_back();
    return *this;
}

JsonWriter &JsonWriter::BeginArray() {
    Separate();
    out_ << '[';
    first_.push_back(true);
    return *this;
}

JsonWriter &JsonWriter::EndArray() {
    out_ << ']';
    first_.pop_back();
    return *this;
}

JsonWriter &JsonWriter::Key(std::string_view name) {
    Separate();
    out_ << JsonQuote(name) << ':';
    // Tells Separate that the next value completes this member, so no comma comes between them.
    afterKey_ = true;
    return *this;
}

JsonWriter &JsonWriter::String(std::string_view text) {
    Separate();
    out_ << JsonQuote(text);
    return *this;
}

JsonWriter &JsonWriter::Number(int64_t value) {
    Separate();
    out_ << value;
    return *this;
}

JsonWriter &JsonWriter::Number(uint64_t value) {
    Separate();
    out_ << value;
    return *this;
}

JsonWriter &JsonWriter::Number(double value) {
    Separate();
    // JSON has no form for infinity or NaN, so these become null. Other values keep six
    // significant digits: 1234567 is written as 1.23457e+06.
    if (!std::isfinite(value)) {
        out_ << "null";
    } else {
        char text[32];
        std::snprintf(text, sizeof text, "%.6g", value);
        out_ << text;
    }
    return *this;
}

JsonWriter &JsonWriter::Bool(bool value) {
    Separate();
    out_ << (value ? "true" : "false");
    return *this;
}

JsonWriter &JsonWriter::Null() {
    Separate();
    out_ << "null";
    return *this;
}

// Writes only the line end; open containers are not closed here.
void JsonWriter::Finish() {
    out_ << '\n';
}

}  // namespace quillo
