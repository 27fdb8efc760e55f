// Tests of the repairing_source unit: the repair pass (its float tests, counting every pixel
// once however often it is passed, the statistics in parts), the repairing dataset read in
// every layout the library may ask for, and the source in the copy's blocks.
#include "repairing_source.h"

#include "raster_reference.h"
#include "test_support.h"

#include <gdal_priv.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using testsupport::RepairSettings;

namespace {

// Turns the settings that the reference works from into the rule that the pass works from, so that
// both sides of a comparison get the same limits.
RepairRule ruleOf(const RepairSettings& s)
{
    RepairRule rule;
    rule.hasNodata = s.sourceNodata.has_value();
    // Only the source nodata value is narrowed with toFloat. Without one the field is 0, which may
    // also be a real pixel value, so hasNodata has to be asked first.
    rule.nodata = rule.hasNodata ? toFloat(*s.sourceNodata) : 0.0f;
    rule.clampMin = s.clampMin;
    rule.clampMax = s.clampMax;
    rule.minMag = s.minMag;
    rule.nodataVal = s.nodataVal;
    return rule;
}

// Lets the tests loop over the classes by number and compare each with ref.counts[k].
long long classCount(const RepairCounts& c, testsupport::PixelClass k)
{
    // The order here must be that of the enumerators of PixelClass, since k is used as the index
    // and is not range-checked; a class added there needs its entry here.
    const long long counts[] = {c.nodata, c.belowMin, c.aboveMax, c.smallMag, c.valid};
    return counts[k];
}

// A MEM dataset of one Float32 band holding `pixels`, with nodata -9999.
GDALDatasetUniquePtr memRaster(int width, int height, const std::vector<float>& pixels)
{
    GDALAllRegister();
    GDALDatasetUniquePtr ds(
        GetGDALDriverManager()->GetDriverByName("MEM")->Create("", width, height, 1, GDT_Float32, nullptr));
    GDALRasterBand* band = ds->GetRasterBand(1);
    band->SetNoDataValue(-9999.0);
    // The cast is needed because RasterIO's buffer is non-const for reading and writing alike; a
    // write does not change it.
    EXPECT_EQ(band->RasterIO(GF_Write, 0, 0, width, height, const_cast<float*>(pixels.data()), width, height,
                             GDT_Float32, 0, 0, nullptr),
              CE_None);
    return ds;
}

}  // namespace

TEST(RepairPass, EachTestIsMadeOnThePixelsFloatValue)
{
    // Limits that no float holds, and pixels on both sides of them: the class must be the one
    // that the pixel's float value, widened, gives against the limits in double precision.
    std::mt19937_64 rng(7);
    WorkerPoolClass pool(0);
    // 0.1 and 12.3 fall between two floats, 1e-40 is subnormal as a float and 1e39 is beyond the
    // largest one, while 5000 and 0 are held exactly, so that a pixel can also equal its limit.
    const std::vector<double> limits = {0.1, -0.1, 12.3, 1e-40, 3.4028235e38, 1e39, -1e39, 5000.0, 0.0, 1.0 / 3.0};
    for (int round = 0; round < 2000; ++round) {
        RepairSettings s;
        s.clampMin = limits[rng() % limits.size()] * ((rng() & 1) ? -1 : 1);
        // Keeps the limits in order: with CLAMP_MIN 12.3 and 0.1 drawn here, CLAMP_MAX becomes
        // 12.3 and the range is a single value.
        s.clampMax = std::max(s.clampMin, limits[rng() % limits.size()]);
        s.minMag = std::fabs(limits[rng() % limits.size()]);
        s.nodataVal = -9999.0;
        const double around = limits[rng() % limits.size()];
        float f = testsupport::asFloat32(around);
        // k runs from -2 to 2 and counts back to 0, one neighbouring float per turn: a draw of 4
        // gives k = 2 and two steps up, a draw of 2 leaves f as it is.
        for (int k = static_cast<int>(rng() % 5) - 2; k != 0; k += k > 0 ? -1 : 1) {
            f = std::nextafter(
                f, k > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
        }
        // process() works in place, so it gets a copy; f is still needed unrepaired for the
        // expected class.
        float pixel = f;
        // A new pass for each round, because the rule changes and because a pass counts the pixel
        // at 0, 0 only once.
        RepairPassClass pass(GDT_Float32, false, 1, 1, ruleOf(s), nullptr, pool, nullptr);
        pass.process(&pixel, 0, 0, 1, 1, sizeof(float));
        const testsupport::PixelClass expected = testsupport::classifyPixel(f, s);
        ASSERT_EQ(classCount(pass.counts(), expected), 1) << "pixel " << f << ", CLAMP_MIN " << s.clampMin
                                                          << ", CLAMP_MAX " << s.clampMax << ", MIN_MAG " << s.minMag;
    }
}

TEST(RepairPass, EveryPixelIsCountedOnceHoweverOftenItComesBy)
{
    const int width = 50, height = 40;
    std::vector<float> source(static_cast<size_t>(width) * height);
    for (size_t k = 0; k < source.size(); ++k) {
        // The cast to int comes before the subtraction, which would wrap in size_t. Values run
        // from -150 to 149, so with the limits below there are pixels under -100, over 100, nearer
        // to 0 than 3 and in between, besides the nodata ones.
        source[k] = k % 7 == 0 ? -9999.0f : static_cast<float>(static_cast<int>(k % 300) - 150);
    }
    RepairSettings s;
    s.sourceNodata = -9999.0;
    s.nodataVal = 1e30;
    s.clampMin = -100;
    s.clampMax = 100;
    s.minMag = 3;
    std::vector<double> asDouble(source.begin(), source.end());
    const testsupport::RepairReference ref = testsupport::referenceRepair(width, height, asDouble, s);

    WorkerPoolClass pool(3);
    RepairPassClass pass(GDT_Float32, false, width, height, ruleOf(s), nullptr, pool, nullptr);
    // Windows of every shape, overlapping, some read twice, the band covered at last.
    struct Window {
        // Left column, top row, width and height, in pixels of the band.
        int x0, y0, w, h;
    };
    // The eight windows bring 5100 pixels for a band of 2000. The band is already covered after
    // the sixth, so the last two bring nothing but pixels counted before.
    const std::vector<Window> windows = {{0, 0, 50, 10},  {0, 5, 50, 10},   {10, 10, 20, 30}, {0, 0, 50, 10},
                                         {0, 10, 10, 30}, {30, 10, 20, 30}, {25, 15, 10, 10}, {0, 0, 50, 40}};
    for (const Window& win : windows) {
        // Cut afresh from the untouched source for each window, as a repeated read would deliver
        // it; pixels repaired earlier must not come in again.
        std::vector<float> data(static_cast<size_t>(win.w) * win.h);
        for (int r = 0; r < win.h; ++r) {
            for (int c = 0; c < win.w; ++c) {
                // The window is packed without gaps: for the one at 10, 10 the first element comes
                // from source[510].
                data[static_cast<size_t>(r) * win.w + c] = source[static_cast<size_t>(win.y0 + r) * width + win.x0 + c];
            }
        }
        // The last argument is the distance between rows in bytes, here that of the packed window
        // and not of the band.
        pass.process(data.data(), win.x0, win.y0, win.w, win.h, static_cast<long long>(win.w) * sizeof(float));
        for (int r = 0; r < win.h; ++r) {
            for (int c = 0; c < win.w; ++c) {
                // The reference keeps doubles; the cast brings a value such as 1e30, which no
                // float holds exactly, to the type of the repaired pixels.
                ASSERT_EQ(data[static_cast<size_t>(r) * win.w + c],
                          static_cast<float>(ref.pixels[static_cast<size_t>(win.y0 + r) * width + win.x0 + c]));
            }
        }
    }
    EXPECT_TRUE(pass.complete());
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(classCount(pass.counts(), static_cast<testsupport::PixelClass>(k)), ref.counts[k]) << "class " << k;
    }
    // Columns 45 to 54 reach past the width of 50, which must throw rather than mark pixels of the
    // next row.
    EXPECT_THROW(pass.process(source.data(), 45, 0, 10, 1, 10 * sizeof(float)), std::logic_error);  // outside
}

TEST(ValidStatistics, PartsMergeIntoTheWhole)
{
    std::mt19937_64 rng(11);
    // A spread of 0.5 around 1000 is hard on the arithmetic: the variance of 0.25 would drown in
    // squares near 1e6 if it were taken as a difference of sums of squares.
    std::normal_distribution<double> heights(1000.0, 0.5);
    std::vector<double> values(100000);
    for (double& v : values) {
        v = heights(rng);
    }
    ValidStatistics merged;
    // The loop moves on by n at its end. Each part has 1 to 3000 values, and the minimum with what
    // is left makes the last one stop at the end.
    for (size_t begin = 0; begin < values.size();) {
        const size_t n = std::min(values.size() - begin, static_cast<size_t>(1 + rng() % 3000));
        ValidStatistics part;
        long double sum = 0;
        for (size_t k = begin; k < begin + n; ++k) {
            sum += values[k];
        }
        part.count = static_cast<long long>(n);
        part.mean = sum / n;
        part.min =
            *std::min_element(values.begin() + static_cast<long>(begin), values.begin() + static_cast<long>(begin + n));
        part.max =
            *std::max_element(values.begin() + static_cast<long>(begin), values.begin() + static_cast<long>(begin + n));
        for (size_t k = begin; k < begin + n; ++k) {
            // Needs the part's final mean, hence a second run over the values; it adds to an m2
            // that starts at 0 in a new ValidStatistics.
            part.m2 += (values[k] - part.mean) * (values[k] - part.mean);
        }
        // The first merge goes into statistics that are still empty, so that case is tested here
        // too.
        merged.merge(part);
        begin += n;
    }
    long double sum = 0;
    for (double v : values) {
        sum += v;
    }
    const long double mean = sum / values.size();
    long double m2 = 0;
    for (double v : values) {
        m2 += (v - mean) * (v - mean);
    }
    EXPECT_EQ(merged.count, 100000);
    // Neighbouring doubles near 1000 are about 1.1e-13 apart, so the tolerance leaves the merging
    // some nine steps of rounding.
    EXPECT_NEAR(static_cast<double>(merged.mean), static_cast<double>(mean), 1e-12);
    // The deviation is that of the whole population: m2 is divided by the count, not by the count
    // less one.
    EXPECT_NEAR(merged.stddev(), static_cast<double>(std::sqrt(m2 / values.size())), 1e-13);
    // The extremes are picked, not computed, so they must agree exactly.
    EXPECT_EQ(merged.min, *std::min_element(values.begin(), values.end()));
    EXPECT_EQ(merged.max, *std::max_element(values.begin(), values.end()));
}

TEST(RepairingSource, EveryReadLayoutGivesRepairedPixelsCountedOnce)
{
    const int width = 300, height = 20;
    std::vector<float> pixels(static_cast<size_t>(width) * height);
    for (size_t k = 0; k < pixels.size(); ++k) {
        // Nodata at every fifth pixel and an index elsewhere; k stays below 6000, so the remainder
        // by 9000 changes nothing.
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
    // Reads through `repairing` are what fill the counts of `pass`, so the pass has to live longer
    // than it does.
    RepairingSourceClass repairing(source.get(), pass, -1.0);
    int hasNodata = FALSE;
    EXPECT_EQ(repairing.GetRasterBand(1)->GetNoDataValue(&hasNodata), -1.0);
    EXPECT_TRUE(hasNodata);

    // In the band's type, into a buffer of doubles, and halved (through whole blocks).
    std::vector<float> native(static_cast<size_t>(width) * 10);
    ASSERT_EQ(repairing.RasterIO(GF_Read, 0, 0, width, 10, native.data(), width, 10, GDT_Float32, 1, nullptr, 0, 0, 0,
                                 nullptr),
              CE_None);
    std::vector<double> wide(static_cast<size_t>(width) * 10);
    // Other rows than the first read, in another type: rows 10 to 19 as doubles, so this path has
    // to repair and count pixels not seen yet.
    ASSERT_EQ(repairing.GetRasterBand(1)->RasterIO(GF_Read, 0, 10, width, 10, wide.data(), width, 10, GDT_Float64, 0, 0,
                                                   nullptr),
              CE_None);
    std::vector<float> halved(static_cast<size_t>(width / 2) * 10);
    // This covers the whole band again at half size; pixels that the earlier reads have counted
    // must not be counted twice.
    ASSERT_EQ(repairing.GetRasterBand(1)->RasterIO(GF_Read, 0, 0, width, height, halved.data(), width / 2, 10,
                                                   GDT_Float32, 0, 0, nullptr),
              CE_None);
    for (int j = 0; j < width; ++j) {
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(native[static_cast<size_t>(i) * width + j], ref.pixels[static_cast<size_t>(i) * width + j]);
            ASSERT_EQ(wide[static_cast<size_t>(i) * width + j], ref.pixels[static_cast<size_t>(i + 10) * width + j]);
        }
    }
    // The halved read is the library's own halving of the repaired band.
    GDALDatasetUniquePtr repaired = memRaster(width, height, std::vector<float>(ref.pixels.begin(), ref.pixels.end()));
    std::vector<float> expectedHalved(halved.size());
    // The expectation comes from the same request on a plain dataset, so both sides are thinned
    // out in the same way.
    ASSERT_EQ(repaired->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, width, height, expectedHalved.data(), width / 2, 10,
                                                   GDT_Float32, 0, 0, nullptr),
              CE_None);
    EXPECT_EQ(halved, expectedHalved);
    // No error may have been noted on the way, even though each read above has returned CE_None.
    EXPECT_FALSE(repairing.failure());
    EXPECT_FALSE(repairing.sourceReadFailed());
    EXPECT_TRUE(pass.complete());
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(classCount(pass.counts(), static_cast<testsupport::PixelClass>(k)), ref.counts[k]) << "class " << k;
    }
}

TEST(CopyBlocks, TheSourceInBlocksOf256)
{
    // Neither side is a multiple of 256: the blocks at the right edge are 88 columns wide, those
    // at the lower edge 44 rows high.
    const int width = 600, height = 300;
    std::vector<float> pixels(static_cast<size_t>(width) * height);
    for (size_t k = 0; k < pixels.size(); ++k) {
        // The values are all different and, being below 2^24, exact as floats, so blocks put in
        // the wrong place are noticed.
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
    EXPECT_EQ(band->GetNoDataValue(&hasNodata), -9999.0);
    EXPECT_TRUE(hasNodata);
}
