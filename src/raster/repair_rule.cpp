// The pixel rule: thresholds rounded to floats, the run over pixels of each data type, the
// counts and the statistics merged in parts.
#include "raster/repair_rule.h"

#include "picture/coverage_rows.h"
#include "raster/pixel_value.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

void RepairCounts::add(const RepairCounts& other)
{
    nodata += other.nodata;
    belowMin += other.belowMin;
    aboveMax += other.aboveMax;
    smallMag += other.smallMag;
    valid += other.valid;
}

void ValidStatistics::merge(const ValidStatistics& other)
{
    if (other.count == 0) {
        return;
    }
    if (count == 0) {
        *this = other;
        return;
    }
    // The parallel form of the running mean and sum of squares: exact up to rounding
    // whatever the sizes of the parts.
    const long double n = static_cast<long double>(count) + other.count;
    const long double delta = other.mean - mean;
    mean += delta * other.count / n;
    m2 += other.m2 + delta * delta * (static_cast<long double>(count) * other.count / n);
    count += other.count;
    min = std::min(min, other.min);
    max = std::max(max, other.max);
}

double ValidStatistics::stddev() const
{
    return count == 0 ? 0.0 : static_cast<double>(std::sqrt(m2 / count));
}

namespace {

float smallestFloatAtLeast(double value)
{
    float f = toFloat(value);
    if (static_cast<double>(f) < value) {
        f = std::nextafter(f, std::numeric_limits<float>::infinity());
    }
    return f;
}

float largestFloatAtMost(double value)
{
    float f = toFloat(value);
    if (static_cast<double>(f) > value) {
        f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    }
    return f;
}

// The replacement value as the band's own type stores it (its fitness is checked before); a
// signed-byte band, held as int8_t, gets the two's complement byte of a negative value.
template <typename T>
T replacementFor(double nodataVal)
{
    return static_cast<T>(nodataVal);
}
template <>
float replacementFor<float>(double nodataVal)
{
    return toFloat(nodataVal);
}

// Classifies and repairs the `n` pixels at `p` (`STRIDE` values each: 2 for complex types,
// whose real part is the height). When `count` is set the pixels are counted in `tally`, and
// the returned bits say whether a replaced (SEEN_OFF) and a valid (SEEN_ON) pixel was seen.
template <typename T, int STRIDE>
uint8_t repairRun(T* p, int n, const PixelRuleClass::FloatTests& r, T replacement, bool count, RepairTally& tally)
{
    uint8_t validMask[PixelRuleClass::runLimit];
    long long nodata = 0, below = 0, above = 0, small = 0, valid = 0;
    int anyReplaced = 0, anyValid = 0;
    double sum = 0.0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (int j = 0; j < n; ++j) {
        T& pixel = p[static_cast<size_t>(j) * STRIDE];
        const T v = pixel;
        const float f = pixelFloat(v);
        // A NaN, whatever its bits, holds no height: it is nodata, with or without a nodata
        // value (which, a NaN itself, would equal nothing).
        const bool isNodata = f != f || (r.hasNodata && f == r.nodata);
        const bool isBelow = f < r.below;
        const bool isAbove = f > r.above;
        const bool isSmall = std::fabs(f) < r.magnitude;
        const bool replaced = isNodata || isBelow || isAbove || isSmall;
        nodata += isNodata;
        below += !isNodata && isBelow;
        above += !isNodata && !isBelow && isAbove;
        small += !isNodata && !isBelow && !isAbove && isSmall;
        anyReplaced |= replaced;
        anyValid |= !replaced;
        validMask[j] = !replaced;
        const double value = static_cast<double>(v);
        valid += !replaced;
        sum += replaced ? 0.0 : value;
        lo = !replaced && value < lo ? value : lo;
        hi = !replaced && value > hi ? value : hi;
        if (replaced) {
            pixel = replacement;
            if (STRIDE == 2) {
                p[static_cast<size_t>(j) * STRIDE + 1] = T(0);
            }
        }
    }
    if (!count) {
        return 0;
    }
    tally.counts.nodata += nodata;
    tally.counts.belowMin += below;
    tally.counts.aboveMax += above;
    tally.counts.smallMag += small;
    tally.counts.valid += valid;
    if (valid != 0) {
        // Two passes over the run, still in the cache: the spread around the run's own mean.
        ValidStatistics run;
        run.count = valid;
        run.min = lo;
        run.max = hi;
        const double mean = sum / static_cast<double>(valid);
        double m2 = 0.0;
        for (int j = 0; j < n; ++j) {
            const double d = static_cast<double>(p[static_cast<size_t>(j) * STRIDE]) - mean;
            m2 += validMask[j] ? d * d : 0.0;
        }
        run.mean = mean;
        run.m2 = m2;
        tally.stats.merge(run);
    }
    return static_cast<uint8_t>((anyReplaced ? SEEN_OFF : 0) | (anyValid ? SEEN_ON : 0));
}

template <typename T, int STRIDE>
uint8_t runOf(void* pixels, int n, const PixelRuleClass::FloatTests& tests, double nodataVal, bool count,
              RepairTally& tally)
{
    return repairRun<T, STRIDE>(static_cast<T*>(pixels), n, tests, replacementFor<T>(nodataVal), count, tally);
}

}  // namespace

PixelRuleClass::PixelRuleClass(GDALDataType bandType, bool signedByteBand, const RepairRule& rule)
    : type(bandType),
      signedByte(signedByteBand),
      tests{rule.hasNodata, rule.nodata, smallestFloatAtLeast(rule.clampMin), largestFloatAtMost(rule.clampMax),
            smallestFloatAtLeast(rule.minMag)},
      nodataVal(rule.nodataVal)
{
    if (GDALGetNonComplexDataType(type) == GDT_Unknown || pixelBytes() == 0) {
        throw std::logic_error(std::string("PixelRuleClass: no repair for data type ") + GDALGetDataTypeName(type));
    }
}

uint8_t PixelRuleClass::repairRun(void* p, int n, bool count, RepairTally& tally) const
{
    switch (type) {
        case GDT_Byte:
            // A signed-byte band's bytes are its signed values.
            return signedByte ? runOf<int8_t, 1>(p, n, tests, nodataVal, count, tally)
                              : runOf<uint8_t, 1>(p, n, tests, nodataVal, count, tally);
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 7, 0)
        case GDT_Int8:
            return runOf<int8_t, 1>(p, n, tests, nodataVal, count, tally);
#endif
        case GDT_UInt16:
            return runOf<uint16_t, 1>(p, n, tests, nodataVal, count, tally);
        case GDT_Int16:
            return runOf<int16_t, 1>(p, n, tests, nodataVal, count, tally);
        case GDT_UInt32:
            return runOf<uint32_t, 1>(p, n, tests, nodataVal, count, tally);
        case GDT_Int32:
            return runOf<int32_t, 1>(p, n, tests, nodataVal, count, tally);
        case GDT_UInt64:
            return runOf<uint64_t, 1>(p, n, tests, nodataVal, count, tally);
        case GDT_Int64:
            return runOf<int64_t, 1>(p, n, tests, nodataVal, count, tally);
        case GDT_Float32:
            return runOf<float, 1>(p, n, tests, nodataVal, count, tally);
        case GDT_Float64:
            return runOf<double, 1>(p, n, tests, nodataVal, count, tally);
        case GDT_CInt16:
            return runOf<int16_t, 2>(p, n, tests, nodataVal, count, tally);
        case GDT_CInt32:
            return runOf<int32_t, 2>(p, n, tests, nodataVal, count, tally);
        case GDT_CFloat32:
            return runOf<float, 2>(p, n, tests, nodataVal, count, tally);
        case GDT_CFloat64:
            return runOf<double, 2>(p, n, tests, nodataVal, count, tally);
        default:
            throw std::logic_error(std::string("PixelRuleClass: no repair for data type ") + GDALGetDataTypeName(type));
    }
}
