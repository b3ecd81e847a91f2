// progress_view.cpp - terminal bar or plain step lines for long engine operations.
#include "progress_view.h"

#include "printable.h"
#include "quillo_texts.h"

#include <sys/ioctl.h>
#include <unistd.h>
#include <algorithm>

namespace quillo {

namespace {

constexpr int kBarWidth = 24;

int TerminalWidth() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20)
        return size.ws_col;
    return 80;
}

// Results of an update, shown whatever else is shown.
bool IsResult(unsigned number) {
    return number == 2019 || number == 2020 || number == 3063;
}

}  // namespace

bool IsMainStep(unsigned number) {
    switch (number) {
        case 3032:  // connect to the handheld
        case 3037:  // read the install table
        case 3045:
        case 3046:
        case 3047:
        case 3048:  // table writes
        case 3049:
        case 3054:  // a package begins
        case 3050:
        case 3051:
        case 3052:
        case 3053:  // an item
        case 3081:
        case 3082:
        case 3083:
        case 3084:  // phases
        case 3086:  // table sent to the handheld
            return true;
        default:
            return false;
    }
}

ProgressView::ProgressView(Console &console, bool remote) : console_(console), remote_(remote) {
    meter_.SetLineRate(remote ? TransferMeter::HandheldLineRate() : 0.0);  // until bytes are measured
    model_.Report(0, nullptr, nullptr, remote_);
}

ProgressView::~ProgressView() {
    Finish();
}

void ProgressView::Report(unsigned number, const char *text1, const char *text2) {
    // On the handheld an item is first copied into a local temporary file, then sent over the line:
    // only the send is the transfer the user waits for, so the copy is not metered.
    const bool localCopy = remote_ && number >= 3059 && number <= 3062;
    const bool moved = model_.Report(number, text1, text2, remote_) |
                       (!localCopy && meter_.Feed(number, text1, text2, SteadySeconds()));
    if (console_.quiet)
        return;
    const bool main = IsMainStep(number);
    // Texts of packages and of the handheld are shown escaped.
    if (main || number == 3085)
        step_ = Printable(QuilloFormatMessage(number, text1, text2));
    if (IsResult(number)) {
        if (!console_.verbose)  // the verbose trace has shown it already
            Note(Printable(QuilloFormatMessage(number, text1, text2)));
        return;
    }
    // Without a terminal only the results are shown; -v shows every step.
    if (console_.terminal && (moved || main))
        Draw();
}

void ProgressView::Note(const std::string &line) {
    Clear();
    console_.err << line << "\n";
    if (console_.terminal && !finished_)
        Draw();
}

void ProgressView::Clear() {
    if (barShown_) {
        console_.err << "\r\033[K";
        console_.err.flush();
        barShown_ = false;
    }
}

void ProgressView::Finish() {
    if (finished_)
        return;
    Clear();
    finished_ = true;
}

void ProgressView::Draw() {
    if (!console_.terminal || finished_)
        return;
    const int filled = model_.Position() * kBarWidth / ProgressModel::kUnits;
    std::string line = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "]";
    if (model_.ShowsPercent()) {
        const std::string percent = std::to_string(model_.Percent()) + "%";
        line += std::string(5 - std::min<std::size_t>(percent.size(), 4), ' ') + percent;
    }
    if (meter_.Active())  // before the step, whose text may be cut at the terminal's width
        line += "  " + meter_.Text(SteadySeconds()) + " ";
    line += " " + step_;
    const std::size_t width = static_cast<std::size_t>(TerminalWidth() - 1);
    if (line.size() > width)
        line.resize(width);
    console_.err << "\r\033[K" << line;
    console_.err.flush();
    barShown_ = true;
}

}  // namespace quillo
