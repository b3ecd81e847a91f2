// quillo_texts.h - the message texts shared by the quillo command line and the application.
//
// One table by number: the engine's message numbers (1000-1041 errors, 2000-2037 diagnostics,
// 3000-3098 and 4000-4070 status steps) and the texts of platform error codes under 5000 + code
// (Windows numbering, as the engine reports them). The engine only reports numbers and up to two
// argument texts; these helpers turn them into what the user reads.
#ifndef QUILLO_TEXTS_H
#define QUILLO_TEXTS_H

#include <cstdint>
#include <string>
#include <string_view>

// Base of the platform error texts: the text of platform code c is number QuilloPlatformTextBase + c.
inline constexpr unsigned QuilloPlatformTextBase = 5000;

// The text of a message number, or nullptr when the table has none. The pointer is static.
const char *QuilloMessageText(unsigned number);

// Replaces the first "%s" of text with first and the second with second (null counts as empty; any
// further "%s" becomes empty too). Substituted arguments are not scanned again; every other '%'
// sequence is kept as it stands.
std::string QuilloSubstitute(std::string_view text, const char *first, const char *second);

// The text of a message number with its two arguments, or an empty string when there is no text.
std::string QuilloFormatMessage(unsigned number, const char *first, const char *second);

// The text of a platform error code: its table text when the code is below 2999 and has one, else
// "Unknown Windows error in Installer DLL (#<code>)."
std::string QuilloPlatformErrorText(uint32_t code);

// The text of an engine error number: its table text, else "Unknown Installer DLL error #<n>."
// Placeholders are left in place.
std::string QuilloEngineErrorText(uint32_t number);

// The root failure of an engine call, as CiGetRootErrDetail reports it.
struct QuilloFailure {
    uint32_t message = 0;         // engine message number, 0 when the failure is a platform one
    uint32_t platformError = 0;   // platform error code, 0 when none
    uint32_t status = 0;          // status step current when the failure happened, 0 when none
    const char *text1 = nullptr;  // the step's first argument text
    const char *text2 = nullptr;  // the step's second argument text
};

// The one-message description of a failure: "Error: <error>\nwhile <step>" when a different status
// step with a text was under way, else "Error: <error>" with the error's own arguments filled in.
// Empty when there is no failure (message and platformError both 0). The application's special
// cases (an aborted operation, a lost connection, a card that is not available) are decided by the
// caller before this rule.
std::string QuilloDescribeFailure(const QuilloFailure &failure);

#endif  // QUILLO_TEXTS_H
