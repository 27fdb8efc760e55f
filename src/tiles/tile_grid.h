// The tile grid of a tiled combine3D2D: C columns by R rows over both sources' extent, the
// one tile that owns each building, and the names of the files that the tiles leave beside
// the output.
#ifndef BLDPREP_TILE_GRID_H
#define BLDPREP_TILE_GRID_H

#include <ogr_core.h>

#include <string>

// C x R tiles; tile K lies in column K % C and row K / C, column 0 at the west, row 0 at the
// south.
struct Tiling {
    int columns = 0;
    int rows = 0;
    int count() const { return columns * rows; }
    std::string text() const;  // "CxR"
};

// The most tiles of one grid: every tile is a process and leaves two files until the merge.
constexpr int MAX_TILES = 10000;

// Parses "CxR" (two whole numbers of at least 1, at most MAX_TILES tiles); false with `error`
// set otherwise.
bool parseTiling(const std::string& text, Tiling& tiling, std::string& error);

class TileGridClass {
public:
    // The grid over `extent`; an extent without width (or height) puts every building in
    // column (row) 0.
    TileGridClass(const Tiling& tiling, const OGREnvelope& extent);

    // The tile holding the centre of `envelope`: cells are half-open, [west, east) and
    // [south, north), but for the last column and row, which are closed. A centre outside
    // the grid belongs to the nearest cell, one that is not a number to tile 0, so that every
    // building has exactly one tile.
    int ownerOf(const OGREnvelope& envelope) const;

    const OGREnvelope& extent() const { return bounds; }

private:
    static int indexAlong(double centre, double low, double high, int cells);

    Tiling tiles;
    OGREnvelope bounds;
};

// The files of tile K beside OUTPUT_FILE: its part, "OUTPUT_FILE.tile-K-of-CxR.gpkg".
std::string tilePartPath(const std::string& outputFile, const Tiling& tiling, int tile);
// The shares of every tile, written by the first tile that starts: the folder
// "OUTPUT_FILE.tiles-CxR.split", and the lock "OUTPUT_FILE.tiles-CxR.lock" around its making.
std::string tileShareFolder(const std::string& outputFile, const Tiling& tiling);
std::string tileLockPath(const std::string& outputFile, const Tiling& tiling);
// The log of tile K's run: "TEMPLATE.tile-K-of-CxR.log".
std::string tileLogPath(const std::string& templatePath, const Tiling& tiling, int tile);

#endif
