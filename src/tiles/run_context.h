// One run as the driver is handed it by a batch: the channels its child process was given and,
// for a tiled combine3D2D, the task of the tiled run it makes in place of the whole run.
#ifndef BLDPREP_RUN_CONTEXT_H
#define BLDPREP_RUN_CONTEXT_H

#include "run/run_channels.h"
#include "tiles/tile_grid.h"

#include <functional>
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

struct RunContext {
    RunChannels channels;
    TileTask task;  // TileStep::None (the default) is the whole run
};

// The driver as a batch is handed it: one run of the template `templateName`, as bldprep
// -templ makes it, in `context`; returns the process status.
using TemplateRun = std::function<int(const std::string& templateName, const RunContext& context)>;

#endif
