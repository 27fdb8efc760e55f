// Tests of the repairing source read in every layout the library may ask for, and of the
// source in the copy's blocks.
#include "raster/repairing_source.h"

#include "testlib/raster_reference.h"
#include "testlib/test_support.h"

#include <gdal_priv.h>

#include <gtest/gtest.h>

#include <vector>

using testsupport::classCount;
using testsupport::RepairSettings;
using testsupport::ruleOf;

namespace {

// A MEM dataset of one Float32 band holding `pixels`, with nodata -9999.
GDALDatasetUniquePtr memRaster(int width, int height, const std::vector<float>& pixels)
{
    GDALAllRegister();
    GDALDatasetUniquePtr ds(
        GetGDALDriverManager()->GetDriverByName("MEM")->Create("", width, height, 1, GDT_Float32, nullptr));
    GDALRasterBand* band = ds->GetRasterBand(1);
    band->SetNoDataValue(-9999.0);
    // RasterIO takes one non-const buffer type for both directions; GF_Write only reads from it,
    // so the cast leaves `pixels` unchanged.
    EXPECT_EQ(band->RasterIO(GF_Write, 0, 0, width, height, const_cast<float*>(pixels.data()), width, height,
                             GDT_Float32, 0, 0, nullptr),
              CE_None);
    return ds;
}

}  // namespace

TEST(RepairingSource, EveryReadLayoutGivesRepairedPixelsCountedOnce)
{
    const int width = 300, height = 20;
    std::vector<float> pixels(static_cast<size_t>(width) * height);
    for (size_t k = 0; k < pixels.size(); ++k) {
        // Of the 6000 pixels every fifth, 1200 in all, is nodata; the others hold their own index,
        // so a shifted row or column shows up.
        pixels[k] = k % 5 == 0 ? -9999.0f : static_cast<float>(k % 9000);
    }
    GDALDatasetUniquePtr source = memRaster(width, height, pixels);
    RepairSettings s;
    s.sourceNodata = -9999.0;
    s.nodataVal = -1.0;
    std::vector<double> asDouble(pixels.begin(), pixels.end());
    const testsupport::RepairReference ref = testsupport::referenceRepair(width, height, asDouble, s);

    WorkerPoolClass pool(2);
    RepairPassClass pass(GDT_Float32, false, width, height, ruleOf(s), nullptr, pool, nullptr);
    // The counts read from `pass` below come from reads made through `repairing`, so it works on
    // this very object, which must outlive it.
    RepairingSourceClass repairing(source.get(), pass, -1.0);
    int hasNodata = FALSE;
    EXPECT_EQ(repairing.GetRasterBand(1)->GetNoDataValue(&hasNodata), -1.0);
    EXPECT_TRUE(hasNodata);

    // In the band's type, into a buffer of doubles, and halved (through whole blocks).
    std::vector<float> native(static_cast<size_t>(width) * 10);
    // A null band map takes the bands from 1 on. This read covers rows 0 to 9, the next one rows
    // 10 to 19.
    ASSERT_EQ(repairing.RasterIO(GF_Read, 0, 0, width, 10, native.data(), width, 10, GDT_Float32, 1, nullptr, 0, 0, 0,
                                 nullptr),
              CE_None);
    std::vector<double> wide(static_cast<size_t>(width) * 10);
    ASSERT_EQ(repairing.GetRasterBand(1)->RasterIO(GF_Read, 0, 10, width, 10, wide.data(), width, 10, GDT_Float64, 0, 0,
                                                   nullptr),
              CE_None);
    std::vector<float> halved(static_cast<size_t>(width / 2) * 10);
    // 300 x 20 pixels shrink to 150 x 10 here, over rows that the two reads above have already
    // counted; the counts must not grow by it.
    ASSERT_EQ(repairing.GetRasterBand(1)->RasterIO(GF_Read, 0, 0, width, height, halved.data(), width / 2, 10,
                                                   GDT_Float32, 0, 0, nullptr),
              CE_None);
    for (int j = 0; j < width; ++j) {
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(native[static_cast<size_t>(i) * width + j], ref.pixels[static_cast<size_t>(i) * width + j]);
            // Row i of `wide` is row i + 10 of the band: its first pixel is compared with
            // ref.pixels[3000].
            ASSERT_EQ(wide[static_cast<size_t>(i) * width + j], ref.pixels[static_cast<size_t>(i + 10) * width + j]);
        }
    }
    // The halved read is the library's own halving of the repaired band.
    GDALDatasetUniquePtr repaired = memRaster(width, height, std::vector<float>(ref.pixels.begin(), ref.pixels.end()));
    std::vector<float> expectedHalved(halved.size());
    // Asking for the same reduction of pixels already repaired keeps the test free of any
    // assumption about which pixels the library picks.
    ASSERT_EQ(repaired->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, width, height, expectedHalved.data(), width / 2, 10,
                                                   GDT_Float32, 0, 0, nullptr),
              CE_None);
    EXPECT_EQ(halved, expectedHalved);
    EXPECT_FALSE(repairing.failure());
    EXPECT_FALSE(repairing.sourceReadFailed());
    // The first two reads together covered all 20 rows, so no pixel is left to pass.
    EXPECT_TRUE(pass.complete());
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(classCount(pass.counts(), static_cast<testsupport::PixelClass>(k)), ref.counts[k]) << "class " << k;
    }
}

TEST(CopyBlocks, TheSourceInBlocksOf256)
{
    // In blocks of 256 x 256 this makes 3 across and 2 down; the right ones hold only 88 columns
    // and the lower ones only 44 rows, so partial blocks are read as well.
    const int width = 600, height = 300;
    std::vector<float> pixels(static_cast<size_t>(width) * height);
    for (size_t k = 0; k < pixels.size(); ++k) {
        // Each pixel has a value of its own, at most 179999, which a float holds exactly; a pixel
        // from a wrong place cannot pass.
        pixels[k] = static_cast<float>(k);
    }
    GDALDatasetUniquePtr source = memRaster(width, height, pixels);
    CopyBlocksClass blocks(source->GetRasterBand(1));
    GDALRasterBand* band = blocks.GetRasterBand(1);
    int bx = 0, by = 0;
    band->GetBlockSize(&bx, &by);
    EXPECT_EQ(bx, 256);
    EXPECT_EQ(by, 256);
    std::vector<float> back(pixels.size());
    ASSERT_EQ(band->RasterIO(GF_Read, 0, 0, width, height, back.data(), width, height, GDT_Float32, 0, 0, nullptr),
              CE_None);
    EXPECT_EQ(back, pixels);
    int hasNodata = FALSE;
    // The nodata value of the source band must come through the block view unchanged.
    EXPECT_EQ(band->GetNoDataValue(&hasNodata), -9999.0);
    EXPECT_TRUE(hasNodata);
}
