// soak_test.cpp - many link and unlink cycles and one large transfer over a pseudo-terminal line
// must leave the process with the threads, descriptors and memory it had before. CI runs short
// figures (100 cycles, 5 MB); RELIABILITY_FULL=1 runs 1000 cycles and 50 MB.
#include <gtest/gtest.h>

#include "noisy_link.h"

namespace rel {
namespace {

// Memory the allocator may keep for itself after the work (sanitizer quarantines included); a
// leak per cycle or per packet exceeds it many times over.
constexpr long kRssSlackKb = 24 * 1024;
// Live heap may differ by what the test itself holds at the two points; a leak per cycle or per
// packet is far above it.
constexpr long kHeapSlackBytes = 256 * 1024;

void RecordSoak(const std::string &what, int count, const Resources &before, const Resources &after) {
    Record("soak what=" + what + " count=" + std::to_string(count) +
           " threads=" + std::to_string(before.threads) + "->" + std::to_string(after.threads) +
           " fds=" + std::to_string(before.descriptors) + "->" + std::to_string(after.descriptors) +
           " rss_kb=" + std::to_string(before.rssKb) + "->" + std::to_string(after.rssKb) +
           " heap=" + std::to_string(before.heapBytes) + "->" + std::to_string(after.heapBytes));
}

void ExpectNoGrowth(const Resources &before, const Resources &after) {
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_LT(after.rssKb - before.rssKb, kRssSlackKb);
    if (before.heapBytes >= 0) {
        EXPECT_LT(after.heapBytes - before.heapBytes, kHeapSlackBytes);
    }
}

TEST(Soak, LinkAndUnlinkCyclesLeaveNothingBehind) {
    const int cycles = Scaled(100, 1000);
    LinkOptions options;
    NoisyLink link(options);
    ASSERT_TRUE(link.ready());
    link.StopClient();
    ZemkoDisableRemoteEx(link.server(), 1);  // the exit command resets the server's session only

    auto cycle = [&](int i) {
        LinkBlock block;
        ASSERT_EQ(ZemkoInit(block.ctx(), 2, 1, 400, nullptr, 0), ZemkoOk) << "cycle " << i;
        block.open = true;
        ASSERT_EQ(ZemkoPing(block.ctx()), ZemkoOk) << "cycle " << i;
        // Every other cycle tells the server that the session ends, so both of its paths are used.
        ASSERT_EQ(ZemkoExit(block.ctx(), i % 2), ZemkoOk) << "cycle " << i;
        block.open = false;
    };
    for (int i = 0; i < 5; ++i) cycle(i);  // first use of everything
    const Resources before = Measure();
    for (int i = 0; i < cycles; ++i) {
        cycle(i);
        if (HasFatalFailure())
            return;
    }
    const Resources after = Measure();
    RecordSoak("link-cycles", cycles, before, after);
    ExpectNoGrowth(before, after);
}

TEST(Soak, LargeTransferLeavesNothingBehind) {
    const size_t megabytes = static_cast<size_t>(Scaled(5, 50));
    LinkOptions options;
    NoisyLink link(options);
    ASSERT_TRUE(link.ready());
    const Bytes data = Pattern(megabytes << 20, 99);
    WriteFile(link.local() / "BIG.BIN", data);
    ASSERT_EQ(ZemkoPing(link.client()), ZemkoOk);

    const Resources before = Measure();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ZemkoSend(link.client(), (link.local() / "BIG.BIN").c_str(), 0, nullptr, "BIG.BIN"),
              ZemkoXferDone);
    const long ms = MsSince(start);
    ASSERT_EQ(ZemkoPing(link.client()), ZemkoOk);  // the server has settled the file
    const Resources after = Measure();
    RecordSoak("transfer-mb", static_cast<int>(megabytes), before, after);
    Record("soak what=transfer-ms count=" + std::to_string(ms));
    ExpectNoGrowth(before, after);
    EXPECT_TRUE(ReadFile(link.card() / "BIG.BIN") == data);
}

}  // namespace
}  // namespace rel
