// Tests of the vector_output unit: the output shapefile and the guard against writing it
// over an input.
#include <gtest/gtest.h>

#include "output/geopackage_index.h"
#include "output/overwrite_refusal.h"
#include "output/sqlite_database.h"
#include "output/vector_output.h"
#include "support/GdalHelpers.h"
#include "testlib/test_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;
using GeometryPtr = std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter>;
using FeaturePtr = std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter>;

// Text that does not parse throws, which fails the test.
GeometryPtr fromWkt(const std::string& wkt)
{
    return GeometryPtr(GdalHelpers::importWkt(wkt));
}

struct ChildResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `body` in a child process with its standard output in a file and its standard error
// in a pipe (which no file-size limit of the body cuts): the failures of the output end the
// process.
ChildResult runInChild(const std::function<void()>& body)
{
    TempDir capture;
    const std::string path = capture.file("stdout");
    int errPipe[2];
    if (::pipe(errPipe) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 1);
        ::close(file);
        ::dup2(errPipe[1], 2);
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        body();
        std::cout.flush();
        std::fflush(nullptr);
        _exit(0);
    }
    ChildResult result;
    ::close(errPipe[1]);
    char buffer[4096];
    for (ssize_t got; (got = ::read(errPipe[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0) {
            result.err.append(buffer, static_cast<size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = testsupport::readFile(path);
    return result;
}

GDALDatasetUniquePtr openVector(const std::string& path)
{
    return GDALDatasetUniquePtr(
        GDALDataset::FromHandle(GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr)));
}

void writeTheTwoBuildings(VectorOutputClass& output)
{
    output.writeBuilding(fromWkt("POLYGON ((0 0,0 10,10 10,0 0))").get(), 12.25);
    output.writeBuilding(fromWkt("POLYGON ((20 0,20 10,30 10,20 0))").get(), -3.5);
}

// The buildings of writeTheTwoBuildings, in their order.
void expectTheTwoBuildings(OGRLayer* layer)
{
    ASSERT_EQ(layer->GetFeatureCount(), 2);
    FeaturePtr f(layer->GetNextFeature());
    EXPECT_EQ(f->GetFieldAsDouble(0), 12.25);
    EXPECT_EQ(f->GetGeometryRef()->exportToWkt(), "POLYGON ((0 0,0 10,10 10,0 0))");
    f.reset(layer->GetNextFeature());
    EXPECT_EQ(f->GetFieldAsDouble(0), -3.5);
    EXPECT_EQ(f->GetGeometryRef()->exportToWkt(), "POLYGON ((20 0,20 10,30 10,20 0))");
}

TEST(VectorOutput, WritesPolygonsWithTheirHeights)
{
    GDALAllRegister();
    TempDir dir;
    const std::string path = dir.file("out.shp");
    {
        VectorOutputClass output(path, "buildings", "HEIGHT", nullptr);
        EXPECT_EQ(output.getHeightFieldIndex(), 0);
        writeTheTwoBuildings(output);
        output.close();
        output.close();  // a second close does nothing
    }
    GDALDatasetUniquePtr ds = openVector(path);
    ASSERT_TRUE(ds);
    OGRLayer* layer = ds->GetLayer(0);
    EXPECT_STREQ(layer->GetName(), "out");
    EXPECT_EQ(layer->GetGeomType(), wkbPolygon);
    EXPECT_EQ(layer->GetSpatialRef(), nullptr);
    OGRFeatureDefn* defn = layer->GetLayerDefn();
    ASSERT_EQ(defn->GetFieldCount(), 1);
    EXPECT_STREQ(defn->GetFieldDefn(0)->GetNameRef(), "HEIGHT");
    EXPECT_EQ(defn->GetFieldDefn(0)->GetType(), OFTReal);
    EXPECT_EQ(defn->GetFieldDefn(0)->GetWidth(), 12);
    EXPECT_EQ(defn->GetFieldDefn(0)->GetPrecision(), 2);
    expectTheTwoBuildings(layer);
}

TEST(VectorOutput, LayerGetsTheCallersSpatialReference)
{
    GDALAllRegister();
    TempDir dir;
    OGRSpatialReference utm;
    utm.importFromEPSG(32631);
    {
        VectorOutputClass output(dir.file("out.shp"), "buildings", "HEIGHT", &utm);
        output.writeBuilding(fromWkt("POLYGON ((0 0,0 10,10 10,0 0))").get(), 1.0);
        output.close();  // only close() puts the output at its path; the destructor discards it
    }
    GDALDatasetUniquePtr ds = openVector(dir.file("out.shp"));
    ASSERT_TRUE(ds);
    const OGRSpatialReference* srs = ds->GetLayer(0)->GetSpatialRef();
    ASSERT_NE(srs, nullptr);
    EXPECT_TRUE(srs->IsSame(&utm));
}

TEST(VectorOutput, LongFieldNameStillGetsTheHeights)
{
    GDALAllRegister();
    TempDir dir;
    {
        VectorOutputClass output(dir.file("out.shp"), "buildings", "BUILDING_HEIGHT", nullptr);
        EXPECT_EQ(output.getHeightFieldIndex(), 0);
        output.writeBuilding(fromWkt("POLYGON ((0 0,0 10,10 10,0 0))").get(), 42.5);
        output.close();
    }
    GDALDatasetUniquePtr ds = openVector(dir.file("out.shp"));
    ASSERT_TRUE(ds);
    OGRLayer* layer = ds->GetLayer(0);
    EXPECT_STREQ(layer->GetLayerDefn()->GetFieldDefn(0)->GetNameRef(), "BUILDING_H");
    FeaturePtr f(layer->GetNextFeature());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->GetFieldAsDouble(0), 42.5);
}

TEST(VectorOutput, FailuresPrintTheirLineAndExit)
{
    GDALAllRegister();
    TempDir dir;
    std::filesystem::create_directory(dir.file("taken"));
    testsupport::VectorFixture fixture;
    testsupport::writeVector(dir.file("taken/buildings.shp"), fixture);
    const auto polygon = fromWkt("POLYGON ((0 0,0 10,10 10,0 0))");
    const auto line = fromWkt("LINESTRING (0 0,10 10)");

    struct Row {
        const char* name;
        std::function<void()> body;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"no driver",
         [&]() {
             GDALDriverManager* manager = GetGDALDriverManager();
             GDALDriver* driver = manager->GetDriverByName("ESRI Shapefile");
             manager->DeregisterDriver(driver);
             GDALDestroyDriver(driver);  // no longer the manager's, so not left as a leak
             VectorOutputClass output(dir.file("a.shp"), "buildings", "HEIGHT", nullptr);
         },
         "ESRI Shapefile driver not available.\n"},
        {"file cannot be created",
         [&]() { VectorOutputClass output(dir.file("missing/dir"), "buildings", "HEIGHT", nullptr); },
         "Creation of output file failed.\n"},
        {"layer cannot be created",
         [&]() { VectorOutputClass output(dir.file("taken"), "buildings", "HEIGHT", nullptr); },
         "Layer creation failed.\n"},
        {"field cannot be created",
         // A name that the table's ISO-8859-1 encoding cannot hold.
         [&]() { VectorOutputClass output(dir.file("b.shp"), "buildings", "\u9ad8\u3055", nullptr); },
         "Creating \u9ad8\u3055 field failed.\n"},
        {"feature refused",
         [&]() {
             VectorOutputClass output(dir.file("c.shp"), "buildings", "HEIGHT", nullptr);
             output.writeBuilding(polygon.get(), 1.0);
             output.writeBuilding(line.get(), 2.0);
             std::cout << "not reached\n";
         },
         "Failed to create feature in shapefile.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ChildResult result = runInChild(row.body);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, row.expected);
    }
}

TEST(OutputFormat, ChosenByTheExtensionWhateverItsCase)
{
    struct Row {
        const char* path;
        OutputFormat format;
        const char* driver;
    };
    const std::vector<Row> rows = {
        {"out.shp", OutputFormat::Shapefile, "ESRI Shapefile"},
        {"dir/out", OutputFormat::Shapefile, "ESRI Shapefile"},
        {"merged.gpkg", OutputFormat::GeoPackage, "GPKG"},
        {"MERGED.GPKG", OutputFormat::GeoPackage, "GPKG"},
        {"a.b/merged.GpKg", OutputFormat::GeoPackage, "GPKG"},
        {"merged.fgb", OutputFormat::FlatGeobuf, "FlatGeobuf"},
        {"merged.FGB", OutputFormat::FlatGeobuf, "FlatGeobuf"},
        {"merged.gpkg/", OutputFormat::Shapefile, "ESRI Shapefile"},  // a directory
        {"merged.gpkg.shp", OutputFormat::Shapefile, "ESRI Shapefile"},
        {"gpkg", OutputFormat::Shapefile, "ESRI Shapefile"},
        {"", OutputFormat::Shapefile, "ESRI Shapefile"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(outputFormatFor(row.path), row.format);
        EXPECT_STREQ(driverNameOf(outputFormatFor(row.path)), row.driver);
    }
}

TEST(VectorOutput, OtherFormats)
{
    GDALAllRegister();
    TempDir dir;
    OGRSpatialReference utm;
    utm.importFromEPSG(32631);
    struct Row {
        const char* file;
        const char* layerName;
        const char* driver;
        const char* storedLayer;
    };
    const std::vector<Row> rows = {
        {"out.gpkg", "buildings", "GPKG", "buildings"},
        {"stem.gpkg", "", "GPKG", "stem"},  // no layer name: the file's stem
        {"out.fgb", "buildings", "FlatGeobuf", "buildings"},
        {"stem.fgb", "", "FlatGeobuf", "stem"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const std::string path = dir.file(row.file);
        {
            VectorOutputClass output(path, row.layerName, "BUILDING_HEIGHT", &utm);
            EXPECT_EQ(output.getHeightFieldIndex(), 0);
            EXPECT_EQ(output.getFormat(), outputFormatFor(path));
            writeTheTwoBuildings(output);
            output.close();
        }
        testsupport::expectOutputLayer(path, row.driver, row.storedLayer, "BUILDING_HEIGHT", 32631);
        GDALDatasetUniquePtr ds = openVector(path);
        ASSERT_TRUE(ds);
        expectTheTwoBuildings(ds->GetLayer(0));
    }
}

// A shapefile named with its extension in any letter case is written and readable: in
// capitals its files are all in capitals, in any other case all in lower case (what readers
// look for); over a previous set of the same case, that set is replaced whole.
TEST(VectorOutput, ShapefileExtensionInAnyLetterCase)
{
    GDALAllRegister();
    struct Row {
        const char* file;
        std::vector<const char*> written;
    };
    const std::vector<Row> rows = {
        {"out.SHP", {"out.DBF", "out.PRJ", "out.SHP", "out.SHX"}},
        {"out.Shp", {"out.dbf", "out.prj", "out.shp", "out.shx"}},
        {"out.sHP", {"out.dbf", "out.prj", "out.shp", "out.shx"}},
        {"out.shp", {"out.dbf", "out.prj", "out.shp", "out.shx"}},
    };
    OGRSpatialReference utm;
    utm.importFromEPSG(32631);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        TempDir dir;
        for (int run = 0; run < 2; ++run) {  // into an empty folder, then over the first set
            VectorOutputClass output(dir.file(row.file), "", "HEIGHT", &utm);
            writeTheTwoBuildings(output);
            output.close();
        }
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, std::vector<std::string>(row.written.begin(), row.written.end()));
        GDALDatasetUniquePtr ds = openVector(dir.file(row.written[2]));
        ASSERT_TRUE(ds);
        expectTheTwoBuildings(ds->GetLayer(0));
    }
}

// As ogr2ogr without -update: a data source standing at the path is replaced whole; a file
// that is none is refused and left as it was.
TEST(VectorOutput, ExistingOutputs)
{
    GDALAllRegister();
    TempDir dir;
    testsupport::VectorFixture twoLayers;
    twoLayers.driver = "GPKG";
    twoLayers.features = {{"POLYGON ((0 0,0 1,1 1,0 0))", 1.0}};
    testsupport::writeVector(dir.file("old.gpkg"), twoLayers);
    {
        GDALDatasetUniquePtr ds(GDALDataset::FromHandle(
            GDALOpenEx(dir.file("old.gpkg").c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr, nullptr, nullptr)));
        ASSERT_TRUE(ds);
        ASSERT_NE(ds->CreateLayer("second", nullptr, wkbPolygon, nullptr), nullptr);
    }
    testsupport::VectorFixture fgb = twoLayers;
    fgb.driver = "FlatGeobuf";
    testsupport::writeVector(dir.file("old.fgb"), fgb);
    testsupport::writeVector(dir.file("old.shp"), testsupport::VectorFixture());

    for (const char* name : {"old.gpkg", "old.fgb", "old.shp"}) {
        SCOPED_TRACE(name);
        {
            VectorOutputClass output(dir.file(name), "new", "HEIGHT", nullptr);
            output.writeBuilding(fromWkt("POLYGON ((5 5,5 6,6 6,5 5))").get(), 7.0);
            output.close();
        }
        GDALDatasetUniquePtr ds = openVector(dir.file(name));
        ASSERT_TRUE(ds);
        ASSERT_EQ(ds->GetLayerCount(), 1);
        ASSERT_EQ(ds->GetLayer(0)->GetFeatureCount(), 1);
        FeaturePtr f(ds->GetLayer(0)->GetNextFeature());
        EXPECT_EQ(f->GetFieldAsDouble(0), 7.0);
    }

    testsupport::writeFile(dir.file("notes.gpkg"), "not a GeoPackage");
    const ChildResult result =
        runInChild([&]() { VectorOutputClass output(dir.file("notes.gpkg"), "buildings", "HEIGHT", nullptr); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Creation of output file failed.\n");
    EXPECT_EQ(testsupport::readFile(dir.file("notes.gpkg")), "not a GeoPackage");
}

// ---- The GeoPackage's spatial index ----

using Rows = std::vector<std::vector<std::string>>;

struct Building {
    GeometryPtr geometry;  // null for a feature without geometry
    double height;
};

// A square of `side` at (x, y), which may be NaN or beyond what a float holds.
GeometryPtr square(double x, double y, double side)
{
    return GeometryPtr(testsupport::squarePolygon(x, y, side));
}

// Squares on a grid whose coordinates no float holds.
std::vector<Building> gridBuildings(int count)
{
    std::vector<Building> buildings;
    for (int i = 0; i < count; ++i) {
        buildings.push_back({square(500000.1 + 7.3 * (i % 53), 4000000.7 + 6.1 * (i / 53), 5.05), 0.5 * i});
    }
    return buildings;
}

void writeBuildings(VectorOutputClass& output, const std::vector<Building>& buildings)
{
    for (const Building& b : buildings) {
        output.writeBuilding(b.geometry.get(), b.height);
    }
}

// The same layer written by GDAL alone, as this class writes it: with `spatialIndex` "YES" GDAL
// builds its own index when the layer is closed.
void writeWithGdal(const std::string& path, const std::string& layerName, const std::vector<Building>& buildings,
                   const std::string& spatialIndex)
{
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
    ASSERT_NE(driver, nullptr);
    GDALDatasetUniquePtr ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    ASSERT_TRUE(ds);
    const std::string option = "SPATIAL_INDEX=" + spatialIndex;
    const char* const options[] = {option.c_str(), nullptr};
    OGRLayer* layer = ds->CreateLayer(layerName.c_str(), nullptr, wkbPolygon, const_cast<char**>(options));
    ASSERT_NE(layer, nullptr);
    OGRFieldDefn field("HEIGHT", OFTReal);
    field.SetWidth(12);
    field.SetPrecision(2);
    ASSERT_EQ(layer->CreateField(&field, TRUE), OGRERR_NONE);
    ASSERT_EQ(ds->StartTransaction(), OGRERR_NONE);
    for (const Building& b : buildings) {
        FeaturePtr feature(OGRFeature::CreateFeature(layer->GetLayerDefn()));
        feature->SetField(0, b.height);
        feature->SetGeometry(b.geometry.get());
        ASSERT_EQ(layer->CreateFeature(feature.get()), OGRERR_NONE);
    }
    ASSERT_EQ(ds->CommitTransaction(), OGRERR_NONE);
}

std::string rtreeOf(const std::string& layerName)
{
    return Sqlite::quotedName("rtree_" + layerName + "_geom");
}

// Everything a reader of the file can see, the date of the last change aside.
void expectSameGeoPackage(const std::string& actual, const std::string& expected, const std::string& layerName)
{
    const std::vector<std::string> queries = {
        "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name",
        "SELECT * FROM gpkg_extensions ORDER BY table_name, column_name, extension_name",
        "SELECT table_name, data_type, identifier, description, min_x, min_y, max_x, max_y, srs_id "
        "FROM gpkg_contents",
        "SELECT * FROM gpkg_ogr_contents",
        "SELECT * FROM " + Sqlite::quotedName(layerName) + " ORDER BY fid",
        "SELECT fid, hex(geom) FROM " + Sqlite::quotedName(layerName) + " ORDER BY fid",  // blobs to the last byte
        "SELECT * FROM " + rtreeOf(layerName) + " ORDER BY id",
        "PRAGMA page_size",
    };
    for (const std::string& query : queries) {
        SCOPED_TRACE(query);
        EXPECT_EQ(testsupport::sqliteRows(actual, query), testsupport::sqliteRows(expected, query));
    }
}

// Every kind of geometry the index meets, under names that need quoting in SQL. SQLite keeps a
// coordinate beyond the largest float as an infinity on either side, so such a feature is missed
// by a window around it, with GDAL's index as with this one.
TEST(VectorOutput, GeoPackageIndexIsTheOneGdalWrites)
{
    GDALAllRegister();
    TempDir dir;
    CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);  // GDAL warns of the ring of NaN that it stores
    const double nan = std::nan("");
    std::vector<Building> buildings = gridBuildings(120);
    buildings.push_back({nullptr, 1.0});
    buildings.push_back({fromWkt("POLYGON EMPTY"), 2.0});
    buildings.push_back({square(nan, 4000000.0, 1.0), 3.0});  // an envelope of NaN in x
    buildings.push_back({square(-1e39, 1e39, 1e38), 4.0});    // beyond the largest float
    buildings.push_back({square(-0.1, -16777217.0, 0.2), 5.0});
    buildings.push_back({fromWkt("POLYGON ((0 0,0 10,10 10,0 0))"), 6.0});
    for (const std::string layerName : {"buildings", "we\"ird", "it's", "two words", "H\u00f6he"}) {
        SCOPED_TRACE(layerName);
        const std::string ours = dir.file("ours.gpkg");
        const std::string gdals = dir.file("gdals.gpkg");
        {
            VectorOutputClass output(ours, layerName, "HEIGHT", nullptr);
            writeBuildings(output, buildings);
            output.close();
        }
        writeWithGdal(gdals, layerName, buildings, "YES");
        expectSameGeoPackage(ours, gdals, layerName);
        testsupport::expectGeoPackageIndexKeptByGdal(ours);
        EXPECT_EQ(testsupport::sqliteRows(ours, "SELECT count(*) FROM " + rtreeOf(layerName)), (Rows{{"124"}}));
        EXPECT_EQ(
            testsupport::sqliteRows(ours, "SELECT rtreecheck(" + Sqlite::literal("rtree_" + layerName + "_geom") + ")"),
            (Rows{{"ok"}}));
    }
}

TEST(VectorOutput, GeoPackageIndexOfEverySize)
{
    GDALAllRegister();
    TempDir dir;
    struct Row {
        const char* name;
        int count;
        bool withoutGeometry;
        const char* root;  // depth and cell count of the root node, in hexadecimal
    };
    // A node holds 51 cells (1228 bytes, SQLite's size for the pages of 4096 bytes GDAL writes).
    const std::vector<Row> rows = {
        {"no feature", 0, false, "00000000"},
        {"only features without geometry", 6, true, "00000000"},
        {"one feature", 1, false, "00000001"},
        {"one full node", 51, false, "00000033"},
        {"just past one node", 52, false, "00010002"},
        {"two full levels", 2601, false, "00010033"},
        {"just past two levels", 2602, false, "00020002"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.file("out.gpkg");
        std::vector<Building> buildings = gridBuildings(row.count);
        if (row.withoutGeometry) {
            for (std::size_t i = 0; i < buildings.size(); ++i) {
                buildings[i].geometry = i % 2 == 0 ? nullptr : fromWkt("POLYGON EMPTY");
            }
        }
        {
            VectorOutputClass output(path, "buildings", "HEIGHT", nullptr);
            writeBuildings(output, buildings);
            output.close();
        }
        testsupport::expectSoundGeoPackageIndex(path);
        // The packed layout where the tool writes the index itself (GDAL 3.6 and 3.10); other
        // versions write it themselves, in their own layout, which only has to be sound.
        if (packedGeoPackageIndexSupported()) {
            EXPECT_EQ(testsupport::sqliteRows(path,
                                              "SELECT length(data), hex(substr(data, 1, 4)) FROM "
                                              "rtree_buildings_geom_node WHERE nodeno = 1"),
                      (Rows{{"1228", row.root}}));
        }
        EXPECT_EQ(testsupport::sqliteRows(path, "SELECT count(*) FROM rtree_buildings_geom"),
                  (Rows{{std::to_string(row.withoutGeometry ? 0 : row.count)}}));
        // The features as written, FIDs from 1 in order.
        GDALDatasetUniquePtr ds = openVector(path);
        ASSERT_TRUE(ds);
        OGRLayer* layer = ds->GetLayer(0);
        ASSERT_EQ(layer->GetFeatureCount(), row.count);
        int wrong = 0;
        GIntBig fid = 1;
        for (auto& feature : *layer) {
            const Building& b = buildings[static_cast<std::size_t>(fid - 1)];
            const OGRGeometry* g = feature->GetGeometryRef();
            wrong += feature->GetFID() != fid || feature->GetFieldAsDouble(0) != b.height ||
                     (b.geometry ? g == nullptr || !g->Equals(b.geometry.get()) : g != nullptr && !g->IsEmpty());
            ++fid;
        }
        EXPECT_EQ(wrong, 0);
    }
}

// Features added, moved, emptied, renumbered and deleted through GDAL afterwards: the triggers
// keep the index as they keep GDAL's own.
TEST(VectorOutput, GeoPackageIndexFollowsLaterEdits)
{
    GDALAllRegister();
    TempDir dir;
    const std::vector<Building> buildings = gridBuildings(300);
    const std::string ours = dir.file("ours.gpkg");
    const std::string gdals = dir.file("gdals.gpkg");
    {
        VectorOutputClass output(ours, "buildings", "HEIGHT", nullptr);
        writeBuildings(output, buildings);
        output.close();
    }
    writeWithGdal(gdals, "buildings", buildings, "YES");

    for (const std::string& path : {ours, gdals}) {
        GDALDatasetUniquePtr ds(GDALDataset::FromHandle(
            GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr, nullptr, nullptr)));
        ASSERT_TRUE(ds);
        OGRLayer* layer = ds->GetLayer(0);
        for (int i = 0; i < 60; ++i) {
            FeaturePtr feature(OGRFeature::CreateFeature(layer->GetLayerDefn()));
            feature->SetField(0, 100.0 + i);
            feature->SetGeometryDirectly(testsupport::squarePolygon(499000.3 + 11.1 * i, 3999000.9, 4.4));
            ASSERT_EQ(layer->CreateFeature(feature.get()), OGRERR_NONE);
        }
        for (GIntBig fid = 3; fid <= 300; fid += 7) {
            FeaturePtr feature(layer->GetFeature(fid));
            ASSERT_TRUE(feature);
            if (fid % 3 == 0) {
                feature->SetGeometryDirectly(testsupport::squarePolygon(501000.7 + fid, 4001000.1, 2.2));  // moved
            } else if (fid % 3 == 1) {
                feature->SetGeometryDirectly(nullptr);
            } else {
                feature->SetGeometryDirectly(new OGRPolygon());  // empty
            }
            ASSERT_EQ(layer->SetFeature(feature.get()), OGRERR_NONE);
        }
        for (GIntBig fid = 5; fid <= 300; fid += 11) {
            ASSERT_EQ(layer->DeleteFeature(fid), OGRERR_NONE);
        }
        // Renumbered, with a geometry and without one (the FID 10 has none any more).
        for (const char* sql : {"UPDATE buildings SET fid = fid + 1000 WHERE fid BETWEEN 100 AND 120",
                                "UPDATE buildings SET fid = 2000 WHERE fid = 10"}) {
            ds->ExecuteSQL(sql, nullptr, nullptr);
            EXPECT_EQ(CPLGetLastErrorType(), CE_None) << sql << ": " << CPLGetLastErrorMsg();
        }
    }
    EXPECT_EQ(testsupport::sqliteRows(ours, "SELECT * FROM rtree_buildings_geom ORDER BY id"),
              testsupport::sqliteRows(gdals, "SELECT * FROM rtree_buildings_geom ORDER BY id"));
    EXPECT_EQ(testsupport::sqliteRows(ours, "SELECT fid, hex(geom), HEIGHT FROM buildings ORDER BY fid"),
              testsupport::sqliteRows(gdals, "SELECT fid, hex(geom), HEIGHT FROM buildings ORDER BY fid"));
    testsupport::expectSoundGeoPackageIndex(ours);
}

// A disk that fills while the index is written (a limit on the size of files): the run ends
// with its line, and the GeoPackage, which would have no index, is removed.
TEST(VectorOutput, GeoPackageIndexThatCannotBeWritten)
{
    GDALAllRegister();
    TempDir dir;
    const std::vector<Building> buildings = gridBuildings(20000);
    // The same file without index, as GDAL writes it for this class before the index is added.
    const std::string plain = dir.file("plain.gpkg");
    writeWithGdal(plain, "buildings", buildings, "NO");
    const auto plainSize = std::filesystem::file_size(plain);
    const std::string path = dir.file("out.gpkg");
    const ChildResult result = runInChild([&]() {
        // Room for what GDAL writes and a few pages more; the index needs some 200.
        const rlim_t limit = static_cast<rlim_t>(plainSize + 8 * 4096);
        const struct rlimit size = {limit, limit};
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
        setrlimit(RLIMIT_FSIZE, &size);
        VectorOutputClass output(path, "buildings", "HEIGHT", nullptr);
        writeBuildings(output, buildings);
        output.close();
        std::cout << "not reached\n";
    });
    EXPECT_EQ(result.status, 1);
    if (packedGeoPackageIndexSupported()) {
        // GDAL 3.6 and 3.10: the tool writes the index itself; standard error says which file
        // and why.
        EXPECT_EQ(result.out, "Spatial index creation failed.\n");
        EXPECT_NE(result.err.find("bldprep: unable to write OUTPUT_FILE \"" + path + "\": "), std::string::npos)
            << result.err;
    } else {
        // Other versions: GDAL writes it, and fails as it writes.
        EXPECT_EQ(result.out.rfind("ERROR: unable to write OUTPUT_FILE \"" + path + "\": ", 0), 0u) << result.out;
    }
    EXPECT_FALSE(testsupport::fileExists(path));
    EXPECT_FALSE(testsupport::fileExists(path + "-journal"));
}

TEST(VectorOutput, MissingDriverOfTheFormat)
{
    GDALAllRegister();
    TempDir dir;
    for (const std::string name : {"GPKG", "FlatGeobuf"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name == "GPKG" ? "a.gpkg" : "a.fgb");
        const ChildResult result = runInChild([&]() {
            GDALDriverManager* manager = GetGDALDriverManager();
            GDALDriver* driver = manager->GetDriverByName(name.c_str());
            manager->DeregisterDriver(driver);
            GDALDestroyDriver(driver);  // no longer the manager's, so not left as a leak
            VectorOutputClass output(path, "buildings", "HEIGHT", nullptr);
        });
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, name + " driver not available.\n");
        EXPECT_FALSE(testsupport::fileExists(path));
    }
}

// A run stopped by an error removes what it wrote, and nothing else.
TEST(VectorOutput, DiscardRemovesOnlyTheOutput)
{
    GDALAllRegister();
    TempDir dir;
    std::filesystem::create_directory(dir.file("layers"));
    testsupport::writeVector(dir.file("layers/kept.shp"), testsupport::VectorFixture());
    OGRSpatialReference utm;
    utm.importFromEPSG(32631);
    struct Row {
        std::string output;
        std::vector<std::string> removed;
    };
    const std::vector<Row> rows = {
        {dir.file("out.shp"), {"out.shp", "out.shx", "out.dbf", "out.prj"}},
        {dir.file("layers"), {"layers/new.shp", "layers/new.shx", "layers/new.dbf", "layers/new.prj"}},
        {dir.file("out.gpkg"), {"out.gpkg"}},
        {dir.file("out.fgb"), {"out.fgb"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.output);
        VectorOutputClass output(row.output, "new", "HEIGHT", &utm);
        for (int i = 0; i < 3; ++i) {
            output.writeBuilding(fromWkt("POLYGON ((0 0,0 10,10 10,0 0))").get(), i);
        }
        output.discard();
        output.discard();  // a second one does nothing
        for (const std::string& name : row.removed) {
            EXPECT_FALSE(testsupport::fileExists(dir.file(name))) << name;
        }
    }
    for (const char* name : {"layers/kept.shp", "layers/kept.shx", "layers/kept.dbf"}) {
        EXPECT_TRUE(testsupport::fileExists(dir.file(name))) << name;
    }
}

TEST(RefuseOutputOverInput, RefusesEveryWayOfNamingAnInput)
{
    TempDir dir;
    testsupport::writeFile(dir.file("a.geojson"), "{}");
    testsupport::writeFile(dir.file("b.dbf"), "");
    testsupport::writeFile(dir.file("c.SHP"), "");
    std::filesystem::create_directory(dir.file("shapes"));
    std::filesystem::create_directory(dir.file("work"));
    testsupport::writeFile(dir.file("shapes/x.shp"), "");
    std::filesystem::create_symlink(dir.file("a.geojson"), dir.file("link.geojson"));
    std::filesystem::create_symlink(dir.file("shapes"), dir.file("shapelink"));
    testsupport::writeFile(dir.file("in.gpkg"), "");
    std::filesystem::create_symlink(dir.file("in.gpkg"), dir.file("link.gpkg"));
    // Members of an output set that are other names of an input's files.
    for (const char* member : {"src.shp", "src.shx", "src.dbf"}) {
        testsupport::writeFile(dir.file(member), member);
    }
    std::filesystem::create_hard_link(dir.file("src.dbf"), dir.file("hard.dbf"));
    std::filesystem::create_symlink(dir.file("src.dbf"), dir.file("soft.dbf"));
    std::filesystem::create_hard_link(dir.file("src.shx"), dir.file("HARD2.SHX"));

    struct Row {
        const char* name;
        std::string output;
        std::vector<std::string> inputs;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"same path", dir.file("a.geojson"), {dir.file("a.geojson")}, true},
        {"second input", dir.file("a.geojson"), {dir.file("other.shp"), dir.file("a.geojson")}, true},
        {"other spelling", dir.path() + "/work/../a.geojson", {dir.file("a.geojson")}, true},
        {"symbolic link", dir.file("link.geojson"), {dir.file("a.geojson")}, true},
        {"shapefile over its own table", dir.file("b.shp"), {dir.file("b.dbf")}, true},
        {"extension in other case", dir.file("c.shp"), {dir.file("c.SHP")}, true},
        {"layer inside an input directory", dir.file("shapes/new.shp"), {dir.file("shapes")}, true},
        {"input directory through a link", dir.file("shapelink/x.shp"), {dir.file("shapes")}, true},
        {"output directory holding an input", dir.path(), {dir.file("a.geojson")}, true},
        {"relative output", "a.geojson", {dir.file("a.geojson")}, false},
        {"other file", dir.file("out.shp"), {dir.file("a.geojson"), dir.file("b.dbf")}, false},
        {"same stem, not a shapefile member", dir.file("a.shp"), {dir.file("a.geojson")}, false},
        {"sibling directory", dir.file("work/out"), {dir.file("shapes/x.shp")}, false},
        {"empty input", dir.file("out.shp"), {""}, false},
        {"empty output", "", {dir.file("a.geojson"), "a.geojson"}, false},
        {"hard link at the output's .dbf", dir.file("hard.shp"), {dir.file("src.shp")}, true},
        {"symbolic link at the output's .dbf", dir.file("soft.shp"), {dir.file("src.shp")}, true},
        {"hard link at a member, in capitals", dir.file("HARD2.SHP"), {dir.file("src.dbf")}, true},
        {"hard link at the .dbf, input named by another member", dir.file("hard.shp"), {dir.file("src.shx")}, true},
        {"GeoPackage over the input", dir.file("in.gpkg"), {dir.file("in.gpkg")}, true},
        {"GeoPackage through a link", dir.file("link.gpkg"), {dir.file("in.gpkg")}, true},
        {"journal of a GeoPackage output", dir.file("out.gpkg"), {dir.file("out.gpkg-journal")}, true},
        {"write-ahead log of a GeoPackage output", dir.file("OUT.GPKG"), {dir.file("OUT.GPKG-wal")}, true},
        {"scratch file of a FlatGeobuf output", dir.file("out.fgb"), {dir.file("out_temp.fgb")}, true},
        // A later run would take it for a killed run's private file and remove it.
        {"under a private name of the output", dir.file("out.fgb"), {dir.file(".out.fgb.AbC123.tmp.fgb")}, true},
        {"private name of another output", dir.file("out.fgb"), {dir.file(".in.fgb.AbC123.tmp.fgb")}, false},
        {"GeoPackage inside an input directory", dir.file("shapes/new.gpkg"), {dir.file("shapes")}, true},
        {"GeoPackage beside a shapefile of its stem", dir.file("x.gpkg"), {dir.file("shapes/../shapes/x.shp")}, false},
        {"FlatGeobuf beside a shapefile of its stem", dir.file("shapes/x.fgb"), {dir.file("shapes/x.dbf")}, false},
        {"GeoPackage named like a directory holding an input",
         dir.file("shapes.gpkg"),
         {dir.file("shapes/x.shp")},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.refused) {
            EXPECT_THROW(refuseOutputOverInput(row.output, row.inputs), std::runtime_error);
        } else {
            EXPECT_NO_THROW(refuseOutputOverInput(row.output, row.inputs));
        }
    }
    try {
        refuseOutputOverInput(dir.file("b.shp"), {dir.file("b.dbf")});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "ERROR: OUTPUT_FILE " + dir.file("b.shp") + " would overwrite the input " +
                                             dir.file("b.dbf") + "; choose another output path.");
    }
}

TEST(RefuseWriteOver, RefusesAnImageOverAnyFileOfASource)
{
    TempDir dir;
    testsupport::writeFile(dir.file("a.tif"), "raster");
    std::filesystem::create_symlink("a.tif", dir.file("link.tif"));

    struct Row {
        const char* name;
        std::string path;
        std::string other;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"same file", dir.file("a.tif"), dir.file("a.tif"), true},
        {"through a link", dir.file("link.tif"), dir.file("a.tif"), true},
        {"other spelling of a file not yet written", dir.file("x/../o.tif"), dir.file("o.tif"), true},
        {"index of a shapefile", dir.file("b.shx"), dir.file("b.shp"), true},
        {"projection of a shapefile", dir.file("b.prj"), dir.file("b.shp"), true},
        {"table of a shapefile output", dir.file("o.dbf"), dir.file("o.shp"), true},
        {"same stem, not a member", dir.file("b.png"), dir.file("b.shp"), false},
        {"other file", dir.file("c.png"), dir.file("a.tif"), false},
        {"no image", "", dir.file("a.tif"), false},
        {"no other file", dir.file("c.png"), "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.refused) {
            EXPECT_THROW(refuseWriteOver("IMAGE_FILE", row.path, "SRC_FILE_RASTER", row.other), std::runtime_error);
        } else {
            EXPECT_NO_THROW(refuseWriteOver("IMAGE_FILE", row.path, "SRC_FILE_RASTER", row.other));
        }
    }
    try {
        refuseWriteOver("TMP_IMAGE_FILE", dir.file("b.shx"), "SRC_FILE_VECTOR", dir.file("b.shp"));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "ERROR: TMP_IMAGE_FILE " + dir.file("b.shx") +
                                             " would overwrite SRC_FILE_VECTOR " + dir.file("b.shp") +
                                             "; choose another path.");
    }
}

TEST(SameExistingFile, ComparesFilesNotNames)
{
    TempDir dir;
    testsupport::writeFile(dir.file("a.txt"), "same");
    testsupport::writeFile(dir.file("b.txt"), "same");
    std::filesystem::create_symlink("a.txt", dir.file("link.txt"));
    std::filesystem::create_hard_link(dir.file("a.txt"), dir.file("hard.txt"));

    struct Row {
        const char* name;
        std::string a;
        std::string b;
        bool same;
    };
    const std::vector<Row> rows = {
        {"same path", dir.file("a.txt"), dir.file("a.txt"), true},
        {"symbolic link", dir.file("link.txt"), dir.file("a.txt"), true},
        {"hard link", dir.file("a.txt"), dir.file("hard.txt"), true},
        {"other spelling", dir.path() + "/./a.txt", dir.file("a.txt"), true},
        {"equal contents, other file", dir.file("a.txt"), dir.file("b.txt"), false},
        {"missing file", dir.file("none.txt"), dir.file("none.txt"), false},
        {"empty path", "", dir.file("a.txt"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sameExistingFile(row.a, row.b), row.same);
    }
}

TEST(ThrowWouldOverwrite, NamesBothSidesAndTheChoice)
{
    try {
        throwWouldOverwrite("IMAGE_FILE", "/x/a.png", "the input /x/a.shp", "image path");
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ERROR: IMAGE_FILE /x/a.png would overwrite the input /x/a.shp; choose another "
                  "image path.");
    }
}

}  // namespace

namespace {

// The features of the one layer at `path` as "height WKT" lines, in order; empty when the
// path holds no data source.
std::vector<std::string> featureLines(const std::string& path)
{
    std::vector<std::string> lines;
    GDALDatasetUniquePtr ds = openVector(path);
    if (!ds || ds->GetLayerCount() != 1) {
        return lines;
    }
    OGRLayer* layer = ds->GetLayer(0);
    for (FeaturePtr f(layer->GetNextFeature()); f; f.reset(layer->GetNextFeature())) {
        const OGRGeometry* g = f->GetGeometryRef();
        lines.push_back(std::to_string(f->GetFieldAsDouble(0)) + " " + (g != nullptr ? g->exportToWkt() : "NULL"));
    }
    return lines;
}

// The bytes of every file of the output at `path` (a shapefile's members with it).
std::string outputBytes(const std::string& path)
{
    std::string bytes;
    std::filesystem::path stem(path);
    stem.replace_extension();
    for (const std::string ext : {".shp", ".shx", ".dbf", ".prj", ".gpkg", ".fgb"}) {
        const std::string file = stem.string() + ext;
        if (testsupport::fileExists(file)) {
            bytes += ext + ":" + testsupport::readFile(file);
        }
    }
    return bytes;
}

void writeGrid(const std::string& path, int count, double height)
{
    VectorOutputClass output(path, "buildings", "HEIGHT", nullptr);
    for (const Building& b : gridBuildings(count)) {
        output.writeBuilding(b.geometry.get(), height);
    }
    output.close();
}

const char* const kFormatFiles[] = {"out.shp", "out.gpkg", "out.fgb"};

}  // namespace

// Under a limit on the size of files, wherever the limit falls (while features are written,
// while the file is closed, while an index is added), a run either publishes its whole output
// or fails with its line, leaving the previous output byte for byte and no private file.
TEST(VectorOutput, FullDiskLeavesThePreviousOutput)
{
    GDALAllRegister();
    for (const char* name : kFormatFiles) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string path = dir.file(name);
        writeGrid(path, 3, 1.0);
        const std::string previous = outputBytes(path);
        // The largest file of a whole output: limits just below it fall at its last writes,
        // which some drivers leave to the close.
        const std::string whole = dir.file(std::string("whole") + std::filesystem::path(name).extension().string());
        writeGrid(whole, 1500, 2.0);
        rlim_t largest = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (entry.path().stem() == "whole") {
                largest = std::max<rlim_t>(largest, entry.file_size());
            }
        }
        std::vector<rlim_t> limits = {largest - 1, largest - 300, largest - 5000};
        for (rlim_t limit = 2048; limit <= 1024 * 1024; limit = limit * 5 / 4) {
            limits.push_back(limit);
        }
        int failures = 0;
        int successes = 0;
        for (const rlim_t limit : limits) {
            SCOPED_TRACE(limit);
            const ChildResult result = runInChild([&]() {
                const int devNull = ::open("/dev/null", O_WRONLY);
                ::dup2(devNull, 2);  // the library's messages of each failure are not the test's
                const struct rlimit size = {limit, limit};
                std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
                setrlimit(RLIMIT_FSIZE, &size);
                writeGrid(path, 1500, 2.0);
            });
            if (result.status == 0) {
                ++successes;
                EXPECT_EQ(featureLines(path).size(), 1500u);
                writeGrid(path, 3, 1.0);  // the previous output again, for the next limit
                EXPECT_EQ(outputBytes(path).size(), previous.size());
            } else {
                ++failures;
                EXPECT_EQ(result.status, 1);
                const bool knownLine =
                    result.out == "Failed to create feature in shapefile.\n" ||
                    result.out == "Spatial index creation failed.\n" ||
                    result.out.rfind("ERROR: unable to write OUTPUT_FILE \"" + path + "\": ", 0) == 0;
                EXPECT_TRUE(knownLine) << result.out;
                EXPECT_EQ(outputBytes(path), previous);
            }
            EXPECT_EQ(testsupport::scratchFilesBeside(path), std::vector<std::string>{});
        }
        EXPECT_GT(failures, 0);
        EXPECT_GT(successes, 0);
    }
}

// A GeoPackage written through GDAL (here without the index, as a tile's part) that a
// file-size limit stops, at its creation or among its features: the driver's line, and on
// standard error the file and the library's reason.
TEST(VectorOutput, GeoPackageStoppedByASizeLimitNamesTheFile)
{
    GDALAllRegister();
    const std::vector<Building> buildings = gridBuildings(20000);
    for (const rlim_t limit : {rlim_t{1024}, rlim_t{100000}}) {
        SCOPED_TRACE(limit);
        TempDir dir;
        const std::string path = dir.file("part.gpkg");
        const ChildResult result = runInChild([&]() {
            const struct rlimit size = {limit, limit};
            std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
            setrlimit(RLIMIT_FSIZE, &size);
            VectorOutputClass output(path, "buildings", "HEIGHT", nullptr, false);
            writeBuildings(output, buildings);
            output.close();
            std::cout << "not reached\n";
        });
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Failed to create feature in shapefile.\n");
        const std::string named = "bldprep: unable to write OUTPUT_FILE \"" + path + "\": ";
        const size_t at = result.err.find(named);
        ASSERT_NE(at, std::string::npos) << result.err;
        EXPECT_NE(result.err[at + named.size()], '\n') << "no reason: " << result.err;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
    }
}

// A run killed while it writes leaves the previous output as it was; the next run that writes
// the same path removes the killed run's private files.
TEST(VectorOutput, KilledRunLeavesThePreviousOutput)
{
    GDALAllRegister();
    for (const char* name : kFormatFiles) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string path = dir.file(name);
        writeGrid(path, 3, 1.0);
        const std::string previous = outputBytes(path);
        for (int killAt : {0, 1, 700}) {
            SCOPED_TRACE(killAt);
            const ChildResult result = runInChild([&]() {
                VectorOutputClass output(path, "buildings", "HEIGHT", nullptr);
                int written = 0;
                for (const Building& b : gridBuildings(1000)) {
                    if (written++ == killAt) {
                        ::raise(SIGKILL);
                    }
                    output.writeBuilding(b.geometry.get(), 2.0);
                }
            });
            EXPECT_EQ(result.status, 128 + SIGKILL);
            EXPECT_EQ(outputBytes(path), previous);
            EXPECT_FALSE(testsupport::scratchFilesBeside(path).empty());
        }
        writeGrid(path, 5, 3.0);
        EXPECT_EQ(featureLines(path).size(), 5u);
        EXPECT_EQ(testsupport::scratchFilesBeside(path), std::vector<std::string>{});
    }
}

// A FlatGeobuf that receives no feature is one that GDAL opens, with none; a later run
// replaces it, as it replaces the empty file that earlier versions wrote.
TEST(VectorOutput, FlatGeobufWithoutFeatures)
{
    GDALAllRegister();
    TempDir dir;
    const std::string path = dir.file("none.fgb");
    OGRSpatialReference utm;
    utm.importFromEPSG(32631);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        VectorOutputClass output(path, "", "HEIGHT", &utm);
        output.close();
        testsupport::expectOutputLayer(path, "FlatGeobuf", "none", "HEIGHT", 32631);
        EXPECT_EQ(openVector(path)->GetLayer(0)->GetFeatureCount(), 0);
        // Nothing beside it: neither a private file nor the driver's "none_temp.fgb".
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
    testsupport::writeFile(path, "");
    writeGrid(path, 2, 1.0);
    EXPECT_EQ(featureLines(path).size(), 2u);
    EXPECT_EQ(openVector(path)->GetLayer(0)->GetFeatureCount(FALSE), 2);  // the header's count
}

// Outputs larger than the tool's GDAL block cache (16 MB) in every format.
TEST(VectorOutput, OutputsLargerThanTheBlockCache)
{
    GDALAllRegister();
    TempDir dir;
    for (const char* name : kFormatFiles) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        constexpr int count = 130000;
        {
            VectorOutputClass output(path, "buildings", "HEIGHT", nullptr);
            for (int i = 0; i < count; ++i) {
                const GeometryPtr polygon(
                    testsupport::squarePolygon(500000.0 + (i % 400) * 10.0, 4000000.0 + (i / 400) * 10.0, 5.0));
                output.writeBuilding(polygon.get(), i);
            }
            output.close();
        }
        std::uintmax_t bytes = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (entry.path().stem() == "out" && entry.path().extension() == std::filesystem::path(name).extension()) {
                bytes += entry.file_size();
            }
        }
        EXPECT_GT(bytes, 16u * 1024 * 1024);
        GDALDatasetUniquePtr ds = openVector(path);
        ASSERT_TRUE(ds);
        EXPECT_EQ(ds->GetLayer(0)->GetFeatureCount(), count);
        if (std::string(name) == "out.fgb") {
            // What readers take for the count: the header's, rewritten once the features are in.
            EXPECT_EQ(ds->GetLayer(0)->GetFeatureCount(FALSE), count);
        }
        EXPECT_EQ(testsupport::scratchFilesBeside(path), std::vector<std::string>{});
    }
}
