// End-to-end tests of the mbRasterCvg processing function: the report, the two coverage
// images at their fixed /tmp paths and their conversion, cell sizes and every refusal.
#include "testlib/raster_reference.h"
#include "testlib/test_support.h"

#include <gdal_priv.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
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

// mbRasterCvg writes the fixed image paths: hold the machine-wide lock on them.
::testing::Environment* const fixedImagesLock = ::testing::AddGlobalTestEnvironment(new testsupport::FixedImagesLock);

using Params = std::vector<std::pair<std::string, std::string>>;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const std::string IMAGE_1 = "/tmp/image_1.ppm";
const std::string IMAGE_2 = "/tmp/image_2.ppm";

using RunOutput = testsupport::FunctionRun;

// What the converter was given at the fixed paths: other users' runs may write them at any
// moment, but a run converts its own image while it holds the path's lock. Destroyed at exit,
// which removes its folders.
testsupport::ConverterCapture& capture()
{
    static testsupport::ConverterCapture converter;
    return converter;
}

// The image that the last run handed to the converter from `fixedPath` ("" when none).
std::string converted(const std::string& fixedPath)
{
    return capture().converted(fixedPath);
}

// Runs mbRasterCvg after forgetting the images converted before, so that what is seen
// afterwards was converted by this run. A picture that `params` does not name goes into
// `dir`: an empty picture name starts no converter, which would leave nothing to see.
RunOutput runTemplate(const TempDir& dir, const Params& params)
{
    capture().clear();
    Params all = params;
    for (const char* key : {"IMAGE_FILE", "IMAGE_FILE_2"}) {
        if (std::none_of(params.begin(), params.end(), [&](const auto& p) { return p.first == key; })) {
            all.emplace_back(key, quoted(dir.file(std::string(key) + ".png")));
        }
    }
    return testsupport::runFunction(dir, "mbRasterCvg", all);
}

// A template of mbRasterCvg over `src` that draws both pictures in `dir`, in cells of
// `resolution` degrees, for runs started otherwise than through runTemplate.
std::string picturesTemplate(const TempDir& dir, const std::string& src, const char* resolution)
{
    return testsupport::writeTemplate(dir.file("run.templ"), {{"FUNCTION", quoted("mbRasterCvg")},
                                                              {"SRC_FILE_RASTER", quoted(src)},
                                                              {"IMAGE_FILE", quoted(dir.file("one.png"))},
                                                              {"IMAGE_FILE_2", quoted(dir.file("two.png"))},
                                                              {"IMAGE_LON_LAT_RES", resolution}});
}

// Whether the run got as far as a band's scan, where its image file is opened. The fixed
// /tmp paths are shared with every process on the machine, so whether a file is there says
// nothing about this run; its report does.
bool reachedABand(const std::vector<std::string>& lines)
{
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.rfind("NODATA: ", 0) == 0 || l == "NODATA undefined"; });
}

std::string ppm(int columns, int rows, const std::vector<std::string>& cellRows)
{
    std::string text = "P3\n" + std::to_string(columns) + " " + std::to_string(rows) + " 255\n";
    for (const auto& r : cellRows) {
        text += r + "\n";
    }
    return text;
}

const std::string K = "  0   0   0", G = "  0 255   0", C = "  0 255 255", W = "255 255 255", Rd = "255   0   0";

std::string cells(std::initializer_list<std::string> texts)
{
    std::string row;
    for (const auto& t : texts) {
        row += (row.empty() ? "" : " ") + t;
    }
    return row;
}

RasterFixture twoBands(int width, int height)
{
    RasterFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.bands = {std::vector<double>(static_cast<size_t>(width) * height, 1.0),
                     std::vector<double>(static_cast<size_t>(width) * height, 1.0)};
    fixture.gt[0] = 10.0;
    fixture.gt[3] = 50.0;
    return fixture;
}

// A GeoTIFF holds one nodata value for all its bands: bands with nodata values of their own
// are given as a VRT over a GeoTIFF of the pixels. Returns the VRT's path.
std::string writePerBandNodata(const TempDir& dir, RasterFixture fixture)
{
    const std::vector<std::optional<double>> nodata = fixture.nodata;
    fixture.nodata.clear();
    const std::string tif = dir.file("pixels.tif");
    testsupport::writeGeoTiff(tif, fixture);
    const std::string vrt = dir.file("bands.vrt");
    if (!testsupport::writeVrtOver(tif, vrt)) {
        ADD_FAILURE() << "cannot write " << vrt;
        return vrt;
    }
    GDALDatasetUniquePtr v(GDALDataset::Open(vrt.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
    if (!v) {
        ADD_FAILURE() << "cannot update " << vrt;
        return vrt;
    }
    for (size_t b = 0; b < nodata.size(); ++b) {
        if (nodata[b]) {
            v->GetRasterBand(static_cast<int>(b) + 1)->SetNoDataValue(*nodata[b]);
        }
    }
    return vrt;
}

}  // namespace

TEST(MbRasterCvg, ReportsBothBandsAndDrawsTheirImages)
{
    TempDir dir;
    RasterFixture fixture = twoBands(10, 7);
    fixture.nodata = {-9999.0, 0.0};
    auto& b1 = fixture.bands[0];
    auto& b2 = fixture.bands[1];
    for (int i = 0; i < 4; ++i) {
        b1[i * 10 + 8] = b1[i * 10 + 9] = -9999;  // top right cell all nodata
    }
    b1[5 * 10 + 1] = -9999;  // one nodata pixel in the lower left cell
    std::fill(b2.begin(), b2.end(), 0.0);
    b2[0] = 3;           // top left
    b2[6 * 10 + 9] = 5;  // bottom right
    const std::string src = writePerBandNodata(dir, fixture);
    const std::string srcBytes = readFile(src);
    const std::string png1 = dir.file("band 1.png");
    const std::string png2 = dir.file("band2.png");

    const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)},
                                            {"IMAGE_FILE", quoted(png1)},
                                            {"IMAGE_FILE_2", quoted(png2)},
                                            {"IMAGE_LON_LAT_RES", "0.004"},
                                            {"VERBOSE", "1"}});
    const std::vector<std::string> sizes = {"GDALGetDataTypeSizeBytes(GDT_Float32) = 4", "sizeof(GDT_Float32) = 4",
                                            "sizeof(GDT_Float64) = 4", "sizeof(float) = 4"};
    const std::vector<std::string> expected = joinLines({
        testsupport::runHeader(run.templ),
        listingWithValues({{"FUNCTION", "mbRasterCvg"},
                           {"SRC_FILE_RASTER", src},
                           {"IMAGE_FILE", png1},
                           {"IMAGE_FILE_2", png2},
                           {"IMAGE_LON_LAT_RES", scientific(0.004)},
                           {"VERBOSE", "1"}}),
        {"SEED GENERATED FROM clock_gettime() = <SEED>", "Driver GTiff supports Create() method.",
         "Driver GTiff supports CreateCopy() method.", "Driver: VRT/Virtual Raster", "Size is 10x7x2",
         "Projection is `" + projectionOf(src) + "'", "Origin = (10.000000,50.000000)",
         "Pixel Size = (0.001000,-0.001000)", "NUMBER RASTER BANDS: 2", "NODATA: -9999"},
        sizes,
        {"Num NODATA values 9 (12.8571%)", "Num VALID  values 61 (87.1429%)", "NODATA: 0"},
        sizes,
        {"Num NODATA values 68 (97.1429%)", "Num VALID  values 2 (2.85714%)",
         "COMMAND: convert " + IMAGE_1 + " " + png1, "COMMAND: convert " + IMAGE_2 + " " + png2},
        testsupport::runFooter(),
    });
    testsupport::expectSameLines(expected, run.lines);
    EXPECT_EQ(converted(IMAGE_1), ppm(3, 2, {cells({G, G, K}), cells({C, G, G})}));
    EXPECT_EQ(converted(IMAGE_2), ppm(3, 2, {cells({Rd, W, W}), cells({W, W, Rd})}));
    for (const auto& png : {png1, png2}) {
        EXPECT_EQ(readFile(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << png;
    }
    EXPECT_EQ(readFile(src), srcBytes);
}

TEST(MbRasterCvg, BandsWithoutNodataOrOnlyNodata)
{
    struct Row {
        const char* name;
        std::optional<double> nodata1, nodata2;
        double fill1, fill2;
        std::vector<std::string> report;  // from the first NODATA line to the last count
        std::string image1, image2;
    };
    const std::vector<Row> rows = {
        {"no nodata, then only nodata",
         std::nullopt,
         -1.0,
         7.0,
         -1.0,
         {"NODATA undefined", "Num NODATA values 0 (0%)", "Num VALID  values 4 (100%)", "NODATA: -1",
          "Num NODATA values 4 (100%)", "Num VALID  values 0 (0%)"},
         ppm(2, 2, {cells({G, G}), cells({G, G})}),
         ppm(2, 2, {cells({W, W}), cells({W, W})})},
        // A NaN pixel is nodata with a NaN nodata value and without any; it used to match
        // nothing and count as data.
        {"NaN pixels are nodata, under a NaN nodata value or none",
         NaN,
         std::nullopt,
         NaN,
         NaN,
         {"NODATA: nan", "Num NODATA values 4 (100%)", "Num VALID  values 0 (0%)", "NODATA undefined",
          "Num NODATA values 4 (100%)", "Num VALID  values 0 (0%)"},
         ppm(2, 2, {cells({K, K}), cells({K, K})}),
         ppm(2, 2, {cells({W, W}), cells({W, W})})},
        {"only nodata, then nodata 1.5 as a float",
         -9999.0,
         1.5,
         -9999.0,
         1.5,
         {"NODATA: -9999", "Num NODATA values 4 (100%)", "Num VALID  values 0 (0%)", "NODATA: 1.5",
          "Num NODATA values 4 (100%)", "Num VALID  values 0 (0%)"},
         ppm(2, 2, {cells({K, K}), cells({K, K})}),
         ppm(2, 2, {cells({W, W}), cells({W, W})})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        RasterFixture fixture = twoBands(2, 2);
        fixture.nodata = {r.nodata1, r.nodata2};
        std::fill(fixture.bands[0].begin(), fixture.bands[0].end(), r.fill1);
        std::fill(fixture.bands[1].begin(), fixture.bands[1].end(), r.fill2);
        const std::string src = writePerBandNodata(dir, fixture);
        // An empty IMAGE_FILE_2 still gets its line, with an empty target, and its PPM file.
        const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)},
                                                {"IMAGE_FILE", quoted(dir.file("a.png"))},
                                                {"IMAGE_FILE_2", quoted("")},
                                                {"IMAGE_LON_LAT_RES", "0.001"}});
        const auto first = std::find(run.lines.begin(), run.lines.end(), r.report.front());
        ASSERT_NE(first, run.lines.end());
        ASSERT_GE(run.lines.end() - first, static_cast<long>(r.report.size() + 4));
        EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(r.report.size())), r.report);
        EXPECT_EQ(*(first + static_cast<long>(r.report.size())),
                  "COMMAND: convert " + IMAGE_1 + " " + dir.file("a.png"));
        EXPECT_EQ(*(first + static_cast<long>(r.report.size()) + 1), "COMMAND: convert " + IMAGE_2 + " ");
        EXPECT_EQ(converted(IMAGE_1), r.image1);
        EXPECT_EQ(readFile(IMAGE_2), r.image2);  // the tests' lock on the fixed paths is held
    }
}

TEST(MbRasterCvg, CellSizeFromThePixelWidth)
{
    struct Row {
        const char* name;
        std::string res;
        double pixelWidth;
        std::string sizeLine;
    };
    const std::vector<Row> rows = {
        {"one pixel", "0.001", 0.001, "10 7 255"},
        {"two and a half pixels", "0.0025", 0.001, "4 3 255"},
        {"four pixels", "0.004", 0.001, "3 2 255"},
        {"zero", "0", 0.001, "10 7 255"},
        {"negative pixel width", "0.004", -0.001, "10 7 255"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        RasterFixture fixture = twoBands(10, 7);
        fixture.gt[1] = r.pixelWidth;
        fixture.gt[5] = -r.pixelWidth;
        const std::string src = dir.file("src.tif");
        testsupport::writeGeoTiff(src, fixture);
        const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)}, {"IMAGE_LON_LAT_RES", r.res}});
        for (const auto& image : {IMAGE_1, IMAGE_2}) {
            const std::vector<std::string> lines = testsupport::splitLines(converted(image));
            ASSERT_GE(lines.size(), 2u) << image;
            EXPECT_EQ(lines[1], r.sizeLine) << image;
            EXPECT_EQ(lines.size(), 2u + std::stoul(r.sizeLine.substr(r.sizeLine.find(' ') + 1))) << image;
        }
        EXPECT_EQ(lastMessage(run.lines), "COMMAND: convert " + IMAGE_2 + " " + dir.file("IMAGE_FILE_2.png"));
    }
}

TEST(MbRasterCvg, FailuresStopWithTheirMessage)
{
    struct Row {
        const char* name;
        std::function<void(RasterFixture&)> change;
        std::string message;
        std::string lastLine;  // printed just before the message
        std::string err = "";  // the line on standard error after the raster's name, if any
    };
    const std::vector<Row> rows = {
        {"one band", [](RasterFixture& s) { s.bands.pop_back(); }, "ERROR in mbRasterCvg(), numRasterBand must be 2",
         "NUMBER RASTER BANDS: 1", " has 1 band; mbRasterCvg needs a raster of 2 bands\n"},
        {"three bands", [](RasterFixture& s) { s.bands.push_back(s.bands[0]); },
         "ERROR in mbRasterCvg(), numRasterBand must be 2", "NUMBER RASTER BANDS: 3",
         " has 3 bands; mbRasterCvg needs a raster of 2 bands\n"},
        {"no geotransform", [](RasterFixture& s) { s.setGeoTransform = false; },
         "ERROR in mbRasterCvg(), unable to determine origin/pixel size", "Projection is `"},
        {"south up", [](RasterFixture& s) { s.gt[1] = s.gt[5] = 0.5; }, "ERROR: X / Y pixel sizes not properly set",
         "Pixel Size = (0.500000,0.500000)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        RasterFixture fixture = twoBands(2, 2);
        r.change(fixture);
        const std::string src = dir.file("src.tif");
        testsupport::writeGeoTiff(src, fixture);
        const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)}});
        EXPECT_EQ(lastMessage(run.lines), r.message);
        ASSERT_GE(run.lines.size(), 4u);
        EXPECT_EQ(lineBeforeMessage(run.lines).rfind(r.lastLine, 0), 0u) << lineBeforeMessage(run.lines);
        if (!r.err.empty()) {
            EXPECT_EQ(run.err, "bldprep: the raster \"" + src + "\"" + r.err);
        }
        EXPECT_FALSE(reachedABand(run.lines));  // no image file was opened
    }
    // A pixel width of -0.5 with a height of 0.5 passes the square-pixel test.
    TempDir dir;
    RasterFixture fixture = twoBands(2, 2);
    fixture.gt[1] = -0.5;
    fixture.gt[5] = 0.5;
    testsupport::writeGeoTiff(dir.file("src.tif"), fixture);
    const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(dir.file("src.tif"))}});
    EXPECT_EQ(lastMessage(run.lines), "COMMAND: convert " + IMAGE_2 + " " + dir.file("IMAGE_FILE_2.png"));
}

TEST(MbRasterCvg, MissingSourceAndUnreadableRows)
{
    TempDir dir;
    const std::string missing = dir.file("missing.tif");
    RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(missing)}});
    EXPECT_EQ(lastMessage(run.lines), "ERROR: Unable to open raster file \"" + missing + "\" for reading.");

    // A VRT whose pixels live in a file that has gone: the library fails the read, or, with
    // a nodata value in the VRT, reads nodata while it reports the failure. Either way the
    // first row read stops the run.
    for (const bool withNodata : {false, true}) {
        SCOPED_TRACE(withNodata ? "VRT with nodata" : "VRT without nodata");
        RasterFixture fixture = twoBands(2, 3);
        if (withNodata) {
            fixture.nodata = {-9999.0, -9999.0};
        }
        const std::string tif = dir.file("base.tif");
        testsupport::writeGeoTiff(tif, fixture);
        const std::string vrt = dir.file("over.vrt");
        ASSERT_TRUE(testsupport::writeVrtOver(tif, vrt));
        ASSERT_EQ(std::remove(tif.c_str()), 0);
        run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(vrt)}});
        EXPECT_EQ(lastMessage(run.lines), "ERROR in mbRasterCvg(), unable to read row 0 of band 1");
        EXPECT_FALSE(std::any_of(run.lines.begin(), run.lines.end(),
                                 [](const std::string& l) { return l.rfind("COMMAND: ", 0) == 0; }));
    }
}

TEST(MbRasterCvg, PlantedLinkAtTheImagePathIsRefused)
{
    TempDir dir;
    const std::string victim = dir.file("victim.txt");
    testsupport::writeFile(victim, "precious\n");
    const std::string src = dir.file("src.tif");
    testsupport::writeGeoTiff(src, twoBands(2, 2));
    struct Row {
        const char* name;
        std::string planted;
        std::string lastLine;
        bool firstImageWritten;
    };
    const std::vector<Row> rows = {
        {"band 1", IMAGE_1, "NODATA undefined", false},
        {"band 2", IMAGE_2, "NODATA undefined", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::remove(IMAGE_1.c_str());
        std::remove(IMAGE_2.c_str());
        ASSERT_EQ(symlink(victim.c_str(), r.planted.c_str()), 0) << "cannot plant " << r.planted;
        // runTemplate would remove the link: run directly.
        const std::string templ = testsupport::writeTemplate(
            dir.file("run.templ"), {{"FUNCTION", quoted("mbRasterCvg")}, {"SRC_FILE_RASTER", quoted(src)}});
        const auto lines = testsupport::maskedLines(testsupport::runBldprep({"-templ", templ}).out);
        std::remove(r.planted.c_str());
        EXPECT_EQ(lastMessage(lines), "ERROR");
        EXPECT_EQ(lineBeforeMessage(lines), r.lastLine);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Num VALID  values 4 (100%)"), r.firstImageWritten ? 1 : 0);
        EXPECT_EQ(readFile(victim), "precious\n");
    }
}

TEST(MbRasterCvg, RefusesImagesOverItsSource)
{
    TempDir dir;
    const std::string src = dir.file("src.tif");
    testsupport::writeGeoTiff(src, twoBands(2, 2));
    const std::string bytes = readFile(src);
    const std::string other = dir.path() + "/./src.tif";
    struct Row {
        const char* name;
        Params params;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"IMAGE_FILE",
         {{"IMAGE_FILE", quoted(src)}},
         "ERROR: IMAGE_FILE \"" + src + "\" is the same file as SRC_FILE_RASTER \"" + src +
             "\"; refusing to overwrite it"},
        {"IMAGE_FILE_2 by another path",
         {{"IMAGE_FILE_2", quoted(other)}},
         "ERROR: IMAGE_FILE_2 \"" + other + "\" is the same file as SRC_FILE_RASTER \"" + src +
             "\"; refusing to overwrite it"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Params params = {{"SRC_FILE_RASTER", quoted(src)}};
        params.insert(params.end(), r.params.begin(), r.params.end());
        const RunOutput run = runTemplate(dir, params);
        EXPECT_EQ(lastMessage(run.lines), r.message);
        EXPECT_EQ(lineBeforeMessage(run.lines), "Driver GTiff supports CreateCopy() method.");
        EXPECT_FALSE(reachedABand(run.lines));
        EXPECT_EQ(readFile(src), bytes);
    }
}

TEST(MbRasterCvg, FirstPictureMustNotReplaceTheSecondImage)
{
    TempDir dir;
    const std::string src = dir.file("src.tif");
    testsupport::writeGeoTiff(src, twoBands(2, 2));
    for (const std::string& image : {IMAGE_2, std::string("/tmp/./image_2.ppm")}) {
        SCOPED_TRACE(image);
        const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)},
                                                {"IMAGE_FILE", quoted(image)},
                                                {"IMAGE_FILE_2", quoted(dir.file("b.png"))},
                                                {"IMAGE_LON_LAT_RES", "0.001"}});
        EXPECT_EQ(lastMessage(run.lines), "ERROR: IMAGE_FILE \"" + image + "\" is the same file as coverage image \"" +
                                              IMAGE_2 + "\"; refusing to overwrite it");
        EXPECT_EQ(lineBeforeMessage(run.lines), "Num VALID  values 4 (100%)");
        // Neither image was converted (nor, with it, put at its fixed path).
        EXPECT_EQ(converted(IMAGE_1), "");
        EXPECT_EQ(converted(IMAGE_2), "");
        EXPECT_FALSE(testsupport::fileExists(dir.file("b.png")));
    }
}

TEST(MbRasterCvg, ExactCountsOnARasterLargerThanTheBlockCache)
{
    // Two Float32 bands of 3000 x 2000 pixels (48 MB), with whole blocks of nodata in each
    // band and nodata pixels scattered elsewhere; the counts and both images must be those of
    // a plain pixel-by-pixel reference, in every layout: tiles, and strips of both bands'
    // pixels side by side (read for both bands at once) or band by band.
    TempDir dir;
    const int width = 3000, height = 2000;
    RasterFixture fixture = twoBands(width, height);
    fixture.nodata = {-32768.0, -32768.0};
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            const size_t k = static_cast<size_t>(i) * width + j;
            const uint32_t h = static_cast<uint32_t>(k) * 2654435761u;
            fixture.bands[0][k] = (i < 1200 && j < 2000) || h % 97 == 0 ? -32768.0 : double((h >> 10) % 1000);
            fixture.bands[1][k] = (i >= 700 || h % 89 == 0) ? -32768.0 : (h == 0 ? NaN : double((h >> 12) % 500));
        }
    }
    std::vector<std::string> expectedCounts;
    std::string expectedImages[2];
    for (int band = 1; band <= 2; ++band) {
        const testsupport::CoverageReference ref =
            testsupport::referenceCoverage(width, height, fixture.bands[band - 1], -32768.0, 70, band);
        ASSERT_GT(ref.nodata, 512 * 512);
        ASSERT_GT(ref.data, 0);
        const std::vector<std::string> report = ref.reportLines();
        expectedCounts.insert(expectedCounts.end(), report.begin(), report.end());
        expectedImages[band - 1] = testsupport::ppmText(ref.columns, ref.rows, ref.cells);
    }
    const struct {
        std::vector<std::string> options;
        const char* interleave;
    } layouts[] = {
        {{"TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512"}, "PIXEL"},
        {{}, "PIXEL"},
        {{"BLOCKYSIZE=7"}, "PIXEL"},
        {{"INTERLEAVE=BAND"}, "BAND"},
        {{"BLOCKYSIZE=2000", "COMPRESS=DEFLATE"}, "PIXEL"},  // one strip of 48 MB: read in rows
    };
    for (const auto& layout : layouts) {
        std::string name;
        for (const std::string& o : layout.options) {
            name += o + " ";
        }
        SCOPED_TRACE(name);
        fixture.creationOptions = layout.options;
        const std::string src = dir.file("large.tif");
        testsupport::writeGeoTiff(src, fixture);
        {
            GDALDatasetUniquePtr written(GDALDataset::Open(src.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
            ASSERT_TRUE(written);
            const char* interleave = written->GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
            ASSERT_STREQ(interleave, layout.interleave);
        }
        const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)},
                                                {"IMAGE_FILE", quoted(dir.file("one.png"))},
                                                {"IMAGE_FILE_2", quoted(dir.file("two.png"))},
                                                {"IMAGE_LON_LAT_RES", "0.07"}});
        EXPECT_EQ(converted(IMAGE_1), expectedImages[0]);
        EXPECT_EQ(converted(IMAGE_2), expectedImages[1]);
        EXPECT_EQ(testsupport::linesStartingWith(run.lines, "Num "), expectedCounts);
    }
    // Compressed tiles band by band, read directly and through a VRT, by one thread, by two
    // and by all: each thread reads through a handle of its own.
    fixture.creationOptions = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=DEFLATE", "INTERLEAVE=BAND"};
    const std::string tiles = dir.file("tiles.tif");
    testsupport::writeGeoTiff(tiles, fixture);
    const std::string vrt = dir.file("tiles.vrt");
    ASSERT_TRUE(testsupport::writeVrtOver(tiles, vrt));
    for (const std::string& src : {tiles, vrt}) {
        for (const int cpus : {1, 2, 1024}) {
            SCOPED_TRACE(testing::Message() << src << ", " << cpus << " processors at most");
            RunOutput run;
            testsupport::withCpus(cpus, [&] {
                run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)}, {"IMAGE_LON_LAT_RES", "0.07"}});
            });
            EXPECT_EQ(converted(IMAGE_1), expectedImages[0]);
            EXPECT_EQ(converted(IMAGE_2), expectedImages[1]);
            EXPECT_EQ(testsupport::linesStartingWith(run.lines, "Num "), expectedCounts);
        }
    }
}

TEST(MbRasterCvg, FewerHandlesThanCoresGiveTheSameCounts)
{
    // Each core reads through a handle of its own on the raster: where the process may open
    // no more files, fewer cores read, with the same report and pictures. From the fewest
    // open files a run on one core completes with, each file more is one handle more for a
    // run on four.
    TempDir dir;
    const int width = 1000, height = 3000;
    RasterFixture fixture = twoBands(width, height);
    fixture.nodata = {-9999.0, -9999.0};
    for (size_t k = 0; k < fixture.bands[0].size(); k += 7) {
        fixture.bands[k % 2][k] = -9999.0;
    }
    const std::string src = dir.file("src.tif");
    testsupport::writeGeoTiff(src, fixture);
    std::vector<std::string> expectedCounts;
    std::string expectedImages[2];
    for (int band = 1; band <= 2; ++band) {
        const testsupport::CoverageReference ref =
            testsupport::referenceCoverage(width, height, fixture.bands[band - 1], -9999.0, 20, band);
        const std::vector<std::string> report = ref.reportLines();
        expectedCounts.insert(expectedCounts.end(), report.begin(), report.end());
        expectedImages[band - 1] = testsupport::ppmText(ref.columns, ref.rows, ref.cells);
    }
    const std::string templ = picturesTemplate(dir, src, "0.02");
    const auto run = [&](int cpus, int files) {
        capture().clear();
        testsupport::RunResult result;
        testsupport::withCpus(cpus, [&] {
            result = testsupport::runProgram(
                "/usr/bin/prlimit", {"--nofile=" + std::to_string(files), testsupport::bldprepExe(), "-templ", templ});
        });
        return testsupport::maskedLines(result.out);
    };
    int fewest = 0;
    for (int files = 8; files <= 128 && fewest == 0; ++files) {
        if (lastMessage(run(1, files)) == "COMMAND: convert " + IMAGE_2 + " " + dir.file("two.png")) {
            fewest = files;
        }
    }
    ASSERT_GT(fewest, 0);
    for (int files = fewest; files <= fewest + 4; ++files) {
        SCOPED_TRACE(testing::Message() << files << " open files at most");
        const std::vector<std::string> lines = run(4, files);
        EXPECT_EQ(lastMessage(lines), "COMMAND: convert " + IMAGE_2 + " " + dir.file("two.png"));
        EXPECT_EQ(testsupport::linesStartingWith(lines, "Num "), expectedCounts);
        EXPECT_EQ(converted(IMAGE_1), expectedImages[0]);
        EXPECT_EQ(converted(IMAGE_2), expectedImages[1]);
    }
}

TEST(MbRasterCvg, RowThatCannotBeReadInALaterBatchIsNamed)
{
    // A GeoTIFF of strips, 1000 x 4500 pixels in two bands (36 MB), cut short in the middle
    // of row 1234. Side by side, both bands' values of the row are gone: band 1's row stops
    // the run. Band by band, the cut falls in band 2: band 1 is counted whole, then band 2's
    // row is named. On one processor the rows are read in batches of 524 and on two in
    // batches of 1048, so that the row lies in a later batch, added while the one after it is
    // read; on all of them in one batch (on this machine).
    const int width = 1000, height = 4500, cutRow = 1234;
    RasterFixture fixture = twoBands(width, height);
    fixture.nodata = {-9999.0, -9999.0};
    for (size_t k = 0; k < fixture.bands[0].size(); k += 13) {
        fixture.bands[0][k] = -9999.0;
    }
    const testsupport::CoverageReference band1 =
        testsupport::referenceCoverage(width, height, fixture.bands[0], -9999.0, 1, 1);
    const struct {
        const char* interleave;
        int cutBand;
        std::vector<std::string> expected;  // from band 1's nodata line on
    } rows[] = {
        {"PIXEL", 1, {"NODATA: -9999", "ERROR in mbRasterCvg(), unable to read row 1234 of band 1"}},
        {"BAND", 2,
         joinLines({{"NODATA: -9999"},
                    band1.reportLines(),
                    {"NODATA: -9999", "ERROR in mbRasterCvg(), unable to read row 1234 of band 2"}})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.interleave);
        TempDir dir;
        fixture.creationOptions = {std::string("INTERLEAVE=") + row.interleave};
        const std::string src = dir.file("cut.tif");
        testsupport::writeGeoTiff(src, fixture);
        GIntBig cut = 0;
        {
            GDALDatasetUniquePtr written(GDALDataset::Open(src.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
            ASSERT_TRUE(written);
            GDALRasterBand* band = written->GetRasterBand(row.cutBand);
            int blockWidth = 0, stripRows = 0;
            band->GetBlockSize(&blockWidth, &stripRows);
            ASSERT_EQ(blockWidth, width);
            const std::string item = "BLOCK_OFFSET_0_" + std::to_string(cutRow / stripRows);
            const char* offset = band->GetMetadataItem(item.c_str(), "TIFF");
            ASSERT_NE(offset, nullptr);
            const GIntBig rowBytes = GIntBig(width) * 4 * (row.cutBand == 1 ? 2 : 1);
            cut = std::stoll(offset) + (cutRow % stripRows) * rowBytes + rowBytes / 2;
        }
        ASSERT_EQ(truncate(src.c_str(), static_cast<off_t>(cut)), 0);
        for (const int cpus : {1, 2, 1024}) {
            SCOPED_TRACE(testing::Message() << cpus << " processors at most");
            RunOutput run;
            testsupport::withCpus(cpus, [&] { run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)}}); });
            const auto first = std::find(run.lines.begin(), run.lines.end(), "NUMBER RASTER BANDS: 2");
            ASSERT_NE(first, run.lines.end());
            ASSERT_GE(run.lines.end() - first, 3);
            EXPECT_EQ(std::vector<std::string>(first + 1, run.lines.end() - 2), row.expected);
            EXPECT_EQ(converted(IMAGE_1), "");  // nothing converted, nothing put in place
        }
    }
}

TEST(MbRasterCvg, ImageThatCannotBeWrittenStopsThePass)
{
    // Files limited to 1 MB: the first image, 12 bytes a pixel here, cannot be written past
    // its 87th row, while the pass is still reading (on one or two processors the rows are
    // added while the next batch of rows is read). The run stops with the image's message,
    // nothing converted, whatever the number of threads.
    TempDir dir;
    RasterFixture fixture = twoBands(1000, 2000);
    const std::string src = dir.file("src.tif");
    testsupport::writeGeoTiff(src, fixture);
    for (const int cpus : {1, 2, 1024}) {
        SCOPED_TRACE(testing::Message() << cpus << " processors at most");
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
        const struct rlimit small = {1 << 20, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        RunOutput run;
        testsupport::withCpus(cpus, [&] {
            run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)}, {"IMAGE_LON_LAT_RES", "0.001"}});
        });
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(lastMessage(run.lines), "ERROR: unable to write coverage image \"" + IMAGE_1 + "\"");
        EXPECT_EQ(lineBeforeMessage(run.lines), "NODATA undefined");
        EXPECT_EQ(converted(IMAGE_1), "");
        EXPECT_EQ(converted(IMAGE_2), "");
    }
}

TEST(MbRasterCvg, FailedConversionIsReportedAndTheSecondDoesNotRun)
{
    TempDir dir;
    const std::string src = dir.file("src.tif");
    testsupport::writeGeoTiff(src, twoBands(10, 7));
    const std::string good = dir.file("a.png");
    const std::string bad = dir.file("no/such/folder/a.png");
    const std::string second = dir.file("b.png");
    const auto params = [&](const std::string& image) {
        return Params{{"SRC_FILE_RASTER", quoted(src)},
                      {"IMAGE_FILE", quoted(image)},
                      {"IMAGE_FILE_2", quoted(second)},
                      {"IMAGE_LON_LAT_RES", "0.002"},
                      {"SEED", "1"}};
    };
    const RunOutput goodRun = runTemplate(dir, params(good));
    const std::string goodPpm = converted(IMAGE_1);
    std::remove(second.c_str());
    const RunOutput badRun = runTemplate(dir, params(bad));
    testsupport::expectSameLines(
        testsupport::failedConversionLines(goodRun.lines, IMAGE_1, good, bad,
                                           "its private file beside it cannot be created (No such file or directory)"),
        badRun.lines);
    // The picture's folder is missing: the PPM is put in place, no converter starts.
    EXPECT_EQ(readFile(IMAGE_1), goodPpm);  // the tests' lock on the fixed paths is held
    EXPECT_EQ(converted(IMAGE_1), "");
    EXPECT_EQ(converted(IMAGE_2), "");  // never converted, never put in place
    EXPECT_FALSE(testsupport::fileExists(second));
}

TEST(MbRasterCvg, UnreadableSecondBandStopsTheRunOnceTheFirstIsCounted)
{
    // Both bands are read in one pass, yet the report stays that of band 1 before band 2:
    // band 1's counts, band 2's nodata line, then band 2's first unreadable row.
    TempDir dir;
    RasterFixture one = twoBands(2, 3);
    one.bands.pop_back();
    one.bands[0] = {1, 2, -9999, 4, 5, 6};
    one.nodata = {-9999.0};
    testsupport::writeGeoTiff(dir.file("a.tif"), one);
    testsupport::writeGeoTiff(dir.file("b.tif"), one);
    std::string bands;
    for (const char* file : {"a.tif", "b.tif"}) {
        bands += std::string("<VRTRasterBand dataType=\"Float32\" band=\"") + (bands.empty() ? "1" : "2") +
                 "\"><NoDataValue>-9999</NoDataValue><SimpleSource><SourceFilename relativeToVRT=\"1\">" + file +
                 "</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand>";
    }
    const std::string vrt = dir.file("two.vrt");
    testsupport::writeFile(vrt,
                           "<VRTDataset rasterXSize=\"2\" rasterYSize=\"3\"><GeoTransform>10, 0.001, 0, 50, 0, "
                           "-0.001</GeoTransform>" +
                               bands + "</VRTDataset>");
    ASSERT_EQ(std::remove(dir.file("b.tif").c_str()), 0);
    const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(vrt)}});
    const auto first = std::find(run.lines.begin(), run.lines.end(), "NUMBER RASTER BANDS: 2");
    ASSERT_NE(first, run.lines.end());
    EXPECT_EQ(std::vector<std::string>(first, run.lines.end() - 2),
              (std::vector<std::string>{"NUMBER RASTER BANDS: 2", "NODATA: -9999", "Num NODATA values 1 (16.6667%)",
                                        "Num VALID  values 5 (83.3333%)", "NODATA: -9999",
                                        "ERROR in mbRasterCvg(), unable to read row 0 of band 2"}));
    EXPECT_EQ(converted(IMAGE_1), "");  // nothing converted, nothing put in place
}

TEST(MbRasterCvg, EveryAddressSpaceLimitEndsTheRun)
{
    // A job's address-space limit may leave no room for the reading threads, the pool's
    // workers or their windows: the run must end all the same, with its pictures or an ERROR
    // line, never by a crash (closing a handle whose caches the library made without room).
    if (testsupport::underAddressSanitizer()) {
        GTEST_SKIP() << "the sanitizer's shadow memory does not fit any address-space limit";
    }
    TempDir dir;
    RasterFixture fixture = twoBands(1000, 1000);
    for (size_t k = 0; k < fixture.bands[1].size(); k += 7) {
        fixture.bands[1][k] = -9999.0;
    }
    fixture.nodata = {-9999.0, -9999.0};
    const std::string src = dir.file("two.tif");
    testsupport::writeGeoTiff(src, fixture);
    const std::string templ = picturesTemplate(dir, src, "0.01");
    testsupport::expectEveryAddressLimitEndsTheRun(templ, "COMMAND: convert ", false);
}

TEST(MbRasterCvg, PixelsAreTestedAsTheirBandHoldsThem)
{
    // A signed-byte band's pixels and nodata are its signed values (nodata -1 used to match
    // nothing); a Float64 value past the largest float is an infinity, as fixRaster takes it
    // too; a NaN of any sign or payload is nodata.
    struct Row {
        const char* name;
        GDALDataType type;
        std::vector<std::string> options;
        double nodata;
        std::vector<double> band1, band2;
        std::vector<std::string> report;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Row> rows = {
        {"signed bytes, nodata -1",
         GDT_Byte,
         {"PIXELTYPE=SIGNEDBYTE"},
         -1.0,
         {-1, -99, 5, -1},
         {-1, -1, -1, -128},
         {"NODATA: -1", "Num NODATA values 2 (50%)", "Num VALID  values 2 (50%)", "NODATA: -1",
          "Num NODATA values 3 (75%)", "Num VALID  values 1 (25%)"}},
        {"Float64 around the largest float",
         GDT_Float64,
         {},
         3.4028235e38,
         {3.4028235e38, FLT_MAX, inf, 1},
         {-3.4028235e38, 1, 2, 3},
         {"NODATA: inf", "Num NODATA values 2 (50%)", "Num VALID  values 2 (50%)", "NODATA: inf",
          "Num NODATA values 0 (0%)", "Num VALID  values 4 (100%)"}},
        {"NaN of either sign beside nodata -9999",
         GDT_Float32,
         {},
         -9999.0,
         {NaN, -NaN, -9999, 0},
         {1, 2, 3, -0.0},
         {"NODATA: -9999", "Num NODATA values 3 (75%)", "Num VALID  values 1 (25%)", "NODATA: -9999",
          "Num NODATA values 0 (0%)", "Num VALID  values 4 (100%)"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        RasterFixture fixture = twoBands(2, 2);
        fixture.type = r.type;
        fixture.creationOptions = r.options;
        fixture.bands = {r.band1, r.band2};
        fixture.nodata = {r.nodata, r.nodata};
        const std::string src = dir.file("two.tif");
        testsupport::writeGeoTiff(src, fixture);
        const RunOutput run = runTemplate(dir, {{"SRC_FILE_RASTER", quoted(src)},
                                                {"IMAGE_FILE", quoted(dir.file("a.png"))},
                                                {"IMAGE_FILE_2", quoted(dir.file("b.png"))},
                                                {"IMAGE_LON_LAT_RES", "0.001"}});
        std::vector<std::string> report;
        for (const std::string& line : run.lines) {
            if (line.rfind("NODATA:", 0) == 0 || line.rfind("Num ", 0) == 0) {
                report.push_back(line);
            }
        }
        EXPECT_EQ(report, r.report);
    }
}
