// xfer_harness.h - a client context and a server context joined over two pseudo-terminals, with the
// server serving temporary directories as its drives; helpers for files on both sides.
#ifndef ZEMKO_XFER_HARNESS_H
#define ZEMKO_XFER_HARNESS_H

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "link_harness.h"

namespace xfertest {

namespace fs = std::filesystem;
using linktest::Bytes;

inline Bytes Pattern(size_t size, unsigned seed = 7) {
    Bytes data(size);
    std::mt19937 gen(seed);
    for (auto &b : data) b = static_cast<uint8_t>(gen());
    return data;
}

inline void WriteFile(const fs::path &path, const Bytes &data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    return Bytes(text.begin(), text.end());
}

// Temporary directories: the server's drives C (card) and B (main), the client's local directory,
// and one outside every root.
class Dirs {
public:
    Dirs() {
        char pattern[] = "/tmp/zemko-xfer-XXXXXX";
        base_ = mkdtemp(pattern);
        fs::create_directories(card());
        fs::create_directories(main());
        fs::create_directories(local());
        fs::create_directories(outside());
    }
    ~Dirs() { fs::remove_all(base_); }
    fs::path card() const { return base_ / "card"; }
    fs::path main() const { return base_ / "main"; }
    fs::path local() const { return base_ / "local"; }
    fs::path outside() const { return base_ / "outside"; }
    std::string spec() const { return "C=" + card().string() + ";B=" + main().string(); }

private:
    fs::path base_;
};

// Client on COM2, server on COM1, joined by a bridge. `robust` false disables robust mode on the
// client, so that everything goes in plain mode.
class LinkPair {
public:
    explicit LinkPair(bool robust, const std::string &spec, int timeoutMs = 1000)
        : map_("COM1=" + a_.path() + ";COM2=" + b_.path()), bridge_(a_, b_) {
        EXPECT_EQ(ZemkoInit(server(), 1, -1, timeoutMs, linktest::Recorder::Callback, linktest::kAllTexts), 0);
        char why[256];
        EXPECT_EQ(ZemkoServeRoots(server(), spec.c_str(), why, sizeof why), 0) << why;
        EXPECT_EQ(ZemkoInit(client(), 2, -1, timeoutMs, linktest::Recorder::Callback, linktest::kAllTexts), 0);
        if (!robust) ZemkoDisableRobust(client(), 1);
    }
    ZemkoContext *server() { return serverBlock_.ctx(); }
    ZemkoContext *client() { return clientBlock_.ctx(); }

private:
    linktest::Pty a_, b_;
    linktest::PortMap map_;
    linktest::Bridge bridge_;
    linktest::Block serverBlock_, clientBlock_;
};

}  // namespace xfertest

#endif  // ZEMKO_XFER_HARNESS_H
