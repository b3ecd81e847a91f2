// cmd_doctor.cpp - "quillo doctor [COMn]": the serial setup checked the way it goes wrong on real
// machines, one line per check with the fix.
#include "commands.h"
#include "device_maps.h"
#include "engine_session.h"
#include "serial_check.h"
#include "target_name.h"

#include "corinstl.h"

#include <sys/stat.h>

namespace quillo {

namespace {

void Ok(Console &console, const std::string &text) {
    console.out << "ok       " << text << "\n";
}

void Problem(Console &console, const std::string &text, const std::string &fix) {
    console.out << "PROBLEM  " << text << "\n         fix: " << fix << "\n";
}

}  // namespace

int RunDoctor(Console &console, const GlobalOptions &global, const std::string &portName) {
    int number = 0;
    if (!portName.empty()) {
        const auto name = ParseTargetName(portName);
        if (!name || !name->IsHandheld() || name->sub) {
            console.err << "quillo doctor: '" << portName << "' is not a handheld port (COM1 to COM9)\n";
            return kExitUsage;
        }
        number = name->id - '0';
    }
    bool wrong = false;
    const MapInputs inputs = ReadMapInputs();
    const auto warnings = ComputeMapWarnings(inputs);
    for (const auto &w : warnings) {
        Problem(console, "malformed map entry: " + devmap::WarningText(w),
                "write the entry in the expected form, or remove it");
        wrong = true;
    }
    if (warnings.empty())
        Ok(console, "the drive and port maps are well formed");

    // The ports to check: the one named, else each mapped one whose device exists.
    std::vector<int> numbers;
    const auto ports = ComputePortMap(inputs);
    if (number) {
        numbers.push_back(number);
    } else {
        for (const auto &p : ports)
            if (p.source != MapSource::Default)
                numbers.push_back(p.number);
        // Nothing mapped: the default devices that exist.
        const bool anyMapped = !numbers.empty();
        for (const auto &p : ports) {
            struct stat st {};
            if (!anyMapped && stat(p.device.c_str(), &st) == 0)
                numbers.push_back(p.number);
        }
        if (numbers.empty()) {
            Problem(console, "no serial device found for COM1 to COM9",
                    "plug in the serial adapter, or map a port (QUILLO_PORTS=\"COM1=/dev/ttyUSB0\" or "
                    "[Ports] of " +
                        DevicesFilePath() + ")");
            return kExitDoctor;
        }
    }

    const uint32_t baud = EffectiveBaud(global);
    for (int n : numbers) {
        const std::string port = "COM" + std::to_string(n);
        const std::string device = ports[static_cast<std::size_t>(n - 1)].device;
        // A device that cannot be used ends the checks of its port; processes holding it are weighed
        // against the handheld's answer below.
        std::vector<SerialFinding> holders;
        bool blocked = false;
        for (const auto &f : CheckSerialPort(n, false)) {
            if (f.problem == SerialProblem::InUse || f.problem == SerialProblem::GrabbedByDaemon) {
                holders.push_back(f);
                continue;
            }
            Problem(console, f.text, f.fix);
            blocked = true;
        }
        if (blocked) {
            wrong = true;
            continue;
        }
        Ok(console, port + " (" + device + ") opens and takes the line settings");
        // The handheld's answer, through the engine as every command reaches it.
        Console quiet{console.out, console.err};
        quiet.quiet = true;
        EngineSession session(quiet);
        if (session.Open(global.baud, global.plain) != 0) {
            session.Check(1);
            wrong = true;
            continue;
        }
        const CiResult linked = CiTrgLink(static_cast<char>('0' + n), 0, 0, 0, baud);
        if (EngineSession::Interrupted())
            return EngineSession::InterruptExitCode();
        // A daemon probing the line is trouble even when the handheld answered; another program that
        // has it open without disturbing the answer is only noted.
        for (const auto &f : holders) {
            if (linked == 0 && f.problem == SerialProblem::InUse) {
                console.out << "note     " << f.text << ", and the handheld answered all the same\n";
            } else {
                Problem(console, f.text, f.fix);
                wrong = true;
            }
        }
        if (linked == 0) {
            Ok(console, "the handheld answers on " + port + " at " + std::to_string(baud) + " baud");
            CiTrgUnlink(0);
        } else {
            Problem(console,
                    "no answer from the handheld on " + port + " (" + device + ") at " +
                        std::to_string(baud) + " baud",
                    "check the cable, start the handheld's transfer program, and use the rate it is set to "
                    "(--baud; valid rates: " +
                        ValidRatesText() + ")");
            wrong = true;
        }
    }
    return wrong ? kExitDoctor : kExitOk;
}

}  // namespace quillo
