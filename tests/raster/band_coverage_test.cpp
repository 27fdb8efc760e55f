// Tests of the band_coverage unit: the nodata and data counts and the cells of a band,
// whatever the split of its rows into windows and tasks.
#include "raster/band_coverage.h"

#include "testlib/raster_reference.h"
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(CoveragePass, WindowsOfEitherLayoutCountAsTheWholeBand)
{
    // Two bands counted window by window, as the reading threads do: their pixels side by
    // side in one buffer, or each band on its own. Band 1 has a nodata value and the
    // all/none/mixed image, band 2 none (only its NaN are nodata) and the any-data image;
    // windows that begin and end inside cells must add up to the plain reference of each.
    const int width = 23, height = 19, cellSize = 5;
    std::vector<double> pixels[2];
    for (auto& band : pixels) {
        band.resize(static_cast<size_t>(width) * height);
    }
    for (size_t k = 0; k < pixels[0].size(); ++k) {
        pixels[0][k] = (k * 7919) % 3 == 0 ? -9999.0 : (k % 13 == 0 ? std::nan("") : static_cast<double>(k % 50));
        pixels[1][k] = k / width < 8 || k % 7 == 0 ? std::nan("") : -9999.0;  // -9999 is data here
    }
    const struct {
        int windowWidth;
        int windowRows;
        bool sideBySide;
    } layouts[] = {{width, 1, true},  {width, 4, true}, {7, 3, true},   {1, height, true},
                   {width, 4, false}, {4, 6, false},    {10, 19, false}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(testing::Message() << "windows of " << layout.windowWidth << " x " << layout.windowRows
                                        << (layout.sideBySide ? ", side by side" : ", band by band"));
        TempDir dir;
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
        BandCoverage* const both[2] = {&coverage[0], &coverage[1]};
        for (int y0 = 0; y0 < height; y0 += layout.windowRows) {
            for (int x0 = 0; x0 < width; x0 += layout.windowWidth) {
                const int w = std::min(layout.windowWidth, width - x0);
                const int h = std::min(layout.windowRows, height - y0);
                std::vector<float> window;
                for (int b = 0; b < 2; ++b) {
                    for (int i = 0; i < h; ++i) {
                        for (int j = 0; j < w; ++j) {
                            const float v = static_cast<float>(pixels[b][static_cast<size_t>(y0 + i) * width + x0 + j]);
                            if (layout.sideBySide) {
                                window.resize(static_cast<size_t>(w) * h * 2);
                                window[(static_cast<size_t>(i) * w + j) * 2 + b] = v;
                            } else {
                                window.push_back(v);
                            }
                        }
                    }
                }
                WindowCoverage counted[2];
                if (layout.sideBySide) {
                    countWindow(both, 2, window.data(), x0, w, y0, h, counted);
                } else {
                    countWindow(&both[0], 1, window.data(), x0, w, y0, h, &counted[0]);
                    countWindow(&both[1], 1, window.data() + static_cast<size_t>(w) * h, x0, w, y0, h, &counted[1]);
                }
                for (int b = 0; b < 2; ++b) {
                    addWindow(coverage[b], counted[b], w, y0, h);
                }
            }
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

TEST(CoveragePass, WindowsOfWholeBlocksWithinTheMemoryBound)
{
    // Windows of whole blocks of about 1 MB of two bands' floats (8 bytes a pixel), at most
    // 32 MB for all threads together, never more threads than windows; blocks too large for
    // that give windows of whole rows, 32 MB, read by one thread. A batch holds about four
    // windows a thread, in whole rows of windows, 64 MB at most unless one row of windows is
    // more.
    const struct {
        const char* name;
        int width, height, blockWidth, blockHeight, threads;
        WindowPlan expected;
    } rows[] = {
        {"strips of one row", 10000, 10000, 10000, 1, 15, {10000, 13, 15, 60}},
        {"strips of 3 rows", 10000, 10000, 10000, 3, 15, {10000, 12, 15, 60}},
        {"tiles of 256: batches of 64 MB at most", 10000, 10000, 256, 256, 16, {512, 256, 16, 3}},
        {"tiles of 512", 10000, 10000, 512, 512, 16, {512, 512, 16, 1}},
        {"tiles of 1024 (8 MB): four threads", 10000, 10000, 1024, 1024, 16, {1024, 1024, 4, 1}},
        {"one strip of 80 MB: rows of 32 MB, one thread", 10000, 1000, 10000, 1000, 16, {10000, 419, 1, 2}},
        {"rows of 40 MB: one row at a time", 5000000, 3, 5000000, 1, 16, {5000000, 1, 1, 1}},
        {"rows of 16 MB: two threads", 2000000, 10, 2000000, 1, 16, {2000000, 1, 2, 4}},
        {"a small raster: as many threads as windows", 100, 50, 100, 1, 15, {100, 50, 1, 4}},
        {"tiles larger than the raster", 100, 300, 256, 256, 15, {100, 300, 1, 4}},
        {"tiles in a larger raster", 3000, 3000, 256, 256, 15, {512, 256, 15, 10}},
        {"no reported block", 300, 200, 0, 0, 4, {300, 200, 1, 4}},
        {"one thread", 10000, 10000, 10000, 1, 1, {10000, 13, 1, 4}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const WindowPlan plan = planWindows(row.width, row.height, row.blockWidth, row.blockHeight, row.threads);
        EXPECT_EQ(plan.width, row.expected.width);
        EXPECT_EQ(plan.height, row.expected.height);
        EXPECT_EQ(plan.lanes, row.expected.lanes);
        EXPECT_EQ(plan.rowBands, row.expected.rowBands);
        EXPECT_LE(static_cast<long long>(plan.width) * plan.height * 8 * plan.lanes, 40LL << 20);  // 32 MB or one row
    }
}
