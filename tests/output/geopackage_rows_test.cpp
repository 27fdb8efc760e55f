// Tests of how the geopackage_rows unit reads a GeoPackage's feature tables and extents: a
// layer as GDAL writes it, the same file attached under another name, a table named in
// another case, and the tables that lack an FID, an extent or a row of their own.
#include "output/geopackage_rows.h"

#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Sqlite;

namespace {

// A GeoPackage of one layer "Buildings" written by GDAL, two squares with their heights.
std::string writeBuildings(const testsupport::TempDir& dir)
{
    const std::string path = dir.path() + "/buildings.gpkg";
    testsupport::VectorFixture fixture;
    fixture.driver = "GPKG";
    fixture.layerName = "Buildings";
    // Each square is given by its lower left corner and side: the first spans x 10 to 15 and y 20
    // to 25, the second x 40 to 42 and y 25 to 27. Together they span x 10 to 42 and y 20 to 27,
    // the extent expected of the layer below.
    fixture.features = {{testsupport::squareWkt(10, 20, 5), 3.0}, {testsupport::squareWkt(40, 25, 2), 7.5}};
    testsupport::writeVector(path, fixture);
    return path;
}

// The names are compared in the case the file stores, so this also checks that a table asked for
// as "bUILDINGS" is reported as "Buildings".
void expectBuildingsTable(const GeoPackageFeatureTable& table)
{
    EXPECT_EQ(table.name, "Buildings");
    EXPECT_EQ(table.geometryColumn, "geom");
    EXPECT_EQ(table.srsId, 32631);
    EXPECT_EQ(table.fidColumn, "fid");
    EXPECT_EQ(table.otherColumns, std::vector<std::string>{"HEIGHT"});
}

// Bounds come as both x, then both y, whereas gpkg_contents below lists min_x, min_y, max_x,
// max_y. Exact comparison holds because the tests use small whole numbers, which a double stores
// without rounding.
void expectExtent(const OGREnvelope& extent, double minX, double maxX, double minY, double maxY)
{
    EXPECT_EQ(extent.MinX, minX);
    EXPECT_EQ(extent.MaxX, maxX);
    EXPECT_EQ(extent.MinY, minY);
    EXPECT_EQ(extent.MaxY, maxY);
}

}  // namespace

TEST(GeoPackageFeatureTables, ReadsTheLayerOfTheFileOrOfAnAttachedOneByName)
{
    testsupport::TempDir dir;
    const std::string path = writeBuildings(dir);
    // SQLITE_OPEN_URI must be set on this connection for the ATTACH below to read its name as a
    // URI too, and so to honour mode=ro.
    Database db =
        openDatabase(fileUri(dir.path() + "/other.gpkg"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
    // The connection's own file holds no GeoPackage: only the attached one answers.
    execute(db.get(), "ATTACH DATABASE " + literal(fileUri(path, "mode=ro")) + " AS \"a part\"");
    // Without the GeoPackage's own tables the call throws; a name that matches no feature table
    // gives an empty list instead, as the cases below show.
    EXPECT_THROW(geoPackageFeatureTables(db.get(), "main"), SqliteError);

    // An empty name asks for all feature tables, case is ignored, and a mere prefix does not
    // match. gpkg_contents is a table of the file but not a feature table, so it is not found
    // either.
    const struct {
        std::string table;
        size_t found;
    } cases[] = {{"", 1}, {"Buildings", 1}, {"bUILDINGS", 1}, {"Building", 0}, {"gpkg_contents", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        const std::vector<GeoPackageFeatureTable> tables = geoPackageFeatureTables(db.get(), "a part", c.table);
        // Stops here on a wrong count, since front() on an empty vector is undefined.
        ASSERT_EQ(tables.size(), c.found);
        if (c.found == 1) {
            expectBuildingsTable(tables.front());
        }
    }

    OGREnvelope extent;
    ASSERT_TRUE(geoPackageExtent(db.get(), "a part", "BUILDINGS", extent));
    expectExtent(extent, 10.0, 42.0, 20.0, 27.0);
    EXPECT_FALSE(geoPackageExtent(db.get(), "a part", "Building", extent));
    closeDatabase(db);

    // The same layer read through the file's own connection, with the table name left out.
    db = openDatabase(path, SQLITE_OPEN_READONLY);
    const std::vector<GeoPackageFeatureTable> own = geoPackageFeatureTables(db.get(), "main");
    ASSERT_EQ(own.size(), 1U);
    expectBuildingsTable(own.front());
    closeDatabase(db);
}

TEST(GeoPackageFeatureTables, ListsEveryTableInOrderWithWhatItLacks)
{
    testsupport::TempDir dir;
    Database db = openDatabase(dir.path() + "/tables.gpkg", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The tables are registered in an order that is not alphabetical, so sorting by name would
    // fail the checks below. The third name holds double quotes, which must be doubled wherever it
    // is quoted in SQL, and it has no row in gpkg_contents, yet must still be listed.
    execute(db.get(),
            "CREATE TABLE gpkg_geometry_columns (table_name TEXT, column_name TEXT, srs_id INTEGER);"
            "CREATE TABLE gpkg_contents (table_name TEXT, min_x REAL, min_y REAL, max_x REAL, max_y REAL);"
            "CREATE TABLE roofs (id INTEGER PRIMARY KEY, shape BLOB, height REAL, name TEXT);"
            "CREATE TABLE loose (shape BLOB, height REAL);"
            "CREATE TABLE \"odd \"\"name\"\"\" (fid INTEGER PRIMARY KEY, g BLOB);"
            "INSERT INTO gpkg_geometry_columns VALUES ('roofs', 'shape', 4326), ('loose', 'shape', 0),"
            " ('odd \"name\"', 'g', -1);"
            "INSERT INTO gpkg_contents VALUES ('roofs', NULL, NULL, NULL, NULL), ('loose', 1, 2, 3, 4)");

    const std::vector<GeoPackageFeatureTable> tables = geoPackageFeatureTables(db.get(), "main");
    ASSERT_EQ(tables.size(), 3U);
    EXPECT_EQ(tables[0].name, "roofs");
    EXPECT_EQ(tables[0].srsId, 4326);
    // The FID column is found as the primary key, whatever its name; "loose" declares none and
    // gets an empty string. Neither the FID nor the geometry column is repeated in otherColumns.
    EXPECT_EQ(tables[0].fidColumn, "id");
    EXPECT_EQ(tables[0].otherColumns, (std::vector<std::string>{"height", "name"}));
    EXPECT_EQ(tables[1].name, "loose");
    EXPECT_EQ(tables[1].fidColumn, "");
    EXPECT_EQ(tables[1].otherColumns, std::vector<std::string>{"height"});
    EXPECT_EQ(tables[2].name, "odd \"name\"");
    EXPECT_EQ(tables[2].srsId, -1);
    EXPECT_EQ(tables[2].fidColumn, "fid");
    EXPECT_TRUE(tables[2].otherColumns.empty());

    // An extent of NULLs, as a layer without features has, is none; neither is a missing row.
    OGREnvelope extent;
    EXPECT_FALSE(geoPackageExtent(db.get(), "main", "roofs", extent));
    EXPECT_FALSE(geoPackageExtent(db.get(), "main", "odd \"name\"", extent));
    ASSERT_TRUE(geoPackageExtent(db.get(), "main", "LOOSE", extent));
    expectExtent(extent, 1.0, 3.0, 2.0, 4.0);
    closeDatabase(db);
}

TEST(RowsEndAtFid, TheLargestFidAndWithCountingTheRowsToo)
{
    testsupport::TempDir dir;
    Database db = openDatabase(dir.path() + "/rows.gpkg", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // "in order" gets the ids 1, 2, 3 from SQLite. "gaps" and "below" also hold three rows each,
    // but their largest FIDs are 5 and 2, so only counting tells them from an unbroken run.
    execute(db.get(),
            "CREATE TABLE empty (fid INTEGER PRIMARY KEY, g BLOB);"
            "CREATE TABLE \"in order\" (id INTEGER PRIMARY KEY, g BLOB);"
            "INSERT INTO \"in order\" (g) VALUES (NULL), (NULL), (NULL);"
            "CREATE TABLE gaps (fid INTEGER PRIMARY KEY, g BLOB);"
            "INSERT INTO gaps (fid) VALUES (1), (2), (5);"
            "CREATE TABLE below (fid INTEGER PRIMARY KEY, g BLOB);"
            "INSERT INTO below (fid) VALUES (-4), (0), (2)");
    // An empty table ends at 0. "gaps" up to 3 has the right number of rows but a larger FID, 5,
    // so it fails even with counting; "below" up to 2 has the right largest FID but three rows
    // instead of two.
    const struct {
        const char* table;
        const char* fid;
        long long last;
        bool ends;         // the largest FID alone
        bool endsCounted;  // and as many rows
    } cases[] = {
        {"empty", "fid", 0, true, true},     {"empty", "fid", 1, false, false}, {"in order", "id", 3, true, true},
        {"in order", "id", 2, false, false}, {"gaps", "fid", 5, true, false},   {"gaps", "fid", 3, false, false},
        {"below", "fid", 2, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.table << " up to " << c.last);
        EXPECT_EQ(rowsEndAtFid(db.get(), c.table, c.fid, c.last), c.ends);
        EXPECT_EQ(rowsEndAtFid(db.get(), c.table, c.fid, c.last, true), c.endsCounted);
    }
    // A table that is not there is SQLite's error, not a mismatch.
    EXPECT_THROW(rowsEndAtFid(db.get(), "missing", "fid", 0), SqliteError);
    closeDatabase(db);
}
