// Turning engine error records into texts.
#include "MessageFormat.h"

#include "AppTexts.h"

namespace app {

QString FormatMessage(unsigned number, const QString &text1, const QString &text2) {
    auto fmt = MessageText(number);
    return fmt ? FormatText(*fmt, {text1, text2}) : QString();
}

// The tests run from special to general and the first match wins, so their order matters. Message
// 2029 silences everything else, and the pair of platform error 21 and status 3031 is answered
// before any text chosen by message number alone.
QString ResultMessageText(const ErrorDetail &r, TargetKind targetKind) {
    const bool card = targetKind == TargetKind::HandheldCard;
    if (r.message == 2029)
        return {};
    if (r.platformError == 21 && r.status == 3031)
        return FormatText(Text(149), {r.text1});
    if (r.message == 1017)
        return Text(card ? 151 : 150);
    if (r.message == 2018)
        return Text(card ? 159 : 158);
    if (r.message == 1039)
        return Text(157);
    if (r.message == 1008)
        return FormatText(Text(153), {r.text1});
    // A status alone is no failure: without a message or platform error nothing is shown.
    if (r.message == 0 && r.platformError == 0)
        return {};

    QString error;
    if (r.message != 0) {
        auto text = MessageText(r.message);
        // A number without a text of its own is still shown to the user, as the number within text
        // 104.
        error = text ? *text : FormatText(Text(104), {QString::number(r.message)});
    } else {
        error = PlatformErrorText(r.platformError);
    }
    // The status is added only when it says something new. One that repeats the error's number, or
    // has no text, falls through to the plain form in text 152.
    if (r.status != 0 && r.status != r.message && r.status != r.platformError) {
        if (auto status = MessageText(r.status))
            return FormatText(Text(106), {error, FormatText(*status, {r.text1, r.text2})});
    }
    return FormatText(Text(152), {FormatText(error, {r.text1, r.text2})});
}

QString RejectedPackageText(const QString &text, const QString &file) {
    if (text.isEmpty())
        return file;
    // The match is case-sensitive. "Bad header" with file a.pkg becomes "Bad header (a.pkg)",
    // while a text that already holds a.pkg stays unchanged.
    if (text.contains(file))
        return text;
    return text + QStringLiteral(" (") + file + u')';
}

namespace {

bool InUse(uint32_t message) {
    return message == 1021 || message == 1023 || message == 1026;
}

// The in-use or out-of-space entry, once per package in a row.
QString Once(unsigned number, const QString &package, FailureMemory &memory, bool hint) {
    // Only the last package is remembered: failures of A, A, B, A log the first, third and fourth.
    // All callers share this memory, so a package just logged as in use is not logged again for
    // message 1024. An empty package name matches the initial memory and logs nothing.
    if (package == memory.lastFailedPkg)
        return {};
    memory.lastFailedPkg = package;
    if (hint)
        memory.hintText = Text(148);
    return FormatText(Text(number), {package});
}

}  // namespace

// recent picks the group of texts and root the reason within it. When root repeats recent as both
// message and status there is no further cause to name; when only the message repeats it, the
// status text is the cause. After that come the platform error, the in-use messages and finally
// the root message's own text.
QString FormatItemFailure(uint32_t recent, const QString &item, const QString &package,
                          const ErrorDetail &root, FailureMemory &memory) {
    QString rootStatus = FormatMessage(root.status, root.text1, root.text2);
    QString rootError = FormatMessage(root.message, root.text1, root.text2);
    switch (recent) {
        case 2000:
            return Text(132);
        case 2031:
            if (root.message == 2031 && root.status == 2031)
                return FormatText(Text(138), {package, item});
            if (root.message == 2031)
                return FormatText(Text(144), {package, rootStatus, item});
            if (root.platformError != 0)
                return FormatText(Text(135), {package, PlatformErrorText(root.platformError), item});
            if (InUse(root.message))
                return Once(137, package, memory, true);
            return FormatText(Text(145), {package, rootError, item});
        case 2032:
            if (root.message == 2032 && root.status == 2032)
                return FormatText(Text(143), {package, item});
            if (root.message == 2032)
                return FormatText(Text(146), {package, rootStatus, item});
            if (root.platformError != 0)
                return FormatText(Text(140), {package, PlatformErrorText(root.platformError), item});
            if (InUse(root.message))
                return Once(142, package, memory, true);
            // Only 2032 has this case; under 2031 a root message of 1024 gets the general text
            // 145. No hint is set here.
            if (root.message == 1024)
                return Once(134, package, memory, false);
            return FormatText(Text(147), {package, rootError, item});
        default:
            return {};
    }
}

}  // namespace app
