// Coverage images: the plain-text PPM writer, the palette texts, the row of image cells
// that condenses raster rows, and the hand-over of the PPM file to the `convert` program.
#ifndef BLDPREP_COVERAGE_IMAGE_H
#define BLDPREP_COVERAGE_IMAGE_H

#include <cstdio>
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
    ~CoverageImageClass();  // closes the file if still open

    CoverageImageClass(const CoverageImageClass&) = delete;
    CoverageImageClass& operator=(const CoverageImageClass&) = delete;

    // Creates (or truncates) the PPM file and writes its header; throws "ERROR" when the
    // file cannot be opened. A symbolic link at the last component is never followed.
    void open(const std::string& path, int columns, int rows);

    // Writes one image row of `columns` cell values, each an index into `palette`.
    void writeRow(const int* values, const PaletteList& palette);

    void close();

    int getColumns() const { return columns; }
    int getRows() const { return rows; }

private:
    FILE* file;
    int columns;
    int rows;
    std::string rowText;  // reused so that a row is one buffered write
};

class CellRowClass {
public:
    CellRowClass(int width, int height, int cellSize, int resetValue);

    // Three-state rule: -1 takes the flag, the same flag stays, a different one gives 2.
    void merge(int column, int flag);
    // The cell of the pixel column takes `value`.
    void set(int column, int value);
    // True after pixel row i when the current image row is complete.
    bool isDue(int i) const;
    // Writes the cells as one image row, then resets them.
    void emit(CoverageImageClass& image, const PaletteList& palette);
    // Sets every cell to the reset value.
    void reset();

    int numCells() const { return static_cast<int>(cells.size()); }
    const std::vector<int>& getCells() const { return cells; }

private:
    int cellSize;
    int height;
    int resetValue;
    std::vector<int> cells;
};

// Prints the "COMMAND: " line and runs `convert ppmPath imagePath` without a shell,
// waiting for it; its outcome is not acted upon.
void convertImage(const std::string& ppmPath, const std::string& imagePath);

#endif
