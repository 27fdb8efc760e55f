// End-to-end tests of bldprep-batch --tiles: the merged output of a tiled combine3D2D holds
// the whole run's buildings bit for bit, tile by tile, with the whole run's counters; the
// same through --tile and --merge; missing and incomplete parts; other functions refused.
#include <gtest/gtest.h>

#include "output/geopackage_index.h"
#include "support/GdalHelpers.h"
#include "testlib/test_support.h"
#include "tiles/tile_grid.h"
#include "tiles/tile_share.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using testsupport::expectOutputLayer;
using testsupport::fileExists;
using testsupport::linesStartingWith;
using testsupport::quoted;
using testsupport::readFile;
using testsupport::runBatch;
using testsupport::runBldprep;
using testsupport::squareWkt;
using testsupport::TempDir;
using testsupport::VectorFeature;
using testsupport::VectorFixture;
using testsupport::writeFile;
using testsupport::writeTemplate;
using testsupport::writeVector;

namespace {

namespace fs = std::filesystem;
using Params = std::vector<std::pair<std::string, std::string>>;
using GeometryPtr = std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter>;

// A written building: its geometry's WKB, its height, its envelope.
struct Building {
    std::string wkb;
    double height = 0.0;
    OGREnvelope envelope;
    // Bit for bit: -0.0 is not 0.0, and a NaN equals the same NaN.
    bool operator==(const Building& o) const
    {
        return wkb == o.wkb && std::memcmp(&height, &o.height, sizeof height) == 0;
    }
};

std::ostream& operator<<(std::ostream& os, const Building& b)
{
    return os << b.envelope.MinX << " " << b.envelope.MinY << " " << b.envelope.MaxX << " " << b.envelope.MaxY << " @ "
              << b.height;
}

std::vector<Building> readBuildings(const std::string& path)
{
    GDALAllRegister();
    std::vector<Building> out;
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
    EXPECT_TRUE(ds) << path;
    if (!ds) {
        return out;
    }
    for (auto& feature : *ds->GetLayer(0)) {
        Building b;
        const OGRGeometry* geometry = feature->GetGeometryRef();
        if (geometry != nullptr) {
            b.wkb = GdalHelpers::exportWkb(*geometry);
            geometry->getEnvelope(&b.envelope);
        }
        b.height = feature->GetFieldAsDouble(0);
        out.push_back(b);
    }
    return out;
}

Params combineParams(const std::string& src3D, const std::string& src2D, const std::string& output)
{
    return {{"FUNCTION", quoted("combine3D2D")},
            {"SRC_FILE_3D", quoted(src3D)},
            {"SRC_FILE_2D", quoted(src2D)},
            {"HEIGHT_FIELD_NAME_3D", quoted("HEIGHT")},
            {"HEIGHT_FIELD_NAME_2D", quoted("HEIGHT")},
            {"OUTPUT_HEIGHT_FIELD_NAME", quoted("HEIGHT")},
            {"OUTPUT_FILE", quoted(output)},
            {"OUTPUT_LAYER", quoted("combined")},
            {"SEED", "1"}};
}

std::string rectangleWkt(double x0, double y0, double x1, double y1)
{
    std::ostringstream s;
    s.precision(17);
    s << "POLYGON ((" << x0 << " " << y0 << "," << x0 << " " << y1 << "," << x1 << " " << y1 << "," << x1 << " " << y0
      << "," << x0 << " " << y0 << "))";
    return s.str();
}

// `count` shapes placed at random over [0, 900] x [0, 900] from a fixed seed, each made by
// `shape` from its south-west corner, its side in [smallest, largest] and its number.
std::vector<VectorFeature> scatteredShapes(unsigned seed, int count, double smallest, double largest,
                                           const std::function<VectorFeature(double, double, double, int)>& shape)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> at(0.0, 900.0 - largest);
    std::uniform_real_distribution<double> side(smallest, largest);
    std::vector<VectorFeature> features;
    for (int i = 0; i < count; ++i) {
        // Drawn one by one: the order in which a call's arguments are worked out is the compiler's.
        const double x = at(random);
        const double y = at(random);
        const double d = side(random);
        features.push_back(shape(x, y, d, i));
    }
    return features;
}

// Squares scattered over [0, 900] x [0, 900] (a 3 x 3 grid has its borders at 300 and 600),
// many of them on or across a border, from a fixed seed.
std::vector<VectorFeature> scattered(unsigned seed, int count, double smallest, double largest)
{
    std::vector<VectorFeature> features =
        scatteredShapes(seed, count, smallest, largest, [](double x, double y, double d, int i) {
            return VectorFeature{squareWkt(x, y, d), 1.0 + i * 0.25};
        });
    // Exactly on the borders, and across them.
    features.push_back({rectangleWkt(290, 290, 310, 310), 100.5});
    features.push_back({rectangleWkt(300, 0, 320, 20), 101.5});
    features.push_back({rectangleWkt(580, 600, 620, 640), 102.5});
    return features;
}

// Right triangles scattered as the squares are: each misses the corner of its envelope that
// faces its hypotenuse, so buildings there meet the envelope but not the triangle.
std::vector<VectorFeature> triangles(unsigned seed, int count, double smallest, double largest)
{
    return scatteredShapes(seed, count, smallest, largest, [](double x, double y, double d, int i) {
        std::ostringstream wkt;
        wkt.precision(17);
        wkt << "POLYGON ((" << x << " " << y << "," << x << " " << y + d << "," << x + d << " " << y << "," << x << " "
            << y << "))";
        return VectorFeature{wkt.str(), 50.0 + i};
    });
}

// Squares in rows of `columns`, 20 apart: the 3D ones (offset 0) of side 10, the 2D ones of
// side 8, every other one moved by `offset` (onto a 3D square) and the others between the 3D
// squares; heights cycle through `heights` values. Generated, for layers of many features.
std::function<void(long long, OGRFeature&)> rowsOfSquares(long long columns, double offset, int heights)
{
    return [=](long long i, OGRFeature& feature) {
        const double x = static_cast<double>(i % columns) * 20.0 + (i % 2 == 0 ? offset : 10.5);
        const double y = static_cast<double>(i / columns) * 20.0;
        feature.SetGeometryDirectly(testsupport::squarePolygon(x, y, offset == 0.0 ? 10.0 : 8.0));
        feature.SetField(0, static_cast<double>(i % heights));
    };
}

struct Sources {
    std::string src3D;
    std::string src2D;
};

std::string shapefile(const TempDir& dir, const std::string& name, const std::vector<VectorFeature>& features,
                      int epsg = 32631, const std::string& driver = "ESRI Shapefile")
{
    VectorFixture fixture;
    fixture.driver = driver;
    fixture.epsg = epsg;
    fixture.geometryType = wkbUnknown;
    fixture.features = features;
    const std::string path = dir.file(name);
    writeVector(path, fixture);
    return path;
}

std::vector<std::string> counters(const std::string& log)
{
    return linesStartingWith(testsupport::maskedLines(log), "NUM 2D POLYGONS");
}

// Scattered 3D buildings (`seed`) and 2D buildings (`seed` + 1) in shapefiles, and a template
// that combines them into out.gpkg.
struct ScatteredRun {
    std::string src3D;
    std::string src2D;
    std::string out;
    std::string templ;
};
ScatteredRun scatteredRun(const TempDir& dir, unsigned seed, int count3D, int count2D)
{
    ScatteredRun run;
    run.src3D = shapefile(dir, "b3.shp", scattered(seed, count3D, 10, 80));
    run.src2D = shapefile(dir, "b2.shp", scattered(seed + 1, count2D, 5, 40));
    run.out = dir.file("out.gpkg");
    run.templ = writeTemplate(dir.file("run.templ"), combineParams(run.src3D, run.src2D, run.out));
    return run;
}

// The whole run's buildings in the order the merge writes them: the 3D ones tile by tile,
// then the kept 2D ones tile by tile, each tile's in source order.
std::vector<Building> inTileOrder(const std::vector<Building>& whole, size_t kept2D, const TileGridClass& grid)
{
    std::vector<std::pair<std::pair<int, int>, Building>> keyed;
    for (size_t i = 0; i < whole.size(); ++i) {
        const int kind = i < whole.size() - kept2D ? 0 : 1;
        keyed.push_back({{kind, grid.ownerOf(whole[i].envelope)}, whole[i]});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Building> ordered;
    for (const auto& k : keyed) {
        ordered.push_back(k.second);
    }
    return ordered;
}

size_t keptCount(const std::vector<std::string>& counterLines)
{
    return counterLines.empty() ? 0 : std::stoul(counterLines[0].substr(std::string("NUM 2D POLYGONS USED: ").size()));
}

// A template's parameters for the two sources and the output.
using ParamsOf = std::function<Params(const std::string&, const std::string&, const std::string&)>;

// Nothing but what a combine3D2D run needs: no OUTPUT_LAYER, no SEED.
Params fewestParams(const std::string& src3D, const std::string& src2D, const std::string& output)
{
    Params params = combineParams(src3D, src2D, output);
    params.erase(std::remove_if(params.begin(), params.end(),
                                [](const auto& p) { return p.first == "OUTPUT_LAYER" || p.first == "SEED"; }),
                 params.end());
    return params;
}

// The merged layer's name, field and coordinate system are the whole run's (a layer named
// after its file takes the merged file's name); a shapefile has a .prj only where the whole
// run's has one.
void expectLayerAsWhole(const std::string& wholeOut, const std::string& mergedOut)
{
    GDALDatasetUniquePtr whole(GDALDataset::Open(wholeOut.c_str(), GDAL_OF_VECTOR));
    GDALDatasetUniquePtr merged(GDALDataset::Open(mergedOut.c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(whole && merged) << mergedOut;
    ASSERT_EQ(merged->GetLayerCount(), 1);
    OGRLayer* w = whole->GetLayer(0);
    OGRLayer* m = merged->GetLayer(0);
    const std::string wholeName = w->GetName();
    EXPECT_EQ(m->GetName(),
              wholeName == fs::path(wholeOut).stem().string() ? fs::path(mergedOut).stem().string() : wholeName);
    EXPECT_STREQ(m->GetLayerDefn()->GetFieldDefn(0)->GetNameRef(), w->GetLayerDefn()->GetFieldDefn(0)->GetNameRef());
    const OGRSpatialReference* wholeSrs = w->GetSpatialRef();
    const OGRSpatialReference* mergedSrs = m->GetSpatialRef();
    EXPECT_EQ(mergedSrs == nullptr, wholeSrs == nullptr) << (mergedSrs != nullptr ? mergedSrs->GetName() : "none");
    if (wholeSrs != nullptr && mergedSrs != nullptr) {
        EXPECT_TRUE(mergedSrs->IsSame(wholeSrs));
    }
    if (fs::path(wholeOut).extension() == ".shp") {
        EXPECT_EQ(fileExists(fs::path(mergedOut).replace_extension(".prj").string()),
                  fileExists(fs::path(wholeOut).replace_extension(".prj").string()));
    }
}

// The tiled run against the whole run, both ways: --tile for each tile then --merge, and
// the one command that does all. Returns the merged buildings.
void expectTiledEqualsWhole(const TempDir& dir, const Sources& sources, const std::string& tiles,
                            const std::string& extension = "gpkg", int epsg = 32631,
                            const ParamsOf& paramsOf = combineParams)
{
    const std::string wholeOut = dir.file("whole." + extension);
    const std::string stepOut = dir.file("steps." + extension);
    const std::string allOut = dir.file("all." + extension);
    const std::string wholeTempl =
        writeTemplate(dir.file("whole.templ"), paramsOf(sources.src3D, sources.src2D, wholeOut));
    const std::string stepTempl =
        writeTemplate(dir.file("steps.templ"), paramsOf(sources.src3D, sources.src2D, stepOut));
    const std::string allTempl = writeTemplate(dir.file("all.templ"), paramsOf(sources.src3D, sources.src2D, allOut));

    const auto whole = runBldprep({"-templ", wholeTempl});
    ASSERT_EQ(whole.status, 1);
    const std::vector<std::string> wholeCounters = counters(whole.out);
    ASSERT_EQ(wholeCounters.size(), 2u) << whole.out;
    const std::vector<Building> wholeBuildings = readBuildings(wholeOut);

    Tiling tiling;
    std::string error;
    ASSERT_TRUE(parseTiling(tiles, tiling, error)) << error;
    // Every tile at once, as a job array starts them: one of them makes the shares, the others
    // wait for it and use them.
    std::vector<std::vector<std::string>> tileArgs;
    for (int k = 0; k < tiling.count(); ++k) {
        tileArgs.push_back({"--tiles", tiles, "--tile", std::to_string(k), stepTempl});
    }
    const std::vector<testsupport::RunResult> tileRuns = testsupport::runAtOnce(testsupport::batchExe(), tileArgs);
    int splitters = 0;
    for (int k = 0; k < tiling.count(); ++k) {
        SCOPED_TRACE("tile " + std::to_string(k));
        const auto& tile = tileRuns[static_cast<size_t>(k)];
        ASSERT_EQ(tile.status, 0) << tile.out << tile.err;
        EXPECT_EQ(tile.out, "ok " + stepTempl + "\n1 ok, 0 failed\n");
        EXPECT_TRUE(fileExists(tilePartPath(stepOut, tiling, k)));
        const std::string log = readFile(tileLogPath(stepTempl, tiling, k));
        EXPECT_NE(log.find("TILE " + std::to_string(k) + " OF " + tiles + "\n"), std::string::npos);
        splitters += log.find("TILE SHARES WRITTEN: ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(splitters, 1);
    EXPECT_FALSE(fileExists(stepOut));
    TileShareHeader header;
    ASSERT_TRUE(readTileShareHeader(tileShareFolder(stepOut, tiling), header));
    const TileGridClass grid(tiling, header.extent);

    const auto merge = runBatch({"--tiles", tiles, "--merge", stepTempl});
    ASSERT_EQ(merge.status, 0) << merge.out << merge.err;
    EXPECT_EQ(merge.out, "ok " + stepTempl + "\n1 ok, 0 failed\n");
    EXPECT_EQ(counters(readFile(stepTempl + ".log")), wholeCounters);
    const std::vector<Building> merged = readBuildings(stepOut);
    EXPECT_EQ(merged, inTileOrder(wholeBuildings, keptCount(wholeCounters), grid));
    expectLayerAsWhole(wholeOut, stepOut);
    if (epsg != 0) {
        // A shapefile layer is named after its file.
        expectOutputLayer(stepOut, extension == "gpkg" ? "GPKG" : "ESRI Shapefile",
                          extension == "gpkg" ? "combined" : "steps", "HEIGHT", epsg);
    }
    if (extension == "gpkg") {
        // The index the merge planned from the parts finds what GDAL's filter finds, and the
        // file is in the merge's large pages.
        testsupport::expectSoundGeoPackageIndex(stepOut);
        testsupport::expectGeoPackageIndexKeptByGdal(stepOut);
        // The merge's own SQLite copy in large pages where the tool writes the packed index
        // (GDAL 3.6 and 3.10); elsewhere GDAL's writer makes the merged file, in its 4096-byte
        // pages.
        EXPECT_EQ(testsupport::sqliteRows(stepOut, "PRAGMA page_size"),
                  (std::vector<std::vector<std::string>>{{packedGeoPackageIndexSupported() ? "65536" : "4096"}}));
    }
    for (int k = 0; k < tiling.count(); ++k) {
        EXPECT_FALSE(fileExists(tilePartPath(stepOut, tiling, k))) << k;
        EXPECT_FALSE(fileExists(tileLogPath(stepTempl, tiling, k))) << k;
    }
    EXPECT_FALSE(fs::exists(tileShareFolder(stepOut, tiling)));
    EXPECT_FALSE(fs::exists(tileLockPath(stepOut, tiling)));

    const auto all = runBatch({"-j", "3", "--tiles", tiles, allTempl});
    ASSERT_EQ(all.status, 0) << all.out << all.err;
    EXPECT_EQ(all.out, "ok " + allTempl + "\n1 ok, 0 failed\n");
    EXPECT_EQ(counters(readFile(allTempl + ".log")), wholeCounters);
    EXPECT_EQ(readBuildings(allOut), merged);
    expectLayerAsWhole(wholeOut, allOut);
    if (extension == "gpkg") {
        testsupport::expectSoundGeoPackageIndex(allOut);
    }
    // Nothing beside the outputs but what the runs are meant to leave.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".tile"), std::string::npos) << name;
        EXPECT_EQ(name.find(".writing-"), std::string::npos) << name;
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

TEST(TiledBatch, MergedOutputHoldsTheWholeRunsBuildingsTileByTile)
{
    struct Row {
        const char* name;
        std::vector<VectorFeature> features3D;
        std::vector<VectorFeature> features2D;
        std::string tiles;
        std::string name3D = "b3.shp";  // a GeoJSON source holds any geometry
        std::string driver3D = "ESRI Shapefile";
    };
    std::vector<VectorFeature> longOnes = scattered(11, 10, 5, 30);
    for (int i = 0; i < 6; ++i) {
        // Across every column, and one across every row.
        longOnes.push_back({rectangleWkt(1, 40 + 150 * i, 899, 44 + 150 * i), 50.0 + i});
    }
    longOnes.push_back({rectangleWkt(450, 1, 452, 899), 60.0});
    std::vector<VectorFeature> multi3D = scattered(21, 30, 10, 60);
    multi3D.push_back(
        {"MULTIPOLYGON (((100 100,100 120,120 120,120 100,100 100)),((700 700,700 720,720 720,720 700,"
         "700 700)))",
         70.0});
    multi3D.push_back({"LINESTRING (0 450,900 460)", 71.0});  // discards, is never written
    std::vector<VectorFeature> multi2D = scattered(22, 150, 5, 40);
    multi2D.push_back(
        {"MULTIPOLYGON (((10 800,10 810,20 810,20 800,10 800)),((880 10,880 20,890 20,890 10,880 10)),"
         "((295 295,295 305,305 305,305 295,295 295)))",
         80.0});
    // A U whose envelope's centre lies in the middle cell, which the U itself never reaches.
    multi2D.push_back({"POLYGON ((250 250,250 650,650 650,650 250,640 250,640 640,260 640,260 250,250 250))", 81.0});
    // Buildings near the corners only: the middle tile of 3 x 3 has none.
    std::vector<VectorFeature> corners3D = {{squareWkt(10, 10, 50), 1.0}, {squareWkt(840, 840, 50), 2.0}};
    std::vector<VectorFeature> corners2D = {
        {squareWkt(30, 30, 10), 3.0}, {squareWkt(100, 100, 10), 4.0}, {squareWkt(800, 850, 10), 5.0}};
    const std::vector<Row> rows = {
        {"on and across borders", scattered(1, 40, 10, 80), scattered(2, 200, 5, 40), "3x3"},
        {"long 3D buildings over many tiles", longOnes, scattered(12, 200, 5, 20), "5x4"},
        {"multipolygons and other 3D features", multi3D, multi2D, "3x3", "b3.geojson", "GeoJSON"},
        {"an empty tile", corners3D, corners2D, "3x3"},
        {"a 1 x 1 grid", scattered(31, 20, 10, 80), scattered(32, 60, 5, 40), "1x1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // Shapefiles without a .qix: sources without a spatial index.
        const Sources sources{shapefile(dir, row.name3D, row.features3D, 32631, row.driver3D),
                              shapefile(dir, "b2.shp", row.features2D)};
        expectTiledEqualsWhole(dir, sources, row.tiles);
    }
}

TEST(TiledBatch, SourcesOfOtherFormatsAndCoordinateSystemsAndAShapefileOutput)
{
    {
        SCOPED_TRACE("GeoPackage sources, shapefile output");
        TempDir dir;
        const Sources sources{shapefile(dir, "b3.gpkg", scattered(41, 40, 10, 80), 32631, "GPKG"),
                              shapefile(dir, "b2.gpkg", scattered(42, 200, 5, 40), 32631, "GPKG")};
        expectTiledEqualsWhole(dir, sources, "2x3", "shp");
    }
    {
        // The whole run leaves the decisions to a FlatGeobuf layer's own spatial filter.
        SCOPED_TRACE("FlatGeobuf sources with their index");
        TempDir dir;
        const Sources sources{shapefile(dir, "b3.fgb", triangles(71, 80, 30, 150), 32631, "FlatGeobuf"),
                              shapefile(dir, "b2.fgb", scattered(72, 400, 5, 30), 32631, "FlatGeobuf")};
        expectTiledEqualsWhole(dir, sources, "3x3");
    }
    {
        SCOPED_TRACE("the 2D source in degrees");
        TempDir dir;
        // UTM 31N near 500000 E, 5000000 N, and the same ground in WGS84 degrees.
        std::vector<VectorFeature> metres;
        for (const auto& f : scattered(51, 40, 10, 80)) {
            GeometryPtr g(GdalHelpers::importWkt(f.wkt));
            OGREnvelope e;
            g->getEnvelope(&e);
            metres.push_back(
                {rectangleWkt(500000 + e.MinX, 5000000 + e.MinY, 500000 + e.MaxX, 5000000 + e.MaxY), f.height});
        }
        std::vector<VectorFeature> degrees;
        std::mt19937 random(52);
        std::uniform_real_distribution<double> lon(3.0, 3.0115);
        std::uniform_real_distribution<double> lat(45.1475, 45.1555);
        for (int i = 0; i < 200; ++i) {
            const double x = lon(random);
            const double y = lat(random);
            degrees.push_back({rectangleWkt(x, y, x + 0.0002, y + 0.00015), 200.0 + i});
        }
        const Sources sources{shapefile(dir, "b3.shp", metres, 32631), shapefile(dir, "b2.shp", degrees, 4326)};
        expectTiledEqualsWhole(dir, sources, "3x2");
    }
}

// A template with nothing but the function, the sources, the height fields and OUTPUT_FILE:
// the layer is named after the file as in the whole run, in every format, its extension typed
// in any letter case.
TEST(TiledBatch, TheFewestParametersInEveryFormat)
{
    for (const char* extension : {"gpkg", "fgb", "shp", "GPKG", "Fgb"}) {
        SCOPED_TRACE(extension);
        TempDir dir;
        const Sources sources{shapefile(dir, "b3.shp", scattered(111, 40, 10, 80)),
                              shapefile(dir, "b2.shp", scattered(112, 200, 5, 40))};
        expectTiledEqualsWhole(dir, sources, "2x2", extension, 0, fewestParams);
    }
}

// Every tile fails (a layer name the format refuses, as the whole run's does): the template
// fails with the whole run's message, and nothing of its tiles is left beside the output but
// their logs: no part, no shares, no lock.
TEST(TiledBatch, WhenEveryTileFailsNothingIsLeftForAMerge)
{
    TempDir dir;
    const Sources sources{shapefile(dir, "b3.shp", scattered(121, 20, 10, 80)),
                          shapefile(dir, "b2.shp", scattered(122, 80, 5, 40))};
    Params params = combineParams(sources.src3D, sources.src2D, dir.file("out.gpkg"));
    for (auto& p : params) {
        if (p.first == "OUTPUT_LAYER") {
            p.second = quoted(".hidden");
        }
    }
    const std::string whole = writeTemplate(dir.file("whole.templ"), params);
    EXPECT_NE(runBldprep({"-templ", whole}).out.find("\nLayer creation failed.\n"), std::string::npos);
    const std::string templ = writeTemplate(dir.file("run.templ"), params);
    for (const char* jobs : {"2", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const auto all = runBatch({"-j", jobs, "--tiles", "2x2", templ});
        EXPECT_EQ(all.status, 1);
        const std::vector<std::string> lines = testsupport::splitLines(all.out);
        ASSERT_EQ(lines.size(), 2u) << all.out;
        EXPECT_EQ(lines[0], "FAILED " + templ + ": tile 0 of 2x2: Layer creation failed.");
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("b3.", 0) != 0 && name.rfind("b2.", 0) != 0 && name.rfind("run.templ", 0) != 0 &&
                name.rfind("whole.templ", 0) != 0) {
                left.push_back(name);
            }
        }
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

// A 3D source that reads well up to malformed rows in its middle: the tile that meets them
// fails, naming the source, and no merged output is written from what was read before.
TEST(TiledBatch, ADamagedSourceFailsTheRun)
{
    TempDir dir;
    VectorFixture layout;
    layout.driver = "GPKG";
    const std::string src3D = dir.file("b3.gpkg");
    testsupport::writeGeneratedVector(src3D, layout, 20000, rowsOfSquares(200, 0.0, 9));
    testsupport::spoilMiddlePages(src3D, 3);
    const Sources sources{src3D, shapefile(dir, "b2.shp", scattered(122, 80, 5, 40))};
    const std::string output = dir.file("out.gpkg");
    const std::string templ = writeTemplate(dir.file("run.templ"), combineParams(sources.src3D, sources.src2D, output));
    const auto all = runBatch({"-j", "2", "--tiles", "2x2", templ});
    EXPECT_EQ(all.status, 1);
    const std::vector<std::string> lines = testsupport::splitLines(all.out);
    ASSERT_EQ(lines.size(), 2u) << all.out;
    EXPECT_EQ(lines[0].rfind("FAILED " + templ + ": tile ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" of 2x2: ERROR: unable to read the features of \"" + src3D + "\": "), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "0 ok, 1 failed");
    EXPECT_FALSE(fileExists(output));
}

// FlatGeobuf sources without a coordinate system, heights -0.0 and NaN (one with a payload of
// its own), and buildings with an infinite or NaN coordinate: the merged output is the whole
// run's in every format, bit for bit, and without a coordinate system (no .prj) where it has
// none.
TEST(TiledBatch, HeightBitsCoordinatesAndNoCoordinateSystemAsTheWholeRun)
{
    double payloadNan = 0.0;
    const std::uint64_t payload = 0x7ff8000000000123ull;
    std::memcpy(&payloadNan, &payload, sizeof payloadNan);
    const double odd[] = {-0.0, std::numeric_limits<double>::quiet_NaN(), payloadNan};
    const auto fill = [&](double offset, double side, bool nonFinite) {
        return [=](long long i, OGRFeature& feature) {
            const double x = static_cast<double>(i % 30) * 30.0 + offset;
            const double y = static_cast<double>(i / 30) * 30.0 + offset;
            auto* ring = new OGRLinearRing();
            ring->addPoint(x, y);
            ring->addPoint(x, y + side);
            // Every 17th building reaches an infinite or NaN coordinate.
            const double far = !nonFinite     ? x + side
                               : i % 34 == 5  ? std::numeric_limits<double>::infinity()
                               : i % 34 == 22 ? std::numeric_limits<double>::quiet_NaN()
                                              : x + side;
            ring->addPoint(far, y + side);
            ring->addPoint(x + side, y);
            ring->addPoint(x, y);
            auto* polygon = new OGRPolygon();
            polygon->addRingDirectly(ring);
            feature.SetGeometryDirectly(polygon);
            feature.SetField(0, i % 4 == 3 ? odd[(i / 4) % 3] : 1.0 + static_cast<double>(i));
        };
    };
    VectorFixture layout;
    layout.driver = "FlatGeobuf";
    layout.epsg = 0;
    for (const char* extension : {"fgb", "shp", "gpkg"}) {
        for (const bool nonFinite : {false, true}) {
            SCOPED_TRACE(std::string(extension) + (nonFinite ? ", infinite and NaN coordinates" : ""));
            TempDir dir;
            testsupport::writeGeneratedVector(dir.file("b3.fgb"), layout, 300, fill(0.0, 12.0, nonFinite));
            testsupport::writeGeneratedVector(dir.file("b2.fgb"), layout, 600, fill(6.0, 5.0, nonFinite));
            const Sources sources{dir.file("b3.fgb"), dir.file("b2.fgb")};
            if (!nonFinite || std::string(extension) == "fgb") {
                expectTiledEqualsWhole(dir, sources, "3x2", extension, 0);
                continue;
            }
            // A shapefile refuses such a building, and GDAL cannot write such an extent into a
            // GeoPackage: the whole run fails, and so does the tiled one, leaving no output.
            const std::string wholeOut = dir.file(std::string("whole.") + extension);
            const std::string out = dir.file(std::string("out.") + extension);
            runBldprep({"-templ",
                        writeTemplate(dir.file("whole.templ"), combineParams(sources.src3D, sources.src2D, wholeOut))});
            EXPECT_FALSE(fileExists(wholeOut));
            const std::string templ =
                writeTemplate(dir.file("run.templ"), combineParams(sources.src3D, sources.src2D, out));
            const auto all = runBatch({"--tiles", "3x2", templ});
            EXPECT_EQ(all.status, 1) << all.out;
            EXPECT_FALSE(fileExists(out));
        }
    }
}

TEST(TiledBatch, LargerThanTheBlockCache)
{
    // Some 30 MB of shapefiles: 120 000 3D squares and as many 2D ones, half of them discarded.
    TempDir dir;
    VectorFixture layout;
    const long long n = 120000;
    testsupport::writeGeneratedVector(dir.file("b3.shp"), layout, n, rowsOfSquares(400, 0.0, 97));
    testsupport::writeGeneratedVector(dir.file("b2.shp"), layout, n, rowsOfSquares(400, 5.0, 97));
    ASSERT_GT(fs::file_size(dir.file("b3.shp")) + fs::file_size(dir.file("b2.shp")), 16u << 20);
    expectTiledEqualsWhole(dir, {dir.file("b3.shp"), dir.file("b2.shp")}, "4x4");
}

// Rows of `n` 3D squares and as many 2D ones (every other one on a 3D square) in shapefiles,
// the whole run's output and counters, and the template of a tiled run into out.gpkg.
struct RowsRun {
    std::string out;
    std::string wholeOut;
    std::string templ;
    std::vector<std::string> wholeCounters;
};
RowsRun rowsRun(const TempDir& dir, long long n, long long columns, int heights)
{
    VectorFixture layout;
    testsupport::writeGeneratedVector(dir.file("b3.shp"), layout, n, rowsOfSquares(columns, 0.0, heights));
    testsupport::writeGeneratedVector(dir.file("b2.shp"), layout, n, rowsOfSquares(columns, 5.0, heights));
    RowsRun run;
    run.wholeOut = dir.file("whole.gpkg");
    run.out = dir.file("out.gpkg");
    const auto whole =
        runBldprep({"-templ", writeTemplate(dir.file("whole.templ"),
                                            combineParams(dir.file("b3.shp"), dir.file("b2.shp"), run.wholeOut))});
    run.wholeCounters = counters(whole.out);
    EXPECT_EQ(run.wholeCounters.size(), 2u) << whole.out;
    run.templ = writeTemplate(dir.file("run.templ"), combineParams(dir.file("b3.shp"), dir.file("b2.shp"), run.out));
    return run;
}

// The shares are made range by range by the tiles that come, a shapefile cut by record and a
// GeoPackage by FID. Ranges that a stopped tile left without their record (a piece cut short,
// a piece missing, a range not begun) are done again by the tiles that come next, and the
// merged output is still the whole run's.
TEST(TiledBatch, RangesLeftByAStoppedTileAreDoneAgain)
{
    TempDir dir;
    VectorFixture shp;
    VectorFixture gpkg;
    gpkg.driver = "GPKG";
    const long long n = 40000;
    testsupport::writeGeneratedVector(dir.file("b3.shp"), shp, n, rowsOfSquares(200, 0.0, 89));
    testsupport::writeGeneratedVector(dir.file("b2.gpkg"), gpkg, n, rowsOfSquares(200, 5.0, 89));
    const std::string wholeOut = dir.file("whole.gpkg");
    const std::string out = dir.file("out.gpkg");
    const std::string wholeTempl =
        writeTemplate(dir.file("whole.templ"), combineParams(dir.file("b3.shp"), dir.file("b2.gpkg"), wholeOut));
    const std::string templ =
        writeTemplate(dir.file("run.templ"), combineParams(dir.file("b3.shp"), dir.file("b2.gpkg"), out));
    const auto whole = runBldprep({"-templ", wholeTempl});
    const std::vector<std::string> wholeCounters = counters(whole.out);
    ASSERT_EQ(wholeCounters.size(), 2u) << whole.out;

    const Tiling tiling{2, 2};
    ASSERT_EQ(runBatch({"--tiles", "2x2", "--tile", "0", templ}).status, 0);
    const std::string folder = tileShareFolder(out, tiling);
    TileShareHeader header;
    ASSERT_TRUE(readTileShareHeader(folder, header));
    EXPECT_EQ(header.pieces2D, 9);  // 40 000 features, ranges of 4096 at the least
    EXPECT_EQ(header.pieces3D, 9);

    // Back to the state a tile stopped in mid-split leaves.
    const std::string work = tileShareWorkFolder(folder, header.key);
    fs::rename(folder, work);
    fs::remove(work + "/header");
    fs::remove(work + "/2d.4.done");
    fs::resize_file(work + "/2d.4/0", fs::file_size(work + "/2d.4/0") / 2);
    fs::remove(work + "/3d.7.done");
    fs::remove(work + "/3d.7/3");
    fs::remove(work + "/3d.8.done");
    fs::remove_all(work + "/3d.8");
    fs::remove(tilePartPath(out, tiling, 0));

    std::vector<std::vector<std::string>> tileArgs;
    for (int k = 0; k < tiling.count(); ++k) {
        tileArgs.push_back({"--tiles", "2x2", "--tile", std::to_string(k), templ});
    }
    for (const auto& tile : testsupport::runAtOnce(testsupport::batchExe(), tileArgs)) {
        ASSERT_EQ(tile.status, 0) << tile.out << tile.err;
    }
    ASSERT_TRUE(readTileShareHeader(folder, header));
    const TileGridClass grid(tiling, header.extent);
    const auto merge = runBatch({"--tiles", "2x2", "--merge", templ});
    ASSERT_EQ(merge.status, 0) << merge.out << merge.err;
    EXPECT_EQ(counters(readFile(templ + ".log")), wholeCounters);
    EXPECT_EQ(readBuildings(out), inTileOrder(readBuildings(wholeOut), keptCount(wholeCounters), grid));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(work));
}

// Two tiles run, the merge of 2 x 2: nothing at OUTPUT_FILE, the missing part named.
TEST(TiledBatch, MergeWithAPartMissingOrIncompleteWritesNothing)
{
    TempDir dir;
    const ScatteredRun run = scatteredRun(dir, 61, 20, 80);
    const std::string& out = run.out;
    const std::string& templ = run.templ;
    Tiling tiling{2, 2};
    for (int k : {0, 1, 3}) {
        ASSERT_EQ(runBatch({"--tiles", "2x2", "--tile", std::to_string(k), templ}).status, 0);
    }
    const std::string missing = tilePartPath(out, tiling, 2);
    struct Row {
        const char* name;
        std::function<void()> spoil;
        std::string failure;
    };
    const std::vector<Row> rows = {
        {"missing", [] {},
         "ERROR: the part " + missing + " of tile 2 is missing; run bldprep-batch --tiles 2x2 --tile 2 first"},
        {"cut short",
         [&] {
             std::string bytes = readFile(tilePartPath(out, tiling, 0));
             writeFile(missing, bytes.substr(0, bytes.size() / 3));
         },
         "ERROR: the part " + missing + " of tile 2 is incomplete"},
        {"a feature removed",
         [&] {
             fs::remove(missing);
             ASSERT_EQ(runBatch({"--tiles", "2x2", "--tile", "2", templ}).status, 0);
             GDALDatasetUniquePtr part(GDALDataset::Open(missing.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
             ASSERT_TRUE(part);
             ASSERT_GT(part->GetLayer(0)->GetFeatureCount(), 1);
             ASSERT_EQ(part->GetLayer(0)->DeleteFeature(1), OGRERR_NONE);
         },
         "ERROR: the part " + missing + " of tile 2 is incomplete (it holds other features than its record counts)"},
        {"another tile's part",
         [&] { fs::copy_file(tilePartPath(out, tiling, 0), missing, fs::copy_options::overwrite_existing); },
         "ERROR: the part " + missing +
             " of tile 2 is not that tile's part of this run (its sources, parameters or tile differ); run its tile "
             "again"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.spoil();
        const auto merge = runBatch({"--tiles", "2x2", "--merge", templ});
        EXPECT_EQ(merge.status, 1);
        const std::vector<std::string> lines = testsupport::splitLines(merge.out);
        ASSERT_EQ(lines.size(), 2u) << merge.out;
        EXPECT_EQ(lines[0].rfind("FAILED " + templ + ": " + row.failure, 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], "0 ok, 1 failed");
        EXPECT_FALSE(fileExists(out));
        EXPECT_TRUE(fileExists(tilePartPath(out, tiling, 0)));  // kept for a merge once the part is there
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
        }
    }
    ASSERT_EQ(runBatch({"--tiles", "2x2", "--tile", "2", templ}).status, 0);
    // What a batch killed while it wrote a tile's log left; the merge removes it with the logs.
    const std::string killedLog =
        dir.file("." + fs::path(tileLogPath(templ, tiling, 1)).filename().string() + ".AbC123.tmp");
    writeFile(killedLog, "TILE 1 OF 2x2\n");
    const auto merge = runBatch({"--tiles", "2x2", "--merge", templ});
    EXPECT_EQ(merge.status, 0) << merge.out;
    EXPECT_TRUE(fileExists(out));
    EXPECT_FALSE(fileExists(killedLog));
}

// A file where the split's work folder goes: the tile fails, naming the folder, and writes
// no part; once the file is gone the tile runs.
TEST(TiledBatch, AWorkFolderThatCannotBeMadeFailsTheTile)
{
    TempDir dir;
    const ScatteredRun run = scatteredRun(dir, 81, 20, 80);
    const std::string& out = run.out;
    const std::string& templ = run.templ;
    const Tiling tiling{2, 1};
    ASSERT_EQ(runBatch({"--tiles", "2x1", "--tile", "0", templ}).status, 0);
    const std::string folder = tileShareFolder(out, tiling);
    TileShareHeader header;
    ASSERT_TRUE(readTileShareHeader(folder, header));
    fs::remove_all(folder);
    fs::remove(tilePartPath(out, tiling, 0));
    const std::string work = tileShareWorkFolder(folder, header.key);
    writeFile(work, "in the way");

    const auto tile = runBatch({"--tiles", "2x1", "--tile", "1", templ});
    EXPECT_EQ(tile.status, 1);
    EXPECT_EQ(tile.out, "FAILED " + templ + ": ERROR: unable to make the tile share folder " + work +
                            ": Not a directory\n0 ok, 1 failed\n");
    EXPECT_FALSE(fileExists(tilePartPath(out, tiling, 1)));
    EXPECT_FALSE(fs::exists(folder));

    fs::remove(work);
    EXPECT_EQ(runBatch({"--tiles", "2x1", "--tile", "1", templ}).status, 0);
    EXPECT_TRUE(fileExists(tilePartPath(out, tiling, 1)));
}

TEST(TiledBatch, PartsOfOtherSourcesAreRefused)
{
    TempDir dir;
    const ScatteredRun run = scatteredRun(dir, 71, 20, 80);
    const std::string& out = run.out;
    const std::string& templ = run.templ;
    ASSERT_EQ(runBatch({"--tiles", "1x2", "--tile", "0", templ}).status, 0);
    ASSERT_EQ(runBatch({"--tiles", "1x2", "--tile", "1", templ}).status, 0);
    // The 2D source changes after the tiles ran.
    shapefile(dir, "b2.shp", scattered(73, 80, 5, 40));
    const auto merge = runBatch({"--tiles", "1x2", "--merge", templ});
    EXPECT_EQ(merge.status, 1);
    EXPECT_EQ(merge.out,
              "FAILED " + templ + ": ERROR: the part " + tilePartPath(out, {1, 2}, 0) +
                  " of tile 0 is not that tile's part of this run (its sources, parameters or tile differ); run its "
                  "tile again\n0 ok, 1 failed\n");
    EXPECT_FALSE(fileExists(out));
}

// The grid of a template's tiles, from the shares that one tile makes; nothing is left.
TileGridClass gridOf(const std::string& templ, const std::string& out, const Tiling& tiling)
{
    const auto tile = runBatch({"--tiles", tiling.text(), "--tile", "0", templ});
    EXPECT_EQ(tile.status, 0) << tile.out;
    TileShareHeader header;
    EXPECT_TRUE(readTileShareHeader(tileShareFolder(out, tiling), header));
    fs::remove_all(tileShareFolder(out, tiling));
    fs::remove(tilePartPath(out, tiling, 0));
    fs::remove(tileLockPath(out, tiling));
    return TileGridClass(tiling, header.extent);
}

// The one command, with its merge after the tiles (fewer than four runs at once) or beside
// them, copying each part as it comes: a part of another run left at a tile's place is waited
// for until the tile has put its own there.
TEST(TiledBatch, TheMergeBesideTheTilesWaitsForEachPart)
{
    TempDir dir;
    const ScatteredRun run = scatteredRun(dir, 91, 40, 160);
    const std::string& out = run.out;
    const std::string& templ = run.templ;
    const std::string other2D = shapefile(dir, "other2.shp", scattered(93, 50, 5, 40));
    const std::string wholeOut = dir.file("whole.gpkg");
    const auto whole =
        runBldprep({"-templ", writeTemplate(dir.file("whole.templ"), combineParams(run.src3D, run.src2D, wholeOut))});
    const std::vector<std::string> wholeCounters = counters(whole.out);
    ASSERT_EQ(wholeCounters.size(), 2u) << whole.out;
    const std::string otherTempl = writeTemplate(dir.file("other.templ"), combineParams(run.src3D, other2D, out));
    const Tiling tiling{2, 2};
    const TileGridClass grid = gridOf(templ, out, tiling);
    const std::vector<Building> expected = inTileOrder(readBuildings(wholeOut), keptCount(wholeCounters), grid);

    for (const char* jobs : {"3", "4", "6"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        // Another run's part of tile 0, and nothing else of that run: beside the tiles, the merge
        // meets it first, while tile 0 still makes the shares.
        ASSERT_EQ(runBatch({"--tiles", "2x2", "--tile", "0", otherTempl}).status, 0);
        fs::remove_all(tileShareFolder(out, tiling));
        fs::remove(tileLockPath(out, tiling));
        ASSERT_TRUE(fileExists(tilePartPath(out, tiling, 0)));

        const auto all = runBatch({"-j", jobs, "--tiles", "2x2", templ});
        ASSERT_EQ(all.status, 0) << all.out << all.err;
        EXPECT_EQ(all.out, "ok " + templ + "\n1 ok, 0 failed\n");
        EXPECT_EQ(counters(readFile(templ + ".log")), wholeCounters);
        EXPECT_EQ(readBuildings(out), expected);
        for (int k = 0; k < tiling.count(); ++k) {
            EXPECT_FALSE(fileExists(tilePartPath(out, tiling, k))) << k;
            EXPECT_FALSE(fileExists(tileLogPath(templ, tiling, k))) << k;
        }
        EXPECT_FALSE(fs::exists(tileShareFolder(out, tiling)));
        fs::remove(out);
    }
}

// A tile that fails: the merge beside the tiles gives up with nothing at OUTPUT_FILE, the
// template fails with that tile's reason, and the parts of the others stay for a merge later.
TEST(TiledBatch, AFailedTileGivesUpTheMergeBesideIt)
{
    TempDir dir;
    const ScatteredRun run = scatteredRun(dir, 94, 40, 160);
    const std::string& out = run.out;
    const std::string& templ = run.templ;
    const Tiling tiling{2, 2};
    // Where tile 2's part goes, a folder that no part can replace.
    const std::string blocked = tilePartPath(out, tiling, 2);
    fs::create_directories(blocked + "/in the way");

    for (const char* jobs : {"3", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        fs::remove(templ + ".log");
        const auto all = runBatch({"-j", jobs, "--tiles", "2x2", templ});
        EXPECT_EQ(all.status, 1);
        const std::vector<std::string> lines = testsupport::splitLines(all.out);
        ASSERT_EQ(lines.size(), 2u) << all.out;
        EXPECT_EQ(lines[0].rfind("FAILED " + templ + ": tile 2 of 2x2: ERROR: ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], "0 ok, 1 failed");
        EXPECT_FALSE(fileExists(out));
        for (int k : {0, 1, 3}) {
            EXPECT_TRUE(fileExists(tilePartPath(out, tiling, k))) << k;
        }
        if (std::string(jobs) == "3") {
            EXPECT_FALSE(fileExists(templ + ".log"));  // no merge was started
        } else {
            EXPECT_NE(readFile(templ + ".log")
                          .find("\nMERGE OF 4 TILES (2x2)\nERROR: the merge was given up: tile 2 of 2x2 failed\n"),
                      std::string::npos)
                << readFile(templ + ".log");
        }
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
        }
    }
    fs::remove_all(blocked);
    ASSERT_EQ(runBatch({"--tiles", "2x2", "--tile", "2", templ}).status, 0);
    const auto merge = runBatch({"--tiles", "2x2", "--merge", templ});
    EXPECT_EQ(merge.status, 0) << merge.out;
    EXPECT_TRUE(fileExists(out));
}

// What a batch killed in its merge leaves: every part whole (of the same sources and
// parameters), the shares gone or half removed, and the private files of tiles and merges
// killed while writing, nested ones too. The next run makes its own shares and parts, never
// takes the old ones for its own, equals the whole run and removes every leftover.
TEST(TiledBatch, WhatAKilledRunLeftNeverFailsTheNextOne)
{
    TempDir dir;
    const RowsRun run = rowsRun(dir, 40000, 200, 89);
    ASSERT_EQ(run.wholeCounters.size(), 2u);
    const std::string& out = run.out;
    const std::string& templ = run.templ;
    const std::vector<std::string>& wholeCounters = run.wholeCounters;
    const Tiling tiling{2, 2};
    const TileGridClass grid = gridOf(templ, out, tiling);
    const std::vector<Building> expected = inTileOrder(readBuildings(run.wholeOut), keptCount(wholeCounters), grid);
    const std::string folder = tileShareFolder(out, tiling);

    for (const char* jobs : {"4", "2"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::vector<std::vector<std::string>> tileArgs;
        for (int k = 0; k < tiling.count(); ++k) {
            tileArgs.push_back({"--tiles", "2x2", "--tile", std::to_string(k), templ});
        }
        for (const auto& tile : testsupport::runAtOnce(testsupport::batchExe(), tileArgs)) {
            ASSERT_EQ(tile.status, 0) << tile.out << tile.err;
        }
        // The merge killed while it removed the shares.
        fs::rename(folder, folder + ".work-removed-1");
        fs::remove_all(folder + ".work-removed-1/2d.0");
        const std::string part = fs::path(tilePartPath(out, tiling, 1)).filename().string();
        for (const std::string& name :
             {"." + part + ".AbC123.tmp", "." + part + ".AbC123.tmp.gpkg", ".." + part + ".AbC123.tmp.gpkg.XyZ789.tmp",
              ".." + part + ".AbC123.tmp.gpkg.XyZ789.tmp.gpkg",
              ".." + part + ".AbC123.tmp.gpkg.XyZ789.tmp.gpkg-journal",
              std::string("..out.gpkg.QwE123.tmp.gpkg.RtY456.tmp"),
              std::string("..out.gpkg.QwE123.tmp.gpkg.RtY456.tmp.gpkg")}) {
            writeFile(dir.file(name), "left by a killed run");
        }

        const auto all = runBatch({"-j", jobs, "--tiles", "2x2", templ});
        ASSERT_EQ(all.status, 0) << all.out << all.err;
        EXPECT_EQ(counters(readFile(templ + ".log")), wholeCounters);
        EXPECT_EQ(readBuildings(out), expected);
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find(".tile"), std::string::npos) << name;
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        }
        fs::remove(out);
    }
}

TEST(TiledBatch, OtherFunctionsAndBadOptionsAreRefused)
{
    TempDir dir;
    const std::string templ =
        writeTemplate(dir.file("repair.templ"), {{"FUNCTION", quoted("fixVector")}, {"SRC_FILE_3D", quoted("x.shp")}});
    const std::string reason = "ERROR: --tiles splits combine3D2D runs only, and this template's FUNCTION is fixVector";
    const auto all = runBatch({"--tiles", "2x1", templ});
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.out, "FAILED " + templ + ": tile 0 of 2x1: " + reason + "\n0 ok, 1 failed\n");
    const auto one = runBatch({"--tiles", "2x1", "--tile", "1", templ});
    EXPECT_EQ(one.out, "FAILED " + templ + ": " + reason + "\n0 ok, 1 failed\n");
    const auto merge = runBatch({"--tiles", "2x1", "--merge", templ});
    EXPECT_EQ(merge.out, "FAILED " + templ + ": " + reason + "\n0 ok, 1 failed\n");
    EXPECT_FALSE(fileExists(templ + ".log") && readFile(templ + ".log").find("NUM 2D") != std::string::npos);

    struct Row {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Row> rows = {
        {{"--tiles", "0x3", templ},
         "--tiles wants COLUMNSxROWS, two whole numbers of at least 1 (as 8x8), not \"0x3\""},
        {{"--tiles", "8", templ}, "--tiles wants COLUMNSxROWS, two whole numbers of at least 1 (as 8x8), not \"8\""},
        {{"--tiles", "200x100", templ}, "--tiles 200x100 makes 20000 tiles; at most 10000 are allowed"},
        {{"--tile", "1", templ}, "--tile needs --tiles CxR"},
        {{"--merge", templ}, "--merge needs --tiles CxR"},
        {{"--tiles", "2x2", "--tile", "4", templ}, "--tile 4 is not one of the 4 tiles of 2x2 (0 to 3)"},
        {{"--tiles", "2x2", "--tile", "-1", templ}, "--tile wants a whole number of at least 0, not \"-1\""},
        {{"--tiles", "2x2", "--tile", "1", "--merge", templ}, "--tile and --merge go in separate runs"},
        {{templ, "--tiles"}, "--tiles wants COLUMNSxROWS"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        const auto result = runBatch(row.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(testsupport::splitLines(result.err).at(0), "bldprep-batch: " + row.error);
    }
}

}  // namespace

// A tiled batch stopped while its tiles run starts no merge and reports the template failed,
// with nothing at OUTPUT_FILE, and ends with the status of the signal.
// Whether a tile has begun making the shares: their work folder, or the shares themselves.
bool splitBegun(const std::string& out, const Tiling& tiling)
{
    const fs::path folder = tileShareFolder(out, tiling);
    std::error_code ec;
    if (fs::exists(folder, ec)) {
        return true;
    }
    const std::string prefix = folder.filename().string() + ".work-";
    for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// A tile stopped while it makes the shares: the next tiles do its range again, and the merged
// output is the whole run's.
TEST(TiledBatch, ATileStoppedInTheSplitLeavesItsRangeToTheOthers)
{
    TempDir dir;
    const RowsRun run = rowsRun(dir, 90000, 300, 13);
    ASSERT_EQ(run.wholeCounters.size(), 2u);
    const std::string& wholeOut = run.wholeOut;
    const std::string& out = run.out;
    const std::string& templ = run.templ;
    const std::vector<std::string>& wholeCounters = run.wholeCounters;
    const Tiling tiling{2, 2};

    const std::string exe = testsupport::batchExe();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        execl(exe.c_str(), exe.c_str(), "--tiles", "2x2", "--tile", "1", templ.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 6000 && !splitBegun(out, tiling); ++i) {
        usleep(2000);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    std::vector<std::vector<std::string>> tileArgs;
    for (int k = 0; k < tiling.count(); ++k) {
        tileArgs.push_back({"--tiles", "2x2", "--tile", std::to_string(k), templ});
    }
    for (const auto& tile : testsupport::runAtOnce(exe, tileArgs)) {
        ASSERT_EQ(tile.status, 0) << tile.out << tile.err;
    }
    TileShareHeader header;
    ASSERT_TRUE(readTileShareHeader(tileShareFolder(out, tiling), header));
    const TileGridClass grid(tiling, header.extent);
    const auto merge = runBatch({"--tiles", "2x2", "--merge", templ});
    ASSERT_EQ(merge.status, 0) << merge.out << merge.err;
    EXPECT_EQ(counters(readFile(templ + ".log")), wholeCounters);
    EXPECT_EQ(readBuildings(out), inTileOrder(readBuildings(wholeOut), keptCount(wholeCounters), grid));
    EXPECT_FALSE(splitBegun(out, tiling));
}

TEST(TiledBatch, StoppedWhileTheTilesRunStartsNoMerge)
{
    TempDir dir;
    VectorFixture layout;
    const auto fill = [](long long i, OGRFeature& feature) {
        feature.SetGeometryDirectly(
            testsupport::squarePolygon(static_cast<double>(i % 300) * 20.0, static_cast<double>(i / 300) * 20.0, 10.0));
        feature.SetField(0, 1.0);
    };
    testsupport::writeGeneratedVector(dir.file("b3.shp"), layout, 90000, fill);
    testsupport::writeGeneratedVector(dir.file("b2.shp"), layout, 90000, fill);
    Tiling tiling;
    std::string error;
    ASSERT_TRUE(parseTiling("3x3", tiling, error)) << error;
    // The merge after the tiles, and beside them.
    for (const std::string jobs : {"2", "4"}) {
        SCOPED_TRACE("-j " + jobs);
        const std::string out = dir.file("out" + jobs + ".gpkg");
        const std::string templ = writeTemplate(dir.file("run" + jobs + ".templ"),
                                                combineParams(dir.file("b3.shp"), dir.file("b2.shp"), out));

        const std::string summary = dir.file("summary" + jobs + ".txt");
        const std::string exe = testsupport::batchExe();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int fd = ::open(summary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            execl(exe.c_str(), exe.c_str(), "-j", jobs.c_str(), "--tiles", "3x3", templ.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Stopped once the tiles have begun the shares.
        bool seen = false;
        for (int i = 0; i < 6000 && !seen; ++i) {
            seen = splitBegun(out, tiling);
            if (!seen) {
                usleep(10000);
            }
        }
        ::kill(pid, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(seen) << "the tiles never started";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
        const std::vector<std::string> lines = testsupport::splitLines(readFile(summary));
        ASSERT_EQ(lines.size(), 2u) << readFile(summary);
        EXPECT_EQ(lines[0].rfind("FAILED " + templ + ": tile ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("the batch was stopped by SIGTERM"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1], "0 ok, 1 failed");
        EXPECT_FALSE(fileExists(out));
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
        }
    }
}
