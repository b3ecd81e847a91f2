// update_bench.cpp - planning an upgrade of one big package on a card drive: the space figure
// (which plans the update and asks the card for every installed item) and the conflict check, for
// packages of up to 100,000 items. Both should grow linearly with the item count.
#include "tpkwriter.h"

#include <benchmark/benchmark.h>
#include <corinstl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

// A card holding a complete package of n items, and a package file with a newer version of each.
class BigCard {
  public:
    explicit BigCard(int n) {
        std::string pattern = (fs::temp_directory_path() / "corinstl-bench-XXXXXX").string();
        root_ = mkdtemp(pattern.data()) ? pattern : std::string();
        fs::create_directories(root_ + "/card/D");
        std::ofstream table(root_ + "/card/INSTALL.ITL", std::ios::binary);
        table << "TAVO_ITL\t1\t1\r\nPACK\tBig\t1\t" << n << "\r\n";
        quillo::TpkPackage pkg{"Big", "newer items", {}};
        for (int i = 0; i < n; ++i) {
            std::string name = "F" + std::to_string(i);
            table << "ITEM\t\\D\\" << name << "\t1.0\t0\r\n";
            std::ofstream(root_ + "/card/D/" + name) << "old";
            quillo::TpkItem item;
            item.destPath = "\\D\\" + name;
            item.version = "2.0";
            item.data = "new";
            pkg.items.push_back(item);
        }
        table.close();
        package_ = root_ + "/big.tpk";
        quillo::WriteTpk(package_, pkg);
    }
    ~BigCard() { fs::remove_all(root_); }

    // Opens a session with the card linked as E and the package file linked and included.
    bool Open() {
        setenv("QUILLO_DRIVES", ("E=" + root_ + "/card").c_str(), 1);
        const char *list = nullptr;
        PackageHandle handle = nullptr;
        return CiInit(115200, 1, nullptr, nullptr, nullptr, 0, nullptr, 0) == 0 &&
               CiTrgList(0, 0, &list, 0) == 0 && CiTrgLink('E', 0, 0, 0, 0) == 0 &&
               CiPkgLink(package_.c_str(), &handle) == 0 && CiPkgInclude(handle, 1) == 0;
    }
    // Relinks the card, so that nothing is known about its files.
    bool Relink() { return CiTrgLink('E', 0, 0, 0, 0) == 0; }
    void Close() { CiExit(1); }

  private:
    std::string root_;
    std::string package_;
};

BigCard &CardOf(int n) {
    static std::map<int, std::unique_ptr<BigCard>> cards;
    auto &card = cards[n];
    if (!card)
        card = std::make_unique<BigCard>(n);
    return *card;
}

void BM_PlanUpgrade(benchmark::State &state) {
    BigCard &card = CardOf(static_cast<int>(state.range(0)));
    if (!card.Open()) {
        state.SkipWithError("could not link the card");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        card.Relink();
        state.ResumeTiming();
        int32_t required = 0;
        CiTrgGetInfo(nullptr, nullptr, nullptr, &required);
        benchmark::DoNotOptimize(required);
    }
    card.Close();
    state.SetComplexityN(state.range(0));
}

void BM_ConflictCheck(benchmark::State &state) {
    BigCard &card = CardOf(static_cast<int>(state.range(0)));
    if (!card.Open()) {
        state.SkipWithError("could not link the card");
        return;
    }
    for (auto _ : state) {
        PackageHandle linked = nullptr, installed = nullptr;
        int32_t result = 0;
        CiTrgChkUpdate(&linked, &installed, &result);
        benchmark::DoNotOptimize(result);
    }
    card.Close();
    state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(BM_PlanUpgrade)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_ConflictCheck)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

BENCHMARK_MAIN();
