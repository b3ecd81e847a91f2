// Tests of the package manifest parser.
#include "manifest.h"

#include <gtest/gtest.h>

namespace {

using quillo::ManifestError;
using quillo::PackageKind;
using quillo::ParseManifest;

// Parses one well-formed manifest that mixes letter case, line endings, comments and blank lines,
// and checks that none of these reach the stored values.
TEST(Manifest, ReadsPackageAndItemsInOrder) {
    const auto m = ParseManifest(
        "# chess\n"
        "Title = Chess\r\n"
        "description =  The game of kings  \n"
        "format = TPX\n"
        "\n"
        "[item]\n"
        "source = bin/chess.app\n"
        "destination = \\APPS\\CHESS.APP\n"
        "version = 1.10\n"
        "; a comment inside a section\n"
        "[ITEM]\n"
        "destination = C:\\APPS\\HELP.TXT\n"
        "reference = yes\n",
        "chess.ini");
    // The carriage return of a CRLF line end is stripped with the surrounding blanks, and "Title"
    // matches the key regardless of case.
    EXPECT_EQ(m.title, "Chess");
    EXPECT_EQ(m.description, "The game of kings");
    EXPECT_EQ(m.kind, PackageKind::Tpx);
    // "[ITEM]" opens a section just as "[item]" does, and the ";" comment between the two does not
    // end or disturb the first.
    ASSERT_EQ(m.items.size(), 2u);
    EXPECT_EQ(m.items[0].source, "bin/chess.app");
    EXPECT_EQ(m.items[0].destination, "\\APPS\\CHESS.APP");
    EXPECT_EQ(m.items[0].version, "1.10");
    EXPECT_FALSE(m.items[0].reference);
    // The number is that of the [item] header, counted from 1 with comments and blank lines
    // included. Errors about an item as a whole point to this line.
    EXPECT_EQ(m.items[0].line, 6);
    EXPECT_EQ(m.items[1].destination, "C:\\APPS\\HELP.TXT");
    EXPECT_EQ(m.items[1].version, "1.0");  // default
    EXPECT_TRUE(m.items[1].reference);
    // A reference item is the one kind that may omit its source, which then stays empty.
    EXPECT_TRUE(m.items[1].source.empty());
}

TEST(Manifest, PackageWithoutItemsAndLimitsExactlyReached) {
    // These lengths are the largest accepted, and "12.5" likewise fills the 4 characters of a
    // version. The refusal cases below use 32, 255 and 259, one past each limit, so the two tests
    // together fix the boundary from both sides.
    const std::string title(31, 'T');
    const std::string description(254, 'd');
    const std::string path(258, 'p');
    const auto m = ParseManifest("title=" + title + "\ndescription=" + description +
                                     "\n[item]\nsource=x\ndestination=" + path + "\nversion=12.5\n",
                                 "m");
    EXPECT_EQ(m.title, title);
    // Leaving out the format is allowed and remains distinguishable from naming one.
    EXPECT_EQ(m.kind, PackageKind::Unspecified);
    ASSERT_EQ(m.items.size(), 1u);
    EXPECT_EQ(m.items[0].destination, path);
    // A title alone makes a valid manifest; items are optional.
    EXPECT_TRUE(ParseManifest("title = Empty\n", "m").items.empty());
}

TEST(Manifest, RefusedManifestsNameTheLine) {
    struct Case {
        std::string text;
        const char *message;  // expected what()
    };
    const Case cases[] = {
        {"description = no title\n", "m:1: the package has no title"},
        {"title =\n", "m:1: the package has no title"},
        {"title = " + std::string(32, 'x') + "\n", "m:1: title is longer than 31 characters"},
        {"title = a\ndescription = " + std::string(255, 'x') + "\n",
         "m:2: description is longer than 254 characters"},
        {"title = a\tb\n", "m:1: title must not contain a TAB"},
        {"title = a\x1b[2Jb\n", "m:1: title must not contain a control character (0x1B)"},
        {"title = a\ndescription = ring\a\n", "m:2: description must not contain a control character (0x07)"},
        {"title = a\ndescription = x\ry\n", "m:2: description must not contain a control character (0x0D)"},
        {"title = a\n[item]\nsource = x\ndestination = \\A\x1b]0;x\x07\n",
         "m:4: destination must not contain a control character (0x1B)"},
        {"title = a\n[item]\ndestination = \\A\x7f\nsource = x\n",
         "m:3: destination must not contain a control character (0x7F)"},
        {"title = a\ntitle = b\n", "m:2: title is given twice"},
        {"title = a\nauthor = me\n", "m:2: unknown package key 'author' (title, description, format)"},
        {"title = a\nformat = zip\n", "m:2: format is tpk or tpx, not 'zip'"},
        {"title = a\njust text\n", "m:2: expected \"key = value\" or [item]"},
        {"title = a\n[files]\n", "m:2: unknown section [files]; only [item] is known"},
        {"title = a\n[item\n", "m:2: a section header ends with ']'"},
        {"title = a\n[item]\nsource = x\n", "m:2: the item has no destination"},
        {"title = a\n[item]\ndestination = \\X\n[item]\nsource=y\ndestination=\\Y\n",
         "m:2: the item has no source (or say reference = yes)"},
        {"title = a\n[item]\nsource = x\ndestination = \\X\nreference = yes\n",
         "m:2: a reference item carries no data and takes no source"},
        {"title = a\n[item]\nsource = x\ndestination = \\X\nversion = 1.234\n",
         "m:5: version is longer than 4 characters"},
        {"title = a\n[item]\nsource = x\ndestination = \\X\nreference = maybe\n",
         "m:5: reference is yes or no, not 'maybe'"},
        {"title = a\n[item]\nsource = x\ndestination = " + std::string(259, 'p') + "\n",
         "m:4: destination is longer than 258 characters"},
        {"title = a\n[item]\nsize = 3\n",
         "m:3: unknown item key 'size' (source, destination, version, reference)"},
    };
    for (const auto &c : cases) {
        try {
            // The result is dropped because only the exception matters; returning normally leads
            // to the failure on the next line.
            ParseManifest(c.text, "m");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ManifestError &e) {
            // The whole text is compared, so rewording a message in the parser means changing it
            // here too. A mismatch does not stop the loop, and the remaining cases still run.
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

}  // namespace
