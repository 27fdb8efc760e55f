// The coverage grid of the vector functions: extent, layout, marking by bounding boxes,
// and the image rows from the northern edge down.
#include "picture/coverage_grid.h"

#include "support/GdalHelpers.h"

#include <cpl_error.h>
#include <cpl_string.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

// Writes `extent` only on success; on false the caller's struct keeps what it held, so
// readLayerExtent, which passes an uninitialised one, has to throw.
bool tryReadLayerExtent(OGRLayer* layer, CoverageExtent& extent)
{
    OGREnvelope envelope;
    // Start from an inverted, infinite box. If the library reported success without filling it,
    // the infinities would fail the range check of the grid's constructor instead of passing for a
    // real place.
    envelope.MinX = std::numeric_limits<double>::infinity();
    envelope.MaxX = -std::numeric_limits<double>::infinity();
    envelope.MinY = std::numeric_limits<double>::infinity();
    envelope.MaxY = -std::numeric_limits<double>::infinity();
    OGRErr err;
    {
        // A failure is reported by the callers in their own words.
        CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
        // TRUE forces the extent to be computed when the layer has none at hand, which may read
        // every feature. The handler is silenced only within this block.
        err = layer->GetExtent(&envelope, TRUE);
    }
    if (err != OGRERR_NONE) {
        return false;
    }
    extent = CoverageExtent{envelope.MinX, envelope.MaxX, envelope.MinY, envelope.MaxY};
    return true;
}

std::string layerExtentFailure(OGRLayer* layer)
{
    // Carries no "ERROR: " prefix, so a caller can build its own message around the text, as
    // readLayerExtent does.
    return std::string("unable to read the extent of layer \"") + layer->GetName() + "\" (it may hold no geometry)";
}

CoverageExtent readLayerExtent(OGRLayer* layer)
{
    CoverageExtent extent;
    if (!tryReadLayerExtent(layer, extent)) {
        throw std::runtime_error("ERROR: " + layerExtentFailure(layer) + "; no coverage grid can be laid out");
    }
    return extent;
}

void printExtentLines(const CoverageExtent& extent, std::ostream& out)
{
    out << "MIN_LON = " << extent.minLon << std::endl;
    out << "MAX_LON = " << extent.maxLon << std::endl;
    out << "MIN_LAT = " << extent.minLat << std::endl;
    out << "MAX_LAT = " << extent.maxLat << std::endl;
}

std::string coverageImagePath(const std::string& tmpImageFile)
{
    return tmpImageFile.empty() ? std::string("/tmp/image.ppm") : tmpImageFile;
}

namespace {

// True when v (already floored or ceiled) fits a 32-bit signed integer.
bool fitsInt32(double v)
{
    // Both limits are exact in a double, so the comparison does not round. It has to come before a
    // cast to int, which is undefined for values out of range.
    return std::isfinite(v) && v >= static_cast<double>(std::numeric_limits<int>::min()) &&
           v <= static_cast<double>(std::numeric_limits<int>::max());
}

// Bytes of physical memory; 0 when the system does not say.
std::uint64_t physicalMemory()
{
    // sysconf gives -1 for an unknown value. The factors are widened before multiplying so that
    // the product does not overflow a 32-bit long.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

// A cell index from a coordinate, clamped to [0, count - 1]; the caller rules out NaN.
int clampedIndex(double coordinate, double res, int origin, int count)
{
    // With res 0.5, origin 20 and count 10, coordinate 12.3 gives floor(24.6) - 20 = 4. Clamping
    // is done in double, so a huge or infinite coordinate ends at a border index and is never
    // cast.
    const double v = std::floor(coordinate / res) - static_cast<double>(origin);
    if (!(v > 0.0)) {
        return 0;
    }
    if (v >= static_cast<double>(count - 1)) {
        return count - 1;
    }
    return static_cast<int>(v);
}

}  // namespace

CoverageGridClass::CoverageGridClass(const CoverageExtent& extent, double resolution)
    : res(resolution), originX(0), originY(0), columns(0), rows(0)
{
    // Comes first because every later step divides by `res`.
    if (!(std::isfinite(res) && res > 0.0)) {
        std::ostringstream errStr;
        errStr << "ERROR: IMAGE_LON_LAT_RES must be a positive number for the coverage grid, not " << res;
        throw std::runtime_error(errStr.str());
    }

    // Rounds outwards to whole cells: at res 0.5, longitudes 10.2 to 11.1 give i0 = 20 and iEnd =
    // 23, so three columns.
    const double i0 = std::floor(extent.minLon / res);
    const double j0 = std::floor(extent.minLat / res);
    const double iEnd = std::ceil(extent.maxLon / res);
    const double jEnd = std::ceil(extent.maxLat / res);
    // The differences need their own check: -2e9 and 2e9 each fit, but the 4e9 columns between
    // them do not.
    const bool inRange = fitsInt32(i0) && fitsInt32(j0) && fitsInt32(iEnd) && fitsInt32(jEnd) && fitsInt32(iEnd - i0) &&
                         fitsInt32(jEnd - j0);
    if (!inRange) {
        std::ostringstream errStr;
        errStr << "ERROR: coverage grid origin or size outside the 32-bit range: extent " << extent.minLon << " .. "
               << extent.maxLon << " by " << extent.minLat << " .. " << extent.maxLat << " at IMAGE_LON_LAT_RES " << res
               << " (the resolution is in the layer's own units)";
        throw std::runtime_error(errStr.str());
    }

    const std::int64_t nx = static_cast<std::int64_t>(iEnd) - static_cast<std::int64_t>(i0);
    const std::int64_t ny = static_cast<std::int64_t>(jEnd) - static_cast<std::int64_t>(j0);
    // Reached by an inverted extent, or by one without width or height lying exactly on a cell
    // border: 10.0 to 10.0 at res 0.5 gives 20 - 20 = 0, while 10.2 to 10.2 still gives one cell.
    if (nx <= 0 || ny <= 0) {
        std::ostringstream errStr;
        errStr << "ERROR: coverage grid of " << nx << " x " << ny << " cells: the extent " << extent.minLon << " .. "
               << extent.maxLon << " by " << extent.minLat << " .. " << extent.maxLat
               << " covers no cell (the layer may hold no geometry)";
        throw std::runtime_error(errStr.str());
    }

    // Both factors fit 32 bits, so the 64-bit product cannot overflow.
    const std::int64_t numCells = nx * ny;
    // The grid itself, one byte per cell, plus the row buffers of the image output: one int
    // and one 12-character palette text per column.
    const std::uint64_t needed = static_cast<std::uint64_t>(numCells) + 16u * static_cast<std::uint64_t>(nx);
    const std::uint64_t memory = physicalMemory();
    // An unknown memory size (0) leaves only the cell limit in force.
    if (numCells > MAX_COVERAGE_CELLS || (memory != 0 && needed > memory)) {
        std::ostringstream errStr;
        errStr << "ERROR: coverage grid of " << nx << " x " << ny << " cells is too large to be held (at most "
               << MAX_COVERAGE_CELLS << " cells within the memory at hand); choose a coarser IMAGE_LON_LAT_RES";
        throw std::runtime_error(errStr.str());
    }

    // Zeroed bytes mean uncovered cells. FreeDeleter releases the block with free, so allocator
    // and deleter must change together.
    cells.reset(static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(numCells), 1)));
    if (!cells) {
        std::ostringstream errStr;
        errStr << "ERROR: unable to allocate the coverage grid of " << nx << " x " << ny << " cells";
        throw std::runtime_error(errStr.str());
    }
    originX = static_cast<int>(i0);
    originY = static_cast<int>(j0);
    columns = static_cast<int>(nx);
    rows = static_cast<int>(ny);
}

void CoverageGridClass::markEnvelope(const OGREnvelope& envelope)
{
    // clampedIndex would turn NaN into index 0 and so mark border cells for a box without a
    // position.
    if (std::isnan(envelope.MinX) || std::isnan(envelope.MaxX) || std::isnan(envelope.MinY) ||
        std::isnan(envelope.MaxY)) {
        return;
    }
    const int x0 = clampedIndex(envelope.MinX, res, originX, columns);
    const int x1 = clampedIndex(envelope.MaxX, res, originX, columns);
    const int y0 = clampedIndex(envelope.MinY, res, originY, rows);
    const int y1 = clampedIndex(envelope.MaxY, res, originY, rows);
    // Keeps an inverted envelope from wrapping the unsigned width below into an enormous memset
    // length.
    if (x1 < x0 || y1 < y0) {
        return;
    }
    // Both ends are inclusive: columns 3 to 5 make 3 bytes. A row's cells are contiguous, so one
    // memset covers its span.
    const std::size_t width = static_cast<std::size_t>(x1 - x0) + 1;
    for (int iy = y0; iy <= y1; ++iy) {
        std::memset(cells.get() + index(x0, iy), 1, width);
    }
}

void CoverageGridClass::markGeometry(const OGRGeometry& geometry)
{
    if (geometry.IsEmpty()) {
        return;
    }
    OGREnvelope envelope;
    geometry.getEnvelope(&envelope);
    markEnvelope(envelope);
}

const PaletteList& CoverageGridClass::palette()
{
    // The order matters: the cell bytes, 0 or 1, are the positions in this list.
    static const PaletteList list = {PALETTE_WHITE, PALETTE_RED};
    return list;
}

void CoverageGridClass::openImage(const std::string& ppmPath)
{
    image.open(ppmPath, columns, rows);
}

void CoverageGridClass::writeRows(CoverageImageClass& target) const
{
    const PaletteList& colours = palette();
    std::vector<int> values(static_cast<std::size_t>(columns));
    // Row 0 is the southern edge, while an image starts at its top, so the rows are counted down.
    for (int iy = rows - 1; iy >= 0; --iy) {
        const unsigned char* row = cells.get() + index(0, iy);
        for (int ix = 0; ix < columns; ++ix) {
            // Widened to int because writeRow takes ints; one buffer serves all rows.
            values[static_cast<std::size_t>(ix)] = row[ix];
        }
        target.writeRow(values.data(), colours);
    }
}

// Needs openImage first, and comes before convertTo, which works on the written file.
void CoverageGridClass::writeImage()
{
    writeRows(image);
    image.close();
}

void CoverageGridClass::convertTo(const std::string& imageFile)
{
    image.convertTo(imageFile);
}
