// End-to-end tests of the fixRaster processing function: the whole report, the repaired
// pixels, nodata value and statistics of the copy, the coverage image, and every refusal.
#include "testlib/raster_reference.h"
#include "testlib/test_support.h"

#include <gdal_priv.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using testsupport::joinLines;
using testsupport::lastMessage;
using testsupport::lineBeforeMessage;
using testsupport::listingWithValues;
using testsupport::projectionOf;
using testsupport::quoted;
using testsupport::RasterFixture;
using testsupport::readFile;
using testsupport::scientific;
using testsupport::TempDir;

namespace {

// One test draws through the default /tmp/image.ppm: hold the machine-wide lock on the fixed image paths.
::testing::Environment* const fixedImagesLock = ::testing::AddGlobalTestEnvironment(new testsupport::FixedImagesLock);

using Params = std::vector<std::pair<std::string, std::string>>;

const double NaN = std::numeric_limits<double>::quiet_NaN();
// A quiet NaN with payload bits that a 32-bit float keeps.
const double NaN_WITH_PAYLOAD = testsupport::doubleWithBits(0x7ffc0000beef0000ull);

// GDAL's terminal progress, complete, as one line of the report. It is printed while the copy is
// made, so its presence or absence tells how far a run came; it can be complete even though the
// copy is then rejected, as with a source whose pixels cannot be read.
const std::string PROGRESS = "0...10...20...30...40...50...60...70...80...90...100 - done.";

using RunOutput = testsupport::FunctionRun;

// Binds the function name, so that a test lists just the parameters that differ from the defaults.
// The tests here rely on the defaults CLAMP_MIN -100, CLAMP_MAX 5000, MIN_MAG 0 and NODATA_VAL
// 1e30.
RunOutput runTemplate(const TempDir& dir, const Params& params)
{
    return testsupport::runFunction(dir, "fixRaster", params);
}

bool hasLineStartingWith(const std::vector<std::string>& lines, const std::string& head)
{
    // rfind with position 0 can match at the very start alone, which makes it a prefix test that
    // does not search the rest of the line.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
}

// What the tests compare of band 1 after a run. `nodata` and `stats` have a meaning only when
// their flag is set; `stats` holds minimum, maximum, mean and standard deviation, in GDAL's order.
struct BandState {
    int bands = 0;
    std::vector<double> pixels;
    bool hasNodata = false;
    double nodata = 0.0;
    bool hasStats = false;
    double stats[4] = {0, 0, 0, 0};
};

BandState readBand(const std::string& path)
{
    BandState s;
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
    if (!ds) {
        // A file that does not open is recorded as a failure and gives an empty state with 0 bands
        // and no pixels, so the caller's comparisons fail too instead of dereferencing a null
        // dataset.
        ADD_FAILURE() << "cannot open " << path;
        return s;
    }
    s.bands = ds->GetRasterCount();
    GDALRasterBand* band = ds->GetRasterBand(1);
    const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
    s.pixels.resize(static_cast<size_t>(w) * h);
    // Float64 holds each value of the band types used here exactly, the 32-bit integers included,
    // so reading through it loses nothing that the bit-for-bit tests look for.
    EXPECT_EQ(band->RasterIO(GF_Read, 0, 0, w, h, s.pixels.data(), w, h, GDT_Float64, 0, 0, nullptr), CE_None);
    // GetNoDataValue() returns a number even for a band without a nodata value; the flag is what
    // tells the two cases apart.
    int has = FALSE;
    s.nodata = band->GetNoDataValue(&has);
    s.hasNodata = has != 0;
    // The two FALSE arguments ask for exact statistics and forbid computing them. hasStats
    // therefore means that the run stored statistics in the file; a call allowed to compute them
    // would hide a run that stored none.
    s.hasStats = band->GetStatistics(FALSE, FALSE, &s.stats[0], &s.stats[1], &s.stats[2], &s.stats[3]) == CE_None;
    return s;
}

// Reports the number of differing pixels and the first few of them, so that a large
// raster's fault stays readable.
void expectSamePixels(const std::vector<double>& expected, const std::vector<double>& actual)
{
    // Pixels are compared by index, so the sizes must agree first. A fatal assertion leaves this
    // helper but not the calling test, which goes on with its next check.
    ASSERT_EQ(expected.size(), actual.size());
    size_t differing = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        // The increment stands behind the comparison, so it runs for unequal pixels alone, and it
        // goes on after the fifth message. With 1000 differing pixels five are described and the
        // total below still says 1000.
        if (!testsupport::samePixel(expected[i], actual[i]) && ++differing <= 5) {
            ADD_FAILURE() << "pixel " << i << ": expected " << expected[i] << ", got " << actual[i];
        }
    }
    EXPECT_EQ(differing, 0u) << "pixels differing";
}

// A one-band Float32 fixture of `width` x `height` pixels, row-major, in the default
// georeferencing (pixels of 0.001 degree, no nodata value).
RasterFixture oneBand(int width, int height, std::vector<double> pixels)
{
    // Tests that need another data type, nodata value or geotransform change the returned fixture
    // before they write it. The pixel vector has to hold width * height values.
    RasterFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.bands = {std::move(pixels)};
    return fixture;
}

// The 4 x 3 raster of every pixel class: nodata -9999 (twice, once also below the clamp),
// pixels equal to both clamps, one beyond each, two small magnitudes, NaN, 0.5, 7, 12.25.
RasterFixture everyClass()
{
    RasterFixture fixture = oneBand(4, 3,
                                    {-9999, -100, -100.5, 12.25,  //
                                     5000, 5000.5, 0.25, -0.25,   //
                                     NaN, 0.5, 7, -9999});
    // With the origin at longitude 10 and latitude 50, the 4 x 3 pixels of 0.001 degree reach to
    // 10.004 and 49.997, the corners that the verbose report is expected to print.
    fixture.gt[0] = 10.0;
    fixture.gt[3] = 50.0;
    fixture.nodata = {-9999.0};
    return fixture;
}

const double R = static_cast<double>(static_cast<float>(1e30));  // the default NODATA_VAL as stored

}  // namespace

TEST(FixRaster, RepairsEveryClassAndReportsVerbosely)
{
    TempDir dir;
    const std::string src = dir.file("heights.tif");
    testsupport::writeGeoTiff(src, everyClass());
    // Kept to show at the end of the test that the source was read but not touched.
    const std::string srcBytes = readFile(src);
    const std::string out = dir.file("fixed.tif");
    const std::string ppm = dir.file("cov.ppm");
    // The blank in the name checks that a path with a space survives the template, the report and
    // the conversion to a picture.
    const std::string png = dir.file("cov erage.png");

    const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)},
                                            {"OUTPUT_FILE", quoted(out)},
                                            {"MIN_MAG", "0.5"},
                                            {"TMP_IMAGE_FILE", quoted(ppm)},
                                            {"IMAGE_FILE", quoted(png)},
                                            {"IMAGE_LON_LAT_RES", "0.002"},
                                            {"VERBOSE", "1"}});
    // The whole report in order. No SEED is given, so a line about the generated seed appears, its
    // number masked as <SEED>. The four modified pixels are those below, above and too small (1 +
    // 1 + 2); nodata pixels are rewritten as well but not counted as modified. The classes add up
    // to the 12 pixels: 3 + 1 + 1 + 2 + 5.
    const std::vector<std::string> expected = joinLines({
        testsupport::runHeader(run.templ),
        listingWithValues({{"FUNCTION", "fixRaster"},
                           {"SRC_FILE_RASTER", src},
                           {"OUTPUT_FILE", out},
                           {"MIN_MAG", scientific(0.5)},
                           {"TMP_IMAGE_FILE", ppm},
                           {"IMAGE_FILE", png},
                           {"IMAGE_LON_LAT_RES", scientific(0.002)},
                           {"VERBOSE", "1"}}),
        {"SEED GENERATED FROM clock_gettime() = <SEED>", "Driver GTiff supports Create() method.",
         "Driver GTiff supports CreateCopy() method.", PROGRESS, "Driver: GTiff/GeoTIFF", "Size is 4x3x1",
         "Projection is `" + projectionOf(src) + "'", "Origin = (10.000000,50.000000)",
         "Pixel Size = (0.001000,-0.001000)", "UL LONLAT: 10 50", "LL LONLAT: 10 49.997", "UR LONLAT: 10.004 50",
         "LR LONLAT: 10.004 49.997", "RES_LON = 0.001", "RES_LAT = 0.001", "RES_LONLAT = 0.001",
         "NUMBER RASTER BANDS: 1", "NO RASTER METADATA: ", "Block=256x256 Type=Float32, ColorInterp=Gray",
         "calling GDALComputeRasterMinMax()", "Min=-100.500", "Max=5000.500", "ORIG NODATA: -9999",
         "ORIG NODATA (float): -9999", "nXSize: 4", "nYSize: 3", "GDALGetDataTypeSizeBytes(GDT_Float32) = 4",
         "sizeof(GDT_Float32) = 4", "sizeof(GDT_Float64) = 4", "sizeof(float) = 4",
         // The NaN pixel is nodata (it used to be valid and stay NaN).
         "Num NODATA values 3 (25%)", "Num values below min clamp -100: 1 (8.33333%)",
         "Num values above max clamp 5000: 1 (8.33333%)", "Num values with fabs() below minMag 0.5: 2 (16.6667%)",
         "Num VALID  values 5 (41.6667%)", "Num values modified: 4 (33.3333%)", "Num DATA values: 5 (41.6667%)",
         "COMMAND: convert " + ppm + " " + png},
        testsupport::runFooter(),
    });
    testsupport::expectSameLines(expected, run.lines);

    const BandState band = readBand(out);
    EXPECT_EQ(band.bands, 1);
    // Limits belong to the valid range: -100, 5000 and 0.5 equal CLAMP_MIN, CLAMP_MAX and MIN_MAG
    // and stay. Just beyond them, -100.5, 5000.5 and the two magnitudes of 0.25 become the new
    // nodata value, as do both -9999 and the NaN.
    expectSamePixels({R, -100, R, 12.25, 5000, R, R, R, R, 0.5, 7, R}, band.pixels);
    EXPECT_TRUE(band.hasNodata);
    EXPECT_EQ(band.nodata, R);  // the library gives a Float32 band's nodata value as a float
    // Statistics over the valid pixels.
    const std::vector<double> valid = {-100, 12.25, 5000, 0.5, 7};
    // Worked out here independently of the tool. The sum 4919.75 over 5 pixels gives a mean of
    // 983.95, and the variance is divided by the number of pixels, not by one less, as GDAL's own
    // statistics are.
    double mean = 0, var = 0;
    for (double v : valid) {
        mean += v / valid.size();
    }
    for (double v : valid) {
        var += (v - mean) * (v - mean) / valid.size();
    }
    ASSERT_TRUE(band.hasStats);
    EXPECT_DOUBLE_EQ(band.stats[0], -100);
    EXPECT_DOUBLE_EQ(band.stats[1], 5000);
    // Mean and deviation get a tolerance because the order of the additions may change their last
    // digits; minimum and maximum are pixel values and need none.
    EXPECT_NEAR(band.stats[2], mean, 1e-9);
    EXPECT_NEAR(band.stats[3], std::sqrt(var), 1e-6);

    // Cells of 2 x 2 pixels, all mixed: the lower left one holds the NaN.
    EXPECT_EQ(readFile(ppm), "P3\n2 2 255\n  0 255 255   0 255 255\n  0 255 255   0 255 255\n");
    // The eight bytes of the PNG signature show that a real picture was written, not merely a file
    // of that name.
    EXPECT_EQ(readFile(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(readFile(src), srcBytes);
}

TEST(FixRaster, QuietRunWithoutImageOrSourceNodata)
{
    TempDir dir;
    RasterFixture fixture = oneBand(3, 2, {0.0, -0.0, 4999.5, -100.25, 5001, 3});
    fixture.type = GDT_Int16;  // pixels come back as whole numbers: 0 0 5000 -100 5001 3
    const std::string src = dir.file("src.tif");
    testsupport::writeGeoTiff(src, fixture);
    {
        // The inner scope closes the dataset, which writes the metadata to the file before the run
        // opens it.
        GDALDatasetUniquePtr ds(GDALDataset::Open(src.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
        // UNITS is set before SOURCE, while the report is expected to list SOURCE first. Lines in
        // order of insertion would thus fail.
        ds->GetRasterBand(1)->SetMetadataItem("UNITS", "metre");
        ds->GetRasterBand(1)->SetMetadataItem("SOURCE", "survey");
    }
    const std::string out = dir.file("out.tif");
    // A TMP_IMAGE_FILE without an IMAGE_FILE asks for no picture, so nothing may appear at this
    // path.
    const std::string ppm = dir.file("never.ppm");
    // NODATA_VAL has to be given, since the default of 1e30 does not fit an Int16 band. The given
    // SEED removes the line about a generated one, and without VERBOSE the corners, resolutions
    // and sizes are missing from the report as well.
    const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)},
                                            {"OUTPUT_FILE", quoted(out)},
                                            {"NODATA_VAL", "-32768"},
                                            {"TMP_IMAGE_FILE", quoted(ppm)},
                                            {"SEED", "5"}});
    const std::vector<std::string> expected = joinLines({
        testsupport::runHeader(run.templ),
        listingWithValues({{"FUNCTION", "fixRaster"},
                           {"SRC_FILE_RASTER", src},
                           {"OUTPUT_FILE", out},
                           {"NODATA_VAL", scientific(-32768)},
                           {"TMP_IMAGE_FILE", ppm},
                           {"SEED", "5"}}),
        {"Driver GTiff supports Create() method.",
         "Driver GTiff supports CreateCopy() method.",
         PROGRESS,
         "Driver: GTiff/GeoTIFF",
         "Size is 3x2x1",
         "Projection is `" + projectionOf(src) + "'",
         "Origin = (0.000000,0.000000)",
         "Pixel Size = (0.001000,-0.001000)",
         "NUMBER RASTER BANDS: 1",
         "RASTER METADATA: ",
         "    SOURCE=survey",
         "    UNITS=metre",
         "Block=256x256 Type=Int16, ColorInterp=Gray",
         "calling GDALComputeRasterMinMax()",
         "Min=-100.000",
         "Max=5001.000",
         "ORIG NODATA undefined",
         "Num NODATA values 0 (0%)",
         "Num values below min clamp -100: 0 (0%)",
         "Num values above max clamp 5000: 1 (16.6667%)",
         "Num values with fabs() below minMag 0: 0 (0%)",
         "Num VALID  values 5 (83.3333%)",
         "Num values modified: 1 (16.6667%)",
         "Num DATA values: 5 (83.3333%)"},
        testsupport::runFooter(),
    });
    testsupport::expectSameLines(expected, run.lines);
    const BandState band = readBand(out);
    // The source was rounded when it was stored: 4999.5 became 5000 and -100.25 became -100, both
    // equal to a clamp and therefore kept. Just 5001 is replaced. The zeros stay, because no
    // magnitude is below a MIN_MAG of 0.
    expectSamePixels({0, 0, 5000, -100, -32768, 3}, band.pixels);
    EXPECT_TRUE(band.hasNodata);
    EXPECT_EQ(band.nodata, -32768);
    EXPECT_FALSE(testsupport::fileExists(ppm));
}

TEST(FixRaster, SourceNodataComparedAsFloat)
{
    // One 2 x 2 raster with its expected report and result. An empty `nodataFloatLine` means that
    // no such line is checked, which is the case for a band without a nodata value.
    struct Row {
        const char* name;
        GDALDataType type;
        std::optional<double> nodata;
        std::vector<double> pixels;
        std::string nodataLine;
        std::string nodataFloatLine;
        std::string counts;  // nodata, below, above, small, valid
        std::vector<double> repaired;
    };
    // A NaN pixel is nodata whatever the band's nodata value, or without one; it used to
    // match nothing, not even a NaN nodata value, and stay NaN in the copy as a valid pixel.
    const std::vector<Row> rows = {
        {"NaN nodata: every NaN pixel is nodata",
         GDT_Float32,
         NaN,
         {NaN, 1, -200, NaN},
         "ORIG NODATA: nan",
         "ORIG NODATA (float): nan",
         "2 1 0 0 1",
         {-9999, 1, -9999, -9999}},
        {"NaN pixels of any sign and payload under a numeric nodata",
         GDT_Float64,
         -9999.0,
         {NaN_WITH_PAYLOAD, -9999, 3, -NaN},
         "ORIG NODATA: -9999",
         "ORIG NODATA (float): -9999",
         "3 0 0 0 1",
         {-9999, -9999, 3, -9999}},
        {"nodata just past the largest float is an infinity, as the library reads it",
         GDT_Float64,
         3.4028235e38,
         {3.4028235e38, FLT_MAX, std::numeric_limits<double>::infinity(), 1},
         "ORIG NODATA: 3.40282e+38",
         "ORIG NODATA (float): inf",
         "2 0 1 0 1",
         {-9999, -9999, -9999, 1}},
        {"nodata beyond float precision",
         GDT_Float64,
         0.1,
         {0.1, 0.10000001, 2, 0.1},
         "ORIG NODATA: 0.1",
         "ORIG NODATA (float): 0.1",
         "2 0 0 0 2",
         {-9999, 0.10000001, 2, -9999}},
        {"no nodata, NaN pixel nodata",
         GDT_Float32,
         std::nullopt,
         {NaN, -9999, 0, 1},
         "ORIG NODATA undefined",
         "",
         "1 1 0 0 2",
         {-9999, -9999, 0, 1}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        RasterFixture fixture = oneBand(2, 2, r.pixels);
        fixture.type = r.type;
        fixture.nodata = {r.nodata};
        const std::string src = dir.file("src.tif");
        testsupport::writeGeoTiff(src, fixture);
        const std::string out = dir.file("out.tif");
        const RunOutput run =
            runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)}, {"OUTPUT_FILE", quoted(out)}, {"NODATA_VAL", "-9999"}});
        // The line is looked up by its full text because its position depends on the band's type
        // and on what the description prints before it.
        const auto at = std::find(run.lines.begin(), run.lines.end(), r.nodataLine);
        ASSERT_NE(at, run.lines.end());
        if (!r.nodataFloatLine.empty()) {
            // Checked before the next line is read, since the nodata line could be the last one of
            // a run that stopped early.
            ASSERT_NE(at + 1, run.lines.end());
            EXPECT_EQ(*(at + 1), r.nodataFloatLine);
        }
        std::vector<std::string> counts;
        for (const auto& l : run.lines) {
            // Keeps the five lines of the pixel classes. The colon in "DATA values:" matters: the
            // line "Num NODATA values 3 (25%)" has none and is kept, while "Num DATA values: 5" is
            // left out.
            if (l.rfind("Num ", 0) == 0 && l.find("modified") == std::string::npos &&
                l.find("DATA values:") == std::string::npos) {
                const auto open = l.rfind(" (");
                // Takes the number between the last blank and the " (" of the percentage. In "Num
                // NODATA values 3 (25%)" the blank before the 3 is found by searching back from
                // `open`, and the text up to `open` is "3".
                counts.push_back(l.substr(l.rfind(' ', open - 1) + 1, open - l.rfind(' ', open - 1) - 1));
            }
        }
        std::string joined;
        for (const auto& c : counts) {
            joined += (joined.empty() ? "" : " ") + c;
        }
        EXPECT_EQ(joined, r.counts);
        // NODATA_VAL is -9999 in this test, so a pixel of that value in the result is either
        // source nodata or one replaced by a clamp; the counts above tell which.
        expectSamePixels(r.repaired, readBand(out).pixels);
    }
}

TEST(FixRaster, StatisticsOfTheValidPixelsOrZero)
{
    // Over exactly the valid pixels, also those equal to NODATA_VAL (which the library's own
    // statistics would leave out); zeros when there are none.
    struct Row {
        // `stats` are minimum, maximum, mean and standard deviation; `validPercent` is the text of
        // the metadata item, compared as a string.
        const char* name;
        std::vector<double> pixels;
        std::string nodataVal;
        std::string dataLine;
        std::vector<double> stats;
        const char* validPercent;
    };
    // In the last row 7, 8 and 9 are valid and NODATA_VAL is 8. The mean is 8 and the variance (1
    // + 0 + 1) / 3, hence the square root of 2/3; leaving out the 8 would give a deviation of 1.
    // In the first row -500 and 6000 fall to the default clamps, so no pixel is left.
    const std::vector<Row> rows = {
        {"every pixel replaced", {-9999, -500, 6000, -9999}, "1e30", "Num DATA values: 0 (0%)", {0, 0, 0, 0}, "0"},
        {"every valid pixel equals NODATA_VAL", {7, 7, 7, -9999}, "7", "Num DATA values: 3 (75%)", {7, 7, 7, 0}, "75"},
        // NaN pixels are nodata now; they used to be valid pixels left out of the statistics.
        {"NaN pixels beside nodata", {NaN, NaN, -9999, NaN}, "1e30", "Num DATA values: 0 (0%)", {0, 0, 0, 0}, "0"},
        {"valid pixels beside NODATA_VAL",
         {7, 8, 9, -9999},
         "8",
         "Num DATA values: 3 (75%)",
         {7, 9, 8, std::sqrt(2.0 / 3.0)},
         "75"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        RasterFixture fixture = oneBand(2, 2, r.pixels);
        fixture.nodata = {-9999.0};
        const std::string src = dir.file("src.tif");
        testsupport::writeGeoTiff(src, fixture);
        {
            // Statistics of the source, approximate ones, that the copy carries along.
            GDALDatasetUniquePtr ds(GDALDataset::Open(src.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
            GDALRasterBand* band = ds->GetRasterBand(1);
            // Planted figures that do not describe the valid pixels. If the run kept the copied
            // metadata, these numbers would turn up in the result instead of the expected ones.
            band->SetStatistics(-500, 6000, 3, 1);
            band->SetMetadataItem("STATISTICS_APPROXIMATE", "YES");
            // The rows without a valid pixel expect "0" here, so they show that this item is
            // rewritten and not carried over.
            band->SetMetadataItem("STATISTICS_VALID_PERCENT", "75");
        }
        const std::string out = dir.file("out.tif");
        const RunOutput run = runTemplate(
            dir, {{"SRC_FILE_RASTER", quoted(src)}, {"OUTPUT_FILE", quoted(out)}, {"NODATA_VAL", r.nodataVal}});
        EXPECT_EQ(lastMessage(run.lines), r.dataLine);
        const BandState band = readBand(out);
        ASSERT_TRUE(band.hasStats);
        for (int k = 0; k < 4; ++k) {
            // The tolerance covers the rounding of the square root and of the text in which the
            // statistics are stored.
            EXPECT_NEAR(band.stats[k], r.stats[static_cast<size_t>(k)], 1e-12) << k;
        }
        // No statistics item of the source survives beside the new ones.
        GDALDatasetUniquePtr ds(GDALDataset::Open(out.c_str(), GDAL_OF_RASTER));
        // The returned text belongs to the band, so the dataset has to stay open until the
        // comparison is done.
        const char* validPercent = ds->GetRasterBand(1)->GetMetadataItem("STATISTICS_VALID_PERCENT");
        EXPECT_STREQ(validPercent, r.validPercent);
        // The new statistics cover each valid pixel, so the mark for approximate ones must be
        // gone.
        EXPECT_EQ(ds->GetRasterBand(1)->GetMetadataItem("STATISTICS_APPROXIMATE"), nullptr);
    }
}

TEST(FixRaster, CellSizeOfTheCoverageImage)
{
    // One cell that holds valid data alone, in the text of a PPM file: three numbers padded to a
    // width of 3, with the blank that separates it from the next cell.
    const std::string green = "  0 255   0 ";
    // Builds the green cells before the last one, so topRow(3) gives two of them. The row of the
    // table appends the last cell itself, because its colour depends on the cell size.
    const auto topRow = [&](int cells) {
        std::string row;
        for (int c = 0; c + 1 < cells; ++c) {
            row += green;
        }
        return row;
    };
    // `sizeLine` is the second line of the PPM file: columns, rows and the largest colour value.
    struct Row {
        const char* name;
        std::string res;
        std::string sizeLine;
        std::string firstRow;
    };
    // Pixels of 0.001 degree; the raster is 10 x 7 with its top right pixel replaced, so the
    // last cell of the top image row is mixed (cyan), or black when it is that pixel alone.
    const std::vector<Row> rows = {
        {"four pixels", "0.004", "3 2 255", topRow(3) + "  0 255 255"},
        {"exactly three", "0.003", "4 3 255", topRow(4) + "  0 255 255"},
        {"3.1 pixels rounds up", "0.0031", "3 2 255", topRow(3) + "  0 255 255"},
        {"below a pixel", "0.0005", "10 7 255", topRow(10) + "  0   0   0"},
        {"zero", "0", "10 7 255", topRow(10) + "  0   0   0"},
        {"negative", "-1", "10 7 255", topRow(10) + "  0   0   0"},
    };
    TempDir dir;
    RasterFixture fixture = oneBand(10, 7, std::vector<double>(70, 1.0));
    // Index 9 is the last column of the first row. Its value is below the default CLAMP_MIN and is
    // replaced, although the fixture has no nodata value.
    fixture.bands[0][9] = -9999;
    fixture.gt[0] = 10.0;
    fixture.gt[3] = 50.0;
    const std::string src = dir.file("src.tif");
    testsupport::writeGeoTiff(src, fixture);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string ppm = dir.file("c.ppm");
        const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)},
                                                {"OUTPUT_FILE", quoted(dir.file("out.tif"))},
                                                {"TMP_IMAGE_FILE", quoted(ppm)},
                                                {"IMAGE_FILE", quoted(dir.file("c.png"))},
                                                {"IMAGE_LON_LAT_RES", r.res}});
        const std::vector<std::string> lines = testsupport::splitLines(readFile(ppm));
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], r.sizeLine);
        EXPECT_EQ(lines[2], r.firstRow);
        // Two header lines and one line for each row of cells. The number of rows is read behind
        // the first blank of the size line: for "3 2 255" std::stoul sees "2 255", stops at the
        // blank and gives 2, so four lines are expected.
        EXPECT_EQ(lines.size(), 2u + std::stoul(r.sizeLine.substr(r.sizeLine.find(' ') + 1)));
        EXPECT_EQ(lastMessage(run.lines), "COMMAND: convert " + ppm + " " + dir.file("c.png"));
    }
}

TEST(FixRaster, ProjectedSourceGivesLongitudeThenLatitude)
{
    TempDir dir;
    RasterFixture fixture = oneBand(20, 10, std::vector<double>(200, 12.0));
    // UTM zone 31 north. The easting of 500000 m set below lies on the central meridian of the
    // zone, at 3 degrees east, so the expected longitude is known without any calculation.
    fixture.epsg = 32631;
    fixture.gt[0] = 500000.0;
    fixture.gt[1] = 10.0;
    fixture.gt[3] = 5500000.0;
    fixture.gt[5] = -10.0;
    const std::string src = dir.file("utm.tif");
    testsupport::writeGeoTiff(src, fixture);
    const RunOutput run = runTemplate(
        dir, {{"SRC_FILE_RASTER", quoted(src)}, {"OUTPUT_FILE", quoted(dir.file("out.tif"))}, {"VERBOSE", "1"}});
    const auto ul = std::find_if(run.lines.begin(), run.lines.end(),
                                 [](const std::string& l) { return l.rfind("UL LONLAT: ", 0) == 0; });
    ASSERT_NE(ul, run.lines.end());
    double lon = 0, lat = 0;
    // Longitude must come first. The two values, 3 and about 49.65, are far enough apart for a
    // swapped axis order to fail both checks.
    ASSERT_EQ(std::sscanf(ul->c_str(), "UL LONLAT: %lf %lf", &lon, &lat), 2);
    EXPECT_NEAR(lon, 3.0, 1e-6);  // the zone's central meridian
    EXPECT_NEAR(lat, 49.65, 0.01);
    const auto res = std::find_if(run.lines.begin(), run.lines.end(),
                                  [](const std::string& l) { return l.rfind("RES_LONLAT = ", 0) == 0; });
    ASSERT_NE(res, run.lines.end());
    // "RES_LONLAT = " is 13 characters long; the number follows it.
    const double resLonLat = std::stod(res->substr(13));
    // About 9.0e-5 degrees. The same 10 m measured along the parallel at this latitude would be
    // about 1.4e-4 degrees of longitude, far outside the tolerance, so the check also tells which
    // direction sets the resolution.
    EXPECT_NEAR(resLonLat, 10.0 / 111200.0, 2e-6);  // about 10 m in degrees of latitude
    EXPECT_EQ(lastMessage(run.lines), "Num DATA values: 200 (100%)");
}

TEST(FixRaster, FailuresStopWithTheirMessage)
{
    // Each row spoils one thing in an otherwise good 2 x 2 source or in the parameters. `lastLine`
    // is compared as a prefix and shows at which step the run stopped.
    struct Row {
        const char* name;
        std::function<void(RasterFixture&)> change;
        Params params;         // added to SRC_FILE_RASTER and OUTPUT_FILE
        std::string message;   // "<DIR>" stands for the temporary directory
        std::string lastLine;  // the line printed just before the message
        std::string err = "";  // standard error where the bare message needs its reason ("<DIR>" as above)
    };
    // The pixel that is off by 2e-8 prints the same six decimals as a square one; the refusal must
    // come from the values and not from the text. The integer rows lie one step outside the type
    // (256, -1, 2^31, 2^32) or have no integer value at all. 1e300 fits a Float64 band but is
    // refused, because the limit of float holds for that type too.
    const std::vector<Row> rows = {
        {"no geotransform",
         [](RasterFixture& s) { s.setGeoTransform = false; },
         {},
         "ERROR: getting GEO Transform",
         "Projection is `"},
        {"south up",
         [](RasterFixture& s) { s.gt[5] = 0.001; },
         {},
         "ERROR: X / Y pixel sizes not properly set",
         "Pixel Size = (0.001000,0.001000)"},
        {"not square by 2e-8",
         [](RasterFixture& s) { s.gt[5] = -0.00100002; },
         {},
         "ERROR: X / Y pixel sizes not properly set",
         "Pixel Size = (0.001000,-0.001000)"},
        {"no projection",
         [](RasterFixture& s) { s.epsg = 0; },
         {},
         "ERROR: unable to create coordinate transform",
         "Pixel Size = (0.001000,-0.001000)"},
        {"two bands",
         [](RasterFixture& s) { s.bands.push_back(s.bands[0]); },
         {},
         "ERROR numRasterBand must be 1",
         "NUMBER RASTER BANDS: 2",
         "bldprep: the raster \"<DIR>/src.tif\" has 2 bands; fixRaster needs a raster of 1 band\n"},
        {"nodata beyond float",
         [](RasterFixture&) {},
         {{"NODATA_VAL", "1e39"}},
         "ERROR: nodataVal set to illegal value: 1e+39, max value for float is 3.40282e+38",
         "ORIG NODATA undefined"},
        {"nodata beyond float, negative",
         [](RasterFixture&) {},
         {{"NODATA_VAL", "-3.5e38"}},
         "ERROR: nodataVal set to illegal value: -3.5e+38, max value for float is 3.40282e+38",
         "ORIG NODATA undefined"},
        {"default nodata in an Int16 band",
         [](RasterFixture& s) { s.type = GDT_Int16; },
         {},
         "ERROR: nodataVal set to illegal value: 1e+30, not exactly representable in data type Int16",
         "ORIG NODATA undefined"},
        {"fraction in an Int16 band",
         [](RasterFixture& s) { s.type = GDT_Int16; },
         {{"NODATA_VAL", "0.5"}},
         "ERROR: nodataVal set to illegal value: 0.5, not exactly representable in data type Int16",
         "ORIG NODATA undefined"},
        {"256 in a Byte band",
         [](RasterFixture& s) { s.type = GDT_Byte; },
         {{"NODATA_VAL", "256"}},
         "ERROR: nodataVal set to illegal value: 256, not exactly representable in data type Byte",
         "ORIG NODATA undefined"},
        {"-1 in a UInt16 band",
         [](RasterFixture& s) { s.type = GDT_UInt16; },
         {{"NODATA_VAL", "-1"}},
         "ERROR: nodataVal set to illegal value: -1, not exactly representable in data type UInt16",
         "ORIG NODATA undefined"},
        {"NaN in an Int32 band",
         [](RasterFixture& s) { s.type = GDT_Int32; },
         {{"NODATA_VAL", "nan"}},
         "ERROR: nodataVal set to illegal value: nan, not exactly representable in data type Int32",
         "ORIG NODATA undefined"},
        {"2^31 in an Int32 band",
         [](RasterFixture& s) { s.type = GDT_Int32; },
         {{"NODATA_VAL", "2147483648"}},
         "ERROR: nodataVal set to illegal value: 2.14748e+09, not exactly representable in data type Int32",
         "ORIG NODATA undefined"},
        {"2^32 in a UInt32 band",
         [](RasterFixture& s) { s.type = GDT_UInt32; },
         {{"NODATA_VAL", "4294967296"}},
         "ERROR: nodataVal set to illegal value: 4.29497e+09, not exactly representable in data type UInt32",
         "ORIG NODATA undefined"},
        {"beyond float in a Float64 band",
         [](RasterFixture& s) { s.type = GDT_Float64; },
         {{"NODATA_VAL", "1e300"}},
         "ERROR: nodataVal set to illegal value: 1e+300, max value for float is 3.40282e+38",
         "ORIG NODATA undefined"},
        {"unopenable PPM file",
         [](RasterFixture&) {},
         {{"TMP_IMAGE_FILE", quoted("<DIR>/no/such/dir/x.ppm")}, {"IMAGE_FILE", quoted("<DIR>/x.png")}},
         "ERROR",
         "ORIG NODATA undefined",
         "bldprep: unable to write the coverage image \"<DIR>/no/such/dir/x.ppm\": its lock file "
         "\"<DIR>/no/such/dir/x.ppm.lock\" cannot be opened: No such file or directory\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        RasterFixture fixture = oneBand(2, 2, {1, 2, 3, 4});
        // The change has to come before the source is written, since it alters the fixture and not
        // the file.
        r.change(fixture);
        const std::string src = dir.file("src.tif");
        testsupport::writeGeoTiff(src, fixture);
        const std::string out = dir.file("out.tif");
        Params params = {{"SRC_FILE_RASTER", quoted(src)}, {"OUTPUT_FILE", quoted(out)}};
        // Copied by value, because the rows are constant and the placeholder has to be replaced
        // with a directory that is new for each row.
        for (auto p : r.params) {
            const auto at = p.second.find("<DIR>");
            // Most values have no placeholder. Calling replace() with npos would throw.
            if (at != std::string::npos) {
                p.second.replace(at, 5, dir.path());
            }
            params.push_back(p);
        }
        const RunOutput run = runTemplate(dir, params);
        EXPECT_EQ(lastMessage(run.lines), r.message);
        // Guards the next check, which looks at the line before the message.
        ASSERT_GE(run.lines.size(), 4u);
        EXPECT_EQ(lineBeforeMessage(run.lines).rfind(r.lastLine, 0), 0u) << lineBeforeMessage(run.lines);
        if (!r.err.empty()) {
            std::string err = r.err;
            // Replaces each occurrence, as the message about the PPM file names the directory
            // twice. The search starts over after every replacement and ends when no placeholder
            // is left.
            for (size_t at; (at = err.find("<DIR>")) != std::string::npos;) {
                err.replace(at, 5, dir.path());
            }
            EXPECT_EQ(run.err, err);
        }
        // The pixels are classified after these checks, so a refused run must not print any count.
        EXPECT_FALSE(hasLineStartingWith(run.lines, "Num NODATA values"));
        // A failed run leaves the path as it was (here: nothing), and none of its private files.
        EXPECT_FALSE(testsupport::fileExists(out));
        EXPECT_EQ(testsupport::scratchFilesBeside(out), std::vector<std::string>{});
    }
}

// A check that fails once the copy is made leaves at the path what was there before: nothing,
// or the previous run's copy, byte for byte (the copy used to stay as far as it got).
TEST(FixRaster, FailedChecksLeaveThePathAsItWas)
{
    TempDir dir;
    RasterFixture fixture;
    fixture.width = 2;
    fixture.height = 1;
    // Two bands make the first run fail after its copy was made, while nothing is at the output
    // path yet.
    fixture.bands = {{1, 2}, {3, 4}};
    const std::string src = dir.file("two.tif");
    testsupport::writeGeoTiff(src, fixture);
    const std::string out = dir.file("out.tif");
    RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)}, {"OUTPUT_FILE", quoted(out)}});
    EXPECT_EQ(lastMessage(run.lines), "ERROR numRasterBand must be 1");
    EXPECT_FALSE(testsupport::fileExists(out));

    // Without its second band the same source is accepted, and the run leaves the copy that the
    // third run has to preserve.
    fixture.bands.pop_back();
    testsupport::writeGeoTiff(src, fixture);
    run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)}, {"OUTPUT_FILE", quoted(out)}});
    // Fatal, because the rest of the test compares with this copy; an unreadable one would make
    // the comparison meaningless.
    ASSERT_TRUE(testsupport::fileExists(out));
    const std::string previous = readFile(out);
    // The value is refused after the new copy has been made, so at this moment a complete but
    // unrepaired copy exists beside the previous one. It must not take its place.
    run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)}, {"OUTPUT_FILE", quoted(out)}, {"NODATA_VAL", "1e39"}});
    EXPECT_EQ(lastMessage(run.lines),
              "ERROR: nodataVal set to illegal value: 1e+39, max value for float is 3.40282e+38");
    EXPECT_EQ(readFile(out), previous);
    EXPECT_EQ(testsupport::scratchFilesBeside(out), std::vector<std::string>{});
}

TEST(FixRaster, MissingSourceAndUncreatableCopy)
{
    TempDir dir;
    RasterFixture fixture = oneBand(1, 1, {1});
    const std::string src = dir.file("src.tif");
    testsupport::writeGeoTiff(src, fixture);
    const std::string missing = dir.file("missing.tif");
    const std::string badOut = dir.file("no/dir/out.tif");
    const std::string fifo = dir.file("fifo.tif");
    // Opening a FIFO for writing blocks until somebody reads from it. The run has to refuse it as
    // an output and must not wait.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        const char* name;
        std::string src;
        std::string out;
        std::string message;
    };
    // An empty path, a missing directory, a FIFO and a directory all end with the same message,
    // which quotes the path as it was given.
    const std::vector<Row> rows = {
        {"missing source", missing, dir.file("out.tif"),
         "ERROR: Unable to open raster file \"" + missing + "\" for reading."},
        {"no source named", "", dir.file("out.tif"), "ERROR: Unable to open raster file \"\" for reading."},
        {"copy in a missing directory", src, badOut, "ERROR: Unable to create output raster file \"" + badOut + "\"."},
        {"no output named", src, "", "ERROR: Unable to create output raster file \"\"."},
        {"output a FIFO", src, fifo, "ERROR: Unable to create output raster file \"" + fifo + "\"."},
        {"output a directory", src, dir.path(), "ERROR: Unable to create output raster file \"" + dir.path() + "\"."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(r.src)}, {"OUTPUT_FILE", quoted(r.out)}});
        EXPECT_EQ(lastMessage(run.lines), r.message);
        // The message follows directly on the lines about the driver: no progress was printed, so
        // these runs stop before any pixel is copied.
        EXPECT_EQ(lineBeforeMessage(run.lines), "Driver GTiff supports CreateCopy() method.");
    }

    // A source whose pixels cannot be read: a VRT over a file that has gone, which the
    // library reads as zeros (or as nodata when the VRT has a nodata value) while it reports
    // the failure. The copy made of them is no result.
    for (const bool withNodata : {false, true}) {
        SCOPED_TRACE(withNodata ? "VRT with nodata" : "VRT without nodata");
        TempDir vrtDir;
        RasterFixture gone = fixture;
        if (withNodata) {
            gone.nodata = {-9999.0};
        }
        const std::string tif = vrtDir.file("gone.tif");
        testsupport::writeGeoTiff(tif, gone);
        const std::string vrt = vrtDir.file("over.vrt");
        ASSERT_TRUE(testsupport::writeVrtOver(tif, vrt));
        // The VRT is written while its source still exists, and the source is removed afterwards.
        // The VRT then opens without trouble and fails when its pixels are read.
        ASSERT_EQ(std::remove(tif.c_str()), 0);
        const std::string out = vrtDir.file("copy.tif");
        const RunOutput run = runTemplate(vrtDir, {{"SRC_FILE_RASTER", quoted(vrt)}, {"OUTPUT_FILE", quoted(out)}});
        EXPECT_EQ(lastMessage(run.lines), "ERROR: Unable to create output raster file \"" + out + "\".");
        // The progress ran to its end although the pixels could not be read, so it alone proves
        // nothing about the copy.
        EXPECT_EQ(lineBeforeMessage(run.lines), PROGRESS);
        // Standard output keeps its line; standard error says that the source is to blame.
        const testsupport::RunResult again = testsupport::runBldprep({"-templ", run.templ});
        // Searched for as a part of the text, since the reason behind the colon is the library's
        // own wording.
        EXPECT_NE(again.err.find("ERROR: unable to read the source raster \"" + vrt + "\": "), std::string::npos)
            << again.err;
        EXPECT_FALSE(testsupport::fileExists(out));
    }
}

TEST(FixRaster, RefusesToWriteOverItsSource)
{
    TempDir dir;
    // An AAIGrid source with its .prj, and a VRT over a GeoTIFF: every file they are read
    // from is protected, whatever path names it.
    const std::string asc = dir.file("h.asc");
    testsupport::writeFile(asc,
                           "ncols 2\nnrows 2\nxllcorner 10\nyllcorner 50\ncellsize 0.001\n"
                           "NODATA_value -9999\n1 2\n3 -9999\n");
    const std::string prj = dir.file("h.prj");
    testsupport::writeFile(prj,
                           "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
                           "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]\n");
    const std::string tif = dir.file("base.tif");
    RasterFixture fixture = oneBand(2, 2, {1, 2, 3, 4});
    testsupport::writeGeoTiff(tif, fixture);
    const std::string vrt = dir.file("over.vrt");
    ASSERT_TRUE(testsupport::writeVrtOver(tif, vrt));
    const std::string link = dir.file("link.asc");
    // The symbolic link has a path of its own but leads to the source, so comparing path texts
    // would miss it.
    ASSERT_EQ(symlink(asc.c_str(), link.c_str()), 0);
    const std::string hard = dir.file("hard.tif");
    // A hard link cannot be recognised by resolving paths, as both names are equal entries for one
    // file. The files themselves have to be compared.
    ASSERT_EQ(::link(tif.c_str(), hard.c_str()), 0);

    struct Row {
        const char* name;
        std::string src;
        Params params;
        std::string message;
    };
    const std::string tail = "; refusing to overwrite it";
    // The first four rows name the source itself in different ways, the next two a file that GDAL
    // reads along with it, and the last two use the image parameters with a harmless OUTPUT_FILE.
    // The message quotes the paths as given in the template.
    const std::vector<Row> rows = {
        {"same path",
         asc,
         {{"OUTPUT_FILE", quoted(asc)}},
         "ERROR: OUTPUT_FILE \"" + asc + "\" is the same file as SRC_FILE_RASTER \"" + asc + "\"" + tail},
        {"another spelling",
         tif,
         {{"OUTPUT_FILE", quoted(dir.path() + "/./base.tif")}},
         "ERROR: OUTPUT_FILE \"" + dir.path() + "/./base.tif\" is the same file as SRC_FILE_RASTER \"" + tif + "\"" +
             tail},
        {"symbolic link to the source",
         asc,
         {{"OUTPUT_FILE", quoted(link)}},
         "ERROR: OUTPUT_FILE \"" + link + "\" is the same file as SRC_FILE_RASTER \"" + asc + "\"" + tail},
        {"hard link to the source",
         tif,
         {{"OUTPUT_FILE", quoted(hard)}},
         "ERROR: OUTPUT_FILE \"" + hard + "\" is the same file as SRC_FILE_RASTER \"" + tif + "\"" + tail},
        {"the source's .prj",
         asc,
         {{"OUTPUT_FILE", quoted(prj)}},
         "ERROR: OUTPUT_FILE \"" + prj + "\" is the same file as \"" + prj + "\", read for SRC_FILE_RASTER \"" + asc +
             "\"" + tail},
        {"the file under a VRT",
         vrt,
         {{"OUTPUT_FILE", quoted(tif)}},
         "ERROR: OUTPUT_FILE \"" + tif + "\" is the same file as \"" + tif + "\", read for SRC_FILE_RASTER \"" + vrt +
             "\"" + tail},
        {"PPM file over the source",
         tif,
         {{"OUTPUT_FILE", quoted(dir.file("out.tif"))},
          {"TMP_IMAGE_FILE", quoted(tif)},
          {"IMAGE_FILE", quoted("x.png")}},
         "ERROR: TMP_IMAGE_FILE \"" + tif + "\" is the same file as SRC_FILE_RASTER \"" + tif + "\"" + tail},
        {"picture over the source",
         tif,
         {{"OUTPUT_FILE", quoted(dir.file("out.tif"))}, {"IMAGE_FILE", quoted(hard)}},
         "ERROR: IMAGE_FILE \"" + hard + "\" is the same file as SRC_FILE_RASTER \"" + tif + "\"" + tail},
    };
    // The contents are taken once, before the first row, and compared after each row, so damage
    // shows up under the name of the row that did it. The links need no entry of their own,
    // because they lead to files of this list.
    const std::vector<std::string> inputs = {asc, prj, tif, vrt};
    std::vector<std::string> before;
    for (const auto& f : inputs) {
        before.push_back(readFile(f));
    }
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Params params = {{"SRC_FILE_RASTER", quoted(r.src)}};
        // The parameters of the row follow the source, as OUTPUT_FILE is among them and differs
        // from row to row.
        params.insert(params.end(), r.params.begin(), r.params.end());
        const RunOutput run = runTemplate(dir, params);
        EXPECT_EQ(lastMessage(run.lines), r.message);
        EXPECT_FALSE(hasLineStartingWith(run.lines, "0..."));  // no copy was started
        for (size_t i = 0; i < inputs.size(); ++i) {
            EXPECT_EQ(readFile(inputs[i]), before[i]) << inputs[i];
        }
    }
    // The two rows about the images name this output; their refusal must leave no copy there
    // either.
    EXPECT_FALSE(testsupport::fileExists(dir.file("out.tif")));
}

TEST(FixRaster, ImageFilesMustNotReplaceTheCopy)
{
    TempDir dir;
    RasterFixture fixture = oneBand(2, 2, {1, 2, 3, 4});
    const std::string src = dir.file("src.tif");
    testsupport::writeGeoTiff(src, fixture);
    const std::string out = dir.file("out.tif");
    // Both parameters mean the same file in two spellings, and nothing is at that path when the
    // run begins. The source is not involved here: the picture would overwrite the run's own
    // result.
    const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)},
                                            {"OUTPUT_FILE", quoted(out)},
                                            {"TMP_IMAGE_FILE", quoted(dir.path() + "/./out.tif")},
                                            {"IMAGE_FILE", quoted(dir.file("x.png"))}});
    EXPECT_EQ(lastMessage(run.lines), "ERROR: TMP_IMAGE_FILE \"" + dir.path() +
                                          "/./out.tif\" is the same file as OUTPUT_FILE \"" + out +
                                          "\"; refusing to overwrite it");
    // The refused run publishes no copy (it used to leave its unrepaired copy at the path).
    EXPECT_FALSE(testsupport::fileExists(out));
}

TEST(FixRaster, NodataValuesTheBandHoldsExactly)
{
    // `stored` is the value as a number; the test converts it to the band's type before it
    // compares.
    struct Row {
        const char* name;
        GDALDataType type;
        std::string nodataVal;
        double stored;
    };
    // Every value that the band's type holds is accepted, also those that a float cannot hold.
    const std::vector<Row> rows = {
        {"Int16 lowest", GDT_Int16, "-32768", -32768},
        {"Byte highest", GDT_Byte, "255", 255},
        {"Float64 whole number", GDT_Float64, "-9999", -9999},
        {"Int32 below 2^24", GDT_Int32, "-16777216", -16777216},
        {"Float32 default", GDT_Float32, "1e30", 1e30},
        {"Float64 default", GDT_Float64, "1e30", 1e30},
        {"Float64 fraction", GDT_Float64, "0.1", 0.1},
        {"Int32 2^24 + 1", GDT_Int32, "16777217", 16777217},
        {"Int32 odd between 2^23 and 2^24", GDT_Int32, "11574365", 11574365},
        {"Int32 highest", GDT_Int32, "2147483647", 2147483647},
        {"UInt32 highest", GDT_UInt32, "4294967295", 4294967295.0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        // With CLAMP_MAX 100 the 200 is replaced and the 3 stays, so each row writes NODATA_VAL
        // into one pixel. Both numbers fit the smallest type, Byte.
        RasterFixture fixture = oneBand(2, 1, {200, 3});
        fixture.type = r.type;
        const std::string src = dir.file("src.tif");
        testsupport::writeGeoTiff(src, fixture);
        const std::string out = dir.file("out.tif");
        const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)},
                                                {"OUTPUT_FILE", quoted(out)},
                                                {"NODATA_VAL", r.nodataVal},
                                                {"CLAMP_MAX", "100"}});
        EXPECT_EQ(lastMessage(run.lines), "Num DATA values: 1 (50%)");
        const BandState band = readBand(out);
        // The replaced pixel is the band's nodata value exactly, as the band's type stores it.
        const double stored = testsupport::storedAs(r.type, r.stored);
        EXPECT_EQ(band.nodata, stored);
        expectSamePixels({stored, 3}, band.pixels);
    }
}

TEST(FixRaster, BandDescriptionFromStoredValues)
{
    // A palette band with stored statistics: the stored minimum and maximum are printed as
    // they are (no computation), and the colour table is described.
    TempDir dir;
    RasterFixture fixture = oneBand(2, 2, {1, 2, 3, 250});
    fixture.type = GDT_Byte;
    const std::string src = dir.file("palette.tif");
    testsupport::writeGeoTiff(src, fixture);
    {
        GDALDatasetUniquePtr ds(GDALDataset::Open(src.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
        GDALRasterBand* band = ds->GetRasterBand(1);
        GDALColorTable table;
        // Four entries are enough to see that a table is there; their colours are not compared.
        for (int i = 0; i < 4; ++i) {
            const GDALColorEntry entry = {static_cast<short>(i * 60), 0, 0, 255};
            table.SetColorEntry(i, &entry);
        }
        ASSERT_EQ(band->SetColorTable(&table), CE_None);
        band->SetColorInterpretation(GCI_PaletteIndex);
        band->SetStatistics(-7.25, 999.5, 3, 1);  // not the pixels' own: shows that they are the stored ones
    }
    // The 250 is above CLAMP_MAX 200 and becomes 255, the highest value that a Byte band holds.
    const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)},
                                            {"OUTPUT_FILE", quoted(dir.file("out.tif"))},
                                            {"NODATA_VAL", "255"},
                                            {"CLAMP_MAX", "200"}});
    GDALDatasetUniquePtr copy(GDALDataset::Open(dir.file("out.tif").c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(copy);
    // Kept as a plain pointer into `copy`, which must therefore stay open until the last use
    // below.
    const GDALColorTable* copied = copy->GetRasterBand(1)->GetColorTable();  // owned by the band
    ASSERT_NE(copied, nullptr);
    const auto first = std::find(run.lines.begin(), run.lines.end(), "NUMBER RASTER BANDS: 1");
    ASSERT_NE(first, run.lines.end());
    // The line "calling GDALComputeRasterMinMax()" is missing on purpose, as the stored values are
    // used. The number of colour entries is taken from the copy, because a file may hold a longer
    // table than the four entries set here. The last two lines of the output close the run and are
    // cut off.
    testsupport::expectSameLines(
        {"NUMBER RASTER BANDS: 1", "RASTER METADATA: ", "    STATISTICS_MAXIMUM=999.5", "    STATISTICS_MEAN=3",
         "    STATISTICS_MINIMUM=-7.25", "    STATISTICS_STDDEV=1", "Block=256x256 Type=Byte, ColorInterp=Palette",
         "Min=-7.250", "Max=999.500",
         "Band has a color table with " + std::to_string(copied->GetColorEntryCount()) + " entries.",
         "ORIG NODATA undefined", "Num NODATA values 0 (0%)", "Num values below min clamp -100: 0 (0%)",
         "Num values above max clamp 200: 1 (25%)", "Num values with fabs() below minMag 0: 0 (0%)",
         "Num VALID  values 3 (75%)", "Num values modified: 1 (25%)", "Num DATA values: 3 (75%)"},
        std::vector<std::string>(first, run.lines.end() - 2));
    EXPECT_GE(copied->GetColorEntryCount(), 4);
    expectSamePixels({1, 2, 3, 255}, readBand(dir.file("out.tif")).pixels);
}

TEST(FixRaster, ProjectionWithoutGeographicSystem)
{
    // A local engineering system has no geographic system to clone: no transformation.
    TempDir dir;
    // GDAL takes the projection of an ASCII grid from the .prj file of the same base name, so the
    // next two files together form one source.
    const std::string src = dir.file("local.asc");
    testsupport::writeFile(src, "ncols 2\nnrows 2\nxllcorner 10\nyllcorner 50\ncellsize 1\n1 2\n3 4\n");
    testsupport::writeFile(dir.file("local.prj"), "LOCAL_CS[\"site grid\",UNIT[\"metre\",1]]\n");
    const std::string out = dir.file("out.tif");
    const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)}, {"OUTPUT_FILE", quoted(out)}});
    ASSERT_GE(run.lines.size(), 5u);
    EXPECT_EQ(lastMessage(run.lines), "ERROR: unable to create coordinate transform");
    // The pixel sizes are printed and accepted first: the grid is square and north up, and the
    // coordinate system alone stops the run.
    EXPECT_EQ(lineBeforeMessage(run.lines), "Pixel Size = (1.000000,-1.000000)");
    // Counted back from the end: two closing lines, the message, the pixel size, the origin and
    // then the projection. Only its beginning is compared, as the library may add to the rest.
    EXPECT_EQ(run.lines[run.lines.size() - 6].rfind("Projection is `LOCAL_CS[\"site grid\",", 0), 0u)
        << run.lines[run.lines.size() - 6];
    EXPECT_FALSE(testsupport::fileExists(out));  // a failed run publishes no copy
}

TEST(FixRaster, DefaultCoverageImagePath)
{
    TempDir dir;
    // The -500 and the 6000 lie outside the default clamps and are replaced, one in each row of
    // the raster.
    RasterFixture fixture = oneBand(3, 2, {1, -500, 2, 3, 4, 6000});
    const std::string src = dir.file("src.tif");
    testsupport::writeGeoTiff(src, fixture);
    const std::string png = dir.file("cov.png");
    const std::string ppm = "/tmp/image.ppm";
    // Other users' runs may write the fixed path at any moment: the image is the one converted.
    const testsupport::ConverterCapture capture;
    const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)},
                                            {"OUTPUT_FILE", quoted(dir.file("out.tif"))},
                                            {"IMAGE_FILE", quoted(png)},
                                            {"IMAGE_LON_LAT_RES", "0.001"}});
    EXPECT_EQ(lastMessage(run.lines), "COMMAND: convert " + ppm + " " + png);
    // A resolution of 0.001 equals the pixel size, so each pixel is a cell. The replaced pixels
    // are black: the second cell of the first row and the last cell of the second.
    EXPECT_EQ(capture.converted(ppm),
              "P3\n3 2 255\n  0 255   0   0   0   0   0 255   0\n  0 255   0   0 255   0   0   0   0\n");
    EXPECT_EQ(readFile(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(FixRaster, SignedByteBand)
{
    // A signed Byte band holds -128 to 127: a replaced pixel gets the value's own bit pattern,
    // which GDAL 3.6 reads back as an unsigned byte.
    struct Row {
        const char* name;
        std::string nodataVal;
        std::string message;  // empty: the run completes
        double storedByte;
    };
    // A negative value is stored as its two's complement byte: -5 becomes 256 - 5 = 251 and -128
    // becomes 128. The neighbours 128 and -129 lie just outside the signed range and are refused,
    // although 128 would fit an unsigned byte.
    const std::vector<Row> rows = {
        {"-5", "-5", "", 251},
        {"-128", "-128", "", 128},
        {"128", "128", "ERROR: nodataVal set to illegal value: 128, not exactly representable in data type Byte", 0},
        {"-129", "-129", "ERROR: nodataVal set to illegal value: -129, not exactly representable in data type Byte", 0},
        {"0", "0", "", 0},
        {"127", "127", "", 127},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        // CLAMP_MAX is 50 in the run, so the 100 is replaced and the 3 stays.
        RasterFixture fixture = oneBand(2, 1, {100, 3});
        fixture.type = GDT_Byte;
        const std::string plain = dir.file("plain.tif");
        testsupport::writeGeoTiff(plain, fixture);
        const std::string src = dir.file("signed.tif");
        {
            // `base` has to be open while it is copied, and the end of this block closes both
            // datasets, so the signed file is complete before the run reads it.
            GDALDatasetUniquePtr base(GDALDataset::Open(plain.c_str(), GDAL_OF_RASTER));
            const char* const options[] = {"PIXELTYPE=SIGNEDBYTE", nullptr};
            GDALDatasetUniquePtr s(GetGDALDriverManager()->GetDriverByName("GTiff")->CreateCopy(
                src.c_str(), base.get(), FALSE, const_cast<char**>(options), nullptr, nullptr));
            ASSERT_TRUE(s);
            // Confirms that the fixture really is marked as signed; otherwise the test would check
            // an ordinary Byte band.
            const char* pixelType = s->GetRasterBand(1)->GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
            ASSERT_STREQ(pixelType, "SIGNEDBYTE");
        }
        const std::string out = dir.file("out.tif");
        const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)},
                                                {"OUTPUT_FILE", quoted(out)},
                                                {"NODATA_VAL", r.nodataVal},
                                                {"CLAMP_MAX", "50"}});
        if (!r.message.empty()) {
            EXPECT_EQ(lastMessage(run.lines), r.message);
            // A refused run has no copy to look at.
            continue;
        }
        EXPECT_EQ(lastMessage(run.lines), "Num DATA values: 1 (50%)");
        const BandState band = readBand(out);
        // The nodata value is kept as the signed number, even where the library gives the pixels
        // as unsigned bytes.
        EXPECT_EQ(band.nodata, std::stod(r.nodataVal));
        // GDAL 3.7 on reads the copy as an Int8 band, its pixels as their signed values; older
        // GDAL as a Byte band marked signed, its pixels as their bytes.
        expectSamePixels({testsupport::gdalHasInt8 ? std::stod(r.nodataVal) : r.storedByte, 3}, band.pixels);
    }
}

TEST(FixRaster, MinimumAndMaximumOfABandWithoutData)
{
    // Nothing to compute them from: both are shown as 0, and the run goes on.
    TempDir dir;
    // NODATA_VAL equals the nodata value of the source, so the copy consists of that one value and
    // the run has no valid pixel anywhere.
    RasterFixture fixture = oneBand(2, 2, {-9999, -9999, -9999, -9999});
    fixture.nodata = {-9999.0};
    const std::string src = dir.file("empty.tif");
    testsupport::writeGeoTiff(src, fixture);
    const RunOutput run = runTemplate(
        dir, {{"SRC_FILE_RASTER", quoted(src)}, {"OUTPUT_FILE", quoted(dir.file("out.tif"))}, {"NODATA_VAL", "-9999"}});
    const auto first = std::find(run.lines.begin(), run.lines.end(), "calling GDALComputeRasterMinMax()");
    ASSERT_NE(first, run.lines.end());
    // Four lines are compared from here on, so they must exist.
    ASSERT_GE(run.lines.end() - first, 4);
    EXPECT_EQ(std::vector<std::string>(first, first + 4),
              (std::vector<std::string>{"calling GDALComputeRasterMinMax()", "Min=0.000", "Max=0.000",
                                        "ORIG NODATA: -9999"}));
    EXPECT_EQ(lastMessage(run.lines), "Num DATA values: 0 (0%)");
}

TEST(FixRaster, PixelsSquareWithinTolerancePass)
{
    // Both directions, a pixel slightly too high and one slightly too low. Together with the
    // refusal at 2e-8 in FailuresStopWithTheirMessage this places the tolerance between the two.
    for (const double off : {1e-9, -1e-9}) {
        SCOPED_TRACE(off);
        TempDir dir;
        RasterFixture fixture = oneBand(2, 2, {1, 2, 3, 4});
        fixture.gt[5] = -(fixture.gt[1] + off);
        const std::string src = dir.file("src.tif");
        testsupport::writeGeoTiff(src, fixture);
        const RunOutput run =
            runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)}, {"OUTPUT_FILE", quoted(dir.file("out.tif"))}});
        EXPECT_EQ(lastMessage(run.lines), "Num DATA values: 4 (100%)");
    }
}

namespace {

// A fixed hash of a pixel position, so that a large fixture holds every class, scattered.
uint32_t positionHash(uint32_t i, uint32_t j)
{
    // Unsigned arithmetic wraps around without undefined behaviour, so a position gives the same
    // number on each machine and in each run. A failure can therefore be repeated with the same
    // raster.
    uint32_t h = i * 0x9E3779B1u ^ (j + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

// The "Num NODATA values" line and the six after it.
std::vector<std::string> reportOf(const std::vector<std::string>& lines)
{
    // Seven lines: nodata, below, above, too small, valid, modified and data.
    return testsupport::linesFrom(lines, "Num NODATA values ", 7);
}

}  // namespace

TEST(FixRaster, ExactCountsOnRastersLargerThanTheBlockCache)
{
    // Whole 256 x 256 tiles of source nodata in a copy of more tiles than the bounded block
    // cache keeps: every pixel must still be counted in its class, the picture's cells too.
    struct Row {
        const char* name;
        GDALDataType type;
        int width;
        int height;
        double nodata;
        std::function<bool(int, int)> inNodataArea;  // row, column
    };
    // The first raster has 12 x 8 = 96 tiles of 256 x 256 floats, about 25 MB. The second area
    // starts at row 300 and column 700, off the tile grid, so its border runs through tiles while
    // whole tiles of nodata lie inside.
    const std::vector<Row> rows = {
        {"Float32, upper-left two thirds", GDT_Float32, 3000, 2000, -32768,
         [](int i, int j) { return i < 2000 * 2 / 3 && j < 3000 * 2 / 3; }},
        {"Float64, a block off the tile grid", GDT_Float64, 2000, 1600, -32767.5,
         [](int i, int j) { return i >= 300 && i < 1300 && j >= 700 && j < 1900; }},
        {"Int16, a quarter", GDT_Int16, 4000, 3000, -32768, [](int i, int j) { return i < 1500 && j < 2000; }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const bool isFloat = r.type == GDT_Float32 || r.type == GDT_Float64;
        RasterFixture fixture;
        fixture.width = r.width;
        fixture.height = r.height;
        fixture.type = r.type;
        fixture.nodata = {r.nodata};
        std::vector<double> pixels(static_cast<size_t>(r.width) * r.height);
        for (int i = 0; i < r.height; ++i) {
            for (int j = 0; j < r.width; ++j) {
                double& p = pixels[static_cast<size_t>(i) * r.width + j];
                const uint32_t h = positionHash(static_cast<uint32_t>(i), static_cast<uint32_t>(j));
                // The area comes first and overrides the hash. Outside it four of a hundred hash
                // values choose a special class and the rest are valid, which scatters all classes
                // over the tiles.
                if (r.inNodataArea(i, j)) {
                    p = r.nodata;
                } else if (h % 100 == 0) {
                    p = -500;  // below CLAMP_MIN
                } else if (h % 100 == 1) {
                    p = 9000;  // above CLAMP_MAX
                } else if (h % 100 == 2) {
                    // An integer band cannot hold 0.25, so 0 takes its place; both are below the
                    // MIN_MAG of 0.5.
                    p = isFloat ? 0.25 : 0;  // below MIN_MAG
                } else if (h % 100 == 3) {
                    // Single nodata pixels outside the large area. A NaN needs a floating-point
                    // band; integer bands get their nodata value.
                    p = isFloat ? NaN : r.nodata;
                } else {
                    // Valid pixels lie between 1 and 3000.9, or 1 and 3000 in an integer band,
                    // well inside the clamps and above MIN_MAG. The hash is shifted so that the
                    // value does not simply follow the remainder that chose the class.
                    p = isFloat ? (h >> 8) % 30000 / 10.0 + 1 : (h >> 8) % 3000 + 1;
                }
                // The reference must start from the value that the file really holds: a number
                // such as 12.3 changes when it is stored as Float32.
                p = testsupport::storedAs(r.type, p);
            }
        }
        fixture.bands = {pixels};
        const std::string src = dir.file("large.tif");
        testsupport::writeGeoTiff(src, fixture);
        const std::string out = dir.file("out.tif");
        const std::string ppm = dir.file("cells.ppm");

        // These settings have to agree with the parameters of the run below. CLAMP_MAX is not
        // passed there, so 5000 is its default, and the cell size of 100 pixels is
        // IMAGE_LON_LAT_RES 0.1 over pixels of 0.001 degree.
        testsupport::RepairSettings settings;
        settings.type = r.type;
        settings.sourceNodata = r.nodata;
        settings.nodataVal = -9999;  // below CLAMP_MIN, so a misread nodata tile would show
        settings.clampMin = -200;
        settings.clampMax = 5000;
        settings.minMag = 0.5;
        settings.cellSize = 100;
        const testsupport::RepairReference ref = testsupport::referenceRepair(r.width, r.height, pixels, settings);
        // More nodata than one whole tile has pixels, and below no class without pixels: a fixture
        // that missed its purpose would stop the test here instead of passing it.
        ASSERT_GT(ref.counts[testsupport::CLASS_NODATA], 256 * 256);
        for (long long count : ref.counts) {
            ASSERT_GT(count, 0);
        }

        const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)},
                                                {"OUTPUT_FILE", quoted(out)},
                                                {"NODATA_VAL", "-9999"},
                                                {"CLAMP_MIN", "-200"},
                                                {"MIN_MAG", "0.5"},
                                                {"TMP_IMAGE_FILE", quoted(ppm)},
                                                {"IMAGE_FILE", quoted(dir.file("cells.png"))},
                                                {"IMAGE_LON_LAT_RES", "0.1"}});
        EXPECT_EQ(reportOf(run.lines), ref.reportLines(settings));
        // The picture is compared as a whole, so a tile counted in the wrong cell shows even if
        // the totals agree.
        EXPECT_EQ(readFile(ppm), testsupport::ppmText(ref.columns, ref.rows, ref.cells));
        const BandState band = readBand(out);
        EXPECT_EQ(band.nodata, -9999);
        expectSamePixels(ref.pixels, band.pixels);
    }
}

TEST(FixRaster, ValidPixelsComeBackBitForBitInEveryBandType)
{
    // Values that a 32-bit float cannot hold stay exactly as they are when valid; the tests
    // themselves are made on each pixel's float value.
    struct Row {
        const char* name;
        GDALDataType type;
        // The parameters are kept as text because the same text goes into the template and,
        // through std::stod, into the reference.
        std::vector<double> pixels;
        double sourceNodata;
        std::string nodataVal;
        std::string clampMin;
        std::string clampMax;
        std::string minMag;
    };
    // In the UInt32 row 4294967041 rounds to the float 4294967040, equals CLAMP_MAX and is valid,
    // yet it must come back as 4294967041. 4294967295 rounds to 2^32 and is above. In the last row
    // -9999.0000001 rounds to -9999 and is nodata. In the wide range 1e300 is infinite as a float,
    // not above a clamp of infinity, and is kept.
    const std::vector<Row> rows = {
        {"Byte", GDT_Byte, {255, 0, 7, 1, 200, 9, 3}, 9, "254", "2", "220", "1"},
        {"Int16", GDT_Int16, {32767, -32767, -32768, 0, -3000, 1, 12}, -32768, "-1", "-2000", "32767", "1"},
        {"UInt16", GDT_UInt16, {65535, 65534, 0, 3, 40000, 1, 65000}, 0, "2", "2", "65534", "1"},
        {"Int32",
         GDT_Int32,
         {16777217, 123456789, 2000000001, 8388609, -9999, -500, 2147483647, 0, 16777219},
         -9999,
         "11574365",
         "-100",
         "2.1e9",
         "1"},
        {"UInt32",
         GDT_UInt32,
         {4294967041, 16777217, 3000000001, 7, 5, 0, 4294967295},
         7,
         "4294967295",
         "3",
         "4294967040",
         "1"},
        {"Float32",
         GDT_Float32,
         {0.1, 12.3, 3.4e38, -9999, -500, 0.25, 6000, NaN},
         -9999,
         "-9999",
         "-100",
         "3.4e38",
         "0.5"},
        {"Float64, wide range",
         GDT_Float64,
         {0.1, 12.3, 1e300, 1e-50, -9999, -500, NaN, -1e300},
         -9999,
         "1e30",
         "-100",
         "inf",
         "0"},
        {"Float64, narrow range",
         GDT_Float64,
         {123456.789012345, 0.25, 2e6, 1e-8 + 1, -9999.0000001, -9999},
         -9999,
         "-1e30",
         "-1e5",
         "1e6",
         "0.5"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        std::vector<double> stored = r.pixels;
        // Values such as 0.1 are first rounded to the band's type, so that the fixture, the
        // reference and the check of the source all use the stored number.
        for (double& p : stored) {
            p = testsupport::storedAs(r.type, p);
        }
        RasterFixture fixture = oneBand(static_cast<int>(stored.size()), 1, stored);
        fixture.type = r.type;
        fixture.nodata = {r.sourceNodata};
        const std::string src = dir.file("src.tif");
        testsupport::writeGeoTiff(src, fixture);
        expectSamePixels(stored, readBand(src).pixels);  // the fixture holds exactly these values

        const std::string out = dir.file("out.tif");
        const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)},
                                                {"OUTPUT_FILE", quoted(out)},
                                                {"NODATA_VAL", r.nodataVal},
                                                {"CLAMP_MIN", r.clampMin},
                                                {"CLAMP_MAX", r.clampMax},
                                                {"MIN_MAG", r.minMag}});
        // Built from the same row as the template, so the two cannot drift apart when a row is
        // changed.
        testsupport::RepairSettings settings;
        settings.type = r.type;
        settings.sourceNodata = r.sourceNodata;
        settings.nodataVal = std::stod(r.nodataVal);
        settings.clampMin = std::stod(r.clampMin);
        settings.clampMax = std::stod(r.clampMax);
        settings.minMag = std::stod(r.minMag);
        const testsupport::RepairReference ref =
            testsupport::referenceRepair(static_cast<int>(stored.size()), 1, stored, settings);
        EXPECT_EQ(reportOf(run.lines), ref.reportLines(settings));
        const BandState band = readBand(out);
        // The nodata value is compared as the band's type holds it, which for Float32 may be a
        // rounded one.
        EXPECT_EQ(band.nodata, testsupport::storedAs(r.type, settings.nodataVal));
        expectSamePixels(ref.pixels, band.pixels);
    }
}

TEST(FixRaster, FailedConversionIsReported)
{
    TempDir dir;
    const std::string src = dir.file("heights.tif");
    testsupport::writeGeoTiff(src, everyClass());
    const std::string ppm = dir.file("cov.ppm");
    const std::string good = dir.file("cov.png");
    const std::string bad = dir.file("no/such/folder/cov.png");
    // The two runs share everything but their output and picture paths. The given SEED keeps a
    // random one out of the reports, so the lines of the good run can serve as the pattern for the
    // bad one.
    const auto params = [&](const std::string& out, const std::string& image) {
        return Params{{"SRC_FILE_RASTER", quoted(src)},
                      {"OUTPUT_FILE", quoted(out)},
                      {"TMP_IMAGE_FILE", quoted(ppm)},
                      {"IMAGE_FILE", quoted(image)},
                      {"SEED", "1"}};
    };
    const RunOutput goodRun = runTemplate(dir, params(dir.file("good.tif"), good));
    const std::string goodPpm = readFile(ppm);
    // Removed so that the comparison at the end sees the PPM file of the second run and not a
    // leftover of the first.
    std::remove(ppm.c_str());
    const RunOutput badRun = runTemplate(dir, params(dir.file("bad.tif"), bad));
    // The expected report is derived from the good run: same lines up to the conversion, then the
    // failure with its reason.
    std::vector<std::string> expected = testsupport::failedConversionLines(
        goodRun.lines, ppm, good, bad, "its private file beside it cannot be created (No such file or directory)");
    for (auto& line : expected) {
        // The listing of the parameters is the place where the output path still differs between
        // the two runs.
        if (line == "OUTPUT_FILE: " + dir.file("good.tif")) {
            line = "OUTPUT_FILE: " + dir.file("bad.tif");
        }
    }
    testsupport::expectSameLines(expected, badRun.lines);
    // The PPM file is that of a run whose picture was written; a run that fails at its
    // conversion publishes no copy.
    EXPECT_FALSE(testsupport::fileExists(dir.file("bad.tif")));
    EXPECT_EQ(readFile(ppm), goodPpm);
}

namespace {

// Runs bldprep on `templ` in a child whose files may grow to `limit` bytes at most (SIGXFSZ
// ignored, so that a write past it fails), or that is killed after `killAfterMs` when that is
// not negative; returns the exit status (128 + signal) and fills `out` with standard output.
int runLimited(const std::string& templ, rlim_t limit, int killAfterMs, const std::string& outFile)
{
    const pid_t pid = fork();
    // The child redirects its streams and sets its limit for itself, so the test process keeps its
    // own. The descriptors are opened before they are put in the places of standard input, output
    // and error.
    if (pid == 0) {
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(devNull, 2);
        ::dup2(out, 1);
        // An ignored signal stays ignored after exec, so a write past the limit returns an error
        // to the tool as a full disk does. With the default action the signal would end it.
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit size = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &size);
        const std::string exe = testsupport::bldprepExe();
        ::execl(exe.c_str(), exe.c_str(), "-templ", templ.c_str(), static_cast<char*>(nullptr));
        // Reached when exec fails. _exit() leaves without running the exit handlers or flushing
        // the buffers that the child inherited from the test program.
        _exit(127);
    }
    // The signal may come before the tool has started, in its middle or after its end. A child
    // that has already ended still keeps its process number until waitpid() below, so the signal
    // cannot hit another process.
    if (killAfterMs >= 0) {
        ::usleep(static_cast<useconds_t>(killAfterMs) * 1000);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by SIGKILL, signal 9, gives 137, as a shell would report it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The source of the trials: 2048 x 2048 Float32 pixels (16 MB, more than the tool's GDAL
// block cache), every fifth one out of range.
std::string writeLargeSource(const TempDir& dir)
{
    RasterFixture fixture;
    fixture.width = 2048;
    fixture.height = 2048;
    fixture.bands.assign(1, std::vector<double>(static_cast<size_t>(fixture.width) * fixture.height));
    for (size_t i = 0; i < fixture.bands[0].size(); ++i) {
        // The multiples of 5 get 9000, above the default CLAMP_MAX, so repairs are spread over the
        // whole raster. The others lie between 0 and 976 and are valid.
        fixture.bands[0][i] = i % 5 == 0 ? 9000.0 : static_cast<double>(i % 977);
    }
    fixture.gt[1] = 0.00001;
    fixture.gt[5] = -0.00001;
    const std::string src = dir.file("large.tif");
    testsupport::writeGeoTiff(src, fixture);
    return src;
}

}  // namespace

// On a full disk (a limit on the size of files, wherever it falls) or killed at any moment, a
// run leaves the previous copy byte for byte (and no side file such as an empty .aux.xml), or
// publishes its whole copy; the next run removes what a killed one left.
TEST(FixRaster, FullDiskOrKillLeavesThePreviousCopy)
{
    TempDir dir;
    const std::string src = writeLargeSource(dir);
    const std::string out = dir.file("out.tif");
    // One template serves all trials; with the fixed SEED and the same source, each complete run
    // is expected to give the same bytes.
    const std::string templ = testsupport::writeTemplate(dir.file("run.templ"), {{"FUNCTION", quoted("fixRaster")},
                                                                                 {"SRC_FILE_RASTER", quoted(src)},
                                                                                 {"OUTPUT_FILE", quoted(out)},
                                                                                 {"SEED", "1"}});
    const std::string log = dir.file("run.out");
    // A completed run ends with status 1 as well, so the status does not separate success from
    // failure. The trials below judge by the output file and the message.
    ASSERT_EQ(runLimited(templ, RLIM_INFINITY, -1, log), 1);
    const std::string complete = readFile(out);
    // Large enough for the limits below to fall into different stages of the writing.
    ASSERT_GT(complete.size(), 1000000u);
    testsupport::writeFile(out, "the previous copy");
    int failures = 0;
    // From a few kilobytes over half the copy to just short of its end and slightly above its
    // size. The last one may let the run finish, so both outcomes are accepted in the loop.
    for (const rlim_t limit : {rlim_t(4096), rlim_t(1) << 20, rlim_t(complete.size() / 2),
                               rlim_t(complete.size() - 2000), rlim_t(complete.size() + 100)}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(runLimited(templ, limit, -1, log), 1);
        const std::vector<std::string> lines = testsupport::maskedLines(readFile(log));
        // Either the complete copy was published or the old text must still be there; a third
        // content fails the test. Two messages are allowed, because the limit may strike while the
        // copy is created or when it is written out later.
        if (readFile(out) != complete) {
            ++failures;
            EXPECT_EQ(readFile(out), "the previous copy");
            const std::string message = lastMessage(lines);
            EXPECT_TRUE(message == "ERROR: Unable to create output raster file \"" + out + "\"." ||
                        message.rfind("ERROR: unable to write output raster file \"" + out + "\"", 0) == 0)
                << message;
        }
        EXPECT_FALSE(testsupport::fileExists(out + ".aux.xml"));
        EXPECT_EQ(testsupport::scratchFilesBeside(out), std::vector<std::string>{});
        // Puts the old text back, so that each trial starts from the same state even when the one
        // before published its copy.
        testsupport::writeFile(out, "the previous copy");
    }
    // At least three of the five limits must really have stopped the run; otherwise the loop would
    // have tested little more than successful runs.
    EXPECT_GE(failures, 3);
    // Delays from an immediate kill to 150 ms. Where they strike depends on the speed of the
    // machine, so the check holds for any moment.
    for (const int ms : {0, 30, 80, 150}) {
        SCOPED_TRACE(ms);
        const int status = runLimited(templ, RLIM_INFINITY, ms, log);
        const std::string now = readFile(out);
        // A kill that lands after the copy was put in place, before the run's closing lines, still
        // finds it whole: what a kill may never leave is a part of it.
        EXPECT_TRUE(now == "the previous copy" || now == complete) << status;
        testsupport::writeFile(out, "the previous copy");
    }
    // An undisturbed run over whatever the killed ones left behind: it must publish the complete
    // copy and clear their private files away.
    ASSERT_EQ(runLimited(templ, RLIM_INFINITY, -1, log), 1);
    EXPECT_EQ(readFile(out), complete);
    EXPECT_EQ(testsupport::scratchFilesBeside(out), std::vector<std::string>{});
}

// A source under one of the copy's private names would be removed by a later run as a killed
// run's leftover: it is refused like any other output over the source.
TEST(FixRaster, SourceUnderAPrivateNameOfTheCopyIsRefused)
{
    TempDir dir;
    // A private name of the copy consists of a dot, the name of the output, a random part and an
    // ending. Together with the output out.tif in the same directory this source fits that
    // pattern.
    const std::string src = dir.file(".out.tif.AbC123.tmp.tif");
    testsupport::writeGeoTiff(src, oneBand(2, 2, {1, 2, 3, 4}));
    const std::string before = readFile(src);
    const std::string out = dir.file("out.tif");
    const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)}, {"OUTPUT_FILE", quoted(out)}});
    EXPECT_EQ(lastMessage(run.lines),
              "ERROR: OUTPUT_FILE " + out + " would overwrite the input " + src + "; choose another output path.");
    // Neither the refusal nor any clean-up at the start of the run may have touched the source.
    EXPECT_EQ(readFile(src), before);
    EXPECT_FALSE(testsupport::fileExists(out));
}

TEST(FixRaster, EveryAddressSpaceLimitEndsTheRun)
{
    // A job's address-space limit may leave no room for some worker threads, the buffers or
    // the library's blocks: the run must end all the same, with its report or an ERROR line.
    if (testsupport::underAddressSanitizer()) {
        GTEST_SKIP() << "the sanitizer's shadow memory does not fit any address-space limit";
    }
    TempDir dir;
    std::vector<double> pixels(1000 * 1000);
    for (size_t k = 0; k < pixels.size(); ++k) {
        // Every eleventh pixel is nodata and the others lie between 0 and 3999, inside the default
        // clamps, so a run that has enough memory reaches its full report.
        pixels[k] = k % 11 == 0 ? -9999.0 : static_cast<double>(k % 4000);
    }
    RasterFixture fixture = oneBand(1000, 1000, pixels);
    fixture.nodata = {-9999.0};
    const std::string src = dir.file("src.tif");
    testsupport::writeGeoTiff(src, fixture);
    const std::string templ =
        testsupport::writeTemplate(dir.file("run.templ"), {{"FUNCTION", quoted("fixRaster")},
                                                           {"SRC_FILE_RASTER", quoted(src)},
                                                           {"OUTPUT_FILE", quoted(dir.file("out.tif"))},
                                                           {"NODATA_VAL", "-9999"}});
    // The text is the beginning of the last line of a complete report, by which a finished run can
    // be told from one that stopped with an error.
    testsupport::expectEveryAddressLimitEndsTheRun(templ, "Num DATA values: ");
}

TEST(FixRaster, SignedBytesAreClassifiedAndCountedSigned)
{
    // A signed-byte band's pixels and nodata value are the signed values its bytes hold (they
    // used to be tested as 0..255: nodata -1 matched nothing, -99 was above a clamp of 100);
    // valid pixels keep their bytes, replaced ones get NODATA_VAL's two's complement byte,
    // and the statistics are of the signed values, as the library's own.
    struct Row {
        // Pixels and results are written as signed values; the test turns them into bytes where
        // the library reads them that way.
        const char* name;
        std::vector<double> pixels;  // signed values
        std::optional<double> nodata;
        Params params;
        std::vector<std::string> counts;  // nodata, below, above, small, valid
        std::vector<double> repaired;     // signed values
        double stats[4];
    };
    // In the first row -99 is above the default CLAMP_MIN of -100 and valid beside the 5: mean
    // (-99 + 5) / 2 = -47, deviation 52. Read as an unsigned byte it would be 157 and fall to the
    // clamp of 100. In the second row -120 and 127 lie outside -60 to 100, which leaves -50 and 0.
    const std::vector<Row> rows = {
        {"nodata -1, clamp 100",
         {-1, -99, 5},
         -1.0,
         {{"NODATA_VAL", "-128"}, {"CLAMP_MAX", "100"}},
         {"1", "0", "0", "0", "2"},
         {-128, -99, 5},
         {-99, 5, -47, 52}},
        {"negative clamps, no nodata",
         {-120, -50, 127, 0},
         std::nullopt,
         {{"NODATA_VAL", "-5"}, {"CLAMP_MIN", "-60"}, {"CLAMP_MAX", "100"}},
         {"0", "1", "1", "0", "2"},
         {-5, -50, -5, 0},
         {-50, 0, -25, 25}},
        // Nodata 255 names no signed value: it matches no pixel, as in the library's statistics.
        {"nodata 255 matches nothing",
         {-1, 3},
         255.0,
         {{"NODATA_VAL", "0"}},
         {"0", "0", "0", "0", "2"},
         {-1, 3},
         {-1, 3, 1, 2}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        RasterFixture fixture = oneBand(static_cast<int>(r.pixels.size()), 1, r.pixels);
        fixture.type = GDT_Byte;
        // Asks the GeoTIFF driver to mark the Byte band as signed when the fixture is created.
        fixture.creationOptions = {"PIXELTYPE=SIGNEDBYTE"};
        fixture.nodata = {r.nodata};
        const std::string src = dir.file("signed.tif");
        testsupport::writeGeoTiff(src, fixture);
        const std::string out = dir.file("out.tif");
        Params params = {{"SRC_FILE_RASTER", quoted(src)}, {"OUTPUT_FILE", quoted(out)}};
        params.insert(params.end(), r.params.begin(), r.params.end());
        const RunOutput run = runTemplate(dir, params);
        std::vector<std::string> counts;
        for (const std::string& line : reportOf(run.lines)) {
            // Leaves the five classes in the order of the report, without the two summary lines
            // for modified and data pixels.
            if (line.find("modified") == std::string::npos && line.find("DATA values:") == std::string::npos) {
                const auto open = line.rfind(" (");
                const auto space = line.rfind(' ', open - 1);
                counts.push_back(line.substr(space + 1, open - space - 1));
            }
        }
        EXPECT_EQ(counts, r.counts);
        // GDAL 3.7 on reads the copy as an Int8 band, its signed values; older GDAL as a Byte
        // band marked signed, its bytes.
        std::vector<double> bytes;
        for (double v : r.repaired) {
            // Adds 256 to a negative value where the library reads the band as unsigned: -99 is
            // expected as 157 and -128 as 128.
            bytes.push_back(v < 0 && !testsupport::gdalHasInt8 ? v + 256 : v);
        }
        const BandState band = readBand(out);
        expectSamePixels(bytes, band.pixels);
        ASSERT_TRUE(band.hasStats);
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(band.stats[k], r.stats[k], 1e-9) << k;
        }
        // The library's own statistics of the copy agree (no valid pixel equals NODATA_VAL here).
        GDALDatasetUniquePtr ds(GDALDataset::Open(out.c_str(), GDAL_OF_RASTER));
        ASSERT_TRUE(ds);
        double computed[4];
        // FALSE forbids an approximation, so the library scans the pixels of the copy itself. This
        // checks the stored statistics against a second, independent calculation.
        ASSERT_EQ(ds->GetRasterBand(1)->ComputeStatistics(FALSE, &computed[0], &computed[1], &computed[2], &computed[3],
                                                          nullptr, nullptr),
                  CE_None);
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(computed[k], r.stats[k], 1e-9) << k;
        }
    }
}

TEST(FixRaster, ValidZerosKeepTheirSignInEdgeTiles)
{
    // A valid zero of the other sign than NODATA_VAL compares equal to it: in tiles that hold
    // nothing else, the right and bottom edge tiles among them, it must still come back bit
    // for bit (the writer took such a tile for an empty one and wrote NODATA_VAL's bits).
    struct Row {
        // `zero` fills the raster, and `nodataVal` is the zero of the other sign, given as text so
        // that "-0" keeps its sign on the way into the template.
        const char* name;
        GDALDataType type;
        int width, height;
        double zero;
        std::string nodataVal;
        std::vector<std::string> layout;  // of the source
        bool someReplaced = true;         // a diagonal of source nodata pixels in the first tile
    };
    const std::vector<std::string> tiles = {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=64"};
    // Sizes such as 257 x 513 leave edge tiles of a single column or row when tiles are 256 pixels
    // wide. The raster of one column fills just a small part of a tile, once with a replaced pixel
    // and once with none.
    const std::vector<Row> rows = {
        {"Float32, -0.0 under NODATA_VAL 0", GDT_Float32, 300, 300, -0.0, "0", {}},
        {"Float64, -0.0 under NODATA_VAL 0, a tiled source", GDT_Float64, 520, 270, -0.0, "0", tiles},
        {"Float32, +0.0 under NODATA_VAL -0", GDT_Float32, 257, 513, 0.0, "-0", {}},
        {"Float64, one column", GDT_Float64, 1, 5, -0.0, "0", tiles},
        {"Float64, one column, no pixel replaced", GDT_Float64, 1, 5, -0.0, "0", tiles, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        std::vector<double> pixels(static_cast<size_t>(r.width) * r.height, r.zero);
        // Limited by width and height so that the diagonal stays inside the raster: 100 pixels in
        // the large ones, a single one in the raster of 1 x 5.
        const int replaced = r.someReplaced ? std::min({100, r.width, r.height}) : 0;
        for (int i = 0; i < replaced; ++i) {
            pixels[static_cast<size_t>(i) * r.width + i] = -9999.0;  // replaced pixels in the first tile only
        }
        RasterFixture fixture = oneBand(r.width, r.height, pixels);
        fixture.type = r.type;
        // Without replaced pixels the source gets no nodata value at all, which makes the last row
        // a run that changes nothing.
        if (replaced != 0) {
            fixture.nodata = {-9999.0};
        }
        fixture.creationOptions = r.layout;
        const std::string src = dir.file("zeros.tif");
        testsupport::writeGeoTiff(src, fixture);
        expectSamePixels(pixels, readBand(src).pixels);  // the fixture holds the zeros with their signs
        const std::string out = dir.file("out.tif");
        const RunOutput run = runTemplate(
            dir, {{"SRC_FILE_RASTER", quoted(src)}, {"OUTPUT_FILE", quoted(out)}, {"NODATA_VAL", r.nodataVal}});
        std::ostringstream dataLine;
        // The percentage is printed with the stream's default of six digits. For 1 x 5 pixels with
        // one replaced the line ends in "4 (80%)", for 300 x 300 with 100 replaced in "89900
        // (99.8889%)".
        dataLine << "Num DATA values: " << pixels.size() - replaced << " ("
                 << static_cast<double>(pixels.size() - replaced) * 100.0 / static_cast<double>(pixels.size()) << "%)";
        EXPECT_EQ(lastMessage(run.lines), dataLine.str());
        // The zeros' minimum and maximum, whatever their sign, printed as the one value they are.
        EXPECT_EQ(testsupport::linesFrom(run.lines, "Min=", 2), (std::vector<std::string>{"Min=0.000", "Max=0.000"}));
        std::vector<double> expected = pixels;
        for (int i = 0; i < replaced; ++i) {
            // std::stod keeps the sign of "-0", so the replaced pixels are expected with the sign
            // of NODATA_VAL and their neighbours with the other one.
            expected[static_cast<size_t>(i) * r.width + i] = std::stod(r.nodataVal);
        }
        expectSamePixels(expected, readBand(out).pixels);
    }
}
