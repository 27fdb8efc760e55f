// The merge of a tiled combine3D2D: the parts of all tiles into OUTPUT_FILE, 3D buildings
// tile by tile and then kept 2D buildings tile by tile, published whole, with the counters
// of the whole run; and the record that makes a part whole.
#ifndef BLDPREP_TILE_MERGE_H
#define BLDPREP_TILE_MERGE_H

#include "template/parameter_template.h"
#include "tiles/tile_grid.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What a tile's run stores in its part (a GeoPackage, in a table of its own) once every
// building is written: the run's key with the tile's number, how many of the part's features (the first ones) are
// 3D buildings, all features, and the two counters.
struct TilePartRecord {
    std::string key;
    std::int64_t buildings3D = 0;
    std::int64_t features = 0;
    std::int64_t used = 0;
    std::int64_t discarded = 0;
    // What a GeoPackage cannot keep, by the part's FID, for an output that can: the bits of each
    // height that SQLite does not store as given (-0.0, a NaN), and the ISO WKB of each geometry
    // whose envelope is not finite (the part holds an empty polygon in its place, since GDAL
    // cannot write such an extent into the GeoPackage).
    std::vector<std::pair<std::int64_t, std::uint64_t>> heightBits;
    std::vector<std::pair<std::int64_t, std::string>> geometries;
};

// Adds the record to the closed part at `path`; false with SQLite's reason in `reason`.
bool writeTilePartRecord(const std::string& path, const TilePartRecord& record, std::string& reason);

// The layer of the merged output: OUTPUT_LAYER, or without it the whole run's, OUTPUT_FILE's
// stem (a shapefile's layer is its file's in any case: empty here).
std::string mergedLayerName(const ParameterTemplateClass& params);

// Removes what runs that were killed left of the private files of `path` (written with the
// extension `ext`), and of the private files that an output written at one of those made
// beside it in turn ("..NAME.XXXXXX.tmp.gpkg.YYYYYY.tmp.gpkg"); what a live run holds stays.
void removeAbandonedPrivateFiles(const std::string& path, const std::string& ext);

// Merges the C x R parts beside OUTPUT_FILE, removes them and the tiles' shares, and prints
// the summed counters. A part missing, incomplete or of another run stops the merge before
// anything is written at OUTPUT_FILE, with std::runtime_error naming the part. With a
// `tilesChannel` (>= 0, the read end of the batch's channel, see TileTask) the merge starts
// while the tiles run and waits for each part in turn.
void mergeCombineTiles(const ParameterTemplateClass& params, const Tiling& tiling, int tilesChannel = -1);

#endif
