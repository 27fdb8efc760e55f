// Property tests of the two raster functions: many generated rasters (data types, signed
// bytes, block layouts, compression, nodata values, clamps, NaN of any payload, infinities,
// Float64 values around the largest float, zeros of either sign filling the edge tiles),
// each run through the library and checked against a plain reference written in the tests:
// every counter, every output pixel, the stored statistics, the coverage images and what the
// copy carries.
//
// BLDPREP_PROPERTY_RASTERS (count) and BLDPREP_PROPERTY_SEED set a longer run (make fuzz).
#include "template/data_set.h"
#include "testlib/raster_reference.h"
#include "testlib/test_support.h"

#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using testsupport::RepairSettings;
using testsupport::TempDir;

namespace {

// mbRasterCvg writes the fixed image paths: hold the machine-wide lock on them.
::testing::Environment* const fixedImagesLock = ::testing::AddGlobalTestEnvironment(new testsupport::FixedImagesLock);

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

using testsupport::doubleWithBits;

const double NaN_PAYLOAD = doubleWithBits(0xfffc0000beef0000ull);  // negative, a payload a float keeps
const double NaN_SIGNALLING = doubleWithBits(0x7ff4000000000001ull);

// Float64 values at and just past the largest float: FLT_MAX and its neighbours, the value
// that rounds to it but reads as an infinity, the half step above it and its neighbours.
const std::vector<double> FLOAT_EDGES = {
    static_cast<double>(FLT_MAX),
    std::nextafter(static_cast<double>(FLT_MAX), 0.0),
    std::nextafter(static_cast<double>(FLT_MAX), Inf),
    3.4028235e38,
    std::nextafter(0x1.ffffffp127, 0.0),
    0x1.ffffffp127,
    std::nextafter(0x1.ffffffp127, Inf),
};

long envNumber(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

using Rng = std::mt19937_64;

int uniformInt(Rng& rng, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(rng);
}

double uniformReal(Rng& rng, double low, double high)
{
    return std::uniform_real_distribution<double>(low, high)(rng);
}

bool chance(Rng& rng, double p)
{
    return std::bernoulli_distribution(p)(rng);
}

template <typename T>
const T& pick(Rng& rng, const std::vector<T>& items)
{
    return items[static_cast<size_t>(uniformInt(rng, 0, static_cast<int>(items.size()) - 1))];
}

bool isFloatType(GDALDataType type)
{
    return type == GDT_Float32 || type == GDT_Float64;
}

// The range of whole numbers a band of `type` holds (a signed-byte band: -128..127).
std::pair<double, double> typeRange(GDALDataType type, bool signedByte = false)
{
    switch (type) {
        case GDT_Byte:
            return signedByte ? std::make_pair(-128.0, 127.0) : std::make_pair(0.0, 255.0);
        case GDT_Int16:
            return {-32768, 32767};
        case GDT_UInt16:
            return {0, 65535};
        case GDT_Int32:
            return {-2147483648.0, 2147483647.0};
        case GDT_UInt32:
            return {0, 4294967295.0};
        default:
            return {-1e300, 1e300};
    }
}

// One generated raster and what is asked of the repair.
struct Case {
    std::string name;
    GDALDataType type = GDT_Float32;
    bool signedByte = false;  // a Byte band marked PIXELTYPE=SIGNEDBYTE, its pixels -128..127
    int width = 1;
    int height = 1;
    std::vector<std::string> layout;  // creation options of the source
    RepairSettings settings;
    bool drawImage = false;
    bool storedStatistics = false;
    bool colorTable = false;
    bool extras = false;  // metadata, offset and scale, unit, description
    std::vector<double> pixels;
};

// A value of the case's band near `around`, a few steps of its type away at most.
double near(Rng& rng, const Case& c, double around)
{
    const GDALDataType type = c.type;
    if (!std::isfinite(around)) {
        return around;
    }
    if (!isFloatType(type)) {
        const auto range = typeRange(type, c.signedByte);
        return std::clamp(std::round(around) + uniformInt(rng, -2, 2), range.first, range.second);
    }
    if (type == GDT_Float32) {
        float f = testsupport::asFloat32(around);
        for (int k = uniformInt(rng, -3, 3); k != 0; k += k > 0 ? -1 : 1) {
            f = std::nextafter(
                f, k > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
        }
        return f;
    }
    double d = around;
    for (int k = uniformInt(rng, -3, 3); k != 0; k += k > 0 ? -1 : 1) {
        d = std::nextafter(d, k > 0 ? Inf : -Inf);
    }
    return d;
}

// A pixel value that the band's type holds; every class turns up, with values at and near
// the limits of each test.
double randomPixel(Rng& rng, const Case& c, double magnitude)
{
    const RepairSettings& s = c.settings;
    const auto range = typeRange(c.type, c.signedByte);
    double v = 0.0;
    switch (uniformInt(rng, 0, 9)) {
        case 0:
            v = s.sourceNodata ? near(rng, c, *s.sourceNodata) : 0.0;
            break;
        case 1:
            v = near(rng, c, s.clampMin);
            break;
        case 2:
            v = near(rng, c, s.clampMax);
            break;
        case 3:
            v = near(rng, c, chance(rng, 0.5) ? s.minMag : -s.minMag);
            break;
        case 4:
            if (isFloatType(c.type)) {
                v = pick(rng, std::vector<double>{NaN, -NaN, NaN_PAYLOAD, NaN_SIGNALLING, Inf, -Inf, 0.0, -0.0, 1e-40,
                                                  3.4e38, -3.4e38});
                if (c.type == GDT_Float64 && chance(rng, 0.5)) {
                    v = pick(rng, std::vector<double>{1e300, -1e300, 1e-300, 0.1, 16777217.0, 3.5e38});
                }
                if (c.type == GDT_Float64 && chance(rng, 0.3)) {
                    // Around the largest float, where rounding and the library's conversion part.
                    v = pick(rng, FLOAT_EDGES) * (chance(rng, 0.5) ? 1 : -1);
                }
            } else {
                v = pick(rng, std::vector<double>{range.first, range.second, 0.0, 16777217.0, 2147483647.0});
            }
            break;
        default:
            v = uniformReal(rng, -magnitude, magnitude);
            if (!isFloatType(c.type)) {
                v = std::round(v);
            }
    }
    if (!isFloatType(c.type)) {
        v = std::clamp(std::round(std::isfinite(v) ? v : 0.0), range.first, range.second);
    }
    return testsupport::storedAs(c.type, v);
}

Case randomCase(Rng& rng, int index, bool large)
{
    Case c;
    // GDT_Unknown stands for a signed-byte band.
    c.type = pick(rng, std::vector<GDALDataType>{GDT_Byte, GDT_Int16, GDT_UInt16, GDT_Int32, GDT_UInt32, GDT_Float32,
                                                 GDT_Float64, GDT_Unknown});
    if (c.type == GDT_Unknown) {
        c.type = GDT_Byte;
        c.signedByte = true;
    }
    if (large) {
        c.width = uniformInt(rng, 1200, 3000);
        c.height = uniformInt(rng, 1000, 2500);
    } else {
        const int shape = uniformInt(rng, 0, 9);
        c.width = shape == 0 ? 1 : uniformInt(rng, 1, shape < 5 ? 40 : 700);
        c.height = shape == 1 ? 1 : uniformInt(rng, 1, shape < 5 ? 40 : 600);
    }
    c.layout = pick(rng, std::vector<std::vector<std::string>>{
                             {},
                             {"BLOCKYSIZE=3"},
                             {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=64"},
                             {"TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=LZW"},
                             {"COMPRESS=DEFLATE"},
                             {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=DEFLATE", "PREDICTOR=2"},
                         });
    const auto range = typeRange(c.type, c.signedByte);
    const double magnitude =
        isFloatType(c.type) ? pick(rng, std::vector<double>{10.0, 5000.0, 1e6, 1e30}) : std::min(range.second, 5000.0);
    RepairSettings& s = c.settings;
    s.type = c.type;
    if (chance(rng, 0.8)) {
        s.sourceNodata = isFloatType(c.type) ? pick(rng, std::vector<double>{-9999.0, -32768.0, 0.1, NaN, 0.0, -3.4e38})
                                             : std::round(uniformReal(rng, range.first, std::min(range.second, 1e5)));
        if (c.type == GDT_Float64 && chance(rng, 0.15)) {
            s.sourceNodata = pick(rng, FLOAT_EDGES) * (chance(rng, 0.5) ? 1 : -1);
        }
        if (c.signedByte && chance(rng, 0.1)) {
            s.sourceNodata = uniformInt(rng, 128, 255);  // a byte's unsigned value: no signed pixel holds it
        }
    }
    s.clampMin = isFloatType(c.type) ? uniformReal(rng, -magnitude, magnitude / 2)
                                     : std::round(uniformReal(rng, range.first - 10, magnitude / 2));
    s.clampMax = std::max(
        s.clampMin, isFloatType(c.type) ? uniformReal(rng, 0, magnitude) : std::round(uniformReal(rng, 0, magnitude)));
    if (c.type == GDT_Float64 && chance(rng, 0.15)) {
        s.clampMax = pick(rng, FLOAT_EDGES);
        s.clampMin = chance(rng, 0.5) ? -pick(rng, FLOAT_EDGES) : s.clampMin;
    }
    s.minMag = chance(rng, 0.5) ? 0.0 : std::fabs(uniformReal(rng, 0, magnitude / 10));
    if (isFloatType(c.type)) {
        s.nodataVal = pick(rng, std::vector<double>{-9999.0, 1e30, -3.4e38, 0.0, NaN, 12.5});
    } else {
        s.nodataVal = chance(rng, 0.2) ? 0.0 : std::round(uniformReal(rng, range.first, std::min(range.second, 1e5)));
    }
    // Now and then the right and bottom edge tiles of the copy hold nothing but valid zeros of
    // the other sign than NODATA_VAL 0, which compare equal to it.
    const bool zeroEdges = isFloatType(c.type) && chance(rng, 0.15);
    if (zeroEdges) {
        s.nodataVal = chance(rng, 0.8) ? 0.0 : -0.0;
        if (s.sourceNodata && (*s.sourceNodata == 0.0 || std::isnan(*s.sourceNodata))) {
            s.sourceNodata = -9999.0;
        }
        s.clampMin = std::min(s.clampMin, -1.0);
        s.clampMax = std::max(s.clampMax, 1.0);
        s.minMag = 0.0;
    }
    c.drawImage = chance(rng, large ? 1.0 : 0.3);
    s.cellSize = uniformInt(rng, 1, std::max(1, std::min(60, std::max(c.width, c.height) / 2)));
    c.storedStatistics = chance(rng, 0.2);
    c.colorTable = (c.type == GDT_Byte || c.type == GDT_UInt16) && chance(rng, 0.3);
    c.extras = chance(rng, 0.4);

    c.pixels.resize(static_cast<size_t>(c.width) * c.height);
    // Whole areas of one class now and then, so that whole blocks of nodata turn up.
    const bool areas = chance(rng, 0.5);
    const double areaValue = randomPixel(rng, c, magnitude);
    for (int i = 0; i < c.height; ++i) {
        for (int j = 0; j < c.width; ++j) {
            if (areas && (i * 7 / std::max(1, c.height) + j * 5 / std::max(1, c.width)) % 3 == 0 && chance(rng, 0.97)) {
                c.pixels[static_cast<size_t>(i) * c.width + j] = areaValue;
                continue;
            }
            // Valid pixels at and beside NODATA_VAL count in the statistics too.
            c.pixels[static_cast<size_t>(i) * c.width + j] =
                chance(rng, 0.02) ? near(rng, c, s.nodataVal) : randomPixel(rng, c, magnitude);
        }
    }
    if (zeroEdges) {
        const double zero = std::signbit(s.nodataVal) ? 0.0 : -0.0;
        const int fullColumns = c.width / 256 * 256, fullRows = c.height / 256 * 256;
        for (int i = 0; i < c.height; ++i) {
            for (int j = i < fullRows ? fullColumns : 0; j < c.width; ++j) {
                c.pixels[static_cast<size_t>(i) * c.width + j] = zero;
            }
        }
    }
    std::ostringstream name;
    name << "raster " << index << ": " << (c.signedByte ? "signed " : "") << GDALGetDataTypeName(c.type) << " "
         << c.width << " x " << c.height;
    for (const auto& o : c.layout) {
        name << " " << o;
    }
    c.name = name.str();
    return c;
}

// Writes the source GeoTIFF of a case with what a copy must carry besides the pixels.
void writeSource(const std::string& path, const Case& c)
{
    testsupport::RasterFixture fixture;
    fixture.width = c.width;
    fixture.height = c.height;
    fixture.type = c.type;
    fixture.bands = {c.pixels};
    fixture.creationOptions = c.layout;
    if (c.signedByte) {
        fixture.creationOptions.push_back("PIXELTYPE=SIGNEDBYTE");
    }
    if (c.settings.sourceNodata) {
        fixture.nodata = {*c.settings.sourceNodata};
    }
    testsupport::writeGeoTiff(path, fixture);
    if (!c.storedStatistics && !c.colorTable && !c.extras) {
        return;
    }
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
    ASSERT_TRUE(ds);
    GDALRasterBand* band = ds->GetRasterBand(1);
    if (c.storedStatistics) {
        band->SetStatistics(-12.5, 777.25, 100.0, 10.0);
        band->SetMetadataItem("STATISTICS_APPROXIMATE", "YES");
    }
    if (c.colorTable) {
        GDALColorTable table;
        for (int k = 0; k < 7; ++k) {
            const GDALColorEntry entry = {static_cast<short>(k * 30), static_cast<short>(255 - k * 30), 7, 255};
            table.SetColorEntry(k, &entry);
        }
        band->SetColorTable(&table);
    }
    if (c.extras) {
        ds->SetMetadataItem("SOURCE_NOTE", "generated for a test");
        band->SetMetadataItem("SURVEY", "lidar 2021");
        band->SetOffset(1.5);
        band->SetScale(0.25);
        band->SetUnitType("m");
        band->SetDescription("heights");
    }
}

std::map<std::string, std::string> metadataOf(GDALMajorObject* object, const char* domain, bool withStatistics)
{
    std::map<std::string, std::string> items;
    for (char** item = object->GetMetadata(domain); item != nullptr && *item != nullptr; ++item) {
        const std::string text = *item;
        const auto eq = text.find('=');
        const std::string key = text.substr(0, eq);
        if (withStatistics || key.rfind("STATISTICS_", 0) != 0) {
            items[key] = eq == std::string::npos ? "" : text.substr(eq + 1);
        }
    }
    return items;
}

// The "Min=" and "Max=" lines of the report as the copy gave them before any repair:
// stored values where the copy has them, otherwise the library's approximate computation.
std::vector<std::string> referenceMinMax(GDALRasterBand* copyBand)
{
    int gotMin = FALSE, gotMax = FALSE;
    double minMax[2] = {copyBand->GetMinimum(&gotMin), copyBand->GetMaximum(&gotMax)};
    std::vector<std::string> lines;
    if (!gotMin || !gotMax) {
        lines.push_back("calling GDALComputeRasterMinMax()");
        minMax[0] = minMax[1] = 0.0;
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        GDALComputeRasterMinMax(GDALRasterBand::ToHandle(copyBand), TRUE, minMax);
    }
    for (double& value : minMax) {
        value = value == 0.0 ? 0.0 : value;  // printed without its sign
    }
    char text[512];  // "%.3f" of the largest double takes 313 characters
    std::snprintf(text, sizeof text, "Min=%.3f", minMax[0]);
    lines.push_back(text);
    std::snprintf(text, sizeof text, "Max=%.3f", minMax[1]);
    lines.push_back(text);
    return lines;
}

struct Statistics {
    long long count = 0;
    double min = 0, max = 0, mean = 0, stddev = 0;
};

// Minimum, maximum, mean and population standard deviation of the valid pixels (never a
// NaN), in long double, two passes.
Statistics referenceStatistics(const Case& c)
{
    Statistics st;
    long double sum = 0;
    for (double v : c.pixels) {
        if (testsupport::classifyPixel(v, c.settings) == testsupport::CLASS_VALID) {
            st.min = st.count == 0 ? v : std::min(st.min, v);
            st.max = st.count == 0 ? v : std::max(st.max, v);
            sum += v;
            ++st.count;
        }
    }
    if (st.count == 0) {
        return st;
    }
    const long double mean = sum / st.count;
    long double m2 = 0;
    for (double v : c.pixels) {
        if (testsupport::classifyPixel(v, c.settings) == testsupport::CLASS_VALID) {
            m2 += (v - mean) * (v - mean);
        }
    }
    st.mean = static_cast<double>(mean);
    st.stddev = static_cast<double>(std::sqrt(m2 / st.count));
    return st;
}

// Agreement to 12 significant digits of `scale`, the magnitude the value is computed at (a
// standard deviation far below its mean loses digits in any summation of the pixels).
void expectClose(const char* what, double expected, const std::string& storedText, double scale = 0.0)
{
    const double stored = std::strtod(storedText.c_str(), nullptr);
    if (std::isnan(expected) || std::isinf(expected)) {
        EXPECT_EQ(std::isnan(stored), std::isnan(expected)) << what << " " << storedText;
        return;
    }
    const double tolerance = 1e-12 * std::max({std::fabs(expected), std::fabs(stored), std::fabs(scale), 1e-300});
    EXPECT_LE(std::fabs(stored - expected), tolerance)
        << what << ": stored " << storedText << ", expected " << expected;
}

// The band's pixels; a signed-byte band's as their signed values.
std::vector<double> readPixels(GDALRasterBand* band, int width, int height, bool signedByte)
{
    std::vector<double> pixels(static_cast<size_t>(width) * height);
    EXPECT_EQ(band->RasterIO(GF_Read, 0, 0, width, height, pixels.data(), width, height, GDT_Float64, 0, 0, nullptr),
              CE_None);
    if (signedByte) {
        for (double& v : pixels) {
            v = v >= 128 ? v - 256 : v;
        }
    }
    return pixels;
}

// The number of pixels that differ; the first of them goes to `first`.
size_t countDiffering(const std::vector<double>& expected, const std::vector<double>& actual, std::string& first)
{
    size_t differing = 0;
    for (size_t k = 0; k < expected.size() && k < actual.size(); ++k) {
        if (!testsupport::samePixel(expected[k], actual[k]) && differing++ == 0) {
            std::ostringstream text;
            text << "pixel " << k << ": expected " << expected[k] << ", got " << actual[k];
            first = text.str();
        }
    }
    return differing + (expected.size() > actual.size() ? expected.size() - actual.size() : 0);
}

// The standard output of `function`, which must return normally: what it threw fails the test.
std::vector<std::string> outputLines(const std::function<void()>& function)
{
    std::string failure;
    const std::string out = testsupport::captureStdout([&] {
        try {
            function();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    EXPECT_EQ(failure, "");
    return testsupport::splitLines(out);
}

void checkRepair(const Case& c)
{
    TempDir dir;
    const std::string src = dir.file("src.tif");
    writeSource(src, c);
    const std::string srcBytes = testsupport::readFile(src);
    const RepairSettings& s = c.settings;

    // The plain copy that the repair must match in everything but the pixels it replaces.
    const std::string plain = "/vsimem/" + dir.path() + "/plain.tif";
    GDALDatasetUniquePtr source(GDALDataset::Open(src.c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(source);
    const char* const options[] = {"TILED=YES", "BLOCKXSIZE=256", nullptr};
    GDALDatasetUniquePtr copy(GetGDALDriverManager()->GetDriverByName("GTiff")->CreateCopy(
        plain.c_str(), source.get(), FALSE, const_cast<char**>(options), nullptr, nullptr));
    ASSERT_TRUE(copy);
    source.reset();
    const std::vector<std::string> minMaxLines = referenceMinMax(copy->GetRasterBand(1));
    // The repaired copy's band has NODATA_VAL as nodata value (a colour table shows it).
    copy->GetRasterBand(1)->SetNoDataValue(s.nodataVal);
    copy.reset();
    copy.reset(GDALDataset::Open(plain.c_str(), GDAL_OF_RASTER));  // as the file reads from now on
    ASSERT_TRUE(copy);

    DataSetClass run;
    run.FUNCTION = "fixRaster";
    run.SRC_FILE_RASTER = src;
    run.OUTPUT_FILE = dir.file("out.tif");
    run.NODATA_VAL = s.nodataVal;
    run.CLAMP_MIN = s.clampMin;
    run.CLAMP_MAX = s.clampMax;
    run.MIN_MAG = s.minMag;
    run.TMP_IMAGE_FILE = dir.file("cells.ppm");
    run.IMAGE_FILE = c.drawImage ? dir.file("cells.png") : "";
    run.IMAGE_LON_LAT_RES = 0.001 * s.cellSize;
    const std::vector<std::string> lines = outputLines([&] { run.fixRaster(); });
    if (::testing::Test::HasFailure()) {
        return;
    }

    const testsupport::RepairReference ref = testsupport::referenceRepair(c.width, c.height, c.pixels, s);
    EXPECT_EQ(testsupport::linesFrom(lines, "Num NODATA values ", 7), ref.reportLines(s));
    const bool computed = minMaxLines.size() == 3;
    EXPECT_EQ(
        testsupport::linesFrom(lines, computed ? "calling GDALComputeRasterMinMax()" : "Min=", minMaxLines.size()),
        minMaxLines);
    if (c.drawImage) {
        EXPECT_EQ(testsupport::readFile(run.TMP_IMAGE_FILE), testsupport::ppmText(ref.columns, ref.rows, ref.cells));
    } else {
        EXPECT_FALSE(testsupport::fileExists(run.TMP_IMAGE_FILE));
    }

    GDALDatasetUniquePtr output(GDALDataset::Open(run.OUTPUT_FILE.c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(output);
    GDALRasterBand* band = output->GetRasterBand(1);
    GDALRasterBand* plainBand = copy->GetRasterBand(1);
    std::string firstDiffering;
    EXPECT_EQ(countDiffering(ref.pixels, readPixels(band, c.width, c.height, c.signedByte), firstDiffering), 0u)
        << "pixels differing, the first " << firstDiffering;
    int hasNodata = FALSE;
    const double nodata = band->GetNoDataValue(&hasNodata);
    EXPECT_TRUE(hasNodata);
    const double expectedNodata = testsupport::storedAs(c.type, s.nodataVal);
    EXPECT_TRUE(nodata == expectedNodata || (std::isnan(nodata) && std::isnan(expectedNodata))) << nodata;

    // What the copy carries, as a plain copy carries it.
    EXPECT_EQ(band->GetRasterDataType(), plainBand->GetRasterDataType());
    int bx = 0, by = 0, pbx = 0, pby = 0;
    band->GetBlockSize(&bx, &by);
    plainBand->GetBlockSize(&pbx, &pby);
    EXPECT_EQ(std::make_pair(bx, by), std::make_pair(pbx, pby));
    double gt[6], pgt[6];
    ASSERT_EQ(output->GetGeoTransform(gt), CE_None);
    ASSERT_EQ(copy->GetGeoTransform(pgt), CE_None);
    EXPECT_TRUE(std::equal(gt, gt + 6, pgt));
    EXPECT_STREQ(output->GetProjectionRef(), copy->GetProjectionRef());
    EXPECT_EQ(metadataOf(output.get(), "", true), metadataOf(copy.get(), "", true));
    EXPECT_EQ(metadataOf(band, "", false), metadataOf(plainBand, "", false));
    EXPECT_EQ(metadataOf(band, "IMAGE_STRUCTURE", true), metadataOf(plainBand, "IMAGE_STRUCTURE", true));
    EXPECT_EQ(band->GetColorInterpretation(), plainBand->GetColorInterpretation());
    EXPECT_EQ(band->GetOffset(), plainBand->GetOffset());
    EXPECT_EQ(band->GetScale(), plainBand->GetScale());
    EXPECT_STREQ(band->GetUnitType(), plainBand->GetUnitType());
    EXPECT_STREQ(band->GetDescription(), plainBand->GetDescription());
    const GDALColorTable* table = band->GetColorTable();
    const GDALColorTable* plainTable = plainBand->GetColorTable();
    ASSERT_EQ(table == nullptr, plainTable == nullptr);
    if (table != nullptr) {
        ASSERT_EQ(table->GetColorEntryCount(), plainTable->GetColorEntryCount());
        for (int k = 0; k < table->GetColorEntryCount(); ++k) {
            const GDALColorEntry* e = table->GetColorEntry(k);
            const GDALColorEntry* p = plainTable->GetColorEntry(k);
            EXPECT_TRUE(e->c1 == p->c1 && e->c2 == p->c2 && e->c3 == p->c3 && e->c4 == p->c4)
                << "entry " << k << ": " << e->c1 << " " << e->c2 << " " << e->c3 << " " << e->c4 << " vs " << p->c1
                << " " << p->c2 << " " << p->c3 << " " << p->c4 << " nodata " << s.nodataVal;
        }
    }

    // The stored statistics: over the valid pixels that hold a number.
    const std::map<std::string, std::string> stats = metadataOf(band, "", true);
    const Statistics st = referenceStatistics(c);
    const auto item = [&](const std::string& key) {
        const auto found = stats.find("STATISTICS_" + key);
        return found == stats.end() ? std::string("<none>") : found->second;
    };
    EXPECT_EQ(item("APPROXIMATE"), "<none>");
    if (st.count == 0) {
        for (const char* key : {"MINIMUM", "MAXIMUM", "MEAN", "STDDEV", "VALID_PERCENT"}) {
            EXPECT_EQ(std::strtod(item(key).c_str(), nullptr), 0.0) << key << " " << item(key);
        }
    } else {
        expectClose("minimum", st.min, item("MINIMUM"));
        expectClose("maximum", st.max, item("MAXIMUM"));
        // The mean and the spread to 12 digits of the data's own magnitude: both come out of
        // sums of the pixels, which lose digits to cancellation near zero whatever the order.
        const double magnitude = std::max(std::fabs(st.min), std::fabs(st.max));
        expectClose("mean", st.mean, item("MEAN"), magnitude);
        expectClose("standard deviation", st.stddev, item("STDDEV"), magnitude);
        char percent[64];
        std::snprintf(percent, sizeof percent, "%.4g", st.count * 100.0 / (static_cast<double>(c.width) * c.height));
        EXPECT_EQ(item("VALID_PERCENT"), percent);
    }
    EXPECT_EQ(testsupport::readFile(src), srcBytes);  // the source stays as it was
    output.reset();
    copy.reset();
    VSIUnlink(plain.c_str());
}

// A two-band raster for the coverage: both bands of one type, one nodata value for both (as a
// GeoTIFF holds it) or none.
struct CoverageCase {
    std::string name;
    Case band[2];
    std::optional<double> nodata;
    int cellSize = 1;
    // Each band's pixels stored apart rather than side by side (the GeoTIFF default), which
    // mbRasterCvg reads band by band instead of both at once.
    bool bandInterleaved = false;
};

CoverageCase randomCoverageCase(Rng& rng, int index, bool large)
{
    CoverageCase c;
    c.band[0] = randomCase(rng, index, large);
    c.nodata = c.band[0].settings.sourceNodata;
    // The same type, size and settings; pixels of its own.
    c.band[1] = c.band[0];
    Case& second = c.band[1];
    // A pixel that holds the nodata value, where the band can hold it (a signed-byte band's
    // nodata may be an unsigned byte value); a NaN where there is none.
    const auto range = typeRange(second.type, second.signedByte);
    const bool holdable =
        c.nodata && (isFloatType(second.type) || (*c.nodata >= range.first && *c.nodata <= range.second));
    const double noData = holdable ? *c.nodata : (isFloatType(second.type) ? NaN : 0.0);
    for (double& v : second.pixels) {
        v = chance(rng, 0.3) && holdable ? noData : randomPixel(rng, second, 1000.0);
    }
    if (chance(rng, 0.3)) {
        // Large areas without data in the second band.
        for (int i = 0; i < second.height / 2; ++i) {
            std::fill_n(second.pixels.begin() + static_cast<long>(i) * second.width, second.width, noData);
        }
    }
    c.cellSize = c.band[0].settings.cellSize;
    c.name = c.band[0].name;
    c.bandInterleaved = chance(rng, 0.5);
    if (c.bandInterleaved) {
        c.name += " INTERLEAVE=BAND";
    }
    return c;
}

void checkCoverage(const CoverageCase& c)
{
    TempDir dir;
    const Case& first = c.band[0];
    testsupport::RasterFixture fixture;
    fixture.width = first.width;
    fixture.height = first.height;
    fixture.type = first.type;
    fixture.bands = {c.band[0].pixels, c.band[1].pixels};
    fixture.creationOptions = first.layout;
    if (first.signedByte) {
        fixture.creationOptions.push_back("PIXELTYPE=SIGNEDBYTE");
    }
    if (c.bandInterleaved) {
        fixture.creationOptions.push_back("INTERLEAVE=BAND");
    }
    if (c.nodata) {
        fixture.nodata = {*c.nodata, *c.nodata};
    }
    const std::string src = dir.file("two.tif");
    testsupport::writeGeoTiff(src, fixture);

    DataSetClass run;
    run.FUNCTION = "mbRasterCvg";
    run.SRC_FILE_RASTER = src;
    run.IMAGE_FILE = dir.file("one.png");
    run.IMAGE_FILE_2 = dir.file("two.png");
    run.IMAGE_LON_LAT_RES = 0.001 * c.cellSize;
    // Other users' runs may write the fixed paths at any moment: the images are the ones converted.
    const testsupport::ConverterCapture capture;
    const std::vector<std::string> lines = outputLines([&] { run.mbRasterCvg(); });
    if (::testing::Test::HasFailure()) {
        return;
    }
    std::vector<std::string> expected;
    for (int b = 1; b <= 2; ++b) {
        const testsupport::CoverageReference ref =
            testsupport::referenceCoverage(first.width, first.height, c.band[b - 1].pixels, c.nodata, c.cellSize, b);
        const std::vector<std::string> report = ref.reportLines();
        expected.insert(expected.end(), report.begin(), report.end());
        EXPECT_EQ(capture.converted(b == 1 ? "/tmp/image_1.ppm" : "/tmp/image_2.ppm"),
                  testsupport::ppmText(ref.columns, ref.rows, ref.cells))
            << "band " << b;
    }
    EXPECT_EQ(testsupport::linesStartingWith(lines, "Num "), expected);
}

long propertyCount(long fallback)
{
    return std::max(0L, envNumber("BLDPREP_PROPERTY_RASTERS", fallback));
}

Rng seededRng(unsigned long salt)
{
    const unsigned long seed = static_cast<unsigned long>(envNumber("BLDPREP_PROPERTY_SEED", 20261224));
    std::cout << "seed " << seed << std::endl;
    return Rng(seed ^ salt);
}

}  // namespace

TEST(RasterProperty, RepairMatchesThePlainReference)
{
    Rng rng = seededRng(0x5eed);
    const long count = propertyCount(120);
    for (long k = 0; k < count; ++k) {
        const Case c = randomCase(rng, static_cast<int>(k), false);
        SCOPED_TRACE(c.name);
        checkRepair(c);
        if (HasFailure()) {
            return;  // the first raster that fails says enough
        }
    }
}

TEST(RasterProperty, RepairOfLargeRastersMatchesThePlainReference)
{
    Rng rng = seededRng(0x1a26e);
    const long count = std::max(1L, propertyCount(120) / 40);
    for (long k = 0; k < count; ++k) {
        const Case c = randomCase(rng, static_cast<int>(k), true);
        SCOPED_TRACE(c.name);
        checkRepair(c);
        if (HasFailure()) {
            return;
        }
    }
}

TEST(RasterProperty, CoverageMatchesThePlainReference)
{
    Rng rng = seededRng(0xc0fe);
    const long count = std::max(1L, propertyCount(120) / 2);
    for (long k = 0; k < count; ++k) {
        const CoverageCase c = randomCoverageCase(rng, static_cast<int>(k), k % 20 == 19);
        SCOPED_TRACE(c.name);
        checkCoverage(c);
        if (HasFailure()) {
            return;
        }
    }
}
