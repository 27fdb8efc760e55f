// bldprep-batch --tiles: the options of a tiled run, and the runs it makes of each template,
// every tile in a process of its own, then the merge, as one result per template.
#ifndef BLDPREP_TILED_BATCH_H
#define BLDPREP_TILED_BATCH_H

#include "batch/batch.h"

#include <string>
#include <vector>

// Parses the option at args[i] ("--tiles CxR", "--tile K" or "--merge"), moving `i` past its
// value; false with `error` set for a usage error.
bool parseTileOption(const std::vector<std::string>& args, size_t& i, BatchOptions& options, std::string& error);

// The options together: --tile and --merge only with --tiles, not both, K inside the grid.
bool checkTileOptions(const BatchOptions& options, std::string& error);

// The runs of `options.tiles` for every template, one result per template. With --tile K:
// tile K of each, its log in TEMPLATE.tile-K-of-CxR.log. With --merge: the merge of each, its
// log in TEMPLATE.log. Otherwise every tile of every template, at most -j at once, then the
// merge of each template whose tiles all succeeded; a failed tile is the template's failure,
// "tile K of CxR: " and its reason. A successful merge removes the tiles' logs. A stop signal
// (`stopSignal` as runBatch sets it) starts no merge.
std::vector<BatchRunResult> runTiledBatch(const BatchOptions& options, int errFd, int* stopSignal = nullptr);

#endif
