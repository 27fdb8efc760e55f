// One task of a tiled combine3D2D in a bldprep-batch child: a tile's run (the shares made
// first when no tile has made them yet) or the merge of all parts, in place of the whole run.
#ifndef BLDPREP_TILE_RUN_H
#define BLDPREP_TILE_RUN_H

#include "template/parameter_template.h"
#include "tiles/tile_grid.h"

#include <string>

enum class TileStep { None, Tile, Merge };

struct TileTask {
    Tiling tiling;
    TileStep step = TileStep::None;
    int tile = -1;  // for TileStep::Tile
    // For a merge started with its tiles: the batch's channel, a line as each tile ends (its
    // number, "+" when it succeeded) and the end of file once every tile has ended or one has
    // failed; each part is read once its tile has succeeded. -1: the parts are there already.
    int tilesChannel = -1;
};

// The task of this process's run; TileStep::None (the default) is the whole run.
void setTileTask(const TileTask& task);
const TileTask& currentTileTask();

// Runs the current task for a template whose FUNCTION is `function`; any function other than
// combine3D2D is refused with std::runtime_error.
void runTileTask(const ParameterTemplateClass& params, const std::string& function);

// Tile `tile`: its 3D buildings, then its 2D buildings that no 3D feature meets, into its
// part, published whole; prints the tile's two counters as the whole run prints them.
void runCombineTile(const ParameterTemplateClass& params, const Tiling& tiling, int tile);

#endif
