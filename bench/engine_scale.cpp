// engine_scale.cpp - how the engine's cost grows with its work (Google Benchmark).
//
//   LinkPackages/N   CiPkgLink of N package files of 10 items each (100, 1,000, 5,000)
//   TableRead/N      reading an install table of N packages of 10 items (1,000, 10,000)
//   TableWrite/N     writing that table (1,000, 10,000)
//   SpaceDelta/N     CiTrgGetInfo (plan and space delta) with N items in the pool: half installed,
//                    half linked at a newer version on the same paths, a tenth of the installed
//                    packages to be removed (1,000, 10,000, 100,000)
//   SamePath/N       CiPkgLink and CiTrgGetInfo of N items that all have one destination path, in
//                    package files of at most 50,000 items (10,000, 100,000): the walks of one
//                    same-path ring stay linear
//
// The card is a temporary directory mapped as drive E. Large pools are built with the engine's
// own record operations, which is what the table reader does too. Every run also goes to a
// markdown table (--markdown FILE) with each size step's time ratio against the previous size.
#include "report.h"
#include "tpkwriter.h"

#include "itl.h"
#include "itm.h"
#include "rc.h"
#include "trg.h"

#include <benchmark/benchmark.h>
#include <corinstl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kItemsPerPackage = 10;

std::unique_ptr<bench::WorkDir> gWork;

std::string CardDir() {
    return *gWork / "card";
}

void NoCallback(uintptr_t) {}

std::string ItemPath(int package, int item) {
    return "\\APP" + std::to_string(package) + "\\FILE" + std::to_string(item) + ".DAT";
}

// Package files for LinkPackages, written once per size.
const std::vector<std::string> &PackageFiles(int count) {
    static std::map<int, std::vector<std::string>> made;
    auto &files = made[count];
    if (!files.empty())
        return files;
    const std::string dir = *gWork / ("pkgs" + std::to_string(count));
    fs::create_directories(dir);
    for (int p = 0; p < count; ++p) {
        quillo::TpkPackage pkg;
        pkg.title = "Package " + std::to_string(p);
        pkg.description = "benchmark package";
        for (int i = 0; i < kItemsPerPackage; ++i) {
            quillo::TpkItem item;
            item.destPath = ItemPath(p, i);
            item.version = "1.0";
            item.data = std::string(64, static_cast<char>('a' + i));
            pkg.items.push_back(item);
        }
        const std::string path = dir + "/p" + std::to_string(p) + ".tpk";
        quillo::WriteTpk(path, pkg);
        files.push_back(path);
    }
    return files;
}

// Links the card afresh: no packages of either kind, an empty card with no table.
void FreshCard() {
    CiPkgUnlink(nullptr);
    fs::remove_all(CardDir());
    fs::create_directories(CardDir());
    CiTrgLink('E', 0, 0, 0, 0);  // reports that the card has no table yet
}

void AddInstalled(int packages, int firstPackage) {
    RcTry([&] {
        for (int p = firstPackage; p < firstPackage + packages; ++p) {
            ItemNode *pkg = PkgCreate(1, ("Package " + std::to_string(p)).c_str(), nullptr, nullptr, 1);
            for (int i = 0; i < kItemsPerPackage; ++i)
                ItemCreate(pkg, ItemPath(p, i).c_str(), "1.0", 0, 100, 0, 0);
        }
    });
}

void LinkPackages(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    const auto &files = PackageFiles(count);
    FreshCard();
    for (auto _ : state) {
        for (const std::string &path : files) {
            PackageHandle handle = nullptr;
            if (CiPkgLink(path.c_str(), &handle) != CI_OK) {
                state.SkipWithError("CiPkgLink failed");
                return;
            }
        }
        state.PauseTiming();
        CiPkgUnlink(nullptr);
        state.ResumeTiming();
    }
    state.counters["n"] = count;
}

void TableRead(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    FreshCard();
    AddInstalled(count, 0);
    const std::string path = TrgItlPath();
    if (RcTry([&] { ItlWrite(path.c_str()); })) {
        state.SkipWithError("ItlWrite failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        ItlUnlinkAll();
        state.ResumeTiming();
        if (RcTry([&] { ItlRead(path.c_str()); })) {
            state.SkipWithError("ItlRead failed");
            return;
        }
    }
    if (ItmInstalledCount() != static_cast<uint32_t>(count))
        state.SkipWithError("the table did not give back every package");
    state.counters["n"] = count;
}

void TableWrite(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    FreshCard();
    AddInstalled(count, 0);
    const std::string path = TrgItlPath();
    for (auto _ : state) {
        if (RcTry([&] { ItlWrite(path.c_str()); })) {
            state.SkipWithError("ItlWrite failed");
            return;
        }
    }
    state.counters["n"] = count;
}

void SpaceDelta(benchmark::State &state) {
    const int items = static_cast<int>(state.range(0));
    const int packages = items / kItemsPerPackage / 2;  // of each kind
    FreshCard();
    AddInstalled(packages, 0);
    RcTry([&] {
        int p = 0;
        for (ItemNode *pkg = PkgNext(nullptr); pkg; pkg = PkgNext(pkg))
            if (p++ % 10 == 0)
                PkgSetIncluded(pkg, 0);
        for (int q = 0; q < packages; ++q) {
            std::string source = *gWork / ("linked" + std::to_string(q) + ".tpk");
            ItemNode *pkg =
                PkgCreate(0, ("Package " + std::to_string(q)).c_str(), "newer", source.c_str(), 0);
            for (int i = 0; i < kItemsPerPackage; ++i)
                ItemCreate(pkg, ItemPath(q, i).c_str(), "2.0", 0, 1000, 1, 34);
            PkgSetIncluded(pkg, 1);
        }
    });
    char id = 0;
    uint32_t freeBytes = 0;
    int32_t freeAfter = 0, required = 0;
    // The first call asks the card for every installed item; the runs measure the planning.
    if (CiTrgGetInfo(&id, &freeBytes, &freeAfter, &required) != CI_OK) {
        state.SkipWithError("CiTrgGetInfo failed");
        return;
    }
    for (auto _ : state) {
        CiTrgGetInfo(&id, &freeBytes, &freeAfter, &required);
        benchmark::DoNotOptimize(required);
    }
    if (required != packages * kItemsPerPackage * 1000)
        state.SkipWithError("unexpected space delta");
    state.counters["n"] = items;
}

// Package files whose items all go to one path, written once per size.
const std::vector<std::string> &SamePathFiles(int items) {
    static std::map<int, std::vector<std::string>> made;
    auto &files = made[items];
    if (!files.empty())
        return files;
    const std::string dir = *gWork / ("same" + std::to_string(items));
    fs::create_directories(dir);
    constexpr int kPerFile = 50000;
    for (int first = 0, n = 0; first < items; first += kPerFile, ++n) {
        quillo::TpkPackage pkg;
        pkg.title = "One Path " + std::to_string(n);
        pkg.description = "benchmark package";
        for (int i = first; i < std::min(items, first + kPerFile); ++i) {
            quillo::TpkItem item;
            item.destPath = "\\APPS\\SAME.DAT";
            item.version = "1.0";
            item.data = "x";
            pkg.items.push_back(item);
        }
        const std::string path = dir + "/p" + std::to_string(n) + ".tpk";
        quillo::WriteTpk(path, pkg);
        files.push_back(path);
    }
    return files;
}

void SamePath(benchmark::State &state) {
    const int items = static_cast<int>(state.range(0));
    const auto &files = SamePathFiles(items);
    FreshCard();
    int32_t required = 0;
    for (auto _ : state) {
        for (const std::string &path : files) {
            PackageHandle handle = nullptr;
            if (CiPkgLink(path.c_str(), &handle) != CI_OK || CiPkgInclude(handle, 1) != CI_OK) {
                state.SkipWithError("CiPkgLink failed");
                return;
            }
        }
        if (CiTrgGetInfo(nullptr, nullptr, nullptr, &required) != CI_OK) {
            state.SkipWithError("CiTrgGetInfo failed");
            return;
        }
        state.PauseTiming();
        CiPkgUnlink(nullptr);
        state.ResumeTiming();
    }
    if (required != 1)
        state.SkipWithError("unexpected space delta");
    state.counters["n"] = items;
}

BENCHMARK(LinkPackages)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(SamePath)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(TableRead)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(TableWrite)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(SpaceDelta)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

struct Measured {
    std::string family;
    double size = 0;
    double ms = 0;
    bool failed = false;
    std::string error;
};

// Prints as the console reporter does and keeps each run for the markdown table.
class KeepingReporter : public benchmark::ConsoleReporter {
  public:
    std::vector<Measured> runs;
    void ReportRuns(const std::vector<Run> &reports) override {
        for (const Run &run : reports) {
            // With repetitions only the median counts.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && !(run.run_type == Run::RT_Iteration && run.repetitions <= 1))
                continue;
            Measured m;
            m.family = run.run_name.function_name;
            auto n = run.counters.find("n");
            m.size = n != run.counters.end() ? n->second.value : 0;
            m.ms = run.GetAdjustedRealTime();
            m.failed = run.error_occurred;
            m.error = run.error_message;
            runs.push_back(m);
        }
        ConsoleReporter::ReportRuns(reports);
    }
};

std::string Markdown(const std::vector<Measured> &runs) {
    const std::map<std::string, std::string> what{
        {"LinkPackages", "CiPkgLink of N package files of 10 items"},
        {"TableRead", "reading a table of N packages of 10 items"},
        {"TableWrite", "writing a table of N packages of 10 items"},
        {"SpaceDelta", "CiTrgGetInfo (plan and space delta) with N items"},
        {"SamePath", "CiPkgLink and CiTrgGetInfo of N items on one path"}};
    bench::Table t;
    t.header = {"benchmark", "N", "time per run", "time ratio to previous N", "N ratio", "goal", "result"};
    const Measured *previous = nullptr;
    for (const Measured &m : runs) {
        if (previous && previous->family != m.family)
            previous = nullptr;
        auto it = what.find(m.family);
        std::vector<std::string> row{it != what.end() ? it->second : m.family, bench::Format(m.size, 0)};
        if (m.failed) {
            row.insert(row.end(), {"-", "-", "-", "-", "**failed**: " + m.error});
            t.rows.push_back(row);
            previous = nullptr;
            continue;
        }
        row.push_back(bench::Format(m.ms, 3) + " ms");
        if (previous && previous->size > 0 && previous->ms > 0) {
            const double timeRatio = m.ms / previous->ms;
            const double sizeRatio = m.size / previous->size;
            // Ten times the work may cost twelve times the time: 1.2 × the size ratio.
            const double allowed = 1.2 * sizeRatio;
            row.insert(row.end(), {bench::Format(timeRatio, 2), bench::Format(sizeRatio, 0),
                                   "≤ " + bench::Format(allowed, 1), bench::Met(timeRatio <= allowed)});
        } else {
            row.insert(row.end(), {"-", "-", "-", "-"});
        }
        t.rows.push_back(row);
        previous = &m;
    }
    std::string text = "## Engine scale\n\n";
    text +=
        "Google Benchmark, real time per run (the median of the repetitions when repeated); the card is a "
        "temporary directory mapped as drive E. Goal: ten "
        "times the packages or items costs at most twelve times the time, so each step may cost at most 1.2 "
        "× "
        "its size ratio.\n\n";
    return text + t.Markdown() + "\n";
}

}  // namespace

int main(int argc, char **argv) {
    std::string markdown, workParent;
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--markdown") && i + 1 < argc)
            markdown = argv[++i];
        else if (!std::strcmp(argv[i], "--work") && i + 1 < argc)
            workParent = argv[++i];
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    gWork = std::make_unique<bench::WorkDir>(workParent);
    fs::create_directories(CardDir());
    setenv("QUILLO_DRIVES", ("E=" + CardDir()).c_str(), 1);
    if (CiInit(115200, 1, nullptr, nullptr, NoCallback, 0, NoCallback, 0) != CI_OK) {
        std::cerr << "CiInit failed\n";
        return 1;
    }
    const char *list = nullptr;
    CiTrgList(0, 0, &list, 0);  // reads the drive map afresh

    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    CiExit(1);
    gWork.reset();
    if (!markdown.empty())
        bench::Emit(markdown, Markdown(reporter.runs));
    for (const Measured &m : reporter.runs)
        if (m.failed)
            return 1;
    return 0;
}
