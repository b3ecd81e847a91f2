// manifest.cpp - parser and checks of the package manifest.
#include "manifest.h"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace quillo {

namespace {

// Turns manifest text into a checked Manifest, or throws ManifestError at the first problem.
// ParseManifest builds a Parser for one call; Run walks the lines and sends headers to Section and
// pairs to KeyValue, both of which fill the same Manifest. Whether an item list is still empty
// decides if a key belongs to the package or to the newest item. An item can be judged only once
// its section has ended, so FinishItem runs when the next header arrives and once more from
// Finish. The limits below count bytes, not displayed characters.
constexpr std::size_t kMaxTitle = 31;
constexpr std::size_t kMaxDescription = 254;
constexpr std::size_t kMaxPath = 258;
constexpr std::size_t kMaxVersion = 4;

// Dropping '\r' as well lets files with CRLF line ends parse like LF ones, since getline leaves it
// on the line. For "  a b \r", first is 2 and last is 4, so three characters, "a b", remain.
std::string Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    // Blank text must leave here, because substr with npos as its start throws.
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return std::string(s.substr(first, last - first + 1));
}

std::string Lower(std::string_view s) {
    std::string out;
    // tolower is undefined for negative values, so bytes above 0x7F go through unsigned char
    // first.
    for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

class Parser {
  public:
    Parser(std::string_view text, const std::string &name) : text_(text), name_(name) {}

    Manifest Run() {
        std::istringstream lines{std::string(text_)};
        std::string raw;
        while (std::getline(lines, raw)) {
            // Counted before blank and comment lines are skipped, so that messages give the line
            // number an editor shows.
            ++line_;
            const std::string t = Trim(raw);
            // A comment mark counts only at the start of a line: in "title = A # B" the value is
            // "A # B".
            if (t.empty() || t[0] == '#' || t[0] == ';')
                continue;
            if (t[0] == '[') {
                Section(t);
                continue;
            }
            // The first '=' splits the line, so a value may hold more of them: "title = a=b" gives
            // "a=b". A line starting with '=' yields an empty key, which KeyValue refuses as
            // unknown.
            const auto eq = t.find('=');
            if (eq == std::string::npos)
                Fail("expected \"key = value\" or [item]");
            // Only the spaces around '=' and at the line's ends are dropped: a TAB inside a value
            // stays and is refused below.
            KeyValue(Lower(Trim(std::string_view(t).substr(0, eq))),
                     Trim(std::string_view(t).substr(eq + 1)));
        }
        // The last item has no following header to trigger its check, so this call must come
        // before the manifest is returned.
        Finish();
        return manifest_;
    }

  private:
    // Lines count from 1, which leaves 0 free to mean the line being read. Checks that run after a
    // section has ended pass the line they concern.
    [[noreturn]] void Fail(const std::string &reason, int at = 0) const {
        throw ManifestError(name_ + ":" + std::to_string(at ? at : line_) + ": " + reason);
    }

    void Section(const std::string &t) {
        // This also refuses a lone "[", so t has at least two characters below and size() - 2
        // cannot wrap around.
        if (t.back() != ']')
            Fail("a section header ends with ']'");
        const std::string section = Lower(Trim(std::string_view(t).substr(1, t.size() - 2)));
        if (section != "item")
            Fail("unknown section [" + section + "]; only [item] is known");
        // Must run before emplace_back, since it checks items.back(), which is still the previous
        // item here.
        FinishItem();
        manifest_.items.emplace_back();
        manifest_.items.back().line = line_;
        // Each item starts with no keys seen; otherwise the second item's source would be refused
        // as given twice.
        seen_.clear();
    }

    void CheckText(const std::string &key, const std::string &value, std::size_t limit, bool shown = false) {
        if (value.find('\t') != std::string::npos)
            Fail(key + " must not contain a TAB");
        // Titles, descriptions and destinations reach terminals, tables and the target's files.
        if (shown)
            for (unsigned char c : value)
                if (c < 0x20 || c == 0x7f) {
                    // The text is four characters and a NUL, such as "0x1B" for byte 27, so it
                    // fits.
                    char code[8];
                    std::snprintf(code, sizeof code, "0x%02X", c);
                    Fail(key + " must not contain a control character (" + code + ")");
                }
        // The limit itself is allowed: a title of 31 bytes passes and one of 32 fails.
        if (value.size() > limit)
            Fail(key + " is longer than " + std::to_string(limit) + " characters");
    }

    void KeyValue(const std::string &key, const std::string &value) {
        // A repeated key fails even when both values are equal, so no value silently replaces an
        // earlier one.
        if (!seen_.insert(key))
            Fail(key + " is given twice");
        // No item yet means the line stands above the first [item]. After that header, package
        // keys such as title are refused as unknown item keys.
        if (manifest_.items.empty()) {
            if (key == "title") {
                CheckText(key, value, kMaxTitle, true);
                manifest_.title = value;
                titleSeen_ = true;
            } else if (key == "description") {
                CheckText(key, value, kMaxDescription, true);
                manifest_.description = value;
            } else if (key == "format") {
                const std::string v = Lower(value);
                if (v == "tpk")
                    manifest_.kind = PackageKind::Tpk;
                else if (v == "tpx")
                    manifest_.kind = PackageKind::Tpx;
                else
                    Fail("format is tpk or tpx, not '" + value + "'");
            } else {
                Fail("unknown package key '" + key + "' (title, description, format)");
            }
            // Package keys must not go on to items.back(), which is undefined on an empty vector.
            return;
        }
        ManifestItem &item = manifest_.items.back();
        if (key == "source") {
            CheckText(key, value, kMaxPath);
            item.source = value;
        } else if (key == "destination") {
            CheckText(key, value, kMaxPath, true);
            item.destination = value;
        } else if (key == "version") {
            CheckText(key, value, kMaxVersion);
            item.version = value;
        } else if (key == "reference") {
            const std::string v = Lower(value);
            if (v == "yes" || v == "true" || v == "1")
                item.reference = true;
            else if (v == "no" || v == "false" || v == "0")
                item.reference = false;
            else
                Fail("reference is yes or no, not '" + value + "'");
        } else {
            Fail("unknown item key '" + key + "' (source, destination, version, reference)");
        }
    }

    // Does nothing for the first header, when no item exists yet. Errors name item.line because
    // line_ has already moved on to the next header or the end of the text.
    void FinishItem() {
        if (manifest_.items.empty())
            return;
        const ManifestItem &item = manifest_.items.back();
        // A missing destination and one written with no value both end up empty, and both fail.
        if (item.destination.empty())
            Fail("the item has no destination", item.line);
        if (item.reference && !item.source.empty())
            Fail("a reference item carries no data and takes no source", item.line);
        if (!item.reference && item.source.empty())
            Fail("the item has no source (or say reference = yes)", item.line);
    }

    void Finish() {
        FinishItem();
        if (!titleSeen_ || manifest_.title.empty())
            Fail("the package has no title", 1);
        // The package header holds the item count in 16 bits, as the ReadU16 calls of the package
        // readers show, so 65535 is the largest count it can express.
        if (manifest_.items.size() > 65535)
            Fail("a package holds at most 65535 items");
    }

    // Keys seen in the current section.
    struct KeySet {
        // A linear search is enough: an unknown key ends the parse at once, so a section gathers
        // at most four.
        std::vector<std::string> keys;
        bool insert(const std::string &k) {
            for (const auto &s : keys)
                if (s == k)
                    return false;
            keys.push_back(k);
            return true;
        }
        void clear() { keys.clear(); }
    };

    std::string_view text_;
    // Refers to the caller's string, as text_ does to the caller's text, so both must outlive the
    // parser.
    const std::string &name_;
    int line_ = 0;
    bool titleSeen_ = false;
    KeySet seen_;
    Manifest manifest_;
};

}  // namespace

Manifest ParseManifest(std::string_view text, const std::string &name) {
    return Parser(text, name).Run();
}

// The limits and keys are written out as plain text here, so a change to the constants or to
// KeyValue has to be repeated by hand.
const char *ManifestFormatHelp() {
    return "Manifest format (key = value lines; '#' or ';' starts a comment line):\n"
           "  title = Chess                  package title, at most 31 characters (required)\n"
           "  description = The game         at most 254 characters\n"
           "  format = tpx                   tpk or tpx; default: from the output's extension\n"
           "  [item]                         one section per item, in package order\n"
           "  source = bin/chess.app         file with the item's data, relative to the manifest\n"
           "  destination = \\APPS\\CHESS.APP  path on the target, at most 258 characters (required)\n"
           "  version = 1.0                  at most 4 characters (default 1.0)\n"
           "  reference = no                 yes: named by the package but carries no data, no source\n";
}

}  // namespace quillo
