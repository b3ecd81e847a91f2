// link_harness.h - test fixtures for the link library over pseudo-terminals: a pty pair whose slave
// is mapped as a COM port, a raw peer on the master side, a bridge that joins two masters so that
// two contexts talk to each other, a recorder of status texts, and packets built independently of
// the library (bitwise CRC) for byte-level checks.
#ifndef ZEMKO_LINK_HARNESS_H
#define ZEMKO_LINK_HARNESS_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "env_guard.h"
#include "zemko.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

inline Bytes B(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

inline Bytes B(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

// CRC-16 with polynomial 0x1021, bit by bit (no table), for packets built by the tests.
inline uint16_t BitCrc(const Bytes &data, uint16_t crc = 0xFFFF) {
    for (uint8_t byte : data) {
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

inline void PutDoubled(Bytes &out, uint8_t byte) {
    out.push_back(byte);
    if (byte == 0x95)
        out.push_back(0x95);
}

inline void PutCrc(Bytes &out, uint16_t crc) {
    PutDoubled(out, static_cast<uint8_t>(crc & 0xFF));
    PutDoubled(out, static_cast<uint8_t>(crc >> 8));
}

inline Bytes DataPacket(uint8_t seq, const Bytes &payload) {
    Bytes out{0x95, seq};
    for (uint8_t b : payload) PutDoubled(out, b);
    out.push_back(0x95);
    out.push_back(0x02);
    Bytes covered{seq};
    covered.insert(covered.end(), payload.begin(), payload.end());
    covered.push_back(0x02);
    PutCrc(out, BitCrc(covered));
    return out;
}

inline Bytes AckPacket(uint8_t seq) {
    Bytes out{0x95, static_cast<uint8_t>(4 + seq)};
    PutCrc(out, BitCrc({static_cast<uint8_t>(4 + seq)}));
    return out;
}

// The time_t of a local date and time, daylight saving as the zone has it then.
inline time_t LocalTime(int year, int month, int day, int hour, int minute) {
    struct tm when {};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_isdst = -1;
    return mktime(&when);
}

// One status text as the callback received it.
struct StatusText {
    int32_t kind;
    std::string text;
};

// Collects the status texts of every context of a test (the callback runs on either thread).
class Recorder {
  public:
    static Recorder &Get() {
        static Recorder recorder;
        return recorder;
    }
    static void Callback(ZemkoContext *, int32_t kind, const char *text, int32_t length) {
        Recorder &r = Get();
        std::lock_guard<std::mutex> lock(r.mutex_);
        r.texts_.push_back({kind, text ? std::string(text, static_cast<size_t>(length)) : std::string()});
        r.changed_.notify_all();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.clear();
    }
    std::vector<StatusText> Texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    // Whether a text of `kind` (0: any kind) containing `part` arrived.
    bool Has(int32_t kind, const std::string &part) {
        for (const StatusText &t : Texts())
            if ((kind == 0 || t.kind == kind) && t.text.find(part) != std::string::npos)
                return true;
        return false;
    }
    // Waits up to `ms` for such a text.
    bool WaitFor(int32_t kind, const std::string &part, int ms = 3000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const StatusText &t : texts_)
                if ((kind == 0 || t.kind == kind) && t.text.find(part) != std::string::npos)
                    return true;
            return false;
        });
    }
    int Count(int32_t kind) {
        int n = 0;
        for (const StatusText &t : Texts()) n += t.kind == kind;
        return n;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<StatusText> texts_;
};

// A pseudo-terminal pair: the library opens the slave by its path, the test holds both ends.
class Pty {
  public:
    Pty() {
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return;
        }
        path_ = name;
        termios tio{};
        tcgetattr(master_, &tio);
        cfmakeraw(&tio);
        tcsetattr(master_, TCSANOW, &tio);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        if (master_ >= 0)
            close(master_);
        if (slave_ >= 0)
            close(slave_);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const std::string &path() const { return path_; }
    int master() const { return master_; }
    int slave() const { return slave_; }

    void Write(const Bytes &bytes) const {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + at, bytes.size() - at);
            if (n > 0)
                at += static_cast<size_t>(n);
            else {
                pollfd p{master_, POLLOUT, 0};
                poll(&p, 1, 100);
            }
        }
    }
    void Write(const std::string &text) const { Write(B(text)); }

    // Reads until `n` bytes came or `ms` passed.
    Bytes Read(size_t n, int ms = 2000) const {
        Bytes out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0)
                break;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            uint8_t buf[4096];
            const ssize_t got = read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (got > 0)
                out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    // Everything that arrives until the line has been quiet for `quietMs`.
    Bytes Drain(int quietMs = 150) const {
        Bytes out;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0)
                return out;
            uint8_t buf[4096];
            const ssize_t got = read(master_, buf, sizeof buf);
            if (got > 0)
                out.insert(out.end(), buf, buf + got);
        }
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Joins the masters of two pty pairs, so that what one slave writes the other reads.
class Bridge {
  public:
    Bridge(const Pty &a, const Pty &b) : a_(a.master()), b_(b.master()) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Bridge() {
        stop_.store(true);
        thread_.join();
    }

  private:
    void Run() {
        while (!stop_.load()) {
            pollfd fds[2] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0)
                continue;
            Copy(fds[0], a_, b_);
            Copy(fds[1], b_, a_);
        }
    }
    static void Copy(const pollfd &p, int from, int to) {
        if (!(p.revents & POLLIN))
            return;
        uint8_t buf[4096];
        const ssize_t n = read(from, buf, sizeof buf);
        for (ssize_t at = 0; n > 0 && at < n;) {
            const ssize_t w = write(to, buf + at, static_cast<size_t>(n - at));
            if (w > 0)
                at += w;
            else {
                pollfd out{to, POLLOUT, 0};
                poll(&out, 1, 20);
            }
        }
    }
    int a_, b_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A context block owned by a test; closed at the end if still open.
struct Block {
    alignas(8) unsigned char bytes[ZEMKO_CONTEXT_SIZE] = {};
    ZemkoContext *ctx() { return reinterpret_cast<ZemkoContext *>(bytes); }
    ~Block() {
        if (zemko::IsInitialised(ctx()))
            ZemkoExit(ctx(), 0);
    }
    bool AllZero() const {
        for (unsigned char c : bytes)
            if (c)
                return false;
        return true;
    }
};

// Maps COM ports to pty slaves for the duration of a test.
class PortMap : public quillotest::EnvGuard {
  public:
    explicit PortMap(const std::string &value) : EnvGuard("QUILLO_PORTS", value) {}
};

// Flags for ZemkoInit: status texts wanted, every channel but raw.
constexpr int32_t kAllTexts = 0x0001 | 0x0002 | 0x0100 | 0x0200 | 0x0800 | 0x1000 | 0x2000 | 0x4000;

// Waits until no one holds the context's port; the atomic load that sees the reader give the port
// back also makes everything the reader wrote before visible to the test thread.
inline void Settle(ZemkoContext *ctx) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while ((ctx->flags.load() & zemko::kFlagBusy) && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
}

inline long ElapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
            .count());
}

}  // namespace linktest

#endif  // ZEMKO_LINK_HARNESS_H
