// remote_handheld.h - an emulated handheld for the remote-target tests: the link library's own
// server side serving test directories as the handheld's drives, at the far end of a cable thread
// that joins two pseudo-terminals. The engine opens the near end as its COM port, found through
// QUILLO_PORTS as a real serial port would be.
#ifndef ENGINE_TESTS_REMOTE_HANDHELD_H
#define ENGINE_TESTS_REMOTE_HANDHELD_H

#include "emulated_handheld.h"

#include <zemko.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace remote_test {

// The line (two pseudo-terminals joined by a cable thread), the port map and the two port numbers
// (COM2 for the engine, COM9 for the emulator) come from the shared test support; this header adds
// the handheld the engine's tests need.
using quillotest::Cable;
using quillotest::kHandheldPort;
using quillotest::kServerPort;
using quillotest::MapPorts;
using quillotest::Pty;

// ---------------------------------------------------------------------------------------------
// The emulated handheld: a server context of the link library serving test directories as the
// handheld's drives, at the far end of the cable.

inline std::atomic<int> serverSessionEnds{0};

class EmulatedHandheld {
  public:
    explicit EmulatedHandheld(std::string roots) : roots_(std::move(roots)) {}
    EmulatedHandheld(const EmulatedHandheld &) = delete;
    EmulatedHandheld &operator=(const EmulatedHandheld &) = delete;
    ~EmulatedHandheld() { stop(); }

    bool start() {
        if (!cable_.Plug())
            return false;
        MapPorts({{kHandheldPort, cable_.NearPath()}, {kServerPort, cable_.FarPath()}});
        memset(block_, 0, sizeof block_);
        if (ZemkoInit(server(), kServerPort, 12, 0, OnStatus, ZemkoInitEndNotes) != ZemkoOk)
            return false;
        running_ = true;
        char error[256] = {};
        if (ZemkoServeRoots(server(), roots_.c_str(), error, sizeof error) != 0) {
            ADD_FAILURE() << error;
            return false;
        }
        // Like the handheld's transfer application: an exit command only ends the session.
        ZemkoDisableRemoteEx(server(), 1);
        return true;
    }
    // The handheld ends the session, as its transfer application does when its user leaves it; it
    // goes on waiting for the next session.
    bool endSession() {
        return running_ && ZemkoDirect(server(),
                                       "\x1b"
                                       "EX",
                                       3) == ZemkoOk;
    }
    // The emulator's end of the line hangs up, as when its process ends.
    void unplug() { cable_.Unplug(); }
    void stop() {
        cable_.Unplug();
        if (running_)
            ZemkoExit(server(), 0);
        running_ = false;
    }
    const std::string &port() const { return cable_.NearPath(); }

  private:
    static void OnStatus(ZemkoContext *, int32_t kind, const char *, int32_t) {
        if (kind == ZemkoOutSessionEnded)
            ++serverSessionEnds;
    }
    ZemkoContext *server() { return reinterpret_cast<ZemkoContext *>(block_); }

    alignas(64) unsigned char block_[ZEMKO_CONTEXT_SIZE] = {};
    std::string roots_;
    Cable cable_;
    bool running_ = false;
};

}  // namespace remote_test

#endif
