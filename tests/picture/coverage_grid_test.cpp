// Tests of the coverage grid: extent, layout and its refusals, marking with clamping, and
// the image rows from the northern edge down.
#include "picture/coverage_grid.h"

#include "support/GdalHelpers.h"
#include "testlib/test_support.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using testsupport::envelope;
using testsupport::TempDir;

namespace {

// The grid as text, northern row first: '#' for a covered cell, '.' for an uncovered one.
std::vector<std::string> picture(const CoverageGridClass& grid)
{
    std::vector<std::string> lines;
    // Row 0 is the southernmost, so counting down puts the north at index 0 and the expected
    // strings read like a map.
    for (int iy = grid.getRows() - 1; iy >= 0; --iy) {
        std::string line;
        for (int ix = 0; ix < grid.getColumns(); ++ix) {
            line += grid.isMarked(ix, iy) ? '#' : '.';
        }
        lines.push_back(line);
    }
    return lines;
}

// Only the constructor runs here, so a message shows that the refusal comes before any cell is
// marked. The fallback text makes a wrongly accepted grid fail as a readable comparison. An
// exception that is not a runtime_error escapes and fails the calling test.
std::string messageOf(const CoverageExtent& extent, double res)
{
    try {
        CoverageGridClass grid(extent, res);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

// Ordered comparisons with NaN are false, so a range check that asks only whether a value is too
// small or too large would let it through.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

}  // namespace

// The origin is floor(min / res) and the size is ceil(max / res) minus the origin, worked out for
// each axis. For -1.3 .. -0.2 at 0.5 the quotients are -2.6 and -0.4, which gives origin -3, end 0
// and 3 columns. A maximum on a boundary adds no cell: 1.0 / 0.5 is exactly 2, so the columns are
// 0 and 1.
TEST(CoverageGridLayout, OriginAndSizeFromFloorAndCeil)
{
    struct Row {
        const char* name;
        // The bounds are given as minimum and maximum x, then minimum and maximum y, not as two
        // corner points.
        CoverageExtent extent;
        double res;
        int i0, j0, nx, ny;
    };
    const Row rows[] = {
        {"quarter offsets", {0.25, 1.25, 0.25, 1.25}, 0.5, 0, 0, 3, 3},
        {"maximum on a boundary", {0.25, 1.0, 0.25, 1.0}, 0.5, 0, 0, 2, 2},
        {"negative coordinates", {-1.3, -0.2, -0.7, 0.1}, 0.5, -3, -2, 3, 3},
        {"projected metres", {500000.0, 500250.0, 4649000.5, 4649100.0}, 10.0, 50000, 464900, 25, 10},
        {"degenerate extent inside a cell", {0.3, 0.3, 0.3, 0.3}, 0.5, 0, 0, 1, 1},
        {"default resolution", {2.35, 2.36, 48.85, 48.86}, 0.0001, 23500, 488500, 100, 100},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CoverageGridClass grid(row.extent, row.res);
        EXPECT_EQ(grid.getOriginX(), row.i0);
        EXPECT_EQ(grid.getOriginY(), row.j0);
        EXPECT_EQ(grid.getColumns(), row.nx);
        EXPECT_EQ(grid.getRows(), row.ny);
        for (int iy = 0; iy < grid.getRows(); ++iy) {
            for (int ix = 0; ix < grid.getColumns(); ++ix) {
                // ASSERT stops at the first cell that is wrongly marked; with EXPECT the 100 x 100
                // grid could print ten thousand failures.
                ASSERT_FALSE(grid.isMarked(ix, iy)) << ix << "," << iy;
            }
        }
    }
}

// The refusals fall into four groups: a resolution that is not a positive finite number, an origin
// or size that no 32-bit integer holds, too many cells, and no cell at all. The size is checked
// apart from the origin: -150000 / 0.0001 is -1.5e9 and fits, but the width of 3e9 cells does not.
// In the cap case each side fits, while 100000 x 100000 is 1e10 cells, above 2147483648.
TEST(CoverageGridLayout, RefusesGridsThatCannotBeHeld)
{
    struct Row {
        const char* name;
        CoverageExtent extent;
        double res;
        // Numbers appear with the six significant digits of a default stream, hence 4.649e+06. The
        // double nearest to 1e-320 is subnormal and has few bits left, so it prints as
        // 9.99989e-321; dividing 0.25 by it overflows to infinity.
        std::string expected;
    };
    const CoverageExtent unit = {0.25, 1.25, 0.25, 1.25};
    const std::string badRes = "ERROR: IMAGE_LON_LAT_RES must be a positive number for the coverage grid, not ";
    const std::string range = "ERROR: coverage grid origin or size outside the 32-bit range: extent ";
    const Row rows[] = {
        {"zero resolution", unit, 0.0, badRes + "0"},
        {"negative resolution", unit, -0.5, badRes + "-0.5"},
        {"NaN resolution", unit, NaN, badRes + "nan"},
        {"infinite resolution", unit, Inf, badRes + "inf"},
        {"origin beyond 32 bits (metres at the default resolution)",
         {500000.0, 500100.0, 4649000.0, 4649100.0},
         0.0001,
         range + "500000 .. 500100 by 4.649e+06 .. 4.6491e+06 at IMAGE_LON_LAT_RES 0.0001 (the resolution is in "
                 "the layer's own units)"},
        {"size beyond 32 bits",
         {-150000.0, 150000.0, 0.0, 0.0001},
         0.0001,
         range + "-150000 .. 150000 by 0 .. 0.0001 at IMAGE_LON_LAT_RES 0.0001 (the resolution is in the layer's "
                 "own units)"},
        {"resolution so small that the quotients overflow", unit, 1e-320,
         range + "0.25 .. 1.25 by 0.25 .. 1.25 at IMAGE_LON_LAT_RES 9.99989e-321 (the resolution is in the "
                 "layer's own units)"},
        {"non-finite extent",
         {Inf, -Inf, Inf, -Inf},
         0.5,
         range + "inf .. -inf by inf .. -inf at IMAGE_LON_LAT_RES 0.5 (the resolution is in the layer's own units)"},
        {"NaN extent",
         {NaN, NaN, NaN, NaN},
         0.5,
         range + "nan .. nan by nan .. nan at IMAGE_LON_LAT_RES 0.5 (the resolution is in the layer's own units)"},
        {"more cells than the cap",
         {0.0, 10.0, 0.0, 10.0},
         0.0001,
         "ERROR: coverage grid of 100000 x 100000 cells is too large to be held (at most 2147483648 cells within "
         "the memory at hand); choose a coarser IMAGE_LON_LAT_RES"},
        {"extent of an empty shapefile",
         {0.0, 0.0, 0.0, 0.0},
         0.5,
         "ERROR: coverage grid of 0 x 0 cells: the extent 0 .. 0 by 0 .. 0 covers no cell (the layer may hold no "
         "geometry)"},
        {"zero-width extent on a cell boundary",
         {1.0, 1.0, 0.25, 1.25},
         0.5,
         "ERROR: coverage grid of 0 x 3 cells: the extent 1 .. 1 by 0.25 .. 1.25 covers no cell (the layer may "
         "hold no geometry)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(messageOf(row.extent, row.res), row.expected);
    }
}

// A box marks the cells from floor(min / res) through floor(max / res), both included, less the
// origin and clamped to the grid. At 0.5, the x range 0.6 .. 1.0 gives 1 and 2, so a maximum on a
// boundary reaches the cell that begins there. This differs from the layout, which rounds the
// maximum up and stops before it: an extent ending at 1.0 has columns 0 and 1 only, and the mark
// for column 2 is clamped back to 1.
TEST(CoverageGridMark, BoundingBoxesWithBoundariesAndClamping)
{
    struct Row {
        const char* name;
        CoverageExtent extent;
        double res;
        // Boxes take their bounds in the same order as the extent. The infinite and 1e300 bounds
        // matter because converting a double outside the range of int is undefined in C++.
        std::vector<OGREnvelope> marks;
        std::vector<std::string> expected;  // northern row first
    };
    const CoverageExtent unit = {0.25, 1.25, 0.25, 1.25};
    const Row rows[] = {
        {"envelope 0.25 to 0.75 marks columns and rows 0 and 1",
         unit,
         0.5,
         {envelope(0.25, 0.75, 0.25, 0.75)},
         {"...", "##.", "##."}},
        {"maximum on a cell boundary marks the cell beginning there",
         unit,
         0.5,
         {envelope(0.6, 1.0, 0.6, 0.9)},
         {"...", ".##", "..."}},
        {"maximum equal to the extent's whole-number maximum is clamped",
         {0.25, 1.0, 0.25, 1.0},
         0.5,
         {envelope(0.6, 1.0, 0.6, 1.0)},
         {".#", ".."}},
        {"envelope beyond every side is clamped to the border",
         unit,
         0.5,
         {envelope(-5.0, -4.0, 0.3, 0.4), envelope(7.0, 9.0, 1.2, 1.2), envelope(0.7, 0.7, -9.0, -8.0)},
         {"..#", "...", "##."}},
        {"envelope enclosing the grid marks it all",
         unit,
         0.5,
         {envelope(-Inf, Inf, -1e300, 1e300)},
         {"###", "###", "###"}},
        {"NaN bound marks nothing", unit, 0.5, {envelope(NaN, 1.0, 0.3, 0.4)}, {"...", "...", "..."}},
        {"marks accumulate",
         {0.0, 2.0, 0.0, 1.0},
         0.5,
         {envelope(0.1, 0.2, 0.1, 0.2), envelope(1.6, 1.9, 0.6, 0.9), envelope(0.6, 1.4, 0.1, 0.4)},
         {"...#", "###."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new grid for each row keeps marks from one case out of the next; within a row the
        // marks add up.
        CoverageGridClass grid(row.extent, row.res);
        for (const auto& e : row.marks) {
            grid.markEnvelope(e);
        }
        EXPECT_EQ(picture(grid), row.expected);
    }
}

// The box of the whole multipolygon counts, not the boxes of its parts. The parts lie in cells (0,
// 0) and (2, 1), but their common box 0.1 .. 2.9 by 0.1 .. 1.9 marks all six cells of the two
// southern rows.
TEST(CoverageGridMark, GeometriesByTheirWholeBoundingBox)
{
    CoverageGridClass grid({0.0, 3.0, 0.0, 3.0}, 1.0);
    std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter> far(GdalHelpers::importWkt(
        "MULTIPOLYGON (((0.1 0.1,0.9 0.1,0.9 0.9,0.1 0.1)),((2.1 1.1,2.9 1.1,2.9 1.9,2.1 1.1)))"));
    grid.markGeometry(*far);
    EXPECT_EQ(picture(grid), (std::vector<std::string>{"...", "###", "###"}));

    // An empty geometry has no bounding box; its envelope of zeros must not mark a cell.
    OGRPolygon empty;
    // Two grids are needed to catch a marked zero envelope. Here it would be clamped into the
    // south-west corner; in the grid that starts at zero it would hit cell (0, 0) directly.
    CoverageGridClass offset({5.0, 7.0, 5.0, 7.0}, 1.0);
    offset.markGeometry(empty);
    CoverageGridClass atZero({0.0, 2.0, 0.0, 2.0}, 1.0);
    atZero.markGeometry(empty);
    EXPECT_EQ(picture(offset), (std::vector<std::string>{"..", ".."}));
    EXPECT_EQ(picture(atZero), (std::vector<std::string>{"..", ".."}));
}

// Six significant digits are kept, so large projected coordinates lose their last metres in the
// report: 4649123.7 becomes 4.64912e+06.
TEST(CoverageGridExtent, LinesInTheStreamDefaultFormat)
{
    std::ostringstream out;
    printExtentLines({0.25, 1.25, -48.123456789, 4649123.7}, out);
    EXPECT_EQ(out.str(), "MIN_LON = 0.25\nMAX_LON = 1.25\nMIN_LAT = -48.1235\nMAX_LAT = 4.64912e+06\n");
}

TEST(CoverageGridExtent, ReadFromTheLayerOrRefused)
{
    struct Row {
        const char* name;
        std::vector<testsupport::VectorFeature> features;
        std::string expected;
    };
    const Row rows[] = {
        {"polygons and a multipolygon",
         {{"POLYGON ((1 2,3 2,3 5,1 2))", 1.0},
          {"", 2.0},
          {"MULTIPOLYGON (((-1 0,0 0,0 1,-1 0)),((4 7,5 7,5 8,4 7)))", 3.0}},
         "-1 5 0 8"},
        {"no feature at all",
         {},
         "ERROR: unable to read the extent of layer \"buildings\" (it may hold no geometry); "
         "no coverage grid can be laid out"},
        {"only features without geometry",
         {{"", 1.0}, {"", 2.0}},
         "ERROR: unable to read the extent of layer \"buildings\" (it may hold no geometry); no coverage grid can be "
         "laid out"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        testsupport::VectorFixture fixture;
        fixture.driver = "GeoJSON";
        fixture.epsg = 4326;
        fixture.geometryType = 0;  // wkbUnknown: mixed types
        fixture.features = row.features;
        const std::string path = dir.file("layer.geojson");
        testsupport::writeVector(path, fixture);
        // The dataset owns the layer handed to readLayerExtent, so it has to stay open during the
        // call. The assertion keeps a failed open from being dereferenced.
        GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
        ASSERT_TRUE(ds);
        // The bounds and the error text share one string, so a single comparison covers both
        // outcomes.
        std::string got;
        try {
            const CoverageExtent e = readLayerExtent(ds->GetLayer(0));
            std::ostringstream text;
            text << e.minLon << " " << e.maxLon << " " << e.minLat << " " << e.maxLat;
            got = text.str();
        } catch (const std::runtime_error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, row.expected);
    }
}

TEST(CoverageGridImage, NorthernRowFirstWithWhiteAndRed)
{
    TempDir dir;
    // The y quotients are 0.5 and 3.5, which round to 0 and 4. The unequal sides would expose
    // swapped dimensions in the header, and the marks in opposite corners would expose a flipped
    // image.
    CoverageGridClass grid({0.25, 1.25, 0.25, 1.75}, 0.5);  // 3 columns, 4 rows
    grid.markEnvelope(envelope(0.3, 0.4, 0.3, 0.4));        // south-west corner
    grid.markEnvelope(envelope(1.1, 1.2, 1.6, 1.7));        // north-east corner
    const std::string ppm = dir.file("grid.ppm");
    // The image is opened, then written, then converted; the conversion is what makes the PPM file
    // appear under its own name.
    grid.openImage(ppm);
    grid.writeImage();
    // The PPM file takes its path when it is converted.
    EXPECT_FALSE(testsupport::fileExists(ppm));
    const std::string out = testsupport::captureStdout([&] { grid.convertTo(dir.file("grid.png")); });
    EXPECT_EQ(out, "COMMAND: convert " + ppm + " " + dir.file("grid.png") + "\n");
    // Each component is right-aligned in three characters, so the padding blanks are part of the
    // expected text.
    const std::string W = "255 255 255";
    const std::string R = "255   0   0";
    testsupport::expectSameLines(
        {"P3", "3 4 255", W + " " + W + " " + R, W + " " + W + " " + W, W + " " + W + " " + W, R + " " + W + " " + W},
        testsupport::splitLines(testsupport::readFile(ppm)));
}

TEST(CoverageGridImage, PathDefaultsToTheFixedName)
{
    EXPECT_EQ(coverageImagePath(""), "/tmp/image.ppm");
    EXPECT_EQ(coverageImagePath("out dir/my image.ppm"), "out dir/my image.ppm");
}

TEST(CoverageGridImage, UnopenableImageThrowsError)
{
    TempDir dir;
    CoverageGridClass grid({0.0, 1.0, 0.0, 1.0}, 0.5);
    try {
        // The parent folders are not created, and the error is the bare word, without the path.
        grid.openImage(dir.file("missing/dir/grid.ppm"));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "ERROR");
    }
}
