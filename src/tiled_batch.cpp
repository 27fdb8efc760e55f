// bldprep-batch --tiles: option parsing and the tile and merge runs of each template.
#include "tiled_batch.h"

#include "stop_signals.h"
#include "tile_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// The log gets a name of its own per tile, so runs of one template don't write to the same log.
// The task is captured by value because the local is gone by the time the run calls setTileTask.
PlannedRun tileRun(const std::string& templ, const Tiling& tiling, int tile)
{
    TileTask task;
    task.tiling = tiling;
    task.step = TileStep::Tile;
    task.tile = tile;
    return {templ, tileLogPath(templ, tiling, tile), [task]() { setTileTask(task); }};
}

// Uses the template's plain ".log" name, which no tile log has, so removeTileLogs leaves the
// merge's own log in place.
PlannedRun mergeRun(const std::string& templ, const Tiling& tiling)
{
    TileTask task;
    task.tiling = tiling;
    task.step = TileStep::Merge;
    return {templ, templ + ".log", [task]() { setTileTask(task); }};
}

// The tiles' logs have served once the merge is written.
void removeTileLogs(const std::string& templ, const Tiling& tiling)
{
    for (int tile = 0; tile < tiling.count(); ++tile) {
        // The error code overload keeps a log that is missing or can't be deleted from throwing;
        // the result is ignored and the loop goes on.
        std::error_code ec;
        fs::remove(tileLogPath(templ, tiling, tile), ec);
    }
}

}  // namespace

// Expects args[i] to be --tiles, --tile or --merge: whatever is neither --merge nor --tiles is
// read as --tile. For an option with a value, i is left on that value, so the caller's loop steps
// past both.
bool parseTileOption(const std::vector<std::string>& args, size_t& i, BatchOptions& options, std::string& error)
{
    const std::string& option = args[i];
    if (option == "--merge") {
        options.merge = true;
        return true;
    }
    if (i + 1 == args.size()) {
        error = option + (option == "--tiles" ? " wants COLUMNSxROWS" : " wants a tile number");
        return false;
    }
    const std::string& value = args[++i];
    if (option == "--tiles") {
        return parseTiling(value, options.tiles, error);
    }
    // Digits only, so signs and spaces are refused. At most nine of them keeps the value at
    // 999999999 or less, which fits an int without overflow. The upper bound depends on the grid
    // and is left to checkTileOptions.
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) {
        error = "--tile wants a whole number of at least 0, not \"" + value + "\"";
        return false;
    }
    options.tile = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
    return true;
}

// Belongs after the whole command line is parsed, since --tile may come before --tiles. A count of
// 0 means no grid was given, as parseTiling accepts none smaller than 1x1, and a negative tile
// means no --tile.
bool checkTileOptions(const BatchOptions& options, std::string& error)
{
    if ((options.tile >= 0 || options.merge) && options.tiles.count() == 0) {
        error = std::string(options.merge ? "--merge" : "--tile") + " needs --tiles CxR";
        return false;
    }
    if (options.tile >= 0 && options.merge) {
        error = "--tile and --merge go in separate runs";
        return false;
    }
    if (options.tile >= options.tiles.count() && options.tile >= 0) {
        error = "--tile " + std::to_string(options.tile) + " is not one of the " +
                std::to_string(options.tiles.count()) + " tiles of " + options.tiles.text() + " (0 to " +
                std::to_string(options.tiles.count() - 1) + ")";
        return false;
    }
    return true;
}

// With --tile or --merge it makes that one step for each template. Otherwise it runs every tile of
// every template, then merges those templates whose tiles all succeeded, and returns one result
// per template in the order given.
std::vector<BatchRunResult> runTiledBatch(const BatchOptions& options, int errFd, int* stopSignal)
{
    int stopped = 0;
    const Tiling& tiling = options.tiles;
    std::vector<PlannedRun> runs;
    if (options.tile >= 0 || options.merge) {
        for (const std::string& templ : options.templates) {
            runs.push_back(options.merge ? mergeRun(templ, tiling) : tileRun(templ, tiling, options.tile));
        }
        std::vector<BatchRunResult> results = runBatchRuns(runs, options, errFd, stopSignal);
        for (const BatchRunResult& result : results) {
            if (options.merge && result.succeeded) {
                removeTileLogs(result.templatePath, tiling);
            }
        }
        return results;
    }

    const size_t tiles = static_cast<size_t>(tiling.count());
    for (const std::string& templ : options.templates) {
        // All tiles of one template are queued together, so tile k of template t sits at t * tiles
        // + k, the index used below. With 2x2 tiles, tile 3 of the second template is at 1 * 4 + 3
        // = 7. This relies on runBatchRuns returning results in the order of its runs.
        for (int tile = 0; tile < tiling.count(); ++tile) {
            runs.push_back(tileRun(templ, tiling, tile));
        }
    }
    // A local receives the signal because stopSignal may be null, while the value is still needed
    // to decide whether merges start.
    const std::vector<BatchRunResult> tileResults = runBatchRuns(runs, options, errFd, &stopped);
    if (stopSignal != nullptr) {
        *stopSignal = stopped;
    }

    std::vector<BatchRunResult> results(options.templates.size());
    std::vector<PlannedRun> merges;
    std::vector<size_t> merged;  // the template of each merge
    for (size_t t = 0; t < options.templates.size(); ++t) {
        results[t].templatePath = options.templates[t];
        results[t].succeeded = true;
        // The loop goes on after a failure so that longestLockWait covers all tiles; the failure
        // text stays that of the lowest-numbered failed tile.
        for (size_t k = 0; k < tiles; ++k) {
            const BatchRunResult& tile = tileResults[t * tiles + k];
            results[t].longestLockWait = std::max(results[t].longestLockWait, tile.longestLockWait);
            if (!tile.succeeded && results[t].succeeded) {
                results[t].succeeded = false;
                results[t].failure = "tile " + std::to_string(k) + " of " + tiling.text() + ": " + tile.failure;
            }
        }
        if (results[t].succeeded && stopped != 0) {
            // The tiles are done, but a stopped batch starts no merge: no output, so no success.
            results[t].succeeded = false;
            results[t].failure = "merge not started: the batch was stopped by " + stopSignalName(stopped);
        }
        if (results[t].succeeded) {
            // The two vectors grow together. If the second of three templates fails, merged is {0,
            // 2}, and mergeResults[1] belongs to results[2].
            merges.push_back(mergeRun(options.templates[t], tiling));
            merged.push_back(t);
        }
    }
    const std::vector<BatchRunResult> mergeResults = runBatchRuns(merges, options, errFd, &stopped);
    // Written only when non-zero, so a signal already reported for the tiles is not replaced by 0.
    if (stopSignal != nullptr && stopped != 0) {
        *stopSignal = stopped;
    }
    for (size_t m = 0; m < merged.size(); ++m) {
        BatchRunResult& result = results[merged[m]];
        result.succeeded = mergeResults[m].succeeded;
        result.failure = mergeResults[m].failure;
        if (result.succeeded) {
            removeTileLogs(result.templatePath, tiling);
        }
    }
    return results;
}
