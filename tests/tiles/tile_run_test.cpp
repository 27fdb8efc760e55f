// A tile's run and the dispatch of a tiled task: the functions that cannot be tiled refused
// before anything is written, the tile's lines, the shares made by the first tile only, and
// the part at its own name.
#include <gtest/gtest.h>

#include "template/parameter_template.h"
#include "testlib/test_support.h"
#include "tiles/run_context.h"
#include "tiles/tile_grid.h"
#include "tiles/tile_run.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

using testsupport::captureStdout;
using testsupport::squareWkt;
using testsupport::TempDir;
using testsupport::VectorFixture;
using testsupport::writeVector;

namespace {

namespace fs = std::filesystem;

// A 3D building in each half of a 2 x 1 grid over [0, 100] x [0, 100], and 2D buildings:
// one under the west 3D building (discarded), one free in each half (used).
ParameterTemplateClass twoHalves(const TempDir& dir)
{
    return testsupport::combineRunOver(dir, {{squareWkt(0, 0, 10), 10}, {squareWkt(90, 90, 10), 20}},
                                       {{squareWkt(2, 2, 5), 5}, {squareWkt(20, 50, 5), 6}, {squareWkt(70, 20, 5), 7}},
                                       "out.gpkg", "combined");
}

// What the task throws ("" when nothing).
std::string taskError(const ParameterTemplateClass& params, const std::string& function, const TileTask& task)
{
    try {
        captureStdout([&] { runTileTask(params, function, task); });
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(TileRun, FunctionsOtherThanCombineAreRefusedBeforeAnythingIsWritten)
{
    TempDir dir;
    const ParameterTemplateClass params = twoHalves(dir);
    const auto listing = [&] {
        std::vector<fs::path> names(fs::directory_iterator(dir.path()), fs::directory_iterator{});
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<fs::path> sources = listing();
    TileTask task;
    task.tiling = Tiling{2, 1};
    task.step = TileStep::Tile;
    task.tile = 0;
    struct Row {
        std::string function;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"", "ERROR: --tiles splits combine3D2D runs only, and this template's FUNCTION is not set"},
        {"fixVector", "ERROR: --tiles splits combine3D2D runs only, and this template's FUNCTION is fixVector"},
        {"COMBINE3D2D", "ERROR: --tiles splits combine3D2D runs only, and this template's FUNCTION is COMBINE3D2D"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.function);
        EXPECT_EQ(taskError(params, row.function, task), row.error);
    }
    // No output height field: refused as the whole run refuses it.
    ParameterTemplateClass unnamed = params;
    unnamed.OUTPUT_HEIGHT_FIELD_NAME.clear();
    EXPECT_NE(taskError(unnamed, "combine3D2D", task), "");
    EXPECT_EQ(listing(), sources);
}

TEST(TileRun, EachTileWritesItsPartAndTheFirstMakesTheShares)
{
    TempDir dir;
    const ParameterTemplateClass params = twoHalves(dir);
    const Tiling tiling{2, 1};
    const std::string folder = tileShareFolder(params.OUTPUT_FILE, tiling);
    EXPECT_EQ(
        captureStdout([&] { runCombineTile(params, tiling, 1); }),
        "TILE 1 OF 2x1\nTILE SHARES WRITTEN: " + folder + "\nNUM 2D POLYGONS USED: 1\nNUM 2D POLYGONS DISCARDED: 0\n");
    EXPECT_TRUE(fs::exists(tilePartPath(params.OUTPUT_FILE, tiling, 1)));
    EXPECT_FALSE(fs::exists(tilePartPath(params.OUTPUT_FILE, tiling, 0)));
    EXPECT_EQ(captureStdout([&] { runCombineTile(params, tiling, 0); }),
              "TILE 0 OF 2x1\nNUM 2D POLYGONS USED: 1\nNUM 2D POLYGONS DISCARDED: 1\n");
    EXPECT_TRUE(fs::exists(tilePartPath(params.OUTPUT_FILE, tiling, 0)));
    EXPECT_TRUE(fs::exists(folder));  // until the merge
    EXPECT_FALSE(fs::exists(params.OUTPUT_FILE));
}
