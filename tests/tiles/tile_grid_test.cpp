// The tile grid: which tile owns a building's envelope, at the borders, at the edges and
// outside, and the names of the tiles' files.
#include <gtest/gtest.h>

#include "testlib/test_support.h"
#include "tiles/tile_grid.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using testsupport::envelope;

// Checks how a building's envelope is mapped to one tile number and how a tiling's text and file
// names are formed. The grid cases build a grid over known bounds and compare ownerOf with a
// number worked out by hand, counting columns first and then rows from the south-west. The last
// case needs no grid: it parses a tiling and passes it to the naming functions.
TEST(TileGrid, OwnerIsTheCellOfTheEnvelopesCentre)
{
    // 4 columns of 25 from x = 0 to 100, 2 rows of 50 from y = 0 to 100.
    const TileGridClass grid({4, 2}, envelope(0, 100, 0, 100));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An inverted infinite envelope has no centre: inf + -inf is NaN, so this row too must end in
    // tile 0.
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* name;
        OGREnvelope building;
        int owner;
    };
    // The number is row * 4 + column: the envelope 60 to 100 both ways has its centre at (80, 80),
    // column 3 and row 1, hence 7.
    const std::vector<Row> rows = {
        {"inside the first cell", envelope(1, 3, 1, 3), 0},
        {"centre on a column border: the cell east of it", envelope(20, 30, 1, 3), 1},
        {"centre on a row border: the cell north of it", envelope(1, 3, 40, 60), 4},
        {"centre just before a border", envelope(20, 29.999999, 1, 3), 0},
        {"centre on the east edge: the last column", envelope(99, 101, 1, 3), 3},
        {"centre on the north-east corner", envelope(99, 101, 99, 101), 7},
        {"reaching far, centred in the last cell", envelope(60, 100, 60, 100), 7},
        {"east of the grid: the nearest cell", envelope(500, 600, 10, 20), 3},
        {"south-west of the grid", envelope(-50, -40, -50, -40), 0},
        {"no centre at all", envelope(nan, nan, 1, 3), 0},
        {"an empty geometry's envelope", envelope(inf, -inf, inf, -inf), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(grid.ownerOf(row.building), row.owner);
    }
}

TEST(TileGrid, EveryCentreHasOneCellEvenWhereTheDivisionRounds)
{
    // Borders at multiples of 0.1, which floating point cannot hold exactly.
    const TileGridClass grid({10, 1}, envelope(0, 1, 0, 1));
    for (int i = 0; i <= 10; ++i) {
        const double border = 1.0 * i / 10;
        SCOPED_TRACE(i);
        EXPECT_EQ(grid.ownerOf(envelope(border, border, 0, 0)), std::min(i, 9));
        // One step below a border belongs to the cell before it: just under 0.3 gives 2. Just
        // under 0 is outside and stays in 0, and just under 1 gives 9.
        EXPECT_EQ(grid.ownerOf(envelope(std::nextafter(border, -1.0), std::nextafter(border, -1.0), 0, 0)),
                  std::max(0, std::min(i, 10) - 1));
    }
    // A grid without width puts everything in its first column.
    const TileGridClass flat({3, 3}, envelope(5, 5, 0, 30));
    // Rows still count: y = 25 of 30 is row 2, so 2 * 3 + 0 = 6.
    EXPECT_EQ(flat.ownerOf(envelope(5, 5, 25, 25)), 6);
}

TEST(TileGrid, ParsesCxRAndNamesTheFiles)
{
    Tiling tiling;
    std::string error;
    ASSERT_TRUE(parseTiling("8x4", tiling, error));
    EXPECT_EQ(tiling.columns, 8);
    EXPECT_EQ(tiling.rows, 4);
    EXPECT_EQ(tiling.count(), 32);
    EXPECT_EQ(tilePartPath("out/b.gpkg", tiling, 5), "out/b.gpkg.tile-5-of-8x4.gpkg");
    EXPECT_EQ(tileShareFolder("out/b.shp", tiling), "out/b.shp.tiles-8x4.split");
    EXPECT_EQ(tileLockPath("out/b.shp", tiling), "out/b.shp.tiles-8x4.lock");
    EXPECT_EQ(tileLogPath("t/run.templ", tiling, 31), "t/run.templ.tile-31-of-8x4.log");
    // Signs, blanks, exponents, a capital X and zero counts are all refused.
    for (const char* bad : {"", "x", "8x", "x4", "8x4x2", "0x1", "1x0", "-1x2", "8X4", "1e1x2", " 8x4"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseTiling(bad, tiling, error));
    }
}
