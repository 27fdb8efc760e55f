// The rows of a coverage image gathered from blocks of pixels that arrive in any order and
// from several threads, each row written to its image as soon as all its pixels are in.
#ifndef BLDPREP_COVERAGE_ROWS_H
#define BLDPREP_COVERAGE_ROWS_H

#include "picture/coverage_image.h"

#include <cstdint>
#include <map>
#include <vector>

// What the pixels of a cell showed, as bits: SEEN_OFF a pixel of flag 0 (replaced, nodata),
// SEEN_ON a pixel of flag 1 (valid, data).
enum : uint8_t { SEEN_OFF = 1, SEEN_ON = 2 };

// Pixels per image cell for a quotient of cell size over pixel size (the quotient less 1e-8,
// taken to its ceiling); never below 1, so that it can always divide and size an array.
int cellSizeFor(double quotient);

class CoverageRowsClass {
public:
    // How a cell's bits become its palette index.
    enum Rule {
        THREE_STATE,  // 0 only flag 0, 1 only flag 1, 2 both (fixRaster, band 1 of mbRasterCvg)
        ANY_ON,       // 4 any flag 1, 3 none (band 2 of mbRasterCvg)
    };

    // An image of the cells of `cellSize` pixels over a raster of `width` x `height`, written
    // row by row to `image`, which is open with numCells() columns and numRows() rows.
    CoverageRowsClass(CoverageImageClass& image, int width, int height, int cellSize, Rule rule);

    int numCells() const { return columns; }
    int numRows() const { return rows; }
    int getCellSize() const { return cellSize; }

    // ORs `seen` into cells [firstCell, firstCell + count) of image row `imageRow`.
    void merge(int imageRow, int firstCell, const uint8_t* seen, int count);
    // Notes that `pixels` more pixels of image row `imageRow` are in.
    void addPixels(int imageRow, long long pixels);
    // Writes, in order, every image row whose pixels are all in.
    void flush();
    // True when every image row has been written.
    bool complete() const { return nextRow == rows; }

private:
    struct PendingRow {
        std::vector<uint8_t> seen;
        long long pixels = 0;
    };
    PendingRow& pending(int imageRow);
    long long pixelsOfRow(int imageRow) const;

    CoverageImageClass& image;
    int width;
    int height;
    int cellSize;
    Rule rule;
    int columns;
    int rows;
    int nextRow = 0;
    std::map<int, PendingRow> pendingRows;
    std::vector<int> values;  // one image row of palette indexes
};

// The cells touched by one task's pixel rows [firstPixelRow, endPixelRow) and cells
// [firstCell, firstCell + cells): gathered apart from the other tasks' and merged into the
// image afterwards, so that no two threads ever write one cell.
struct TaskCells {
    int cellSize = 1;
    int firstCellRow = 0;
    int cellRows = 0;
    int firstCell = 0;
    int cells = 0;
    std::vector<uint8_t> seen;  // cellRows x cells

    void cover(int size, int firstPixelRow, int endPixelRow, int first, int count);
    // The cells of the image row that pixel row `pixelRow` belongs to.
    uint8_t* rowOf(int pixelRow)
    {
        return seen.data() + static_cast<size_t>(pixelRow / cellSize - firstCellRow) * cells;
    }
    void mergeInto(CoverageRowsClass& image) const;
};

#endif
