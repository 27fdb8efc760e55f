// Coverage images: the plain-text PPM writer, the palette texts, the row of image cells
// that condenses raster rows, and the hand-over of the PPM file to the `convert` program.
#ifndef BLDPREP_COVERAGE_IMAGE_H
#define BLDPREP_COVERAGE_IMAGE_H

#include "picture/scratch_image.h"

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// The five palette texts, 11 characters each: red, green, blue right-aligned in three.
extern const char* const PALETTE_BLACK;  // "  0   0   0"
extern const char* const PALETTE_GREEN;  // "  0 255   0"
extern const char* const PALETTE_CYAN;   // "  0 255 255"
extern const char* const PALETTE_WHITE;  // "255 255 255"
extern const char* const PALETTE_RED;    // "255   0   0"

// A list of palette texts; a cell value indexes it.
using PaletteList = std::vector<std::string>;

// The raster functions' palette, in index order: black, green, cyan, white, red.
const PaletteList& rasterPalette();

class CoverageImageClass {
public:
    CoverageImageClass();
    ~CoverageImageClass();  // closes the file if still open, silently

    CoverageImageClass(const CoverageImageClass&) = delete;
    CoverageImageClass& operator=(const CoverageImageClass&) = delete;

    // Starts the PPM file for `path` and writes its header; throws "ERROR" when the file
    // cannot be written. The rows go to a private file beside `path` (see ScratchImageFile)
    // that takes the place of `path` only when it is converted: until then `path` keeps what
    // it held, and a file never converted is removed. A link at `path` is never followed.
    void open(const std::string& path, int columns, int rows);

    // Writes one image row of `columns` cell values, each an index into `palette`, with a
    // single buffered write. Throws std::runtime_error naming the file when the write fails,
    // std::out_of_range for a value outside the palette, std::logic_error for a row too many.
    void writeRow(const int* values, const PaletteList& palette);

    // Closes the file. Throws std::runtime_error naming the file when buffered rows cannot
    // be written out, std::logic_error when fewer rows were written than the header says;
    // the incomplete file is removed either way.
    void close();

    // After close(): holding the lock of the path, puts the PPM file at its path and converts
    // it into `imagePath` with convertImage; the lock is released when the converter has
    // ended. Throws what convertImage throws, and std::runtime_error when the file cannot be
    // put in place.
    void convertTo(const std::string& imagePath);

    // After close(): puts the PPM file at its path, under the lock, without converting it.
    void putInPlace();

    int getColumns() const { return columns; }
    int getRows() const { return rows; }

private:
    void closeFile(bool report);
    void requireComplete(const char* caller) const;

    ScratchImageFile scratch;
    FILE* file;
    int columns;
    int rows;
    int rowsWritten;
    bool complete;  // closed with every row written, not yet put in place
    std::string path;
    std::string rowText;  // reused so that a row is one buffered write
};

class CellRowClass {
public:
    // A cell size below 1 is taken as 1, so that it can never divide by zero.
    CellRowClass(int width, int height, int cellSize, int resetValue);

    // Three-state rule: -1 takes the flag, the same flag stays, a different one gives 2.
    void merge(int column, int flag) { mergeCell(cellOf(column), flag); }
    // The cell of the pixel column takes `value`.
    void set(int column, int value) { cells[static_cast<size_t>(cellOf(column))] = value; }
    // The same two rules addressed by cell index (column / cell size), for callers that
    // walk the cells of a pixel row themselves instead of dividing per pixel.
    void mergeCell(int cell, int flag)
    {
        int& c = cells[checkedCell(cell)];
        c = (c == -1 || c == flag) ? flag : 2;
    }
    void setCell(int cell, int value) { cells[checkedCell(cell)] = value; }

    // True after pixel row i when the current image row is complete.
    bool isDue(int i) const { return i % cellSize == cellSize - 1 || i == height - 1; }
    // Writes the cells as one image row, then resets them.
    void emit(CoverageImageClass& image, const PaletteList& palette);
    // Sets every cell to the reset value.
    void reset();

    int numCells() const { return static_cast<int>(cells.size()); }
    // Image rows over the raster's pixel rows: the header's row count.
    int numRows() const { return (height - 1) / cellSize + 1; }
    int getCellSize() const { return cellSize; }
    const std::vector<int>& getCells() const { return cells; }

private:
    int cellOf(int column) const
    {
        if (column < 0 || column >= width) {
            throw std::out_of_range("CellRowClass: pixel column " + std::to_string(column) + " outside the row");
        }
        return column / cellSize;
    }
    size_t checkedCell(int cell) const
    {
        if (cell < 0 || cell >= static_cast<int>(cells.size())) {
            throw std::out_of_range("CellRowClass: cell index " + std::to_string(cell) + " outside the row");
        }
        return static_cast<size_t>(cell);
    }

    int width;
    int cellSize;
    int height;
    int resetValue;
    std::vector<int> cells;
};

// Prints the "COMMAND: " line and runs `convert ppmPath PRIVATE` without a shell, waiting
// for it, where PRIVATE is a private name beside `imagePath` with its extension (see
// PrivateOutput); the picture is then renamed into place. What the converter prints goes to
// standard error. A path that begins with '-' or '|' is passed as "./" followed by the path,
// so that the converter cannot take it for an option or a command. Throws
// std::runtime_error "ERROR: ..." naming the picture, the PPM file and the converter's
// status when it cannot be started or ends with a non-zero status or by a signal, or when the
// picture cannot be put in place. An empty `imagePath` starts no converter; since no picture
// can come of it, the run's outcome notes a failure (see noteRunFailure), without any output.
// `whileConverting`, if given, is called once the converter has started (or, without a
// converter, at once), before it is waited for; it must not throw.
void convertImage(const std::string& ppmPath, const std::string& imagePath,
                  const std::function<void()>& whileConverting = {});

// Ends the converter that convertImage is waiting for, if any (SIGTERM), and returns once it
// has ended, so that it writes no more: for a stop signal's clean-up on another thread.
void stopRunningConverter();

#endif
