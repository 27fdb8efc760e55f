// End-to-end tests of the combine3D2D processing function: counters, the written buildings in
// order with their heights, refusals and failures, and the overlap decision compared with a
// plain spatial-filter read of the 3D layer.
#include <gtest/gtest.h>

#include "support/GdalHelpers.h"
#include "template/data_set.h"
#include "testlib/test_support.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <sched.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using testsupport::expectSameLines;
using testsupport::fileExists;
using testsupport::isEpsg;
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

// Both members are compared exactly, with no tolerance. The test heights that go through this
// comparison, such as 11.25 and 5.75, have exact binary values, and the WKT must match character
// by character, so ring direction and start point count too.
struct Building {
    std::string wkt;
    double height;
    bool operator==(const Building& o) const { return wkt == o.wkt && height == o.height; }
};

// GoogleTest picks this up through argument lookup, so a failed comparison of building lists
// prints WKT and height instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Building& b)
{
    return os << b.wkt << " @ " << b.height;
}

// What a test needs of a written layer, held apart from the dataset so that it stays valid after
// the file is closed. The entries of buildings and envelopes with the same index belong to the
// same feature.
struct Output {
    // Tells a file that could not be opened from a layer that opened but holds no features; both
    // leave the lists empty.
    bool opened = false;
    std::vector<std::string> fieldNames;
    std::unique_ptr<OGRSpatialReference> srs;  // null when the layer has none
    OGRwkbGeometryType layerType = wkbUnknown;
    std::vector<Building> buildings;
    std::vector<OGREnvelope> envelopes;  // of the buildings, in the same order
};

// Reads the first layer of the file into plain values, in the layer's own reading order, which the
// tests compare as the order of writing. Field 0 is taken as the height, whatever its name, so the
// layer needs at least one field.
Output readOutput(const std::string& path)
{
    // The test process opens the file itself, and GDALDataset::Open finds no format until the
    // drivers are registered. Calling it again for later reads does no harm.
    GDALAllRegister();
    Output out;
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
    if (!ds) {
        return out;
    }
    out.opened = true;
    OGRLayer* layer = ds->GetLayer(0);
    out.layerType = layer->GetGeomType();
    if (const OGRSpatialReference* srs = layer->GetSpatialRef()) {
        // The layer's reference belongs to the dataset, which closes when this function returns;
        // the clone outlives it.
        out.srs.reset(srs->Clone());
    }
    for (int i = 0; i < layer->GetLayerDefn()->GetFieldCount(); ++i) {
        out.fieldNames.push_back(layer->GetLayerDefn()->GetFieldDefn(i)->GetNameRef());
    }
    for (auto& feature : *layer) {
        const OGRGeometry* geometry = feature->GetGeometryRef();
        // A feature without geometry is still recorded, with an empty WKT and a default envelope,
        // so that the two lists keep the same length and a stray empty feature shows up in the
        // comparison.
        out.buildings.push_back({geometry != nullptr ? geometry->exportToWkt() : "", feature->GetFieldAsDouble(0)});
        OGREnvelope envelope;
        if (geometry != nullptr) {
            geometry->getEnvelope(&envelope);
        }
        out.envelopes.push_back(envelope);
    }
    return out;
}

// Writes an open list of corners as a closed WKT ring. The list must hold at least one point,
// since positions are taken modulo its size.
std::string wktOf(const std::vector<std::pair<double, double>>& ring, const char* prefix = "POLYGON")
{
    std::ostringstream s;
    // 17 significant digits bring a double back unchanged when the text is parsed, which
    // transformed degree coordinates need.
    s.precision(17);
    s << prefix << " ((";
    // Runs one step past the end so that the first corner is repeated: four corners give five
    // points, the fifth being ring[4 % 4], that is ring[0].
    for (size_t i = 0; i <= ring.size(); ++i) {
        const auto& p = ring[i % ring.size()];
        s << (i == 0 ? "" : ",") << p.first << " " << p.second;
    }
    s << "))";
    return s.str();
}

// Outer rings clockwise, as the shapefile writes them, so the WKT reads back unchanged.
std::string box(double x0, double y0, double x1, double y1)
{
    // Uses the stream's default of six significant digits, so coordinates must fit in them.
    // 5000020 becomes 5.00002e+06 and still reads back exactly, but 5000025 would lose its last
    // digit. Small whole numbers print just as OGR exports them, which lets box() serve as the
    // expected WKT as well.
    auto n = [](double v) {
        std::ostringstream s;
        s << v;
        return s.str();
    };
    const std::string a = n(x0) + " " + n(y0);
    return "POLYGON ((" + a + "," + n(x0) + " " + n(y1) + "," + n(x1) + " " + n(y1) + "," + n(x1) + " " + n(y0) + "," +
           a + "))";
}

// Features that are not written still take part in the overlap decision: the Z polygon discards
// the 2D building of height 3.0 and the line discards the one of height 7.0. The heights differ
// from one another, so a failure shows which feature went astray.
const std::vector<VectorFeature> features3D = {
    {box(0, 0, 10, 10), 11.25},                                    // written
    {"POLYGON Z ((20 0 5,20 10 5,30 10 5,30 0 5,20 0 5))", 12.0},  // Z: not written
    {"MULTIPOLYGON (((40 0,40 10,50 10,50 0,40 0)))", 13.0},       // its member is written
    {"", 14.0},                                                    // no geometry
    {box(60, 0, 70, 10), 15.5},                                    // written
    {"LINESTRING (80 0,90 10)", 16.0},                             // not written
};

// The ten features give the counters used below: 3 used (5.75, 6.0, 8.0), 5 discarded (1.0, 2.0,
// 3.0, 4.0, 7.0) and 2 that appear in neither count (9.0, 10.0). The triangle of height 8.0 has
// its long side on x + y = 21, while the nearest 3D corner (10,10) has the sum 20, so only the
// envelopes overlap.
const std::vector<VectorFeature> features2D = {
    {box(5, 5, 15, 15), 1.0},                                             // overlaps a 3D building
    {box(70, 0, 75, 10), 2.0},                                            // touches one along an edge
    {box(22, 2, 28, 8), 3.0},                                             // inside the Z polygon
    {box(42, 2, 48, 8), 4.0},                                             // inside the multipolygon
    {box(0, 20, 10, 30), 5.75},                                           // away from everything: kept
    {"MULTIPOLYGON (((100 100,100 110,110 110,110 100,100 100)))", 6.0},  // its member is kept
    {box(84, 2, 88, 8), 7.0},                                             // crossed by the line
    {"POLYGON ((9 12,12 12,12 9,9 12))", 8.0},                            // envelope meets, shape does not: kept
    {"", 9.0},                                                            // no geometry: skipped
    {"POLYGON Z ((200 0 1,200 10 1,210 10 1,210 0 1,200 0 1))", 10.0},    // Z: skipped
};

std::string writeGeoJson(const std::string& path, const std::vector<VectorFeature>& features,
                         const std::string& heightField = "HEIGHT")
{
    VectorFixture fixture;
    fixture.driver = "GeoJSON";
    // Leaves the layer's geometry type open, because the feature lists mix polygons,
    // multipolygons, lines and missing geometries.
    fixture.geometryType = wkbUnknown;
    fixture.heightField = heightField;
    fixture.features = features;
    writeVector(path, fixture);
    return path;
}

// The order of the entries matters: a test below replaces the 2D height field by its position,
// index 4. The 3D height field is fixed at HEIGHT, so a 3D fixture has to use that name.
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

// The rows share one 3D source and vary the 2D source and the field names. What is expected of
// each output is the same three 3D buildings followed by the row's own 2D ones, so both content
// and order are checked.
TEST(Combine3D2D, WritesThe3DBuildingsThenTheKept2DOnes)
{
    TempDir dir;
    const std::string src3D = writeGeoJson(dir.file("3d.geojson"), features3D);
    const std::string src2D = writeGeoJson(dir.file("2d.geojson"), features2D);
    const std::string src2DNoHeight = writeGeoJson(dir.file("2d_plain.geojson"), features2D, "");
    // An empty GeoJSON layer keeps no fields, an empty shapefile does.
    const std::string empty2D = dir.file("2d_empty.shp");
    writeVector(empty2D, VectorFixture());
    const std::vector<Building> written3D = {
        {box(0, 0, 10, 10), 11.25}, {box(40, 0, 50, 10), 13.0}, {box(60, 0, 70, 10), 15.5}};
    // The only member of a 2D multipolygon, expected back as a plain polygon with the height of
    // the feature it came from.
    const Building member2D = {box(100, 100, 110, 110), 6.0};

    struct Row {
        const char* name;
        std::string src2D;
        std::string height2D;
        std::string outputField;
        std::vector<std::string> counters;
        std::vector<Building> kept2D;
        // The field name as read back from the table. A dBASE table keeps ten characters of a
        // name, so BUILDING_HEIGHT comes back as BUILDING_H.
        std::string storedField;
    };
    // In the row without a 2D height field the same three buildings are kept and the counters do
    // not change, but their heights are expected as 0.0: a missing height has no influence on the
    // overlap decision.
    const std::vector<Row> rows = {
        {"mixed layers",
         src2D,
         "HEIGHT",
         "HEIGHT",
         {"NUM 2D POLYGONS USED: 3", "NUM 2D POLYGONS DISCARDED: 5"},
         {{box(0, 20, 10, 30), 5.75}, member2D, {"POLYGON ((9 12,12 12,12 9,9 12))", 8.0}},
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
         {"NUM 2D POLYGONS USED: 3", "NUM 2D POLYGONS DISCARDED: 5"},
         {{box(0, 20, 10, 30), 0.0}, {member2D.wkt, 0.0}, {"POLYGON ((9 12,12 12,12 9,9 12))", 0.0}},
         "HEIGHT"},
        {"output field name longer than the table keeps",
         src2D,
         "HEIGHT",
         "BUILDING_HEIGHT",
         {"NUM 2D POLYGONS USED: 3", "NUM 2D POLYGONS DISCARDED: 5"},
         {{box(0, 20, 10, 30), 5.75}, member2D, {"POLYGON ((9 12,12 12,12 9,9 12))", 8.0}},
         "BUILDING_H"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string output = dir.file("out" + std::to_string(n) + ".shp");
        const Params params = combineParams(src3D, row.src2D, output, row.height2D, row.outputField);
        // The number is advanced here, after the output name has used it, so out0.shp goes with
        // t0.templ and no row meets files of an earlier one.
        const std::string templ = writeTemplate(dir.file("t" + std::to_string(n++) + ".templ"), params);
        const auto result = runBldprep({"-templ", templ}, dir.path());
        // The tool ends with status 1 after a good run as well as after a refused one, as the
        // other tests show. The status therefore cannot tell them apart; the printed lines and the
        // output must.
        EXPECT_EQ(result.status, 1);
        expectSameLines(runOutput(templ, params, row.counters), maskedLines(result.out));

        const Output out = readOutput(output);
        // Stops the test here, because the checks below would otherwise compare the defaults of an
        // unopened Output and hide the real cause.
        ASSERT_TRUE(out.opened);
        EXPECT_EQ(out.layerType, wkbPolygon);
        EXPECT_TRUE(isEpsg(out.srs.get(), 32631));  // both sources are in UTM zone 31N
        // Comparing the whole list also shows that the height is the one and only field of the
        // output.
        EXPECT_EQ(out.fieldNames, std::vector<std::string>{row.storedField});
        std::vector<Building> expected = written3D;
        expected.insert(expected.end(), row.kept2D.begin(), row.kept2D.end());
        EXPECT_EQ(out.buildings, expected);
    }
}

// Each row sets up one refusal and expects its message in the output. Rows aimed at a free path
// check that nothing was created; rows aimed at an input are settled after the loop by looking at
// the inputs themselves.
TEST(Combine3D2D, InputErrorsStopBeforeTheOutputExists)
{
    TempDir dir;
    const std::string src3D = writeGeoJson(dir.file("3d.geojson"), features3D);
    const std::string src2D = writeGeoJson(dir.file("2d.geojson"), features2D);
    // Kept as bytes, so that even a rewrite with the same features would be noticed.
    const std::string original2D = testsupport::readFile(src2D);
    VectorFixture shp;
    shp.features = {{box(0, 0, 1, 1), 1.0}};
    // The shapefile brings its companion files along, in.dbf among them. One row names that table
    // as the output, so the refusal has to cover the companions of an input and not just the path
    // given in the template.
    writeVector(dir.file("in.shp"), shp);

    struct Row {
        const char* name;
        Params params;
        std::string output;  // must not be created (or must stay as it was)
        std::string expected;
    };
    Params missingField = combineParams(src3D, src2D, dir.file("a.shp"));
    // Entry 4 of combineParams is the 2D height field. No fixture here has a field HGT, so the
    // source opens but the lookup of the field fails.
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
        // An empty name marks the rows whose output path is an existing input; for those the
        // absence of the file would be the wrong thing to ask.
        if (!row.output.empty()) {
            EXPECT_FALSE(fileExists(row.output));
        }
    }
    EXPECT_EQ(testsupport::readFile(src2D), original2D);
    // Reads the geometry and the height together. The height lives in in.dbf, so a table replaced
    // by the last row would show here even if in.shp were untouched.
    EXPECT_EQ(readOutput(dir.file("in.shp")).buildings, (std::vector<Building>{{box(0, 0, 1, 1), 1.0}}));
}

TEST(Combine3D2D, OutputThatCannotBeCreatedEndsTheRun)
{
    TempDir dir;
    const std::string src3D = writeGeoJson(dir.file("3d.geojson"), features3D);
    const std::string src2D = writeGeoJson(dir.file("2d.geojson"), features2D);
    // The folder "missing" does not exist in the fresh temporary directory, so nothing can be
    // created beneath it.
    const Params params = combineParams(src3D, src2D, dir.file("missing/dir"));
    const std::string templ = writeTemplate(dir.file("t.templ"), params);
    const auto result = runBldprep({"-templ", templ}, dir.path());
    EXPECT_EQ(result.status, 1);
    // The last argument is false because this run ends at the failure and the closing lines are
    // not expected. The refusals of the previous test do expect them.
    expectSameLines(runOutput(templ, params, {"Creation of output file failed."}, false), maskedLines(result.out));
}

// Without the shapefile driver the run ends when the output is to be created, without the
// closing lines.
TEST(Combine3D2D, MissingShapefileDriverEndsTheRun)
{
    TempDir dir;
    // Both sources are GeoJSON, so that taking the shapefile driver away affects the output and
    // not the reading of the inputs.
    const std::string src3D = writeGeoJson(dir.file("3d.geojson"), features3D);
    const std::string src2D = writeGeoJson(dir.file("2d.geojson"), features2D);
    const Params params = combineParams(src3D, src2D, dir.file("out.shp"));
    const std::string templ = writeTemplate(dir.file("t.templ"), params);
    testsupport::RunResult result;
    {
        // The guard lives for this block only and so covers just the run; the result is declared
        // outside to be checked after it.
        const testsupport::WithoutShapefileDriver noDriver;
        result = runBldprep({"-templ", templ}, dir.path());
    }
    EXPECT_EQ(result.status, 1);
    expectSameLines(runOutput(templ, params, {"ESRI Shapefile driver not available."}, false), maskedLines(result.out));
    EXPECT_FALSE(fileExists(dir.file("out.shp")));
}

TEST(Combine3D2D, BundledExample)
{
    TempDir dir;
    // copy_file does not create parent folders, so the data folder has to exist before the two
    // sources are copied into it.
    std::filesystem::create_directory(dir.file("data"));
    for (const char* name : {"combine.templ", "data/buildings_3d.geojson", "data/buildings_2d.geojson"}) {
        std::filesystem::copy_file(testsupport::sourceDir() + "/examples/" + name, dir.file(name));
    }
    std::filesystem::create_directory(dir.file("out"));
    // The template is named relative to the working directory, and the copied folder layout
    // matches that of the examples. The run therefore has to start in the temporary directory, and
    // its output lands there rather than in the source tree.
    const auto result = runBldprep({"-templ", "combine.templ"}, dir.path());
    EXPECT_EQ(result.status, 1);
    const auto lines = maskedLines(result.out);
    // Guards the iterator arithmetic below: with fewer than four lines, end() - 4 would point
    // before the beginning.
    ASSERT_GE(lines.size(), 4u);
    // Takes the fourth and third lines from the end. The last two are the closing lines of the
    // run, which are left out here.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end() - 2),
              (std::vector<std::string>{"NUM 2D POLYGONS USED: 3", "NUM 2D POLYGONS DISCARDED: 3"}));
    const Output out = readOutput(dir.file("out/combined.shp"));
    std::vector<double> heights;
    for (const Building& b : out.buildings) {
        heights.push_back(b.height);
    }
    // Seven heights in writing order, 3D buildings first. With three 2D polygons reported as used,
    // the last three (7.5, 3.2, 8.75) are the 2D ones and the four before them come from the 3D
    // source.
    EXPECT_EQ(heights, (std::vector<double>{18.6, 42.25, 12.8, 9.5, 7.5, 3.2, 8.75}));
}

// Each member of a multipolygon is a building with the feature's height, in both sources:
// 3D members are all written, in order; each 2D member is tested alone and counted.
TEST(Combine3D2D, MultipolygonMembersAreBuildingsInBothSources)
{
    TempDir dir;
    const std::string src3D = writeGeoJson(
        dir.file("3d.geojson"),
        {{"MULTIPOLYGON (((0 0,0 10,10 10,10 0,0 0)),((20 0,20 10,30 10,30 0,20 0)),((40 0,40 10,50 10,50 0,40 0)))",
          20.0},
         {box(100, 0, 110, 10), 25.0}});
    const std::string src2D = writeGeoJson(
        dir.file("2d.geojson"),
        {
            {box(22, 2, 28, 8), 1.0},  // inside the second member
            {"MULTIPOLYGON (((42 2,42 8,48 8,48 2,42 2)),((60 0,60 10,70 10,70 0,60 0)))", 2.0},       // inside, free
            {"MULTIPOLYGON (((0 50,0 60,10 60,10 50,0 50)),((20 50,20 60,30 60,30 50,20 50)))", 3.0},  // both free
            {box(12, 2, 18, 8), 4.0},  // between two members, inside the multipolygon's envelope: free
        });
    const std::string output = dir.file("out.shp");
    const Params params = combineParams(src3D, src2D, output);
    const std::string templ = writeTemplate(dir.file("t.templ"), params);
    const auto result = runBldprep({"-templ", templ}, dir.path());
    // The counters count members and not features: the four 2D features hold six polygons. The
    // first is discarded, the second feature gives one discarded and one used, the third two used
    // and the last one used, which makes 4 and 2.
    expectSameLines(runOutput(templ, params, {"NUM 2D POLYGONS USED: 4", "NUM 2D POLYGONS DISCARDED: 2"}),
                    maskedLines(result.out));
    EXPECT_EQ(readOutput(output).buildings, (std::vector<Building>{{box(0, 0, 10, 10), 20.0},
                                                                   {box(20, 0, 30, 10), 20.0},
                                                                   {box(40, 0, 50, 10), 20.0},
                                                                   {box(100, 0, 110, 10), 25.0},
                                                                   {box(60, 0, 70, 10), 2.0},
                                                                   {box(0, 50, 10, 60), 3.0},
                                                                   {box(20, 50, 30, 60), 3.0},
                                                                   {box(12, 2, 18, 8), 4.0}}));
}

// ---- Coordinate systems of the two sources ----

// The ring of the UTM zone 31N box in WGS84 degrees, corner by corner.
std::string wgs84Box(double x0, double y0, double x1, double y1)
{
    OGRSpatialReference utm;
    OGRSpatialReference wgs84;
    utm.importFromEPSG(32631);
    wgs84.importFromEPSG(4326);
    // Since GDAL 3, EPSG:4326 by default has latitude as its first axis. The traditional order
    // puts x or longitude first on both sides, which is what WKT in a file and the pairs below
    // hold; without it the degrees would come out swapped.
    utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation, GdalHelpers::TransformDeleter> toWgs84(
        OGRCreateCoordinateTransformation(&utm, &wgs84));
    std::vector<std::pair<double, double>> ring = {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
    // Each corner is transformed in place, and the sides become straight lines between the new
    // corners. The result is in general not an upright box in degrees, so it has to be written
    // corner by corner. An easting of 500000 lies on the zone's central meridian, 3 degrees east.
    for (auto& p : ring) {
        EXPECT_TRUE(toWgs84->Transform(1, &p.first, &p.second));
    }
    // wktOf keeps 17 digits. The six of box() would move a corner by metres, far beyond the
    // tolerance of the test that uses this ring.
    return wktOf(ring);
}

// An epsg of 0 stands for a source without a coordinate system in the tests below.
std::string writeShapefile(const std::string& path, const std::vector<VectorFeature>& features, int epsg)
{
    VectorFixture fixture;
    fixture.epsg = epsg;
    fixture.features = features;
    writeVector(path, fixture);
    return path;
}

TEST(Combine3D2D, CoordinateSystemsOfTheSources)
{
    // A 3D building in UTM metres; one 2D building inside it, one 900 m east of it.
    const std::vector<VectorFeature> utm3D = {{box(500000, 5000000, 500100, 5000100), 30.0}};
    const std::vector<VectorFeature> utm2D = {{box(500020, 5000020, 500080, 5000080), 5.0},
                                              {box(501000, 5000000, 501050, 5000050), 6.0}};
    // The same two buildings as in the metre list, given in degrees. If they were not transformed,
    // coordinates near (3, 45) would meet no 3D building and both would be counted as used instead
    // of one.
    const std::vector<VectorFeature> degrees2D = {{wgs84Box(500020, 5000020, 500080, 5000080), 5.0},
                                                  {wgs84Box(501000, 5000000, 501050, 5000050), 6.0}};
    struct Row {
        const char* name;
        int epsg3D;
        int epsg2D;
        std::vector<VectorFeature> features2D;
        // The output is expected in the 3D source's system, or in the 2D source's where the 3D one
        // has none; 0 means that the output has none either. Where one side lacks a system, its
        // coordinates are taken to be in the other's, which is why those rows use the metre list.
        int outputEpsg;
    };
    const std::vector<Row> rows = {
        {"3D in UTM metres, 2D in WGS84 degrees: the 2D buildings are transformed", 32631, 4326, degrees2D, 32631},
        {"both in the same system", 32631, 32631, utm2D, 32631},
        {"only the 3D source has a system", 32631, 0, utm2D, 32631},
        {"only the 2D source has a system", 0, 32631, utm2D, 32631},
        {"neither has a system", 0, 0, utm2D, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new directory for each row, so that the fixed file names can be used again without
        // leftovers such as the .prj of an earlier row.
        TempDir dir;
        const std::string src3D = writeShapefile(dir.file("3d.shp"), utm3D, row.epsg3D);
        const std::string src2D = writeShapefile(dir.file("2d.shp"), row.features2D, row.epsg2D);
        const std::string output = dir.file("out.gpkg");
        const Params params = combineParams(src3D, src2D, output);
        const std::string templ = writeTemplate(dir.file("t.templ"), params);
        const auto result = runBldprep({"-templ", templ}, dir.path());
        expectSameLines(runOutput(templ, params, {"NUM 2D POLYGONS USED: 1", "NUM 2D POLYGONS DISCARDED: 1"}),
                        maskedLines(result.out));
        const Output out = readOutput(output);
        EXPECT_TRUE(isEpsg(out.srs.get(), row.outputEpsg));
        // The checks below index element 1, so a wrong count has to end the test before that.
        ASSERT_EQ(out.envelopes.size(), 2u);
        // The kept 2D building in the 3D source's metres, to well within a millimetre.
        const OGREnvelope& kept = out.envelopes[1];
        EXPECT_NEAR(kept.MinX, 501000, 1e-3);
        EXPECT_NEAR(kept.MinY, 5000000, 1e-3);
        EXPECT_NEAR(kept.MaxX, 501050, 1e-3);
        EXPECT_NEAR(kept.MaxY, 5000050, 1e-3);
        // The height tells that the building kept is the eastern one; the one inside the 3D
        // footprint has 5.0.
        EXPECT_EQ(out.buildings[1].height, 6.0);
    }
}

TEST(Combine3D2D, TransformationFailuresAreErrors)
{
    TempDir dir;
    const std::string src3D =
        writeShapefile(dir.file("3d.shp"), {{box(500000, 5000000, 500100, 5000100), 30.0}}, 32631);
    // The second building lies beyond the pole: no UTM position exists for it.
    const std::string src2D = writeShapefile(
        dir.file("2d.shp"),
        {{wgs84Box(501000, 5000000, 501050, 5000050), 6.0}, {"POLYGON ((3 95,3 96,4 96,4 95,3 95))", 7.0}}, 4326);
    // A site grid of its own, which no transformation relates to WGS84.
    const std::string local3D = writeShapefile(dir.file("local.shp"), {{box(0, 0, 10, 10), 30.0}}, 0);
    // GDAL takes a shapefile's coordinate system from the .prj beside it. The layer was written
    // without one, so this file alone gives it a system, and it has to be in place before the run
    // opens the source.
    testsupport::writeFile(dir.file("local.prj"), "LOCAL_CS[\"site grid\",UNIT[\"metre\",1]]");

    struct Row {
        const char* name;
        std::string src3D;
        std::string output;
        // A shapefile consists of several files, so a clean-up that removed just the path named in
        // OUTPUT_FILE would leave some behind. A GeoPackage or FlatGeobuf is a single file.
        std::vector<std::string> outputFiles;  // none of them may be left
        std::string message;
    };
    // Shapefile features are numbered from 0, so feature 1 is the second building. The first one
    // transforms well, so the failure comes after a good building and not at the very start.
    const std::string notTransformed = "ERROR: feature 1 of SRC_FILE_2D " + src2D +
                                       " cannot be transformed into the coordinate system of SRC_FILE_3D " + src3D;
    const std::vector<Row> rows = {
        {"a 2D building that cannot be transformed, into a shapefile",
         src3D,
         dir.file("out.shp"),
         {dir.file("out.shp"), dir.file("out.shx"), dir.file("out.dbf"), dir.file("out.prj")},
         notTransformed},
        {"a 2D building that cannot be transformed, into a GeoPackage",
         src3D,
         dir.file("out.gpkg"),
         {dir.file("out.gpkg")},
         notTransformed},
        {"no transformation between the two systems",
         local3D,
         dir.file("out.fgb"),
         {dir.file("out.fgb")},
         "ERROR: no coordinate transformation from the coordinate system of SRC_FILE_2D " + src2D +
             " into that of SRC_FILE_3D " + local3D + " can be made"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Params params = combineParams(row.src3D, src2D, row.output);
        const std::string templ = writeTemplate(dir.file("t" + std::to_string(n++) + ".templ"), params);
        const auto result = runBldprep({"-templ", templ}, dir.path());
        EXPECT_EQ(result.status, 1);
        expectSameLines(runOutput(templ, params, {row.message}), maskedLines(result.out));
        for (const std::string& file : row.outputFiles) {
            EXPECT_FALSE(fileExists(file)) << file;
        }
    }
}

// ---- Output formats ----

TEST(Combine3D2D, OutputFormatByExtension)
{
    TempDir dir;
    const std::string src3D = writeGeoJson(dir.file("3d.geojson"), features3D);
    const std::string src2D = writeGeoJson(dir.file("2d.geojson"), features2D);
    struct Row {
        const char* file;
        const char* driver;
        // A shapefile layer is named after its file, "out" or "OUT", and ignores OUTPUT_LAYER; the
        // other two formats carry the requested name "combined".
        const char* layer;
        const char* field;
    };
    // The extension alone chooses the format, and the mixed spellings check that its case does not
    // matter. The long field name is cut to ten characters in the shapefile rows and survives
    // whole in the others.
    const std::vector<Row> rows = {
        {"out.shp", "ESRI Shapefile", "out", "BUILDING_H"},
        {"OUT.SHP", "ESRI Shapefile", "OUT", "BUILDING_H"},
        {"out.gpkg", "GPKG", "combined", "BUILDING_HEIGHT"},
        {"OUT.GPKG", "GPKG", "combined", "BUILDING_HEIGHT"},
        {"out.fgb", "FlatGeobuf", "combined", "BUILDING_HEIGHT"},
        {"out.FgB", "FlatGeobuf", "combined", "BUILDING_HEIGHT"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const std::string output = dir.file(row.file);
        const Params params = combineParams(src3D, src2D, output, "HEIGHT", "BUILDING_HEIGHT");
        const std::string templ = writeTemplate(dir.file("t.templ"), params);
        const auto result = runBldprep({"-templ", templ}, dir.path());
        expectSameLines(runOutput(templ, params, {"NUM 2D POLYGONS USED: 3", "NUM 2D POLYGONS DISCARDED: 5"}),
                        maskedLines(result.out));
        testsupport::expectOutputLayer(output, row.driver, row.layer, row.field, 32631);
        // The same list is expected of each format, order included, so a format that rearranged or
        // dropped buildings would fail here.
        EXPECT_EQ(readOutput(output).buildings, (std::vector<Building>{{box(0, 0, 10, 10), 11.25},
                                                                       {box(40, 0, 50, 10), 13.0},
                                                                       {box(60, 0, 70, 10), 15.5},
                                                                       {box(0, 20, 10, 30), 5.75},
                                                                       {box(100, 100, 110, 110), 6.0},
                                                                       {"POLYGON ((9 12,12 12,12 9,9 12))", 8.0}}));
    }
}

TEST(Combine3D2D, NoFormatWritesOverAnInput)
{
    TempDir dir;
    VectorFixture gpkg;
    gpkg.driver = "GPKG";
    gpkg.features = {{box(0, 0, 10, 10), 1.0}};
    writeVector(dir.file("in.gpkg"), gpkg);
    // A copy of the GeoPackage fixture, so both inputs hold the same feature and differ in format
    // alone.
    VectorFixture fgb = gpkg;
    fgb.driver = "FlatGeobuf";
    writeVector(dir.file("in.fgb"), fgb);
    // Named as the scratch file that a FlatGeobuf output out.fgb is first written to.
    writeGeoJson(dir.file("out_temp.fgb"), {{box(0, 20, 10, 30), 2.0}});
    const std::string geojson = writeGeoJson(dir.file("in.geojson"), {{box(0, 40, 10, 50), 3.0}});
    // The bytes of the four inputs before the first run. They are compared again after every row,
    // so damage is reported under the row that caused it, even when it hits a file which that row
    // does not name.
    std::map<std::string, std::string> before;
    for (const char* name : {"in.gpkg", "in.fgb", "out_temp.fgb", "in.geojson"}) {
        before[name] = testsupport::readFile(dir.file(name));
    }

    struct Row {
        const char* name;
        std::string src3D;
        std::string src2D;
        std::string output;
        // It can differ from the output path as text: "./in.fgb" has to be recognised as in.fgb,
        // and out.fgb is refused because of out_temp.fgb. In the directory row both sources lie in
        // the output folder, and the 3D one is expected in the message.
        std::string input;  // the one named in the message
    };
    const std::vector<Row> rows = {
        {"GeoPackage output over the 3D GeoPackage (a layer added to it as well)", dir.file("in.gpkg"), geojson,
         dir.file("in.gpkg"), dir.file("in.gpkg")},
        {"FlatGeobuf output over the 2D FlatGeobuf", geojson, dir.file("in.fgb"), dir.file("./in.fgb"),
         dir.file("in.fgb")},
        {"FlatGeobuf output whose scratch file is an input", geojson, dir.file("out_temp.fgb"), dir.file("out.fgb"),
         dir.file("out_temp.fgb")},
        {"shapefile directory output holding an input", geojson, dir.file("in.gpkg"), dir.path(), geojson},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Params params = combineParams(row.src3D, row.src2D, row.output);
        const std::string templ = writeTemplate(dir.file("t" + std::to_string(n++) + ".templ"), params);
        const auto result = runBldprep({"-templ", templ}, dir.path());
        expectSameLines(runOutput(templ, params,
                                  {"ERROR: OUTPUT_FILE " + row.output + " would overwrite the input " + row.input +
                                   "; choose another output path."}),
                        maskedLines(result.out));
        for (const auto& [name, text] : before) {
            EXPECT_EQ(testsupport::readFile(dir.file(name)), text) << name;
        }
        // The refusal has to come before anything is created, so the row with the scratch file may
        // not leave an out.fgb either.
        EXPECT_FALSE(fileExists(dir.file("out.fgb")));
    }
}

TEST(Combine3D2D, MissingOutputDriverEndsTheRun)
{
    TempDir dir;
    const std::string src3D = writeGeoJson(dir.file("3d.geojson"), features3D);
    const std::string src2D = writeGeoJson(dir.file("2d.geojson"), features2D);
    for (const std::string driver : {"GPKG", "FlatGeobuf"}) {
        SCOPED_TRACE(driver);
        const std::string output = dir.file(driver == "GPKG" ? "out.gpkg" : "out.fgb");
        const Params params = combineParams(src3D, src2D, output);
        const std::string templ = writeTemplate(dir.file("t.templ"), params);
        testsupport::RunResult result;
        {
            // OGR_SKIP names drivers that GDAL leaves out when it registers them. It is set for
            // the run alone; the sources are GeoJSON and stay readable without the skipped driver.
            const testsupport::ScopedEnv skip("OGR_SKIP", driver);
            result = runBldprep({"-templ", templ}, dir.path());
        }
        EXPECT_EQ(result.status, 1);
        expectSameLines(runOutput(templ, params, {driver + " driver not available."}, false), maskedLines(result.out));
        EXPECT_FALSE(fileExists(output));
    }
}

// Sources larger than the tool's smallest GDAL block cache (16 MB), written into a GeoPackage
// in more than one transaction: every building arrives, in order, with its height.
TEST(Combine3D2D, SourcesLargerThanTheBlockCache)
{
    TempDir dir;
    const long long count = 125000;
    // Lays the buildings out in cells of 20 m, 500 to a row, so 125000 of them fill 250 rows.
    // Number 1234 falls in column 234 of row 2, with its corner at (504680, 5000040).
    const long long columns = 500;
    const auto corner = [&](long long i, double& x, double& y) {
        x = 500000.0 + 20.0 * static_cast<double>(i % columns);
        y = 5000000.0 + 20.0 * static_cast<double>(i / columns);
    };
    VectorFixture layout;
    testsupport::writeGeneratedVector(dir.file("3d.shp"), layout, count, [&](long long i, OGRFeature& f) {
        double x = 0.0, y = 0.0;
        corner(i, x, y);
        // The feature takes ownership of the new polygon, so it is not deleted here.
        f.SetGeometryDirectly(testsupport::squarePolygon(x, y, 10.0));
        f.SetField(0, 10.0 + static_cast<double>(i % 40));
    });
    // Even ones reach 5 m into their 3D neighbour, odd ones stand in the gap between the cells.
    testsupport::writeGeneratedVector(dir.file("2d.shp"), layout, count, [&](long long i, OGRFeature& f) {
        double x = 0.0, y = 0.0;
        corner(i, x, y);
        // A 3D square covers 0 to 10 m of its 20 m cell. An even 2D square covers 5 to 13 and
        // overlaps it; an odd one covers 11 to 19 and clears both its own 3D square and the next
        // one, which starts at 20.
        const double shift = i % 2 == 0 ? 5.0 : 11.0;
        f.SetGeometryDirectly(testsupport::squarePolygon(x + shift, y + shift, 8.0));
        f.SetField(0, 3.0 + static_cast<double>(i % 7));
    });
    // 16u << 20 is 16777216 bytes. Should the fixtures ever shrink below that, the test would no
    // longer exercise what it is for, so it stops instead of passing.
    ASSERT_GT(std::filesystem::file_size(dir.file("3d.shp")), 16u << 20);
    ASSERT_GT(std::filesystem::file_size(dir.file("2d.shp")), 16u << 20);

    const std::string output = dir.file("out.gpkg");
    const Params params = combineParams(dir.file("3d.shp"), dir.file("2d.shp"), output);
    const std::string templ = writeTemplate(dir.file("t.templ"), params);
    const auto result = runBldprep({"-templ", templ}, dir.path());
    expectSameLines(runOutput(templ, params, {"NUM 2D POLYGONS USED: 62500", "NUM 2D POLYGONS DISCARDED: 62500"}),
                    maskedLines(result.out));

    const Output out = readOutput(output);
    // All 125000 3D buildings and the odd half of the 2D ones, 187500 in total. The loop below
    // indexes up to that size.
    ASSERT_EQ(out.envelopes.size(), static_cast<size_t>(count + count / 2));
    // Counts the buildings that differ in position or height instead of checking each with its own
    // EXPECT, so that a general failure gives one number and not many thousands of messages. The
    // comparison is exact, as all the values are whole numbers.
    int wrong = 0;
    for (long long i = 0; i < count; ++i) {
        double x = 0.0, y = 0.0;
        corner(i, x, y);
        const size_t at3D = static_cast<size_t>(i);
        wrong += out.envelopes[at3D].MinX != x || out.envelopes[at3D].MinY != y ||
                 out.buildings[at3D].height != 10.0 + static_cast<double>(i % 40);
        if (i % 2 == 1) {
            // The kept 2D buildings are the odd ones in order, behind all the 3D ones: i = 2k + 1
            // is found at count + k, which integer division gives as count + i / 2. Number 7, for
            // example, stands at 125003.
            const size_t at2D = static_cast<size_t>(count + i / 2);
            wrong += out.envelopes[at2D].MinX != x + 11.0 || out.envelopes[at2D].MinY != y + 11.0 ||
                     out.buildings[at2D].height != 3.0 + static_cast<double>(i % 7);
        }
    }
    EXPECT_EQ(wrong, 0);
    testsupport::expectSoundGeoPackageIndex(output);
}

// ---- The overlap decision against OGR's own filtering ----

// Decisions of the plain method: the 3D layer with the 2D polygon as its spatial filter yields
// a feature. Returns the heights of the 2D buildings that it keeps.
std::multiset<double> keptByPlainFilter(const std::string& src3D, const std::string& src2D)
{
    GDALDatasetUniquePtr ds3D(GDALDataset::Open(src3D.c_str(), GDAL_OF_VECTOR));
    GDALDatasetUniquePtr ds2D(GDALDataset::Open(src2D.c_str(), GDAL_OF_VECTOR));
    EXPECT_TRUE(ds3D && ds2D);
    // The heights serve as identities of the 2D buildings, which works because overlapFixtures
    // gives each its own. A multiset also shows a building that was written twice.
    std::multiset<double> kept;
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // so the null datasets are dealt with here.
    if (!ds3D || !ds2D) {
        return kept;
    }
    OGRLayer* layer3D = ds3D->GetLayer(0);
    for (auto& feature : *ds2D->GetLayer(0)) {
        OGRGeometry* geometry = feature->GetGeometryRef();
        // Passes over missing geometries and whatever is not a plain 2D polygon. The tool's
        // counters leave such features out too, apart from multipolygons, and the 2D fixtures
        // contain none of those.
        if (geometry == nullptr || geometry->getGeometryType() != wkbPolygon) {
            continue;
        }
        // Replaces the filter of the previous 2D polygon; reading then restarts at the first
        // feature, so each decision stands on its own.
        layer3D->SetSpatialFilter(geometry);
        layer3D->ResetReading();
        // The temporary owner frees the feature at the end of the condition. One hit is enough, so
        // the rest of the filtered features are not read.
        if (!FeaturePtr(layer3D->GetNextFeature())) {
            kept.insert(feature->GetFieldAsDouble(0));
        }
    }
    return kept;
}

// 3D footprints on a grid of 20 m cells, each of one kind; 2D footprints at offsets that
// touch, cross, cover and miss them, with rotated and triangular shapes.
void overlapFixtures(bool forShapefile, std::vector<VectorFeature>& f3D, std::vector<VectorFeature>& f2D)
{
    // The fixed seed gives the same shapes on every run with a given standard library. The shapes
    // depend on the sequence of draws, so an added or moved draw changes everything after it, and
    // with it how many buildings overlap.
    std::mt19937 random(20261222);
    // Both ends are included. Of the eight values, 0 to 5 have a case of their own below, and 6
    // and 7 fall to the default, a plain box.
    std::uniform_int_distribution<int> kind(0, 7);
    // Multiplied by 5 below, this moves a 2D shape by -15 to +20 m in each direction, in steps
    // that make shared edges and corners with the 3D grid common rather than rare.
    std::uniform_int_distribution<int> offset(-3, 4);
    for (int i = 0; i < 18; ++i) {
        for (int j = 0; j < 18; ++j) {
            const double x = 100.0 + 20.0 * i;  // clear of the origin, where an empty envelope sits
            const double y = 100.0 + 20.0 * j;
            switch (kind(random)) {
                case 0:
                    // Must not discard anything. The height -1.0 marks all the 3D features, so
                    // that the 2D ones, from 1000 upwards, can be picked out of the output.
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
                    // Two triangles in opposite corners of the 10 m square, one within 0 to 4 m
                    // and one within 6 to 10 m. A 2D shape can lie between them, inside the
                    // envelope but clear of both.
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
                    // Leaves the four corners of its envelope free, so a decision made on
                    // envelopes alone would differ from the true one.
                    f3D.push_back(
                        {wktOf({{x + 5, y}, {x, y + 5}, {x + 5, y + 10}, {x + 10, y + 5}}), -1.0});  // diamond
                    break;
                case 5:
                    // A shapefile holds a single kind of shape, so a line cannot go into a polygon
                    // layer; for that format the case falls through and yields a box.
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
    // Shapes that the shapefile fixture goes without. They lie at 1000 and beyond, far from the
    // grid, whose 2D shapes end below 500, so only the extra 2D shapes at the end can meet them.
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
            // Numbers the 324 buildings from 1000 to 1323, well clear of the 5000s given to the
            // extra shapes.
            const double h = 1000.0 + n++;
            switch (kind(random) % 4) {
                case 0:
                    // With an offset of 2 the square starts 10 m into the cell and shares an edge
                    // line with the 3D box on its left and with the next cell's on its right:
                    // contact without common area.
                    f2D.push_back({wktOf({{x, y}, {x, y + 10}, {x + 10, y + 10}, {x + 10, y}}), h});
                    break;
                case 1:
                    // Kept 1 m inside the square, so with no offset it can lie wholly within a 3D
                    // box without touching its boundary.
                    f2D.push_back({wktOf({{x + 1, y + 1}, {x + 1, y + 9}, {x + 9, y + 1}}), h});
                    break;
                case 2:  // rotated square
                    // Reaches 2 m beyond a 10 m footprint on each side but leaves the footprint's
                    // corners uncovered, so the two outlines cross.
                    f2D.push_back({wktOf({{x + 5, y - 2}, {x - 2, y + 5}, {x + 5, y + 12}, {x + 12, y + 5}}), h});
                    break;
                default:
                    // With no offset this square meets a 3D box of the same cell in the single
                    // point (x + 10, y + 10).
                    f2D.push_back({wktOf({{x + 10, y + 10}, {x + 10, y + 20}, {x + 20, y + 20}, {x + 20, y + 10}}), h});
                    break;
            }
        }
    }
    // Would be discarded wrongly if a missing or empty 3D geometry were given an envelope at (0,
    // 0); the grid itself starts at 100.
    f2D.push_back({box(-5, -5, 5, 5), 5000.0});          // around the origin
    f2D.push_back({box(995, 995, 1005, 1005), 5002.0});  // rectangles and a triangle at the odd shapes
    // Crosses the short ring, which runs along x = 1000 from y = 1000 to 1010, in the middle,
    // without holding either of its ends.
    f2D.push_back({box(999, 1002, 1001, 1004), 5003.0});
    f2D.push_back({box(995, 995, 1005, 1015), 5008.0});  // holds the short ring's envelope whole
    f2D.push_back({wktOf({{998, 998}, {998, 1012}, {1002, 998}}), 5004.0});
    // Three probes of the bow tie, whose sides cross at (1025, 1005): this one sits on the
    // crossing, the next cuts the side that passes through (1028, 1002), and the triangle lies
    // wholly inside the left half.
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
        // The shapefile needs one declared type for the whole layer, and 2.5D polygons leave room
        // for the Z shapes; the other formats leave the type open for the mixture.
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
        testsupport::dropUnindexedOfFlatGeobuf(fixture3D);
        const std::string src3D = dir.file(std::string("3d") + row.extension);
        writeVector(src3D, fixture3D);
        VectorFixture fixture2D;
        fixture2D.driver = "GeoJSON";
        fixture2D.geometryType = wkbUnknown;
        fixture2D.features = f2D;
        const std::string src2D = dir.file("2d.geojson");
        writeVector(src2D, fixture2D);

        // The reference is worked out from the same two files that the tool reads, so anything a
        // driver changes on writing affects both sides alike.
        const std::multiset<double> expected = keptByPlainFilter(src3D, src2D);

        // Calls the function directly in this process and not through a template, so the captured
        // text consists of the two counters alone and can be compared whole.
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
            // Drops the 3D buildings, which carry -1.0; the 2D heights start at 1000.
            if (b.height >= 1000.0) {
                kept.insert(b.height);
            }
        }
        EXPECT_EQ(kept, expected);
        // The fixture has 333 entries, 324 from the grid and 9 extra, which leaves 332 that have
        // to appear in one counter or the other.
        const size_t buildings2D = f2D.size() - 1;  // one has no geometry
        EXPECT_EQ(out, "NUM 2D POLYGONS USED: " + std::to_string(expected.size()) +
                           "\nNUM 2D POLYGONS DISCARDED: " + std::to_string(buildings2D - expected.size()) + "\n");
        // Both outcomes occur often enough for the comparison to mean something.
        EXPECT_GT(expected.size(), 40u);
        EXPECT_GT(buildings2D - expected.size(), 40u);
    }
}

}  // namespace

namespace {

// In a trace of strace -f: how many openat calls of the output's folder the run's main thread
// had made up to and with its open of an unnamed file there (the 3D candidates' store), what
// strace's when= counts with the folder as its path; 0 where it opened none.
int storeOpenNumber(const std::string& trace)
{
    // Set from the first line of the trace, since the main thread is the first to make a call.
    // With -f each line starts with the number of the thread that made it.
    std::string mainThread;
    int opens = 0;
    for (const std::string& line : testsupport::splitLines(testsupport::readFile(trace))) {
        const size_t gap = line.find(' ');
        if (gap == std::string::npos) {
            continue;
        }
        const std::string thread = line.substr(0, gap);
        if (mainThread.empty()) {
            mainThread = thread;
        }
        if (thread != mainThread || line.find("openat(", gap) == std::string::npos) {
            continue;  // another thread's, or the end of a call another thread interrupted
        }
        // Counted before the flag is looked at, so the store's own open is included: after two
        // ordinary opens in the folder the result is 3, and when=3 then hits exactly that call.
        ++opens;
        if (line.find("O_TMPFILE") != std::string::npos) {
            return opens;
        }
    }
    return 0;
}

// combine3D2D on all cores where the output's folder takes no unnamed file (O_TMPFILE is
// refused there, as some network file systems do): each reader reads the 3D layer itself.
// A first traced run finds the store's open among the calls on the folder, the second has
// that one refused.
testsupport::WrittenOutput withoutCandidateStore(const TempDir& dir, const std::string& extension)
{
    const std::string strace = testsupport::onPath("strace");
    // The function returns a value, so a fatal ASSERT is not possible here; a missing strace is
    // reported and the run after it fails visibly.
    EXPECT_NE(strace, "") << "strace is needed (make deps)";
    const std::string output = dir.file("nostore." + extension);
    const std::string templ =
        writeTemplate(dir.file("t.templ"), combineParams(dir.file("3d.shp"), dir.file("2d.gpkg"), output));
    const std::string trace = dir.file("open.trace");
    // Runs the tool under strace with optional extra options. The order of the arguments matters:
    // strace takes the first word that is not an option as the program to run, so the injection
    // has to come before it.
    const auto tracedRun = [&](const std::vector<std::string>& inject) {
        std::vector<std::string> args = testsupport::straceOptions(trace);
        // -f follows the reader threads, --seccomp-bpf lets untraced calls run without a stop, and
        // -P limits the trace to calls on the output's folder. Both runs use the same filter, so a
        // call keeps its number from the first to the second.
        args.insert(args.begin(), {"-f", "--seccomp-bpf", "-P", dir.path(), "-e", "trace=openat"});
        args.insert(args.end(), inject.begin(), inject.end());
        args.insert(args.end(), {testsupport::bldprepExe(), "-templ", templ});
        testsupport::RunResult result;
        testsupport::withCpus(1024, [&] { result = testsupport::runProgram(strace, args, dir.path()); });
        // strace passes on the exit status of the program it ran, so the tool's usual 1 is
        // expected here as well.
        EXPECT_EQ(result.status, 1) << result.err;
        return result;
    };
    tracedRun({});
    const int storeOpen = storeOpenNumber(trace);
    EXPECT_GT(storeOpen, 0) << "no candidate store was made on all cores";
    // The first run has written a complete output. Without this removal, a second run that wrote
    // nothing could pass on the strength of the first one's file.
    std::filesystem::remove(output);
    const testsupport::RunResult result =
        tracedRun({"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(storeOpen)});
    // The one call refused was the store's open.
    const std::string traced = testsupport::readFile(trace);
    // The trace line as strace prints it for a refused call. It is looked for together with the
    // O_TMPFILE flag, so a refusal that hit an ordinary open in the folder does not count.
    const std::string refused = "O_TMPFILE, 0600) = -1 EOPNOTSUPP (Operation not supported) (INJECTED)";
    EXPECT_NE(traced.find(refused), std::string::npos) << traced;
    // The first and the last occurrence are at the same place, so exactly one call was refused;
    // the check before has already ruled out that there is none.
    EXPECT_EQ(traced.find("(INJECTED)"), traced.rfind("(INJECTED)")) << traced;
    return testsupport::writtenOutput(result, output);
}

}  // namespace

// The run on one core, on two and on all of them, into each output format, from a 3D source
// larger than the tool's smallest GDAL block cache and a 2D one with a wide gap in its FIDs:
// the same report and the same features in the same
// order with the same bits (for a shapefile and a FlatGeobuf, the same files).
TEST(Combine3D2D, EveryCoreCountWritesWhatOneCoreWrites)
{
    TempDir dir;
    const long long count = 125000;
    const long long columns = 500;
    const auto corner = [&](long long i, double& x, double& y) {
        x = 500000.0 + 20.0 * static_cast<double>(i % columns);
        y = 5000000.0 + 20.0 * static_cast<double>(i / columns);
    };
    VectorFixture layout;  // a polygon shapefile holds multipolygons too
    testsupport::writeGeneratedVector(dir.file("3d.shp"), layout, count, [&](long long i, OGRFeature& f) {
        double x = 0.0, y = 0.0;
        corner(i, x, y);
        // Tested before the multipolygon case and so wins where both apply, as for i = 1014, which
        // is 1009 + 5 and also 13 * 78.
        if (i % 1009 == 5) {
            f.SetGeometryDirectly(nullptr);  // discards nothing
        } else if (i % 13 == 0) {
            // Two 4 m squares in opposite corners of the footprint. Ownership passes from here to
            // the multipolygon and then to the feature, so nothing is deleted in this function.
            auto* multi = new OGRMultiPolygon();
            multi->addGeometryDirectly(testsupport::squarePolygon(x, y, 4.0));
            multi->addGeometryDirectly(testsupport::squarePolygon(x + 6.0, y + 6.0, 4.0));
            f.SetGeometryDirectly(multi);
        } else {
            f.SetGeometryDirectly(testsupport::squarePolygon(x, y, 10.0));
        }
        // Most of these thirds have no exact binary value, so a height that took a different path
        // through the code on several cores could differ in its last bits and be caught. The
        // sevenths in the 2D layer serve the same end.
        f.SetField(0, 10.0 + static_cast<double>(i % 40) / 3.0);
    });
    // Even ones reach into their 3D neighbour, odd ones stand in the gap between the cells.
    VectorFixture layout2D;
    layout2D.driver = "GPKG";
    testsupport::writeGeneratedVector(dir.file("2d.gpkg"), layout2D, count / 4, [&](long long i, OGRFeature& f) {
        double x = 0.0, y = 0.0;
        corner(i, x, y);
        const double shift = i % 2 == 0 ? 5.0 : 11.0;
        if (i % 7 == 0) {
            // For an even i the first member starts 5 m into the cell, where it can meet the 3D
            // building, while the second stands free at 11 m, so one feature can be half kept. For
            // an odd i both members lie at the same place in the gap.
            auto* multi = new OGRMultiPolygon();
            multi->addGeometryDirectly(testsupport::squarePolygon(x + shift, y + shift, 3.0));
            multi->addGeometryDirectly(testsupport::squarePolygon(x + 11.0, y + 11.0, 3.0));
            f.SetGeometryDirectly(multi);
        } else {
            f.SetGeometryDirectly(testsupport::squarePolygon(x + shift, y + shift, 8.0));
        }
        f.SetField(0, 3.0 + static_cast<double>(i % 7) / 7.0);
    });
    ASSERT_GT(std::filesystem::file_size(dir.file("3d.shp")), 16u << 20);
    {
        // A gap in the 2D FIDs wider than a block: a reader's range may hold nothing.
        GDALDatasetUniquePtr ds(GDALDataset::Open(dir.file("2d.gpkg").c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        ASSERT_TRUE(ds);
        // Removes FIDs 10001 to 20000. A DELETE yields no result layer, so there is nothing to
        // release, and the dataset closes at the end of this block, so the change is in the file
        // before the first run reads it.
        ds->ExecuteSQL("DELETE FROM buildings WHERE fid > 10000 AND fid <= 20000", nullptr, nullptr);
    }

    testsupport::WrittenOutput oneCoreGeoPackage;
    for (const std::string extension : {"shp", "gpkg", "fgb"}) {
        SCOPED_TRACE(extension);
        testsupport::WrittenOutput oneCore;
        // One core has to come first, as its output is the reference for the others. 1024 is meant
        // as more than the machine has, that is, all of its cores.
        for (const int cpus : {1, 2, 1024}) {
            SCOPED_TRACE(cpus);
            const std::string output = dir.file("out" + std::to_string(cpus) + "." + extension);
            const Params params = combineParams(dir.file("3d.shp"), dir.file("2d.gpkg"), output);
            const std::string templ = writeTemplate(dir.file("t.templ"), params);
            testsupport::RunResult result;
            testsupport::withCpus(cpus, [&] { result = runBldprep({"-templ", templ}, dir.path()); });
            EXPECT_EQ(result.status, 1);
            const testsupport::WrittenOutput written = testsupport::writtenOutput(result, output);
            if (cpus == 1) {
                oneCore = written;
                // Kept beyond the loop for the comparison without the candidate store, which is
                // made for this format alone.
                if (extension == "gpkg") {
                    oneCoreGeoPackage = written;
                }
                // Keeps the reference from being hollow: an empty or broken one-core output could
                // otherwise agree with equally broken ones. Split multipolygons and the kept 2D
                // buildings bring the total above the number of 3D features.
                EXPECT_GT(written.features.size(), static_cast<size_t>(count));
                continue;
            }
            testsupport::expectSameOutput(oneCore, written);
        }
    }
    // Without the candidate store (the readers then read the 3D layer themselves) into one
    // format: the store changes only how the 3D candidates are read back.
    cpu_set_t usable;
    // Asks for the cores this thread may use. With a single one, or if the call fails, this part
    // is left out, because the helper expects the store that a run on several cores makes.
    if (sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) > 1) {
        SCOPED_TRACE("all cores, no candidate store");
        testsupport::expectSameOutput(oneCoreGeoPackage, withoutCandidateStore(dir, "gpkg"));
    }
}
