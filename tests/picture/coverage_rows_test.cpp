// Tests of the coverage_rows unit: cells that arrive in any order become image rows written
// in order, each once all its pixels are in; the two rules of the cells; the cell size.
#include "picture/coverage_rows.h"

#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using testsupport::readFile;
using testsupport::TempDir;

TEST(CellSize, FromTheQuotient)
{
    struct Row {
        double quotient;
        int cellSize;
    };
    const std::vector<Row> rows = {
        {3.0, 3},  {3.0 + 1e-9, 3}, {3.1, 4},
        {0.5, 1},  {1.0, 1},        {0.0, 1},
        {-4.0, 1}, {1e300, 1},      {2147483647.0, 2147483647},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(cellSizeFor(r.quotient), r.cellSize) << r.quotient;
    }
    EXPECT_EQ(cellSizeFor(std::numeric_limits<double>::quiet_NaN()), 1);
    EXPECT_EQ(cellSizeFor(std::numeric_limits<double>::infinity()), 1);
}

TEST(CoverageRows, RowsWrittenInOrderOnceComplete)
{
    // W = 10, H = 7, s = 4: cells over columns 0-3, 4-7, 8-9 and rows 0-3, 4-6.
    TempDir dir;
    CoverageImageClass image;
    CoverageRowsClass rows(image, 10, 7, 4, CoverageRowsClass::THREE_STATE);
    ASSERT_EQ(rows.numCells(), 3);
    ASSERT_EQ(rows.numRows(), 2);
    image.open(dir.file("c.ppm"), rows.numCells(), rows.numRows());
    const uint8_t lower[3] = {SEEN_ON, SEEN_OFF | SEEN_ON, SEEN_OFF};
    // The lower image row comes first and whole: it waits for the upper one.
    rows.merge(1, 0, lower, 3);
    rows.addPixels(1, 30);
    rows.flush();
    EXPECT_FALSE(rows.complete());
    // The upper one in two halves of its pixels; the cells of a half are ORed in.
    const uint8_t left[2] = {SEEN_OFF, SEEN_ON};
    const uint8_t right[2] = {SEEN_ON, SEEN_ON};
    rows.merge(0, 0, left, 2);
    rows.addPixels(0, 20);
    rows.flush();
    EXPECT_FALSE(rows.complete());
    rows.merge(0, 1, right, 2);
    rows.addPixels(0, 20);
    rows.flush();
    EXPECT_TRUE(rows.complete());
    image.close();
    image.putInPlace();
    EXPECT_EQ(readFile(dir.file("c.ppm")),
              "P3\n3 2 255\n  0   0   0   0 255   0   0 255   0\n"
              "  0 255   0   0 255 255   0   0   0\n");
}

TEST(CoverageRows, AnyOnRule)
{
    TempDir dir;
    CoverageImageClass image;
    CoverageRowsClass rows(image, 3, 1, 1, CoverageRowsClass::ANY_ON);
    image.open(dir.file("c.ppm"), rows.numCells(), rows.numRows());
    const uint8_t seen[3] = {SEEN_OFF, SEEN_ON, SEEN_OFF | SEEN_ON};
    rows.merge(0, 0, seen, 3);
    rows.addPixels(0, 3);
    rows.flush();
    image.close();
    image.putInPlace();
    EXPECT_EQ(readFile(dir.file("c.ppm")), "P3\n3 1 255\n255 255 255 255   0   0 255   0   0\n");
}

TEST(CoverageRows, RefusesWhatNoImageRowHolds)
{
    TempDir dir;
    CoverageImageClass image;
    CoverageRowsClass rows(image, 4, 4, 2, CoverageRowsClass::THREE_STATE);
    image.open(dir.file("c.ppm"), rows.numCells(), rows.numRows());
    const uint8_t seen[3] = {SEEN_ON, SEEN_ON, SEEN_ON};
    EXPECT_THROW(rows.merge(2, 0, seen, 1), std::logic_error);  // no such image row
    EXPECT_THROW(rows.merge(0, 1, seen, 2), std::logic_error);  // past the last cell
    EXPECT_THROW(rows.addPixels(0, 9), std::logic_error);       // the row has 8 pixels
    rows.merge(0, 0, seen, 2);
    rows.addPixels(0, 8);
    rows.flush();
    EXPECT_THROW(rows.merge(0, 0, seen, 2), std::logic_error);  // written already
}
