// The server side serves its roots only: whatever path a peer sends, nothing outside them is read,
// written, listed or removed.
#include "xfer_harness.h"

using namespace xfertest;

namespace {

TEST(ServerRoots, HostilePathsNeverLeaveTheRoots) {
    Dirs dirs;
    WriteFile(dirs.outside() / "TOPSECRET.TXT", Pattern(77));
    WriteFile(dirs.card() / "MINE.TXT", Pattern(5));
    WriteFile(dirs.local() / "plant.txt", Pattern(9));
    fs::create_directory_symlink(dirs.outside(), dirs.card() / "OUT");
    fs::create_symlink(dirs.outside() / "TOPSECRET.TXT", dirs.card() / "LEAK.TXT");
    LinkPair link(true, dirs.roots());
    ZemkoContext *client = link.client();
    const std::string outsideLinux = (dirs.outside() / "TOPSECRET.TXT").string();
    std::string outsideBackslash = outsideLinux;
    for (char &c : outsideBackslash)
        if (c == '/')
            c = '\\';

    // Each path names the secret file; `dir` the directory it would be in.
    struct Case {
        std::string path;
        std::string dir;
    } cases[] = {
        {"..\\..\\etc\\passwd", "..\\..\\etc"},
        {"..\\outside\\TOPSECRET.TXT", "..\\outside"},
        {"C:\\..\\outside\\TOPSECRET.TXT", "C:\\..\\outside"},
        {"\\..\\outside\\TOPSECRET.TXT", "\\..\\outside"},
        {"B:..\\..\\outside\\TOPSECRET.TXT", "B:..\\..\\outside"},
        {outsideLinux, dirs.outside().string()},
        {outsideBackslash, outsideBackslash.substr(0, outsideBackslash.find_last_of('\\'))},
        {"OUT\\TOPSECRET.TXT", "OUT"},
        {"out/topsecret.txt", "out"},
        {"LEAK.TXT", "LEAK.TXT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string got = (dirs.local() / "got.txt").string();
        EXPECT_EQ(ZemkoGet(client, c.path.c_str(), 0, nullptr, got.c_str()), ZemkoErrFailed);
        EXPECT_FALSE(fs::exists(got));
        uint32_t size = 0;
        EXPECT_NE(ZemkoGetFileSize(client, &size, c.path.c_str()), 0);
        EXPECT_EQ(size, 0u);
        char *listing = nullptr;
        for (int format : {'S', 'L'}) {
            for (const std::string &where : {c.dir, c.dir + "\\*.*", c.path}) {
                ZemkoListDir(client, format, where.c_str(), &listing);
                EXPECT_EQ(std::string(listing ? listing : "").find("TOPSECRET"), std::string::npos) << where;
            }
        }
        ZemkoFreeBuffer(nullptr, &listing);
        EXPECT_NE(ZemkoRemoveFile(client, c.path.c_str()), 0);
        EXPECT_NE(ZemkoCopyFile(client, c.path.c_str(), "C:\\COPY.TXT"), 0);
        EXPECT_FALSE(fs::exists(dirs.card() / "COPY.TXT"));

        // The same places as destinations.
        std::string planted =
            c.path.substr(0, c.path.size() - std::string("TOPSECRET.TXT").size()) + "PLANT.TXT";
        if (c.path.size() < 13)
            planted = c.path;
        ZemkoSend(client, (dirs.local() / "plant.txt").c_str(), 0, nullptr, planted.c_str());
        ZemkoCopyFile(client, "C:\\MINE.TXT", planted.c_str());
        ZemkoMoveFile(client, "C:\\MINE.TXT", planted.c_str());
        ZemkoMkDir(client, (c.dir + "\\NEWDIR").c_str());
        ZemkoRemoveDir(client, c.dir.c_str());
        if (ZemkoCd(client, c.dir.c_str()) == 0) {
            char pwd[300];
            ASSERT_EQ(ZemkoPwd(client, pwd), 0);
            EXPECT_EQ(std::string(pwd).find("outside"), std::string::npos) << pwd;
            ZemkoCd(client, "C:\\");
        }
        // Moving the file back keeps the next case meaningful.
        if (!fs::exists(dirs.card() / "MINE.TXT")) {
            for (const auto &entry : fs::recursive_directory_iterator(dirs.card()))
                if (entry.path().filename() == "PLANT.TXT" && !fs::is_symlink(entry.path().parent_path()))
                    fs::rename(entry.path(), dirs.card() / "MINE.TXT");
        }
    }
    // The outside directory holds its one file, untouched; the root of the temporary tree holds
    // only the four directories.
    ASSERT_EQ(std::distance(fs::directory_iterator(dirs.outside()), fs::directory_iterator()), 1);
    EXPECT_EQ(ReadFile(dirs.outside() / "TOPSECRET.TXT"), Pattern(77));
    EXPECT_EQ(std::distance(fs::directory_iterator(dirs.card().parent_path()), fs::directory_iterator()), 4);
    EXPECT_TRUE(fs::is_symlink(dirs.card() / "LEAK.TXT"));
    // The same requests inside the roots do work.
    EXPECT_EQ(ZemkoGet(client, "..\\MINE.TXT", 0, nullptr, (dirs.local() / "mine.txt").c_str()),
              ZemkoXferDone);
    EXPECT_EQ(ReadFile(dirs.local() / "mine.txt"), Pattern(5));
}

// The server keeps its current directory in the context: the process's stays as it was.
TEST(ServerRoots, CurrentDirectoryBelongsToTheContext) {
    Dirs dirs;
    fs::create_directories(dirs.card() / "WORK");
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    LinkPair link(false, dirs.roots());
    ASSERT_EQ(ZemkoCd(link.client(), "work"), 0);
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
    EXPECT_STREQ(link.server()->roots.cwd, "C:\\WORK");
}

TEST(ServerRoots, ServeRootsChecksItsArguments) {
    Dirs dirs;
    linktest::Block block;
    char why[128];
    EXPECT_EQ(ZemkoServeRoots(block.ctx(), dirs.roots().c_str(), why, sizeof why), ZemkoErrNotInit);
    LinkPair link(true, dirs.roots());
    EXPECT_EQ(ZemkoServeRoots(link.server(), "C=/no/such/dir", why, sizeof why), ZemkoErrBadParam);
    EXPECT_NE(std::string(why).find("/no/such/dir"), std::string::npos);
    EXPECT_EQ(ZemkoServeRoots(link.server(), "Q", nullptr, 0), ZemkoErrBadParam);
    char *drives = nullptr;
    ASSERT_EQ(ZemkoListDrives(link.client(), &drives), 0);  // the earlier roots are still served
    EXPECT_STREQ(drives, "C:[CARD] B:[MAIN]");
    ZemkoFreeBuffer(nullptr, &drives);
}

}  // namespace

namespace {

// With the session kept, the peer's exit command only resets the server: it serves the next
// session from its first drive's root.
TEST(ServerSession, KeptSessionServesTheNextPeer) {
    Dirs dirs;
    fs::create_directories(dirs.card() / "WORK");
    LinkPair link(true, dirs.roots());
    EXPECT_EQ(ZemkoDisableRemoteEx(link.server(), 1), 1);
    ASSERT_EQ(ZemkoCd(link.client(), "work"), 0);
    linktest::Recorder::Get().Clear();
    ASSERT_EQ(ZemkoExit(link.client(), 1), 0);
    // Two session-ended notes: the client's own and the server's reset.
    for (int i = 0; i < 300 && linktest::Recorder::Get().Count(ZemkoOutSessionEnded) < 2; ++i) usleep(10000);
    EXPECT_EQ(linktest::Recorder::Get().Count(ZemkoOutSessionEnded), 2);
    ASSERT_EQ(ZemkoInit(link.client(), 2, -1, 1000, nullptr, 0), 0);
    char pwd[300];
    ASSERT_EQ(ZemkoPwd(link.client(), pwd), 0);
    EXPECT_STREQ(pwd, "C:\\>");
    char *drives = nullptr;
    ASSERT_EQ(ZemkoListDrives(link.client(), &drives), 0);  // the roots stay
    EXPECT_STREQ(drives, "C:[CARD] B:[MAIN]");
    ZemkoFreeBuffer(nullptr, &drives);
}

// A killed transfer leaves its hidden temporary file beside the name it was for. Removing that
// file takes the leftover along, and a directory that holds nothing but leftovers can be removed.
TEST(ServerRemoval, TakesTheLeftoversOfKilledTransfersAlong) {
    Dirs dirs;
    fs::create_directories(dirs.card() / "APPS");
    fs::create_directories(dirs.card() / "EMPTY");
    fs::create_directories(dirs.card() / "KEPT");
    WriteFile(dirs.card() / "APPS" / "TOOL.EXE", Pattern(3));
    WriteFile(dirs.card() / "APPS" / ".~TOOL.EXE.0123abcd.zemko-part", Pattern(2));
    WriteFile(dirs.card() / "APPS" / ".~OTHER.EXE.0123abcd.zemko-part", Pattern(2));
    WriteFile(dirs.card() / "EMPTY" / ".~GONE.DAT.89abcdef.zemko-part", Pattern(2));
    WriteFile(dirs.card() / "KEPT" / "REAL.DAT", Pattern(2));
    WriteFile(dirs.card() / "KEPT" / ".~GONE.DAT.89abcdef.zemko-part", Pattern(2));
    LinkPair link(true, dirs.roots());

    EXPECT_EQ(ZemkoRemoveFile(link.client(), "APPS\\TOOL.EXE"), 0);
    EXPECT_FALSE(fs::exists(dirs.card() / "APPS" / ".~TOOL.EXE.0123abcd.zemko-part"));
    EXPECT_TRUE(fs::exists(dirs.card() / "APPS" / ".~OTHER.EXE.0123abcd.zemko-part"));  // another name's

    EXPECT_EQ(ZemkoRemoveDir(link.client(), "EMPTY"), 0);
    EXPECT_FALSE(fs::exists(dirs.card() / "EMPTY"));

    EXPECT_NE(ZemkoRemoveDir(link.client(), "KEPT"), 0);  // not empty: nothing in it goes
    EXPECT_TRUE(fs::exists(dirs.card() / "KEPT" / "REAL.DAT"));
    EXPECT_TRUE(fs::exists(dirs.card() / "KEPT" / ".~GONE.DAT.89abcdef.zemko-part"));
}

}  // namespace

namespace {

// Commands sent byte for byte, and the reply texts the server gives its own status callback.
TEST(ServerReplies, TextsOfTheFileCommands) {
    Dirs dirs;
    fs::create_directories(dirs.card() / "APPS");
    WriteFile(dirs.card() / "APPS" / "TOOL.EXE", Pattern(3));
    linktest::Pty pty;
    linktest::PortMap map("COM6=" + pty.path());
    linktest::Block block;
    ASSERT_EQ(ZemkoInit(block.ctx(), 6, -1, 1000, linktest::Recorder::Callback, linktest::kAllTexts), 0);
    char why[128];
    ASSERT_EQ(ZemkoServeRoots(block.ctx(), (dirs.roots() + ";free=4242").c_str(), why, sizeof why), 0) << why;
    struct Case {
        std::string command;
        int32_t kind;
        std::string text;
    } cases[] = {
        {"\x1b"
         "FSC:!",
         ZemkoOutReply, "C: Free space: 4242"},
        {"\x1b"
         "FS!",
         ZemkoOutReply, " Free space: 4242"},
        {"\x1b"
         "FSCC!",
         ZemkoOutReply, "Invalid argument"},
        {"\x1b"
         "FS1!",
         ZemkoOutReply, "Invalid argument"},
        {"\x1b"
         "MDapps!",
         ZemkoOutReply, "Access denied."},
        {"\x1b"
         "MDnew!",
         ZemkoOutReply, "Directory made"},
        {"\x1b"
         "RDnew!",
         ZemkoOutReply, "Directory removed"},
        {"\x1b"
         "RFnone.txt!",
         ZemkoOutReply, "File not found."},
        {"\x1b"
         "RFnodir\\x.txt!",
         ZemkoOutReply, "Path not found."},
        {"\x1b"
         "CDnowhere!",
         ZemkoOutReply, "Path not found."},
        {"\x1b"
         "CPapps\\tool.exe!tool2.exe!",
         ZemkoOutReply, "File copied"},
        {"\x1b"
         "MVtool2.exe!tool3.exe!",
         ZemkoOutReply, "File renamed"},
        {"\x1b"
         "RFtool3.exe!",
         ZemkoOutReply, "File removed"},
        {"\x1b"
         "LSapps!",
         ZemkoOutReply, "Directory of C:\\"},
        {"\x1b"
         "LSapps\\!",
         ZemkoOutReply, "Directory of C:\\APPS"},
        {"\x1b"
         "AD",
         ZemkoOutReply, "CARD"},
        {std::string("\x1b"
                     "RE"
                     "A remark, 100%s\0",
                     19),
         ZemkoOutSession, "A remark, 100%s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command.substr(1));
        linktest::Recorder::Get().Clear();
        pty.Write(c.command);
        EXPECT_TRUE(linktest::Recorder::Get().WaitFor(c.kind, c.text, 2000));
    }
    EXPECT_FALSE(fs::exists(dirs.card() / "tool3.exe"));
    EXPECT_TRUE(fs::exists(dirs.card() / "APPS" / "TOOL.EXE"));
    EXPECT_TRUE(pty.Drain(50).empty());  // without echoback and ACK/NAK the server answers nothing
}

}  // namespace
