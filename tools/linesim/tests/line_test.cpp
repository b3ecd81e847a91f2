// The schedule and the cut states of one direction, on a clock the test sets (no waiting).
#include "line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

using namespace std::chrono_literals;
using linesim::Clock;
using linesim::Line;
using linesim::LineSettings;

std::vector<Clock::duration> dues(const Line &line, Clock::time_point epoch) {
    std::vector<Clock::duration> out;
    // Step through the queue by asking for what is due just after each delivery time.
    std::array<std::uint8_t, 64> buf{};
    Line copy = line;
    while (auto due = copy.nextDue()) {
        out.push_back(*due - epoch);
        copy.consume(copy.peekDue(*due, std::span(buf).first(1)));
    }
    return out;
}

TEST(LinesimSchedule, DeliveryTimes) {
    struct Case {
        const char *what;
        LineSettings settings;
        Clock::duration acceptAt;
        std::vector<Clock::duration> expected;
    };
    const auto byte9600 = Clock::duration(1041666);  // ten bit times at 9600 baud, truncated
    LineSettings paced;
    paced.baud = 9600;
    LineSettings delayed = paced;
    delayed.latency = 5ms;
    LineSettings usb = delayed;
    usb.usbTick = 16ms;
    LineSettings plain;
    const std::vector<Case> cases = {
        {"unpaced: due at once", plain, 3ms, {3ms, 3ms, 3ms}},
        {"one after the other on the wire", paced, 0ms, {byte9600, 2 * byte9600, 3 * byte9600}},
        {"latency after the wire", delayed, 0ms, {5ms + byte9600, 5ms + 2 * byte9600, 5ms + 3 * byte9600}},
        {"held to the next tick", usb, 0ms, {16ms, 16ms, 16ms}},
        {"a tick boundary is not rounded up", usb, 16ms - 5ms - byte9600, {16ms, 32ms, 32ms}},
    };
    for (const Case &c : cases) {
        const auto epoch = Clock::time_point{} + 1h;
        Line line(c.settings, 1, 1, 4096, epoch);
        const std::array<std::uint8_t, 3> bytes{1, 2, 3};
        line.accept(bytes, epoch + c.acceptAt);
        EXPECT_EQ(dues(line, epoch), c.expected) << c.what;
    }
}

TEST(LinesimSchedule, JitterNeverReordersAndStaysInItsBound) {
    LineSettings s;
    s.jitter = 10ms;
    const auto epoch = Clock::time_point{} + 1h;
    Line line(s, 5, 1, 4096, epoch);
    std::vector<std::uint8_t> bytes(1000, 0x55);
    line.accept(bytes, epoch);
    const auto times = dues(line, epoch);
    ASSERT_EQ(times.size(), bytes.size());
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_GE(times.front(), 0ms);
    EXPECT_LE(times.back(), 10ms);
    EXPECT_GT(times.back(), 5ms) << "jitter drawn but not applied";
}

// Bytes written one by one between two adapter ticks all come due at the next tick: thirty bytes
// 5 ms apart over a 60 ms tick arrive in three bursts.
TEST(LinesimSchedule, AdapterTickGathersSingleBytesIntoBursts) {
    LineSettings s;
    s.usbTick = 60ms;
    const auto epoch = Clock::time_point{} + 1h;
    Line line(s, 1, 1, 4096, epoch);
    for (int i = 0; i < 30; ++i) {
        const std::array<std::uint8_t, 1> byte{static_cast<std::uint8_t>(i)};
        line.accept(byte, epoch + 1ms + i * 5ms);
    }
    const auto times = dues(line, epoch);
    ASSERT_EQ(times.size(), 30U);
    // Sent at 1..56 ms, 61..116 ms and 121..146 ms.
    EXPECT_EQ(std::count(times.begin(), times.end(), 60ms), 12);
    EXPECT_EQ(std::count(times.begin(), times.end(), 120ms), 12);
    EXPECT_EQ(std::count(times.begin(), times.end(), 180ms), 6);
}

TEST(LinesimSchedule, CutsAndRoom) {
    const auto epoch = Clock::time_point{} + 1h;
    LineSettings s;
    s.cutAfter = 4;
    Line line(s, 1, 1, 8, epoch);
    const std::vector<std::uint8_t> ten(10, 7);
    line.accept(ten, epoch);
    EXPECT_TRUE(line.isCut());
    EXPECT_EQ(line.queued(), 4U);
    EXPECT_EQ(line.room(), 4U);
    EXPECT_EQ(line.counters().lostToCut, 6U);

    // The limit fires once; after a restore the line carries bytes again.
    line.restore();
    line.accept(ten, epoch);
    EXPECT_FALSE(line.isCut());
    EXPECT_EQ(line.queued(), 14U);
    EXPECT_EQ(line.room(), 0U);

    // A pulled cable loses what is in flight too.
    line.cut(true);
    EXPECT_EQ(line.queued(), 0U);
    EXPECT_EQ(line.counters().lostToCut, 20U);
    EXPECT_EQ(line.counters().cuts, 2U);
    EXPECT_EQ(line.counters().bytesIn, 20U);
    EXPECT_EQ(line.counters().bytesOut, 0U);
}

}  // namespace
