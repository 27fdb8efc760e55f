// End-to-end tests of the combine3D2D processing function: counters, the written buildings in
// order with their heights, refusals and failures, and the overlap decision compared with a
// plain spatial-filter read of the 3D layer.
#include <gtest/gtest.h>

#include "GdalHelpers.h"
#include "data_set.h"
#include "test_support.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using testsupport::expectSameLines;
using testsupport::fileExists;
using testsupport::maskedLines;
using testsupport::quoted;
using testsupport::runBldprep;
using testsupport::runOutput;
using testsupport::TempDir;
using testsupport::VectorFeature;
using testsupport::VectorFixture;
using testsupport::writeTemplate;
using testsupport::writeVector;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
using FeaturePtr = std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter>;

// A building as the tests compare it: footprint text and height. Both must match exactly, so the
// same ring started at another vertex or turned the other way counts as a different building.
struct Building {
    std::string wkt;
    double height;
    bool operator==(const Building& o) const { return wkt == o.wkt && height == o.height; }
};

// GoogleTest finds this operator by argument-dependent lookup and prints a mismatching building as
// its WKT and height instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Building& b)
{
    return os << b.wkt << " @ " << b.height;
}

// What readOutput() found in a vector file. The defaults describe a file that did not open, so
// check opened first: an unopened file and an empty layer both have no buildings.
struct Output {
    bool opened = false;
    std::vector<std::string> fieldNames;
    bool hasSrs = false;
    OGRwkbGeometryType layerType = wkbUnknown;
    std::vector<Building> buildings;
};

// Copies the first layer into plain values, so the result does not depend on the data set, which
// closes on return. Heights come from field 0 whatever it is called; its name is checked
// separately through fieldNames.
Output readOutput(const std::string& path)
{
    // Where the program ran as a child process, this process still has to register the drivers
    // itself before it can open a file. Registering twice is harmless.
    GDALAllRegister();
    Output out;
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
    if (!ds) {
        return out;
    }
    out.opened = true;
    OGRLayer* layer = ds->GetLayer(0);
    out.layerType = layer->GetGeomType();
    out.hasSrs = layer->GetSpatialRef() != nullptr;
    for (int i = 0; i < layer->GetLayerDefn()->GetFieldCount(); ++i) {
        out.fieldNames.push_back(layer->GetLayerDefn()->GetFieldDefn(i)->GetNameRef());
    }
    // Features arrive in file order, which the tests rely on when they compare whole lists of
    // buildings.
    for (auto& feature : *layer) {
        const OGRGeometry* geometry = feature->GetGeometryRef();
        // A missing geometry becomes the empty string, the spelling that the fixtures use for a
        // feature without one.
        out.buildings.push_back({geometry != nullptr ? geometry->exportToWkt() : "", feature->GetFieldAsDouble(0)});
    }
    return out;
}

// Outer rings clockwise, as the shapefile writes them, so the WKT reads back unchanged.
std::string box(double x0, double y0, double x1, double y1)
{
    // Default stream formatting prints 10.0 as 10, the way whole coordinates read back in the WKT.
    // It keeps six significant digits, so 1234567 would become 1.23457e+06; pass coordinates that
    // fit.
    auto n = [](double v) {
        std::ostringstream s;
        s << v;
        return s.str();
    };
    const std::string a = n(x0) + " " + n(y0);
    // Goes up the left side first: box(0, 0, 10, 10) gives POLYGON ((0 0,0 10,10 10,10 0,0 0)),
    // closed by repeating the first corner.
    return "POLYGON ((" + a + "," + n(x0) + " " + n(y1) + "," + n(x1) + " " + n(y1) + "," + n(x1) + " " + n(y0) + "," +
           a + "))";
}

// Two features reach the output, the plain polygons at 11.25 and 15.5. The Z polygon, the
// multipolygon and the line are not written but still block the 2D buildings that meet them, so
// features2D has a footprint placed on each of these three.
const std::vector<VectorFeature> features3D = {
    {box(0, 0, 10, 10), 11.25},                                    // written
    {"POLYGON Z ((20 0 5,20 10 5,30 10 5,30 0 5,20 0 5))", 12.0},  // Z: not written
    {"MULTIPOLYGON (((40 0,40 10,50 10,50 0,40 0)))", 13.0},       // not written
    {"", 14.0},                                                    // no geometry
    {box(60, 0, 70, 10), 15.5},                                    // written
    {"LINESTRING (80 0,90 10)", 16.0},                             // not written
};

// Seven of the ten are plain polygons: two are kept (5.75 and 8.0) and five discarded (1.0, 2.0,
// 3.0, 4.0 and 7.0). The three skipped ones count in neither number. The triangle at 8.0 is the
// close case: its long side lies on x + y = 21, while the nearest 3D corner (10, 10) has the sum
// 20, so the envelopes overlap from 9 to 10 but the shapes stay apart.
const std::vector<VectorFeature> features2D = {
    {box(5, 5, 15, 15), 1.0},                                             // overlaps a 3D building
    {box(70, 0, 75, 10), 2.0},                                            // touches one along an edge
    {box(22, 2, 28, 8), 3.0},                                             // inside the Z polygon
    {box(42, 2, 48, 8), 4.0},                                             // inside the multipolygon
    {box(0, 20, 10, 30), 5.75},                                           // away from everything: kept
    {"MULTIPOLYGON (((100 100,100 110,110 110,110 100,100 100)))", 6.0},  // skipped
    {box(84, 2, 88, 8), 7.0},                                             // crossed by the line
    {"POLYGON ((9 12,12 12,12 9,9 12))", 8.0},                            // envelope meets, shape does not: kept
    {"", 9.0},                                                            // no geometry: skipped
    {"POLYGON Z ((200 0 1,200 10 1,210 10 1,210 0 1,200 0 1))", 10.0},    // Z: skipped
};

// Returns the path so that a call can initialise the path variable directly. The tests pass an
// empty heightField to get a layer without heights.
std::string writeGeoJson(const std::string& path, const std::vector<VectorFeature>& features,
                         const std::string& heightField = "HEIGHT")
{
    VectorFixture fixture;
    fixture.driver = "GeoJSON";
    // An unknown layer type lets one layer hold polygons, multipolygons, Z polygons and lines
    // together.
    fixture.geometryType = wkbUnknown;
    fixture.heightField = heightField;
    fixture.features = features;
    writeVector(path, fixture);
    return path;
}

// The order of the entries matters: InputErrorsStopBeforeTheOutputExists replaces entry 4,
// HEIGHT_FIELD_NAME_2D, by its index. Add new parameters behind it, or change that index as well.
Params combineParams(const std::string& src3D, const std::string& src2D, const std::string& output,
                     const std::string& height2D = "HEIGHT", const std::string& outputField = "HEIGHT")
{
    return {{"FUNCTION", quoted("combine3D2D")},
            {"SRC_FILE_3D", quoted(src3D)},
            {"SRC_FILE_2D", quoted(src2D)},
            {"HEIGHT_FIELD_NAME_3D", quoted("HEIGHT")},
            {"HEIGHT_FIELD_NAME_2D", quoted(height2D)},
            {"OUTPUT_HEIGHT_FIELD_NAME", quoted(outputField)},
            {"OUTPUT_FILE", quoted(output)},
            {"OUTPUT_LAYER", quoted("combined")},
            {"SEED", "1"}};
}

// Each row runs the whole program and checks two things against each other's source of truth: the
// printed counters and the file itself, including order, heights and field name.
TEST(Combine3D2D, WritesThe3DBuildingsThenTheKept2DOnes)
{
    TempDir dir;
    const std::string src3D = writeGeoJson(dir.file("3d.geojson"), features3D);
    const std::string src2D = writeGeoJson(dir.file("2d.geojson"), features2D);
    const std::string src2DNoHeight = writeGeoJson(dir.file("2d_plain.geojson"), features2D, "");
    // An empty GeoJSON layer keeps no fields, an empty shapefile does.
    const std::string empty2D = dir.file("2d_empty.shp");
    writeVector(empty2D, VectorFixture());
    // The part of the output that is the same in all rows, since the 3D source does not change.
    const std::vector<Building> written3D = {{box(0, 0, 10, 10), 11.25}, {box(60, 0, 70, 10), 15.5}};

    // One run: its 2D source and field names, then the expected counters, the 2D buildings that
    // follow the 3D ones, and the field name as the file stores it. The last differs from
    // outputField when the shapefile table cuts it to ten characters, as BUILDING_HEIGHT to
    // BUILDING_H.
    struct Row {
        const char* name;
        std::string src2D;
        std::string height2D;
        std::string outputField;
        std::vector<std::string> counters;
        std::vector<Building> kept2D;
        std::string storedField;
    };
    const std::vector<Row> rows = {
        {"mixed layers",
         src2D,
         "HEIGHT",
         "HEIGHT",
         {"NUM 2D POLYGONS USED: 2", "NUM 2D POLYGONS DISCARDED: 5"},
         {{box(0, 20, 10, 30), 5.75}, {"POLYGON ((9 12,12 12,12 9,9 12))", 8.0}},
         "HEIGHT"},
        {"empty 2D source",
         empty2D,
         "HEIGHT",
         "HEIGHT",
         {"NUM 2D POLYGONS USED: 0", "NUM 2D POLYGONS DISCARDED: 0"},
         {},
         "HEIGHT"},
        {"2D source without height field",
         src2DNoHeight,
         "",
         "HEIGHT",
         {"NUM 2D POLYGONS USED: 2", "NUM 2D POLYGONS DISCARDED: 5"},
         {{box(0, 20, 10, 30), 0.0}, {"POLYGON ((9 12,12 12,12 9,9 12))", 0.0}},
         "HEIGHT"},
        {"output field name longer than the table keeps",
         src2D,
         "HEIGHT",
         "BUILDING_HEIGHT",
         {"NUM 2D POLYGONS USED: 2", "NUM 2D POLYGONS DISCARDED: 5"},
         {{box(0, 20, 10, 30), 5.75}, {"POLYGON ((9 12,12 12,12 9,9 12))", 8.0}},
         "BUILDING_H"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string output = dir.file("out" + std::to_string(n) + ".shp");
        const Params params = combineParams(src3D, row.src2D, output, row.height2D, row.outputField);
        // Raises n after the output name has used it, so that out0.shp belongs to t0.templ. Keep
        // this line below the one that builds output.
        const std::string templ = writeTemplate(dir.file("t" + std::to_string(n++) + ".templ"), params);
        const auto result = runBldprep({"-templ", templ}, dir.path());
        // Successful runs end with status 1 too, so the status alone says nothing about success;
        // the compared lines do.
        EXPECT_EQ(result.status, 1);
        expectSameLines(runOutput(templ, params, row.counters), maskedLines(result.out));

        const Output out = readOutput(output);
        // Fatal, because the checks below would only repeat that the file is missing. It leaves
        // the whole test, so later rows do not run either.
        ASSERT_TRUE(out.opened);
        EXPECT_EQ(out.layerType, wkbPolygon);
        // GDAL reads GeoJSON as WGS 84 by default, yet the output is expected to carry no
        // coordinate system.
        EXPECT_FALSE(out.hasSrs);
        EXPECT_EQ(out.fieldNames, std::vector<std::string>{row.storedField});
        std::vector<Building> expected = written3D;
        expected.insert(expected.end(), row.kept2D.begin(), row.kept2D.end());
        EXPECT_EQ(out.buildings, expected);
    }
}

// Covers sources or fields that are missing and outputs that would replace an input. The first two
// rows must not create their output; the last two name an existing input as output, and the check
// after the loop shows that both inputs survived.
TEST(Combine3D2D, InputErrorsStopBeforeTheOutputExists)
{
    TempDir dir;
    const std::string src3D = writeGeoJson(dir.file("3d.geojson"), features3D);
    const std::string src2D = writeGeoJson(dir.file("2d.geojson"), features2D);
    // Taken before the first run, so the comparison at the end spans all rows.
    const std::string original2D = testsupport::readFile(src2D);
    VectorFixture shp;
    shp.features = {{box(0, 0, 1, 1), 1.0}};
    writeVector(dir.file("in.shp"), shp);

    struct Row {
        const char* name;
        Params params;
        std::string output;  // must not be created (or must stay as it was)
        std::string expected;
    };
    Params missingField = combineParams(src3D, src2D, dir.file("a.shp"));
    // Index 4 is HEIGHT_FIELD_NAME_2D in the list that combineParams() returns.
    missingField[4] = {"HEIGHT_FIELD_NAME_2D", quoted("HGT")};
    const std::vector<Row> rows = {
        {"3D source missing", combineParams(dir.file("none.geojson"), src2D, dir.file("a.shp")), dir.file("a.shp"),
         "Failed to open OGR data source at " + dir.file("none.geojson")},
        {"2D height field missing", missingField, dir.file("a.shp"),
         "GdalDataModel::GdalDataModel(): ERROR: data contains no height field \"HGT\""},
        {"output over the 2D source", combineParams(src3D, src2D, src2D), "",
         "ERROR: OUTPUT_FILE " + src2D + " would overwrite the input " + src2D + "; choose another output path."},
        {"output over a shapefile input's table", combineParams(dir.file("in.shp"), src2D, dir.file("in.dbf")), "",
         "ERROR: OUTPUT_FILE " + dir.file("in.dbf") + " would overwrite the input " + dir.file("in.shp") +
             "; choose another output path."},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string templ = writeTemplate(dir.file("t" + std::to_string(n++) + ".templ"), row.params);
        const auto result = runBldprep({"-templ", templ}, dir.path());
        EXPECT_EQ(result.status, 1);
        expectSameLines(runOutput(templ, row.params, {row.expected}), maskedLines(result.out));
        // Rows with an empty output aim at an input file or its table, which may exist or must
        // stay; those inputs are compared after the loop.
        if (!row.output.empty()) {
            EXPECT_FALSE(fileExists(row.output));
        }
    }
    EXPECT_EQ(testsupport::readFile(src2D), original2D);
    // Reading the building back needs both the .shp and the .dbf, so this also covers the row that
    // aimed at in.dbf.
    EXPECT_EQ(readOutput(dir.file("in.shp")).buildings, (std::vector<Building>{{box(0, 0, 1, 1), 1.0}}));
}

TEST(Combine3D2D, OutputThatCannotBeCreatedEndsTheRun)
{
    TempDir dir;
    const std::string src3D = writeGeoJson(dir.file("3d.geojson"), features3D);
    const std::string src2D = writeGeoJson(dir.file("2d.geojson"), features2D);
    // Without a .shp extension the shapefile driver takes the path for a directory to create,
    // which fails because the parent is missing. The failure therefore comes from creating the
    // data source, not the layer.
    const Params params = combineParams(src3D, src2D, dir.file("missing/dir"));
    const std::string templ = writeTemplate(dir.file("t.templ"), params);
    const auto result = runBldprep({"-templ", templ}, dir.path());
    EXPECT_EQ(result.status, 1);
    // The final false leaves the closing lines out of the expected output: the run ends right
    // after its message.
    expectSameLines(runOutput(templ, params, {"Creation of output file failed."}, false), maskedLines(result.out));
}

// Without the shapefile driver the run ends when the output is to be created, without the
// closing lines.
TEST(Combine3D2D, MissingShapefileDriverEndsTheRun)
{
    TempDir dir;
    const std::string src3D = writeGeoJson(dir.file("3d.geojson"), features3D);
    const std::string src2D = writeGeoJson(dir.file("2d.geojson"), features2D);
    const Params params = combineParams(src3D, src2D, dir.file("out.shp"));
    const std::string templ = writeTemplate(dir.file("t.templ"), params);
    testsupport::RunResult result;
    {
        // The guard is destroyed at the end of this block, so it covers the run and nothing after
        // it. That is why result is declared outside.
        const testsupport::WithoutShapefileDriver noDriver;
        result = runBldprep({"-templ", templ}, dir.path());
    }
    EXPECT_EQ(result.status, 1);
    expectSameLines(runOutput(templ, params, {"ESRI Shapefile driver not available."}, false), maskedLines(result.out));
    EXPECT_FALSE(fileExists(dir.file("out.shp")));
}

// Runs the example from a private copy with the same relative layout, because the template is
// named relative to the working directory and its output is looked for under out/.
TEST(Combine3D2D, BundledExample)
{
    TempDir dir;
    std::filesystem::create_directory(dir.file("data"));
    for (const char* name : {"combine.templ", "data/buildings_3d.geojson", "data/buildings_2d.geojson"}) {
        std::filesystem::copy_file(testsupport::sourceDir() + "/examples/" + name, dir.file(name));
    }
    std::filesystem::create_directory(dir.file("out"));
    const auto result = runBldprep({"-templ", "combine.templ"}, dir.path());
    EXPECT_EQ(result.status, 1);
    const auto lines = maskedLines(result.out);
    // The iterator arithmetic below needs at least four lines.
    ASSERT_GE(lines.size(), 4u);
    // The last two lines are the closing ones, so the counters are the two before them.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end() - 2),
              (std::vector<std::string>{"NUM 2D POLYGONS USED: 3", "NUM 2D POLYGONS DISCARDED: 3"}));
    const Output out = readOutput(dir.file("out/combined.shp"));
    std::vector<double> heights;
    for (const Building& b : out.buildings) {
        heights.push_back(b.height);
    }
    // Seven heights, three of them from the 2D polygons used: the four 3D buildings come first,
    // then 7.5, 3.2 and 8.75.
    EXPECT_EQ(heights, (std::vector<double>{18.6, 42.25, 12.8, 9.5, 7.5, 3.2, 8.75}));
}

// ---- The overlap decision against OGR's own filtering ----

// Decisions of the plain method: the 3D layer with the 2D polygon as its spatial filter yields
// a feature. Returns the heights of the 2D buildings that it keeps.
std::multiset<double> keptByPlainFilter(const std::string& src3D, const std::string& src2D)
{
    GDALDatasetUniquePtr ds3D(GDALDataset::Open(src3D.c_str(), GDAL_OF_VECTOR));
    GDALDatasetUniquePtr ds2D(GDALDataset::Open(src2D.c_str(), GDAL_OF_VECTOR));
    // A fatal assertion needs a function that returns void, so the failure is recorded here and
    // the early return below keeps the null pointers from being used.
    EXPECT_TRUE(ds3D && ds2D);
    std::multiset<double> kept;
    if (!ds3D || !ds2D) {
        return kept;
    }
    OGRLayer* layer3D = ds3D->GetLayer(0);
    for (auto& feature : *ds2D->GetLayer(0)) {
        OGRGeometry* geometry = feature->GetGeometryRef();
        // Must skip the same 2D features as combine3D2D. A Z polygon has a type of its own and
        // does not equal wkbPolygon, so it is skipped as well.
        if (geometry == nullptr || geometry->getGeometryType() != wkbPolygon) {
            continue;
        }
        layer3D->SetSpatialFilter(geometry);
        // Starts again at the first feature, so that each 2D polygon is tested against the whole
        // 3D layer.
        layer3D->ResetReading();
        // One feature is enough for an overlap. The temporary FeaturePtr frees it at once.
        if (!FeaturePtr(layer3D->GetNextFeature())) {
            kept.insert(feature->GetFieldAsDouble(0));
        }
    }
    return kept;
}

// Takes an open ring and closes it itself. The ring must not be empty, as the modulo below would
// divide by zero.
std::string wktOf(const std::vector<std::pair<double, double>>& ring, const char* prefix = "POLYGON")
{
    std::ostringstream s;
    // Seventeen significant digits bring a double back unchanged from text.
    s.precision(17);
    s << prefix << " ((";
    // Runs one step past the end: for three vertices, i = 3 gives 3 % 3 = 0 and repeats the first
    // one.
    for (size_t i = 0; i <= ring.size(); ++i) {
        const auto& p = ring[i % ring.size()];
        s << (i == 0 ? "" : ",") << p.first << " " << p.second;
    }
    s << "))";
    return s.str();
}

// 3D footprints on a grid of 20 m cells, each of one kind; 2D footprints at offsets that
// touch, cross, cover and miss them, with rotated and triangular shapes.
void overlapFixtures(bool forShapefile, std::vector<VectorFeature>& f3D, std::vector<VectorFeature>& f2D)
{
    // The fixed seed fixes the engine's numbers, but the standard leaves the distributions to the
    // library, so the layout may differ between libraries. The test therefore computes its
    // expected set instead of naming counts.
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> kind(0, 7);
    // Used in steps of 5 m, so a 2D footprint moves by -15 to 20 m. A step of 2 puts a 10 m square
    // exactly on the far edge of a 10 m box, the touching case.
    std::uniform_int_distribution<int> offset(-3, 4);
    for (int i = 0; i < 18; ++i) {
        for (int j = 0; j < 18; ++j) {
            const double x = 100.0 + 20.0 * i;  // clear of the origin, where an empty envelope sits
            const double y = 100.0 + 20.0 * j;
            switch (kind(random)) {
                case 0:
                    // The 3D heights are -1.0 throughout, which lets the test tell them from 2D
                    // heights, which start at 1000.
                    f3D.push_back({"", -1.0});
                    break;
                case 1:
                    f3D.push_back({wktOf({{x, y}, {x, y + 10}, {x + 10, y}}), -1.0});  // triangle
                    break;
                case 2:
                    f3D.push_back({"POLYGON Z ((" + std::to_string(x) + " " + std::to_string(y) + " 4," +
                                       std::to_string(x) + " " + std::to_string(y + 10) + " 4," +
                                       std::to_string(x + 10) + " " + std::to_string(y + 10) + " 4," +
                                       std::to_string(x) + " " + std::to_string(y) + " 4))",
                                   -1.0});
                    break;
                case 3:
                    // Two triangles at opposite corners with a gap between them, so a 2D shape can
                    // lie inside the common envelope and still miss both parts.
                    f3D.push_back({"MULTIPOLYGON (((" + std::to_string(x) + " " + std::to_string(y) + "," +
                                       std::to_string(x) + " " + std::to_string(y + 4) + "," + std::to_string(x + 4) +
                                       " " + std::to_string(y + 4) + "," + std::to_string(x) + " " + std::to_string(y) +
                                       ")),((" + std::to_string(x + 6) + " " + std::to_string(y + 6) + "," +
                                       std::to_string(x + 6) + " " + std::to_string(y + 10) + "," +
                                       std::to_string(x + 10) + " " + std::to_string(y + 10) + "," +
                                       std::to_string(x + 6) + " " + std::to_string(y + 6) + ")))",
                                   -1.0});
                    break;
                case 4:
                    // Leaves the corners of its envelope free, so that meeting the envelope is not
                    // yet an overlap.
                    f3D.push_back(
                        {wktOf({{x + 5, y}, {x, y + 5}, {x + 5, y + 10}, {x + 10, y + 5}}), -1.0});  // diamond
                    break;
                case 5:
                    // A shapefile holds one kind of shape, so there the line is replaced by the
                    // plain box below.
                    if (!forShapefile) {
                        f3D.push_back({"LINESTRING (" + std::to_string(x) + " " + std::to_string(y) + "," +
                                           std::to_string(x + 10) + " " + std::to_string(y + 10) + ")",
                                       -1.0});
                        break;
                    }
                    [[fallthrough]];
                default:
                    f3D.push_back({box(x, y, x + 10, y + 10), -1.0});
                    break;
            }
        }
    }
    if (!forShapefile) {
        f3D.push_back({"POLYGON EMPTY", -1.0});                              // its envelope would sit at the origin
        f3D.push_back({"POLYGON ((1000 1000,1000 1010,1000 1000))", -1.0});  // a ring too short for a polygon
        f3D.push_back({"POLYGON ((1020 1000,1030 1010,1030 1000,1020 1010,1020 1000))", -1.0});  // bow tie
    }
    int n = 0;
    for (int i = 0; i < 18; ++i) {
        for (int j = 0; j < 18; ++j) {
            const double x = 100.0 + 20.0 * i + 5.0 * offset(random);
            const double y = 100.0 + 20.0 * j + 5.0 * offset(random);
            // Gives the 324 grid footprints the heights 1000 to 1323. Being distinct, they
            // identify the buildings in the compared sets.
            const double h = 1000.0 + n++;
            switch (kind(random) % 4) {
                case 0:
                    f2D.push_back({wktOf({{x, y}, {x, y + 10}, {x + 10, y + 10}, {x + 10, y}}), h});
                    break;
                case 1:
                    f2D.push_back({wktOf({{x + 1, y + 1}, {x + 1, y + 9}, {x + 9, y + 1}}), h});
                    break;
                case 2:  // rotated square
                    f2D.push_back({wktOf({{x + 5, y - 2}, {x - 2, y + 5}, {x + 5, y + 12}, {x + 12, y + 5}}), h});
                    break;
                default:
                    // With both offsets 0 this square meets the cell's box in the single corner (x
                    // + 10, y + 10).
                    f2D.push_back({wktOf({{x + 10, y + 10}, {x + 10, y + 20}, {x + 20, y + 20}, {x + 20, y + 10}}), h});
                    break;
            }
        }
    }
    // Would be dropped if a 3D feature without geometry were taken to have an envelope at the
    // origin.
    f2D.push_back({box(-5, -5, 5, 5), 5000.0});          // around the origin
    f2D.push_back({box(995, 995, 1005, 1005), 5002.0});  // rectangles and a triangle at the odd shapes
    f2D.push_back({box(999, 1002, 1001, 1004), 5003.0});
    f2D.push_back({box(995, 995, 1005, 1015), 5008.0});  // holds the short ring's envelope whole
    f2D.push_back({wktOf({{998, 998}, {998, 1012}, {1002, 998}}), 5004.0});
    f2D.push_back({box(1024, 1004, 1026, 1006), 5005.0});
    f2D.push_back({box(1026, 1001, 1028, 1003), 5006.0});
    f2D.push_back({wktOf({{1021, 1002}, {1021, 1008}, {1023, 1005}}), 5007.0});
    f2D.push_back({"", 5001.0});
}

TEST(Combine3D2D, OverlapDecisionIsTheSpatialFilters)
{
    GDALAllRegister();
    struct Row {
        const char* driver;
        const char* extension;
        // wkbPolygon25D has its top bit set and lies above the range of int, so the braces below
        // need a cast for it. wkbUnknown is 0 and fits.
        int geometryType3D;
    };
    const std::vector<Row> rows = {
        {"ESRI Shapefile", ".shp", static_cast<int>(wkbPolygon25D)},
        {"GeoJSON", ".geojson", wkbUnknown},
        {"GPKG", ".gpkg", wkbUnknown},
        {"FlatGeobuf", ".fgb", wkbUnknown},  // filtered by the driver itself
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.driver);
        TempDir dir;
        const bool shapefile = std::string(row.driver) == "ESRI Shapefile";
        std::vector<VectorFeature> f3D;
        std::vector<VectorFeature> f2D;
        overlapFixtures(shapefile, f3D, f2D);
        VectorFixture fixture3D;
        fixture3D.driver = row.driver;
        fixture3D.geometryType = row.geometryType3D;
        fixture3D.features = f3D;
        const std::string src3D = dir.file(std::string("3d") + row.extension);
        writeVector(src3D, fixture3D);
        VectorFixture fixture2D;
        fixture2D.driver = "GeoJSON";
        fixture2D.geometryType = wkbUnknown;
        fixture2D.features = f2D;
        const std::string src2D = dir.file("2d.geojson");
        writeVector(src2D, fixture2D);

        const std::multiset<double> expected = keptByPlainFilter(src3D, src2D);

        // Calls the function in this process, with the fields set directly instead of read from a
        // template, so only its own output is captured.
        DataSetClass run;
        run.SRC_FILE_3D = src3D;
        run.SRC_FILE_2D = src2D;
        run.HEIGHT_FIELD_NAME_3D = "HEIGHT";
        run.HEIGHT_FIELD_NAME_2D = "HEIGHT";
        run.OUTPUT_HEIGHT_FIELD_NAME = "HEIGHT";
        run.OUTPUT_FILE = dir.file("out.shp");
        run.OUTPUT_LAYER = "out";
        const std::string out = testsupport::captureStdout([&]() { run.combine3D2D(); });

        std::multiset<double> kept;
        for (const Building& b : readOutput(run.OUTPUT_FILE).buildings) {
            // Drops the 3D buildings, which were written with -1.0.
            if (b.height >= 1000.0) {
                kept.insert(b.height);
            }
        }
        EXPECT_EQ(kept, expected);
        // The grid gives 324 footprints and the extra ones 9, so 332 have a geometry. All of those
        // are plain polygons, hence used and discarded must add up to 332.
        const size_t buildings2D = f2D.size() - 1;  // one has no geometry
        EXPECT_EQ(out, "NUM 2D POLYGONS USED: " + std::to_string(expected.size()) +
                           "\nNUM 2D POLYGONS DISCARDED: " + std::to_string(buildings2D - expected.size()) + "\n");
        // Both outcomes occur often enough for the comparison to mean something.
        EXPECT_GT(expected.size(), 40u);
        EXPECT_GT(buildings2D - expected.size(), 40u);
    }
}

}  // namespace
