// engine_session.cpp - the command line's engine session, its callbacks and failure texts.
#include "engine_session.h"

#include "device_maps.h"
#include "progress_view.h"
#include "quillo_texts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace quillo {

namespace {

// Set from the SIGINT handler, read on the engine thread inside the status callback.
volatile std::sig_atomic_t gInterrupt = 0;
std::atomic<bool> gInterruptSeen{false};

extern "C" void HandleInterrupt(int)
{
    gInterrupt = 1;
}

std::string Safe(const char *text)
{
    return text ? text : "";
}

// Result lines of an update: shown whatever the progress display.
bool IsUpdateResult(uint32_t number)
{
    return number == 2019 || number == 2020 || number == 3063;
}

} // namespace

std::string DescribeRootFailure()
{
    QuilloFailure failure;
    CiGetRootErrDetail(&failure.message, &failure.platformError, &failure.status, &failure.text1, &failure.text2,
                       nullptr, nullptr);
    return QuilloDescribeFailure(failure);
}

EngineSession::EngineSession(Console &console) : console_(console) {}

EngineSession::~EngineSession()
{
    Close();
}

bool EngineSession::Interrupted()
{
    return gInterruptSeen.load();
}

CiResult EngineSession::Open(uint32_t baud, bool plain)
{
    collecting_ = true;
    // Robust mode unless asked for plain: the link falls back to plain mode for the session when the
    // handheld refuses it. The temporary directory is the engine's own.
    const CiResult result = CiInit(baud, plain ? 1 : 0, nullptr, nullptr, &EngineSession::OnError,
                                   reinterpret_cast<uintptr_t>(this), &EngineSession::OnStatus,
                                   reinterpret_cast<uintptr_t>(this));
    collecting_ = false;
    open_ = result == 0;
    return result;
}

CiResult EngineSession::Close()
{
    if (!open_)
        return 0;
    open_ = false;
    progress_ = nullptr;
    const CiResult result = CiExit(0);
    if (result != 0)
        Check(result);
    return result;
}

int EngineSession::TakeItemFailures()
{
    const int n = itemFailures_;
    itemFailures_ = 0;
    return n;
}

bool EngineSession::LinkTarget(char id, char sub, uint32_t baud)
{
    // The wait for a handheld's answer can take a while: show it.
    std::unique_ptr<ProgressView> wait;
    const bool handheld = id >= '1' && id <= '9';
    if (handheld && !progress_) {
        wait = std::make_unique<ProgressView>(console_, true);
        progress_ = wait.get();
    }
    const CiResult result = RunLong([&] { return CiTrgLink(id, sub, 0, 0, baud); });
    if (wait) {
        wait->Finish();
        progress_ = nullptr;
    }
    if (result == 0)
        return true;
    Check(result);
    if (handheld)
        PrintPortHint(id);
    return false;
}

void EngineSession::NoteHostPath(const std::string &path)
{
    std::string engineForm = path;
    std::replace(engineForm.begin(), engineForm.end(), '/', '\\');
    if (engineForm != path)
        hostPaths_.emplace_back(engineForm, path);
}

std::string EngineSession::ShowHostPaths(std::string text) const
{
    for (const auto &[engineForm, host] : hostPaths_) {
        for (auto at = text.find(engineForm); at != std::string::npos; at = text.find(engineForm, at + host.size()))
            text.replace(at, engineForm.size(), host);
    }
    return text;
}

CiResult EngineSession::RunLong(const std::function<CiResult()> &call)
{
    // Ctrl-C outside a long call ends the program as usual.
    gInterrupt = 0;
    auto *previous = std::signal(SIGINT, HandleInterrupt);
    const CiResult result = call();
    std::signal(SIGINT, previous == SIG_ERR ? SIG_DFL : previous);
    if (gInterrupt)
        gInterruptSeen = true;
    gInterrupt = 0;
    return result;
}

bool EngineSession::Check(CiResult result)
{
    if (result == 0)
        return true;
    uint32_t message = 0, platformError = 0, status = 0;
    const char *text1 = nullptr, *text2 = nullptr, *module = nullptr;
    int32_t line = 0;
    CiGetRootErrDetail(&message, &platformError, &status, &text1, &text2, &module, &line);
    // An abort is what the user asked for: the step it interrupted says nothing more.
    std::string text = message == 2029 ? std::string(QuilloMessageText(2029))
                                       : QuilloDescribeFailure({message, platformError, status, text1, text2});
    if (text.empty()) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
        text = std::string("Error: the engine returned ") + code;
    }
    if (progress_)
        progress_->Clear();
    console_.err << ShowHostPaths(text) << "\n";
    if (console_.verbose) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
        console_.err << "  (result " << code << ", module " << Safe(module) << ", line " << line << ")\n";
    }
    return false;
}

void EngineSession::PrintPortHint(char id)
{
    const int number = id - '0';
    for (const auto &port : ComputePortMap(ReadMapInputs())) {
        if (port.number != number)
            continue;
        if (access(port.device.c_str(), F_OK) != 0) {
            console_.err << "COM" << number << " is " << port.device << ", which does not exist (see QUILLO_PORTS or "
                         << DevicesFilePath() << ").\n";
        } else if (access(port.device.c_str(), R_OK | W_OK) != 0 && errno == EACCES) {
            console_.err << "No permission to open " << port.device
                         << ": join the group dialout (sudo adduser $USER dialout) and log in again.\n";
        }
    }
}

void EngineSession::OnStatus(uintptr_t user)
{
    if (user)
        reinterpret_cast<EngineSession *>(user)->Status();
}

void EngineSession::OnError(uintptr_t user)
{
    if (user)
        reinterpret_cast<EngineSession *>(user)->Error();
}

void EngineSession::Status()
{
    uint32_t number = 0;
    const char *text1 = nullptr, *text2 = nullptr, *module = nullptr;
    int32_t line = 0;
    CiGetStatDetail(&number, &text1, &text2, &module, &line);

    if (gInterrupt && !aborted_) {
        aborted_ = true;
        gInterruptSeen = true;
        CiAbort();
        if (progress_)
            progress_->Abort();
    }
    const std::string text = ShowHostPaths(QuilloFormatMessage(number, text1, text2));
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
        progress_->Report(number, text1, text2);
    } else if (IsUpdateResult(number) && !console_.verbose) {
        console_.err << text << "\n";
    }
}

void EngineSession::Error()
{
    uint32_t recent = 0;
    const char *item = nullptr, *package = nullptr;
    CiGetRcntErrDetail(&recent, nullptr, nullptr, &item, &package, nullptr, nullptr);
    std::string line;
    if (recent == 2031 || recent == 2032) {
        // The failure itself was recorded first and is the root error of the step.
        ++itemFailures_;
        line = QuilloFormatMessage(recent, item, package);
        std::string cause = DescribeRootFailure();
        if (!cause.empty() && cause.find(line) == std::string::npos) {
            for (std::size_t at = cause.find('\n'); at != std::string::npos; at = cause.find('\n', at + 3))
                cause.replace(at, 1, "\n  ");
            line += "\n  " + cause;
        }
    } else if (recent == 2000) {
        line = "Warning: " + QuilloFormatMessage(recent, nullptr, nullptr);
    } else {
        return;
    }
    line = ShowHostPaths(line);
    if (progress_)
        progress_->Note(line);
    else
        console_.err << line << "\n";
}

} // namespace quillo
