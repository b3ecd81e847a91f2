// engine_session.cpp - the command line's engine session, its callbacks and failure texts.
#include "engine_session.h"

#include "device_maps.h"
#include "printable.h"
#include "progress_view.h"
#include "quillo_texts.h"
#include "serial_check.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quillo {

namespace {

// Set from the signal handler, read on the engine thread inside the status callback.
volatile std::sig_atomic_t gSignal = 0;
// Holds the signal number copied out of the handler's flag. Only PendingSignal writes it, and
// nothing sets it back to 0, so a signal once seen stays seen for the life of the process.
std::atomic<int> gSignalSeen{0};

// Written to by the handler, so that a wait for the terminal sees a signal that came just before
// it began.
int gSignalPipe[2] = {-1, -1};

// Runs in signal context, so it keeps to a store into the flag and write(), which is
// async-signal-safe. Nothing reads the byte back out of the pipe, so each later poll in
// ReadTerminalLine finds the pipe ready as well.
extern "C" void HandleSignal(int signal) {
    gSignal = signal;
    if (gSignalPipe[1] >= 0) {
        const char byte = 1;
        // The pipe is non-blocking: when it is full the write fails instead of hanging the
        // handler. The result does not matter, since a single byte in the pipe is enough to wake
        // the poll.
        [[maybe_unused]] const ssize_t n = write(gSignalPipe[1], &byte, 1);
    }
}

// Returns the latest signal number, or 0 when none came. Every question about an interrupt goes
// through here, from the status callback to the prompt and the exit code.
int PendingSignal() {
    if (gSignal)
        gSignalSeen = gSignal;
    return gSignalSeen.load();
}

// Building a std::string from a null pointer is undefined, so a missing text becomes an empty one.
std::string Safe(const char *text) {
    return text ? text : "";
}

// Where a table that could not be read is kept: shown whatever the progress display.
constexpr uint32_t kTableKept = 2037;

// Result lines of an update: shown whatever the progress display.
bool IsUpdateResult(uint32_t number) {
    return number == 2019 || number == 2020 || number == 3063;
}

constexpr uint32_t kMsgBadDestination = 1013;
constexpr uint32_t kMsgInvalidDrive = 1028;  // the same refusal, as robust mode reports it
constexpr uint32_t kMsgConnectionLost = 1017;
constexpr uint32_t kMsgAborted = 2029;

struct RootError {
    uint32_t message = 0, platformError = 0;
};

// Asks for the two numbers only; null is passed for each detail that is not wanted.
RootError LatestRootError() {
    RootError e;
    CiGetRootErrDetail(&e.message, &e.platformError, nullptr, nullptr, nullptr, nullptr, nullptr);
    return e;
}

// The engine's form of a host directory: '\' for '/'.
std::string EngineForm(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Rewrites each span that starts with prefix (a path in the engine's form) up to the next quote or
// blank with '/' separators; replacement takes the place of the prefix.
std::string RewritePaths(std::string text, const std::string &prefix, const std::string &replacement,
                         bool ignoreCase) {
    // An empty prefix would match at every position, and the loop below relies on running out of
    // matches.
    if (prefix.empty())
        return text;
    std::size_t at = 0;
    for (;;) {
        // The case-blind comparison goes through unsigned char because toupper is undefined for
        // negative char values, which bytes above 127 can be.
        auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), prefix.begin(),
                              prefix.end(), [ignoreCase](char a, char b) {
                                  return ignoreCase ? std::toupper(static_cast<unsigned char>(a)) ==
                                                          std::toupper(static_cast<unsigned char>(b))
                                                    : a == b;
                              });
        if (it == text.end())
            return text;
        const std::size_t start = static_cast<std::size_t>(it - text.begin());
        const bool quoted = start > 0 && text[start - 1] == '\'';
        std::size_t end = start + prefix.size();
        while (end < text.size() && text[end] != '\'' && (quoted || (text[end] != ' ' && text[end] != '\n')))
            ++end;
        std::string rest = text.substr(start + prefix.size(), end - start - prefix.size());
        std::replace(rest.begin(), rest.end(), '\\', '/');
        const std::string host = replacement + rest;
        text.replace(start, end - start, host);
        // The search goes on behind the inserted text, so a replacement that itself contains the
        // prefix is not rewritten again.
        at = start + host.size();
    }
}

// Gives the beginning of a temporary path, not a whole one: RewritePaths matches it and carries
// the rest of the name along. An unset or empty TMPDIR means /tmp, and trailing slashes are
// dropped, so /var/tmp// gives /var/tmp/quillo-.
std::string TempBase() {
    const char *base = std::getenv("TMPDIR");
    std::string dir = base && *base ? base : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/quillo-";
}

// Printable line by line: the breaks between the lines are the program's own.
std::string PrintableLines(const std::string &text) {
    std::string shown;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        shown += Printable(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // The last piece has no break behind it, so the number of newlines stays as it was: a text
        // that ends in a newline yields an empty last piece and keeps that newline.
        if (end == std::string::npos)
            return shown;
        shown += "\n";
        start = end + 1;
    }
}

// Two drives come out as "E: (/media/card), F: (/mnt/cf)"; an empty map gives "none", so the
// sentence around it still reads well.
std::string JoinDrives(const std::vector<DriveEntry> &drives) {
    std::string out;
    for (const auto &d : drives)
        out += (out.empty() ? "" : ", ") + std::string(1, d.letter) + ": (" + d.root + ")";
    return out.empty() ? "none" : out;
}

}  // namespace

// Unlike Check, this prints nothing and leaves paths in the engine's form. Error() uses it to put
// the cause under an item failure and rewrites the paths of the joined text itself.
std::string DescribeRootFailure() {
    QuilloFailure failure;
    CiGetRootErrDetail(&failure.message, &failure.platformError, &failure.status, &failure.text1,
                       &failure.text2, nullptr, nullptr);
    return QuilloDescribeFailure(failure);
}

// The console is held by reference and must outlive the session, because the destructor can still
// print a failure of CiExit.
EngineSession::EngineSession(Console &console) : console_(console) {}

EngineSession::~EngineSession() {
    Close();
}

// Reads single bytes with read() instead of a buffered stream, so no typed input can sit in a
// buffer where poll does not see it. When it returns false, line may hold an unfinished answer
// that must not be used; input that ends without a newline counts as no answer.
bool EngineSession::ReadTerminalLine(std::string &line) {
    line.clear();
    for (;;) {
        if (PendingSignal())
            return false;
        // The check above misses a signal that arrives just before poll starts. The byte the
        // handler left in the pipe closes that gap, because poll then returns at once.
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}};
        // Without a pipe only the terminal is watched, and the second entry's revents keeps its
        // initial 0. A signal during the wait then shows as EINTR, and the next round's
        // PendingSignal ends the read.
        if (poll(fds, gSignalPipe[0] >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A signal wins over input that is ready at the same moment, so an answer typed together
        // with Ctrl-C is dropped.
        if (fds[1].revents)
            return false;
        if (!fds[0].revents)
            continue;
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

// The pipe is made before the handlers are installed, so the first signal can already use it. A
// repeated call keeps the existing pipe, and close-on-exec keeps it out of programs started later.
void EngineSession::InstallSignalHandlers() {
    if (gSignalPipe[0] < 0 && pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        gSignalPipe[0] = gSignalPipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = HandleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a read waiting for an answer returns
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool EngineSession::Interrupted() {
    return PendingSignal() != 0;
}

int EngineSession::InterruptExitCode() {
    const int signal = PendingSignal();
    // SIGTERM is 15 and gives 143; with no signal recorded, SIGINT stands in and gives 130.
    return kExitSignalBase + (signal ? signal : SIGINT);
}

CiResult EngineSession::Open(uint32_t baud, bool plain) {
    // While this is set, Status() also appends each report to startup_; it covers the CiInit call
    // alone.
    collecting_ = true;
    // Robust mode unless asked for plain: the link falls back to plain mode for the session when the
    // handheld refuses it. The temporary directory is the engine's own.
    const CiResult result = CiInit(baud, plain ? 1 : 0, nullptr, nullptr, &EngineSession::OnError,
                                   reinterpret_cast<uintptr_t>(this), &EngineSession::OnStatus,
                                   reinterpret_cast<uintptr_t>(this));
    collecting_ = false;
    // Close() tests this flag, so a session that failed to open never reaches CiExit.
    open_ = result == 0;
    return result;
}

CiResult EngineSession::Close() {
    if (!open_)
        return 0;
    // Cleared before CiExit, so that a second Close(), such as the destructor's after an explicit
    // one, does nothing whatever the first returned.
    open_ = false;
    // Reports made during the exit no longer reach the view, so it need not be alive at this
    // point.
    progress_ = nullptr;
    // The end of the session is not aborted: it unlinks the target and removes the temporary
    // directory, which is what a signal asks for.
    aborted_ = true;
    const CiResult result = CiExit(0);
    if (result != 0)
        Check(result);
    return result;
}

// Reading the count also resets it, so a caller that works in steps gets the failures of each step
// separately.
int EngineSession::TakeItemFailures() {
    const int n = itemFailures_;
    itemFailures_ = 0;
    return n;
}

bool EngineSession::LinkTarget(char id, char sub, uint32_t baud) {
    // The wait for a handheld's answer can take a while: show it.
    std::unique_ptr<ProgressView> wait;
    // The digits 1 to 9 name serial ports; any other id is taken as the letter of a card drive.
    const bool handheld = id >= '1' && id <= '9';
    // A temporary view is used only when the caller attached none and output is not quiet. It is
    // local to this method and must be detached again before it is destroyed.
    if (handheld && !progress_ && !console_.quiet) {
        wait = std::make_unique<ProgressView>(console_, true);
        progress_ = wait.get();
    }
    // Reports during the link name paths on the card too (a kept damaged table): show them as Linux paths.
    linkedDrive_ = handheld ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(id)));
    // The steady clock does not jump when the system time is set, so the duration quoted in the
    // no-answer message stays true.
    const auto started = std::chrono::steady_clock::now();
    const CiResult result = RunLong([&] { return CiTrgLink(id, sub, 0, 0, baud); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (wait) {
        wait->Finish();
        progress_ = nullptr;
    }
    if (result == 0)
        return true;
    linkedDrive_ = 0;
    Check(result);
    // After a signal the printed abort says enough; hints about cables or drives would point at
    // the wrong cause.
    if (!Interrupted())
        ExplainLinkFailure(id, sub, baud, seconds);
    return false;
}

// The progress bar is cleared first, or the line would be written into the middle of it.
void EngineSession::Say(const std::string &line) {
    if (progress_)
        progress_->Clear();
    console_.err << line << "\n";
}

// Adds advice below the error that Check printed. For a card drive it looks at the drive map and
// the directory behind it; for a handheld it looks at the drive asked for, the serial port and the
// time spent waiting.
void EngineSession::ExplainLinkFailure(char id, char sub, uint32_t baud, double seconds) {
    // Read before anything else, because the second CiTrgLink further down can replace the root
    // error.
    const RootError root = LatestRootError();
    const bool handheld = id >= '1' && id <= '9';
    if (!handheld) {
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(id)));
        const auto drives = ComputeDriveMap(ReadMapInputs());
        const auto it = std::find_if(drives.begin(), drives.end(),
                                     [&](const DriveEntry &d) { return d.letter == letter; });
        if (it == drives.end()) {
            Say(std::string(1, letter) +
                ": is not mapped to a directory; mapped drives: " + JoinDrives(drives) +
                ". Drives are mapped by QUILLO_DRIVES (\"E=/path/to/card\"), the [Drives] section of " +
                DevicesFilePath() + ", or a removable volume mounted under /media/$USER.");
        } else {
            struct stat st {};
            if (stat(it->root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                Say(std::string(1, letter) + ": is " + it->root + ", which is not a directory that exists (" +
                    MapSourceName(it->source) + "); insert the card or correct the map.");
            else
                ExplainDriveFailure(root.message, root.platformError);
        }
        return;
    }

    const int number = id - '0';
    const std::string port = "COM" + std::to_string(number);
    const auto ports = ComputePortMap(ReadMapInputs());
    // COM1 is entry 0, so port n is entry n - 1, and the map needs an entry for each port from 1
    // to 9.
    const std::string device = ports[static_cast<std::size_t>(number - 1)].device;
    if ((root.message == kMsgBadDestination || root.message == kMsgInvalidDrive) && sub) {
        // Ask the handheld which drives it has.
        const char *list = nullptr;
        std::string drives;
        // Links once more without naming a drive, since the drive was what the first attempt was
        // refused for, and then asks for the drive list.
        if (CiTrgLink(id, 0, 0, 0, baud) == 0 && CiTrgList(1, 1, &list, baud) == 0) {
            // The list is one string with a letter per drive: "CM" is shown as "C:, M:". A null
            // list simply gives no letters.
            for (const char *c = list; c && *c; ++c)
                drives += (drives.empty() ? "" : ", ") + std::string(1, *c) + ":";
            CiTrgUnlink(0);
        }
        Say("The handheld on " + port + " has no drive " +
            std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(sub)))) + ":" +
            (drives.empty() ? std::string(".") : "; it reported the drives " + Printable(drives) + "."));
        return;
    }
    const auto findings = CheckSerialPort(number, false);
    // Each finding is copied, because its first letter is changed to a capital to start the
    // sentence.
    for (auto f : findings) {
        f.text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(f.text[0])));
        Say(f.text + ": " + f.fix + ".");
    }
    if (root.message == kMsgConnectionLost) {
        // Rounded to whole seconds but never below 1: 0.3 s is shown as 1 and 3.4 s as 3.
        const long whole = std::max(1L, std::lround(seconds));
        Say("No answer from the handheld on " + port + " (" + device + ") after " + std::to_string(whole) +
            " s: check the cable, that the handheld's transfer program is running, and the rate (" +
            std::to_string(baud) + " baud; see --baud).");
    }
}

// Explains a failed write to the linked card drive from the state of its directory. It stays
// silent when no card drive is linked, when the failure is of another kind, or when the directory
// turns out to be writable.
void EngineSession::ExplainDriveFailure(uint32_t message, uint32_t platformError) {
    const char letter = linkedDrive_;
    if (!letter)
        return;
    // Access denied, write protected, or the table could not be written.
    if (platformError != 5 && platformError != 19 && message != 1038 && message != 1021 && message != 1029)
        return;
    const auto drives = ComputeDriveMap(ReadMapInputs());
    const auto it =
        std::find_if(drives.begin(), drives.end(), [&](const DriveEntry &d) { return d.letter == letter; });
    if (it == drives.end())
        return;
    struct statvfs fs {};
    // The mount is tested before the permissions, because access() with W_OK fails on a read-only
    // file system too and the user would be told about a mode that is not to blame.
    if (statvfs(it->root.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY)) {
        Say(std::string(1, letter) + ": is " + it->root + ", on a file system mounted read-only.");
    } else if (access(it->root.c_str(), W_OK) != 0) {
        struct stat st {};
        // Stays "?" when stat fails. Otherwise the twelve mode bits make four octal digits, such
        // as 0555, which fit with room to spare.
        char mode[8] = "?";
        if (stat(it->root.c_str(), &st) == 0)
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        Say(std::string(1, letter) + ": is " + it->root + ", which is read-only for you (mode " + mode +
            ").");
    }
}

void EngineSession::NoteHostPath(const std::string &path) {
    std::string engineForm = path;
    std::replace(engineForm.begin(), engineForm.end(), '/', '\\');
    // A path without a slash reads the same in both forms and needs no entry.
    if (engineForm != path)
        hostPaths_.emplace_back(engineForm, path);
}

std::string EngineSession::ShowHostPaths(std::string text) const {
    // The exact paths noted by the caller are replaced first; the two prefix rewrites after them
    // catch what was not announced, such as temporary files.
    for (const auto &[engineForm, host] : hostPaths_) {
        for (auto at = text.find(engineForm); at != std::string::npos;
             at = text.find(engineForm, at + host.size()))
            text.replace(at, engineForm.size(), host);
    }
    // The engine's temporary files, and paths on the linked card drive.
    const std::string temp = TempBase();
    text = RewritePaths(std::move(text), EngineForm(temp), temp, false);
    if (linkedDrive_) {
        // The map is worked out again for each message. The drive letter is matched in either
        // case, so with the root /media/card both E:\System and e:\System become
        // /media/card/System. A root of "/" gets no second slash.
        for (const auto &d : ComputeDriveMap(ReadMapInputs()))
            if (d.letter == linkedDrive_)
                text = RewritePaths(std::move(text), std::string(1, d.letter) + ":\\",
                                    d.root == "/" ? "/" : d.root + "/", true);
    }
    return text;
}

// No extra thread or polling is needed: the engine calls back on this thread from inside the call,
// and Status() aborts it there.
CiResult EngineSession::RunLong(const std::function<CiResult()> &call) {
    return call();
}

// Must follow the failed call directly, since it reads the engine's latest root error and not the
// result's own meaning. It returns true without printing for 0, so callers can use it as the
// condition.
bool EngineSession::Check(CiResult result) {
    if (result == 0)
        return true;
    uint32_t message = 0, platformError = 0, status = 0;
    const char *text1 = nullptr, *text2 = nullptr, *module = nullptr;
    int32_t line = 0;
    CiGetRootErrDetail(&message, &platformError, &status, &text1, &text2, &module, &line);
    // An abort is what the user asked for: the step it interrupted says nothing more.
    std::string text = message == kMsgAborted
                           ? std::string(QuilloMessageText(kMsgAborted))
                           : QuilloDescribeFailure({message, platformError, status, text1, text2});
    // Without any text from the engine, the raw result is shown, so a failure is never silent.
    if (text.empty()) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
        text = std::string("Error: the engine returned ") + code;
    }
    // Paths are rewritten before the text is made printable, because the rewriting looks for the
    // raw path as the engine wrote it.
    Say(PrintableLines(ShowHostPaths(text)));
    if (console_.verbose) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
        console_.err << "  (result " << code << ", module " << Safe(module) << ", line " << line << ")\n";
    }
    if (linkedDrive_)
        ExplainDriveFailure(message, platformError);
    return false;
}

// user is the session pointer given to CiInit in Open(). The session must therefore stay at its
// address while open, which the deleted copy operations help to keep.
void EngineSession::OnStatus(uintptr_t user) {
    if (user)
        reinterpret_cast<EngineSession *>(user)->Status();
}

void EngineSession::OnError(uintptr_t user) {
    if (user)
        reinterpret_cast<EngineSession *>(user)->Error();
}

// Handles one report in a fixed order: fetch it, abort if a signal is waiting, keep it for the
// start-up report, then show it. The abort comes early so that it does not depend on any display
// setting.
void EngineSession::Status() {
    uint32_t number = 0;
    const char *text1 = nullptr, *text2 = nullptr, *module = nullptr;
    int32_t line = 0;
    CiGetStatDetail(&number, &text1, &text2, &module, &line);

    // aborted_ is never cleared, so CiAbort is called at most once per session, and not at all
    // once Close() has set the flag.
    if (PendingSignal() && !aborted_) {
        aborted_ = true;
        CiAbort();
        if (progress_)
            progress_->Abort();
    }
    const std::string text = Printable(ShowHostPaths(QuilloFormatMessage(number, text1, text2)));
    if (collecting_)
        startup_.push_back({number, text});
    if (console_.verbose) {
        const std::string line_text = "[" + std::to_string(number) + "] " + text + " (" + Safe(module) + ":" +
                                      std::to_string(line) + ")";
        if (progress_)
            progress_->Note(line_text);
        else
            console_.err << line_text << "\n";
    }
    if (progress_) {
        // The view gets the raw number and texts to work out its state; a kept table is written
        // out as a note as well, since the bar alone would not show it.
        progress_->Report(number, text1, text2);
        if (number == kTableKept)
            progress_->Note("Note: " + text);
    } else if ((IsUpdateResult(number) || number == kTableKept) && !console_.verbose && !console_.quiet) {
        console_.err << (number == kTableKept ? "Note: " : "") << text << "\n";
    }
}

// Prints item failures and one warning as they happen and ignores other numbers, because Check
// prints the failure of the whole call later. Only the two item numbers add to the count that
// TakeItemFailures returns.
void EngineSession::Error() {
    uint32_t recent = 0;
    const char *item = nullptr, *package = nullptr;
    CiGetRcntErrDetail(&recent, nullptr, nullptr, &item, &package, nullptr, nullptr);
    std::string line;
    if (recent == 2031 || recent == 2032) {
        // The failure itself was recorded first and is the root error of the step.
        ++itemFailures_;
        line = QuilloFormatMessage(recent, item, package);
        std::string cause = DescribeRootFailure();
        // The cause is left out when it already contains the item's line, which would otherwise
        // appear twice.
        if (!cause.empty() && cause.find(line) == std::string::npos) {
            // Indents the further lines of the cause. The search resumes 3 characters on, past the
            // newline and the two blanks just inserted, so the same break is not found again.
            for (std::size_t at = cause.find('\n'); at != std::string::npos; at = cause.find('\n', at + 3))
                cause.replace(at, 1, "\n  ");
            line += "\n  " + cause;
        }
    } else if (recent == 2000) {
        line = "Warning: " + QuilloFormatMessage(recent, nullptr, nullptr);
    } else {
        return;
    }
    const std::string shown = PrintableLines(ShowHostPaths(line));
    if (progress_)
        progress_->Note(shown);
    else
        console_.err << shown << "\n";
}

}  // namespace quillo
