// xfer_harness.h - a client context and a server context joined over two pseudo-terminals, with the
// server serving temporary directories as its drives; helpers for files on both sides.
#ifndef ZEMKO_XFER_HARNESS_H
#define ZEMKO_XFER_HARNESS_H

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "file_bytes.h"
#include "link_harness.h"
#include "temp_dir.h"

namespace xfertest {

namespace fs = std::filesystem;
using linktest::Bytes;

using quillotest::Pattern;
using quillotest::ReadFile;
using quillotest::WriteFile;

// Temporary directories: the server's drives C (card) and B (main), the client's local directory,
// and one outside every root.
class Dirs {
  public:
    Dirs() {
        base_ = quillotest::MakeTempDir("zemko-xfer");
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
    std::string roots() const { return "C=" + card().string() + ";B=" + main().string(); }

  private:
    fs::path base_;
};

// Joins two pty masters like linktest::Bridge, and keeps what the server's side sent (a -> b).
class TapBridge {
  public:
    TapBridge(const linktest::Pty &a, const linktest::Pty &b) : a_(a.master()), b_(b.master()) {
        thread_ = std::thread([this] { Run(); });
    }
    ~TapBridge() {
        stop_.store(true);
        thread_.join();
    }
    Bytes Taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }
    // What went the other way (b -> a).
    Bytes TakenBack() {
        std::lock_guard<std::mutex> lock(mutex_);
        return back_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_.clear();
        back_.clear();
    }

  private:
    void Run() {
        while (!stop_.load()) {
            pollfd fds[2] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0)
                continue;
            Copy(fds[0], a_, b_, true);
            Copy(fds[1], b_, a_, false);
        }
    }
    void Copy(const pollfd &p, int from, int to, bool keep) {
        if (!(p.revents & POLLIN))
            return;
        uint8_t buf[4096];
        const ssize_t n = read(from, buf, sizeof buf);
        if (n > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            Bytes &kept = keep ? taken_ : back_;
            kept.insert(kept.end(), buf, buf + n);
        }
        for (ssize_t at = 0; n > 0 && at < n;) {
            const ssize_t w = write(to, buf + at, static_cast<size_t>(n - at));
            if (w > 0) {
                at += w;
            } else {
                pollfd out{to, POLLOUT, 0};
                poll(&out, 1, 20);
            }
        }
    }
    int a_, b_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Bytes taken_, back_;
    std::thread thread_;
};

// The payloads of the robust data packets in `wire` (doubled frame bytes undone).
inline std::vector<std::string> DataPayloads(const Bytes &wire) {
    std::vector<std::string> payloads;
    std::string current;
    bool inPayload = false;
    auto skipCrc = [&](size_t &i) {
        for (int k = 0; k < 2 && i < wire.size(); ++k) i += (wire[i] == 0x95 && i + 1 < wire.size()) ? 2 : 1;
    };
    for (size_t i = 0; i < wire.size();) {
        if (wire[i] != 0x95 || i + 1 >= wire.size()) {
            if (inPayload)
                current += static_cast<char>(wire[i]);
            ++i;
            continue;
        }
        uint8_t control = wire[i + 1];
        i += 2;
        if (control == 0x95) {
            if (inPayload)
                current += static_cast<char>(0x95);
        } else if (control <= 1) {
            inPayload = true;
            current.clear();
        } else if (control == 2) {
            if (inPayload)
                payloads.push_back(current);
            inPayload = false;
            skipCrc(i);
        } else if (control == 3) {
            inPayload = false;
            ++i;
            skipCrc(i);
        } else if (control == 4 || control == 5) {
            skipCrc(i);
        }
    }
    return payloads;
}

// Client on COM2, server on COM1, joined by a bridge. `robust` false disables robust mode on the
// client, so that everything goes in plain mode.
class LinkPair {
  public:
    explicit LinkPair(bool robust, const std::string &roots, int timeoutMs = 1000)
        : map_("COM1=" + a_.path() + ";COM2=" + b_.path()), bridge_(a_, b_) {
        EXPECT_EQ(ZemkoInit(server(), 1, -1, timeoutMs, linktest::Recorder::Callback, linktest::kAllTexts),
                  0);
        char why[256];
        EXPECT_EQ(ZemkoServeRoots(server(), roots.c_str(), why, sizeof why), 0) << why;
        EXPECT_EQ(ZemkoInit(client(), 2, -1, timeoutMs, linktest::Recorder::Callback, linktest::kAllTexts),
                  0);
        if (!robust)
            ZemkoDisableRobust(client(), 1);
    }
    ZemkoContext *server() { return serverBlock_.ctx(); }
    TapBridge &tap() { return bridge_; }
    // The client's line: what the test writes to it reaches the client as if the server sent it.
    const linktest::Pty &clientLine() const { return b_; }
    ZemkoContext *client() { return clientBlock_.ctx(); }

  private:
    linktest::Pty a_, b_;
    linktest::PortMap map_;
    TapBridge bridge_;
    linktest::Block serverBlock_, clientBlock_;
};

}  // namespace xfertest

#endif  // ZEMKO_XFER_HARNESS_H
