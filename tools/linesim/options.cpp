// Command-line options. Every line option exists three times: plain for both directions, and
// with the prefix --ab- or --ba- for one direction, which then wins over the plain one.
#include "options.h"

#include <CLI/CLI.hpp>

#include <array>
#include <vector>

namespace linesim {
namespace {

// Declares the command line with CLI11, parses it and folds the result into a Config.
// parseCommandLine keeps one DirectionOptions for the plain options and one for each direction,
// and addDirectionOptions binds the options to their fields. After parsing, resolve settles each
// field through pick, which asks whether an option was given and not what its value is. The plain
// cut-after bypasses this and goes to cutAfterTotal.
template <class T>
struct Setting {
    T value{};
    // Owned by the CLI::App, so it is valid only while the app lives; null until
    // addDirectionOptions has run.
    CLI::Option *option = nullptr;
    // Counts occurrences on the command line, so --ab-latency-ms 0 is given although its value
    // equals the default, and it overrides a plain --latency-ms 5.
    bool given() const { return option != nullptr && option->count() > 0; }
};

// CLI11 keeps references to these value fields and writes to them during the parse, so an object
// must stay in place from registration until parsing is done.
struct DirectionOptions {
    Setting<unsigned> baud;
    Setting<double> latencyMs, jitterMs, usbTickMs;
    Setting<double> flipRate, dropRate, repeatRate;
    Setting<std::vector<std::uint64_t>> flipAt, dropAt, repeatAt;
    Setting<std::uint64_t> cutAfter;
};

// Registers one set of options under its own help group. An empty prefix yields names like --baud
// and "ab-" yields --ab-baud, while scope is only appended to the help texts.
void addDirectionOptions(CLI::App &parent, DirectionOptions &o, const std::string &prefix,
                         const std::string &scope, const std::string &group) {
    CLI::Option_group &app = *parent.add_option_group(group);
    const std::string name = "--" + prefix;
    const auto rate = CLI::Range(0.0, 1.0);
    // The range leaves out 0, which LineSettings reads as no pacing; that is reached by omitting
    // the option. At the upper end a byte still takes 100 ns, so the line's byte time does not
    // round to zero.
    o.baud.option =
        app.add_option(name + "baud", o.baud.value, "Line rate in baud, ten bit times a byte" + scope)
            ->check(CLI::Range(1U, 100000000U));
    o.latencyMs.option =
        app.add_option(name + "latency-ms", o.latencyMs.value, "Delay added to every byte, in ms" + scope)
            ->check(CLI::NonNegativeNumber);
    o.jitterMs.option =
        app.add_option(name + "jitter-ms", o.jitterMs.value, "Extra random delay up to this many ms" + scope)
            ->check(CLI::NonNegativeNumber);
    o.usbTickMs.option =
        app.add_option(name + "usb-tick-ms", o.usbTickMs.value,
                       "Deliver in bursts on a USB adapter's latency-timer tick of this many ms" + scope)
            ->check(CLI::PositiveNumber);
    o.flipRate.option = app.add_option(name + "flip-rate", o.flipRate.value,
                                       "Probability per byte of one flipped bit" + scope)
                            ->check(rate);
    o.dropRate.option =
        app.add_option(name + "drop-rate", o.dropRate.value, "Probability per byte of losing it" + scope)
            ->check(rate);
    o.repeatRate.option = app.add_option(name + "repeat-rate", o.repeatRate.value,
                                         "Probability per byte of delivering it twice" + scope)
                              ->check(rate);
    // The delimiter lets one argument hold several offsets: --flip-at 3,10,25 stores three values.
    o.flipAt.option =
        app.add_option(name + "flip-at", o.flipAt.value, "Flip one bit of the bytes at these offsets" + scope)
            ->delimiter(',');
    o.dropAt.option =
        app.add_option(name + "drop-at", o.dropAt.value, "Drop the bytes at these offsets" + scope)
            ->delimiter(',');
    o.repeatAt.option =
        app.add_option(name + "repeat-at", o.repeatAt.value, "Repeat the bytes at these offsets" + scope)
            ->delimiter(',');
    o.cutAfter.option = app.add_option(
        name + "cut-after", o.cutAfter.value,
        prefix.empty() ? std::string("Cut the line once N bytes have been sent, both directions "
                                     "counted together")
                       : "Cut the line once the writer has sent N bytes" + scope);
}

// Returns the direction's own value if given, else the plain one, else null, on which resolve
// leaves the LineSettings default. The pointer refers into the arguments and lasts no longer than
// they do.
template <class T>
const T *pick(const Setting<T> &own, const Setting<T> &both) {
    if (own.given())
        return &own.value;
    if (both.given())
        return &both.value;
    return nullptr;
}

// Adding 0.5 before the truncating cast rounds to the nearest microsecond, which holds for the
// non-negative values the option checks let through: 1.2346 ms gives 1235.1 and so 1235.
std::chrono::microseconds milliseconds(double ms) {
    return std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000.0 + 0.5));
}

// Builds the settings of one direction. Offset lists replace each other and are not merged: with
// --drop-at 1,2 and --ab-drop-at 7, direction ab gets only offset 7 in dropAt, while ba gets 1 and
// 2.
LineSettings resolve(const DirectionOptions &own, const DirectionOptions &both) {
    LineSettings s;
    if (const auto *v = pick(own.baud, both.baud))
        s.baud = *v;
    if (const auto *v = pick(own.latencyMs, both.latencyMs))
        s.latency = milliseconds(*v);
    if (const auto *v = pick(own.jitterMs, both.jitterMs))
        s.jitter = milliseconds(*v);
    if (const auto *v = pick(own.usbTickMs, both.usbTickMs))
        s.usbTick = milliseconds(*v);
    if (const auto *v = pick(own.flipRate, both.flipRate))
        s.faults.flipRate = *v;
    if (const auto *v = pick(own.dropRate, both.dropRate))
        s.faults.dropRate = *v;
    if (const auto *v = pick(own.repeatRate, both.repeatRate))
        s.faults.repeatRate = *v;
    if (const auto *v = pick(own.flipAt, both.flipAt))
        s.faults.flipAt.insert(v->begin(), v->end());
    if (const auto *v = pick(own.dropAt, both.dropAt))
        s.faults.dropAt.insert(v->begin(), v->end());
    if (const auto *v = pick(own.repeatAt, both.repeatAt))
        s.faults.repeatAt.insert(v->begin(), v->end());
    // The plain --cut-after counts both directions together and is not a per-direction default.
    if (own.cutAfter.given())
        s.cutAfter = own.cutAfter.value;
    return s;
}

}  // namespace

std::optional<Config> parseCommandLine(int argc, char **argv, int &exitCode) {
    CLI::App app{
        "Serial-line simulator: bridges two pseudo-terminals A and B and prints\n"
        "\"A=<device> B=<device>\" as the first line of its output. Each program opens one of\n"
        "the two devices as its serial port.\n\n"
        "Direction ab carries what is written on A to B, direction ba what is written on B\n"
        "to A. Every line option applies to both directions; with the prefix --ab- or --ba-\n"
        "(--ab-drop-at 10, --ba-baud 2400) it applies to that direction only and wins over\n"
        "the plain one. Offsets count the bytes the writer sent in that direction, from 0.\n"
        "Faults are drawn from --seed: the same seed and input give the same faults.\n\n"
        "SIGUSR1 cuts both directions (bytes in flight are lost, nothing is delivered),\n"
        "SIGUSR2 restores them. SIGINT or SIGTERM ends the simulator, which then writes its\n"
        "counters to stderr, or as JSON to --stats FILE.",
        "linesim"};
    std::array<DirectionOptions, 3> dirs;  // both, ab, ba
    addDirectionOptions(app, dirs[0], "", "", "Line, both directions");
    addDirectionOptions(app, dirs[1], "ab-", " (A to B)", "Direction A to B only");
    addDirectionOptions(app, dirs[2], "ba-", " (B to A)", "Direction B to A only");

    Config config;
    app.add_option("--seed", config.seed, "Seed of the fault and jitter draws")->capture_default_str();
    // The lower bound of 1 matters: with a capacity of 0, Line::room would return 0 for good and
    // the writer's side would not be read.
    app.add_option("--queue-bytes", config.queueBytes, "Bytes a direction holds before the writer blocks")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 24))
        ->capture_default_str();
    app.add_option("--stats", config.statsFile, "Write the counters as JSON to this file on exit");
    app.add_option("--trace", config.traceFile,
                   "Log faults, cuts and every delivered byte with its time to this file");
    app.add_flag("--end-on-stdin-eof", config.endOnStdinEof,
                 "End, as on SIGTERM, when standard input is closed (for a parent that may die "
                 "without stopping the simulator)");

    try {
        // CLI11 reports a help request by exception too. app.exit prints the help or the error
        // message and returns the matching code, 0 for help and nonzero for a refused option.
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        exitCode = app.exit(e);
        return std::nullopt;
    }
    config.ab = resolve(dirs[1], dirs[0]);
    config.ba = resolve(dirs[2], dirs[0]);
    if (dirs[0].cutAfter.given())
        config.cutAfterTotal = dirs[0].cutAfter.value;
    return config;
}

}  // namespace linesim
