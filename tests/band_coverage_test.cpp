// Tests of the band_coverage unit: the nodata and data counts and the cells of a band,
// whatever the split of its rows into windows and tasks.
#include "band_coverage.h"

#include "raster_reference.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using testsupport::readFile;
using testsupport::TempDir;

TEST(CoveragePass, CountsAndCellsOfBothRules)
{
    const int width = 37, height = 29;
    std::vector<double> pixels(static_cast<size_t>(width) * height);
    for (size_t k = 0; k < pixels.size(); ++k) {
        pixels[k] = (k * 7919) % 5 == 0 ? -9999.0 : (k % 11 == 0 ? std::nan("") : static_cast<double>(k % 100));
    }
    for (int i = 0; i < 10; ++i) {  // a block of nodata only
        for (int j = 0; j < 12; ++j) {
            pixels[static_cast<size_t>(i) * width + j] = -9999.0;
        }
    }
    const std::vector<float> floats(pixels.begin(), pixels.end());
    for (const int threads : {0, 3}) {
        for (const int windowRows : {1, 5, height}) {
            for (const int band : {1, 2}) {
                SCOPED_TRACE(testing::Message()
                             << threads << " threads, windows of " << windowRows << " rows, band " << band);
                const int cellSize = 4;
                TempDir dir;
                WorkerPoolClass pool(threads);
                CoverageImageClass image;
                CoverageRowsClass rows(image, width, height, cellSize,
                                       band == 1 ? CoverageRowsClass::THREE_STATE : CoverageRowsClass::ANY_ON);
                image.open(dir.file("c.ppm"), rows.numCells(), rows.numRows());
                BandCoverage coverage;
                coverage.hasNodata = true;
                coverage.nodata = -9999.0f;
                coverage.image = &rows;
                CoveragePassClass pass(width, pool);
                for (int y0 = 0; y0 < height; y0 += windowRows) {
                    pass.process(coverage, floats.data() + static_cast<size_t>(y0) * width, y0,
                                 std::min(windowRows, height - y0));
                }
                ASSERT_TRUE(rows.complete());
                image.close();
                image.putInPlace();
                const testsupport::CoverageReference ref =
                    testsupport::referenceCoverage(width, height, pixels, -9999.0, cellSize, band);
                EXPECT_EQ(coverage.nodataCount, ref.nodata);
                EXPECT_EQ(coverage.dataCount, ref.data);
                EXPECT_EQ(readFile(dir.file("c.ppm")), testsupport::ppmText(ref.columns, ref.rows, ref.cells));
            }
        }
    }
}

TEST(CoveragePass, WithoutNodataEveryPixelButANaNIsData)
{
    // A NaN holds no height: it is nodata also in a band without a nodata value, whatever its
    // sign and payload. (It used to count as data.) A zero, the unset nodata field's value,
    // is data.
    WorkerPoolClass pool(2);
    std::vector<float> floats(60, 0.0f);
    const uint32_t nanBits[] = {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0x7fc0beefu, 0xffffffffu};
    for (size_t k = 0; k < floats.size(); k += 4) {
        std::memcpy(&floats[k], &nanBits[(k / 4) % 5], sizeof(float));
    }
    floats[1] = -0.0f;
    floats[2] = std::numeric_limits<float>::infinity();
    BandCoverage coverage;  // no nodata value, no image
    CoveragePassClass pass(6, pool);
    pass.process(coverage, floats.data(), 0, 10);
    EXPECT_EQ(coverage.nodataCount, 15);
    EXPECT_EQ(coverage.dataCount, 45);
}
