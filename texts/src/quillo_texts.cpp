// quillo_texts.cpp - lookup and formatting of message texts by number.
#include "quillo_texts.h"

#include "message_table.h"

#include <algorithm>

namespace {

// Texts that belong to the presentation rule rather than to a message number of the engine.
constexpr const char *kUnknownEngineError = "Unknown Installer DLL error #%d.";
constexpr const char *kUnknownPlatformError = "Unknown Windows error in Installer DLL (#%d).";
constexpr const char *kErrorWhile = "Error: %s\nwhile %s";
constexpr const char *kErrorOnly = "Error: %s";

// Platform codes at or above this have no text of their own.
constexpr uint32_t kPlatformTextLimit = 2999;

std::string WithNumber(std::string_view format, uint32_t number) {
    std::string out;
    const auto at = format.find("%d");
    out.append(format.substr(0, at));
    out.append(std::to_string(number));
    out.append(format.substr(at + 2));
    return out;
}

}  // namespace

const char *QuilloMessageText(unsigned number) {
    using quillotexts::kMessageTable;
    using quillotexts::kMessageTableSize;
    const auto *end = kMessageTable + kMessageTableSize;
    const auto *it =
        std::lower_bound(kMessageTable, end, number,
                         [](const quillotexts::MessageEntry &e, unsigned n) { return e.number < n; });
    return it != end && it->number == number ? it->text : nullptr;
}

std::string QuilloSubstitute(std::string_view text, const char *first, const char *second) {
    std::string out;
    out.reserve(text.size() + 32);
    int used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
            const char *arg = used == 0 ? first : used == 1 ? second : nullptr;
            if (arg)
                out.append(arg);
            ++used;
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string QuilloFormatMessage(unsigned number, const char *first, const char *second) {
    const char *text = QuilloMessageText(number);
    return text ? QuilloSubstitute(text, first, second) : std::string();
}

std::string QuilloPlatformErrorText(uint32_t code) {
    if (code < kPlatformTextLimit) {
        if (const char *text = QuilloMessageText(QuilloPlatformTextBase + code))
            return text;
    }
    return WithNumber(kUnknownPlatformError, code);
}

std::string QuilloEngineErrorText(uint32_t number) {
    if (const char *text = QuilloMessageText(number))
        return text;
    return WithNumber(kUnknownEngineError, number);
}

std::string QuilloDescribeFailure(const QuilloFailure &failure) {
    if (failure.message == 0 && failure.platformError == 0)
        return {};
    const std::string error = failure.message != 0 ? QuilloEngineErrorText(failure.message)
                                                   : QuilloPlatformErrorText(failure.platformError);
    // A step that differs from the error names what was under way; an error reported together with
    // a step of its own number carries its arguments in that step.
    const char *step = failure.status != 0 ? QuilloMessageText(failure.status) : nullptr;
    if (step && failure.status != failure.message && failure.status != failure.platformError) {
        return QuilloSubstitute(kErrorWhile, error.c_str(),
                                QuilloSubstitute(step, failure.text1, failure.text2).c_str());
    }
    return QuilloSubstitute(kErrorOnly, QuilloSubstitute(error, failure.text1, failure.text2).c_str(),
                            nullptr);
}
