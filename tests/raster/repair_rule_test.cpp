// Tests of the pixel rule: each test made on the pixel's float value, and the statistics
// of the valid pixels merged from parts.
#include "raster/repair_rule.h"

#include "testlib/raster_reference.h"
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

using testsupport::classCount;
using testsupport::RepairSettings;
using testsupport::ruleOf;

// Draws 2000 random rule settings, puts one pixel on or next to a limit, and compares the class
// the rule tallies with the one classifyPixel gives for the same float. The fixed seed keeps the
// generator's sequence the same from run to run.
TEST(PixelRule, EachTestIsMadeOnThePixelsFloatValue)
{
    // Limits that no float holds, and pixels on both sides of them: the class must be the one
    // that the pixel's float value, widened, gives against the limits in double precision.
    std::mt19937_64 rng(7);
    // 1e39 lies beyond the float range and 1e-40 is subnormal as a float, while 5000 and 0 are
    // exact, so a pixel can also equal its limit.
    const std::vector<double> limits = {0.1, -0.1, 12.3, 1e-40, 3.4028235e38, 1e39, -1e39, 5000.0, 0.0, 1.0 / 3.0};
    for (int round = 0; round < 2000; ++round) {
        RepairSettings s;
        s.clampMin = limits[rng() % limits.size()] * ((rng() & 1) ? -1 : 1);
        // Never below clampMin; when the draw is smaller, both limits coincide and the range is a
        // single value.
        s.clampMax = std::max(s.clampMin, limits[rng() % limits.size()]);
        s.minMag = std::fabs(limits[rng() % limits.size()]);
        s.nodataVal = -9999.0;
        const double around = limits[rng() % limits.size()];
        float f = testsupport::asFloat32(around);
        // Moves f by up to two neighbouring floats, the sign of k giving the direction: k = -2
        // takes two steps down, k = 0 leaves f as it is.
        for (int k = static_cast<int>(rng() % 5) - 2; k != 0; k += k > 0 ? -1 : 1) {
            f = std::nextafter(
                f, k > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
        }
        // The rule gets a copy it may overwrite; f keeps the value for the expected class.
        float pixel = f;
        const PixelRuleClass rule(GDT_Float32, false, ruleOf(s));
        RepairTally tally;
        rule.repairRun(&pixel, 1, true, tally);
        const testsupport::PixelClass expected = testsupport::classifyPixel(f, s);
        ASSERT_EQ(classCount(tally.counts, expected), 1) << "pixel " << f << ", CLAMP_MIN " << s.clampMin
                                                         << ", CLAMP_MAX " << s.clampMax << ", MIN_MAG " << s.minMag;
    }
}

// Cuts the values into parts of random length, merges their statistics one by one, and compares
// the total with a direct computation over all values.
TEST(ValidStatistics, PartsMergeIntoTheWhole)
{
    std::mt19937_64 rng(11);
    // A small spread on a large mean: m2 comes to about 25000 while the plain sum of squares is
    // near 1e11, so a merge working from raw squares would lose digits.
    std::normal_distribution<double> heights(1000.0, 0.5);
    std::vector<double> values(100000);
    for (double& v : values) {
        v = heights(rng);
    }
    ValidStatistics merged;
    for (size_t begin = 0; begin < values.size();) {
        // From 1 to 3000 values, the last part cut to what remains.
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
        // A second loop, since the deviations need the finished mean of the part.
        for (size_t k = begin; k < begin + n; ++k) {
            part.m2 += (values[k] - part.mean) * (values[k] - part.mean);
        }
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
    EXPECT_NEAR(static_cast<double>(merged.mean), static_cast<double>(mean), 1e-12);
    // The divisor is the full count, not the count less one.
    EXPECT_NEAR(merged.stddev(), static_cast<double>(std::sqrt(m2 / values.size())), 1e-13);
    EXPECT_EQ(merged.min, *std::min_element(values.begin(), values.end()));
    EXPECT_EQ(merged.max, *std::max_element(values.begin(), values.end()));
}
