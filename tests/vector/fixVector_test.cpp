// End-to-end tests of the fixVector processing function: counters, split multipolygons,
// warnings, the output shapefile and its coordinate system, the coverage image and refusals.
#include "support/GdalHelpers.h"
#include "testlib/test_support.h"

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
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

using Params = std::vector<std::pair<std::string, std::string>>;

// The two cell colours of the plain-text PPM: white for an unmarked cell, red for a marked one.
// The zeros in red are padded to three places, and the expected picture rows are built from these
// exact texts.
const std::string W = "255 255 255";
const std::string R = "255   0   0";

// One building read back from the output.
struct Building {
    std::string wkt;
    double height;
};

// A default Output, with opened still false, is what readOutput returns when the file cannot be
// opened. Tests that expect no buildings check opened as well, because an empty list alone would
// also fit a file that was never written.
struct Output {
    bool opened = false;
    int layerCount = 0;
    OGRwkbGeometryType layerType = wkbUnknown;
    std::vector<std::string> fieldNames;
    std::unique_ptr<OGRSpatialReference> srs;  // null when the layer has none
    std::vector<Building> buildings;
};

// Reads the first layer into plain values, so that nothing in the result depends on the dataset,
// which closes on return. The layer must have at least one field, since the height is taken from
// field 0 whatever its name; the names are collected separately in fieldNames.
Output readOutput(const std::string& path)
{
    Output out;
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
    if (!ds) {
        return out;
    }
    out.opened = true;
    out.layerCount = ds->GetLayerCount();
    OGRLayer* layer = ds->GetLayer(0);
    out.layerType = layer->GetGeomType();
    OGRFeatureDefn* defn = layer->GetLayerDefn();
    for (int i = 0; i < defn->GetFieldCount(); ++i) {
        out.fieldNames.push_back(defn->GetFieldDefn(i)->GetNameRef());
    }
    if (const OGRSpatialReference* srs = layer->GetSpatialRef()) {
        // The layer's spatial reference belongs to the dataset and would dangle once that closes,
        // hence the clone.
        out.srs.reset(srs->Clone());
    }
    for (auto& feature : *layer) {
        out.buildings.push_back({GdalHelpers::exportWkt(feature->GetGeometryRef()), feature->GetFieldAsDouble(0)});
    }
    return out;
}

// The WKT text in normal form, so that the ring orientation that the shapefile imposes
// does not count.
std::string normalWkt(const std::string& wkt)
{
    // Both sides of a comparison go through this function, so a polygon that starts at another
    // vertex or runs the other way round still compares equal. A failure gives a text containing
    // the WKT instead of a null, which makes the cause readable in the mismatch.
    OGRGeometry* parsed = nullptr;
    if (OGRGeometryFactory::createFromWkt(wkt.c_str(), nullptr, &parsed) != OGRERR_NONE) {
        return "<bad WKT " + wkt + ">";
    }
    std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter> geometry(parsed);
    // Normalize returns a new geometry that the caller owns, or null on failure, so it gets its
    // own smart pointer beside the parsed one.
    std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter> normal(geometry->Normalize());
    return normal ? normal->exportToWkt() : "<no normal form of " + wkt + ">";
}

// Compares position by position, so the order of the output features counts as well as their
// content. Heights may differ by the few last bits that EXPECT_DOUBLE_EQ allows.
void expectBuildings(const Output& out, const std::vector<Building>& expected)
{
    // A different count leaves this helper at once, since the loop would otherwise index past the
    // shorter list. It does not end the calling test, which goes on with its next check.
    ASSERT_EQ(out.buildings.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("building " + std::to_string(i));
        EXPECT_EQ(normalWkt(out.buildings[i].wkt), normalWkt(expected[i].wkt));
        EXPECT_DOUBLE_EQ(out.buildings[i].height, expected[i].height);
    }
}

// A GeoPackage source whose layer takes any geometry type, in UTM metres.
VectorFixture gpkgFixture(const std::vector<VectorFeature>& features)
{
    VectorFixture fixture;
    fixture.driver = "GPKG";
    // A layer of unknown type accepts points, lines and multipolygons side by side, which the
    // mixed sources below need. The layer name, height field and coordinate system stay at the
    // fixture's defaults.
    fixture.geometryType = wkbUnknown;
    fixture.features = features;
    return fixture;
}

// A source of mixed geometry types: a polygon, a multipolygon of three members, a feature
// without geometry, a point and a line.
VectorFixture mixedSource()
{
    // The expected counters follow from this list: one polygon plus three members gives
    // NUM_POLYGON 4, the empty text is the one null geometry, and the point and the line are the
    // two unrecognized ones, warned about in this order.
    return gpkgFixture({
        {"POLYGON ((100 200,150 200,150 260,100 200))", 5.5},
        {"MULTIPOLYGON (((0 0,10 0,10 10,0 0)),((20 0,30 0,30 10,20 0)),((40 0,50 0,50 10,40 0)))", 12.0},
        {"", 3.0},
        {"POINT (120 220)", 1.0},
        {"LINESTRING (100 200,300 400)", 2.0},
    });
}

// The report of a fixVector run over mixedSource().
const std::vector<std::string> mixedSourceLines = {
    "WARNING: Unrecognized Geometry Type: Point", "WARNING: Unrecognized Geometry Type: Line String",
    "NUM_UNRECOGNIZED_GEOMETRY: 2", "NUM_NULL_GEOMETRY: 1", "NUM_POLYGON: 4"};

// The template of a fixVector run over `source` into `dir/out.shp`; `extra` replaces or
// adds keywords, so that each stands once and the expected listing follows from the list.
Params fixParams(const TempDir& dir, const std::string& source, const Params& extra)
{
    // The same list is written as the template and handed to runOutput as the expected listing, so
    // its order matters to both. FUNCTION stays first; one test reads it back as params[0].
    Params params = {{"FUNCTION", quoted("fixVector")},
                     {"SRC_FILE_VECTOR", quoted(source)},
                     {"SRC_HEIGHT_FIELD_NAME", quoted("HEIGHT")},
                     {"OUTPUT_HEIGHT_FIELD_NAME", quoted("HGT")},
                     {"OUTPUT_FILE", quoted(dir.file("out.shp"))},
                     {"OUTPUT_LAYER", quoted("fixed")},
                     {"TMP_IMAGE_FILE", quoted(dir.file("grid.ppm"))},
                     {"SEED", "1"}};
    for (const auto& p : extra) {
        bool replaced = false;
        for (auto& q : params) {
            // A keyword already in the list keeps its place and only its value changes; an unknown
            // one is appended. With OUTPUT_FILE in `extra`, for example, the listing still shows
            // it between OUTPUT_HEIGHT_FIELD_NAME and OUTPUT_LAYER.
            if (q.first == p.first) {
                q.second = p.second;
                replaced = true;
            }
        }
        if (!replaced) {
            params.push_back(p);
        }
    }
    return params;
}

// Each call writes fix.templ anew in the test's directory, so several runs can follow each other
// there. Callers pass the same path to runOutput, and the two have to stay in step.
testsupport::RunResult runTemplate(const TempDir& dir, const Params& params)
{
    return runBldprep({"-templ", writeTemplate(dir.file("fix.templ"), params)});
}

}  // namespace

TEST(FixVector, SplitsMultipolygonsCountsAndWarns)
{
    TempDir dir;
    const std::string source = dir.file("mixed.gpkg");
    writeVector(source, mixedSource());
    const Params params = fixParams(dir, source, {});
    const auto run = runTemplate(dir, params);
    // A completed run ends with status 1, just as the failing runs further down do. The status
    // therefore does not tell success from failure, and the tests rely on the report lines and the
    // files instead.
    EXPECT_EQ(run.status, 1);
    expectSameLines(runOutput(dir.file("fix.templ"), params, mixedSourceLines), maskedLines(run.out));

    const Output out = readOutput(dir.file("out.shp"));
    ASSERT_TRUE(out.opened);
    EXPECT_EQ(out.layerCount, 1);
    // The source layer has no fixed type, yet the output layer is declared as plain polygons,
    // because multipolygons are split before they are written.
    EXPECT_EQ(out.layerType, wkbPolygon);
    EXPECT_EQ(out.fieldNames, std::vector<std::string>{"HGT"});
    // Each member of the multipolygon becomes a building of its own with the height 12 of the
    // whole feature. Members stand where their feature stood, in member order.
    expectBuildings(out, {{"POLYGON ((100 200,150 200,150 260,100 200))", 5.5},
                          {"POLYGON ((0 0,10 0,10 10,0 0))", 12.0},
                          {"POLYGON ((20 0,30 0,30 10,20 0))", 12.0},
                          {"POLYGON ((40 0,50 0,50 10,40 0))", 12.0}});

    // The output keeps the source's coordinate system.
    ASSERT_NE(out.srs, nullptr);
    // The fixture's default coordinate system. IsSame compares the definitions and not their text,
    // since a shapefile stores its system in a different WKT dialect from EPSG's.
    OGRSpatialReference utm;
    utm.importFromEPSG(32631);
    EXPECT_TRUE(out.srs->IsSame(&utm));

    // Without IMAGE_FILE nothing is drawn, and the input is left as it was.
    EXPECT_FALSE(fileExists(dir.file("grid.ppm")));
}

TEST(FixVector, SourceWithoutHeightFieldOrCoordinateSystem)
{
    TempDir dir;
    VectorFixture fixture;
    // An EPSG code of 0 and an empty field name give a source without a coordinate system and
    // without a height field. The output must then have no coordinate system either, and a height
    // of 0 for each building.
    fixture.epsg = 0;
    fixture.heightField = "";
    fixture.features = {{"POLYGON ((0 0,0 10,10 10,0 0))", 0.0}, {"POLYGON ((20 0,20 10,30 10,20 0))", 0.0}};
    const std::string source = dir.file("plain.shp");
    writeVector(source, fixture);
    // NULL is written without quotes, unlike a field name, and tells the tool that the source has
    // no height field.
    const Params params = fixParams(dir, source, {{"SRC_HEIGHT_FIELD_NAME", "NULL"}});
    const auto run = runTemplate(dir, params);
    expectSameLines(runOutput(dir.file("fix.templ"), params,
                              {"NUM_UNRECOGNIZED_GEOMETRY: 0", "NUM_NULL_GEOMETRY: 0", "NUM_POLYGON: 2"}),
                    maskedLines(run.out));
    EXPECT_EQ(run.err, "");  // no library error per feature for the missing field
    const Output out = readOutput(dir.file("out.shp"));
    EXPECT_EQ(out.srs, nullptr);
    expectBuildings(out, {{"POLYGON ((0 0,0 10,10 10,0 0))", 0.0}, {"POLYGON ((20 0,20 10,30 10,20 0))", 0.0}});
}

// A polygon with Z values is not split, flattened or written: it counts as unrecognized, with one
// warning per feature. Two such features therefore give two identical warnings and NUM_POLYGON 0,
// while the output is still created as a valid polygon layer without features.
TEST(FixVector, ZValuedSourceHasNoPlainPolygons)
{
    TempDir dir;
    VectorFixture fixture;
    fixture.geometryType = wkbPolygon25D;
    fixture.features = {{"POLYGON Z ((0 0 5,0 10 5,10 10 5,0 0 5))", 5.0},
                        {"POLYGON Z ((20 0 7,20 10 7,30 10 7,20 0 7))", 7.0}};
    const std::string source = dir.file("z.shp");
    writeVector(source, fixture);
    const Params params = fixParams(dir, source, {});
    const auto run = runTemplate(dir, params);
    expectSameLines(
        runOutput(dir.file("fix.templ"), params,
                  {"WARNING: Unrecognized Geometry Type: 3D Polygon", "WARNING: Unrecognized Geometry Type: 3D Polygon",
                   "NUM_UNRECOGNIZED_GEOMETRY: 2", "NUM_NULL_GEOMETRY: 0", "NUM_POLYGON: 0"}),
        maskedLines(run.out));
    const Output out = readOutput(dir.file("out.shp"));
    ASSERT_TRUE(out.opened);
    EXPECT_EQ(out.layerType, wkbPolygon);
    EXPECT_TRUE(out.buildings.empty());
}

// The extent 0 .. 290 by 0 .. 190 at 50 units per cell gives 5.8 by 3.8, so 6 columns and 4 rows.
// The point sets the upper corner of that extent although it is neither written nor marked.
TEST(FixVector, ImageMarksWholeBoundingBoxesNorthernRowFirst)
{
    TempDir dir;
    const std::string source = dir.file("spread.gpkg");
    writeVector(
        source,
        gpkgFixture({
            {"POLYGON ((0 0,40 0,40 40,0 0))", 4.0},                                                      // cell (0, 0)
            {"MULTIPOLYGON (((110 110,140 110,140 140,110 110)),((210 60,240 60,240 90,210 60)))", 9.0},  // far apart
            {"", 1.0},
            {"POINT (290 190)", 2.0},  // widens the extent, is not marked
        }));
    // VERBOSE adds the four extent lines to the report, and IMAGE_FILE adds the drawing and the
    // convert command at its end.
    const Params params = fixParams(
        dir, source, {{"IMAGE_FILE", quoted(dir.file("grid.png"))}, {"IMAGE_LON_LAT_RES", "50"}, {"VERBOSE", "1"}});
    const auto run = runTemplate(dir, params);
    expectSameLines(
        runOutput(dir.file("fix.templ"), params,
                  {"MIN_LON = 0", "MAX_LON = 290", "MIN_LAT = 0", "MAX_LAT = 190",
                   "WARNING: Unrecognized Geometry Type: Point", "NUM_UNRECOGNIZED_GEOMETRY: 1", "NUM_NULL_GEOMETRY: 1",
                   "NUM_POLYGON: 3", "COMMAND: convert " + dir.file("grid.ppm") + " " + dir.file("grid.png")}),
        maskedLines(run.out));

    const std::string white3 = W + " " + W + " " + W;
    // The multipolygon is marked by the box around both members, 110 .. 240 by 60 .. 140, which is
    // columns 2 to 4 and rows 1 to 2 counted from the south-west. So column 3 is red although no
    // member touches it. The first polygon is the red cell that begins the last line, because rows
    // run from north to south. The north-east cell, where the point lies, stays white.
    expectSameLines({"P3", "6 4 255", white3 + " " + white3, W + " " + W + " " + R + " " + R + " " + R + " " + W,
                     W + " " + W + " " + R + " " + R + " " + R + " " + W, R + " " + W + " " + white3 + " " + W},
                    splitLines(readFile(dir.file("grid.ppm"))));
    EXPECT_TRUE(fileExists(dir.file("grid.png")));
    EXPECT_EQ(readOutput(dir.file("out.shp")).buildings.size(), 3u);
}

// The empty multipolygon appears in none of the three counters: it has a geometry of a known type,
// but no member to write. Three features thus give counts of 0, 0 and 2.
TEST(FixVector, EmptyMultipolygonWritesAndMarksNothing)
{
    TempDir dir;
    const std::string source = dir.file("empty_member.gpkg");
    writeVector(source, gpkgFixture({{"POLYGON ((100 160,140 160,140 190,100 160))", 4.0},
                                     {"MULTIPOLYGON EMPTY", 9.0},
                                     {"POLYGON ((160 100,190 100,190 140,160 100))", 5.0}}));
    const Params params =
        fixParams(dir, source, {{"IMAGE_FILE", quoted(dir.file("grid.png"))}, {"IMAGE_LON_LAT_RES", "50"}});
    const auto run = runTemplate(dir, params);
    expectSameLines(runOutput(dir.file("fix.templ"), params,
                              {"NUM_UNRECOGNIZED_GEOMETRY: 0", "NUM_NULL_GEOMETRY: 0", "NUM_POLYGON: 2",
                               "COMMAND: convert " + dir.file("grid.ppm") + " " + dir.file("grid.png")}),
                    maskedLines(run.out));
    // Extent 100 .. 190 both ways: 2 x 2 cells, the polygons in the north-west and south-east.
    // The empty multipolygon's envelope of zeros would clamp to the south-west cell.
    expectSameLines({"P3", "2 2 255", R + " " + W, W + " " + R}, splitLines(readFile(dir.file("grid.ppm"))));
    EXPECT_EQ(readOutput(dir.file("out.shp")).buildings.size(), 2u);
}

// Each row asks for a picture whose grid cannot be laid out. The check has to come before any
// output is opened, so the run must leave neither the PPM file, the shapefile nor the converted
// picture behind.
TEST(FixVector, RefusedGridsStopBeforeAnyFileIsWritten)
{
    struct Row {
        const char* name;
        std::vector<VectorFeature> features;
        Params extra;
        std::string message;
    };
    // These two polygons span 290 by 190 units. At 50 per cell that is a small grid, but at the
    // default 0.0001 it is 290 / 0.0001 = 2900000 by 190 / 0.0001 = 1900000 cells, about 5.5
    // million million and far above the limit of 2147483648.
    const std::vector<VectorFeature> small = {{"POLYGON ((0 0,40 0,40 40,0 0))", 4.0},
                                              {"POLYGON ((250 150,290 150,290 190,250 150))", 5.0}};
    // In the UTM row the polygon is just 40 units wide, which is 400000 cells and fits 32 bits.
    // Its origin does not: 4649000 / 0.0001 is 46490000000. That grid would also exceed the cell
    // limit, so the expected message shows that the range is checked before the cell count.
    const Row rows[] = {
        {"zero resolution",
         small,
         {{"IMAGE_LON_LAT_RES", "0"}},
         "ERROR: IMAGE_LON_LAT_RES must be a positive number for the coverage grid, not 0"},
        {"negative resolution",
         small,
         {{"IMAGE_LON_LAT_RES", "-50"}},
         "ERROR: IMAGE_LON_LAT_RES must be a positive number for the coverage grid, not -50"},
        {"metres at the default resolution: too many cells",
         small,
         {},
         "ERROR: coverage grid of 2900000 x 1900000 cells is too large to be held (at most 2147483648 cells within "
         "the memory at hand); choose a coarser IMAGE_LON_LAT_RES"},
        {"UTM northings at the default resolution: beyond 32 bits",
         {{"POLYGON ((500000 4649000,500040 4649000,500040 4649040,500000 4649000))", 4.0}},
         {},
         "ERROR: coverage grid origin or size outside the 32-bit range: extent 500000 .. 500040 by 4.649e+06 .. "
         "4.64904e+06 at IMAGE_LON_LAT_RES 0.0001 (the resolution is in the layer's own units)"},
        {"layer without features",
         {},
         {{"SRC_HEIGHT_FIELD_NAME", "NULL"}, {"IMAGE_LON_LAT_RES", "50"}},
         "ERROR: unable to read the extent of layer \"buildings\" (it may hold no geometry); no coverage grid can be "
         "laid out"},
        {"layer of features without geometry",
         {{"", 1.0}, {"", 2.0}},
         {{"IMAGE_LON_LAT_RES", "50"}},
         "ERROR: unable to read the extent of layer \"buildings\" (it may hold no geometry); no coverage grid can be "
         "laid out"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new directory for each row, so that a file left by an earlier row cannot disturb the
        // checks for absent files.
        TempDir dir;
        const std::string source = dir.file("source.gpkg");
        writeVector(source, gpkgFixture(row.features));
        Params extra = row.extra;
        // The grid is laid out when IMAGE_FILE is set, so without this entry the rows would be
        // converted instead of refused. It is added here, on a copy, because the rows are const.
        extra.push_back({"IMAGE_FILE", quoted(dir.file("grid.png"))});
        const Params params = fixParams(dir, source, extra);
        const auto run = runTemplate(dir, params);
        expectSameLines(runOutput(dir.file("fix.templ"), params, {row.message}), maskedLines(run.out));
        EXPECT_FALSE(fileExists(dir.file("grid.ppm")));
        EXPECT_FALSE(fileExists(dir.file("out.shp")));
        EXPECT_FALSE(fileExists(dir.file("grid.png")));
    }
}

// Counterpart of the refused grids: the same kind of layer without geometry gets a warning here
// instead of an error, and the run goes on to write an output with no buildings.
TEST(FixVector, ExtentLinesWithoutImage)
{
    struct Row {
        const char* name;
        std::vector<VectorFeature> features;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"polygons",
         {{"POLYGON ((-10.5 20,40 20,40 60.25,-10.5 20))", 4.0}},
         {"MIN_LON = -10.5", "MAX_LON = 40", "MIN_LAT = 20", "MAX_LAT = 60.25", "NUM_UNRECOGNIZED_GEOMETRY: 0",
          "NUM_NULL_GEOMETRY: 0", "NUM_POLYGON: 1"}},
        // Without a grid to draw, a layer without extent is noted and still converted.
        {"no geometry at all",
         {{"", 1.0}},
         {"WARNING: unable to read the extent of layer \"buildings\" (it may hold no geometry)",
          "NUM_UNRECOGNIZED_GEOMETRY: 0", "NUM_NULL_GEOMETRY: 1", "NUM_POLYGON: 0"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string source = dir.file("source.gpkg");
        writeVector(source, gpkgFixture(row.features));
        // No resolution is given and none is needed. The extent lines come from VERBOSE alone and
        // show the layer's own numbers, fractions included, such as -10.5 and 60.25.
        const Params params = fixParams(dir, source, {{"VERBOSE", "1"}});
        const auto run = runTemplate(dir, params);
        expectSameLines(runOutput(dir.file("fix.templ"), params, row.lines), maskedLines(run.out));
        EXPECT_TRUE(readOutput(dir.file("out.shp")).opened);
        EXPECT_FALSE(fileExists(dir.file("grid.ppm")));
    }
}

// The PPM file is opened before the shapefile is created. A path in a directory that does not
// exist therefore ends the run while out.shp is still absent; in the other order an empty output
// would stay behind.
TEST(FixVector, UnopenableImageStopsBeforeTheOutput)
{
    TempDir dir;
    const std::string source = dir.file("mixed.gpkg");
    writeVector(source, mixedSource());
    const Params params = fixParams(dir, source,
                                    {{"TMP_IMAGE_FILE", quoted(dir.file("no/such/dir/grid.ppm"))},
                                     {"IMAGE_FILE", quoted(dir.file("grid.png"))},
                                     {"IMAGE_LON_LAT_RES", "50"}});
    const auto run = runTemplate(dir, params);
    expectSameLines(runOutput(dir.file("fix.templ"), params, {"ERROR"}), maskedLines(run.out));
    EXPECT_FALSE(fileExists(dir.file("out.shp")));
}

// Covers the ways in which an output path can hit the source: the path itself, another file of the
// same shapefile, and a different spelling of such a path. In each case the message names the
// keyword at fault, the path as the user wrote it and the input.
TEST(FixVector, NeverWritesOverTheInput)
{
    struct Row {
        const char* name;
        Params extra;
        std::string message;
    };
    TempDir dir;
    VectorFixture fixture;
    fixture.features = {{"POLYGON ((0 0,0 10,10 10,0 0))", 3.0}};
    const std::string source = dir.file("source.shp");
    writeVector(source, fixture);
    // A shapefile is a set of files, and losing the index or the attribute table ruins it as
    // surely as losing the .shp. All three are therefore compared byte by byte after each run.
    const std::vector<std::string> members = {source, dir.file("source.shx"), dir.file("source.dbf")};
    std::vector<std::string> before;
    for (const auto& m : members) {
        before.push_back(readFile(m));
    }
    // The two TMP_IMAGE_FILE rows also set IMAGE_FILE, because the PPM file is written only when a
    // picture is asked for.
    const std::string png = quoted(dir.file("grid.png"));
    const Row rows[] = {
        {"output over the input",
         {{"OUTPUT_FILE", quoted(source)}},
         "ERROR: OUTPUT_FILE " + source + " would overwrite the input " + source + "; choose another output path."},
        {"PPM file over the input",
         {{"TMP_IMAGE_FILE", quoted(source)}, {"IMAGE_FILE", png}},
         "ERROR: TMP_IMAGE_FILE " + source + " would overwrite the input " + source + "; choose another image path."},
        {"PPM file over a member file of the input",
         {{"TMP_IMAGE_FILE", quoted(dir.file("source.dbf"))}, {"IMAGE_FILE", png}},
         "ERROR: TMP_IMAGE_FILE " + dir.file("source.dbf") + " would overwrite the input " + source +
             "; choose another image path."},
        {"picture over the input",
         {{"IMAGE_FILE", quoted(dir.file("./source.shx"))}},
         "ERROR: IMAGE_FILE " + dir.file("./source.shx") + " would overwrite the input " + source +
             "; choose another image path."},
    };
    // The rows share one source, written once before the loop, and `before` holds its first state.
    // Damage done by one row would therefore show in the rows after it too.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Params params = fixParams(dir, source, row.extra);
        const auto run = runTemplate(dir, params);
        expectSameLines(runOutput(dir.file("fix.templ"), params, {row.message}), maskedLines(run.out));
        for (size_t i = 0; i < members.size(); ++i) {
            EXPECT_EQ(readFile(members[i]), before[i]) << members[i];
        }
        EXPECT_FALSE(fileExists(dir.file("out.shp")));
        EXPECT_FALSE(fileExists(dir.file("grid.ppm")));
    }
}

TEST(FixVector, OutputThatCannotBeCreatedEndsTheRun)
{
    TempDir dir;
    const std::string source = dir.file("mixed.gpkg");
    writeVector(source, mixedSource());
    const Params params = fixParams(dir, source, {{"OUTPUT_FILE", quoted(dir.file("no/such/dir/out"))}});
    const auto run = runTemplate(dir, params);
    EXPECT_EQ(run.status, 1);
    // The last argument is false because the run breaks off here and the closing lines of the
    // report are not printed. The refusals above end with those lines and leave the argument at
    // its default.
    expectSameLines(runOutput(dir.file("fix.templ"), params, {"Creation of output file failed."}, false),
                    maskedLines(run.out));
}

// The path is never written, so opening the source is the first step to fail. The report still has
// its closing lines, unlike that of an output that cannot be created.
TEST(FixVector, SourceFailuresComeFromTheModel)
{
    TempDir dir;
    const std::string missing = dir.file("missing.shp");
    const Params params = fixParams(dir, missing, {});
    const auto run = runTemplate(dir, params);
    expectSameLines(runOutput(dir.file("fix.templ"), params, {"Failed to open OGR data source at " + missing}),
                    maskedLines(run.out));
    EXPECT_FALSE(fileExists(dir.file("out.shp")));
}

// Without the shapefile driver the run ends when the output is to be created: after the image
// header, before any feature is read, without the closing lines.
TEST(FixVector, MissingShapefileDriverEndsTheRun)
{
    TempDir dir;
    const std::string source = dir.file("mixed.gpkg");
    writeVector(source, mixedSource());
    const Params params =
        fixParams(dir, source, {{"IMAGE_FILE", quoted(dir.file("grid.png"))}, {"IMAGE_LON_LAT_RES", "50"}});
    testsupport::RunResult run;
    {
        // The driver is absent while noDriver lives, so the run stands inside the block and its
        // result is declared outside. The source is a GeoPackage, which can still be opened
        // without the shapefile driver; a shapefile source would fail earlier with another
        // message.
        const testsupport::WithoutShapefileDriver noDriver;
        run = runTemplate(dir, params);
    }
    EXPECT_EQ(run.status, 1);
    expectSameLines(runOutput(dir.file("fix.templ"), params, {"ESRI Shapefile driver not available."}, false),
                    maskedLines(run.out));
    EXPECT_FALSE(fileExists(dir.file("out.shp")));
    // The image never converted is not put at its path, and its private file is gone.
    EXPECT_FALSE(fileExists(dir.file("grid.ppm")));
    EXPECT_EQ(testsupport::scratchFilesBeside(dir.file("grid.ppm")), std::vector<std::string>{});
    EXPECT_FALSE(fileExists(dir.file("grid.png")));
}

// Two runs that differ in the picture's path alone. The report of the good one is the model from
// which failedConversionLines builds the expected report of the bad one, so the shared lines need
// not be written out here.
TEST(FixVector, FailedConversionIsReported)
{
    TempDir dir;
    const std::string source = dir.file("mixed.gpkg");
    writeVector(source, mixedSource());
    const std::string ppm = dir.file("grid.ppm");
    const std::string good = dir.file("grid.png");
    const std::string bad = dir.file("no/such/folder/grid.png");
    const auto params = [&](const std::string& image) {
        return fixParams(dir, source, {{"IMAGE_FILE", quoted(image)}, {"IMAGE_LON_LAT_RES", "50"}});
    };
    const auto goodRun = runTemplate(dir, params(good));
    // Read now, because the second run writes to the same out.shp.
    const Output goodOutput = readOutput(dir.file("out.shp"));
    const std::string goodPpm = readFile(ppm);
    // With the first PPM file gone, the comparison at the end proves that the second run wrote its
    // own and kept it although the conversion failed.
    std::remove(ppm.c_str());
    const auto badRun = runTemplate(dir, params(bad));
    EXPECT_EQ(badRun.status, 1);
    expectSameLines(
        testsupport::failedConversionLines(maskedLines(goodRun.out), ppm, good, bad,
                                           "its private file beside it cannot be created (No such file or directory)"),
        maskedLines(badRun.out));
    // The shapefile is still written out whole.
    expectBuildings(readOutput(dir.file("out.shp")), goodOutput.buildings);
    EXPECT_EQ(readFile(ppm), goodPpm);
}

TEST(FixVector, OutputFormatByExtension)
{
    TempDir dir;
    const std::string source = dir.file("mixed.gpkg");
    writeVector(source, mixedSource());
    struct Row {
        const char* file;
        const char* driver;
        const char* layer;
        const char* field;
    };
    // A shapefile differs from the other formats in two ways. Its layer takes the file's base
    // name, out, and not OUTPUT_LAYER, and its field names hold at most 10 characters, so
    // HEIGHT_ABOVE_GROUND becomes HEIGHT_ABO. The mixed-case rows show that the extension's case
    // does not matter.
    const std::vector<Row> rows = {
        {"out.shp", "ESRI Shapefile", "out", "HEIGHT_ABO"},        {"out.SHP", "ESRI Shapefile", "out", "HEIGHT_ABO"},
        {"out.gpkg", "GPKG", "fixed", "HEIGHT_ABOVE_GROUND"},      {"out.Gpkg", "GPKG", "fixed", "HEIGHT_ABOVE_GROUND"},
        {"out.fgb", "FlatGeobuf", "fixed", "HEIGHT_ABOVE_GROUND"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const std::string output = dir.file(row.file);
        const Params params =
            fixParams(dir, source,
                      {{"OUTPUT_FILE", quoted(output)}, {"OUTPUT_HEIGHT_FIELD_NAME", quoted("HEIGHT_ABOVE_GROUND")}});
        const auto run = runTemplate(dir, params);
        expectSameLines(runOutput(dir.file("fix.templ"), params, mixedSourceLines), maskedLines(run.out));
        testsupport::expectOutputLayer(output, row.driver, row.layer, row.field, 32631);
        // In the order written: no format sorts them.
        expectBuildings(readOutput(output), {{"POLYGON ((100 200,150 200,150 260,100 200))", 5.5},
                                             {"POLYGON ((0 0,10 0,10 10,0 0))", 12.0},
                                             {"POLYGON ((20 0,30 0,30 10,20 0))", 12.0},
                                             {"POLYGON ((40 0,50 0,50 10,40 0))", 12.0}});
    }
}

TEST(FixVector, NoFormatWritesOverTheSource)
{
    struct Row {
        const char* name;
        const char* driver;
        std::string source;
        std::string output;
    };
    TempDir dir;
    // The second row reaches the source through a detour, so comparing the path texts would not be
    // enough. In the third, SQLite names its rollback journal after the database with -journal
    // appended; writing out.gpkg could thus replace a source of that name, although the two paths
    // differ.
    const std::vector<Row> rows = {
        {"GeoPackage output over the GeoPackage source (a layer added to it as well)", "GPKG", dir.file("in.gpkg"),
         dir.file("in.gpkg")},
        {"FlatGeobuf output over the FlatGeobuf source", "FlatGeobuf", dir.file("in.fgb"), dir.file("sub/../in.fgb")},
        {"GeoPackage output whose journal is the source", "GeoJSON", dir.file("out.gpkg-journal"),
         dir.file("out.gpkg")},
    };
    // The detour sub/../in.fgb leads to the source only if sub exists.
    std::filesystem::create_directory(dir.file("sub"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VectorFixture fixture = gpkgFixture({{"POLYGON ((0 0,0 10,10 10,0 0))", 3.0}});
        fixture.driver = row.driver;
        writeVector(row.source, fixture);
        const std::string before = readFile(row.source);
        const Params params = fixParams(dir, row.source, {{"OUTPUT_FILE", quoted(row.output)}});
        const auto run = runTemplate(dir, params);
        expectSameLines(runOutput(dir.file("fix.templ"), params,
                                  {"ERROR: OUTPUT_FILE " + row.output + " would overwrite the input " + row.source +
                                   "; choose another output path."}),
                        maskedLines(run.out));
        EXPECT_EQ(readFile(row.source), before);
    }
}

// A source larger than the tool's smallest GDAL block cache (16 MB): multipolygons of three
// members, split into a FlatGeobuf in their order.
TEST(FixVector, SourceLargerThanTheBlockCache)
{
    TempDir dir;
    const long long count = 60000;
    // Lays the features out in rows of 250, 100 m apart: feature 251 stands at x = 400100, y =
    // 5000100. Writing and checking share this function, so the position of an output feature
    // reveals which source feature it came from.
    const auto corner = [](long long i, double& x, double& y) {
        x = 400000.0 + 100.0 * static_cast<double>(i % 250);
        y = 5000000.0 + 100.0 * static_cast<double>(i / 250);
    };
    VectorFixture layout;
    layout.geometryType = wkbMultiPolygon;
    const std::string source = dir.file("source.shp");
    testsupport::writeGeneratedVector(source, layout, count, [&](long long i, OGRFeature& f) {
        double x = 0.0, y = 0.0;
        corner(i, x, y);
        auto* multi = new OGRMultiPolygon();
        for (int m = 0; m < 3; ++m) {
            // The members are 20 m wide and start at 0, 30 and 60 m, so they end at 80 m and touch
            // neither each other nor the next feature. addGeometryDirectly takes ownership of each
            // square, as SetGeometryDirectly below does of the multipolygon.
            multi->addGeometryDirectly(testsupport::squarePolygon(x + 30.0 * m, y, 20.0));
        }
        f.SetGeometryDirectly(multi);
        // Quarters are exact in binary and short in decimal, so the height survives the
        // shapefile's text field and can be compared with != below. The values repeat after 97
        // features, from 3 to 27.
        f.SetField(0, 3.0 + static_cast<double>(i % 97) * 0.25);
    });
    // Guards the premise of the test: a source that fits into the 16 MB cache would pass without
    // exercising anything. It must be checked again if the count or the shape of the features
    // changes.
    ASSERT_GT(std::filesystem::file_size(source), 16u << 20);

    const std::string output = dir.file("out.fgb");
    const Params params = fixParams(dir, source, {{"OUTPUT_FILE", quoted(output)}});
    const auto run = runTemplate(dir, params);
    expectSameLines(runOutput(dir.file("fix.templ"), params,
                              {"NUM_UNRECOGNIZED_GEOMETRY: 0", "NUM_NULL_GEOMETRY: 0", "NUM_POLYGON: 180000"}),
                    maskedLines(run.out));

    GDALDatasetUniquePtr ds(GDALDataset::Open(output.c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(ds);
    OGRLayer* layer = ds->GetLayer(0);
    ASSERT_EQ(layer->GetFeatureCount(), 3 * count);
    long long n = 0;
    int wrong = 0;
    for (auto& feature : *layer) {
        // Three output features belong to one source feature, in order. Output feature 752, for
        // example, is member 2 of source feature 250 and must start at x = 400060, y = 5000100.
        const long long i = n / 3;
        double x = 0.0, y = 0.0;
        corner(i, x, y);
        OGREnvelope envelope;
        feature->GetGeometryRef()->getEnvelope(&envelope);
        // The three comparisons yield one truth value, so a feature adds at most 1 however many of
        // its values are off. Counting keeps a wrong order from printing up to 180000 separate
        // failures.
        wrong += envelope.MinX != x + 30.0 * static_cast<double>(n % 3) || envelope.MinY != y ||
                 feature->GetFieldAsDouble(0) != 3.0 + static_cast<double>(i % 97) * 0.25;
        ++n;
    }
    EXPECT_EQ(wrong, 0);
}

// One source holding every kind of geometry, through every output format: the counters are
// the same in each, and each holds exactly the buildings they count, in the same order (an
// empty polygon, which a FlatGeobuf cannot hold, is no building in any format). combine3D2D
// takes the same source as its 2D layer, beside a 3D layer that meets one building.
TEST(FixVector, EveryKindOfGeometryThroughEveryFormat)
{
    TempDir dir;
    const std::string source = dir.file("every.gpkg");
    // Of these ten features the point, the line, the Z polygon and the collection are
    // unrecognized, and one has no geometry. The buildings are 1 + 2 + 1 = 4, since the EMPTY
    // member is skipped. The empty polygon and the empty multipolygon enter no counter.
    writeVector(source, gpkgFixture({
                            {"POLYGON ((100 200,150 200,150 260,100 200))", 5.5},
                            {"MULTIPOLYGON (((0 0,10 0,10 10,0 0)),EMPTY,((20 0,30 0,30 10,20 0)))", 12.0},
                            {"POLYGON EMPTY", 7.0},
                            {"MULTIPOLYGON EMPTY", 8.0},
                            {"", 3.0},
                            {"POINT (120 220)", 1.0},
                            {"LINESTRING (100 200,300 400)", 2.0},
                            {"POLYGON Z ((0 0 1,10 0 1,10 10 1,0 0 1))", 4.0},
                            {"GEOMETRYCOLLECTION (POLYGON ((0 0,1 0,1 1,0 0)))", 6.0},
                            {"POLYGON ((300 300,310 300,310 310,300 300))", 9.0},
                        }));
    const std::string source3D = dir.file("three.gpkg");
    // Overlaps the 2D polygon at (300 300) in a small triangle and meets no other. That one is
    // discarded and the remaining three are used.
    writeVector(source3D, gpkgFixture({{"POLYGON ((295 295,305 295,305 305,295 295))", 30.0}}));
    const std::vector<Building> fixed = {{"POLYGON ((100 200,150 200,150 260,100 200))", 5.5},
                                         {"POLYGON ((0 0,10 0,10 10,0 0))", 12.0},
                                         {"POLYGON ((20 0,30 0,30 10,20 0))", 12.0},
                                         {"POLYGON ((300 300,310 300,310 310,300 300))", 9.0}};
    // The 3D building comes first, then the 2D buildings that were kept, in source order.
    const std::vector<Building> combined = {{"POLYGON ((295 295,305 295,305 305,295 295))", 30.0},
                                            {"POLYGON ((100 200,150 200,150 260,100 200))", 5.5},
                                            {"POLYGON ((0 0,10 0,10 10,0 0))", 12.0},
                                            {"POLYGON ((20 0,30 0,30 10,20 0))", 12.0}};
    for (const char* file : {"out.shp", "out.gpkg", "out.fgb"}) {
        SCOPED_TRACE(file);
        const std::string output = dir.file(file);
        const Params fix = fixParams(dir, source, {{"OUTPUT_FILE", quoted(output)}});
        expectSameLines(
            runOutput(dir.file("fix.templ"), fix,
                      {"WARNING: Unrecognized Geometry Type: Point", "WARNING: Unrecognized Geometry Type: Line String",
                       "WARNING: Unrecognized Geometry Type: 3D Polygon",
                       "WARNING: Unrecognized Geometry Type: Geometry Collection", "NUM_UNRECOGNIZED_GEOMETRY: 4",
                       "NUM_NULL_GEOMETRY: 1", "NUM_POLYGON: 4"}),
            maskedLines(runTemplate(dir, fix).out));
        expectBuildings(readOutput(output), fixed);

        // Writes to the path that fixVector has just filled, so the check below also shows that an
        // existing output is replaced and not added to.
        const Params combine = {{"FUNCTION", quoted("combine3D2D")},
                                {"SRC_FILE_3D", quoted(source3D)},
                                {"SRC_FILE_2D", quoted(source)},
                                {"HEIGHT_FIELD_NAME_3D", quoted("HEIGHT")},
                                {"HEIGHT_FIELD_NAME_2D", quoted("HEIGHT")},
                                {"OUTPUT_HEIGHT_FIELD_NAME", quoted("HGT")},
                                {"OUTPUT_FILE", quoted(output)},
                                {"SEED", "1"}};
        expectSameLines(
            runOutput(dir.file("fix.templ"), combine, {"NUM 2D POLYGONS USED: 3", "NUM 2D POLYGONS DISCARDED: 1"}),
            maskedLines(runTemplate(dir, combine).out));
        expectBuildings(readOutput(output), combined);
    }
}

// An empty OUTPUT_HEIGHT_FIELD_NAME (its default) would write a height field without a name:
// both vector functions stop with a line that says what to set, before any file is written.
TEST(FixVector, EmptyOutputHeightFieldNameIsRefused)
{
    TempDir dir;
    const std::string source = dir.file("mixed.gpkg");
    writeVector(source, mixedSource());
    const std::string message =
        "ERROR: OUTPUT_HEIGHT_FIELD_NAME is empty; set it to the name of the output's height field, such as "
        "OUTPUT_HEIGHT_FIELD_NAME \"HEIGHT\".";
    for (const char* file : {"out.shp", "out.gpkg", "out.fgb"}) {
        SCOPED_TRACE(file);
        const std::string output = dir.file(file);
        // The first run sets the name to an empty text, and the second leaves the keyword out, so
        // both the explicit value and the default are covered. Using one file as both sources of
        // combine3D2D is harmless, because the run is refused before it writes.
        const std::vector<Params> runs = {
            fixParams(dir, source,
                      {{"OUTPUT_FILE", quoted(output)},
                       {"OUTPUT_HEIGHT_FIELD_NAME", quoted("")},
                       {"IMAGE_FILE", quoted(dir.file("grid.png"))}}),
            {{"FUNCTION", quoted("combine3D2D")},
             {"SRC_FILE_3D", quoted(source)},
             {"SRC_FILE_2D", quoted(source)},
             {"OUTPUT_FILE", quoted(output)},
             {"SEED", "1"}},
        };
        for (const Params& params : runs) {
            SCOPED_TRACE(params[0].second);
            expectSameLines(runOutput(dir.file("fix.templ"), params, {message}),
                            maskedLines(runTemplate(dir, params).out));
            EXPECT_FALSE(fileExists(output));
            EXPECT_FALSE(fileExists(dir.file("grid.ppm")));
            // Outputs may be prepared in private files next to their final path, so the absence of
            // the output alone would not show that nothing was written.
            EXPECT_EQ(testsupport::scratchFilesBeside(output), std::vector<std::string>{});
        }
    }
}

// The run on one core, on two and on all of them, into each output format, from a GeoPackage
// larger than the tool's smallest GDAL block cache that mixes multipolygons with polygons,
// features without geometry and lines, with a wide gap in its FIDs: the same report, warnings in the same places, the
// same picture, and the same features in the same order with the same bits (for a shapefile and a FlatGeobuf, the same
// files).
TEST(FixVector, EveryCoreCountWritesWhatOneCoreWrites)
{
    TempDir dir;
    const long long count = 60000;
    VectorFixture layout;
    layout.driver = "GPKG";
    layout.geometryType = wkbUnknown;
    const std::string source = dir.file("source.gpkg");
    testsupport::writeGeneratedVector(source, layout, count, [&](long long i, OGRFeature& f) {
        const double x = 400000.0 + 100.0 * static_cast<double>(i % 250);
        const double y = 5000000.0 + 100.0 * static_cast<double>(i / 250);
        // The first matching test decides. Feature 3 has no geometry, 7 is a line, 0 and 11 are
        // single polygons, and most of the others are multipolygons of three. The odd periods
        // scatter the exceptions, so the warnings fall at irregular places in the source.
        if (i % 997 == 3) {
            f.SetGeometryDirectly(nullptr);
        } else if (i % 1499 == 7) {
            auto* line = new OGRLineString();
            line->addPoint(x, y);
            line->addPoint(x + 10.0, y + 10.0);
            f.SetGeometryDirectly(line);
        } else if (i % 11 == 0) {
            f.SetGeometryDirectly(testsupport::squarePolygon(x, y, 20.0));
        } else {
            auto* multi = new OGRMultiPolygon();
            for (int m = 0; m < 3; ++m) {
                multi->addGeometryDirectly(testsupport::squarePolygon(x + 30.0 * m, y, 20.0));
            }
            f.SetGeometryDirectly(multi);
        }
        // Most thirds have no exact binary or decimal form. A height that took a detour through
        // text or a narrower type on one of the paths would change its last bits and fail the
        // comparison.
        f.SetField(0, 3.0 + static_cast<double>(i % 97) / 3.0);
    });
    ASSERT_GT(std::filesystem::file_size(source), 16u << 20);
    {
        // A gap in the FIDs wider than a block: a reader's range may hold nothing.
        GDALDatasetUniquePtr ds(GDALDataset::Open(source.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
        ASSERT_TRUE(ds);
        // Removes the FIDs 20001 to 32000, 12000 in a row. The size was asserted before this, and
        // the dataset closes at the end of the block, so the tool finds a finished file. A DELETE
        // yields no result layer that would have to be released.
        ds->ExecuteSQL("DELETE FROM buildings WHERE fid > 20000 AND fid <= 32000", nullptr, nullptr);
    }

    for (const std::string extension : {"shp", "gpkg", "fgb"}) {
        SCOPED_TRACE(extension);
        testsupport::WrittenOutput oneCore;
        std::string oneCorePicture;
        // The run on one core has to come first, because it fills the reference that the others
        // are compared with. 1024 stands for more cores than the machine is likely to have, so
        // that run uses all there are.
        for (const int cpus : {1, 2, 1024}) {
            SCOPED_TRACE(cpus);
            // Each core count gets an output file of its own, but the picture's path is shared,
            // which is why grid.ppm is read straight after each run.
            const std::string output = dir.file("out" + std::to_string(cpus) + "." + extension);
            const Params params = fixParams(dir, source,
                                            {{"OUTPUT_FILE", quoted(output)},
                                             {"IMAGE_FILE", quoted(dir.file("grid.png"))},
                                             {"IMAGE_LON_LAT_RES", "500"}});
            testsupport::RunResult run;
            testsupport::withCpus(cpus, [&] { run = runTemplate(dir, params); });
            EXPECT_EQ(run.status, 1);
            const testsupport::WrittenOutput written = testsupport::writtenOutput(run, output);
            const std::string picture = readFile(dir.file("grid.ppm"));
            if (cpus == 1) {
                oneCore = written;
                oneCorePicture = picture;
                // Two empty outputs would compare equal, so the reference itself is checked. At
                // most 48000 source features remain after the deletion, and more than 60000 output
                // features can come only from split multipolygons.
                EXPECT_GT(written.features.size(), static_cast<size_t>(count));
                continue;
            }
            testsupport::expectSameOutput(oneCore, written);
            // Compared inside EXPECT_TRUE so that a failure does not print two whole pictures, as
            // EXPECT_EQ would.
            EXPECT_TRUE(picture == oneCorePicture);
        }
    }
}
