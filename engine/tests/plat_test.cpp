// plat_test.cpp - the platform layer on real directories: drive letters, paths, text mode, error
// codes and the fault seam.
#include "engine_fixture.h"
#include "temp_dir.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

using quillotest::TempDir;

namespace {

// Runs the Plat calls on real temporary directories: drive E is mapped to one through
// QUILLO_DRIVES, and XDG_CONFIG_HOME points to another, so the user's own settings play no part.
// Each change of these variables is followed by PlatReloadDrives, in TearDown too, so no mapping
// leaks into later tests. Where a failure is expected, the Windows code is usually read from
// PlatLastError right after the call, before another call can replace it. PlatFaultSet makes a
// chosen call of one kind fail with a given code, for errors that real directories do not readily
// produce.
class EnginePlatTest : public EngineTest {
  protected:
    TempDir card, config;
    std::string savedCwd;

    void SetUp() override {
        EngineTest::SetUp();
        char cwd[4096];
        savedCwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
        setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        // The slash at the end is deliberate: PlatDriveRoot must give the root back without it,
        // equal to card.path().
        setenv("QUILLO_DRIVES", ("E=" + card.path() + "/").c_str(), 1);
        PlatReloadDrives();
    }
    void TearDown() override {
        // The working directory belongs to the whole process, so a test that moved onto the card
        // must not leave later tests there.
        if (chdir(savedCwd.c_str()) != 0)
            ADD_FAILURE() << "cannot go back to " << savedCwd;
        unsetenv("QUILLO_DRIVES");
        unsetenv("XDG_CONFIG_HOME");
        PlatReloadDrives();
        EngineTest::TearDown();
    }
};

TEST_F(EnginePlatTest, DriveLettersComeFromTheEnvironmentThenTheDevicesFile) {
    TempDir other, shadowed;
    std::filesystem::create_directories(config / "quillo");
    // The file mixes a comment, a section that is not about drives, a lower case letter and spaces
    // around the equals sign. E is named again so that the environment has an entry to win over.
    std::ofstream(config / "quillo/devices.ini")
        << "; test map\n[Ports]\nCOM1=/dev/null\n[drives]\n f = " << other.path() << "\nE=" << shadowed.path()
        << "\n";
    // The devices file was written after the PlatReloadDrives of SetUp, so this test relies on the
    // map being read no earlier than here. Bit 0 stands for A, which makes E bit 4 and F bit 5.
    uint32_t mask = PlatDrives();
    EXPECT_TRUE(mask & (1u << 4));
    EXPECT_TRUE(mask & (1u << 5));
    std::string root;
    ASSERT_TRUE(PlatDriveRoot('e', root));
    EXPECT_EQ(root, card.path());  // the environment wins over the file
    ASSERT_TRUE(PlatDriveRoot('F', root));
    EXPECT_EQ(root, other.path());
    EXPECT_FALSE(PlatDriveRoot('Q', root));
    EXPECT_EQ(PlatLastError(), 3u);
}

TEST(EnginePlatDriveMap, RemovableVolumesTakeFreeLettersFromDInMountPathOrder) {
    // The mount table writes a space in a path as \040. The system's root and the volume of
    // another user must be left out, and the lines are not in path order, so the sorting shows.
    const std::string mounts =
        "/dev/sda1 / ext4 rw 0 0\n"
        "/dev/sdc1 /run/media/ann/ZCARD vfat rw 0 0\n"
        "/dev/sdb1 /media/ann/SD\\040CARD vfat rw 0 0\n"
        "/dev/sdd1 /media/bob/OTHER vfat rw 0 0\n"
        "/dev/sde1 /media/ann/ACARD vfat rw 0 0\n";
    std::vector<std::string> found = PlatRemovableMounts(mounts, "ann");
    EXPECT_EQ(found,
              (std::vector<std::string>{"/media/ann/ACARD", "/media/ann/SD CARD", "/run/media/ann/ZCARD"}));
    EXPECT_TRUE(PlatRemovableMounts(mounts, "").empty());

    // The first two entries test a lower case letter, a slash at the end and spaces to trim. The
    // other three are skipped: one has no equals sign, one no letter and one a digit. From the
    // file, both "E" and "F:" are valid keys.
    std::array<std::string, 26> map = PlatMapDrives("e=/mnt/env/; Q = /mnt/q ;bad;=x;7=/no",
                                                    {{"E", "/mnt/ini-e"}, {"F:", "/mnt/ini-f"}}, found);
    EXPECT_EQ(map['E' - 'A'], "/mnt/env");  // the environment wins over the file
    EXPECT_EQ(map['Q' - 'A'], "/mnt/q");
    EXPECT_EQ(map['F' - 'A'], "/mnt/ini-f");
    EXPECT_EQ(map['D' - 'A'], "/media/ann/ACARD");
    EXPECT_EQ(map['G' - 'A'], "/media/ann/SD CARD");  // E and F are taken
    EXPECT_EQ(map['H' - 'A'], "/run/media/ann/ZCARD");
    // The search for free letters starts at D, so C stays empty although nothing uses it.
    EXPECT_EQ(map['C' - 'A'], "");
    // A volume mapped by name keeps that letter only.
    map = PlatMapDrives("K=/media/ann/ACARD", {}, found);
    EXPECT_EQ(map['K' - 'A'], "/media/ann/ACARD");
    // ACARD already has K and no longer competes, so D goes to the next volume in path order.
    EXPECT_EQ(map['D' - 'A'], "/media/ann/SD CARD");
}

TEST_F(EnginePlatTest, DrivePathsResolveIgnoringLetterCase) {
    std::filesystem::create_directories(card / "Apps/Chess");
    card.write("Apps/Chess/Game.APP", "x");
    std::string host;
    // Each component is matched without regard to case, and the result carries the spelling found
    // on disk.
    ASSERT_TRUE(PlatHostPath("E:\\APPS\\chess\\game.app", host));
    EXPECT_EQ(host, card / "Apps/Chess/Game.APP");
    ASSERT_TRUE(PlatHostPath("e:\\apps\\NEW\\file", host));  // new components stay as written
    EXPECT_EQ(host, card / "Apps/NEW/file");
    // The first ".." only returns to the root of the card; the second would leave it, so the whole
    // path is refused.
    EXPECT_FALSE(PlatHostPath("E:\\apps\\..\\..\\etc\\passwd", host));
    // Without a drive letter only the separators change, and the path stays absolute or relative
    // as it was.
    ASSERT_TRUE(PlatHostPath("\\tmp\\x", host));
    EXPECT_EQ(host, "/tmp/x");
    ASSERT_TRUE(PlatHostPath("rel\\x", host));
    EXPECT_EQ(host, "rel/x");
}

TEST_F(EnginePlatTest, CurrentDirectoryIsReportedInDriveLetterForm) {
    std::filesystem::create_directories(card / "Sub");
    ASSERT_EQ(PlatChdir("E:\\"), 1);
    char buffer[260];
    ASSERT_GT(PlatGetCwd(buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "E:\\");
    ASSERT_EQ(PlatChdir("E:\\sub\\"), 1);
    // The result is the length without the terminator: E:\Sub has 6 characters. The spelling comes
    // from the disk, not from the argument of PlatChdir.
    EXPECT_EQ(PlatGetCwd(buffer, sizeof buffer), 6u);
    EXPECT_STREQ(buffer, "E:\\Sub");
    char small[100] = "untouched";
    // Six characters would fit into 100, but the call still answers with the size it wants, 260,
    // and empties the buffer.
    EXPECT_EQ(PlatGetCwd(small, sizeof small), 260u);
    EXPECT_STREQ(small, "");
    ASSERT_EQ(PlatChdir(config.engine().c_str()), 1);
    ASSERT_GT(PlatGetCwd(buffer, sizeof buffer), 0u);
    EXPECT_EQ(std::string(buffer), config.engine());
}

TEST_F(EnginePlatTest, VanishedDriveRootIsNotReady) {
    TempDir gone;
    std::string root = gone.path() + "/card";
    std::filesystem::create_directories(root);
    setenv("QUILLO_DRIVES", ("G=" + root).c_str(), 1);
    PlatReloadDrives();
    uint32_t freeBytes = 0, total = 0;
    EXPECT_EQ(PlatDiskSpace('G', &freeBytes, &total), 1);
    EXPECT_GT(total, 0u);
    // The letter stays mapped, so the loss shows only on use. Code 21, not ready, tells a card
    // that was pulled out from a missing file (2) or a missing directory (3).
    std::filesystem::remove_all(root);
    EXPECT_EQ(PlatOpen("G:\\INSTALL.ITL", 0, 1), nullptr);
    EXPECT_EQ(PlatLastError(), 21u);
    EXPECT_EQ(PlatChdir("G:\\"), 0);
    EXPECT_EQ(PlatLastError(), 21u);
    EXPECT_EQ(PlatDiskSpace('G', &freeBytes, &total), 0);
    EXPECT_EQ(freeBytes, 0u);
}

TEST_F(EnginePlatTest, ErrnoValuesGetWindowsCodes) {
    struct Case {
        int err;
        uint32_t code;
    } cases[] = {
        {EACCES, 5},         {EPERM, 5},      {EROFS, 19}, {ENOSPC, 112}, {EBUSY, 32}, {EEXIST, 80},
        {ENAMETOOLONG, 206}, {ENOMEDIUM, 21}, {EIO, 1117}, {EMFILE, 4},   {ENOMEM, 8}, {EPROTO, 31},
    };
    // The errno is added to the message because a bare mismatch of codes would not tell which row
    // failed.
    for (const Case &c : cases) EXPECT_EQ(PlatErrnoCode(c.err), c.code) << c.err;
    // A missing file is 2, a missing directory on its way is 3.
    EXPECT_EQ(PlatOpen("E:\\nothing.txt", 0, 0), nullptr);
    EXPECT_EQ(PlatLastError(), 2u);
    EXPECT_EQ(PlatOpen("E:\\nodir\\nothing.txt", 0, 0), nullptr);
    EXPECT_EQ(PlatLastError(), 3u);
    EXPECT_EQ(PlatMkdir("E:\\made"), 1);
    // The name differs only in case, yet it counts as the same directory and gives 80, already
    // exists.
    EXPECT_EQ(PlatMkdir("E:\\MADE"), 0);
    EXPECT_EQ(PlatLastError(), 80u);
}

TEST_F(EnginePlatTest, TextModeWritesCrLfAndReadsAnyLineEnd) {
    PlatFile *out = PlatOpen("E:\\t.txt", 1, 1);
    ASSERT_NE(out, nullptr);
    // The result 1 means success; it is not a character count, since four characters were
    // formatted.
    EXPECT_EQ(PlatPrintf(out, "%s\t%d\n", "A", 1), 1);
    EXPECT_EQ(PlatPutc(out, '\n'), '\n');
    // Whole items are counted, not bytes: one item of 3 bytes gives 1, although the added carriage
    // return makes it 4 bytes in the file.
    EXPECT_EQ(PlatWrite(out, "x\ny", 3, 1), 1u);
    ASSERT_EQ(PlatClose(out), 1);
    EXPECT_EQ(card.read("t.txt"), "A\t1\r\n\r\nx\r\ny");

    // Only the pair CR LF becomes a single line feed. The lone CR between b and c is passed
    // through.
    card.write("in.txt", "a\r\nb\rc\n");
    PlatFile *in = PlatOpen("E:\\IN.TXT", 0, 1);
    ASSERT_NE(in, nullptr);
    std::string got;
    for (int c; (c = PlatGetc(in)) >= 0;) got += static_cast<char>(c);
    EXPECT_EQ(got, "a\nb\rc\n");
    EXPECT_EQ(PlatEof(in), 1);
    PlatClose(in);
}

TEST_F(EnginePlatTest, BinaryReadSeekTellAndPushBack) {
    card.write("b.bin", "0123456789");
    PlatFile *f = PlatOpen("E:\\b.bin", 0, 0);
    ASSERT_NE(f, nullptr);
    char buf[4] = {};
    EXPECT_EQ(PlatRead(f, buf, 2, 2), 2u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(PlatGetc(f), '4');
    PlatUngetc(f, '4');
    // Five bytes were read and one pushed back, so the position is 4. The relative seek counts
    // from there: 4 + 2 = 6.
    EXPECT_EQ(PlatTell(f), 4);
    EXPECT_EQ(PlatSeek(f, 2, 1), 1);
    EXPECT_EQ(PlatGetc(f), '6');
    EXPECT_EQ(PlatSeek(f, 1, 0), 1);
    EXPECT_EQ(PlatGetc(f), '1');
    EXPECT_EQ(PlatSeek(f, 100, 0), 1);  // beyond the end: reads find the end
    EXPECT_EQ(PlatGetc(f), -1);
    EXPECT_EQ(PlatEof(f), 1);
    EXPECT_EQ(PlatSeek(f, 8, 0), 1);
    // Only two of the four bytes are left from position 8, and a partly read item does not count.
    EXPECT_EQ(PlatRead(f, buf, 4, 1), 0u);  // short read at the end
    PlatClose(f);
}

TEST_F(EnginePlatTest, ReadAtLeavesThePositionAndSeekToGoesAnywhereForward) {
    card.write("r.bin", "0123456789");
    PlatFile *f = PlatOpen("E:\\r.bin", 0, 0);
    ASSERT_NE(f, nullptr);
    char buf[4] = {};
    EXPECT_EQ(PlatGetc(f), '0');
    EXPECT_EQ(PlatReadAt(f, buf, 3, 6), 1);
    EXPECT_EQ(std::string(buf, 3), "678");
    EXPECT_EQ(PlatGetc(f), '1');             // the stream did not move
    EXPECT_EQ(PlatReadAt(f, buf, 4, 8), 0);  // only two bytes are left there
    EXPECT_EQ(PlatLastError(), 38u);
    EXPECT_EQ(PlatReadAt(f, buf, 1, uint64_t(1) << 62), 0);
    EXPECT_EQ(PlatSeekTo(f, 9), 1);
    EXPECT_EQ(PlatGetc(f), '9');
    EXPECT_EQ(PlatSeekTo(f, uint64_t(5) << 30), 1);  // beyond 2 GiB and the end: reads find the end
    EXPECT_EQ(PlatGetc(f), -1);
    // The largest 64-bit value does not fit a signed file offset, so it is refused, unlike the 5
    // GiB above.
    EXPECT_EQ(PlatSeekTo(f, ~uint64_t(0)), 0);
    PlatClose(f);
}

// A gathered write puts its runs after what went through the stream, however many runs there
// are and whatever their sizes; it is one write for the fault seam, and a full disk is 112.
TEST_F(EnginePlatTest, GatheredWriteFollowsTheStreamAndFailsWithThePlatformCode) {
    std::string data;
    // The part i / 251 shifts the pattern every 251 bytes. Without it the text would repeat every
    // 26 bytes, and a run written in the wrong place could go unnoticed.
    for (size_t i = 0; i < 300 * 1000; ++i) data += static_cast<char>('a' + (i * 7 + i / 251) % 26);
    std::vector<PlatSpan> spans;
    std::string expected = "head";
    for (size_t at = 0, n = 0; at < data.size(); ++n) {
        // Every fifth run, starting with the first, is empty; the others vary, such as 997 bytes
        // for n = 1 and 1994 for n = 2. The minimum cuts the last run to what is left.
        size_t length = std::min(data.size() - at, n % 5 == 0 ? size_t(0) : (n * 997) % 9000);
        spans.push_back(PlatSpan{data.data() + at, length});
        expected.append(data, at, length);
        at += length;
    }
    ASSERT_GT(spans.size(), 64u);  // more runs than one system call takes
    PlatFile *f = PlatOpen("E:\\g.bin", 1, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(PlatWrite(f, "head", 4, 1), 1u);
    EXPECT_EQ(PlatWriteGather(f, spans.data(), spans.size()), 1);
    EXPECT_EQ(PlatWriteGather(f, nullptr, 0), 1);
    PlatFaultSet(PlatFault::Write, 2, 112);
    // This is the first write the armed fault counts, so the next one fails. Run 0 has length 0,
    // so the call adds no bytes to the file.
    EXPECT_EQ(PlatWriteGather(f, spans.data(), 1), 1);
    expected.append(data, 0, spans[0].length);
    EXPECT_EQ(PlatWriteGather(f, spans.data(), spans.size()), 0);
    EXPECT_EQ(PlatLastError(), 112u);
    PlatFaultClear();
    ASSERT_EQ(PlatClose(f), 1);
    // Comparing the whole file also proves that the failed write left nothing behind. EXPECT_TRUE
    // keeps some 300,000 characters out of a failure message.
    EXPECT_TRUE(card.read("g.bin") == expected);

    // On Linux every write to /dev/full fails for lack of space, which gives a real 112 without
    // the fault seam.
    PlatFile *full = PlatOpen("/dev/full", 1, 0);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(PlatWriteGather(full, spans.data(), spans.size()), 0);
    EXPECT_EQ(PlatLastError(), 112u);
    PlatClose(full);
}

// Files handed to the background sync are opened at once (a missing one is refused there); the
// wait reports the first that failed, once, and a later round starts clean.
TEST_F(EnginePlatTest, BackgroundSyncsReportTheFirstFailureAtTheWait) {
    for (int i = 0; i < 5; ++i) card.write("f" + std::to_string(i), "data");
    EXPECT_EQ(PlatSyncLaterWait(), 1);  // nothing handed over
    for (int i = 0; i < 5; ++i) EXPECT_EQ(PlatSyncPathLater(("E:\\F" + std::to_string(i)).c_str()), 1);
    EXPECT_EQ(PlatSyncLaterWait(), 1);
    EXPECT_EQ(PlatSyncPathLater("E:\\gone"), 0);
    EXPECT_EQ(PlatLastError(), 2u);
    // The injected failure is returned by PlatSyncPathLater itself. Neither this file nor the
    // missing one is queued, so the wait below reports only the device.
    PlatFaultSet(PlatFault::Sync, 1, 1117);
    EXPECT_EQ(PlatSyncPathLater("E:\\f0"), 0);
    EXPECT_EQ(PlatLastError(), 1117u);

    // A device cannot be synced: the thread finds that out, the wait reports it.
    EXPECT_EQ(PlatSyncPathLater("E:\\f1"), 1);
    EXPECT_EQ(PlatSyncPathLater("/dev/null"), 1);
    EXPECT_EQ(PlatSyncPathLater("E:\\f2"), 1);
    // The code 87, invalid parameter, belongs to /dev/null, although a good file was handed over
    // after it. The wait also clears the failure, so the next one returns 1.
    EXPECT_EQ(PlatSyncLaterWait(), 0);
    EXPECT_EQ(PlatLastError(), 87u);
    EXPECT_EQ(PlatSyncLaterWait(), 1);
    EXPECT_EQ(PlatSyncPathLater("E:\\f3"), 1);
    EXPECT_EQ(PlatSyncLaterWait(), 1);
}

TEST_F(EnginePlatTest, SyncByPathOfFilesDirectoriesAndTheFileSystem) {
    std::filesystem::create_directories(card / "d");
    card.write("d/s.bin", "data");
    EXPECT_EQ(PlatSyncPath("E:\\D\\S.BIN"), 1);
    EXPECT_EQ(PlatSyncPath("E:\\d\\"), 1);
    EXPECT_EQ(PlatSyncPath("E:\\d\\gone"), 0);
    EXPECT_EQ(PlatLastError(), 2u);
    EXPECT_EQ(PlatSyncFileSystem("E:\\"), 1);
    PlatFaultSet(PlatFault::Sync, 1, 1117);
    EXPECT_EQ(PlatSyncFileSystem("E:\\"), 0);
    EXPECT_EQ(PlatLastError(), 1117u);
    // With the root itself gone, a path on the card gives 21, no longer the 2 of a single missing
    // file.
    std::filesystem::remove_all(card.path());
    EXPECT_EQ(PlatSyncPath("E:\\d\\s.bin"), 0);
    EXPECT_EQ(PlatLastError(), 21u);  // the card went away
}

TEST_F(EnginePlatTest, FaultSeamFailsTheNthCallOnly) {
    // Counts calls from here: the second open fails with 32, and the third works again without
    // PlatFaultClear.
    PlatFaultSet(PlatFault::Open, 2, 32);
    PlatFile *first = PlatOpen("E:\\a", 1, 0);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(PlatOpen("E:\\b", 1, 0), nullptr);
    EXPECT_EQ(PlatLastError(), 32u);
    PlatFile *third = PlatOpen("E:\\c", 1, 0);
    EXPECT_NE(third, nullptr);
    PlatFaultSet(PlatFault::Sync, 1, 112);
    EXPECT_EQ(PlatSync(first), 0);
    EXPECT_EQ(PlatLastError(), 112u);
    EXPECT_EQ(PlatSync(first), 1);
    PlatClose(first);
    PlatClose(third);
}

TEST_F(EnginePlatTest, FilesAndDirectoriesOnADrive) {
    card.write("Keep.txt", "12345");
    uint32_t size = 0;
    int32_t isDir = 1;
    EXPECT_EQ(PlatStat("E:\\keep.TXT", &size, &isDir), 1);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(isDir, 0);
    EXPECT_EQ(PlatStat("E:\\", &size, &isDir), 1);
    EXPECT_EQ(isDir, 1);
    EXPECT_EQ(PlatRename("E:\\keep.txt", "E:\\moved.txt"), 1);
    EXPECT_EQ(PlatRemove("E:\\MOVED.TXT"), 1);
    EXPECT_EQ(PlatStat("E:\\moved.txt", &size, &isDir), 0);
    // A failed PlatStat sets the size to 0, so no value from an earlier call remains.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(PlatRemove("E:\\moved.txt"), 0);
    EXPECT_EQ(PlatLastError(), 2u);
}

}  // namespace
