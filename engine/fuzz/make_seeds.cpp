// make_seeds.cpp - writes the fuzzers' seed corpora: a few package files built with tpkwriter and
// a few install tables. Usage: fuzz_make_seeds <corpus directory>
#include "tpkwriter.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Fills one subdirectory per fuzz target below the directory named on the command line: package
// files go through quillo::WriteTpk, install tables are written as literal texts. Item builds the
// contents of the chess package, which several seeds reuse with different options. Wrong usage
// ends with exit code 2, a failed package write with 1.
quillo::TpkItem Item(const std::string &dest, const std::string &version, const std::string &data,
                     bool ref = false) {
    quillo::TpkItem item;
    item.destPath = dest;
    item.version = version;
    item.data = data;
    item.reference = ref;
    return item;
}

void WriteText(const std::filesystem::path &path, const std::string &text) {
    // Binary mode keeps the line endings exactly as given, which matters for the tables below.
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    std::filesystem::path root = argv[1];
    // Creates missing parents and accepts existing directories, so the program can run again over
    // an old corpus.
    std::filesystem::create_directories(root / "fuzz_tpk_read");
    std::filesystem::create_directories(root / "fuzz_itl_read");

    quillo::TpkPackage chess;
    chess.title = "Chess";
    chess.description = "Plays chess";
    // The three items differ on purpose: a path with a drive, one with a leading separator and one
    // with neither; 9000 bytes, no data with the reference flag set, and a few bytes.
    chess.items = {Item("C:\\APPS\\CHESS.APP", "1.0", std::string(9000, 'c')),
                   Item("\\APPS\\CHESS.HLP", "1.1", "", true), Item("APPS\\OPENINGS.DAT", "2", "e4 e5")};
    quillo::TpkPackage empty;
    empty.title = "Empty";
    empty.tpx = true;
    quillo::TpkOptions after;
    after.textsAfterItems = true;
    quillo::TpkOptions cut;
    cut.cutAt = 60;
    struct Seed {
        const char *name;
        // A reference, so the packages must outlive the array; three seeds share chess.
        const quillo::TpkPackage &package;
        quillo::TpkOptions options;
    } seeds[] = {{"chess.tpk", chess, {}},
                 {"empty.tpx", empty, {}},
                 {"after.tpk", chess, after},
                 {"cut.tpk", chess, cut}};
    std::string error;
    for (const Seed &seed : seeds)
        if (!quillo::WriteTpk((root / "fuzz_tpk_read" / seed.name).string(), seed.package, seed.options,
                              &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }

    WriteText(root / "fuzz_itl_read" / "header_only.itl", "TAVO_ITL\t1\t0\r\n");
    WriteText(root / "fuzz_itl_read" / "two_packages.itl",
              "TAVO_ITL\t1\t2\r\nPACK\tChess\t1\t2\r\nITEM\t\\APPS\\CHESS.APP\t1.0\t0\r\n"
              "ITEM\t\\APPS\\CHESS.HLP\t1.1\t1\r\nPACK\tAtlas\t1\t1\r\nITEM\tMAPS\\WORLD\t2\t0\r\n");
    // Unlike the table above, this one ends lines with a bare '\n' or a lone '\r', gives A the
    // count 2 with a single ITEM, and closes with a line of no known kind.
    WriteText(root / "fuzz_itl_read" / "damaged.itl",
              "TAVO_ITL\t1\t3\nPACK\tA\t1\t2\nITEM\tA1\t1\t0\nPACK\tTitleThatIsMuchTooLongForTheTable\t1\t1\n"
              "ITEM\tX\t1\t0\rPACK\tB\t1\t0\nstray\n");
    return 0;
}
