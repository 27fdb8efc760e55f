// The coverage grid of the vector functions: layer extent, grid of cells marked by
// polygon bounding boxes, and its output as a coverage image.
#ifndef BLDPREP_COVERAGE_GRID_H
#define BLDPREP_COVERAGE_GRID_H

#include "picture/coverage_image.h"

#include <gdal_priv.h>
#include <ogr_core.h>
#include <ogr_geometry.h>
#include <ogrsf_frmts.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

// The layer's bounding box in its own coordinates (nothing is transformed).
struct CoverageExtent {
    double minLon;
    double maxLon;
    double minLat;
    double maxLat;
};

// The forced extent of `layer`; throws std::runtime_error when the library cannot give one
// (a layer without any geometry, for one).
CoverageExtent readLayerExtent(OGRLayer* layer);

// The same without throwing: false when the library cannot give the extent.
bool tryReadLayerExtent(OGRLayer* layer, CoverageExtent& extent);

// Why a layer has no extent, for the messages: "unable to read the extent of layer ...".
std::string layerExtentFailure(OGRLayer* layer);

// The four lines "MIN_LON = ", "MAX_LON = ", "MIN_LAT = ", "MAX_LAT = " with the values.
void printExtentLines(const CoverageExtent& extent, std::ostream& out);

// The intermediate PPM path: `tmpImageFile`, or "/tmp/image.ppm" when it is empty.
std::string coverageImagePath(const std::string& tmpImageFile);

// The most cells a grid may hold (one byte each).
constexpr std::int64_t MAX_COVERAGE_CELLS = std::int64_t(1) << 31;

class CoverageGridClass {
public:
    // Lays out the grid over `extent` with square cells of size `res`, every cell uncovered.
    // A grid that cannot be held (a resolution that is not a positive finite number, an
    // origin or size outside the 32-bit range, no cell at all, more than MAX_COVERAGE_CELLS
    // cells or more than the memory at hand) throws std::runtime_error before anything is
    // allocated or opened.
    CoverageGridClass(const CoverageExtent& extent, double res);

    CoverageGridClass(const CoverageGridClass&) = delete;
    CoverageGridClass& operator=(const CoverageGridClass&) = delete;

    // Marks every cell that the envelope touches, the cells that begin exactly at its maxima
    // included. Indices outside the grid are clamped to its border; an envelope with a NaN
    // bound marks nothing.
    void markEnvelope(const OGREnvelope& envelope);

    // Marks the bounding box of `geometry`; an empty geometry has none and marks nothing.
    void markGeometry(const OGRGeometry& geometry);

    // Opens the coverage image at `ppmPath` with the grid's size (throws "ERROR" when it
    // cannot be opened).
    void openImage(const std::string& ppmPath);

    // Writes the grid as image rows, the row of greatest y first, and closes the image.
    void writeImage();

    // Hands the written image to the converter with `imageFile` as target (under the lock
    // of the PPM path; see CoverageImageClass::convertTo).
    void convertTo(const std::string& imageFile);

    // Writes the grid's rows, northern row first, to an image opened with its size.
    void writeRows(CoverageImageClass& target) const;

    int getOriginX() const { return originX; }
    int getOriginY() const { return originY; }
    int getColumns() const { return columns; }
    int getRows() const { return rows; }
    double getResolution() const { return res; }
    // False outside the grid.
    bool isMarked(int ix, int iy) const
    {
        return ix >= 0 && ix < columns && iy >= 0 && iy < rows && cells.get()[index(ix, iy)] != 0;
    }

    // White for an uncovered cell (0), red for a covered one (1).
    static const PaletteList& palette();

private:
    struct FreeDeleter {
        void operator()(unsigned char* ptr) const { std::free(ptr); }
    };

    std::size_t index(int ix, int iy) const
    {
        return static_cast<std::size_t>(iy) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(ix);
    }

    double res;
    int originX;  // i0: floor(min lon / res)
    int originY;  // j0: floor(min lat / res)
    int columns;  // NX, west to east
    int rows;     // NY, south to north
    // One byte per cell, row iy starting at iy * columns; calloc'd so that untouched pages
    // of a large, sparsely covered grid cost no memory.
    std::unique_ptr<unsigned char, FreeDeleter> cells;
    CoverageImageClass image;
};

#endif
