// card_install.cpp - install onto a card drive against cp of the same bytes.
//
// Builds a few package files of random data (about 100 MB in all) with the package writer, then
// installs them through the engine's exports onto a directory mapped as drive E (QUILLO_DRIVES),
// and copies the same package files with cp into a fresh directory. Caches cannot be dropped
// here, so each is run twice and the second run counts; both read the same package files.
#include "report.h"
#include "tpkwriter.h"

#include <corinstl.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The package files are written once, and then EngineInstall and CpCopy work from the same list,
// each into a directory it empties first. The installs share one engine session, which is opened
// after the drive map is set and closed before cp runs. Engine errors arrive through a callback
// and are counted in this variable, which EngineInstall checks besides the return codes. A full
// run ends in a report that compares the second runs, while an install-only run stops after
// printing its times.
int gErrors = 0;

// The callback's argument is not used; the details are fetched from the engine, with null for
// those not wanted. Only the first five errors since the last reset are printed, but the count
// goes on, so the check for zero stays right.
void OnError(uintptr_t) {
    uint32_t number = 0, platform = 0;
    CiGetRcntErrDetail(&number, &platform, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (gErrors++ < 5)
        std::cerr << "engine error " << number << " (platform " << platform << ")\n";
}

void OnStatus(uintptr_t) {}

// INSTALL.ITL is left out at any depth because the sum is compared with the payload, which counts
// item data alone.
uint64_t TreeBytes(const std::string &dir) {
    uint64_t total = 0;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename() != "INSTALL.ITL")
            total += entry.file_size();
    return total;
}

// Removing a path that does not exist is no error, so this also serves the first run, when `copy`
// has not been made yet.
void Empty(const std::string &dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
}

// `seconds` is elapsed time. `cpuSeconds` is this process's own use for the engine, which runs in
// it, and the child processes' use for cp and sync.
struct Timing {
    double seconds = 0;
    double cpuSeconds = 0;
    bool ok = false;
};

Timing EngineInstall(const std::vector<std::string> &packages, const std::string &card) {
    Timing t;
    Empty(card);
    gErrors = 0;
    const double cpu0 = bench::CpuSeconds(RUSAGE_SELF);
    const double t0 = bench::Seconds();
    bool ok = true;
    for (const std::string &path : packages) {
        PackageHandle handle = nullptr;
        // Once a call fails, `ok` short-circuits the later link, include and update calls, so a
        // handle is included only after its link succeeded.
        ok = ok && CiPkgLink(path.c_str(), &handle) == CI_OK && CiPkgInclude(handle, 1) == CI_OK;
    }
    ok = ok && CiTrgLink('E', 0, 0, 0, 0) == CI_OK;
    gErrors = 0;  // a card without a table is reported while linking; only the update must be clean
    ok = ok && CiTrgUpdate() == CI_OK;
    // Both times are taken before the unlinking, and the card was emptied before the clock
    // started, so neither step counts.
    t.seconds = bench::Seconds() - t0;
    t.cpuSeconds = bench::CpuSeconds(RUSAGE_SELF) - cpu0;
    t.ok = ok && gErrors == 0;
    // Done whatever `ok` says, because the next install runs in the same engine session.
    CiTrgUnlink(0);
    CiPkgUnlink(nullptr);
    return t;
}

// cp of the package files; with `sync` also `sync --data` of the copies, which puts them on the
// disk as the engine does with the items it installs before it writes the table that names them.
Timing CpCopy(const std::vector<std::string> &packages, const std::string &dest, bool sync) {
    Timing t;
    Empty(dest);
    // The destination comes last, as cp expects, and already exists as a directory, which cp needs
    // for several sources. sync gets the names of the copies: bench0.tpk from the package
    // directory becomes dest/bench0.tpk. Both lists are complete before the clock starts.
    std::vector<std::string> argv{"cp"}, syncArgv{"sync", "--data"};
    argv.insert(argv.end(), packages.begin(), packages.end());
    argv.push_back(dest);
    for (const std::string &p : packages) syncArgv.push_back(dest + "/" + fs::path(p).filename().string());
    const double t0 = bench::Seconds();
    bench::ChildEnd end = bench::Wait(bench::Spawn(argv));
    t.ok = end.status == 0;
    t.cpuSeconds = end.cpuSeconds;
    // sync runs only after a successful cp. Its CPU time is added to cp's, and the elapsed time
    // below spans both processes.
    if (sync && t.ok) {
        bench::ChildEnd synced = bench::Wait(bench::Spawn(syncArgv));
        t.ok = synced.status == 0;
        t.cpuSeconds += synced.cpuSeconds;
    }
    t.seconds = bench::Seconds() - t0;
    return t;
}

}  // namespace

int main(int argc, char **argv) {
    std::string markdown, workParent;
    int packageCount = 4, itemsPerPackage = 10;
    int installOnly = 0;           // > 0: only that many engine installs, for a profiler
    uint32_t itemBytes = 2500000;  // 4 x 10 x 2.5 MB = 100 MB
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--markdown" && i + 1 < argc)
            markdown = argv[++i];
        else if (a == "--work" && i + 1 < argc)
            workParent = argv[++i];
        else if (a == "--quick")
            itemBytes = 250000;
        else if (a == "--install-only" && i + 1 < argc)
            installOnly = std::atoi(argv[++i]);
        else {
            std::cerr
                << "usage: bench_card_install [--markdown FILE] [--work DIR] [--quick] [--install-only N]\n";
            return 2;
        }
    }
    bench::WorkDir work(workParent);
    // The three directories lie side by side, so emptying `card` or `copy` leaves the packages
    // alone.
    const std::string pkgDir = work / "packages", card = work / "card", copy = work / "copy";
    fs::create_directories(pkgDir);
    std::vector<std::string> packages;
    uint64_t payload = 0;
    for (int p = 0; p < packageCount; ++p) {
        quillo::TpkPackage pkg;
        pkg.title = "Bench package " + std::to_string(p);
        pkg.description = "random data";
        for (int i = 0; i < itemsPerPackage; ++i) {
            quillo::TpkItem item;
            // Each package has its own directory and each item its own name, as in
            // \BENCH2\ITEM7.DAT. Two items with one destination would leave fewer bytes on the
            // card than `payload` counts, and the run would be marked failed.
            item.destPath = "\\BENCH" + std::to_string(p) + "\\ITEM" + std::to_string(i) + ".DAT";
            item.version = "1.0";
            // Seeds run from 0 to 309 and stay distinct as long as a package has no more than 100
            // items; with more, item 100 of package 0 would share its seed with item 0 of package
            // 1.
            item.data = bench::RandomBytes(itemBytes, static_cast<uint32_t>(p * 100 + i));
            // The size has to be added before the item is moved into the package, which may leave
            // its data empty.
            payload += item.data.size();
            pkg.items.push_back(std::move(item));
        }
        const std::string path = pkgDir + "/bench" + std::to_string(p) + ".tpk";
        std::string error;
        if (!quillo::WriteTpk(path, pkg, {}, &error)) {
            std::cerr << "cannot write " << path << ": " << error << "\n";
            return 1;
        }
        packages.push_back(path);
    }
    // The size of the package files is kept apart from `payload`: cp's MB/s are worked out from
    // this sum, the engine's from the item bytes.
    uint64_t packageBytes = 0;
    for (const std::string &p : packages) packageBytes += fs::file_size(p);

    fs::create_directories(card);
    setenv("QUILLO_DRIVES", ("E=" + card).c_str(), 1);
    if (CiInit(115200, 1, nullptr, nullptr, OnError, 0, OnStatus, 0) != CI_OK) {
        std::cerr << "CiInit failed\n";
        return 1;
    }
    const char *list = nullptr;
    CiTrgList(0, 0, &list, 0);  // reads the drive map afresh

    if (installOnly > 0) {
        // The installs alone, one line each, so that a profile sees little else.
        bool allOk = true;
        for (int run = 0; run < installOnly; ++run) {
            Timing t = EngineInstall(packages, card);
            allOk = allOk && t.ok;
            std::cout << "engine install " << run + 1 << ": " << bench::Format(t.seconds, 3) << " s, CPU "
                      << bench::Format(t.cpuSeconds, 3) << " s" << (t.ok ? "" : " (failed)") << "\n";
        }
        // Closes the session on this early way out too; the full run has its own call after its
        // installs.
        CiExit(1);
        return allOk ? 0 : 1;
    }

    Timing engine1 = EngineInstall(packages, card);
    Timing engine2 = EngineInstall(packages, card);
    // EngineInstall empties the card first, so this is the result of the second install alone: 4 x
    // 10 x 2500000 = 100000000 bytes, or a tenth of that with --quick.
    const uint64_t installed = TreeBytes(card);
    CiExit(1);
    Timing cp1 = CpCopy(packages, copy, false);
    Timing cp2 = CpCopy(packages, copy, false);
    Timing synced1 = CpCopy(packages, copy, true);
    Timing synced2 = CpCopy(packages, copy, true);
    std::cerr << "engine " << engine1.seconds << " s, " << engine2.seconds << " s; cp " << cp1.seconds
              << " s, " << cp2.seconds << " s\n";

    // Besides six successful runs this needs the installed bytes to equal the payload, so an
    // install that reports success but leaves data out does not pass.
    const bool ok =
        engine1.ok && engine2.ok && cp1.ok && cp2.ok && synced1.ok && synced2.ok && installed == payload;
    const double mb = static_cast<double>(payload) / 1e6;
    // Above 1 means that the engine was faster: 0.5 s for cp and 0.4 s for the engine give 1.25.
    const double ratio = cp2.seconds / engine2.seconds;  // engine speed as a share of cp's
    bench::Table t;
    t.header = {"what", "bytes", "first run s", "second run s", "MB/s (second)", "CPU s (second)"};
    t.rows.push_back({"engine: CiPkgLink ×" + std::to_string(packageCount) + ", CiTrgLink, CiTrgUpdate",
                      std::to_string(payload) + " item bytes", bench::Format(engine1.seconds, 3),
                      bench::Format(engine2.seconds, 3), bench::Format(mb / engine2.seconds, 1),
                      bench::Format(engine2.cpuSeconds, 3)});
    t.rows.push_back({"cp of the package files", std::to_string(packageBytes) + " file bytes",
                      bench::Format(cp1.seconds, 3), bench::Format(cp2.seconds, 3),
                      bench::Format(static_cast<double>(packageBytes) / 1e6 / cp2.seconds, 1),
                      bench::Format(cp2.cpuSeconds, 3)});
    t.rows.push_back(
        {"for comparison: cp, then `sync --data` of the copies (the engine syncs the items it installs "
         "before its table names them)",
         std::to_string(packageBytes) + " file bytes", bench::Format(synced1.seconds, 3),
         bench::Format(synced2.seconds, 3),
         bench::Format(static_cast<double>(packageBytes) / 1e6 / synced2.seconds, 1),
         bench::Format(synced2.cpuSeconds, 3)});
    std::string text = "## Card-drive install against cp\n\n";
    text += std::to_string(packageCount) + " packages of " + std::to_string(itemsPerPackage) + " items of " +
            std::to_string(itemBytes) +
            " random bytes, built with the package writer, installed through the engine's exports onto a "
            "directory mapped as drive E; cp copies the same package files into an empty directory on the "
            "same file system. Caches cannot be dropped, so each runs twice from an empty target and the "
            "second run counts. cp leaves its data in the page cache; the engine makes what it installed "
            "durable (in the background from the moment each item is complete) before its table names the "
            "packages complete, so that a card taken out after the install holds what the table says. The "
            "goal is therefore against cp followed by `sync --data` of the copies.\n\n";
    text += t.Markdown() + "\n";
    bench::Table goal;
    goal.header = {"goal", "measured", "result"};
    // The goal compares whole times, not the MB/s columns, which rest on different byte counts.
    // With 0.60 s for cp and sync against 0.50 s for the engine this is 1.2, which meets the 1.1.
    const double againstSynced = synced2.seconds / engine2.seconds;
    goal.rows.push_back({"install at least 1.1 × the speed of cp followed by `sync --data`",
                         ok ? bench::Format(againstSynced, 2) + " × cp+sync" : "run failed",
                         ok ? bench::Met(againstSynced >= 1.1) : "**failed**"});
    goal.rows.push_back({"for comparison: against cp alone, which leaves its data in the page cache",
                         ok ? bench::Format(ratio, 2) + " × cp" : "run failed", "-"});
    text += goal.Markdown() + "\n";
    bench::Emit(markdown, text);
    // The status tells whether the runs worked. A missed speed goal shows in the table but does
    // not change it.
    return ok ? 0 : 1;
}
