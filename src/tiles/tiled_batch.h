// bldprep-batch --tiles: the runs it makes of each template, every tile in a process of its
// own, then the merge, as one result per template.
#ifndef BLDPREP_TILED_BATCH_H
#define BLDPREP_TILED_BATCH_H

#include "process/child_runner.h"
#include "tiles/run_context.h"
#include "tiles/tile_grid.h"

#include <string>
#include <vector>

struct TileOptions {
    Tiling tiles;        // --tiles CxR; no tiles (0 x 0) without it
    int tile = -1;       // --tile K
    bool merge = false;  // --merge
};

// The runs of `tileOptions.tiles` for every template, through `driver` in child processes as
// `runner` has them, one result per template. With --tile K: tile K of each, its log in
// TEMPLATE.tile-K-of-CxR.log. With --merge: the merge of each, its log in TEMPLATE.log.
// Otherwise every tile of every template, at most -j at once, then the merge of each template
// whose tiles all succeeded; a failed tile is the template's failure, "tile K of CxR: " and
// its reason. A successful merge removes the tiles' logs. A stop signal (`stopSignal` as
// runChildren sets it) starts no merge.
std::vector<BatchRunResult> runTiledBatch(const std::vector<std::string>& templates, const TileOptions& tileOptions,
                                          const RunnerOptions& runner, const TemplateRun& driver, int errFd,
                                          int* stopSignal = nullptr);

#endif
