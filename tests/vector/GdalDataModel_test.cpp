// Tests of the GdalDataModel unit: construction and its messages, point queries and the
// path report, on layers written from WKT and GeoJSON text.
#include <gtest/gtest.h>

// ---- Building data model ----

#include "testlib/test_support.h"
#include "vector/GdalDataModel.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;

// A feature of a GeoJSON fixture: geometry as GeoJSON text ("null" for none) and its properties.
struct JsonFeature {
    std::string geometry;
    // Members of the properties object without the enclosing braces, such as "name":"a"; geoJson()
    // adds the braces.
    std::string properties;
};

// Builds one linear ring as a JSON array of five positions, running counter-clockwise from the
// lower left corner. The first position is repeated at the end because a GeoJSON ring has to be
// closed.
std::string square(double x0, double y0, double side, const std::string& z = "")
{
    // std::to_string() writes six decimals, so pt(500000, 5000000) gives
    // [500000.000000,5000000.000000]. A z that isn't empty is appended as it stands and makes
    // every position of the ring three-dimensional.
    auto pt = [&](double x, double y) {
        return "[" + std::to_string(x) + "," + std::to_string(y) + (z.empty() ? "" : "," + z) + "]";
    };
    const double x1 = x0 + side;
    const double y1 = y0 + side;
    return "[" + pt(x0, y0) + "," + pt(x1, y0) + "," + pt(x1, y1) + "," + pt(x0, y1) + "," + pt(x0, y0) + "]";
}

// A polygon's coordinates are a list of rings, so the ring from square() gets one more pair of
// brackets; there are no holes.
std::string polygonJson(double x0, double y0, double side, const std::string& z = "")
{
    return "{\"type\":\"Polygon\",\"coordinates\":[" + square(x0, y0, side, z) + "]}";
}

// Joins the features into a FeatureCollection in the order given. An epsg of 0 leaves the "crs"
// member out altogether.
std::string geoJson(const std::vector<JsonFeature>& features, int epsg = 32631)
{
    std::string text = "{\"type\":\"FeatureCollection\",";
    if (epsg != 0) {
        text += "\"crs\":{\"type\":\"name\",\"properties\":{\"name\":\"urn:ogc:def:crs:EPSG::" + std::to_string(epsg) +
                "\"}},";
    }
    text += "\"features\":[";
    for (size_t i = 0; i < features.size(); ++i) {
        // The comma goes before each feature but the first, so an empty list still gives valid
        // JSON.
        text += std::string(i == 0 ? "" : ",") + "{\"type\":\"Feature\",\"properties\":{" + features[i].properties +
                "},\"geometry\":" + features[i].geometry + "}";
    }
    return text + "]}";
}

// Buildings around easting 500000, northing 5000000 in UTM zone 31N. FIDs follow the order.
std::vector<JsonFeature> town()
{
    // A MultiPolygon nests one level deeper than a Polygon: a list of polygons, each a list of
    // rings. This one holds a single polygon, yet its geometry type still differs from a plain
    // polygon, which is what the queries are tested on.
    const std::string multi = "{\"type\":\"MultiPolygon\",\"coordinates\":[[" + square(501000, 5000000, 100) + "]]}";
    return {
        {polygonJson(500000, 5000000, 100), "\"name\":\"a\",\"HEIGHT\":10.5"},      // 0
        {polygonJson(500050, 5000050, 100), "\"name\":\"b\",\"HEIGHT\":25.25"},     // 1: overlaps 0
        {multi, "\"name\":\"c\",\"HEIGHT\":7.0"},                                   // 2: multipolygon
        {polygonJson(501000, 5000000, 100, "3"), "\"name\":\"d\",\"HEIGHT\":8.0"},  // 3: with Z
        {"null", "\"name\":\"e\",\"HEIGHT\":99.0"},                                 // 4: no geometry
        {polygonJson(502000, 5000000, 100), "\"name\":\"f\",\"HEIGHT\":5.0"},       // 5
        {"{\"type\":\"MultiPolygon\",\"coordinates\":[[" + square(501900, 4999900, 300) + "]]}",
         "\"name\":\"g\",\"HEIGHT\":3.0"},  // 6: multipolygon around 5
    };
}

std::string writeTown(const TempDir& dir)
{
    const std::string path = dir.file("town.geojson");
    testsupport::writeFile(path, geoJson(town()));
    return path;
}

// WGS84 latitude and longitude of a UTM 31N position.
std::pair<double, double> latLonOf(double easting, double northing)
{
    // Both systems are set to the traditional order, so Transform() takes easting in x and gives
    // longitude in x. With the authority's axis order WGS84 would put latitude first, and the
    // swapped pair returned below would be the wrong way round.
    OGRSpatialReference utm;
    utm.importFromEPSG(32631);
    utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRSpatialReference wgs84;
    wgs84.SetWellKnownGeogCS("WGS84");
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(&utm, &wgs84));
    double x = easting;
    double y = northing;
    // The non-fatal form is needed here: ASSERT_TRUE returns without a value and doesn't compile
    // in a function that returns one.
    EXPECT_TRUE(ct->Transform(1, &x, &y));
    return {y, x};
}

// Opens a model only to see whether the constructor throws. The text returned when it doesn't
// equals none of the expected messages, so a missing error shows up as a plain mismatch.
// Exceptions of other types pass through to the test.
std::string constructionError(const std::string& path, const std::string& field)
{
    try {
        GdalDataModel model(path, field);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(GdalDataModelConstruction, RefusesWithItsMessages)
{
    TempDir dir;
    const std::string town = writeTown(dir);
    // A directory of shapefiles opens as one data source with a layer per file, so a.shp and b.shp
    // give two layers.
    const std::string twoLayers = dir.file("two");
    testsupport::VectorFixture fixture;
    fixture.features = {{"POLYGON ((0 0,1 0,1 1,0 0))", 1.0}};
    std::filesystem::create_directory(twoLayers);
    testsupport::writeVector(twoLayers + "/a.shp", fixture);
    testsupport::writeVector(twoLayers + "/b.shp", fixture);
    const std::string noLayer = dir.file("none.sqlite");
    // The SQLite driver is looked up by name before this test has built any model, so the drivers
    // have to be registered here.
    GDALAllRegister();
    // The unnamed pointer is destroyed at the end of this statement, which closes the new database
    // before a model opens it. No layer is ever created in it.
    GDALDatasetUniquePtr(
        GetGDALDriverManager()->GetDriverByName("SQLite")->Create(noLayer.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    // Expected for two layers and for none alike, although the wording speaks only of more than
    // one.
    const std::string layerMessage =
        "GdalDataModel::GdalDataModel(): There may be undefined behavior if data source contains more than 1 layer";

    struct Row {
        const char* name;
        std::string path;
        std::string field;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"missing file", dir.file("missing.geojson"), "HEIGHT",
         "Failed to open OGR data source at " + dir.file("missing.geojson")},
        {"not vector data", dir.file("notes.txt"), "", "Failed to open OGR data source at " + dir.file("notes.txt")},
        {"two layers", twoLayers, "HEIGHT", layerMessage},
        {"no layer", noLayer, "", layerMessage},
        {"missing field", town, "HGT", "GdalDataModel::GdalDataModel(): ERROR: data contains no height field \"HGT\""},
    };
    // The rows hold just the path, so it is enough that the file exists before the loop opens it.
    // It makes this row differ from the first: the file is there but no driver reads it as vector
    // data.
    testsupport::writeFile(dir.file("notes.txt"), "just text\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(constructionError(row.path, row.field), row.expected);
    }
}

// The read position depends on the field name: with one given, construction uses up the first
// feature, with an empty one it doesn't. Code that reads the layer straight after construction has
// to call ResetReading() to be sure of seeing every feature.
TEST(GdalDataModelConstruction, FindsTheHeightFieldAndLeavesTheReadPositionAfterTheFirstFeature)
{
    TempDir dir;
    const std::string town = writeTown(dir);
    GdalDataModel model(town, "HEIGHT");
    // The fixture writes "name" before "HEIGHT", so the fields have the indices 0 and 1.
    EXPECT_EQ(model.heightFieldIndex, 1);
    ASSERT_NE(model.layer, nullptr);
    // OGR layers belong to their data set, so the layer pointer is valid only while dataSource
    // stays open.
    EXPECT_EQ(model.dataSource->GetLayer(0), model.layer);
    // GetNextFeature() hands ownership to the caller, hence the deleter; the layer itself is only
    // borrowed from the model.
    std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter> next(model.layer->GetNextFeature());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->GetFID(), 1);

    // OGR's field lookup ignores letter case.
    EXPECT_EQ(GdalDataModel(town, "height").heightFieldIndex, 1);

    GdalDataModel noField(town, "");
    // -1 stands for "no height field"; an empty name is accepted and doesn't throw.
    EXPECT_EQ(noField.heightFieldIndex, -1);
    next.reset(noField.layer->GetNextFeature());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->GetFID(), 0);
}

// With no feature to inspect, the index can only come from the layer's definition. A missing field
// has to be refused here just as in a layer with features.
TEST(GdalDataModelConstruction, EmptyLayerTakesTheIndexFromItsDefinition)
{
    TempDir dir;
    testsupport::VectorFixture fixture;
    fixture.heightField = "HEIGHT";
    const std::string empty = dir.file("empty.shp");
    testsupport::writeVector(empty, fixture);
    GdalDataModel model(empty, "HEIGHT");
    EXPECT_EQ(model.heightFieldIndex, 0);
    EXPECT_EQ(constructionError(empty, "OTHER"),
              "GdalDataModel::GdalDataModel(): ERROR: data contains no height field \"OTHER\"");
}

// Checks the axis order in both directions by using positions whose two coordinates can't be
// confused.
TEST(GdalDataModelConstruction, TransformationsKeepEastingAndLongitudeFirst)
{
    TempDir dir;
    GdalDataModel model(writeTown(dir), "HEIGHT");
    ASSERT_NE(model.wgs84Srs, nullptr);
    ASSERT_NE(model.layerSrs, nullptr);
    ASSERT_NE(model.wgs84ToLayer, nullptr);
    ASSERT_NE(model.layerToWgs84, nullptr);
    double x = 3.0;  // the zone's central meridian, on the equator
    double y = 0.0;
    ASSERT_TRUE(model.wgs84ToLayer->Transform(1, &x, &y));
    // UTM gives the central meridian an easting of 500000. Had the input been read as latitude
    // first, it would mean 3 degrees north on the Greenwich meridian and land elsewhere.
    EXPECT_NEAR(x, 500000.0, 1e-6);
    EXPECT_NEAR(y, 0.0, 1e-6);
    x = 500000.0;
    y = 1000000.0;
    ASSERT_TRUE(model.layerToWgs84->Transform(1, &x, &y));
    EXPECT_NEAR(x, 3.0, 1e-9);
    // A degree of latitude is about 110.6 km here, so 1000000 m north comes to roughly 9.04
    // degrees. The range only has to show that y holds the latitude.
    EXPECT_GT(y, 9.0);
    EXPECT_LT(y, 9.1);
}

// Runs each position through a model with a height field and one without. The result maps FID to
// height, and without a field the buildings are still found, with height 0.
TEST(GdalDataModelQuery, FindsThePolygonsAtAPosition)
{
    TempDir dir;
    const std::string town = writeTown(dir);
    GdalDataModel model(town, "HEIGHT");
    GdalDataModel noField(town, "");
    const double nan = std::nan("");

    struct Row {
        const char* name;
        double easting;
        double northing;
        std::map<long, double> expected;
        std::map<long, double> expectedNoField;
        // NaN when no building is found, so that it can't be mistaken for a height of 0.
        double expectedMax;
        // What the query prints: one message for each feature at the position that isn't a plain
        // polygon. The message has no line end, so two of them run together.
        std::string expectedOut;
    };
    const std::string notPolygon =
        "GdalDataModel::getBuildingsAtPoint(): Can't find polygon geometries in current feature";
    // At (500075, 5000075) feature 0 spans 500000 to 500100 and feature 1 spans 500050 to 500150
    // on both offsets, so both are found and the maximum is 25.25. At (501050, 5000050) the
    // multipolygon 2 and the Z polygon 3 are both skipped, giving two messages and no height. At
    // (502050, 5000050) polygon 5 counts and the multipolygon 6 around it is skipped.
    const std::vector<Row> rows = {
        {"inside one", 500020, 5000020, {{0, 10.5}}, {{0, 0.0}}, 10.5, ""},
        {"inside two", 500075, 5000075, {{0, 10.5}, {1, 25.25}}, {{0, 0.0}, {1, 0.0}}, 25.25, ""},
        {"outside", 503000, 5000050, {}, {}, nan, ""},
        {"on a multipolygon and a Z polygon", 501050, 5000050, {}, {}, nan, notPolygon + notPolygon},
        {"polygon inside a multipolygon", 502050, 5000050, {{5, 5.0}}, {{5, 0.0}}, 5.0, notPolygon},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto position = latLonOf(row.easting, row.northing);
        // Plain variables, because lambdas before C++20 can't capture structured bindings and the
        // ones below need both values.
        const double lat = position.first;
        const double lon = position.second;
        std::map<long, double> found;
        std::string out = testsupport::captureStdout([&]() { found = model.getBuildingsAtPoint(lat, lon); });
        EXPECT_EQ(found, row.expected);
        EXPECT_EQ(out, row.expectedOut);
        out = testsupport::captureStdout([&]() { found = noField.getBuildingsAtPoint(lat, lon); });
        EXPECT_EQ(found, row.expectedNoField);
        // Starts as an ordinary number, so a NaN found below must have come from the call.
        double maxHeight = 0.0;
        out = testsupport::captureStdout([&]() { maxHeight = model.getMaxBuildingHeightAtPoint(lat, lon); });
        // NaN is unequal even to itself, so EXPECT_EQ would fail on the right answer.
        if (std::isnan(row.expectedMax)) {
            EXPECT_TRUE(std::isnan(maxHeight)) << maxHeight;
        } else {
            EXPECT_EQ(maxHeight, row.expectedMax);
        }
    }
}

// A query has a lasting effect on the layer: its spatial filter stays set, and ResetReading()
// rewinds without clearing it. Of the seven features only the two at the query point can still be
// read.
TEST(GdalDataModelQuery, LeavesItsPointFilterOnTheLayer)
{
    TempDir dir;
    GdalDataModel model(writeTown(dir), "HEIGHT");
    const auto [lat, lon] = latLonOf(500075, 5000075);
    EXPECT_EQ(model.getBuildingsAtPoint(lat, lon).size(), 2u);
    model.layer->ResetReading();
    std::vector<GIntBig> fids;
    std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter> feature;
    for (feature.reset(model.layer->GetNextFeature()); feature; feature.reset(model.layer->GetNextFeature())) {
        fids.push_back(feature->GetFID());
    }
    EXPECT_EQ(fids, (std::vector<GIntBig>{0, 1}));
}

// Covers three separate refusals: a layer without a spatial reference, one whose reference can't
// be linked to WGS84, and a position outside the range of the projection.
TEST(GdalDataModelQuery, RefusesPositionsItCannotPlace)
{
    TempDir dir;
    testsupport::VectorFixture fixture;
    // Gives a layer without a spatial reference, as the null checks below confirm.
    fixture.epsg = 0;
    fixture.features = {{"POLYGON ((0 0,10 0,10 10,0 0))", 1.0}};
    const std::string noSrs = dir.file("nosrs.shp");
    testsupport::writeVector(noSrs, fixture);
    GdalDataModel plain(noSrs, "HEIGHT");
    EXPECT_EQ(plain.layerSrs, nullptr);
    EXPECT_EQ(plain.wgs84ToLayer, nullptr);
    EXPECT_EQ(plain.layerToWgs84, nullptr);
    struct Row {
        const char* name;
        // Borrowed; the models are declared before the rows and so outlive them.
        const GdalDataModel* model;
        double lat;
        double lon;
        std::string expected;
    };
    GdalDataModel town(writeTown(dir), "HEIGHT");
    // A site grid with no tie to the earth: no transformation from WGS84 exists.
    const std::string local = dir.file("local.shp");
    testsupport::writeVector(local, fixture);
    // The shapefile driver takes the spatial reference from the .prj file with the same base name,
    // so this has to be written before the model opens the layer.
    testsupport::writeFile(dir.file("local.prj"), "LOCAL_CS[\"site grid\",UNIT[\"metre\",1]]");
    GdalDataModel site(local, "HEIGHT");
    // A reference that exists without a transformation tells this case apart from the plain layer,
    // where both are null; each has its own message.
    ASSERT_NE(site.layerSrs, nullptr);
    EXPECT_EQ(site.wgs84ToLayer, nullptr);
    // The last row passes a latitude of 1000, far beyond 90 degrees, so the transformation exists
    // but fails for this position.
    const std::vector<Row> rows = {
        {"layer in a local grid", &site, 1.0, 1.0,
         "GdalDataModel::getBuildingsAtPoint(): no coordinate transformation from WGS84 to the layer's spatial "
         "reference could be made."},
        {"layer without spatial reference", &plain, 1.0, 1.0,
         "GdalDataModel::getBuildingsAtPoint(): the layer has no spatial reference, so a WGS84 position cannot be "
         "placed in it."},
        {"position that does not transform", &town, 1000.0, 3.0,
         "GdalDataModel::getBuildingsAtPoint(): OGRPoint testPoint returned invalid."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            row.model->getBuildingsAtPoint(row.lat, row.lon);
            // Reached only if the query returned. The failure isn't fatal, so the remaining rows
            // still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), row.expected);
        }
        // The maximum query has to let the refusal through, not turn it into the NaN that means
        // "no building".
        EXPECT_THROW(row.model->getMaxBuildingHeightAtPoint(row.lat, row.lon), std::runtime_error);
    }
}

}  // namespace

// ---- Path debug report ----

// ======== Path debug report ========

namespace {

// The message ends without a line break, so in the report it sticks to the front of whatever is
// printed next. That is why expected lines below begin with it, once per skipped feature.
const std::string notPolygon = "GdalDataModel::getBuildingsAtPoint(): Can't find polygon geometries in current feature";

// Runs the report with standard output captured; the stream's precision is put back afterwards
// so that later tests see the default again.
std::string capturedReport(const GdalDataModel& model)
{
    testing::internal::CaptureStdout();
    try {
        model.printDebugInfo();
    } catch (...) {
        // Ends the capture before rethrowing; googletest allows one capture of standard output at
        // a time, so a later CaptureStdout() would otherwise abort.
        testing::internal::GetCapturedStdout();
        std::cout.precision(6);
        throw;
    }
    // On this path the precision stays as the report left it, since some tests inspect it
    // afterwards; TearDown() resets it.
    return testing::internal::GetCapturedStdout();
}

// Gives each test its own directory and undoes the one global change a report makes, the precision
// of std::cout.
class PathReport : public testing::Test {
protected:
    // 6 is the default precision of standard streams. TearDown() also runs after a fatal
    // assertion, so one failing test doesn't alter the number format of the next.
    void TearDown() override { std::cout.precision(6); }

    testsupport::TempDir dir;
};

// Vertex lines of a ring in a layer whose coordinates are WGS84 degrees already.
std::vector<std::string> pointLines(const std::vector<std::string>& coords)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < coords.size(); ++i) {
        // The same text appears twice, first as layer coordinates and then as WGS84: index 0 with
        // "3 0.5" gives "    POINT 0 : 3 0.5 3 0.5".
        lines.push_back("    POINT " + std::to_string(i) + " : " + coords[i] + " " + coords[i]);
    }
    return lines;
}

// Knows just the two drivers used in these tests; any other name gets the GeoJSON extension.
std::string fileExtension(const std::string& driver)
{
    return driver == "GPKG" ? "gpkg" : "geojson";
}

void append(std::vector<std::string>& to, const std::vector<std::string>& lines)
{
    to.insert(to.end(), lines.begin(), lines.end());
}

}  // namespace

// A WGS84 layer: the report's two coordinate pairs agree, and every value prints exactly.
TEST_F(PathReport, BuildingsAlongThePath)
{
    testsupport::VectorFixture fixture;
    fixture.driver = "GeoJSON";
    fixture.epsg = 4326;
    fixture.geometryType = 0;  // any geometry
    // The path runs from (1, 2) to (3, 6) along lat = 2 * lon. It goes through the point (2, 4),
    // which is also the centre of the small square, and enters the multipolygon at (2.5, 5). The
    // first polygon lies well to the right of it.
    fixture.features = {
        {"POLYGON ((3 0.5,3.5 0.5,3.5 1,3 1,3 0.5))", 3},               // off the path
        {"", 1},                                                        // no geometry
        {"POLYGON ((0 0,4 0,4 8,0 8,0 0))", 12.5},                      // holds both end points
        {"POINT (2 4)", 2},                                             // on the path, no polygon
        {"POLYGON ((1.5 3.5,2.5 3.5,2.5 4.5,1.5 4.5,1.5 3.5))", 7.25},  // crossed by the path
        {"MULTIPOLYGON (((2.5 4.5,3 4.5,3 5.5,2.5 5.5,2.5 4.5)))", 9},  // crossed, no plain polygon
    };
    const std::string path = dir.file("buildings.geojson");
    testsupport::writeVector(path, fixture);
    GdalDataModel model(path, "HEIGHT");

    // Halves have an exact binary form, so 3.5 still prints as 3.5 with 25 significant digits; a
    // value such as 0.1 would print a long tail and break the comparison.
    const std::vector<std::string> ringC = {"3 0.5", "3.5 0.5", "3.5 1", "3 1", "3 0.5"};
    const std::vector<std::string> ringA = {"0 0", "4 0", "4 8", "0 8", "0 0"};
    const std::vector<std::string> ringB = {"1.5 3.5", "2.5 3.5", "2.5 4.5", "1.5 4.5", "1.5 3.5"};

    // The first pass reports every plain polygon with its fields, vertices and bounds. The extent
    // uses fixed six decimals, unlike the numbers after it.
    std::vector<std::string> expected = {"Extent: (0.000000, 0.000000) - (4.000000, 8.000000)",
                                         "POLYGON: 0",
                                         "FEATURE ID: 0",
                                         "POLYGON ((3.0 0.5,3.5 0.5,3.5 1.0,3 1,3.0 0.5))",  // GDAL's own text
                                         "POLYGON_HEIGHT = 3",
                                         "",
                                         "NUM_FIELD: 1",
                                         "    FIELD_0: HEIGHT = 3"};
    append(expected, pointLines(ringC));
    append(expected, {"    MIN_X 3", "    MAX_X 3.5", "    MIN_Y 0.5", "    MAX_Y 1", ""});
    // The number after POLYGON counts all features read, not just the polygons: the feature
    // without geometry took number 1 and left only its message, so this polygon is number 2.
    append(expected, {notPolygon + "POLYGON: 2", "FEATURE ID: 2", "POLYGON ((0 0,4 0,4 8,0 8,0 0))",
                      "POLYGON_HEIGHT = 12.5", "", "NUM_FIELD: 1", "    FIELD_0: HEIGHT = 12.5"});
    append(expected, pointLines(ringA));
    append(expected, {"    MIN_X 0", "    MAX_X 4", "    MIN_Y 0", "    MAX_Y 8", ""});
    append(expected, {notPolygon + "POLYGON: 4", "FEATURE ID: 4", "POLYGON ((1.5 3.5,2.5 3.5,2.5 4.5,1.5 4.5,1.5 3.5))",
                      "POLYGON_HEIGHT = 7.25", "", "NUM_FIELD: 1", "    FIELD_0: HEIGHT = 7.25"});
    append(expected, pointLines(ringB));
    append(expected, {"    MIN_X 1.5", "    MAX_X 2.5", "    MIN_Y 3.5", "    MAX_Y 4.5", ""});
    // The box spans lon 0 to 4 and lat 0 to 8: RLAN at (1, 2), FS at (3, 6).
    append(expected, {notPolygon + "NUM_POLYGON = 6", "MIN_LON = 0", "MAX_LON = 4", "MIN_LAT = 0", "MAX_LAT = 8", "",
                      "RLAN  : 1 2 1 2", "FS    : 3 6 3 6"});
    // The second pass reads only what the path touches and counts from 0 again, so the number and
    // the FID differ: this polygon is FID 2.
    append(expected, {"POLYGON: 0", "FEATURE ID: 2", "NUM_POINTS = 5", ""});
    append(expected, pointLines(ringA));
    append(expected, {"CONTAINS RLAN", "CONTAINS FS", ""});
    // FID 3, the point, was skipped as number 1 and its message precedes this line.
    append(expected, {notPolygon + "POLYGON: 2", "FEATURE ID: 4", "NUM_POINTS = 5", ""});
    append(expected, pointLines(ringB));
    // The small square holds neither end point, so no CONTAINS line is printed and it alone makes
    // up the last counter. The 4 includes the point and the multipolygon, which were read and
    // skipped.
    append(expected, {"", notPolygon + "NUM_POLYGON_IN_PATH = 4", "NUM_POLYGON_NOT_CONTAIN_ENDPTS = 1"});

    testsupport::expectSameLines(expected, testsupport::splitLines(capturedReport(model)));

    // The path stays installed as the layer's filter.
    std::set<GIntBig> fids;
    model.layer->ResetReading();
    for (OGRFeature* f = model.layer->GetNextFeature(); f != nullptr; f = model.layer->GetNextFeature()) {
        fids.insert(f->GetFID());
        OGRFeature::DestroyFeature(f);
    }
    // The filter selects by geometry of any type, so the point and the multipolygon are here too,
    // though the report gave them no entry. Later readers of the layer see this reduced set until
    // the filter is changed.
    EXPECT_EQ(fids, (std::set<GIntBig>{2, 3, 4, 5}));

    // Later numbers on the stream keep the report's 25 significant digits.
    std::ostringstream probe;
    // Takes over only the precision, so nothing is written to standard output. One third isn't
    // exact in binary and therefore shows all 25 digits.
    probe.precision(std::cout.precision());
    probe << 1.0 / 3.0;
    EXPECT_EQ(probe.str(), "0.3333333333333333148296163");
}

TEST_F(PathReport, NoHeightFieldGivesZeroHeights)
{
    testsupport::VectorFixture fixture;
    fixture.epsg = 4326;
    // Leaves the height field out of the layer; the model is opened with an empty name to match.
    fixture.heightField = "";
    fixture.features = {{"POLYGON ((0 0,0 2,2 2,2 0,0 0))", 0}};
    const std::string path = dir.file("flat.shp");
    testsupport::writeVector(path, fixture);
    GdalDataModel model(path, "");
    const std::vector<std::string> lines = testsupport::splitLines(capturedReport(model));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "POLYGON_HEIGHT = 0"), lines.end());
    // The end points sit at one quarter and three quarters of the box: from 0 to 2 that is 0.5 and
    // 1.5.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "RLAN  : 0.5 0.5 0.5 0.5"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "FS    : 1.5 1.5 1.5 1.5"), lines.end());
    // The size is unsigned, so size() - 2 would wrap round on a shorter report; this check must
    // stop the test first.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "NUM_POLYGON_IN_PATH = 1");
    // Both end points lie inside the only building, so it isn't counted here.
    EXPECT_EQ(lines[lines.size() - 1], "NUM_POLYGON_NOT_CONTAIN_ENDPTS = 0");
}

// A projected layer: the box is in degrees with longitude first, the end points in metres.
TEST_F(PathReport, ProjectedLayerKeepsLongitudeFirst)
{
    testsupport::VectorFixture fixture;
    fixture.epsg = 32631;
    fixture.features = {{"POLYGON ((400000 100000,400000 200000,600000 200000,600000 100000,400000 100000))", 10}};
    const std::string path = dir.file("utm.shp");
    testsupport::writeVector(path, fixture);
    GdalDataModel model(path, "HEIGHT");
    const std::vector<std::string> lines = testsupport::splitLines(capturedReport(model));

    // Returns the number that follows head on the first line starting with it; rfind(head, 0) == 0
    // is a prefix test. If no line matches, the failure is recorded and 0.0 returned, so the test
    // goes on.
    auto valueAfter = [&](const std::string& head) {
        for (const auto& line : lines) {
            if (line.rfind(head, 0) == 0) {
                return std::stod(line.substr(head.size()));
            }
        }
        ADD_FAILURE() << "no line starting with " << head;
        return 0.0;
    };
    // Zone 31 is centred on 3 degrees east; the building lies a little north of the equator.
    EXPECT_NEAR(valueAfter("MIN_LON = "), 2.1, 0.05);
    EXPECT_NEAR(valueAfter("MAX_LON = "), 3.9, 0.05);
    // 100 km and 200 km north, at about 110.6 km per degree, give 0.904 and 1.809.
    EXPECT_NEAR(valueAfter("MIN_LAT = "), 0.904, 0.01);
    EXPECT_NEAR(valueAfter("MAX_LAT = "), 1.809, 0.01);

    // Holds only if the end points are converted to metres before the test against the building;
    // left in degrees, near (2.55, 1.13), they would lie far outside it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "CONTAINS RLAN"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "CONTAINS FS"), lines.end());
    for (const auto& line : lines) {
        if (line.rfind("RLAN  : ", 0) == 0 || line.rfind("FS    : ", 0) == 0) {
            // Both labels are eight characters long, so the numbers start at the same place: layer
            // x and y, then longitude and latitude.
            std::istringstream in(line.substr(8));
            double x = 0, y = 0, lon = 0, lat = 0;
            in >> x >> y >> lon >> lat;
            EXPECT_GT(x, 400000.0);
            EXPECT_LT(x, 600000.0);
            EXPECT_GT(y, 100000.0);
            EXPECT_LT(y, 200000.0);
            // The box spans about 2.1 to 3.9 in longitude and 0.9 to 1.8 in latitude, so 2
            // separates the two and a swapped pair fails both checks.
            EXPECT_GT(lon, 2.0);
            EXPECT_LT(lat, 2.0);
        }
    }
    EXPECT_EQ(lines.back(), "NUM_POLYGON_NOT_CONTAIN_ENDPTS = 0");
}

// Without a building vertex there is no box: the counters close the report, no path is made.
TEST_F(PathReport, NoPolygonStopsBeforeThePath)
{
    struct Row {
        const char* name;
        const char* driver;
        std::vector<testsupport::VectorFeature> features;
        std::vector<std::string> expected;
        size_t featuresAfter;       // what the layer yields afterwards: no filter was installed
        std::streamsize precision;  // set only when a feature is read
    };
    // GeoPackage numbers its features from 1, hence FEATURE ID: 1 next to POLYGON: 0 in the last
    // row. An extent line is expected only where some geometry has coordinates. The zero bounds of
    // the empty polygon come from no vertex at all, so they must not be taken for a box around (0,
    // 0).
    const Row rows[] = {
        {"empty layer",
         "GPKG",
         {},
         {"NUM_POLYGON = 0", "NUM_POLYGON_IN_PATH = 0", "NUM_POLYGON_NOT_CONTAIN_ENDPTS = 0"},
         0,
         6},
        {"only other features",
         "GeoJSON",
         {{"POINT (2 4)", 1}, {"", 2}},
         {"Extent: (2.000000, 4.000000) - (2.000000, 4.000000)", notPolygon + notPolygon + "NUM_POLYGON = 2",
          "NUM_POLYGON_IN_PATH = 0", "NUM_POLYGON_NOT_CONTAIN_ENDPTS = 0"},
         2,
         25},
        // An empty polygon is a building without an exterior ring, hence without vertices.
        {"empty polygon only",
         "GPKG",
         {{"POLYGON EMPTY", 4}},
         {"POLYGON: 0", "FEATURE ID: 1", "POLYGON EMPTY", "POLYGON_HEIGHT = 4", "", "NUM_FIELD: 1",
          "    FIELD_0: HEIGHT = 4", "    MIN_X 0", "    MAX_X 0", "    MIN_Y 0", "    MAX_Y 0", "", "NUM_POLYGON = 1",
          "NUM_POLYGON_IN_PATH = 0", "NUM_POLYGON_NOT_CONTAIN_ENDPTS = 0"},
         1,
         25},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::VectorFixture fixture;
        fixture.driver = row.driver;
        fixture.epsg = 4326;
        fixture.geometryType = 0;
        fixture.features = row.features;
        // The row's index keeps the files apart in the shared directory: layer0.gpkg,
        // layer1.geojson, layer2.gpkg.
        const std::string path = dir.file("layer" + std::to_string(&row - rows) + "." + fileExtension(row.driver));
        testsupport::writeVector(path, fixture);
        GdalDataModel model(path, "HEIGHT");
        testsupport::expectSameLines(row.expected, testsupport::splitLines(capturedReport(model)));
        EXPECT_EQ(std::cout.precision(), row.precision);
        // TearDown() runs only after the last row, so the precision is reset here; otherwise a row
        // that reads no feature could see the 25 left by an earlier one.
        std::cout.precision(6);
        size_t count = 0;
        model.layer->ResetReading();
        for (OGRFeature* f = model.layer->GetNextFeature(); f != nullptr; f = model.layer->GetNextFeature()) {
            ++count;
            OGRFeature::DestroyFeature(f);
        }
        // In the second row this includes the feature without geometry, which a spatial filter
        // would have dropped.
        EXPECT_EQ(count, row.featuresAfter);
    }
}

TEST_F(PathReport, LayerWithoutTransformationIsRefused)
{
    struct Row {
        const char* name;
        std::string prj;  // written over the shapefile's own; empty for none
        std::string expected;
    };
    const Row rows[] = {
        {"no spatial reference", "",
         "GdalDataModel::printDebugInfo(): the layer has no spatial reference, so its buildings cannot be placed in "
         "WGS84."},
        {"local system", "LOCAL_CS[\"site grid\",UNIT[\"metre\",1]]",
         "GdalDataModel::printDebugInfo(): no coordinate transformation between WGS84 and the layer's spatial "
         "reference could be made."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::VectorFixture fixture;
        fixture.epsg = 0;
        fixture.features = {{"POLYGON ((0 0,0 2,2 2,2 0,0 0))", 5}};
        const std::string base = dir.file("layer" + std::to_string(&row - rows));
        testsupport::writeVector(base + ".shp", fixture);
        // Written after the shapefile and before the model opens it, so the layer is read with
        // this reference.
        if (!row.prj.empty()) {
            testsupport::writeFile(base + ".prj", row.prj);
        }
        GdalDataModel model(base + ".shp", "HEIGHT");
        // Stays empty if nothing is thrown, which then fails the comparison with the expected
        // message.
        std::string message;
        // Captured here directly because capturedReport() discards the output when the report
        // throws, and this test has to see that there was none.
        testing::internal::CaptureStdout();
        try {
            model.printDebugInfo();
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // refused before any output
        EXPECT_EQ(message, row.expected);
    }
}

// The first pass reads under whatever filter the layer carries: after a point query only the
// buildings at that point make the box, and with it the end points.
TEST_F(PathReport, FirstPassKeepsAnEarlierPointFilter)
{
    testsupport::VectorFixture fixture;
    fixture.driver = "GeoJSON";
    fixture.epsg = 4326;
    fixture.features = {
        {"POLYGON ((0 0,4 0,4 8,0 8,0 0))", 12.5},         // under the query point
        {"POLYGON ((10 10,12 10,12 12,10 12,10 10))", 3},  // elsewhere
    };
    const std::string path = dir.file("two.geojson");
    testsupport::writeVector(path, fixture);
    GdalDataModel model(path, "HEIGHT");
    // Sets the filter at (1, 1), which lets through feature 0 alone. Without this call the box
    // would reach 12 both ways and the end points would be (3, 3) and (9, 9).
    EXPECT_EQ(model.getBuildingsAtPoint(1.0, 1.0), (std::map<long, double>{{0, 12.5}}));

    std::vector<std::string> expected = {
        "POLYGON: 0", "FEATURE ID: 0", "POLYGON ((0 0,4 0,4 8,0 8,0 0))", "POLYGON_HEIGHT = 12.5",
        "",           "NUM_FIELD: 1",  "    FIELD_0: HEIGHT = 12.5"};
    append(expected, pointLines({"0 0", "4 0", "4 8", "0 8", "0 0"}));
    // The box comes from feature 0 alone, 0 to 4 by 0 to 8, so the end points are (1, 2) and (3,
    // 6), both inside it. NUM_POLYGON is 1 because the filtered feature is never read.
    append(expected, {"    MIN_X 0", "    MAX_X 4", "    MIN_Y 0", "    MAX_Y 8", "", "NUM_POLYGON = 1", "MIN_LON = 0",
                      "MAX_LON = 4", "MIN_LAT = 0", "MAX_LAT = 8", "", "RLAN  : 1 2 1 2", "FS    : 3 6 3 6",
                      "POLYGON: 0", "FEATURE ID: 0", "NUM_POINTS = 5", ""});
    append(expected, pointLines({"0 0", "4 0", "4 8", "0 8", "0 0"}));
    append(expected,
           {"CONTAINS RLAN", "CONTAINS FS", "", "NUM_POLYGON_IN_PATH = 1", "NUM_POLYGON_NOT_CONTAIN_ENDPTS = 0"});
    // This driver computes the extent by reading the layer, so under the filter as well.
    expected.insert(expected.begin(), "Extent: (0.000000, 0.000000) - (4.000000, 8.000000)");
    testsupport::expectSameLines(expected, testsupport::splitLines(capturedReport(model)));
}
