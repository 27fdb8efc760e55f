// The tile grid: parsing "CxR", the owner of a building by its envelope's centre, the names
// of the tiles' files.
#include "tiles/tile_grid.h"

#include <cmath>
#include <cstdlib>

namespace {

// Six digits at most keeps strtol in range. "0" passes the digit check and fails only at the end,
// so value may have been written even when this returns false.
bool parseCount(const std::string& text, long& value)
{
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::strtol(text.c_str(), nullptr, 10);
    return value >= 1;
}

std::string tileSuffix(const Tiling& tiling, int tile)
{
    return ".tile-" + std::to_string(tile) + "-of-" + tiling.text();
}

}  // namespace

std::string Tiling::text() const
{
    return std::to_string(columns) + "x" + std::to_string(rows);
}

bool parseTiling(const std::string& text, Tiling& tiling, std::string& error)
{
    // Splits at the first x. In "8x8x8" the rest, "8x8", fails the digit check, and so does the
    // empty half of "8x".
    const size_t x = text.find('x');
    long columns = 0;
    long rows = 0;
    if (x == std::string::npos || !parseCount(text.substr(0, x), columns) || !parseCount(text.substr(x + 1), rows)) {
        error = "--tiles wants COLUMNSxROWS, two whole numbers of at least 1 (as 8x8), not \"" + text + "\"";
        return false;
    }
    // The product is checked while still in long, before narrowing to int. 100x100 gives exactly
    // 10000 and passes, 101x100 gives 10100 and is refused. The caller's tiling is untouched on
    // failure.
    if (columns * rows > MAX_TILES) {
        error = "--tiles " + text + " makes " + std::to_string(columns * rows) + " tiles; at most " +
                std::to_string(MAX_TILES) + " are allowed";
        return false;
    }
    tiling.columns = static_cast<int>(columns);
    tiling.rows = static_cast<int>(rows);
    return true;
}

TileGridClass::TileGridClass(const Tiling& tiling, const OGREnvelope& extent) : tiles(tiling), bounds(extent) {}

int TileGridClass::indexAlong(double centre, double low, double high, int cells)
{
    const double width = high - low;
    // Written as !(width > 0.0) so that a NaN width is caught along with zero and negative ones. A
    // NaN centre has to leave here too, because converting it to int below would be undefined.
    if (std::isnan(centre) || !(width > 0.0) || !std::isfinite(width) || cells <= 1) {
        return 0;
    }
    const double at = (centre - low) / width * cells;
    // Clamping comes before the cast, so a centre far outside the grid can't overflow the int.
    // From 0 to 100 in 4 cells, 25 gives at = 1 and index 1, while 100 gives at = 4 and is held to
    // index 3.
    int index = at <= 0.0 ? 0 : at >= cells ? cells - 1 : static_cast<int>(std::floor(at));
    // The division may round across a border: the borders themselves decide.
    const auto border = [&](int i) { return low + width * i / cells; };
    // A centre exactly on a border moves up to the higher cell. Both loops use the same border
    // formula, so neighbouring cells agree on who owns it, and the index bounds close the last
    // cell at its far end.
    while (index > 0 && centre < border(index)) {
        --index;
    }
    while (index < cells - 1 && centre >= border(index + 1)) {
        ++index;
    }
    return index;
}

int TileGridClass::ownerOf(const OGREnvelope& envelope) const
{
    // Halving before adding keeps the sum of two very large coordinates from overflowing to
    // infinity.
    const double cx = envelope.MinX / 2 + envelope.MaxX / 2;
    const double cy = envelope.MinY / 2 + envelope.MaxY / 2;
    const int column = indexAlong(cx, bounds.MinX, bounds.MaxX, tiles.columns);
    const int row = indexAlong(cy, bounds.MinY, bounds.MaxY, tiles.rows);
    // Tiles are numbered row by row from the south-west: in an 8x8 grid, column 3 of row 2 is tile
    // 2 * 8 + 3 = 19.
    return row * tiles.columns + column;
}

// The part is a GeoPackage whatever the output's format: tile 3 of "out.shp" in an 8x8 grid is
// "out.shp.tile-3-of-8x8.gpkg".
std::string tilePartPath(const std::string& outputFile, const Tiling& tiling, int tile)
{
    return outputFile + tileSuffix(tiling, tile) + ".gpkg";
}

// The grid is part of the name, so runs of one output with different tilings keep separate shares.
std::string tileShareFolder(const std::string& outputFile, const Tiling& tiling)
{
    return outputFile + ".tiles-" + tiling.text() + ".split";
}

std::string tileLockPath(const std::string& outputFile, const Tiling& tiling)
{
    return outputFile + ".tiles-" + tiling.text() + ".lock";
}

std::string tileLogPath(const std::string& templatePath, const Tiling& tiling, int tile)
{
    return templatePath + tileSuffix(tiling, tile) + ".log";
}
