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
#include <cstring>
#include <limits>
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
        int firstCellRow = 0;
        int cellRows = 0;
        std::vector<uint8_t> seen;  // cellRows x the window's cells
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
            result.firstCellRow = (y0 + rowBegin) / cellSize;
            result.cellRows = (y0 + rowEnd - 1) / cellSize - result.firstCellRow + 1;
            result.seen.assign(static_cast<size_t>(result.cellRows) * cells, 0);
        }
        for (int r = rowBegin; r < rowEnd; ++r) {
            T* row = reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(data) + lineBytes * r);
            uint8_t* seenRow =
                image != nullptr
                    ? result.seen.data() + static_cast<size_t>((y0 + r) / cellSize - result.firstCellRow) * cells
                    : nullptr;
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
        for (int cr = 0; cr < result.cellRows; ++cr) {
            image->merge(result.firstCellRow + cr, firstCell, result.seen.data() + static_cast<size_t>(cr) * cells,
                         cells);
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

BlockWindow blockWindow(int blockX, int blockY, int blockW, int blockH, int width, int height, GDALDataType type)
{
    const int x0 = blockX * blockW;
    const int y0 = blockY * blockH;
    return {x0, y0, std::min(blockW, width - x0), std::min(blockH, height - y0),
            static_cast<GSpacing>(blockW) * GDALGetDataTypeSizeBytes(type)};
}

CPLErr readBlockWindow(GDALRasterBand* source, const BlockWindow& b, void* data, GDALDataType type)
{
    return source->RasterIO(GF_Read, b.x0, b.y0, b.w, b.h, data, b.w, b.h, type, GDALGetDataTypeSizeBytes(type), b.line,
                            nullptr);
}

}  // namespace

class RepairingBandClass : public GDALRasterBand {
public:
    RepairingBandClass(RepairingSourceClass* dataset, GDALRasterBand* sourceBand) : source(sourceBand), owner(dataset)
    {
        poDS = dataset;
        nBand = 1;
        eDataType = sourceBand->GetRasterDataType();
        nRasterXSize = sourceBand->GetXSize();
        nRasterYSize = sourceBand->GetYSize();
        sourceBand->GetBlockSize(&nBlockXSize, &nBlockYSize);
        SetDescription(sourceBand->GetDescription());
    }

    double GetNoDataValue(int* success) override
    {
        if (success != nullptr) {
            *success = TRUE;
        }
        return nodataVal();
    }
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
    GDALColorTable* GetColorTable() override { return source->GetColorTable(); }
    double GetOffset(int* success) override { return source->GetOffset(success); }
    double GetScale(int* success) override { return source->GetScale(success); }
    const char* GetUnitType() override { return source->GetUnitType(); }
    char** GetCategoryNames() override { return source->GetCategoryNames(); }
    GDALRasterAttributeTable* GetDefaultRAT() override { return source->GetDefaultRAT(); }
    char** GetMetadataDomainList() override { return source->GetMetadataDomainList(); }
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
        const int size = GDALGetDataTypeSizeBytes(eDataType);
        if (bufType == eDataType && pixelSpace == size) {
            // The library's own buffer in the band's type: read straight into it, repair in place.
            if (source->RasterIO(GF_Read, x0, y0, w, h, data, w, h, eDataType, size, lineSpace, extra) != CE_None) {
                owner->sourceFailed = true;
            }
            return repair(data, x0, y0, w, h, lineSpace);
        }
        // Any other layout: repaired in the band's own type, then converted into it.
        std::vector<unsigned char> native;
        try {
            native.resize(static_cast<size_t>(w) * h * size);
        } catch (...) {
            owner->failed = std::current_exception();
            return CE_Failure;
        }
        const GSpacing nativeLine = static_cast<GSpacing>(w) * size;
        if (source->RasterIO(GF_Read, x0, y0, w, h, native.data(), w, h, eDataType, size, nativeLine, extra) !=
            CE_None) {
            owner->sourceFailed = true;
        }
        if (repair(native.data(), x0, y0, w, h, nativeLine) != CE_None) {
            return CE_Failure;
        }
        for (int r = 0; r < h; ++r) {
            GDALCopyWords64(native.data() + nativeLine * r, eDataType, size,
                            static_cast<unsigned char*>(data) + lineSpace * r, bufType, static_cast<int>(pixelSpace),
                            w);
        }
        return CE_None;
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

RepairingSourceClass::RepairingSourceClass(GDALDataset* sourceDataset, RepairPassClass& repairPass, double nodataVal)
    : source(sourceDataset), pass(repairPass), nodataValue(nodataVal)
{
    nRasterXSize = source->GetRasterXSize();
    nRasterYSize = source->GetRasterYSize();
    SetDescription(source->GetDescription());
    SetBand(1, new RepairingBandClass(this, source->GetRasterBand(1)));
}

RepairingSourceClass::~RepairingSourceClass() = default;

CPLErr RepairingSourceClass::repairWindow(void* data, int x0, int y0, int w, int h, GSpacing lineBytes)
{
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
    if (flag != GF_Read || bandCount != 1 || bandMap == nullptr || bandMap[0] != 1 || bufW != w || bufH != h) {
        return GDALDataset::IRasterIO(flag, x0, y0, w, h, data, bufW, bufH, bufType, bandCount, bandMap, pixelSpace,
                                      lineSpace, bandSpace, extra);
    }
    const GDALDataType type = pass.dataType();
    const int size = GDALGetDataTypeSizeBytes(type);
    if (bufType == type && pixelSpace == size) {
        // The library's own buffer in the band's type: read straight into it, repair in place.
        if (source->RasterIO(GF_Read, x0, y0, w, h, data, w, h, type, 1, bandMap, pixelSpace, lineSpace, bandSpace,
                             extra) != CE_None) {
            sourceFailed = true;
        }
        return repairWindow(data, x0, y0, w, h, lineSpace);
    }
    // Any other layout: repaired in the band's own type, then converted into it.
    std::vector<unsigned char> native;
    try {
        native.resize(static_cast<size_t>(w) * h * size);
    } catch (...) {
        failed = std::current_exception();
        return CE_Failure;
    }
    const GSpacing nativeLine = static_cast<GSpacing>(w) * size;
    if (source->RasterIO(GF_Read, x0, y0, w, h, native.data(), w, h, type, 1, bandMap, size, nativeLine, nativeLine * h,
                         extra) != CE_None) {
        sourceFailed = true;
    }
    if (repairWindow(native.data(), x0, y0, w, h, nativeLine) != CE_None) {
        return CE_Failure;
    }
    for (int r = 0; r < h; ++r) {
        GDALCopyWords64(native.data() + nativeLine * r, type, size, static_cast<unsigned char*>(data) + lineSpace * r,
                        bufType, static_cast<int>(pixelSpace), w);
    }
    return CE_None;
}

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

class CopyBlocksBandClass : public GDALRasterBand {
public:
    CopyBlocksBandClass(GDALDataset* dataset, GDALRasterBand* sourceBand) : source(sourceBand)
    {
        poDS = dataset;
        nBand = 1;
        eDataType = sourceBand->GetRasterDataType();
        nRasterXSize = sourceBand->GetXSize();
        nRasterYSize = sourceBand->GetYSize();
        nBlockXSize = 256;
        nBlockYSize = 256;
    }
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
        return readBlockWindow(source, b, data, eDataType);
    }

private:
    GDALRasterBand* source;  // owned by the source dataset
};

}  // namespace

CopyBlocksClass::CopyBlocksClass(GDALRasterBand* sourceBand)
{
    nRasterXSize = sourceBand->GetXSize();
    nRasterYSize = sourceBand->GetYSize();
    SetBand(1, new CopyBlocksBandClass(this, sourceBand));
}
