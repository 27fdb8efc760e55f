// The tile shares of a tiled combine3D2D: one pass over each source writes, for every tile,
// the buildings it owns and the 3D features that can meet its 2D buildings, so that a tile's
// run reads its own share only and the work of all tiles stays linear in the sources.
#ifndef BLDPREP_TILE_SHARE_H
#define BLDPREP_TILE_SHARE_H

#include "parameter_template.h"
#include "tile_grid.h"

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
};

// One pass over the 2D source, then one over the 3D source, writing the share folder
// `folder` whole (under a private name, renamed into place when complete). Throws
// std::runtime_error with the whole run's messages for the sources.
void writeTileShares(const ParameterTemplateClass& params, const Tiling& tiling, const std::string& key,
                     const std::string& folder);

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

// Reads one of tile K's two shares ("K.3d": its 3D buildings and candidates in source
// order; "K.2d": its 2D buildings in source order). Throws std::runtime_error naming the
// file when it is missing or cut short.
class TileShareReader {
public:
    TileShareReader(const std::string& folder, int tile, bool threeD);
    ~TileShareReader();
    TileShareReader(const TileShareReader&) = delete;
    TileShareReader& operator=(const TileShareReader&) = delete;

    bool next(TileShareRecord& record);

private:
    void readExactly(void* into, size_t bytes);

    std::string path;
    bool threeD;
    FILE* file = nullptr;
};

#endif
