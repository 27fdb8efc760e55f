// The merge of a tiled combine3D2D: the layer it writes, the summed counters, and what it
// refuses (a part missing, incomplete or of another run) before anything is at OUTPUT_FILE.
#include <gtest/gtest.h>

#include "output/sqlite_database.h"
#include "template/parameter_template.h"
#include "testlib/test_support.h"
#include "tiles/tile_grid.h"
#include "tiles/tile_merge.h"
#include "tiles/tile_run.h"
#include "tiles/tile_share.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using testsupport::captureStdout;
using testsupport::readFile;
using testsupport::squareWkt;
using testsupport::TempDir;
using testsupport::VectorFixture;
using testsupport::writeFile;
using testsupport::writeVector;

namespace {

namespace fs = std::filesystem;

// Three 3D buildings and four 2D ones (two under 3D buildings) over [0, 100] x [0, 100].
ParameterTemplateClass smallRun(const TempDir& dir, const std::string& output)
{
    // The 2D squares at (2, 2) and (62, 12) lie within the 3D ones at (0, 0) and (60, 10), so each
    // half of a 2x1 grid has one 2D building to discard and one to keep. The empty last argument
    // leaves the layer to be named after the output file.
    return testsupport::combineRunOver(
        dir, {{squareWkt(0, 0, 10), 10}, {squareWkt(90, 90, 10), 20}, {squareWkt(60, 10, 10), 30}},
        {{squareWkt(2, 2, 5), 5}, {squareWkt(20, 50, 5), 6}, {squareWkt(62, 12, 5), 7}, {squareWkt(70, 60, 5), 8}},
        output, "");
}

// Makes every part that mergeCombineTiles needs; the tiles' own lines are captured and dropped, as
// these tests compare only what the merge prints.
void runTiles(const ParameterTemplateClass& params, const Tiling& tiling)
{
    for (int tile = 0; tile < tiling.count(); ++tile) {
        captureStdout([&] { runCombineTile(params, tiling, tile); });
    }
}

// The heights of the layer of `path`, in order, and its name.
std::vector<double> heights(const std::string& path, std::string& layerName)
{
    std::vector<double> out;
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
    // A failed expectation does not leave the function, so the null dataset must be caught below
    // before its layer is used.
    EXPECT_TRUE(ds) << path;
    if (!ds) {
        return out;
    }
    OGRLayer* layer = ds->GetLayer(0);
    layerName = layer->GetName();
    for (auto& feature : *layer) {
        // The height is read by position, as the first attribute field, so the check does not
        // depend on the field's name.
        out.push_back(feature->GetFieldAsDouble(0));
    }
    return out;
}

}  // namespace

TEST(TileMerge, LayerNameOfTheMergedOutput)
{
    struct Row {
        std::string outputFile;
        std::string outputLayer;
        std::string layer;
    };
    // A set OUTPUT_LAYER wins for every format. Otherwise the name is the file's without its
    // folder and last extension only, so many.dots.fgb gives many.dots, while a shapefile gives an
    // empty name.
    const std::vector<Row> rows = {
        {"/d/out.gpkg", "combined", "combined"}, {"/d/out.gpkg", "", "out"},
        {"/d/many.dots.fgb", "", "many.dots"},   {"/d/out.shp", "", ""},
        {"/d/out.shp", "combined", "combined"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.outputFile + " " + row.outputLayer);
        ParameterTemplateClass params;
        params.OUTPUT_FILE = row.outputFile;
        params.OUTPUT_LAYER = row.outputLayer;
        EXPECT_EQ(mergedLayerName(params), row.layer);
    }
}

TEST(TileMerge, The3DThenThe2DBuildingsTileByTileWithTheSummedCounters)
{
    for (const std::string output : {"out.gpkg", "out.shp"}) {
        SCOPED_TRACE(output);
        TempDir dir;
        const ParameterTemplateClass params = smallRun(dir, output);
        const Tiling tiling{2, 1};
        runTiles(params, tiling);
        // Each tile uses one 2D building and discards one, so the sums are 1 + 1 and 1 + 1.
        EXPECT_EQ(captureStdout([&] { mergeCombineTiles(params, tiling); }),
                  "MERGE OF 2 TILES (2x1)\nNUM 2D POLYGONS USED: 2\nNUM 2D POLYGONS DISCARDED: 2\n");
        std::string layer;
        // The 3D buildings tile by tile (west 10; east 20, 30), then the kept 2D ones (west 6; east 8).
        EXPECT_EQ(heights(params.OUTPUT_FILE, layer), (std::vector<double>{10, 20, 30, 6, 8}));
        // Holds for the shapefile as well, although mergedLayerName gives an empty name there: the
        // layer read back takes its name from the file.
        EXPECT_EQ(layer, "out");
        // A merge that succeeds removes its inputs, both the parts and the folder of shares.
        for (int tile = 0; tile < tiling.count(); ++tile) {
            EXPECT_FALSE(fs::exists(tilePartPath(params.OUTPUT_FILE, tiling, tile)));
        }
        EXPECT_FALSE(fs::exists(tileShareFolder(params.OUTPUT_FILE, tiling)));
    }
}

// Each row spoils the part of tile 1 in one way, expects the merge to refuse it, and then restores
// the good bytes, so the rows do not depend on one another.
TEST(TileMerge, APartMissingIncompleteOrOfAnotherRunStopsTheMergeBeforeAnyOutput)
{
    TempDir dir;
    const ParameterTemplateClass params = smallRun(dir, "out.gpkg");
    const Tiling tiling{2, 1};
    runTiles(params, tiling);
    const std::string part = tilePartPath(params.OUTPUT_FILE, tiling, 1);
    // Kept in memory because the rows delete, overwrite or alter the file in place.
    const std::string whole = readFile(part);
    const std::string named = "ERROR: the part " + part + " of tile 1";
    // Asked of the part itself, since the name is needed both in the SQL that drops the column and
    // in the error text.
    const std::string table = testsupport::sqliteRows(part, "SELECT table_name FROM gpkg_geometry_columns")[0][0];
    // Changes the part's tables through SQLite, its record kept.
    const auto alter = [&](const std::string& sql) {
        // The connection is closed again before the merge opens the same file, so the change is
        // complete on disk and no lock is left.
        Sqlite::Database db = Sqlite::openDatabase(part, SQLITE_OPEN_READWRITE);
        Sqlite::execute(db.get(), sql);
        Sqlite::closeDatabase(db);
    };
    struct Row {
        const char* name;
        std::function<void()> spoil;
        std::string error;
    };
    // The error texts are built here, but the spoiling functions run only in the loop, once per
    // row. Texts that end in an open bracket are prefixes: the reason that follows is not
    // compared.
    const std::vector<Row> rows = {
        {"missing", [&] { fs::remove(part); }, named + " is missing; run bldprep-batch --tiles 2x1 --tile 1 first"},
        {"not a database", [&] { writeFile(part, "no part at all\n"); }, named + " is incomplete ("},
        {"without its record",
         [&] {
             // A valid GeoPackage with a fitting building takes the part's place, so only the
             // absent record can make the merge refuse it.
             fs::remove(part);
             VectorFixture bare;
             bare.driver = "GPKG";
             bare.features = {{squareWkt(60, 10, 10), 30}};
             writeVector(part, bare);
         },
         named + " is incomplete ("},
        {"without a feature table", [&] { alter("DELETE FROM gpkg_geometry_columns"); },
         named + " is incomplete (no feature table); run its tile again"},
        {"with a second feature table",
         [&] {
             // The second entry copies the first one's geometry columns under a new table name, so
             // the part now lists two feature tables.
             alter(
                 "CREATE TABLE second (fid INTEGER PRIMARY KEY, geom BLOB, h REAL); INSERT INTO "
                 "gpkg_geometry_columns SELECT 'second', column_name, geometry_type_name, srs_id, z, m FROM "
                 "gpkg_geometry_columns");
         },
         named + " is incomplete (more than one feature table); run its tile again"},
        {"without its height column", [&] { alter("ALTER TABLE \"" + table + "\" DROP COLUMN HEIGHT"); },
         named + " is incomplete (the feature table " + table + " lacks its FID or height column); run its tile again"},
        {"another tile's",
         [&] {
             // Tile 0's part is whole and readable, so it is only its record that tells it apart
             // from the part of tile 1.
             fs::copy_file(tilePartPath(params.OUTPUT_FILE, tiling, 0), part, fs::copy_options::overwrite_existing);
         },
         named + " is not that tile's part of this run (its sources, parameters or tile differ); run its tile again"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.spoil();
        // Stays empty when the merge throws nothing, which then fails the comparison, as no row
        // expects an empty text.
        std::string error;
        try {
            captureStdout([&] { mergeCombineTiles(params, tiling); });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error.substr(0, row.error.size()), row.error) << error;
        EXPECT_FALSE(fs::exists(params.OUTPUT_FILE));
        // The other part stays for the merge that is run again.
        EXPECT_TRUE(fs::exists(tilePartPath(params.OUTPUT_FILE, tiling, 0)));
        // After the row that deleted the part there is nothing to remove, which fs::remove reports
        // by its result and not by throwing.
        fs::remove(part);
        writeFile(part, whole);
    }
    // With the part restored the merge succeeds, which shows that the refusals before it left the
    // rest of the run usable.
    captureStdout([&] { mergeCombineTiles(params, tiling); });
    EXPECT_TRUE(fs::exists(params.OUTPUT_FILE));
}

TEST(TileMerge, ARecordCannotBeAddedToWhatIsNoDatabase)
{
    TempDir dir;
    const std::string path = dir.file("part.gpkg");
    writeFile(path, "not a database\n");
    TilePartRecord record;
    record.key = "k";
    std::string reason;
    // A refusal comes back as false with a reason, not as an exception, and the file keeps its
    // bytes.
    EXPECT_FALSE(writeTilePartRecord(path, record, reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(readFile(path), "not a database\n");
    // A path without a file is refused too; the reason is not checked here, as it could still hold
    // the text of the call before.
    EXPECT_FALSE(writeTilePartRecord(dir.file("absent.gpkg"), record, reason));
}
