// backup_restore.cpp - "quillo backup" and "quillo restore" over the simulated serial line.
//
// quillo serve holds the handheld's drive on one end of linesim, the quillo command line runs a
// whole backup (and then a restore into the emptied drive) on the other end, at 115200 baud.
// Payload rate is the files' bytes over the command's whole time, start-up, listings and
// turn-arounds included, as a share of the line's byte rate (baud / 10). Also counts the
// directory listings the emulator served, against the directories there are.
#include "report.h"

#include <linesim/launcher.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each Case goes through one Run, which builds its own work directory, fills a drive with files,
// keeps a copy for comparison and starts linesim before quillo serve, because serve needs a device
// name from it. The backup has to come before the restore, which reads what the backup wrote after
// the drive has been emptied. A failure comes back as text in the Outcome instead of ending the
// program, so later cases still run and get their table rows. The exit status is 0 only if no case
// failed, differed after the restore or missed its goal.
constexpr uint32_t kBaud = 115200;
// File i is made with seed kSeed + i, so the files of a case get different seeds and a repeated
// run gets the same ones.
constexpr uint32_t kSeed = 20261219;

struct Case {
    std::string label;
    int files;
    size_t size;
    int dirs;  // the files spread over this many directories below the drive's root
};

// `ok` says that both commands ended with status 0; whether the trees match is kept apart in
// `same`. `bytes` is the size of the files once, and serves as the payload of each direction.
struct Outcome {
    bool ok = false;
    std::string error;
    double backupSeconds = 0, restoreSeconds = 0;
    uint64_t bytes = 0;
    int backupListings = 0;
    bool same = false;
};

// Counts the listing commands in quillo serve's log ("<esc>L" followed by S, M or L).
int CountListings(const std::string &log) {
    int n = 0;
    // The marker is six characters long, so at + 6 is the character behind it, and the size check
    // covers a marker that ends the log. In "<esc>LM<esc>LX" the marker at 0 counts because of the
    // M at 6, and the one at 7 does not because of the X at 13.
    for (size_t at = log.find("<esc>L"); at != std::string::npos; at = log.find("<esc>L", at + 1))
        if (at + 6 < log.size() && (log[at + 6] == 'M' || log[at + 6] == 'S' || log[at + 6] == 'L'))
            ++n;
    return n;
}

// Starts quillo serve on a device; returns its pid once it is serving.
int StartServe(const std::string &quillo, const std::string &device, const std::string &drive,
               const std::string &log) {
    int out[2];
    if (pipe(out) != 0)
        return -1;
    const int pid = bench::Spawn(
        {quillo, "serve", device, "--keep", "--log", "--baud", std::to_string(kBaud), "-d", "M=" + drive},
        out[1], {}, log);
    // The parent's copy of the write end has to go before the read loop: with it open, a child
    // that exits without printing a line would never produce end of file, and the read would block
    // for good.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    // The first line doubles as the ready signal. rfind with position 0 matches at the start of
    // the line only, and a child that ended early leaves an empty or partial line, which gives -1.
    return line.rfind("Serving on ", 0) == 0 ? pid : -1;
}

Outcome Run(const std::string &quillo, const Case &c, const std::string &workParent) {
    Outcome o;
    bench::WorkDir work(workParent);
    const std::string drive = work / "handheld", backups = work / "backups", original = work / "original";
    for (int i = 0; i < c.files; ++i) {
        // With dirs 0 the files go into the root, and the test also avoids a modulo by zero. With
        // 8 directories, file 10 lands in /DIR2 and 64 files make 8 in each.
        const std::string dir = c.dirs ? "/DIR" + std::to_string(i % c.dirs) : "";
        fs::create_directories(drive + dir);
        bench::WriteFile(drive + dir + "/FILE" + std::to_string(i) + ".DAT",
                         bench::RandomBytes(c.size, kSeed + i));
        o.bytes += c.size;
    }
    // Copied before serve starts and kept outside the drive, so neither command works on the
    // reference.
    fs::copy(drive, original, fs::copy_options::recursive);
    setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);

    // Declared after `work`, so it is destroyed before the work directory is. It has to live
    // through both commands, which use its two devices.
    linesim::LinesimProcess line({"--baud", std::to_string(kBaud), "--latency-ms", "0"});
    if (!line.running()) {
        o.error = "linesim did not start: " + line.firstLine();
        return o;
    }
    const std::string log = work / "serve.log";
    const int serve = StartServe(quillo, line.deviceA(), drive, log);
    if (serve < 0) {
        o.error = "quillo serve did not start";
        return o;
    }
    // COM2 stands for the B end of this run's line, and serve offers the directory as M on the A
    // end, so "COM2:M" in the commands below reaches `drive`. Set again for each case because each
    // starts its own linesim.
    setenv("QUILLO_PORTS", ("COM2=" + line.deviceB()).c_str(), 1);
    const std::string baud = std::to_string(kBaud);

    // The clock starts before the spawn and stops after the wait, so process start-up is part of
    // the result.
    double t0 = bench::Seconds();
    bench::ChildEnd end = bench::Wait(
        bench::Spawn({quillo, "--baud", baud, "backup", "COM2:M", backups}, -1, {}, work / "backup.err"));
    o.backupSeconds = bench::Seconds() - t0;
    if (end.status != 0) {
        o.error = "backup failed: " + bench::ReadFile(work / "backup.err");
        kill(serve, SIGTERM);
        bench::Wait(serve);
        return o;
    }
    // Read before the restore starts, because the restore uses the same serve process and its
    // listings would go into the same log.
    o.backupListings = CountListings(bench::ReadFile(log));

    // Files left from before would let the comparison succeed without a working restore. The
    // directory is created again at the same path because the running serve was given that path.
    fs::remove_all(drive);
    fs::create_directories(drive);
    t0 = bench::Seconds();
    end = bench::Wait(
        bench::Spawn({quillo, "--baud", baud, "restore", "COM2:M", backups}, -1, {}, work / "restore.err"));
    o.restoreSeconds = bench::Seconds() - t0;
    // serve is stopped before the status is looked at, so that success and failure both leave no
    // child behind.
    kill(serve, SIGTERM);
    bench::Wait(serve);
    if (end.status != 0) {
        o.error = "restore failed: " + bench::ReadFile(work / "restore.err");
        return o;
    }
    // The restored drive must equal the original, byte for byte.
    o.same = true;
    for (const auto &entry : fs::recursive_directory_iterator(original)) {
        if (!entry.is_regular_file())
            continue;
        const std::string rel = fs::relative(entry.path(), original).string();
        if (bench::ReadFile(entry.path().string()) != bench::ReadFile(drive + "/" + rel))
            o.same = false;
    }
    o.ok = true;
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    std::string markdown, workParent, quillo = QUILLO_BINARY;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last fails the i + 1 test and falls through to
        // the usage message.
        if (a == "--markdown" && i + 1 < argc)
            markdown = argv[++i];
        else if (a == "--work" && i + 1 < argc)
            workParent = argv[++i];
        else if (a == "--quillo" && i + 1 < argc)
            quillo = argv[++i];
        else if (a == "--quick")
            quick = true;
        else {
            std::cerr
                << "usage: bench_backup_restore [--markdown FILE] [--work DIR] [--quillo PATH] [--quick]\n";
            return 2;
        }
    }
    std::vector<Case> cases;
    if (quick) {
        cases = {{"1 file of 64 KiB", 1, 64 << 10, 0}};
    } else {
        cases = {{"4 files of 64 KiB", 4, 64 << 10, 0},
                 {"2 files of 256 KiB", 2, 256 << 10, 0},
                 {"1 file of 1 MiB", 1, 1 << 20, 0},
                 {"64 files of 1 KiB in 8 directories", 64, 1 << 10, 8}};
    }
    // A byte takes ten bits on the line, which gives 11520 bytes per second. The 1 MiB case needs
    // at least 1048576 / 11520, about 91.0 s, and meets the 95 % goal up to about 95.8 s.
    const double lineRate = kBaud / 10.0;
    bench::Table table;
    table.header = {"files",
                    "bytes",
                    "backup s",
                    "backup share of line rate",
                    "restore s",
                    "restore share of line rate",
                    "listings (directories)",
                    "restored tree equal",
                    "goal",
                    "result"};
    bool allMet = true;
    for (const auto &c : cases) {
        std::cerr << "  " << c.label << "\n";
        const Outcome o = Run(quillo, c, workParent);
        if (!o.ok) {
            // The row fills all ten columns, and the `continue` keeps the divisions below from
            // using times that may still be 0.
            table.rows.push_back({c.label, "-", "-", "-", "-", "-", "-", "-", "-", "failed: " + o.error});
            allMet = false;
            continue;
        }
        const double backupShare = o.bytes / o.backupSeconds / lineRate;
        const double restoreShare = o.bytes / o.restoreSeconds / lineRate;
        // Only files of 64 KiB or more are held to the speed goal; the 1 KiB case passes when its
        // restored tree is equal.
        const bool large = c.size >= (64u << 10);
        const bool met = !large || (backupShare >= 0.95 && restoreShare >= 0.95);
        // One listing per directory: the root, the drive list's own and each directory below.
        allMet = allMet && met && o.same;
        table.rows.push_back({c.label, std::to_string(o.bytes), bench::Format(o.backupSeconds, 2),
                              bench::Percent(backupShare), bench::Format(o.restoreSeconds, 2),
                              bench::Percent(restoreShare),
                              std::to_string(o.backupListings) + " (" + std::to_string(c.dirs + 1) + ")",
                              o.same ? "yes" : "**no**", large ? "≥ 95 % of line both ways" : "-",
                              large ? bench::Met(met && o.same) : (o.same ? "-" : "**not met**")});
    }
    std::string text =
        "## Backup and restore over a paced serial line\n\n"
        "`quillo backup COM2:M` and then `quillo restore COM2:M` into the emptied drive, against "
        "`quillo serve` on the other end of linesim at 115200 baud without latency (line rate "
        "11520 bytes per second each way). Seconds are the whole command: opening the link, the "
        "listings (one per directory, counted in the emulator's log for the backup), every file's "
        "request and the manifest; restore also lists the drive first and checks each file's "
        "SHA-256 before sending it. Files of random bytes.\n\n";
    text += table.Markdown() + "\n";
    bench::Emit(markdown, text);
    return allMet ? 0 : 1;
}
