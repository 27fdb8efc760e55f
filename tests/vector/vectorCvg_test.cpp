// End-to-end tests of the vectorCvg processing function: extent lines, type lines, the
// coverage image from the northern edge down, its conversion, and the refused grids.
#include "testlib/test_support.h"

#include <ogr_core.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using testsupport::expectSameLines;
using testsupport::fileExists;
using testsupport::maskedLines;
using testsupport::quoted;
using testsupport::readFile;
using testsupport::runBldprep;
using testsupport::runOutput;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::VectorFeature;
using testsupport::VectorFixture;
using testsupport::writeTemplate;
using testsupport::writeVector;

namespace {

// One test draws through the default /tmp/image.ppm: hold the machine-wide lock on the fixed image paths.
::testing::Environment* const fixedImagesLock = ::testing::AddGlobalTestEnvironment(new testsupport::FixedImagesLock);

using Params = std::vector<std::pair<std::string, std::string>>;

// The PPM file of a grid drawn as text ('#' red, '.' white), northern row first.
std::vector<std::string> ppmLines(const std::vector<std::string>& picture)
{
    // The header is built from the drawing itself, so {"...#", "....", "#..."} gives "P3" and then
    // "4 3 255". The width comes from the first row alone: the other rows must be as long, and an
    // empty drawing throws in at(0).
    std::vector<std::string> lines = {
        "P3", std::to_string(picture.at(0).size()) + " " + std::to_string(picture.size()) + " 255"};
    for (const auto& row : picture) {
        std::string line;
        for (char c : row) {
            // Cells are joined by one space and none leads the row. The zeros of red are padded to
            // three characters, because the result is compared as text with the lines of the file.
            line += (line.empty() ? "" : " ") + std::string(c == '#' ? "255   0   0" : "255 255 255");
        }
        lines.push_back(line);
    }
    return lines;
}

// The geometry type chooses the driver: wkbUnknown writes a GeoPackage, which can mix types and Z
// values, and a definite type writes a shapefile, which holds one type only. Within one directory
// a second call with the same kind of type reuses the same file name, so each test calls it once
// per TempDir.
std::string writeSource(const TempDir& dir, const std::vector<VectorFeature>& features, int geometryType = wkbUnknown)
{
    VectorFixture fixture;
    fixture.driver = geometryType == wkbUnknown ? "GPKG" : "ESRI Shapefile";
    fixture.geometryType = geometryType;
    fixture.features = features;
    const std::string path = dir.file(geometryType == wkbUnknown ? "source.gpkg" : "source.shp");
    writeVector(path, fixture);
    return path;
}

// Paths are quoted as template strings, while the resolution goes in as bare text, which lets a
// test pass "0" or "0.0001" and see it named in the error message. VERBOSE is left out here and
// appended by the one test that needs it.
Params cvgParams(const std::string& source, const std::string& ppm, const std::string& image,
                 const std::string& res = "50")
{
    return {{"FUNCTION", quoted("vectorCvg")}, {"SRC_FILE_VECTOR", quoted(source)}, {"TMP_IMAGE_FILE", quoted(ppm)},
            {"IMAGE_FILE", quoted(image)},     {"IMAGE_LON_LAT_RES", res},          {"SEED", "1"}};
}

// The template is written as cvg.templ in the test's directory, and the tests hand that same path
// to runOutput to build the expected listing, so the name must match in both places. A second call
// in the same directory writes the same template path again.
testsupport::RunResult runTemplate(const TempDir& dir, const Params& params)
{
    return runBldprep({"-templ", writeTemplate(dir.file("cvg.templ"), params)});
}

// Spread over 0 .. 290 by 0 .. 190: a 6 x 4 grid at 50 units.
const std::vector<VectorFeature> mixed = {
    {"POLYGON ((0 0,40 0,40 40,0 0))", 4.0},
    {"MULTIPOLYGON (((110 110,140 110,140 140,110 110)),((210 60,240 60,240 90,210 60)))", 9.0},
    {"", 1.0},
    {"POLYGON ((160 110,190 110,190 140,160 110))", 6.0},
    {"POINT (290 190)", 2.0},
    {"POINT (100 20)", 2.0},
};

}  // namespace

// Only plain polygons, with no Z, turn a cell red; the others with a geometry yield one type line
// per feature, in feature order. In the mixed layer, 290 / 50 and 190 / 50 round up to 6 columns
// and 4 rows. The square at 0 .. 40 falls in column 0 of the southern row, drawn last. The one at
// x 160, y 110 falls in column 3 and in the third row from the south, which is the second line of
// the picture.
TEST(VectorCvg, MarksPlainPolygonsAndNamesEveryOtherType)
{
    struct Row {
        const char* name;
        std::vector<VectorFeature> features;
        int geometryType;
        std::vector<std::string> lines;    // between the listing and the COMMAND line
        std::vector<std::string> picture;  // northern row first
    };
    // The mixed layer prints three type lines for six features: the multipolygon and the two
    // points. The two plain polygons and the feature without geometry print nothing.
    const Row rows[] = {
        {"mixed types, extent lines whatever VERBOSE holds",
         mixed,
         wkbUnknown,
         {"MIN_LON = 0", "MAX_LON = 290", "MIN_LAT = 0", "MAX_LAT = 190", "Contains features of type: Multi Polygon",
          "Contains features of type: Point", "Contains features of type: Point"},
         {"......", "...#..", "......", "#....."}},
        {"multipolygons only: all white",
         {{"MULTIPOLYGON (((0 0,40 0,40 40,0 0)),((60 10,90 10,90 90,60 10)))", 1.0},
          {"MULTIPOLYGON (((10 60,20 60,20 70,10 60)))", 2.0}},
         wkbUnknown,
         {"MIN_LON = 0", "MAX_LON = 90", "MIN_LAT = 0", "MAX_LAT = 90", "Contains features of type: Multi Polygon",
          "Contains features of type: Multi Polygon"},
         {"..", ".."}},
        {"polygons with Z values",
         {{"POLYGON Z ((0 0 5,0 40 5,40 40 5,0 0 5))", 5.0}, {"POLYGON Z ((60 60 7,60 90 7,90 90 7,60 60 7))", 7.0}},
         static_cast<int>(wkbPolygon25D),
         {"MIN_LON = 0", "MAX_LON = 90", "MIN_LAT = 0", "MAX_LAT = 90", "Contains features of type: 3D Polygon",
          "Contains features of type: 3D Polygon"},
         {"..", ".."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string source = writeSource(dir, row.features, row.geometryType);
        const std::string ppm = dir.file("cvg.ppm");
        const std::string png = dir.file("cvg.png");
        const Params params = cvgParams(source, ppm, png);
        const auto run = runTemplate(dir, params);
        // The program ends with status 1 even when the image is written and converted, so the
        // status alone does not tell success from failure; the lines and files below do.
        EXPECT_EQ(run.status, 1);
        std::vector<std::string> lines = row.lines;
        // The command line is added here and not in the table, because its paths depend on the
        // temporary directory of this row.
        lines.push_back("COMMAND: convert " + ppm + " " + png);
        expectSameLines(runOutput(dir.file("cvg.templ"), params, lines), maskedLines(run.out));
        // The PPM is read after the run has ended, so this also checks that the intermediate image
        // stays in place after the conversion.
        expectSameLines(ppmLines(row.picture), splitLines(readFile(ppm)));
        EXPECT_TRUE(fileExists(png));
    }
}

// Null geometries stand before, between and after the two polygons, so a run that stopped at one
// or counted it would show. They add no type line and do not widen the extent: 0 .. 190 by 0 ..
// 140 at 50 units still gives 4 by 3 cells.
TEST(VectorCvg, FeaturesWithoutGeometryChangeNothing)
{
    TempDir dir;
    std::vector<VectorFeature> withNulls = {{"", 1.0}, mixed[0], {"", 2.0}, mixed[3], {"", 3.0}};
    const std::string source = writeSource(dir, withNulls);
    const Params params = cvgParams(source, dir.file("cvg.ppm"), dir.file("cvg.png"));
    const auto run = runTemplate(dir, params);
    expectSameLines(runOutput(dir.file("cvg.templ"), params,
                              {"MIN_LON = 0", "MAX_LON = 190", "MIN_LAT = 0", "MAX_LAT = 140",
                               "COMMAND: convert " + dir.file("cvg.ppm") + " " + dir.file("cvg.png")}),
                    maskedLines(run.out));
    expectSameLines(ppmLines({"...#", "....", "#..."}), splitLines(readFile(dir.file("cvg.ppm"))));
}

// With IMAGE_FILE empty the command line is still printed and ends in the blank that would precede
// the image name. The extent of 40 by 40 fits in one cell of 50, hence the picture of a single red
// cell.
TEST(VectorCvg, EmptyImageFileStillWritesAndConverts)
{
    TempDir dir;
    const std::string source = writeSource(dir, {mixed[0]});
    const std::string ppm = dir.file("cvg.ppm");
    const Params params = cvgParams(source, ppm, "");
    const auto run = runTemplate(dir, params);
    expectSameLines(
        runOutput(dir.file("cvg.templ"), params,
                  {"MIN_LON = 0", "MAX_LON = 40", "MIN_LAT = 0", "MAX_LAT = 40", "COMMAND: convert " + ppm + " "}),
        maskedLines(run.out));
    expectSameLines(ppmLines({"#"}), splitLines(readFile(ppm)));
}

// The order of the checks shows in the output. The extent lines come first and the grid error
// after them, except for the empty layer, which has no extent to print. In each case neither image
// may exist afterwards.
TEST(VectorCvg, RefusedGridsStopBeforeTheImageIsOpened)
{
    struct Row {
        const char* name;
        std::vector<VectorFeature> features;
        std::string res;
        std::vector<std::string> lines;
    };
    // At 0.0001 the northing 4649000 becomes cell 46490000000, beyond 32 bits, although the extent
    // is only 40 units wide. Its 400000 by 400000 cells would also exceed the cap, so the expected
    // message shows that the range is checked first. The mixed layer passes the range check, as
    // 290 / 0.0001 is 2900000 and 190 / 0.0001 is 1900000, but the product of about 5.5e12 cells
    // is over the cap of 2147483648.
    const Row rows[] = {
        {"zero resolution",
         {mixed[0]},
         "0",
         {"MIN_LON = 0", "MAX_LON = 40", "MIN_LAT = 0", "MAX_LAT = 40",
          "ERROR: IMAGE_LON_LAT_RES must be a positive number for the coverage grid, not 0"}},
        {"UTM northings at the default resolution",
         {{"POLYGON ((500000 4649000,500040 4649000,500040 4649040,500000 4649000))", 4.0}},
         "0.0001",
         {"MIN_LON = 500000", "MAX_LON = 500040", "MIN_LAT = 4.649e+06", "MAX_LAT = 4.64904e+06",
          "ERROR: coverage grid origin or size outside the 32-bit range: extent 500000 .. 500040 by 4.649e+06 .. "
          "4.64904e+06 at IMAGE_LON_LAT_RES 0.0001 (the resolution is in the layer's own units)"}},
        {"more cells than the cap",
         mixed,
         "0.0001",
         {"MIN_LON = 0", "MAX_LON = 290", "MIN_LAT = 0", "MAX_LAT = 190",
          "ERROR: coverage grid of 2900000 x 1900000 cells is too large to be held (at most 2147483648 cells within "
          "the memory at hand); choose a coarser IMAGE_LON_LAT_RES"}},
        {"empty layer",
         {},
         "50",
         {"ERROR: unable to read the extent of layer \"buildings\" (it may hold no geometry); no coverage grid can "
          "be laid out"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string source = writeSource(dir, row.features);
        const Params params = cvgParams(source, dir.file("cvg.ppm"), dir.file("cvg.png"), row.res);
        const auto run = runTemplate(dir, params);
        expectSameLines(runOutput(dir.file("cvg.templ"), params, row.lines), maskedLines(run.out));
        EXPECT_FALSE(fileExists(dir.file("cvg.ppm")));
        EXPECT_FALSE(fileExists(dir.file("cvg.png")));
    }
}

// The folder of the PPM does not exist, so opening it fails after the extent lines are out. The
// run then prints the bare word ERROR and no command line, and no converted image appears.
TEST(VectorCvg, UnopenableImageThrowsError)
{
    TempDir dir;
    const std::string source = writeSource(dir, {mixed[0]});
    const Params params = cvgParams(source, dir.file("no/such/dir/cvg.ppm"), dir.file("cvg.png"));
    const auto run = runTemplate(dir, params);
    expectSameLines(runOutput(dir.file("cvg.templ"), params,
                              {"MIN_LON = 0", "MAX_LON = 40", "MIN_LAT = 0", "MAX_LAT = 40", "ERROR"}),
                    maskedLines(run.out));
    EXPECT_FALSE(fileExists(dir.file("cvg.png")));
}

// The input must be protected from both output parameters. The message is the only line expected,
// with no extent lines before it, so the refusal comes ahead of the reports on the layer.
TEST(VectorCvg, NeverWritesOverTheInput)
{
    TempDir dir;
    const std::string source = writeSource(dir, {mixed[0]});
    // The contents are taken once, before any run, so both rows are compared with the untouched
    // source and not with what an earlier row left behind.
    const std::string before = readFile(source);
    struct Row {
        std::string ppm;
        std::string image;
        std::string message;
    };
    const Row rows[] = {
        {source, dir.file("cvg.png"),
         "ERROR: TMP_IMAGE_FILE " + source + " would overwrite the input " + source + "; choose another image path."},
        {dir.file("cvg.ppm"), source,
         "ERROR: IMAGE_FILE " + source + " would overwrite the input " + source + "; choose another image path."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        const Params params = cvgParams(source, row.ppm, row.image);
        const auto run = runTemplate(dir, params);
        expectSameLines(runOutput(dir.file("cvg.templ"), params, {row.message}), maskedLines(run.out));
        EXPECT_EQ(readFile(source), before);
        EXPECT_FALSE(fileExists(dir.file("cvg.png")));
        // In the second row the PPM path is harmless, yet it must not be written either: one bad
        // path refuses the whole run.
        EXPECT_FALSE(fileExists(dir.file("cvg.ppm")));
    }
}

// The one test on the shared fixed path; the test program holds the tmp_images lock.
TEST(VectorCvg, EmptyTmpImageFileUsesTheFixedPath)
{
    // The polygons are the ones used for the 4 by 3 picture elsewhere, so only the path of the
    // intermediate image differs. It shows up in the command line as /tmp/image.ppm.
    TempDir dir;
    const std::string source = writeSource(dir, {mixed[0], mixed[3]});
    const Params params = cvgParams(source, "", dir.file("cvg.png"));
    // Other users' runs may write the fixed path at any moment: the image is the one converted.
    const testsupport::ConverterCapture capture;
    // The capture has to exist before the run starts, since it records what the converter is given
    // during the run.
    const auto run = runTemplate(dir, params);
    expectSameLines(runOutput(dir.file("cvg.templ"), params,
                              {"MIN_LON = 0", "MAX_LON = 190", "MIN_LAT = 0", "MAX_LAT = 140",
                               "COMMAND: convert /tmp/image.ppm " + dir.file("cvg.png")}),
                    maskedLines(run.out));
    expectSameLines(ppmLines({"...#", "....", "#..."}), splitLines(capture.converted("/tmp/image.ppm")));
    EXPECT_TRUE(fileExists(dir.file("cvg.png")));
}

// Without the shapefile driver the run ends at once, after the image was opened and before
// any feature is read, without the closing lines.
TEST(VectorCvg, MissingShapefileDriverEndsTheRun)
{
    // The source is a GeoPackage, so the missing driver is not needed to read it; the run requires
    // the shapefile driver all the same. The file is written before the driver is taken away.
    TempDir dir;
    const std::string source = writeSource(dir, {mixed[0], mixed[3]});
    const std::string ppm = dir.file("cvg.ppm");
    const std::string png = dir.file("cvg.png");
    const Params params = cvgParams(source, ppm, png);
    // The result is declared outside the block so that it outlives noDriver, whose scope covers
    // the run and nothing else. The checks below then work with the drivers as they were.
    testsupport::RunResult run;
    {
        const testsupport::WithoutShapefileDriver noDriver;
        run = runTemplate(dir, params);
    }
    EXPECT_EQ(run.status, 1);
    // The last argument, false, leaves the closing lines out of the expected output. The extent
    // lines remain, as they are printed before the driver is looked up.
    expectSameLines(runOutput(dir.file("cvg.templ"), params,
                              {"MIN_LON = 0", "MAX_LON = 190", "MIN_LAT = 0", "MAX_LAT = 140",
                               "ESRI Shapefile driver not available."},
                              false),
                    maskedLines(run.out));
    // The image never converted is not put at its path, and its private file is gone.
    EXPECT_FALSE(fileExists(ppm));
    EXPECT_EQ(testsupport::scratchFilesBeside(ppm), std::vector<std::string>{});
    EXPECT_FALSE(fileExists(png));
}

// VERBOSE switches nothing here: the same extent lines, the same picture.
TEST(VectorCvg, VerboseChangesNothing)
{
    // The expected lines are the ones a run without VERBOSE gives for the same two polygons, so
    // any extra line of progress or detail would fail the comparison.
    TempDir dir;
    const std::string source = writeSource(dir, {mixed[0], mixed[3]});
    const std::string ppm = dir.file("cvg.ppm");
    const std::string png = dir.file("cvg.png");
    Params params = cvgParams(source, ppm, png);
    params.push_back({"VERBOSE", "1"});
    const auto run = runTemplate(dir, params);
    expectSameLines(runOutput(dir.file("cvg.templ"), params,
                              {"MIN_LON = 0", "MAX_LON = 190", "MIN_LAT = 0", "MAX_LAT = 140",
                               "COMMAND: convert " + ppm + " " + png}),
                    maskedLines(run.out));
    expectSameLines(ppmLines({"...#", "....", "#..."}), splitLines(readFile(ppm)));
}

// A source larger than the tool's smallest GDAL block cache (16 MB): 130 000 squares of 10 m
// on a 20 m grid, those of the north-eastern block of 50 x 50 without geometry, which leaves
// that block's cell white.
TEST(VectorCvg, SourceLargerThanTheBlockCache)
{
    TempDir dir;
    // 130000 features in 500 columns make 260 rows. At a resolution of 1000 a cell spans 50
    // columns and 50 rows, and the grid is 10 by 6 cells because 9990 / 1000 and 5190 / 1000 round
    // up.
    const long long columns = 500;
    VectorFixture layout;
    const std::string source = dir.file("source.shp");
    testsupport::writeGeneratedVector(source, layout, 130000, [&](long long i, OGRFeature& f) {
        const long long column = i % columns;
        const long long row = i / columns;
        // The gap covers columns 450 .. 499 and rows 210 .. 259. Grid row 5 starts at square row
        // 250, so its last cell gets nothing and stays white. The cell south of it spans square
        // rows 200 .. 249 and is still red through rows 200 .. 209. The extent does not shrink,
        // because the last column and the last row keep squares elsewhere.
        if (column >= 450 && row >= 210) {
            f.SetGeometryDirectly(nullptr);
        } else {
            // The feature takes ownership of the geometry, so nothing is freed here. Squares start
            // on multiples of 20 and are 10 wide, so the last one in a cell ends at 990 of 1000
            // and none reaches into the next cell.
            f.SetGeometryDirectly(testsupport::squarePolygon(500000.0 + 20.0 * static_cast<double>(column),
                                                             5000000.0 + 20.0 * static_cast<double>(row), 10.0));
        }
        f.SetField(0, 1.0);
    });
    // This guards the premise of the test: a file of 16 MB or less would fit in the cache and
    // prove nothing, so the test stops here.
    ASSERT_GT(std::filesystem::file_size(source), 16u << 20);

    const std::string ppm = dir.file("cvg.ppm");
    const std::string png = dir.file("cvg.png");
    const Params params = cvgParams(source, ppm, png, "1000");
    const auto run = runTemplate(dir, params);
    // The extent of the squares that have geometry: x 500000 .. 509990, y 5000000 .. 5005190.
    expectSameLines(runOutput(dir.file("cvg.templ"), params,
                              {"MIN_LON = 500000", "MAX_LON = 509990", "MIN_LAT = 5e+06", "MAX_LAT = 5.00519e+06",
                               "COMMAND: convert " + ppm + " " + png}),
                    maskedLines(run.out));
    expectSameLines(ppmLines({"#########.", "##########", "##########", "##########", "##########", "##########"}),
                    splitLines(readFile(ppm)));
}

// The expected output is derived from a good run on the same source and the same PPM path, so the
// two runs differ only in the image they convert to.
TEST(VectorCvg, FailedConversionIsReported)
{
    TempDir dir;
    const std::string source = writeSource(dir, mixed);
    const std::string ppm = dir.file("cvg.ppm");
    const std::string good = dir.file("cvg.png");
    const std::string bad = dir.file("no/such/folder/cvg.png");
    const auto goodRun = runTemplate(dir, cvgParams(source, ppm, good));
    const std::string goodPpm = readFile(ppm);
    // The first PPM is removed after its text was saved. Otherwise the final comparison could pass
    // on the file left by the good run, even if the failing run wrote none.
    std::remove(ppm.c_str());
    const auto badRun = runTemplate(dir, cvgParams(source, ppm, bad));
    EXPECT_EQ(badRun.status, 1);
    expectSameLines(
        testsupport::failedConversionLines(maskedLines(goodRun.out), ppm, good, bad,
                                           "its private file beside it cannot be created (No such file or directory)"),
        maskedLines(badRun.out));
    // A failed conversion must still leave the complete PPM at its path.
    EXPECT_EQ(readFile(ppm), goodPpm);
}

// The run on one core, on two and on all of them, over a GeoPackage larger than the tool's
// smallest GDAL block cache with points among its squares: the same lines, the type lines in
// the same places, and the same picture.
TEST(VectorCvg, EveryCoreCountDrawsWhatOneCoreDraws)
{
    TempDir dir;
    const long long columns = 500;
    VectorFixture layout;
    layout.driver = "GPKG";
    layout.geometryType = wkbUnknown;
    const std::string source = dir.file("source.gpkg");
    testsupport::writeGeneratedVector(source, layout, 130000, [&](long long i, OGRFeature& f) {
        const double x = 500000.0 + 20.0 * static_cast<double>(i % columns);
        const double y = 5000000.0 + 20.0 * static_cast<double>(i / columns);
        // The point test comes first, so a point is written even where the next condition would
        // leave the geometry out. It holds for i = 11, 9984 and so on up to 129660, which makes 14
        // points spread over the whole file. Their type lines reveal any change in the order of
        // the output.
        if (i % 9973 == 11) {
            f.SetGeometryDirectly(new OGRPoint(x, y));
        } else if (i % 7 != 0 && (i / columns) % 37 < 5) {
            f.SetGeometryDirectly(nullptr);  // bands of white
        } else {
            f.SetGeometryDirectly(testsupport::squarePolygon(x, y, 10.0));
        }
        f.SetField(0, 1.0);
    });
    ASSERT_GT(std::filesystem::file_size(source), 16u << 20);

    std::vector<std::string> oneCoreLines;
    std::string oneCorePicture;
    // One core must come first, because its round stores the reference that the later rounds are
    // compared with. 1024 asks for more cores than most machines have, which stands for all of
    // them.
    for (const int cpus : {1, 2, 1024}) {
        SCOPED_TRACE(cpus);
        // Each round uses the same paths, so the command line is identical and the output can be
        // compared line by line without replacing names.
        const std::string ppm = dir.file("cvg.ppm");
        const Params params = cvgParams(source, ppm, dir.file("cvg.png"), "100");
        testsupport::RunResult run;
        testsupport::withCpus(cpus, [&] { run = runTemplate(dir, params); });
        EXPECT_EQ(run.status, 1);
        const std::vector<std::string> lines = maskedLines(run.out);
        const std::string picture = readFile(ppm);
        if (cpus == 1) {
            oneCoreLines = lines;
            oneCorePicture = picture;
            continue;
        }
        expectSameLines(oneCoreLines, lines);
        // The comparison is wrapped in EXPECT_TRUE so that a failure does not print both pictures,
        // each of 100 by 52 cells.
        EXPECT_TRUE(picture == oneCorePicture);
    }
}
