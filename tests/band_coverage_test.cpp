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
#include <optional>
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

TEST(CoveragePass, BandsSideBySideCountAsEachOnItsOwn)
{
    // Two bands whose pixels alternate in one buffer, counted in one sweep: band 1 with a
    // nodata value and the all/none/mixed image, band 2 without one (only its NaN are nodata)
    // and the any-data image; each must match the plain reference of its own pixels.
    const int width = 23, height = 19, cellSize = 5;
    std::vector<double> pixels[2];
    for (auto& band : pixels) {
        band.resize(static_cast<size_t>(width) * height);
    }
    for (size_t k = 0; k < pixels[0].size(); ++k) {
        pixels[0][k] = (k * 7919) % 3 == 0 ? -9999.0 : (k % 13 == 0 ? std::nan("") : static_cast<double>(k % 50));
        pixels[1][k] = k / width < 8 || k % 7 == 0 ? std::nan("") : -9999.0;  // -9999 is data here
    }
    std::vector<float> sideBySide(pixels[0].size() * 2);
    for (size_t k = 0; k < pixels[0].size(); ++k) {
        sideBySide[2 * k] = static_cast<float>(pixels[0][k]);
        sideBySide[2 * k + 1] = static_cast<float>(pixels[1][k]);
    }
    for (const int threads : {0, 3}) {
        for (const int windowRows : {1, 4, height}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, windows of " << windowRows << " rows");
            TempDir dir;
            WorkerPoolClass pool(threads);
            CoverageImageClass images[2];
            CoverageRowsClass rows1(images[0], width, height, cellSize, CoverageRowsClass::THREE_STATE);
            CoverageRowsClass rows2(images[1], width, height, cellSize, CoverageRowsClass::ANY_ON);
            images[0].open(dir.file("1.ppm"), rows1.numCells(), rows1.numRows());
            images[1].open(dir.file("2.ppm"), rows2.numCells(), rows2.numRows());
            BandCoverage coverage[2];
            coverage[0].hasNodata = true;
            coverage[0].nodata = -9999.0f;
            coverage[0].image = &rows1;
            coverage[1].image = &rows2;
            CoveragePassClass pass(width, pool);
            for (int y0 = 0; y0 < height; y0 += windowRows) {
                pass.processPair(coverage[0], coverage[1], sideBySide.data() + static_cast<size_t>(y0) * width * 2, y0,
                                 std::min(windowRows, height - y0));
            }
            ASSERT_TRUE(rows1.complete());
            ASSERT_TRUE(rows2.complete());
            for (int b = 0; b < 2; ++b) {
                SCOPED_TRACE(b + 1);
                images[b].close();
                images[b].putInPlace();
                const testsupport::CoverageReference ref = testsupport::referenceCoverage(
                    width, height, pixels[b], b == 0 ? std::optional<double>(-9999.0) : std::nullopt, cellSize, b + 1);
                EXPECT_EQ(coverage[b].nodataCount, ref.nodata);
                EXPECT_EQ(coverage[b].dataCount, ref.data);
                EXPECT_EQ(readFile(dir.file(std::to_string(b + 1) + ".ppm")),
                          testsupport::ppmText(ref.columns, ref.rows, ref.cells));
            }
        }
    }
}
