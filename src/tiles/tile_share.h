// The tile shares of a tiled combine3D2D: one pass over each source writes, for every tile,
// the buildings it owns and the 3D features that can meet its 2D buildings, so that a tile's
// run reads its own share only and the work of all tiles stays linear in the sources.
#ifndef BLDPREP_TILE_SHARE_H
#define BLDPREP_TILE_SHARE_H

#include "template/parameter_template.h"
#include "tiles/tile_grid.h"

#include <ogr_core.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// What ties shares and parts to one tiled run: the grid, the template's combine3D2D
// parameters and each source's path, size and modification time. Shares or parts with
// another key are from another run and are never used.
std::string tileRunKey(const ParameterTemplateClass& params, const Tiling& tiling);

// What the split found, stored beside the shares.
struct TileShareHeader {
    std::string key;
    OGREnvelope extent;     // the grid's, in the 3D source's coordinates
    std::string outputSrs;  // WKT of the output's coordinate system; empty for none
    int pieces2D = 1;       // each share is in so many pieces, one per range of its source
    int pieces3D = 1;
};

// The share folder `folder`, complete once this returns: every tile that comes takes part.
// Each source is cut into ranges (where its driver can start a read in the middle; otherwise
// it is one range), and each tile does the ranges no other tile is on, the 2D source's first,
// then the 3D source's, one at a time; a range is written whole (its pieces, then its record)
// under a lock that the system releases when its tile ends, so a range whose tile was killed is
// done again by another. The folder is put in place, whole, by the first tile to find every
// range done; true when that was this tile. Throws std::runtime_error with the whole run's
// messages for the sources.
bool makeTileShares(const ParameterTemplateClass& params, const Tiling& tiling, const std::string& key,
                    const std::string& folder);

// Where the tiles of the run with key `key` make the share folder `folder`.
std::string tileShareWorkFolder(const std::string& folder, const std::string& key);

// Removes the share folder `folder` and what tiles left of its making.
void removeTileShares(const std::string& folder);

// The header of the shares in `folder`; false when there are none or they are unreadable.
bool readTileShareHeader(const std::string& folder, TileShareHeader& header);

// A record of a share: a building to write (with its height), a 3D feature that may
// discard the tile's 2D buildings, or both; `wkb` is the geometry in ISO WKB.
struct TileShareRecord {
    bool building = false;
    bool candidate = false;
    double height = 0.0;
    std::string wkb;
};

// Reads one of tile K's two shares, range after range ("3d.R/K": its 3D buildings and
// candidates in source order; "2d.R/K": its 2D buildings in source order). Throws
// std::runtime_error naming the file when it is missing or cut short.
class TileShareReader {
public:
    TileShareReader(const std::string& folder, const TileShareHeader& header, int tile, bool threeD);
    ~TileShareReader();
    TileShareReader(const TileShareReader&) = delete;
    TileShareReader& operator=(const TileShareReader&) = delete;

    bool next(TileShareRecord& record);

private:
    void open(int range);
    void readExactly(void* into, size_t bytes);

    std::string folder;
    int tile;
    bool threeD;
    int pieces;
    int piece = 0;
    std::string path;
    FILE* file = nullptr;
};

#endif
