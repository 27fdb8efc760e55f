// Tests of the GdalDataModel unit.
#include <gtest/gtest.h>

// ---- Building data model ----

#include "GdalDataModel.h"
#include "test_support.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;

// A feature of a GeoJSON fixture: geometry as GeoJSON text ("null" for none) and its properties.
struct JsonFeature {
    std::string geometry;
    // The inside of the properties object without its braces, which geoJson() adds; an empty
    // string gives a feature with no properties.
    std::string properties;
};

// Builds one closed ring, counter-clockwise from the lower left corner, with the first point
// repeated at the end because GeoJSON wants rings closed. Callers add the brackets of the polygon
// or multipolygon around it. A non-empty `z` is pasted in as the third coordinate of all five
// points.
std::string square(double x0, double y0, double side, const std::string& z = "")
{
    auto pt = [&](double x, double y) {
        return "[" + std::to_string(x) + "," + std::to_string(y) + (z.empty() ? "" : "," + z) + "]";
    };
    const double x1 = x0 + side;
    const double y1 = y0 + side;
    return "[" + pt(x0, y0) + "," + pt(x1, y0) + "," + pt(x1, y1) + "," + pt(x0, y1) + "," + pt(x0, y0) + "]";
}

// A `z` of "3" is how town() gets its feature 3: a polygon with heights in its corners, which the
// model does not take for a plain polygon.
std::string polygonJson(double x0, double y0, double side, const std::string& z = "")
{
    return "{\"type\":\"Polygon\",\"coordinates\":[" + square(x0, y0, side, z) + "]}";
}

// An `epsg` of 0 leaves the crs member out, and GDAL's GeoJSON driver then assumes WGS84. The
// default is UTM zone 31N, in whose metres town() gives its coordinates.
std::string geoJson(const std::vector<JsonFeature>& features, int epsg = 32631)
{
    std::string text = "{\"type\":\"FeatureCollection\",";
    if (epsg != 0) {
        text += "\"crs\":{\"type\":\"name\",\"properties\":{\"name\":\"urn:ogc:def:crs:EPSG::" + std::to_string(epsg) +
                "\"}},";
    }
    text += "\"features\":[";
    for (size_t i = 0; i < features.size(); ++i) {
        // No id member is written, so the driver numbers the features from 0 in the order of the
        // vector. The tests below compare against those numbers.
        text += std::string(i == 0 ? "" : ",") + "{\"type\":\"Feature\",\"properties\":{" + features[i].properties +
                "},\"geometry\":" + features[i].geometry + "}";
    }
    return text + "]}";
}

// Buildings around easting 500000, northing 5000000 in UTM zone 31N. FIDs follow the order.
std::vector<JsonFeature> town()
{
    // Covers the same ground as the Z polygon, feature 3, so that the one position 501050, 5000050
    // meets both kinds of refused geometry.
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
    OGRSpatialReference utm;
    utm.importFromEPSG(32631);
    // The traditional order on both sides makes x the easting or longitude and y the northing or
    // latitude, whatever axis order the definitions carry.
    utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRSpatialReference wgs84;
    wgs84.SetWellKnownGeogCS("WGS84");
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(&utm, &wgs84));
    double x = easting;
    double y = northing;
    EXPECT_TRUE(ct->Transform(1, &x, &y));
    // x now holds the longitude and y the latitude; the pair is turned round to suit
    // getBuildingsAtPoint(lat, lon). Easting 500000 lies on the zone's central meridian, so it
    // comes back as longitude 3.
    return {y, x};
}

// A construction that succeeds gives "<no error>", so a row that expects a refusal fails with a
// readable difference. An exception of another type is not caught here and fails the test by
// itself.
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
    const std::string twoLayers = dir.file("two");
    testsupport::VectorSpec fixture;
    fixture.features = {{"POLYGON ((0 0,1 0,1 1,0 0))", 1.0}};
    // GDAL opens a folder of shapefiles as one data source with a layer for each .shp, so the two
    // files written here make two layers.
    std::filesystem::create_directory(twoLayers);
    testsupport::writeVector(twoLayers + "/a.shp", fixture);
    testsupport::writeVector(twoLayers + "/b.shp", fixture);
    const std::string noLayer = dir.file("none.sqlite");
    // GetDriverByName() finds registered drivers only; registering them more than once does no
    // harm.
    GDALAllRegister();
    // The unique pointer is a temporary, so the new dataset is closed at the end of this statement
    // and leaves a file that holds no layer.
    GDALDatasetUniquePtr(
        GetGDALDriverManager()->GetDriverByName("SQLite")->Create(noLayer.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    // Shared by two rows: a source with no layer is refused with the same text as one with two.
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
    // Has to exist before the loop runs. Without it the "not vector data" row would meet a missing
    // file, and the message, being the same, would not show it.
    testsupport::writeFile(dir.file("notes.txt"), "just text\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(constructionError(row.path, row.field), row.expected);
    }
}

TEST(GdalDataModelConstruction, FindsTheHeightFieldAndLeavesTheReadPositionAfterTheFirstFeature)
{
    TempDir dir;
    const std::string town = writeTown(dir);
    GdalDataModel model(town, "HEIGHT");
    // In the properties of town() the name comes first and HEIGHT second, hence index 1.
    EXPECT_EQ(model.heightFieldIndex, 1);
    ASSERT_NE(model.layer, nullptr);
    // GetLayer() returns a pointer that the data source owns, so `layer` is good only while
    // `dataSource` lives.
    EXPECT_EQ(model.dataSource->GetLayer(0), model.layer);
    // Given a field name, the constructor has already read feature 0, so the next read gives
    // feature 1. A caller that wants the whole layer has to call ResetReading() first.
    std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter> next(model.layer->GetNextFeature());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->GetFID(), 1);

    // OGR's field lookup ignores letter case.
    EXPECT_EQ(GdalDataModel(town, "height").heightFieldIndex, 1);

    // Without a field name the index is -1 and no feature has been read: the next one is feature
    // 0.
    GdalDataModel noField(town, "");
    EXPECT_EQ(noField.heightFieldIndex, -1);
    next.reset(noField.layer->GetNextFeature());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->GetFID(), 0);
}

// With no feature to ask, the index can come from the layer's definition alone, and an unknown
// name must still be refused with the usual message.
TEST(GdalDataModelConstruction, EmptyLayerTakesTheIndexFromItsDefinition)
{
    TempDir dir;
    testsupport::VectorSpec fixture;
    fixture.heightField = "HEIGHT";
    const std::string empty = dir.file("empty.shp");
    testsupport::writeVector(empty, fixture);
    GdalDataModel model(empty, "HEIGHT");
    EXPECT_EQ(model.heightFieldIndex, 0);
    EXPECT_EQ(constructionError(empty, "OTHER"),
              "GdalDataModel::GdalDataModel(): ERROR: data contains no height field \"OTHER\"");
}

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
    // UTM adds 500000 to the easting, so longitude 3 lands exactly there. Were latitude expected
    // first, the 3 would be taken for a latitude and x would fall far short of 500000.
    EXPECT_NEAR(x, 500000.0, 1e-6);
    EXPECT_NEAR(y, 0.0, 1e-6);
    x = 500000.0;
    y = 1000000.0;
    ASSERT_TRUE(model.layerToWgs84->Transform(1, &x, &y));
    EXPECT_NEAR(x, 3.0, 1e-9);
    // A northing of 1000000 is 1000 km of grid, or about 1000.4 km on the ground at the central
    // scale of 0.9996. At some 110.6 km a degree that makes a latitude of about 9.05.
    EXPECT_GT(y, 9.0);
    EXPECT_LT(y, 9.1);
}

TEST(GdalDataModelQuery, FindsThePolygonsAtAPosition)
{
    TempDir dir;
    const std::string town = writeTown(dir);
    GdalDataModel model(town, "HEIGHT");
    GdalDataModel noField(town, "");
    // Stands for "no building here" in the table. NaN is unequal to itself, so the comparison
    // below has to branch on isnan() instead of using EXPECT_EQ.
    const double nan = std::nan("");

    struct Row {
        const char* name;
        double easting;
        double northing;
        std::map<long, double> expected;
        // The same buildings must be found without a height field, with 0.0 as their height.
        std::map<long, double> expectedNoField;
        double expectedMax;
        std::string expectedOut;
    };
    // Printed once for each feature at the position that is no plain polygon. It has no line end,
    // so two of them run together as in notPolygon + notPolygon.
    const std::string notPolygon =
        "GdalDataModel::getBuildingsAtPoint(): Can't find polygon geometries in current feature";
    // Position 500075, 5000075 lies in square 0 (500000 to 500100) and in square 1 (500050 to
    // 500150), so both are found and the maximum is 25.25. Position 502050, 5000050 lies in square
    // 5 and in multipolygon 6 around it: the first is found, the second gives one message.
    const std::vector<Row> rows = {
        {"inside one", 500020, 5000020, {{0, 10.5}}, {{0, 0.0}}, 10.5, ""},
        {"inside two", 500075, 5000075, {{0, 10.5}, {1, 25.25}}, {{0, 0.0}, {1, 0.0}}, 25.25, ""},
        {"outside", 503000, 5000050, {}, {}, nan, ""},
        {"on a multipolygon and a Z polygon", 501050, 5000050, {}, {}, nan, notPolygon + notPolygon},
        {"polygon inside a multipolygon", 502050, 5000050, {{5, 5.0}}, {{5, 0.0}}, 5.0, notPolygon},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [lat, lon] = latLonOf(row.easting, row.northing);
        std::map<long, double> found;
        std::string out = testsupport::captureStdout([&]() { found = model.getBuildingsAtPoint(lat, lon); });
        EXPECT_EQ(found, row.expected);
        EXPECT_EQ(out, row.expectedOut);
        // The text captured here and below is not checked; capturing keeps the messages out of the
        // test's own output.
        out = testsupport::captureStdout([&]() { found = noField.getBuildingsAtPoint(lat, lon); });
        EXPECT_EQ(found, row.expectedNoField);
        double maxHeight = 0.0;
        out = testsupport::captureStdout([&]() { maxHeight = model.getMaxBuildingHeightAtPoint(lat, lon); });
        if (std::isnan(row.expectedMax)) {
            EXPECT_TRUE(std::isnan(maxHeight)) << maxHeight;
        } else {
            EXPECT_EQ(maxHeight, row.expectedMax);
        }
    }
}

TEST(GdalDataModelQuery, LeavesItsPointFilterOnTheLayer)
{
    TempDir dir;
    GdalDataModel model(writeTown(dir), "HEIGHT");
    const auto [lat, lon] = latLonOf(500075, 5000075);
    EXPECT_EQ(model.getBuildingsAtPoint(lat, lon).size(), 2u);
    // ResetReading() goes back to the first feature but leaves the spatial filter in place, so
    // this pass sees two of the seven features. Code that reads the layer after a query has to
    // clear the filter for a full pass.
    model.layer->ResetReading();
    std::vector<GIntBig> fids;
    std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter> feature;
    for (feature.reset(model.layer->GetNextFeature()); feature; feature.reset(model.layer->GetNextFeature())) {
        fids.push_back(feature->GetFID());
    }
    EXPECT_EQ(fids, (std::vector<GIntBig>{0, 1}));
}

TEST(GdalDataModelQuery, RefusesPositionsItCannotPlace)
{
    TempDir dir;
    testsupport::VectorSpec fixture;
    fixture.epsg = 0;
    fixture.features = {{"POLYGON ((0 0,10 0,10 10,0 0))", 1.0}};
    const std::string noSrs = dir.file("nosrs.shp");
    testsupport::writeVector(noSrs, fixture);
    // A layer without a spatial reference can still be opened; the refusal comes when a WGS84
    // position has to be placed in it.
    GdalDataModel plain(noSrs, "HEIGHT");
    EXPECT_EQ(plain.layerSrs, nullptr);
    EXPECT_EQ(plain.wgs84ToLayer, nullptr);
    EXPECT_EQ(plain.layerToWgs84, nullptr);
    struct Row {
        const char* name;
        // Points at the models declared in this test, which therefore have to outlive the table.
        const GdalDataModel* model;
        double lat;
        double lon;
        std::string expected;
    };
    GdalDataModel town(writeTown(dir), "HEIGHT");
    // A site grid with no tie to the earth: no transformation from WGS84 exists.
    const std::string local = dir.file("local.shp");
    testsupport::writeVector(local, fixture);
    // The .prj beside the shapefile is where its spatial reference is read from, so it has to be
    // there before the model opens the file.
    testsupport::writeFile(dir.file("local.prj"), "LOCAL_CS[\"site grid\",UNIT[\"metre\",1]]");
    GdalDataModel site(local, "HEIGHT");
    // Here the reference exists and the transformation does not, unlike in `plain`, where both are
    // null. The two states have messages of their own.
    ASSERT_NE(site.layerSrs, nullptr);
    EXPECT_EQ(site.wgs84ToLayer, nullptr);
    // The last row uses a layer with a good transformation, so the fault lies in the position
    // alone: no latitude of 1000 degrees exists.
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
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), row.expected);
        }
        // The maximum is refused like the list of buildings; its NaN is kept for positions that
        // can be placed but hold no building.
        EXPECT_THROW(row.model->getMaxBuildingHeightAtPoint(row.lat, row.lon), std::runtime_error);
    }
}

}  // namespace

// ---- Path debug report ----
