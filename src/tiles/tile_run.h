// One task of a tiled combine3D2D in a bldprep-batch child: a tile's run (the shares made
// first when no tile has made them yet) or the merge of all parts, in place of the whole run.
#ifndef BLDPREP_TILE_RUN_H
#define BLDPREP_TILE_RUN_H

#include "template/parameter_template.h"
#include "tiles/run_context.h"
#include "tiles/tile_grid.h"

#include <string>

// Runs `task` (a tile or the merge) for a template whose FUNCTION is `function`; any function
// other than combine3D2D is refused with std::runtime_error.
void runTileTask(const ParameterTemplateClass& params, const std::string& function, const TileTask& task);

// Tile `tile`: its 3D buildings, then its 2D buildings that no 3D feature meets, into its
// part, published whole; prints the tile's two counters as the whole run prints them.
void runCombineTile(const ParameterTemplateClass& params, const Tiling& tiling, int tile);

#endif
