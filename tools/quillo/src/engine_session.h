// engine_session.h - one engine session for the life of a command: CiInit with both callbacks,
// CiExit at the end, and the turning of failed results into the engine's own texts.
//
// The engine calls back on this thread from inside its calls. The status callback feeds the
// progress view (when one is attached) and the start-up report; the error callback reports item
// failures of an update as they happen. SIGINT, SIGTERM and SIGHUP only set a flag: the next status
// report calls CiAbort, the engine's one safe way to stop a running call, and a question on the
// terminal is cancelled; the session then ends as usual, which removes the engine's temporary
// directory, and the program exits with 128 + the signal.
#ifndef QUILLO_ENGINE_SESSION_H
#define QUILLO_ENGINE_SESSION_H

#include "console.h"
#include "corinstl.h"

#include <functional>
#include <string>
#include <vector>

namespace quillo {

class ProgressView;

struct StatusLine {
    uint32_t number;
    std::string text;  // formatted with its arguments
};

class EngineSession {
  public:
    explicit EngineSession(Console &console);
    ~EngineSession();
    EngineSession(const EngineSession &) = delete;
    EngineSession &operator=(const EngineSession &) = delete;

    // Opens the session; the status reports made meanwhile are kept in StartupReport().
    CiResult Open(uint32_t baud, bool plain = false);
    bool IsOpen() const { return open_; }
    const std::vector<StatusLine> &StartupReport() const { return startup_; }

    // Links a target; prints the failure, with what the system tells about its cause, and returns
    // false when it fails.
    bool LinkTarget(char id, char sub, uint32_t baud);

    // Runs a long engine call (link, update); a signal that comes meanwhile aborts it through the
    // status callback, as at any other time of the session.
    CiResult RunLong(const std::function<CiResult()> &call);

    // A host path handed to the engine, which writes it back with '\\' separators; messages show
    // it as it was given.
    void NoteHostPath(const std::string &path);
    std::string ShowHostPaths(std::string text) const;

    // Prints the failure of an engine call (nothing for 0); returns result == 0.
    bool Check(CiResult result);

    // Progress reports go to view while it is attached (null detaches).
    void AttachProgress(ProgressView *view) { progress_ = view; }

    // Number of item failures (could not install or remove) reported since the last call.
    int TakeItemFailures();

    // Ends the session now (also done by the destructor); returns CiExit's result.
    CiResult Close();

    // True once SIGINT, SIGTERM or SIGHUP came.
    static bool Interrupted();
    static bool InterruptPending() { return Interrupted(); }
    // 128 + the signal that came (130 when none did).
    static int InterruptExitCode();
    // Handles SIGINT, SIGTERM and SIGHUP for the life of the program (reads are not restarted, so a
    // question waiting on the terminal sees the signal).
    static void InstallSignalHandlers();
    // One line typed on the terminal, without its newline; false at its end or when a signal came
    // (also one that came just before the wait began).
    static bool ReadTerminalLine(std::string &line);

  private:
    static void OnStatus(uintptr_t user);
    static void OnError(uintptr_t user);
    void Status();
    void Error();
    void ExplainLinkFailure(char id, char sub, uint32_t baud, double seconds);
    void ExplainDriveFailure(uint32_t message, uint32_t platformError);
    void Say(const std::string &line);

    Console &console_;
    bool open_ = false;
    bool collecting_ = false;
    bool aborted_ = false;
    int itemFailures_ = 0;
    char linkedDrive_ = 0;  // the card drive linked, for the Linux paths and the read-only hint
    ProgressView *progress_ = nullptr;
    std::vector<StatusLine> startup_;
    std::vector<std::pair<std::string, std::string>> hostPaths_;  // engine form, host form
};

// The root failure of the latest engine call in the engine's own texts ("Error: ..."); empty
// when the call did not fail.
std::string DescribeRootFailure();

}  // namespace quillo

#endif  // QUILLO_ENGINE_SESSION_H
