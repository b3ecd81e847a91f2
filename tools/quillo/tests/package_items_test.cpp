// Tests of the package item lister on images built by the project's package writer.
#include "package_items.h"
#include "temp_dir.h"
#include "tpkwriter.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Writes package images to a file in a temporary directory and checks what ReadPackageItems
// reports for them. SetUp has to set path_ before Write can run, and Write replaces the same file
// each time, so a read sees the latest image. Both tests start from Sample, and their indexes and
// counts depend on its item order.
class PackageItemsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running; with an empty directory name,
        // path_ would become "/package.tpk" in the root.
        ASSERT_FALSE(dir_.path().empty());
        path_ = dir_.path() + "/package.tpk";
    }

    void Write(const quillo::TpkPackage &package, const quillo::TpkOptions &options = {}) {
        const auto image = quillo::BuildTpk(package, options);
        // Truncation matters when a shorter image follows a longer one, as no old tail may remain.
        // The stream closes on return, so the bytes are written out before the read.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(image.bytes.data()),
                  static_cast<std::streamsize>(image.bytes.size()));
    }

    quillo::TpkPackage Sample(bool tpx) {
        quillo::TpkPackage p;
        p.title = "Chess";
        p.description = "The game of kings";
        p.tpx = tpx;
        p.items.push_back(
            {"\\APPS\\CHESS.APP", "1.2", std::string(20000, 'c'), false, "chess.app"});  // 3 blocks
        p.items.push_back({"C:\\APPS\\CHESS.HLP", "1.0", "help", false, ""});
        p.items.push_back({"\\APPS\\SHARED.DLL", "2.0", "", true, ""});
        // Empty like the reference before it but with the flag false, so a reader can't pass by
        // treating size 0 as a reference.
        p.items.push_back({"\\APPS\\EMPTY", "1", "", false, "empty"});
        return p;
    }

    quillotest::TempDir dir_{"quillo-items"};
    std::string path_;
};

TEST_F(PackageItemsTest, ListsItemsOfBothSignatures) {
    for (bool tpx : {false, true}) {
        Write(Sample(tpx));
        const auto r = quillo::ReadPackageItems(path_);
        EXPECT_EQ(r.signature, tpx ? "TAVO_TPX" : "TAVO_TPK");
        EXPECT_EQ(r.formatVersion, 1u);
        EXPECT_TRUE(r.complete);
        ASSERT_EQ(r.items.size(), 4u);
        EXPECT_EQ(r.items[0].destination, "\\APPS\\CHESS.APP");
        EXPECT_EQ(r.items[0].version, "1.2");
        EXPECT_EQ(r.items[0].size, 20000u);
        EXPECT_EQ(r.items[0].blocks, 3u);
        EXPECT_EQ(r.items[1].destination, "\\APPS\\CHESS.HLP");  // drive letter dropped
        EXPECT_TRUE(r.items[2].reference);
        EXPECT_EQ(r.items[2].blocks, 0u);
        EXPECT_FALSE(r.items[3].reference);
        EXPECT_EQ(r.items[3].size, 0u);
    }
}

TEST_F(PackageItemsTest, CutOrOddFilesGiveWhatWasRead) {
    quillo::TpkOptions cut;
    const auto full = quillo::BuildTpk(Sample(false));
    // The offset comes from an uncut build of the same package. Entries 0 and 1 stay whole, hence
    // two items and complete false.
    cut.cutAt = full.itemOffsets[2] + 3;  // inside the third entry
    Write(Sample(false), cut);
    auto r = quillo::ReadPackageItems(path_);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.items.size(), 2u);

    quillo::TpkOptions texts;
    texts.textsAfterItems = true;
    Write(Sample(false), texts);
    r = quillo::ReadPackageItems(path_);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.items.size(), 4u);

    EXPECT_TRUE(quillo::ReadPackageItems(path_ + ".missing").signature.empty());
}

}  // namespace
