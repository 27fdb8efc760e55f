// Tests of the pixel_value unit: the float value of a pixel of every data type, pinned
// against the library's own reading into a Float32 buffer at the edges of each type, and the
// signed values of a signed-byte band.
#include "raster/pixel_value.h"

#include "testlib/raster_reference.h"
#include "testlib/test_support.h"

#include <cpl_error.h>
#include <gdal_priv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

using testsupport::doubleWithBits;

namespace {

const double inf = std::numeric_limits<double>::infinity();

uint32_t bitsOf(float f)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// The library's Float32 value of one pixel of `type` held at `pixel`.
float libraryFloat(const void* pixel, GDALDataType type)
{
    float f = 0.0f;
    GDALCopyWords(pixel, type, 0, &f, GDT_Float32, 0, 1);
    return f;
}

// The same float, bit for bit; any NaN matches any NaN (the library quiets a signalling one).
void expectSameFloat(float expected, float actual, const std::string& what)
{
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
    } else {
        EXPECT_EQ(bitsOf(expected), bitsOf(actual)) << what << ": library " << expected << ", ours " << actual;
    }
}

// Every value of the list as a pixel of type T (and as the real part of a complex pixel of
// `complexType` when one is given), against the library.
template <typename T>
void checkAgainstLibrary(GDALDataType type, GDALDataType complexType, const std::vector<T>& values)
{
    for (const T v : values) {
        const std::string what = std::string(GDALGetDataTypeName(type)) + " " + std::to_string(v);
        expectSameFloat(libraryFloat(&v, type), pixelFloat(v), what);
        if (complexType != GDT_Unknown) {
            const T pair[2] = {v, T(1)};
            expectSameFloat(libraryFloat(pair, complexType), pixelFloat(pair[0]), what + " (complex)");
        }
    }
}

template <typename T>
std::vector<T> integerEdges(std::vector<T> more)
{
    using L = std::numeric_limits<T>;
    // Put in front of `more`, already of its final size: GCC 12 at -O3 takes the growth of a
    // vector of bytes for a free of a pointer into the middle of a block (-Wfree-nonheap-object).
    const T edges[] = {L::min(), static_cast<T>(L::min() + 1), L::max(), static_cast<T>(L::max() - 1), 0, 1};
    std::vector<T> values(std::size(edges) + more.size());
    std::copy(std::begin(edges), std::end(edges), values.begin());
    std::copy(more.begin(), more.end(), values.begin() + static_cast<std::ptrdiff_t>(std::size(edges)));
    return values;
}

}  // namespace

TEST(PixelValue, EveryTypeConvertsAsTheLibraryReadsIt)
{
    const double fltMax = FLT_MAX;
    const double halfUlpAbove = 0x1.ffffffp127;  // FLT_MAX + half a unit in the last place
    std::vector<double> doubles = {fltMax,
                                   std::nextafter(fltMax, inf),
                                   std::nextafter(fltMax, 0.0),
                                   3.4028235e38,
                                   std::nextafter(halfUlpAbove, 0.0),
                                   halfUlpAbove,
                                   std::nextafter(halfUlpAbove, inf),
                                   1e39,
                                   DBL_MAX,
                                   FLT_MIN,
                                   std::nextafter(static_cast<double>(FLT_MIN), 0.0),
                                   static_cast<double>(std::numeric_limits<float>::denorm_min()),
                                   static_cast<double>(std::numeric_limits<float>::denorm_min()) / 2,
                                   static_cast<double>(std::numeric_limits<float>::denorm_min()) * 0.75,
                                   1e-46,
                                   DBL_MIN,
                                   std::numeric_limits<double>::denorm_min(),
                                   0.0,
                                   inf,
                                   std::numeric_limits<double>::quiet_NaN(),
                                   doubleWithBits(0x7ffc0000beef0000ull),
                                   doubleWithBits(0x7ff0000000000001ull),  // signalling
                                   16777217.0,
                                   0.1,
                                   -9999.0};
    const size_t n = doubles.size();
    for (size_t k = 0; k < n; ++k) {
        doubles.push_back(-doubles[k]);
    }
    checkAgainstLibrary<double>(GDT_Float64, GDT_CFloat64, doubles);

    const float fmax = FLT_MAX;
    std::vector<float> floats = {fmax,
                                 std::nextafter(fmax, 0.0f),
                                 FLT_MIN,
                                 std::numeric_limits<float>::denorm_min(),
                                 0.0f,
                                 std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(),
                                 16777216.0f};
    const size_t m = floats.size();
    for (size_t k = 0; k < m; ++k) {
        floats.push_back(-floats[k]);
    }
    checkAgainstLibrary<float>(GDT_Float32, GDT_CFloat32, floats);

    checkAgainstLibrary<uint8_t>(GDT_Byte, GDT_Unknown, integerEdges<uint8_t>({128}));
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 7, 0)
    checkAgainstLibrary<int8_t>(GDT_Int8, GDT_Unknown, integerEdges<int8_t>({-1}));
#endif
    checkAgainstLibrary<uint16_t>(GDT_UInt16, GDT_Unknown, integerEdges<uint16_t>({32768}));
    checkAgainstLibrary<int16_t>(GDT_Int16, GDT_CInt16, integerEdges<int16_t>({-1}));
    checkAgainstLibrary<uint32_t>(
        GDT_UInt32, GDT_Unknown, integerEdges<uint32_t>({16777217u, 16777219u, 0x80000081u, 0xffffff7fu, 0xffffff80u}));
    checkAgainstLibrary<int32_t>(GDT_Int32, GDT_CInt32,
                                 integerEdges<int32_t>({16777217, -16777217, 0x40000041, -0x7fffffbf}));
    checkAgainstLibrary<uint64_t>(
        GDT_UInt64, GDT_Unknown,
        integerEdges<uint64_t>({(1ull << 53) + 1, 0x8000008000000001ull, 0x8000008000000000ull, 0xffffff7fffffffffull,
                                0xffffff8000000000ull}));
    checkAgainstLibrary<int64_t>(GDT_Int64, GDT_Unknown,
                                 integerEdges<int64_t>({(1ll << 53) + 1, 0x4000004000000001ll, -0x4000004000000001ll,
                                                        0x7fffff8000000000ll, -1}));
}

TEST(PixelValue, NodataValuesConvertAsPixelsDo)
{
    // A nodata value comes as a double whatever the band's type: it must meet its pixels as
    // the same float, 3.4028235e38 as an infinity like the Float64 pixel that holds it.
    for (const double v : {3.4028235e38, -3.4028235e38, static_cast<double>(FLT_MAX), 0.1, -0.0, 1e-46}) {
        SCOPED_TRACE(v);
        expectSameFloat(libraryFloat(&v, GDT_Float64), toFloat(v), "nodata");
    }
    EXPECT_EQ(toFloat(3.4028235e38), std::numeric_limits<float>::infinity());
    EXPECT_EQ(toFloat(-3.4028235e38), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(toFloat(FLT_MAX), FLT_MAX);
}

TEST(PixelValue, SignedBytesAreTheirSignedValues)
{
    std::vector<float> values(256);
    for (int b = 0; b < 256; ++b) {
        values[static_cast<size_t>(b)] = static_cast<float>(b);  // as the library reads them
    }
    signedByteFloats(values.data(), values.size());
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(values[static_cast<size_t>(b)], static_cast<float>(static_cast<int8_t>(b))) << b;
    }

    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    const char* const signedOptions[] = {"PIXELTYPE=SIGNEDBYTE", nullptr};
    struct Row {
        const char* name;
        GDALDataType type;
        const char* const* options;
        bool signedByte;
        bool int8;
    };
    // GDAL 3.7 on reads a signed-byte file as an Int8 band; older GDAL as a marked Byte band.
    const bool hasInt8 = testsupport::gdalHasInt8;
    const std::vector<Row> rows = {
        {"signed Byte", GDT_Byte, signedOptions, !hasInt8, hasInt8},
        {"plain Byte", GDT_Byte, nullptr, false, false},
        {"Int16 (the mark is for bytes only)", GDT_Int16, signedOptions, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = "/vsimem/pixel_value_test_" + std::string(r.name) + ".tif";
        {
            CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);  // PIXELTYPE on Int16 is warned about
            GDALDatasetUniquePtr ds(gtiff->Create(path.c_str(), 1, 1, 1, r.type, const_cast<char**>(r.options)));
            ASSERT_TRUE(ds);
        }
        GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
        ASSERT_TRUE(ds);
        EXPECT_EQ(isSignedByte(ds->GetRasterBand(1)), r.signedByte);
        EXPECT_EQ(isInt8(ds->GetRasterBand(1)->GetRasterDataType()), r.int8);
        ds.reset();
        VSIUnlink(path.c_str());
    }

    // The old form on every version: a Byte band that a driver marks signed.
    GDALDatasetUniquePtr mem(GetGDALDriverManager()->GetDriverByName("MEM")->Create("", 1, 1, 1, GDT_Byte, nullptr));
    ASSERT_TRUE(mem);
    mem->GetRasterBand(1)->SetMetadataItem("PIXELTYPE", "SIGNEDBYTE", "IMAGE_STRUCTURE");
    EXPECT_TRUE(isSignedByte(mem->GetRasterBand(1)));
    EXPECT_FALSE(isInt8(mem->GetRasterBand(1)->GetRasterDataType()));
}

TEST(PixelValue, ReportsNameTheSignedByteTypeByte)
{
    // The same report on every GDAL: Int8 (3.7 on) is named as a signed-byte band was before.
    EXPECT_STREQ(reportedTypeName(GDT_Byte), "Byte");
    EXPECT_STREQ(reportedTypeName(GDT_Int16), "Int16");
    EXPECT_STREQ(reportedTypeName(GDT_Float32), "Float32");
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 7, 0)
    EXPECT_STREQ(reportedTypeName(GDT_Int8), "Byte");
    EXPECT_TRUE(isInt8(GDT_Int8));
#endif
}
