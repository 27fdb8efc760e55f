// The repair's machinery: pixel classes and counters, statistics, the pass over blocks, the
// repairing source that the library copies from, and the repair's own checks.
#include "repairing_source.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

float toFloat(double value)
{
    const double overflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);  // FLT_MAX + half an ulp
    if (std::isfinite(value) && std::fabs(value) >= overflow) {
        return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

bool isSignedByte(GDALRasterBand* band)
{
    const char* pixelType = band->GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
    return band->GetRasterDataType() == GDT_Byte && pixelType != nullptr && EQUAL(pixelType, "SIGNEDBYTE");
}

// Float32 bands take any value in float range, since the library matches their pixels with
// the nodata value as a float.
std::string nodataUnfitFor(double value, GDALRasterBand* band)
{
    const GDALDataType type = GDALGetNonComplexDataType(band->GetRasterDataType());
    const std::string unfit = std::string("not exactly representable in data type ") + GDALGetDataTypeName(type);
    if (type == GDT_Float32 || type == GDT_Float64) {
        return "";
    }
    double low = 0.0, high = 0.0;
    switch (type) {
        case GDT_Byte:
            // A signed Byte band stores -128 to 127; its replaced pixels get that bit pattern.
            low = isSignedByte(band) ? -128.0 : 0.0;
            high = isSignedByte(band) ? 127.0 : 255.0;
            break;
        case GDT_UInt16:
            high = 65535.0;
            break;
        case GDT_Int16:
            low = -32768.0;
            high = 32767.0;
            break;
        case GDT_UInt32:
            high = 4294967295.0;
            break;
        case GDT_Int32:
            low = -2147483648.0;
            high = 2147483647.0;
            break;
        case GDT_UInt64:
            high = 18446744073709549568.0;  // the largest double below 2^64
            break;
        case GDT_Int64:
            low = -9223372036854775808.0;
            high = 9223372036854774784.0;  // the largest double below 2^63
            break;
        default:
            return unfit;
    }
    // A NaN fails every comparison, so it is refused here as well.
    if (!(value >= low && value <= high) || value != std::floor(value)) {
        return unfit;
    }
    return "";
}

void setBandNodata(GDALRasterBand* band, double value)
{
    const GDALDataType type = band->GetRasterDataType();
    if (type == GDT_Int64 && value == std::floor(value) && value >= -9223372036854775808.0 &&
        value < 9223372036854775808.0) {
        band->SetNoDataValueAsInt64(static_cast<int64_t>(value));
    } else if (type == GDT_UInt64 && value == std::floor(value) && value >= 0.0 && value < 18446744073709551616.0) {
        band->SetNoDataValueAsUInt64(static_cast<uint64_t>(value));
    } else {
        band->SetNoDataValue(value);
    }
}

GeographicTransformPtr transformToGeographic(const char* projection)
{
    using SrsPtr = std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter>;
    const char* const failure = "ERROR: unable to create coordinate transform";
    if (projection == nullptr || *projection == '\0') {
        throw std::runtime_error(failure);
    }
    SrsPtr srs(new OGRSpatialReference());
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (srs->importFromWkt(projection) != OGRERR_NONE) {
        throw std::runtime_error(failure);
    }
    SrsPtr geographic(srs->CloneGeogCS());
    if (!geographic) {
        throw std::runtime_error(failure);
    }
    geographic->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // Corners are wanted in degrees whatever angular unit the source's datum uses.
    geographic->SetAngularUnits(SRS_UA_DEGREE, CPLAtof(SRS_UA_DEGREE_CONV));
    GeographicTransformPtr transform;
    {
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        transform.reset(OGRCreateCoordinateTransformation(srs.get(), geographic.get()));
    }
    if (!transform) {
        throw std::runtime_error(failure);
    }
    return transform;
}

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

// The tests of a pixel, all on its 32-bit float value f, with thresholds rounded once so
// that each compares two floats: (double)f < clampMin exactly when f < below, and so on.
struct FloatTests {
    bool hasNodata;
    float nodata;
    float below;      // the smallest float not below CLAMP_MIN
    float above;      // the largest float not above CLAMP_MAX
    float magnitude;  // the smallest float not below MIN_MAG
};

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

// The pixel as the 32-bit float that the library gives for it when read as Float32 (an
// overflowing double becomes an infinity, as IEEE arithmetic rounds it).
template <typename T>
inline float pixelFloat(T value)
{
    return static_cast<float>(value);
}

// The replacement value as the band's own type stores it (its fitness is checked before).
template <typename T>
T replacementFor(double nodataVal, bool)
{
    return static_cast<T>(nodataVal);
}
template <>
float replacementFor<float>(double nodataVal, bool)
{
    return toFloat(nodataVal);
}
template <>
uint8_t replacementFor<uint8_t>(double nodataVal, bool signedByte)
{
    // A signed Byte band gets the two's complement bit pattern of a negative value.
    return signedByte ? static_cast<uint8_t>(static_cast<int8_t>(nodataVal)) : static_cast<uint8_t>(nodataVal);
}

// What one task gathers from the pixels it counts.
struct Tally {
    RepairCounts counts;
    ValidStatistics stats;
};

constexpr int runLimit = 1024;  // pixels per run: its valid mask stays on the stack

// Classifies and repairs the `n` pixels at `p` (`STRIDE` values each: 2 for complex types,
// whose real part is the height). When `count` is set the pixels are counted in `tally`, and
// the returned bits say whether a replaced (SEEN_OFF) and a valid (SEEN_ON) pixel was seen.
template <typename T, int STRIDE>
uint8_t repairRun(T* p, int n, const FloatTests& r, T replacement, bool count, Tally& tally)
{
    uint8_t validNumber[runLimit];
    long long nodata = 0, below = 0, above = 0, small = 0, numbers = 0;
    int anyReplaced = 0, anyValid = 0;
    double sum = 0.0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (int j = 0; j < n; ++j) {
        T& pixel = p[static_cast<size_t>(j) * STRIDE];
        const T v = pixel;
        const float f = pixelFloat(v);
        const bool isNodata = r.hasNodata && f == r.nodata;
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
        // A valid NaN pixel stays as it is but has no value to add to the statistics.
        const bool number = !replaced && f == f;
        validNumber[j] = number;
        const double value = static_cast<double>(v);
        numbers += number;
        sum += number ? value : 0.0;
        lo = number && value < lo ? value : lo;
        hi = number && value > hi ? value : hi;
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
    tally.counts.valid += n - nodata - below - above - small;
    if (numbers != 0) {
        // Two passes over the run, still in the cache: the spread around the run's own mean.
        ValidStatistics run;
        run.count = numbers;
        run.min = lo;
        run.max = hi;
        const double mean = sum / static_cast<double>(numbers);
        double m2 = 0.0;
        for (int j = 0; j < n; ++j) {
            const double d = static_cast<double>(p[static_cast<size_t>(j) * STRIDE]) - mean;
            m2 += validNumber[j] ? d * d : 0.0;
        }
        run.mean = mean;
        run.m2 = m2;
        tally.stats.merge(run);
    }
    return static_cast<uint8_t>((anyReplaced ? SEEN_OFF : 0) | (anyValid ? SEEN_ON : 0));
}

// One row segment [begin, end) of a window row, and whether its pixels are counted.
struct Segment {
    int begin;
    int end;
    bool count;
};

// The columns of each row already counted, as sorted disjoint intervals; the library's copy
// reads every pixel once, but a pixel read again must not be counted again.
class CountedColumns {
public:
    explicit CountedColumns(int height) : rows(static_cast<size_t>(std::max(height, 0))) {}

    // Splits [begin, end) of `row` into segments to count and segments already counted, and
    // marks the whole of it counted; returns the number of pixels newly counted.
    long long claim(int row, int begin, int end, std::vector<Segment>& out)
    {
        std::vector<std::pair<int, int>>& done = rows[static_cast<size_t>(row)];
        long long fresh = 0;
        int at = begin;
        for (const auto& interval : done) {
            if (interval.second <= at) {
                continue;
            }
            if (interval.first >= end) {
                break;
            }
            if (interval.first > at) {
                out.push_back({at, interval.first, true});
                fresh += interval.first - at;
            }
            out.push_back({std::max(at, interval.first), std::min(end, interval.second), false});
            at = std::min(end, interval.second);
        }
        if (at < end) {
            out.push_back({at, end, true});
            fresh += end - at;
        }
        // Merge [begin, end) into the intervals.
        std::vector<std::pair<int, int>> merged;
        merged.reserve(done.size() + 1);
        std::pair<int, int> add(begin, end);
        bool placed = false;
        for (const auto& interval : done) {
            if (interval.second < add.first) {
                merged.push_back(interval);
            } else if (interval.first > add.second) {
                if (!placed) {
                    merged.push_back(add);
                    placed = true;
                }
                merged.push_back(interval);
            } else {
                add.first = std::min(add.first, interval.first);
                add.second = std::max(add.second, interval.second);
            }
        }
        if (!placed) {
            merged.push_back(add);
        }
        done.swap(merged);
        return fresh;
    }

private:
    std::vector<std::vector<std::pair<int, int>>> rows;
};

constexpr int rowsPerTask = 8;  // fixed, so that the statistics do not depend on the number of cores

}  // namespace

struct RepairPassClass::Impl {
    FloatTests tests;
    double nodataVal;
    bool signedByte;
    CoverageRowsClass* image;
    int cellSize;
    WorkerPoolClass& pool;
    CountedColumns counted;

    Impl(const RepairRule& rule, bool signedByteBand, CoverageRowsClass* img, WorkerPoolClass& workers, int height)
        : tests{rule.hasNodata, rule.nodata, smallestFloatAtLeast(rule.clampMin), largestFloatAtMost(rule.clampMax),
                smallestFloatAtLeast(rule.minMag)},
          nodataVal(rule.nodataVal),
          signedByte(signedByteBand),
          image(img),
          cellSize(img != nullptr ? img->getCellSize() : 1),
          pool(workers),
          counted(height)
    {
    }

    // What one task of a window gathers.
    struct TaskResult {
        Tally tally;
        TaskCells cells;
    };

    template <typename T, int STRIDE>
    void processTyped(RepairPassClass& owner, T* data, int x0, int y0, int w, int h, long long lineBytes);
};

template <typename T, int STRIDE>
void RepairPassClass::Impl::processTyped(RepairPassClass& owner, T* data, int x0, int y0, int w, int h,
                                         long long lineBytes)
{
    // Which pixels of each row are counted now; the image learns how many of its pixels came.
    std::vector<std::vector<Segment>> segments(static_cast<size_t>(h));
    long long fresh = 0;
    for (int r = 0; r < h; ++r) {
        const long long rowFresh = counted.claim(y0 + r, x0, x0 + w, segments[static_cast<size_t>(r)]);
        fresh += rowFresh;
        if (image != nullptr && rowFresh != 0) {
            image->addPixels((y0 + r) / cellSize, rowFresh);
        }
    }
    const int firstCell = x0 / cellSize;
    const int cells = w > 0 ? (x0 + w - 1) / cellSize - firstCell + 1 : 0;
    const int tasks = (h + rowsPerTask - 1) / rowsPerTask;
    std::vector<TaskResult> results(static_cast<size_t>(tasks));
    const T replacement = replacementFor<T>(nodataVal, signedByte);
    pool.run(tasks, [&](int t) {
        TaskResult& result = results[static_cast<size_t>(t)];
        const int rowBegin = t * rowsPerTask;
        const int rowEnd = std::min(h, rowBegin + rowsPerTask);
        if (image != nullptr) {
            result.cells.cover(cellSize, y0 + rowBegin, y0 + rowEnd, firstCell, cells);
        }
        for (int r = rowBegin; r < rowEnd; ++r) {
            T* row = reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(data) + lineBytes * r);
            uint8_t* seenRow = image != nullptr ? result.cells.rowOf(y0 + r) : nullptr;
            for (const Segment& segment : segments[static_cast<size_t>(r)]) {
                // Runs end at cell borders (so that each gives one cell its bits) and at the
                // run limit.
                for (int a = segment.begin; a < segment.end;) {
                    int b = std::min(segment.end, a + runLimit);
                    if (image != nullptr) {
                        b = std::min(b, (a / cellSize + 1) * cellSize);
                    }
                    const uint8_t bits = repairRun<T, STRIDE>(row + static_cast<size_t>(a - x0) * STRIDE, b - a, tests,
                                                              replacement, segment.count, result.tally);
                    if (seenRow != nullptr) {
                        seenRow[a / cellSize - firstCell] |= bits;
                    }
                    a = b;
                }
            }
        }
    });
    for (const TaskResult& result : results) {
        owner.totals.add(result.tally.counts);
        owner.stats.merge(result.tally.stats);
        if (image != nullptr) {
            result.cells.mergeInto(*image);
        }
    }
    owner.countedPixels += fresh;
    if (owner.progress != nullptr && owner.width > 0) {
        for (const long long rows = owner.countedPixels / owner.width; owner.rowsStepped < rows; ++owner.rowsStepped) {
            owner.progress->step();
        }
    }
    if (image != nullptr) {
        image->flush();
    }
}

RepairPassClass::RepairPassClass(GDALDataType bandType, bool signedByte, int w, int h, const RepairRule& rule,
                                 CoverageRowsClass* image, WorkerPoolClass& pool, ProgressLine* progressLine)
    : impl(std::make_unique<Impl>(rule, signedByte, image, pool, h)),
      type(bandType),
      width(w),
      height(h),
      progress(progressLine)
{
}

RepairPassClass::~RepairPassClass() = default;

void RepairPassClass::process(void* data, int x0, int y0, int w, int h, long long lineBytes)
{
    if (x0 < 0 || y0 < 0 || w < 0 || h < 0 || x0 + w > width || y0 + h > height) {
        throw std::logic_error("RepairPassClass: window outside the band");
    }
    switch (type) {
        case GDT_Byte:
            return impl->processTyped<uint8_t, 1>(*this, static_cast<uint8_t*>(data), x0, y0, w, h, lineBytes);
        case GDT_UInt16:
            return impl->processTyped<uint16_t, 1>(*this, static_cast<uint16_t*>(data), x0, y0, w, h, lineBytes);
        case GDT_Int16:
            return impl->processTyped<int16_t, 1>(*this, static_cast<int16_t*>(data), x0, y0, w, h, lineBytes);
        case GDT_UInt32:
            return impl->processTyped<uint32_t, 1>(*this, static_cast<uint32_t*>(data), x0, y0, w, h, lineBytes);
        case GDT_Int32:
            return impl->processTyped<int32_t, 1>(*this, static_cast<int32_t*>(data), x0, y0, w, h, lineBytes);
        case GDT_UInt64:
            return impl->processTyped<uint64_t, 1>(*this, static_cast<uint64_t*>(data), x0, y0, w, h, lineBytes);
        case GDT_Int64:
            return impl->processTyped<int64_t, 1>(*this, static_cast<int64_t*>(data), x0, y0, w, h, lineBytes);
        case GDT_Float32:
            return impl->processTyped<float, 1>(*this, static_cast<float*>(data), x0, y0, w, h, lineBytes);
        case GDT_Float64:
            return impl->processTyped<double, 1>(*this, static_cast<double*>(data), x0, y0, w, h, lineBytes);
        case GDT_CInt16:
            return impl->processTyped<int16_t, 2>(*this, static_cast<int16_t*>(data), x0, y0, w, h, lineBytes);
        case GDT_CInt32:
            return impl->processTyped<int32_t, 2>(*this, static_cast<int32_t*>(data), x0, y0, w, h, lineBytes);
        case GDT_CFloat32:
            return impl->processTyped<float, 2>(*this, static_cast<float*>(data), x0, y0, w, h, lineBytes);
        case GDT_CFloat64:
            return impl->processTyped<double, 2>(*this, static_cast<double*>(data), x0, y0, w, h, lineBytes);
        default:
            throw std::logic_error(std::string("RepairPassClass: no repair for data type ") +
                                   GDALGetDataTypeName(type));
    }
}

// ---- The repairing source ----

namespace {

// The pixels of a block within the band (the last blocks of a row or column hold fewer),
// and the length of a block row in bytes.
struct BlockWindow {
    int x0, y0, w, h;
    GSpacing line;
};

// For a band 600 pixels wide in blocks of 256, block 2 starts at x0 = 512 and has w = min(256, 88)
// = 88. The line length still covers 256 pixels, because a GDAL block buffer keeps full-width rows
// even at the band's edge.
BlockWindow blockWindow(int blockX, int blockY, int blockW, int blockH, int width, int height, GDALDataType type)
{
    const int x0 = blockX * blockW;
    const int y0 = blockY * blockH;
    return {x0, y0, std::min(blockW, width - x0), std::min(blockH, height - y0),
            static_cast<GSpacing>(blockW) * GDALGetDataTypeSizeBytes(type)};
}

// The buffer size equals the window size, so nothing is resampled. At the right and bottom edges
// the part of the block buffer beyond the window is left as it was.
CPLErr readBlockWindow(GDALRasterBand* source, const BlockWindow& b, void* data, GDALDataType type)
{
    return source->RasterIO(GF_Read, b.x0, b.y0, b.w, b.h, data, b.w, b.h, type, GDALGetDataTypeSizeBytes(type), b.line,
                            nullptr);
}

}  // namespace

// Stands in for the source's band while the copy is written. Pixels reach the caller through
// IReadBlock or IRasterIO, and both run the owner's repair before handing them on, while
// descriptive calls are answered by the source band. The owner keeps the failure state, so band
// reads and dataset reads share it.
class RepairingBandClass : public GDALRasterBand {
public:
    RepairingBandClass(RepairingSourceClass* dataset, GDALRasterBand* sourceBand) : source(sourceBand), owner(dataset)
    {
        poDS = dataset;
        nBand = 1;
        eDataType = sourceBand->GetRasterDataType();
        nRasterXSize = sourceBand->GetXSize();
        nRasterYSize = sourceBand->GetYSize();
        // With the source's own block size, one block read here asks for the pixels of exactly one
        // source block.
        sourceBand->GetBlockSize(&nBlockXSize, &nBlockYSize);
        SetDescription(sourceBand->GetDescription());
    }

    // Reports the nodata value given to the owner, and reports it as set even when the source band
    // has none, so a copy made from this band declares that value.
    double GetNoDataValue(int* success) override
    {
        if (success != nullptr) {
            *success = TRUE;
        }
        return nodataVal();
    }
    // The cast is defined only for values within the int64 range; for an Int64 band
    // nodataValRefusal accepts just whole numbers that fit, which convert exactly.
    int64_t GetNoDataValueAsInt64(int* success) override
    {
        if (success != nullptr) {
            *success = TRUE;
        }
        return static_cast<int64_t>(nodataVal());
    }
    uint64_t GetNoDataValueAsUInt64(int* success) override
    {
        if (success != nullptr) {
            *success = TRUE;
        }
        return static_cast<uint64_t>(nodataVal());
    }
    GDALColorInterp GetColorInterpretation() override { return source->GetColorInterpretation(); }
    // The pointer belongs to the source band, as with the other forwarded pointers here, so the
    // source must stay open while they are in use.
    GDALColorTable* GetColorTable() override { return source->GetColorTable(); }
    double GetOffset(int* success) override { return source->GetOffset(success); }
    double GetScale(int* success) override { return source->GetScale(success); }
    const char* GetUnitType() override { return source->GetUnitType(); }
    char** GetCategoryNames() override { return source->GetCategoryNames(); }
    GDALRasterAttributeTable* GetDefaultRAT() override { return source->GetDefaultRAT(); }
    char** GetMetadataDomainList() override { return source->GetMetadataDomainList(); }
    // The source's items pass through unchanged, statistics included; storeStatistics is what
    // replaces those on the copy.
    char** GetMetadata(const char* domain) override { return source->GetMetadata(domain); }
    const char* GetMetadataItem(const char* name, const char* domain) override
    {
        return source->GetMetadataItem(name, domain);
    }
    int GetMaskFlags() override { return source->GetMaskFlags(); }
    GDALRasterBand* GetMaskBand() override { return source->GetMaskBand(); }

protected:
    CPLErr IReadBlock(int blockX, int blockY, void* data) override
    {
        const BlockWindow b =
            blockWindow(blockX, blockY, nBlockXSize, nBlockYSize, nRasterXSize, nRasterYSize, eDataType);
        // A failed read is recorded but not returned here: the window still goes through the
        // repair, and copyToGeoTiff rejects the finished copy when it finds that the source could
        // not be read.
        if (readBlockWindow(source, b, data, eDataType) != CE_None) {
            owner->sourceFailed = true;
        }
        return repair(data, b.x0, b.y0, b.w, b.h, b.line);
    }

    CPLErr IRasterIO(GDALRWFlag flag, int x0, int y0, int w, int h, void* data, int bufW, int bufH,
                     GDALDataType bufType, GSpacing pixelSpace, GSpacing lineSpace,
                     GDALRasterIOExtraArg* extra) override
    {
        if (flag != GF_Read) {
            return CE_Failure;
        }
        if (bufW != w || bufH != h) {
            // A resampled read goes through whole blocks, each repaired as it is read.
            return GDALRasterBand::IRasterIO(flag, x0, y0, w, h, data, bufW, bufH, bufType, pixelSpace, lineSpace,
                                             extra);
        }
        // Reads the window straight from the source instead of block by block. The lambda leaves
        // the buffer, type and spacings open, since readRepaired decides whether the pixels land
        // in the caller's buffer or in a temporary one.
        return owner->readRepaired(x0, y0, w, h, data, bufType, pixelSpace, lineSpace,
                                   [&](void* into, GDALDataType type, GSpacing pixel, GSpacing line) {
                                       return source->RasterIO(GF_Read, x0, y0, w, h, into, w, h, type, pixel, line,
                                                               extra);
                                   });
    }

private:
    double nodataVal() const { return owner->nodataValue; }

    CPLErr repair(void* data, int x0, int y0, int w, int h, GSpacing line)
    {
        return owner->repairWindow(data, x0, y0, w, h, line);
    }

    GDALRasterBand* source;  // owned by the source dataset
    RepairingSourceClass* owner;
};

// The source must have a band 1 and must outlive this object, since later calls go through it.
// Taking over its description lets copyToGeoTiff name the source raster in its error line.
RepairingSourceClass::RepairingSourceClass(GDALDataset* sourceDataset, RepairPassClass& repairPass, double nodataVal)
    : source(sourceDataset), pass(repairPass), nodataValue(nodataVal)
{
    nRasterXSize = source->GetRasterXSize();
    nRasterYSize = source->GetRasterYSize();
    SetDescription(source->GetDescription());
    // SetBand hands the new band to the dataset, which deletes it on destruction.
    SetBand(1, new RepairingBandClass(this, source->GetRasterBand(1)));
}

RepairingSourceClass::~RepairingSourceClass() = default;

// Exceptions must not travel through GDAL's own code, which is the caller here. One thrown by the
// pass is therefore stored and turned into CE_Failure, and copyToGeoTiff rethrows it once
// CreateCopy has returned.
CPLErr RepairingSourceClass::repairWindow(void* data, int x0, int y0, int w, int h, GSpacing lineBytes)
{
    // After a failure no further window reaches the pass, so the stored exception is not replaced
    // by a later one from the pass.
    if (failed) {
        return CE_Failure;
    }
    try {
        pass.process(data, x0, y0, w, h, static_cast<long long>(lineBytes));
    } catch (...) {
        failed = std::current_exception();
        return CE_Failure;
    }
    return CE_None;
}

CPLErr RepairingSourceClass::IRasterIO(GDALRWFlag flag, int x0, int y0, int w, int h, void* data, int bufW, int bufH,
                                       GDALDataType bufType, int bandCount, int* bandMap, GSpacing pixelSpace,
                                       GSpacing lineSpace, GSpacing bandSpace, GDALRasterIOExtraArg* extra)
{
    // The direct path needs an unscaled read of band 1 alone. Other requests go to the base class,
    // which fetches the pixels through the band, where they are repaired as well.
    if (flag != GF_Read || bandCount != 1 || bandMap == nullptr || bandMap[0] != 1 || bufW != w || bufH != h) {
        return GDALDataset::IRasterIO(flag, x0, y0, w, h, data, bufW, bufH, bufType, bandCount, bandMap, pixelSpace,
                                      lineSpace, bandSpace, extra);
    }
    return readRepaired(x0, y0, w, h, data, bufType, pixelSpace, lineSpace,
                        [&](void* into, GDALDataType type, GSpacing pixel, GSpacing line) {
                            return source->RasterIO(GF_Read, x0, y0, w, h, into, w, h, type, 1, bandMap, pixel, line,
                                                    line * h, extra);
                        });
}

// Reads a window by way of `read`, repairs it in the band's own type and delivers it in the
// caller's layout. An Int16 window of 256 by 10 requested as Float32 is read into 5120 bytes with
// rows of 512, repaired there, then widened to 4 bytes a pixel.
CPLErr RepairingSourceClass::readRepaired(int x0, int y0, int w, int h, void* data, GDALDataType bufType,
                                          GSpacing pixelSpace, GSpacing lineSpace, const SourceRead& read)
{
    const GDALDataType type = pass.dataType();
    const int size = GDALGetDataTypeSizeBytes(type);
    // The pixels of a row must be adjacent for the pass, but rows may lie any distance apart,
    // since repairWindow is given the line spacing.
    if (bufType == type && pixelSpace == size) {
        // The library's own buffer in the band's type: read straight into it, repair in place.
        if (read(data, type, pixelSpace, lineSpace) != CE_None) {
            sourceFailed = true;
        }
        return repairWindow(data, x0, y0, w, h, lineSpace);
    }
    // Any other layout: repaired in the band's own type, then converted into it.
    std::vector<unsigned char> native;
    try {
        // Casting the width first makes the whole product size_t; as int, 50000 by 50000 pixels
        // would already overflow. A failed allocation is stored like a failure of the pass.
        native.resize(static_cast<size_t>(w) * h * size);
    } catch (...) {
        failed = std::current_exception();
        return CE_Failure;
    }
    const GSpacing nativeLine = static_cast<GSpacing>(w) * size;
    if (read(native.data(), type, size, nativeLine) != CE_None) {
        sourceFailed = true;
    }
    // Returning before the conversion leaves the caller's buffer unwritten when the repair fails.
    if (repairWindow(native.data(), x0, y0, w, h, nativeLine) != CE_None) {
        return CE_Failure;
    }
    // Converting row by row respects the caller's line spacing, so bytes between the rows stay
    // untouched. GDALCopyWords64 rounds and clamps values that the target type cannot hold.
    for (int r = 0; r < h; ++r) {
        GDALCopyWords64(native.data() + nativeLine * r, type, size, static_cast<unsigned char*>(data) + lineSpace * r,
                        bufType, static_cast<int>(pixelSpace), w);
    }
    return CE_None;
}

// The georeferencing calls answer with the source's values, since the repair changes pixel values
// and not their positions.
CPLErr RepairingSourceClass::GetGeoTransform(double* gt)
{
    return source->GetGeoTransform(gt);
}

const OGRSpatialReference* RepairingSourceClass::GetSpatialRef() const
{
    return source->GetSpatialRef();
}

int RepairingSourceClass::GetGCPCount()
{
    return source->GetGCPCount();
}

const OGRSpatialReference* RepairingSourceClass::GetGCPSpatialRef() const
{
    return source->GetGCPSpatialRef();
}

const GDAL_GCP* RepairingSourceClass::GetGCPs()
{
    return source->GetGCPs();
}

char** RepairingSourceClass::GetMetadataDomainList()
{
    return source->GetMetadataDomainList();
}

char** RepairingSourceClass::GetMetadata(const char* domain)
{
    return source->GetMetadata(domain);
}

const char* RepairingSourceClass::GetMetadataItem(const char* name, const char* domain)
{
    return source->GetMetadataItem(name, domain);
}

// ---- The source in the copy's blocks ----

namespace {

// Shows the source's unrepaired pixels as if they were stored in the copy's tiles. An approximate
// minimum and maximum, as printBandDescription requests, can come from a sample of blocks, so the
// block shape affects the result.
class CopyBlocksBandClass : public GDALRasterBand {
public:
    CopyBlocksBandClass(GDALDataset* dataset, GDALRasterBand* sourceBand) : source(sourceBand)
    {
        poDS = dataset;
        nBand = 1;
        eDataType = sourceBand->GetRasterDataType();
        nRasterXSize = sourceBand->GetXSize();
        nRasterYSize = sourceBand->GetYSize();
        // Must agree with the tiles that copyOptions asks for: 256 wide, and 256 high by the
        // GeoTIFF driver's default. In a band 1000 pixels wide, block column 3 starts at 768 and
        // holds 232 pixels.
        nBlockXSize = 256;
        nBlockYSize = 256;
    }
    // This is the source's own nodata value, so a minimum and maximum taken here leaves out the
    // pixels that the source itself marks as empty.
    double GetNoDataValue(int* success) override { return source->GetNoDataValue(success); }
    int64_t GetNoDataValueAsInt64(int* success) override { return source->GetNoDataValueAsInt64(success); }
    uint64_t GetNoDataValueAsUInt64(int* success) override { return source->GetNoDataValueAsUInt64(success); }
    char** GetMetadata(const char* domain) override { return source->GetMetadata(domain); }
    const char* GetMetadataItem(const char* name, const char* domain) override
    {
        return source->GetMetadataItem(name, domain);
    }

protected:
    CPLErr IReadBlock(int blockX, int blockY, void* data) override
    {
        const BlockWindow b =
            blockWindow(blockX, blockY, nBlockXSize, nBlockYSize, nRasterXSize, nRasterYSize, eDataType);
        // Unlike the repairing band, a read error goes straight back to the caller, as no failure
        // state is kept here.
        return readBlockWindow(source, b, data, eDataType);
    }

private:
    GDALRasterBand* source;  // owned by the source dataset
};

}  // namespace

// Wraps a single band and carries no georeferencing or description. The source band must outlive
// this dataset, because blocks are read from it on demand.
CopyBlocksClass::CopyBlocksClass(GDALRasterBand* sourceBand)
{
    nRasterXSize = sourceBand->GetXSize();
    nRasterYSize = sourceBand->GetYSize();
    SetBand(1, new CopyBlocksBandClass(this, sourceBand));
}

// ---- The steps of the repair ----

namespace {

const char* const copyOptions[] = {"TILED=YES", "BLOCKXSIZE=256", nullptr};

// GDAL's terminal progress keeps its line open until the copy is complete; after a failed
// copy the line is ended, so that the error message starts a line of its own.
struct CopyProgress {
    bool lineOpen = false;
};

int CPL_STDCALL copyProgress(double done, const char* message, void* data)
{
    static_cast<CopyProgress*>(data)->lineOpen = done < 1.0;
    return GDALTermProgress(done, message, nullptr);
}

// The georeferencing that a tiled GeoTIFF copy of `source` will hold (the driver may write a
// projection in its own words, or none): the driver writes it for a dataset of one pixel that
// carries the source's, and it is read back. False when the copy would hold no geotransform.
bool copyGeoreferencing(GDALDriver* gtiff, GDALDataset* source, double gt[6], std::string& projection)
{
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");  // owned by the driver manager
    if (mem == nullptr) {
        return false;
    }
    GDALDatasetUniquePtr one(mem->Create("", 1, 1, 1, GDT_Byte, nullptr));
    if (!one) {
        return false;
    }
    double sourceGt[6];
    if (source->GetGeoTransform(sourceGt) == CE_None) {
        one->SetGeoTransform(sourceGt);
    }
    if (const OGRSpatialReference* srs = source->GetSpatialRef()) {  // owned by the source
        one->SetSpatialRef(srs);
    }
    if (source->GetGCPCount() > 0) {
        one->SetGCPs(source->GetGCPCount(), source->GetGCPs(), source->GetGCPSpatialRef());
    }
    if (const char* areaOrPoint = source->GetMetadataItem(GDALMD_AREA_OR_POINT)) {
        one->SetMetadataItem(GDALMD_AREA_OR_POINT, areaOrPoint);
    }
    static int probes = 0;  // /vsimem is the process's own: a counter keeps the names apart
    const std::string path = "/vsimem/bldprep_georeferencing_" + std::to_string(++probes) + ".tif";
    CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
    GDALDatasetUniquePtr written(
        gtiff->CreateCopy(path.c_str(), one.get(), FALSE, const_cast<char**>(copyOptions), nullptr, nullptr));
    written.reset();
    GDALDatasetUniquePtr probe(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
    bool hasGeoTransform = false;
    if (probe) {
        hasGeoTransform = probe->GetGeoTransform(gt) == CE_None;
        const char* text = probe->GetProjectionRef();  // owned by the probe
        projection = text != nullptr ? text : "";
    }
    probe.reset();
    VSIUnlink(path.c_str());
    return hasGeoTransform;
}

}  // namespace

// The geographic resolution of the raster from its four corners: RES_LON, RES_LAT and the
// smaller of the two; prints the corner and resolution lines when `verbose` is set.
GeographicResolution geographicResolution(OGRCoordinateTransformation& transform, const double gt[6], int width,
                                          int height, bool verbose)
{
    struct Corner {
        const char* label;
        double px, line, x, y;
    };
    Corner corners[4] = {{"UL", 0, 0, 0, 0},
                         {"LL", 0, double(height), 0, 0},
                         {"UR", double(width), 0, 0, 0},
                         {"LR", double(width), double(height), 0, 0}};
    for (auto& c : corners) {
        c.x = gt[0] + c.px * gt[1] + c.line * gt[2];
        c.y = gt[3] + c.px * gt[4] + c.line * gt[5];
        double z = 0.0;
        transform.Transform(1, &c.x, &c.y, &z);  // result deliberately not checked: a failed corner shows in the lines
    }
    const Corner& ul = corners[0];
    const Corner& ll = corners[1];
    const Corner& ur = corners[2];
    const Corner& lr = corners[3];
    GeographicResolution res;
    res.lon = (std::min(lr.x, ur.x) - std::max(ll.x, ul.x)) / width;
    res.lat = (std::min(ur.y, ul.y) - std::max(lr.y, ll.y)) / height;
    res.lonLat = std::min(res.lon, res.lat);
    if (verbose) {
        for (const auto& c : corners) {
            std::cout << c.label << " LONLAT: " << c.x << " " << c.y << std::endl;
        }
        std::cout << "RES_LON = " << res.lon << std::endl;
        std::cout << "RES_LAT = " << res.lat << std::endl;
        std::cout << "RES_LONLAT = " << res.lonLat << std::endl;
    }
    return res;
}

OneCopyPlan planOneCopy(GDALDriver* gtiff, GDALDataset* source, double nodataVal, double imageLonLatRes)
{
    OneCopyPlan plan;
    if (source->GetRasterCount() != 1) {
        return plan;
    }
    GDALRasterBand* band = source->GetRasterBand(1);  // owned by the source
    if (std::fabs(nodataVal) > FLT_MAX || !nodataUnfitFor(nodataVal, band).empty()) {
        return plan;
    }
    double gt[6];
    std::string projection;
    if (!copyGeoreferencing(gtiff, source, gt, projection) || std::fabs(gt[5] + gt[1]) > 1e-8) {
        return plan;
    }
    GeographicTransformPtr transform;
    try {
        transform = transformToGeographic(projection.c_str());
    } catch (const std::runtime_error&) {
        return plan;
    }
    const GeographicResolution res =
        geographicResolution(*transform, gt, source->GetRasterXSize(), source->GetRasterYSize(), false);
    plan.cellSize = cellSizeFor(imageLonLatRes / res.lonLat);
    plan.ok = true;
    return plan;
}

// The GeoTIFF copy of `from` at `path`; throws what a repairing source failed on, or the
// message of a copy that cannot be made.
GDALDatasetUniquePtr copyToGeoTiff(GDALDriver* driver, GDALDataset* from, const std::string& path,
                                   const RepairingSourceClass* repairing)
{
    CopyProgress progress;
    GdalHelpers::ErrorRecorder errors;
    GDALDatasetUniquePtr dataset(
        driver->CreateCopy(path.c_str(), from, FALSE, const_cast<char**>(copyOptions), copyProgress, &progress));
    if (!dataset || errors.failed() || (repairing != nullptr && repairing->sourceReadFailed())) {
        if (progress.lineOpen) {
            std::printf("\n");
        }
        if (repairing != nullptr && repairing->failure()) {
            std::rethrow_exception(repairing->failure());
        }
        throw std::runtime_error("ERROR: Unable to create output raster file \"" + path + "\".");
    }
    if (dataset->GetAccess() != GA_Update) {
        dataset.reset();
        dataset.reset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
        if (!dataset) {
            throw std::runtime_error("ERROR: Unable to create output raster file \"" + path + "\".");
        }
    }
    return dataset;
}

// Prints the band's metadata, block, type and colour lines and its minimum and maximum as
// copied; `copyBlocks` gives the pixels as the copy held them before any repair.
void printBandDescription(GDALRasterBand* band, GDALRasterBand* copyBlocks)
{
    char** metadata = band->GetMetadata("");  // owned by the band
    if (metadata != nullptr) {
        std::cout << "RASTER METADATA: " << std::endl;
        for (char** entry = metadata; *entry != nullptr; ++entry) {
            std::cout << "    " << *entry << std::endl;
        }
    } else {
        std::cout << "NO RASTER METADATA: " << std::endl;
    }
    int blockX = 0, blockY = 0;
    band->GetBlockSize(&blockX, &blockY);
    std::printf("Block=%dx%d Type=%s, ColorInterp=%s\n", blockX, blockY, GDALGetDataTypeName(band->GetRasterDataType()),
                GDALGetColorInterpretationName(band->GetColorInterpretation()));

    int gotMin = FALSE, gotMax = FALSE;
    double minMax[2] = {band->GetMinimum(&gotMin), band->GetMaximum(&gotMax)};
    if (!gotMin || !gotMax) {
        std::cout << "calling GDALComputeRasterMinMax()" << std::endl;
        minMax[0] = minMax[1] = 0.0;
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);  // a band without data pixels has no min/max
        GDALComputeRasterMinMax(GDALRasterBand::ToHandle(copyBlocks), TRUE, minMax);
    }
    std::printf("Min=%.3f\nMax=%.3f\n", minMax[0], minMax[1]);
    if (band->GetOverviewCount() > 0) {
        std::printf("Band has %d overviews.\n", band->GetOverviewCount());
    }
    if (band->GetColorTable() != nullptr) {  // owned by the band
        std::printf("Band has a color table with %d entries.\n", band->GetColorTable()->GetColorEntryCount());
    }
}

// Repairs the copy in place, a few rows at a time, in the band's own data type: the way when
// the copy could not be repaired as it was made.
void repairInPlace(GDALRasterBand* band, RepairPassClass& pass, const std::string& outputFile)
{
    const int width = band->GetXSize();
    const int height = band->GetYSize();
    const int size = GDALGetDataTypeSizeBytes(pass.dataType());
    std::vector<unsigned char> row(static_cast<size_t>(width) * size);
    GdalHelpers::ErrorRecorder errors;
    for (int i = 0; i < height; ++i) {
        // One row at a time, so that a failure names its row.
        const auto transfer = [&](GDALRWFlag flag, const char* verb) {
            if (band->RasterIO(flag, 0, i, width, 1, row.data(), width, 1, pass.dataType(), 0, 0, nullptr) != CE_None ||
                errors.failed()) {
                std::ostringstream errStr;
                errStr << "ERROR: unable to " << verb << " row " << i << " of \"" << outputFile << "\"";
                throw std::runtime_error(errStr.str());
            }
        };
        transfer(GF_Read, "read");
        pass.process(row.data(), 0, i, width, 1, static_cast<long long>(width) * size);
        transfer(GF_Write, "write");
    }
}

// Stores the statistics of the valid pixels that hold a number, with their share of the band
// as the library states it; zeros when there are none.
void storeStatistics(GDALRasterBand* band, const ValidStatistics& stats, double total)
{
    if (stats.count != 0) {
        band->SetStatistics(stats.min, stats.max, static_cast<double>(stats.mean), stats.stddev());
        band->SetMetadataItem("STATISTICS_VALID_PERCENT", CPLSPrintf("%.4g", stats.count * 100.0 / total));
    } else {
        band->SetStatistics(0.0, 0.0, 0.0, 0.0);
        band->SetMetadataItem("STATISTICS_VALID_PERCENT", "0");
    }
    // The copy carries the source's statistics items; these are exact.
    band->SetMetadataItem("STATISTICS_APPROXIMATE", nullptr);
}
