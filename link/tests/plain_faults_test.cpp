// Plain mode against a faulty peer, played by the test byte by byte: a block sent twice, a size field
// that lies, a wrong end, and the sender's side of a repeated "send again" or acknowledgement. Every
// file arrives intact or fails cleanly; a failed one never appears under its final name.
#include <filesystem>
#include <future>

#include "xfer_harness.h"

using namespace linktest;
using xfertest::Dirs;

namespace {

namespace fs = std::filesystem;

// A plain block as the sender puts it on the line: 01, data with 01..03 escaped, 02, CRC low, high.
Bytes PlainBlock(const Bytes &data) {
    Bytes out{0x01};
    for (uint8_t b : data) {
        if (b >= 1 && b <= 3) {
            out.push_back(0x03);
            out.push_back(static_cast<uint8_t>(b + 3));
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0x02);
    const uint16_t crc = BitCrc(data, 0);
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
    out.push_back(static_cast<uint8_t>(crc >> 8));
    return out;
}

Bytes Le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

void Append(Bytes &to, const Bytes &more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Reads the answers until `last` came (or a few seconds passed).
Bytes AnswersUntil(const Pty &line, uint8_t last) {
    Bytes out;
    for (int i = 0; i < 64; ++i) {
        Bytes one = line.Read(1, 3000);
        if (one.empty())
            break;
        out.push_back(one[0]);
        if (one[0] == last)
            break;
    }
    return out;
}

// The next plain block the peer sends, decoded; empty when none came.
Bytes ReadPlainBlock(const Pty &line) {
    Bytes data;
    Bytes b;
    do {
        b = line.Read(1, 3000);
    } while (!b.empty() && b[0] != 0x01);
    for (;;) {
        b = line.Read(1, 3000);
        if (b.empty())
            return {};
        if (b[0] == 0x02)
            break;
        if (b[0] == 0x03) {
            b = line.Read(1, 3000);
            if (b.empty())
                return {};
            data.push_back(static_cast<uint8_t>(b[0] - 3));
        } else {
            data.push_back(b[0]);
        }
    }
    line.Read(2, 3000);
    return data;
}

Bytes Slice(const Bytes &all, size_t at, size_t n) {
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                 all.begin() + static_cast<std::ptrdiff_t>(at + n));
}

TEST(LinkPlainFaults, ServerKeepsOnlyAFileWhoseBlocksAddUpToItsSizeAndEnd) {
    const Bytes file = quillotest::Pattern(3000, 11);
    const Bytes b1 = Slice(file, 0, 1024), b2 = Slice(file, 1024, 1024), b3 = Slice(file, 2048, 952);
    const struct {
        const char *what;
        uint32_t size;
        std::vector<Bytes> blocks;
        Bytes end;
        bool kept;
    } cases[] = {
        {"intact", 3000, {b1, b2, b3}, {0, 0}, true},
        {"a block twice", 3000, {b1, b1, b2, b3}, {0, 0}, false},
        {"a size bit flipped low", 3000 & ~0x800u, {b1, b2, b3}, {0, 0}, false},
        {"a wrong end", 3000, {b1, b2, b3}, {0, 1}, false},
        {"a block after the last", 2048, {b1, b2, b3}, {0, 0}, false},
    };
    for (const auto &c : cases) {
        Dirs dirs;
        Pty line;
        PortMap map("COM1=" + line.path());
        Block server;
        ASSERT_EQ(ZemkoInit(server.ctx(), 1, -1, 400, Recorder::Callback, kAllTexts), ZemkoOk);
        char why[256];
        ASSERT_EQ(ZemkoServeRoots(server.ctx(), dirs.roots().c_str(), why, sizeof why), ZemkoOk) << why;
        Bytes sent =
            B("\x1b"
              "XF\x01"
              "C:\\F.BIN");
        sent.push_back(0);
        Append(sent, Le32(c.size));
        for (const Bytes &block : c.blocks) Append(sent, PlainBlock(block));
        Append(sent, c.end);
        line.Write(sent);
        const Bytes answers = AnswersUntil(line, c.kept ? 0x00 : 0x02);
        ASSERT_FALSE(answers.empty()) << c.what;
        EXPECT_EQ(answers.back(), c.kept ? 0x00 : 0x02) << c.what;
        ZemkoExit(server.ctx(), 0);
        EXPECT_EQ(fs::exists(dirs.card() / "F.BIN"), c.kept) << c.what;
        if (c.kept) {
            EXPECT_EQ(quillotest::ReadFile(dirs.card() / "F.BIN"), file) << c.what;
        }
        size_t entries = 0;
        for (const auto &entry : fs::directory_iterator(dirs.card())) entries += entry.is_regular_file();
        EXPECT_EQ(entries, c.kept ? 1u : 0u) << c.what << ": nothing half-written is left";
    }
}

TEST(LinkPlainFaults, SenderSendsEachBlockOnceForEachAnswerThatAsksForIt) {
    const Bytes file = quillotest::Pattern(3000, 5);
    const Bytes b1 = Slice(file, 0, 1024), b2 = Slice(file, 1024, 1024), b3 = Slice(file, 2048, 952);
    const struct {
        const char *what;
        Bytes firstAnswer;            // to the first block
        std::vector<Bytes> expected;  // the blocks that follow, in order
    } cases[] = {
        {"send again, repeated on the line", {0x01, 0x01}, {b1, b2, b3}},
        {"an extra send again after the acknowledgement", {0xFF, 0x01}, {b2, b3}},
        {"an acknowledgement repeated", {0xFF, 0xFF}, {b2, b3}},
    };
    for (const auto &c : cases) {
        Dirs dirs;
        const fs::path local = dirs.local() / "f.bin";
        quillotest::WriteFile(local, file);
        Pty line;
        PortMap map("COM2=" + line.path());
        Block client;
        ASSERT_EQ(ZemkoInit(client.ctx(), 2, -1, 1000, Recorder::Callback, kAllTexts), ZemkoOk);
        ZemkoDisableRobust(client.ctx(), 1);
        auto sent = std::async(std::launch::async,
                               [&] { return ZemkoSend(client.ctx(), local.c_str(), 0, nullptr, nullptr); });
        // The announcement, its name and 0; then the size and the name block.
        Bytes head;
        while (head.size() < 64) {
            Bytes one = line.Read(1, 3000);
            if (one.empty())
                break;
            head.push_back(one[0]);
            if (one[0] == 0 && head.size() > 4)
                break;
        }
        ASSERT_GE(head.size(), 4u) << c.what;
        line.Write(B({0xFF}));
        EXPECT_EQ(line.Read(4, 3000), Le32(3000)) << c.what;
        EXPECT_FALSE(ReadPlainBlock(line).empty()) << c.what;  // the name block
        line.Write(B({0xFF}));
        EXPECT_EQ(ReadPlainBlock(line), b1) << c.what;
        line.Write(c.firstAnswer);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(ReadPlainBlock(line), c.expected[i]) << c.what << ", block " << i;
            line.Write(B({0xFF}));
        }
        EXPECT_EQ(line.Read(2, 3000), B({0, 0})) << c.what;
        line.Write(B({0x00}));
        EXPECT_EQ(sent.get(), ZemkoXferDone) << c.what;
    }
}

}  // namespace
