// planted_links_test.cpp - files received on either side land beneath their directory: a symbolic
// link planted under a received file's name or its temporary name is replaced, never written
// through, on the PC during a fetch and on the server's drives during a send.
#include <map>

#include "beneath.h"

#include "xfer_harness.h"

using namespace xfertest;

namespace {

// Every entry below `top`: files by their bytes, links by their targets.
std::map<std::string, std::string> Tree(const fs::path &top) {
    std::map<std::string, std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(top)) {
        std::string key = fs::relative(entry.path(), top).string();
        if (entry.is_symlink())
            out[key] = "link " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file()) {
            Bytes bytes = ReadFile(entry.path());
            out[key] =
                "file " + std::to_string(std::hash<std::string>{}(std::string(bytes.begin(), bytes.end())));
        } else
            out[key] = "dir";
    }
    return out;
}

class PlantedLinkTest : public ::testing::TestWithParam<bool> {};

TEST_P(PlantedLinkTest, AFetchReplacesLinksUnderTheNamesItWrites) {
    struct Case {
        const char *what;
        const char *link;      // planted in the local directory, to the outside file
        const char *fetch;     // the server's file(s)
        const char *dest;      // below the local directory; "" for the directory itself
        const char *received;  // a file that must arrive, regular and with the server's bytes
    } cases[] = {
        {"the name given", "GOT.BIN", "DATA.BIN", "GOT.BIN", "GOT.BIN"},
        {"its temporary name", ".~GOT.BIN.zemko-part", "DATA.BIN", "GOT.BIN", "GOT.BIN"},
        {"the server's name", "DATA.BIN", "DATA.BIN", "", "DATA.BIN"},
        {"the second file of a wildcard fetch", "MORE.BIN", "*.BIN", "", "MORE.BIN"},
        {"the temporary name of a second file", ".~MORE.BIN.zemko-part", "*.BIN", "", "MORE.BIN"},
    };
    // By openat2, and by the component walk that stands in where the kernel has none.
    for (bool walk : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (walk ? ", walk" : ", openat2"));
            BeneathForceWalk(walk);
            Dirs dirs;
            WriteFile(dirs.card() / "DATA.BIN", Pattern(3000));
            WriteFile(dirs.card() / "MORE.BIN", Pattern(1200, 9));
            WriteFile(dirs.outside() / "victim", Pattern(20, 3));
            fs::create_symlink(dirs.outside() / "victim", dirs.local() / c.link);
            const auto before = Tree(dirs.outside());
            LinkPair link(GetParam(), dirs.roots());
            std::string dest = (dirs.local() / c.dest).string();
            if (*c.dest == 0)
                dest = dirs.local().string() + "/";
            EXPECT_EQ(ZemkoGet(link.client(), c.fetch, 0, nullptr, dest.c_str()), ZemkoXferDone);
            EXPECT_EQ(Tree(dirs.outside()), before);
            const fs::path got = dirs.local() / c.received;
            EXPECT_FALSE(fs::is_symlink(got));
            EXPECT_EQ(
                ReadFile(got),
                ReadFile(dirs.card() / (std::string(c.received) == "MORE.BIN" ? "MORE.BIN" : "DATA.BIN")));
            BeneathForceWalk(false);
        }
}

TEST_P(PlantedLinkTest, ASentFileReplacesALinkUnderItsTemporaryName) {
    Dirs dirs;
    WriteFile(dirs.local() / "put.bin", Pattern(2500));
    WriteFile(dirs.outside() / "victim", Pattern(20, 3));
    fs::create_directories(dirs.card() / "SUB");
    for (const char *name : {".~PUT.BIN.zemko-part", "SUB/.~PUT.BIN.zemko-part"})
        fs::create_symlink(dirs.outside() / "victim", dirs.card() / name);
    fs::create_symlink(dirs.outside() / "victim", dirs.card() / "LEAK.BIN");
    const auto before = Tree(dirs.outside());
    LinkPair link(GetParam(), dirs.roots());
    for (const char *dest : {"C:\\PUT.BIN", "C:\\SUB\\PUT.BIN"}) {
        SCOPED_TRACE(dest);
        EXPECT_EQ(ZemkoSend(link.client(), (dirs.local() / "put.bin").c_str(), 0, nullptr, dest),
                  ZemkoXferDone);
    }
    EXPECT_EQ(ReadFile(dirs.card() / "PUT.BIN"), Pattern(2500));
    EXPECT_EQ(ReadFile(dirs.card() / "SUB/PUT.BIN"), Pattern(2500));
    // A link that leads out under the final name is refused.
    EXPECT_EQ(ZemkoSend(link.client(), (dirs.local() / "put.bin").c_str(), 0, nullptr, "C:\\LEAK.BIN"),
              ZemkoErrFailed);
    EXPECT_EQ(Tree(dirs.outside()), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, PlantedLinkTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return param.param ? "Robust" : "Plain";
                         });

}  // namespace
