// Tests of the pieces under the file commands: listing lines, drive lists, handheld paths, local
// names, the JSON writer, the backup manifest and the transfer meter.
#include "backup_manifest.h"
#include "handheld_listing.h"
#include "json_out.h"
#include "transfer_bar.h"
#include "transfer_meter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quillo {
namespace {

// Feeds one listing that mixes both line forms through ParseListing, then checks that dates parsed
// from it compare correctly with each other and with HandheldDate::Parse.
TEST(HandheldListing, EntriesOfTheServersListingForms) {
    // The server's short and medium forms: name padded to 12, size in 9 or <DIR>, the date in
    // local time to the minute, then (medium) the attributes and the header text.
    const std::string text =
        "\nDirectory of C:\\WORK>\n"
        "README.TXT        1234 08-14-96  7:52a\n"
        "APPS         <DIR>     12-31-99 12:00p -d---- \n"
        "My Letter.txt        5 01-02-03 12:05a a----- *NON_TAVO*\n"
        "A 5                 10 06-30-26 11:59p a----r  Chess 1.0.0.0 \n"
        ".            <DIR>     01-01-20  1:00a\n"
        "..           <DIR>     01-01-20  1:00a\n"
        "C:\\WORK>";
    const auto entries = ParseListing(text);
    // Six entry lines give four entries: "." and ".." are dropped, as are the heading and the
    // closing prompt, which has no newline.
    ASSERT_EQ(entries.size(), 4u);
    struct Want {
        const char *name;
        bool dir;
        uint32_t size;
        const char *date;
        const char *attributes;
    } want[] = {{"README.TXT", false, 1234, "1996-08-14 07:52", ""},
                {"APPS", true, 0, "1999-12-31 12:00", "-d----"},
                {"My Letter.txt", false, 5, "2003-01-02 00:05", "a-----"},
                {"A 5", false, 10, "2026-06-30 23:59", "a----r"}};
    // Two names rule out simple splitting. "My Letter.txt" has 13 characters and overruns the
    // 12-wide column, and "A 5" contains a digit that is not the size.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(entries[i].name, want[i].name);
        EXPECT_EQ(entries[i].directory, want[i].dir) << want[i].name;
        EXPECT_EQ(entries[i].size, want[i].size) << want[i].name;
        // Times turn from 12-hour to 24-hour form: 12:00p stays 12:00, 12:05a becomes 00:05 and
        // 11:59p becomes 23:59. Two-digit years split by century, 96 to 1996 and 26 to 2026.
        EXPECT_EQ(entries[i].date.Text(), want[i].date) << want[i].name;
        EXPECT_EQ(entries[i].attributes, want[i].attributes) << want[i].name;
    }
    // Keys must sort by time and be equal for the same minute, whichever text form the date came
    // from.
    EXPECT_LT(entries[0].date.Key(), entries[1].date.Key());
    EXPECT_EQ(HandheldDate::Parse("2003-01-02 00:05")->Key(), entries[2].date.Key());
    EXPECT_FALSE(HandheldDate::Parse("yesterday"));
}

TEST(HandheldListing, DriveListsPathsAndNames) {
    const auto drives = ParseDriveList("C:[DISK1] d:[No_volume_found] M:[]");
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0].letter, 'C');
    EXPECT_EQ(drives[0].label, "DISK1");
    EXPECT_EQ(drives[1].letter, 'D');
    EXPECT_EQ(drives[2].label, "");

    const struct {
        const char *in, *normal, *withB, *dir, *name;
    } paths[] = {
        {"b:/apps//x.app", "B:\\apps\\x.app", "B:\\apps\\x.app", "B:\\apps", "x.app"},
        {"\\APPS\\X", "\\APPS\\X", "B:\\APPS\\X", "\\APPS", "X"},
        {"X.APP", "X.APP", "B:\\X.APP", "", "X.APP"},
        {"C:\\X", "C:\\X", "C:\\X", "C:\\", "X"},
        {"C:", "C:", "C:", "C:\\", ""},
    };
    // The input is normalised once and the other helpers take that result. Normalising raises the
    // drive letter, turns slashes round and collapses doubled ones, but keeps the case of names.
    // WithDrive leaves an existing drive alone and roots a bare name, so "X.APP" becomes
    // "B:\X.APP".
    for (const auto &p : paths) {
        const std::string normal = NormaliseHandheldPath(p.in);
        EXPECT_EQ(normal, p.normal) << p.in;
        EXPECT_EQ(WithDrive(normal, 'B'), p.withB) << p.in;
        EXPECT_EQ(HandheldDir(normal), p.dir) << p.in;
        EXPECT_EQ(HandheldName(normal), p.name) << p.in;
    }
    // Exactly one separator is put between the parts, with "C:" treated as the root of the drive.
    // An empty directory adds none, so the name stays relative.
    EXPECT_EQ(JoinHandheld("C:\\", "X"), "C:\\X");
    EXPECT_EQ(JoinHandheld("C:", "X"), "C:\\X");
    EXPECT_EQ(JoinHandheld("C:\\APPS", "X"), "C:\\APPS\\X");
    EXPECT_EQ(JoinHandheld("", "X"), "X");
    EXPECT_TRUE(SameHandheldName("notes.app", "NOTES.APP"));
    // Case is ignored but length is not: a name that is merely a prefix of the other does not
    // match.
    EXPECT_FALSE(SameHandheldName("notes.app", "NOTES.AP"));

    for (const char *bad : {"", ".", "..", "a\\b", "a/b", "a:b", "a*", "a?", "a|b", "a\tb", "<x>"})
        EXPECT_FALSE(ValidHandheldName(bad)) << bad;
    EXPECT_TRUE(ValidHandheldName("My Letter.txt"));

    // Starting at true proves that an unchanged name clears the flag, rather than leaving whatever
    // the caller had in it.
    bool mapped = true;
    EXPECT_EQ(LocalNameFor("NOTES.APP", mapped), "NOTES.APP");
    EXPECT_FALSE(mapped);
    EXPECT_FALSE(LocalNameFor("..", mapped));
    EXPECT_FALSE(LocalNameFor(".", mapped));
    EXPECT_FALSE(LocalNameFor("", mapped));
    EXPECT_EQ(LocalNameFor("a/b", mapped), "a_b");
    EXPECT_TRUE(mapped);
    // The 304 characters are cut to 255, a common file name limit. The cut falls in the stem, so
    // ".TXT" survives at offset 251.
    const auto longName = LocalNameFor(std::string(300, 'n') + ".TXT", mapped);
    ASSERT_TRUE(longName);
    EXPECT_TRUE(mapped);
    EXPECT_EQ(longName->size(), 255u);
    EXPECT_EQ(longName->substr(251), ".TXT");
}

TEST(JsonOut, EscapesAndNestsIntoOneDocument) {
    const struct {
        std::string in;
        std::string out;
    } quotes[] = {
        {"plain", "\"plain\""},
        {"C:\\APPS\\X", "\"C:\\\\APPS\\\\X\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
        {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
    };
    // Valid UTF-8 passes through unchanged, while each byte of a broken sequence becomes its own
    // U+FFFD, so the cut pair E2 82 gives two. The explicit lengths in the table keep embedded NUL
    // bytes in the input.
    for (const auto &q : quotes) EXPECT_EQ(JsonQuote(q.in), q.out) << q.in;

    std::ostringstream s;
    JsonWriter w(s);
    // The writer places commas itself, also after a nested value closes. 4294967296 is 2^32, so a
    // number squeezed through 32 bits would show as 0. Finish supplies the trailing newline.
    w.BeginObject().Member("a", 1).Member("b", "x").Key("c").BeginArray();
    w.BeginObject().Member("d", true).EndObject().Number(static_cast<uint64_t>(4294967296ull)).Null();
    w.EndArray().Key("e").BeginObject().EndObject().Member("f", 1.5).EndObject().Finish();
    EXPECT_EQ(s.str(), "{\"a\":1,\"b\":\"x\",\"c\":[{\"d\":true},4294967296,null],\"e\":{},\"f\":1.5}\n");
}

TEST(BackupManifestText, RoundTripAndCutLines) {
    ManifestEntry dir;
    dir.directory = true;
    dir.path = "C:\\APPS";
    dir.local = "C/APPS";
    ManifestEntry file;
    file.path = "C:\\APPS\\My File.app";
    file.size = 70000;
    file.date = *HandheldDate::Parse("2026-12-18 23:45");
    file.sha256 = std::string(64, 'a');
    file.local = "C/APPS/My File.app";
    std::string text = ManifestHeader("COM2", "2026-12-18 23:45:00") + ManifestLine(dir) + ManifestLine(file);
    // A line cut by an interruption is passed over.
    text += "FILE\tC:\\APPS\\CUT\t12";
    BackupManifest m;
    ASSERT_TRUE(ParseManifest(text, m));
    EXPECT_EQ(m.port, "COM2");
    // Only the two whole lines count; the cut FILE line neither adds an entry nor makes parsing
    // fail.
    ASSERT_EQ(m.entries.size(), 2u);
    EXPECT_TRUE(m.entries[0].directory);
    EXPECT_EQ(m.entries[1].size, 70000u);
    EXPECT_EQ(m.entries[1].date.Text(), "2026-12-18 23:45");
    EXPECT_EQ(m.entries[1].local, "C/APPS/My File.app");
    const auto index = m.FileIndex();
    // Index keys are upper case although the entry keeps "My File.app", so a lookup must raise its
    // path first.
    ASSERT_EQ(index.count("C:\\APPS\\MY FILE.APP"), 1u);
    BackupManifest bad;
    // Refusal of the whole text is reported through the return value, not by an exception.
    EXPECT_FALSE(ParseManifest("TAVO_ITL\t1\t0\n", bad));
}

TEST(TransferMeterText, LineRateFirstThenTheMeasuredRate) {
    TransferMeter meter(960);
    EXPECT_FALSE(meter.Active());
    EXPECT_EQ(meter.Text(0), "");
    // Before any byte: the line's rate gives the time left.
    meter.Feed(3070, "\\APPS\\X", "96000", 10.0);
    // 96000 bytes at 960 a second take 100 seconds, shown as 1:40.
    EXPECT_EQ(meter.Text(10.0), "0 B / 93.8 KiB  960 B/s  1:40 left");
    // Bytes flow: 48000 more in the 2 seconds after the first report.
    meter.Feed(3071, "\\APPS\\X", "95000", 10.5);
    meter.Feed(3071, "\\APPS\\X", "47000", 12.5);
    // The text passed in is the count still to come, so 96000 - 47000 = 49000 bytes are done, or
    // 47.9 KiB. The rate runs from the report at 10.5, not from the start: 48000 bytes in 2
    // seconds is 23.4 KiB/s, and the remaining 47000 need just under 2 seconds.
    EXPECT_EQ(meter.Text(12.5), "47.9 KiB / 93.8 KiB  23.4 KiB/s  0:02 left");
    meter.Feed(3072, "\\APPS\\X", nullptr, 13.0);
    EXPECT_FALSE(meter.Active());
    // A card drive: no line rate, so no estimate until bytes are measured.
    TransferMeter card(0);
    card.Feed(3059, "x", "2048", 0);
    // With a rate of zero, both the rate and the time left are omitted.
    EXPECT_EQ(card.Text(0), "0 B / 2.0 KiB");
    // Half of 1024 bytes fills five of the ten bar cells, and half a second left shows as 0:01
    // rather than 0:00.
    EXPECT_EQ(TransferLine("X.APP", 512, 1024, 1024, 0.5, 10),
              "X.APP  [#####-----] 512 B / 1.0 KiB  1.0 KiB/s  0:01 left");
    // 3723 is 3600 + 2 * 60 + 3; the hour field appears only when needed, as the 1:40 above shows.
    // A negative duration means unknown.
    EXPECT_EQ(FormatDuration(3723), "1:02:03");
    EXPECT_EQ(FormatDuration(-1), "?");
}

}  // namespace
}  // namespace quillo
