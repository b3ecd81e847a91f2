// remote_test.cpp - the engine's remote target against the link library's own server side, which
// stands in for the handheld on a pseudo-terminal mapped as a COM port. Everything goes through
// the engine's exports, as the application uses them.
#include "package_writer.h"
#include "remote_handheld.h"
#include "temp_dir.h"

#include <corinstl.h>
#include <zemko.h>

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using quillotest::TempDir;

namespace fs = std::filesystem;

namespace {

using namespace remote_test;

constexpr uint32_t kConnectionLost = 0x60000000u | 1017;

uint32_t EngineError(uint32_t number) {
    return 0x60000000u | number;
}

// ---------------------------------------------------------------------------------------------
// An engine session that records what reaches the application's callbacks.

struct Note {
    bool error;
    uint32_t number;  // status or engine error number (0 for a platform error)
    std::string text1;
    std::string text2;
};

class Session {
  public:
    static Session *active;
    bool opened = false;
    std::vector<Note> notes;
    std::function<void(const Note &)> onStatus;

    CiResult open(int32_t robustOff, const TempDir &temp) {
        active = this;
        std::string tempDir = temp.path() + "/";
        opened = true;
        return CiInit(0, robustOff, tempDir.c_str(), nullptr, OnError, 0, OnStatus, 0);
    }
    ~Session() {
        if (opened)
            CiExit(1);
        active = nullptr;
    }
    std::vector<uint32_t> errors() const {
        std::vector<uint32_t> out;
        for (const Note &n : notes)
            if (n.error)
                out.push_back(n.number);
        return out;
    }
    std::vector<Note> statuses(uint32_t number) const {
        std::vector<Note> out;
        for (const Note &n : notes)
            if (!n.error && n.number == number)
                out.push_back(n);
        return out;
    }
    bool hasError(uint32_t number) const {
        auto e = errors();
        return std::find(e.begin(), e.end(), number) != e.end();
    }

  private:
    static void OnStatus(uintptr_t) {
        uint32_t number = 0;
        const char *t1 = nullptr, *t2 = nullptr, *module = nullptr;
        int32_t line = 0;
        CiGetStatDetail(&number, &t1, &t2, &module, &line);
        Note note{false, number, t1 ? t1 : "", t2 ? t2 : ""};
        active->notes.push_back(note);
        if (active->onStatus)
            active->onStatus(note);
    }
    static void OnError(uintptr_t) {
        uint32_t number = 0, platform = 0, status = 0;
        const char *t1 = nullptr, *t2 = nullptr, *module = nullptr;
        int32_t line = 0;
        CiGetRcntErrDetail(&number, &platform, &status, &t1, &t2, &module, &line);
        active->notes.push_back({true, number, t1 ? t1 : "", t2 ? t2 : ""});
    }
};
Session *Session::active = nullptr;

// ---------------------------------------------------------------------------------------------
// Package files and what ends up on a target.

using Item = quillotest::PackageItem;

std::string Bytes(size_t size, char seed) {
    std::string out(size, 0);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7 + (i >> 8));
    return out;
}

// Every entry below `root`, by upper-cased relative path: a file's bytes, or "<dir>". Letter case
// is not compared: the targets are case-insensitive file systems.
std::map<std::string, std::string> Snapshot(const std::string &root) {
    std::map<std::string, std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).string();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        if (entry.is_directory()) {
            out[name] = "<dir>";
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            out[name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

// Package handles of the pool, installed or linked.
std::vector<PackageHandle> Packages(bool installed) {
    std::vector<PackageHandle> out;
    PackageHandle cursor = nullptr;
    while (CiPkgEnum(installed ? 1 : 0, installed ? 0 : 1, 1, 1, &cursor) == 0 && cursor)
        out.push_back(cursor);
    return out;
}

struct Installed {
    std::string title;
    bool partial;
};
std::vector<Installed> InstalledPackages() {
    std::vector<Installed> out;
    for (PackageHandle p : Packages(true)) {
        const char *title = nullptr;
        int32_t partial = 0;
        CiPkgGetInfo(p, &title, nullptr, nullptr, nullptr, &partial, nullptr, nullptr, nullptr, nullptr);
        out.push_back({title ? title : "", partial != 0});
    }
    return out;
}

// Links the package files, includes them, and includes or excludes the installed packages by title.
CiResult Update(const std::vector<std::string> &packageFiles, const std::vector<std::string> &remove) {
    for (const std::string &file : packageFiles) {
        PackageHandle handle = nullptr;
        CiResult r = CiPkgLink(file.c_str(), &handle);
        if (r != 0)
            return r;
        CiPkgInclude(handle, 1);
    }
    for (PackageHandle p : Packages(true)) {
        const char *title = nullptr;
        CiPkgGetInfo(p, &title, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        bool drop = std::find(remove.begin(), remove.end(), std::string(title)) != remove.end();
        CiPkgInclude(p, drop ? 0 : 1);
    }
    CiResult result = CiTrgUpdate();
    CiPkgUnlink(nullptr);
    return result;
}

// Waits, bounded, for a count that another thread raises.
bool WaitFor(const std::function<bool()> &done) {
    for (int i = 0; i < 500; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Fixture: a handheld with main memory B and card C, and a package directory.

class RemoteTest : public ::testing::TestWithParam<int32_t> {
  protected:
    TempDir temp;
    TempDir mainMemory;
    TempDir card;
    TempDir packages;
    Session session;

    int32_t robustOff() const { return GetParam(); }
    std::string roots(const std::string &extra = "") const {
        return "B=" + mainMemory.path() + ";C=" + card.path() + extra;
    }
    void open() { ASSERT_EQ(session.open(robustOff(), temp), 0u); }
    std::string package(const std::string &name, const std::string &title, const std::vector<Item> &items) {
        std::string path = packages / name;
        std::string error;
        EXPECT_TRUE(quillotest::WritePackage(path, title, items, &error)) << error;
        return path;
    }
};

std::string ModeName(const ::testing::TestParamInfo<int32_t> &info) {
    return info.param ? "plain" : "robust";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

using RemoteLink = RemoteTest;

TEST_P(RemoteLink, ListsThePortLinksAndSelectsDrives) {
    EmulatedHandheld handheld(roots());
    ASSERT_TRUE(handheld.start());
    open();

    // The handheld's port; the emulator's own end of the cable is a port that opens as well.
    const char *list = nullptr;
    ASSERT_EQ(CiTrgList(1, 0, &list, 0), 0u);
    EXPECT_NE(strchr(list, '2'), nullptr) << list;
    EXPECT_EQ(strspn(list, "29"), strlen(list)) << list;

    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    auto connect = session.statuses(3032);
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(connect[0].text1, "COM2");
    EXPECT_EQ(connect[0].text2, "0");
    EXPECT_EQ(session.statuses(4070).size(), 1u);  // the default drive was asked for

    char id = 0;
    ASSERT_EQ(CiTrgGetInfo(&id, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(id, 'B');

    ASSERT_EQ(CiTrgList(1, 1, &list, 0), 0u);
    EXPECT_STREQ(list, "BC");
    EXPECT_EQ(CiTrgList(1, 0, &list, 0), EngineError(1035));

    // The same handheld again, on its card: the link stays open and only the drive changes.
    ASSERT_EQ(CiTrgLink('2', 'c', 0, 0, 0), 0u);
    ASSERT_EQ(CiTrgGetInfo(&id, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(id, 'C');

    ASSERT_EQ(CiTrgUnlink(1), 0u);
    ASSERT_EQ(CiTrgLink('2', 'b', 0, 0, 0), 0u);
    ASSERT_EQ(CiTrgGetInfo(&id, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(id, 'B');
    EXPECT_EQ(CiTrgUnlink(1), 0u);
}

// The handheld ends the session by itself: the engine's next call stops with 2029, the one after
// it starts clean; in both modes (the exit command may come in a robust packet).
using RemoteSessionEnd = RemoteTest;

TEST_P(RemoteSessionEnd, SessionEndedByTheHandheldStopsTheNextCall) {
    std::string eta = package("h.tpk", "Eta", {{"ETA.APP", "1.0", "eta"}});
    EmulatedHandheld handheld(roots());
    ASSERT_TRUE(handheld.start());
    open();
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    PackageHandle h = nullptr;
    ASSERT_EQ(CiPkgLink(eta.c_str(), &h), 0u);

    ASSERT_TRUE(handheld.endSession());
    // The exit command reaches the engine's reader thread; the first call to look at the stop
    // code after that fails.
    ASSERT_TRUE(WaitFor([&] { return CiPkgSetData(h, 1) == EngineError(2029); }));
    EXPECT_EQ(CiPkgSetData(h, 2), 0u);
    EXPECT_EQ(CiTrgUnlink(1), 0u);
}

// Linking a card drive while the handheld is linked leaves the handheld in one call: the end of
// the session that the engine itself asks for does not stop the call.
TEST_P(RemoteLink, SwitchesFromTheHandheldToACardDrive) {
    TempDir localCard;
    setenv("QUILLO_DRIVES", ("E=" + localCard.path()).c_str(), 1);
    EmulatedHandheld handheld(roots());
    ASSERT_TRUE(handheld.start());
    open();
    serverSessionEnds = 0;
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    EXPECT_EQ(CiTrgLink('E', 0, 0, 0, 0), 0u);
    char id = 0;
    ASSERT_EQ(CiTrgGetInfo(&id, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(id, 'E');
    EXPECT_TRUE(WaitFor([] { return serverSessionEnds.load() == 1; }));  // told the handheld
    EXPECT_EQ(CiTrgUnlink(1), 0u);
    unsetenv("QUILLO_DRIVES");
}

TEST_P(RemoteLink, UnlinkTellsTheHandheldOnlyWhenLeavingForGood) {
    EmulatedHandheld handheld(roots());
    ASSERT_TRUE(handheld.start());
    open();
    serverSessionEnds = 0;

    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    ASSERT_EQ(CiTrgUnlink(1), 0u);  // only closes the port
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    ASSERT_EQ(CiTrgUnlink(0), 0u);  // sends the exit command
    // Commands arrive in order: once the second unlink's exit is served, a first one would have been.
    ASSERT_TRUE(WaitFor([] { return serverSessionEnds.load() >= 1; }));
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    ASSERT_EQ(CiTrgUnlink(1), 0u);
    EXPECT_EQ(serverSessionEnds.load(), 1);
}

using RemoteUpdate = RemoteTest;

// The same install, upgrade by version and removal on a card in the PC's drive and on the
// handheld's main memory leave the same files and the same table.
TEST_P(RemoteUpdate, EndsLikeTheCardDrive) {
    std::string v1 = package("a1.tpk", "Alpha",
                             {{"APPS\\ALPHA.APP", "1.0", Bytes(3000, 1)},
                              {"APPS\\DATA\\ALPHA.DAT", "1.0", Bytes(20000, 2)},
                              {"ALPHA.INI", "1.0", "[alpha]\r\n"}});
    std::string v2 = package("a2.tpk", "Alpha",
                             {{"APPS\\ALPHA.APP", "1.1", Bytes(3500, 3)},
                              {"APPS\\DATA\\ALPHA.DAT", "1.0", Bytes(20000, 2)},
                              {"ALPHA.INI", "1.0", "[alpha]\r\n"}});
    std::string beta = package(
        "b.tpk", "Beta", {{"APPS\\BETA.APP", "2.0", Bytes(1500, 4)}, {"ALPHA.INI", "1.0", "[alpha]\r\n"}});

    // Titles of what the table lists afterwards, read back by linking again; partial ones marked.
    auto run = [&](char target, std::vector<std::string> &titles) {
        ASSERT_EQ(CiTrgLink(target, 0, 0, 0, 0), 0u);
        session.notes.clear();  // a first link finds no table (2030)
        ASSERT_EQ(Update({v1, beta}, {}), 0u);
        ASSERT_EQ(Update({v2}, {}), 0u);
        ASSERT_EQ(Update({}, {"Beta"}), 0u);
        ASSERT_EQ(CiTrgUnlink(1), 0u);
        ASSERT_EQ(CiTrgLink(target, 0, 0, 0, 0), 0u);
        for (const Installed &p : InstalledPackages())
            titles.push_back(p.title + (p.partial ? " <partial>" : ""));
        ASSERT_EQ(CiTrgUnlink(1), 0u);
    };

    TempDir localCard;
    setenv("QUILLO_DRIVES", ("E=" + localCard.path()).c_str(), 1);
    EmulatedHandheld handheld(roots());
    ASSERT_TRUE(handheld.start());
    open();

    std::vector<std::string> onCard, onHandheld;
    run('E', onCard);
    EXPECT_TRUE(session.errors().empty());
    run('2', onHandheld);
    EXPECT_TRUE(session.errors().empty());
    EXPECT_EQ(onHandheld, onCard);
    // Beta's file that Alpha shares is still there, so Beta stays listed as partial.
    EXPECT_EQ(onCard, (std::vector<std::string>{"Beta <partial>", "Alpha"}));
    auto expected = Snapshot(localCard.path());
    EXPECT_EQ(expected.count("APPS/ALPHA.APP"), 1u);
    EXPECT_EQ(expected.count("APPS/BETA.APP"), 0u);
    EXPECT_EQ(Snapshot(mainMemory.path()), expected);
    EXPECT_EQ(session.statuses(3086).empty(), false);  // the table went to the handheld
    EXPECT_FALSE(session.statuses(3070).empty());      // items were uploaded with progress
    unsetenv("QUILLO_DRIVES");
}

// Transfers are reported by the names the application knows: an item by its path on the
// handheld, the table as INSTALL.ITL both ways, with at most one continues report a kilobyte.
TEST_P(RemoteUpdate, ReportsTransfersByTheirNames) {
    std::string theta = package("t.tpk", "Theta", {{"APPS\\THETA.APP", "1.0", Bytes(5000, 11)}});
    EmulatedHandheld handheld(roots());
    ASSERT_TRUE(handheld.start());
    open();
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    session.notes.clear();
    ASSERT_EQ(Update({theta}, {}), 0u);

    std::vector<Note> item;
    for (const Note &n : session.notes)
        if (!n.error && n.number >= 3070 && n.number <= 3073 && n.text1 == "\\apps\\theta.app")
            item.push_back(n);
    ASSERT_GE(item.size(), 2u);
    EXPECT_EQ(item.front().number, 3070u);
    EXPECT_EQ(item.front().text2, "5000");
    EXPECT_EQ(item.back().number, 3072u);
    EXPECT_EQ(item.back().text2, "5000");
    long remaining = 5000;
    for (size_t i = 1; i + 1 < item.size(); ++i) {
        EXPECT_EQ(item[i].number, 3071u);
        EXPECT_LE(std::stol(item[i].text2), remaining - 1024);  // a kilobyte at least since the last
        remaining = std::stol(item[i].text2);
    }
    bool tableSent = false;
    for (const Note &n : session.statuses(3072)) tableSent = tableSent || n.text1 == "INSTALL.ITL";
    EXPECT_TRUE(tableSent);

    ASSERT_EQ(CiTrgUnlink(1), 0u);
    session.notes.clear();
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    auto fetched = session.statuses(3076);
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].text1, "INSTALL.ITL");
    auto located = session.statuses(4069);
    ASSERT_EQ(located.size(), 1u);
    EXPECT_EQ(located[0].text1, "INSTALL.ITL");
    EXPECT_NE(located[0].text2.find("INSTALL.TMP"), std::string::npos);
    EXPECT_EQ(CiTrgUnlink(1), 0u);
}

// The emulator goes away in the middle of an item: the update ends with the lost connection; once
// the emulator is back the table marks the package partial, and installing again completes it.
TEST_P(RemoteUpdate, SurvivesTheEmulatorStoppingMidInstall) {
    std::vector<Item> items = {{"APPS\\GAMMA.APP", "1.0", Bytes(2000, 5)},
                               {"APPS\\GAMMA.DAT", "1.0", Bytes(40000, 6)},
                               {"GAMMA.INI", "1.0", "[gamma]\r\n"}};
    std::string gamma = package("g.tpk", "Gamma", items);

    auto handheld = std::make_unique<EmulatedHandheld>(roots());
    ASSERT_TRUE(handheld->start());
    open();
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    session.onStatus = [&](const Note &note) {
        if (note.number == 3071 && note.text1.find("gamma.dat") != std::string::npos)
            handheld->unplug();
    };
    EXPECT_EQ(Update({gamma}, {}), kConnectionLost);
    session.onStatus = nullptr;

    handheld.reset();
    handheld = std::make_unique<EmulatedHandheld>(roots());
    ASSERT_TRUE(handheld->start());
    CiTrgUnlink(1);  // the old port is dead; this only closes it
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    auto installed = InstalledPackages();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].title, "Gamma");
    EXPECT_TRUE(installed[0].partial);
    EXPECT_FALSE(fs::exists(mainMemory / "APPS/GAMMA.DAT"));

    ASSERT_EQ(Update({gamma}, {}), 0u);
    installed = InstalledPackages();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_FALSE(installed[0].partial);
    auto files = Snapshot(mainMemory.path());
    EXPECT_EQ(files["APPS/GAMMA.DAT"], items[1].data);
    EXPECT_EQ(files["APPS/GAMMA.APP"], items[0].data);
    EXPECT_EQ(CiTrgUnlink(1), 0u);
}

// The line breaks while the handheld is linked and idle: the reader thread must not keep the dead
// port to itself, so the update's first failure is the lost connection, not a busy port.
TEST_P(RemoteUpdate, LineBrokenBeforeTheUpdateReportsTheLostConnection) {
    std::string alpha = package("a.tpk", "Alpha", {{"APPS\\ALPHA.APP", "1.0", "alpha"}});
    EmulatedHandheld handheld(roots());
    ASSERT_TRUE(handheld.start());
    open();
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    handheld.unplug();
    session.notes.clear();
    EXPECT_EQ(Update({alpha}, {}), kConnectionLost);
    auto errors = session.errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), 1017u);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), 2017u), 0);
    CiTrgUnlink(1);
}

// Cancel during an item: the update ends as aborted, and the table lists the new package as
// partial.
TEST_P(RemoteUpdate, AbortDuringAnItemLeavesThePackagePartial) {
    std::string epsilon = package("e.tpk", "Epsilon",
                                  {{"EPS.APP", "1.0", Bytes(1000, 9)}, {"EPS.DAT", "1.0", Bytes(30000, 10)}});
    EmulatedHandheld handheld(roots());
    ASSERT_TRUE(handheld.start());
    open();
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    session.onStatus = [](const Note &note) {
        if (note.number == 3071 && note.text1.find("eps.dat") != std::string::npos)
            CiAbort();
    };
    EXPECT_EQ(Update({epsilon}, {}), EngineError(2029));
    session.onStatus = nullptr;

    ASSERT_EQ(CiTrgUnlink(1), 0u);
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    auto installed = InstalledPackages();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_TRUE(installed[0].partial);
    auto files = Snapshot(mainMemory.path());
    EXPECT_EQ(files.count("EPS.DAT"), 0u);
    EXPECT_EQ(files.count("EPS.APP"), 1u);
    EXPECT_EQ(CiTrgUnlink(1), 0u);
}

// Cancel while the table travels does not cut the table: the update stops after it, and the
// table on the handheld reads back whole.
TEST_P(RemoteUpdate, AbortWhileTheTableTravelsKeepsTheTableWhole) {
    std::string kappa = package("k.tpk", "Kappa", {{"KAPPA.APP", "1.0", "kappa"}});
    EmulatedHandheld handheld(roots());
    ASSERT_TRUE(handheld.start());
    open();
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    session.onStatus = [](const Note &note) {
        if (note.number == 3070 && note.text1 == "INSTALL.ITL")
            CiAbort();
    };
    EXPECT_EQ(Update({kappa}, {}), EngineError(2029));
    session.onStatus = nullptr;
    EXPECT_FALSE(session.statuses(3072).empty());  // the table arrived
    EXPECT_TRUE(session.statuses(3050).empty());   // nothing after it

    ASSERT_EQ(CiTrgUnlink(1), 0u);
    session.notes.clear();
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    EXPECT_TRUE(session.errors().empty());
    auto installed = InstalledPackages();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_TRUE(installed[0].partial);
    EXPECT_EQ(CiTrgUnlink(1), 0u);
}

// Failures of single items: a full handheld, a file where a directory must be made. Each fails its
// item with its own error followed by 2032, and the update goes on.
TEST_P(RemoteUpdate, ReportsAFullHandheldAndAFileInTheWay) {
    std::string big = package("big.tpk", "Big", {{"BIG.DAT", "1.0", Bytes(30000, 7)}});
    std::string blocked = package("blk.tpk", "Blocked",
                                  {{"TOOLS\\SUB\\X.APP", "1.0", Bytes(100, 8)}, {"OK.TXT", "1.0", "fine"}});
    std::ofstream(mainMemory / "TOOLS") << "not a directory";

    EmulatedHandheld handheld(roots(";free=20000"));
    ASSERT_TRUE(handheld.start());
    open();
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    // The handheld's own figure, and what the planned update would leave of it.
    PackageHandle linked = nullptr;
    ASSERT_EQ(CiPkgLink(big.c_str(), &linked), 0u);
    ASSERT_EQ(CiPkgInclude(linked, 1), 0u);
    uint32_t free = 0;
    int32_t freeAfter = 0, required = 0;
    ASSERT_EQ(CiTrgGetInfo(nullptr, &free, &freeAfter, &required), 0u);
    EXPECT_EQ(free, 20000u);
    EXPECT_EQ(required, 30000);
    EXPECT_EQ(freeAfter, -10000);
    CiPkgUnlink(nullptr);

    ASSERT_EQ(Update({big}, {}), 0u);
    auto errors = session.errors();
    auto full = std::find(errors.begin(), errors.end(), 1024u);
    ASSERT_NE(full, errors.end());
    ASSERT_NE(std::find(full, errors.end(), 2032u), errors.end());
    EXPECT_FALSE(fs::exists(mainMemory / "BIG.DAT"));

    session.notes.clear();
    ASSERT_EQ(Update({blocked}, {}), 0u);
    auto inTheWay = std::find_if(session.notes.begin(), session.notes.end(),
                                 [](const Note &n) { return n.error && n.number == 1036; });
    ASSERT_NE(inTheWay, session.notes.end());
    EXPECT_EQ(inTheWay->text1, "TOOLS");
    EXPECT_TRUE(session.hasError(2032));
    EXPECT_TRUE(fs::exists(mainMemory / "ok.txt") || fs::exists(mainMemory / "OK.TXT"));
    EXPECT_EQ(CiTrgUnlink(1), 0u);
}

// A table that cannot be written to the handheld ends the update: the application hears 1038
// first, then the link's own error becomes the call's.
TEST_P(RemoteUpdate, TableThatCannotBeSentEndsTheUpdate) {
    std::string zeta = package("z.tpk", "Zeta", {{"ZETA.APP", "1.0", "zeta"}});
    EmulatedHandheld handheld(roots(";free=10"));
    ASSERT_TRUE(handheld.start());
    open();
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    session.notes.clear();
    CiResult result = Update({zeta}, {});
    EXPECT_NE(result, 0u);
    EXPECT_NE(result, EngineError(1038));
    auto errors = session.errors();
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[0], 1038u);
    EXPECT_EQ(0x60000000u | errors[1], result);
    EXPECT_EQ(Snapshot(mainMemory.path()).count("ZETA.APP"), 0u);  // nothing sent before the table
    EXPECT_EQ(CiTrgUnlink(1), 0u);
}

// Files at the root of the card are found there: installing the same package again sends
// nothing.
TEST_P(RemoteUpdate, SameVersionsAgainOnTheCardSendNothing) {
    std::string iota =
        package("i.tpk", "Iota", {{"IOTA.APP", "1.0", "iota"}, {"APPS\\IOTA.DAT", "1.0", "data"}});
    EmulatedHandheld handheld(roots());
    ASSERT_TRUE(handheld.start());
    open();
    ASSERT_EQ(CiTrgLink('2', 'C', 0, 0, 0), 0u);
    ASSERT_EQ(Update({iota}, {}), 0u);
    EXPECT_EQ(session.statuses(3050).size(), 2u);
    auto files = Snapshot(card.path());
    EXPECT_EQ(files["IOTA.APP"], "iota");
    EXPECT_EQ(files["APPS/IOTA.DAT"], "data");

    session.notes.clear();
    ASSERT_EQ(Update({iota}, {}), 0u);
    EXPECT_TRUE(session.statuses(3050).empty());
    for (const Note &n : session.statuses(3070)) EXPECT_EQ(n.text1, "INSTALL.ITL");  // only the table travels
    EXPECT_TRUE(session.errors().empty());
    EXPECT_EQ(CiTrgUnlink(1), 0u);
}

// Removing a package whose file has gone from the handheld is no failure.
// A removal takes the directories it emptied along, walking up, and leaves the rest.
TEST_P(RemoteUpdate, RemovalRemovesTheDirectoriesItEmptied) {
    std::string chess =
        package("c.tpk", "Chess",
                {{"APPS\\CHESS\\CHESS.APP", "1.0", "chess"}, {"APPS\\CHESS\\DATA\\BOOK.DAT", "1.0", "book"}});
    std::string cards = package("k.tpk", "Cards", {{"APPS\\CARDS.APP", "1.0", "cards"}});
    EmulatedHandheld handheld(roots());
    ASSERT_TRUE(handheld.start());
    open();
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    ASSERT_EQ(Update({chess, cards}, {}), 0u);
    session.notes.clear();
    ASSERT_EQ(Update({}, {"Chess"}), 0u);
    EXPECT_EQ(session.errors(), std::vector<uint32_t>{});
    std::vector<std::string> dirs;
    for (const auto &entry : fs::recursive_directory_iterator(mainMemory.path()))
        if (entry.is_directory())
            dirs.push_back(fs::relative(entry.path(), mainMemory.path()).string());
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(strcasecmp(dirs[0].c_str(), "APPS"), 0) << dirs[0];
    ASSERT_EQ(Update({}, {"Cards"}), 0u);
    EXPECT_TRUE(fs::is_empty(mainMemory.path()) ||
                (std::distance(fs::directory_iterator(mainMemory.path()), fs::directory_iterator()) == 1 &&
                 strcasecmp(fs::directory_iterator(mainMemory.path())->path().filename().c_str(),
                            "INSTALL.ITL") == 0));
    EXPECT_EQ(CiTrgUnlink(1), 0u);
}

// The handheld's table that could not be read is kept on the handheld before an install replaces
// it, and the next link tells where.
TEST_P(RemoteUpdate, UnreadableTableIsKeptOnTheHandheld) {
    const std::string damaged = "TAVO_ITL\t1\t1\r\nPACK\tGamma\t1\t1\r\nITEL\tG.APP\t1.0\t0\r\n";
    std::ofstream(mainMemory / "INSTALL.ITL", std::ios::binary) << damaged;
    std::string zeta = package("z.tpk", "Zeta", {{"ZETA.APP", "1.0", "zeta"}});
    EmulatedHandheld handheld(roots());
    ASSERT_TRUE(handheld.start());
    open();
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    ASSERT_EQ(Update({zeta}, {}), 0u);
    std::string kept;
    for (const auto &entry : fs::directory_iterator(mainMemory.path()))
        if (strcasecmp(entry.path().filename().c_str(), "INSTALL.ITL.damaged") == 0)
            kept = entry.path();
    ASSERT_FALSE(kept.empty());
    std::ifstream in(kept, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
    EXPECT_EQ(CiTrgUnlink(1), 0u);
}

TEST_P(RemoteUpdate, RemovingAMissingFileSucceeds) {
    std::string delta =
        package("d.tpk", "Delta", {{"DELTA.APP", "1.0", "delta"}, {"DELTA.DAT", "1.0", "data"}});
    EmulatedHandheld handheld(roots());
    ASSERT_TRUE(handheld.start());
    open();
    ASSERT_EQ(CiTrgLink('2', 0, 0, 0, 0), 0u);
    ASSERT_EQ(Update({delta}, {}), 0u);
    for (const auto &entry : fs::directory_iterator(mainMemory.path()))
        if (strcasecmp(entry.path().filename().c_str(), "DELTA.DAT") == 0)
            fs::remove(entry.path());

    session.notes.clear();
    ASSERT_EQ(Update({}, {"Delta"}), 0u);
    EXPECT_TRUE(session.errors().empty());
    EXPECT_TRUE(InstalledPackages().empty());
    auto files = Snapshot(mainMemory.path());
    EXPECT_EQ(files.count("DELTA.APP"), 0u);
    EXPECT_EQ(CiTrgUnlink(1), 0u);
}

INSTANTIATE_TEST_SUITE_P(LinkModes, RemoteLink, ::testing::Values(1, 0), ModeName);
INSTANTIATE_TEST_SUITE_P(LinkModes, RemoteUpdate, ::testing::Values(1, 0), ModeName);
INSTANTIATE_TEST_SUITE_P(LinkModes, RemoteSessionEnd, ::testing::Values(1, 0), ModeName);

// A port whose device cannot be opened fails the link with the port's own error.
TEST(RemoteConnect, PortThatCannotBeOpened) {
    TempDir temp;
    MapPorts({});
    Session session;
    ASSERT_EQ(session.open(1, temp), 0u);
    EXPECT_EQ(CiTrgLink('4', 0, 0, 0, 0), EngineError(1011));
    char id = 1;
    ASSERT_EQ(CiTrgGetInfo(&id, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(id, 0);
}

// A handheld that never answers: the first contact is reported about four times a second (its
// numbers are the time waited and the wait's limit), then the link fails with the lost
// connection and the port is closed again.
TEST(RemoteConnect, SilentHandheldTimesOut) {
    TempDir temp;
    Pty line;
    ASSERT_TRUE(line.Open());
    MapPorts({{3, line.path}});

    Session session;
    ASSERT_EQ(session.open(1, temp), 0u);
    EXPECT_EQ(CiTrgLink('3', 0, 0, 0, 0), kConnectionLost);
    auto waits = session.statuses(3085);
    ASSERT_GE(waits.size(), 2u);
    long previous = 0;
    for (size_t k = 0; k < waits.size(); ++k) {
        long elapsed = std::stol(waits[k].text1);
        EXPECT_GT(elapsed, 250 * static_cast<long>(k + 1));  // the k-th after k quarter seconds
        EXPECT_GT(elapsed, previous);
        EXPECT_EQ(waits[k].text2, waits[0].text2);  // the wait's limit
        previous = elapsed;
    }
    auto errors = session.errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), 1017u);

    // Closed again: listing opens every port on the engine's one link context, which fails while
    // a link is still open on it.
    const char *list = nullptr;
    EXPECT_EQ(CiTrgList(1, 0, &list, 0), 0u);
    EXPECT_STREQ(list, "3");
    line.Close();
}
