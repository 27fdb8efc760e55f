// Coverage rows: cells gathered out of order, image rows written in order once complete.
#include "picture/coverage_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

// Turns the bits that tasks gather per cell into palette indexes and hands finished image rows on
// in order. A TaskCells is sized by cover, filled through rowOf and folded in by mergeInto, while
// addPixels separately counts the pixels that have arrived. flush writes from nextRow onward and
// stops at the first row that is absent or short of pixels. A row's cells must be merged before a
// flush finds its count full, because a written row is dropped and later calls for it throw. No
// lock is taken here, so calls on one CoverageRowsClass must not overlap.
int cellSizeFor(double quotient)
{
    // Absorbs rounding noise in the quotient: 3.000000001 gives 3, while 3.1 gives 4.
    const double size = std::ceil(quotient - 1e-8);
    if (!std::isfinite(size) || size < 1.0 || size > static_cast<double>(std::numeric_limits<int>::max())) {
        return 1;
    }
    return static_cast<int>(size);
}

CoverageRowsClass::CoverageRowsClass(CoverageImageClass& img, int w, int h, int s, Rule r)
    : image(img),
      width(std::max(w, 0)),
      height(std::max(h, 0)),
      cellSize(std::max(s, 1)),
      rule(r),
      columns(width > 0 ? (width - 1) / cellSize + 1 : 0),
      rows(height > 0 ? (height - 1) / cellSize + 1 : 0),
      values(static_cast<size_t>(columns))
{
}

long long CoverageRowsClass::pixelsOfRow(int imageRow) const
{
    // The last image row may cover fewer pixel rows: with height 10, cell size 4 and width 5, row
    // 2 starts at pixel row 8 and holds 2 * 5 = 10 pixels.
    const int firstPixelRow = imageRow * cellSize;
    return static_cast<long long>(width) * (std::min(height, firstPixelRow + cellSize) - firstPixelRow);
}

CoverageRowsClass::PendingRow& CoverageRowsClass::pending(int imageRow)
{
    if (imageRow < nextRow || imageRow >= rows) {
        throw std::logic_error("CoverageRowsClass: image row " + std::to_string(imageRow) +
                               " is outside the rows still to be written");
    }
    PendingRow& row = pendingRows[imageRow];
    // Whichever of merge and addPixels reaches a row first creates it, so its cells are sized
    // here.
    if (row.seen.empty()) {
        row.seen.assign(static_cast<size_t>(columns), 0);
    }
    return row;
}

void CoverageRowsClass::merge(int imageRow, int firstCell, const uint8_t* seen, int count)
{
    if (firstCell < 0 || count < 0 || firstCell + count > columns) {
        throw std::logic_error("CoverageRowsClass: cells outside the image row");
    }
    PendingRow& row = pending(imageRow);
    for (int k = 0; k < count; ++k) {
        row.seen[static_cast<size_t>(firstCell + k)] |= seen[k];
    }
}

void CoverageRowsClass::addPixels(int imageRow, long long pixels)
{
    PendingRow& row = pending(imageRow);
    if (pixels < 0 || row.pixels + pixels > pixelsOfRow(imageRow)) {
        throw std::logic_error("CoverageRowsClass: more pixels than image row " + std::to_string(imageRow) + " covers");
    }
    row.pixels += pixels;
}

void CoverageRowsClass::flush()
{
    // The map is sorted and pending refuses rows below nextRow, so a first key other than nextRow
    // means a gap.
    for (auto it = pendingRows.begin(); it != pendingRows.end() && it->first == nextRow;
         it = pendingRows.erase(it), ++nextRow) {
        if (it->second.pixels != pixelsOfRow(nextRow)) {
            return;
        }
        const std::vector<uint8_t>& seen = it->second.seen;
        for (int c = 0; c < columns; ++c) {
            const uint8_t bits = seen[static_cast<size_t>(c)];
            if (rule == THREE_STATE) {
                // Every cell holds at least one pixel, so no cell is left without bits.
                values[static_cast<size_t>(c)] = bits == SEEN_OFF ? 0 : bits == SEEN_ON ? 1 : 2;
            } else {
                values[static_cast<size_t>(c)] = (bits & SEEN_ON) != 0 ? 4 : 3;
            }
        }
        image.writeRow(values.data(), rasterPalette());
    }
}

void TaskCells::cover(int size, int firstPixelRow, int endPixelRow, int first, int count)
{
    cellSize = std::max(size, 1);
    firstCellRow = firstPixelRow / cellSize;
    // Counts partly covered image rows too: size 4 and pixel rows [6, 13) touch image rows 1 to 3,
    // giving 3.
    cellRows = endPixelRow > firstPixelRow ? (endPixelRow - 1) / cellSize - firstCellRow + 1 : 0;
    firstCell = first;
    cells = count;
    seen.assign(static_cast<size_t>(cellRows) * cells, 0);
}

// Tasks may share an image row or cell; merging by OR makes their order irrelevant.
void TaskCells::mergeInto(CoverageRowsClass& image) const
{
    for (int cr = 0; cr < cellRows; ++cr) {
        image.merge(firstCellRow + cr, firstCell, seen.data() + static_cast<size_t>(cr) * cells, cells);
    }
}
