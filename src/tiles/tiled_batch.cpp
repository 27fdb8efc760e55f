// bldprep-batch --tiles: the tile and merge runs of each template.
#include "tiles/tiled_batch.h"

#include "output/private_output.h"
#include "process/stop_signals.h"
#include "template/parameter_template.h"
#include "tiles/tile_share.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The channel through which the batch tells a merge started with its tiles how they end: a
// line for each tile as it ends, its number and "+" when it succeeded ("7+"), its number alone
// when it failed; the end of file once every tile has ended or one has failed.
struct TilesChannel {
    int readEnd = -1;
    int writeEnd = -1;
    int unfinished = 0;
};

// In a run's child: the batch's ends of every channel go, but for the read end `keep`.
void closeChannels(const std::vector<TilesChannel>& channels, int keep)
{
    for (const TilesChannel& channel : channels) {
        for (int fd : {channel.readEnd, channel.writeEnd}) {
            if (fd >= 0 && fd != keep) {
                ::close(fd);
            }
        }
    }
}

// A tile of a merge started with the tiles has ended: told at once, and a failure or the end
// of the last tile by closing the channel too.
void tileEnded(TilesChannel& channel, int tile, bool succeeded)
{
    if (channel.writeEnd < 0) {
        return;
    }
    const std::string text = std::to_string(tile) + (succeeded ? "+\n" : "\n");
    // Result deliberately not checked: a merge that is gone needs no telling, and the end of
    // file follows all the same (a line is far shorter than the pipe's buffer, written whole).
    (void)!::write(channel.writeEnd, text.data(), text.size());
    if (!succeeded || --channel.unfinished == 0) {
        ::close(channel.writeEnd);
        channel.writeEnd = -1;
    }
}

// The child's run of `task` through `driver`, after `setUp` (nothing when empty).
ChildRun taskRun(const TemplateRun& driver, const TileTask& task, std::function<void()> setUp = nullptr)
{
    return [driver, task, setUp](const std::string& name, const RunChannels& channels) {
        if (setUp) {
            setUp();
        }
        return driver(name, RunContext{channels, task});
    };
}

// Tile `tile`'s run; with `channels`, one whose merge runs beside it, told of its end through
// channel `index`.
PlannedRun tileRun(const TemplateRun& driver, const std::string& templ, const Tiling& tiling, int tile,
                   std::vector<TilesChannel>* channels = nullptr, std::size_t index = 0)
{
    TileTask task;
    task.tiling = tiling;
    task.step = TileStep::Tile;
    task.tile = tile;
    PlannedRun run{templ, tileLogPath(templ, tiling, tile), taskRun(driver, task), nullptr};
    if (channels != nullptr) {
        // In the child, the channels as the batch had them when it was made.
        run.run = taskRun(driver, task, [channels]() { closeChannels(*channels, -1); });
        run.ended = [channels, index, tile](bool succeeded) { tileEnded((*channels)[index], tile, succeeded); };
    }
    return run;
}

// The merge's run; with `channels`, one beside the tiles, reading channel `index`.
PlannedRun mergeRun(const TemplateRun& driver, const std::string& templ, const Tiling& tiling,
                    std::vector<TilesChannel>* channels = nullptr, std::size_t index = 0)
{
    TileTask task;
    task.tiling = tiling;
    task.step = TileStep::Merge;
    PlannedRun run{templ, templ + ".log", taskRun(driver, task), nullptr};
    if (channels != nullptr) {
        run.run = [driver, task, channels, index](const std::string& name, const RunChannels& runChannels) {
            TileTask beside = task;
            beside.tilesChannel = (*channels)[index].readEnd;
            closeChannels(*channels, beside.tilesChannel);
            return driver(name, RunContext{runChannels, beside});
        };
    }
    return run;
}

// The tiles' logs have served once the merge is written, and so have what batches killed
// while writing them left.
void removeTileLogs(const std::string& templ, const Tiling& tiling)
{
    for (int tile = 0; tile < tiling.count(); ++tile) {
        std::error_code ec;
        fs::remove(tileLogPath(templ, tiling, tile), ec);
        PrivateOutput::removeAbandoned(tileLogPath(templ, tiling, tile));
    }
}

// After a template's tiled run in which no tile succeeded there is no part for a merge to
// come: the shares (or what their making left) and their lock go too. OUTPUT_FILE is read
// from the template again, as the runs read it; a template that cannot be read made none.
void removeUnusedShares(const std::string& templ, const Tiling& tiling, bool ownFolder)
{
    ParameterTemplateClass params;
    try {
        params.readFile(templ.c_str());
    } catch (const std::exception&) {
        return;
    }
    std::string output = params.OUTPUT_FILE;
    if (output.empty()) {
        return;
    }
    const size_t slash = templ.rfind('/');
    if (ownFolder && output[0] != '/' && slash != std::string::npos) {
        output = templ.substr(0, slash + 1) + output;
    }
    removeTileShares(tileShareFolder(output, tiling));
    std::error_code ec;
    fs::remove(tileLockPath(output, tiling), ec);
}

// One step of each template's tiled run (--tile K or --merge), each in a run of its own.
std::vector<BatchRunResult> runOneStep(const std::vector<std::string>& templates, const TileOptions& options,
                                       const RunnerOptions& runner, const TemplateRun& driver, int errFd,
                                       int* stopSignal)
{
    const Tiling& tiling = options.tiles;
    std::vector<PlannedRun> runs;
    for (const std::string& templ : templates) {
        runs.push_back(options.merge ? mergeRun(driver, templ, tiling) : tileRun(driver, templ, tiling, options.tile));
    }
    std::vector<BatchRunResult> results = runChildren(runs, runner, errFd, stopSignal);
    for (const BatchRunResult& result : results) {
        if (options.merge && result.succeeded) {
            removeTileLogs(result.templatePath, tiling);
        }
    }
    return results;
}

// With room for four runs or more, each template's merge starts with its tiles (taking one of
// the runs) and copies each part as it comes; with fewer, the tiles would lose too large a
// share of the runs to it, and it follows them. True, with a channel for each of the
// `templates`, when the merges start with the tiles; false, with none, when they follow
// (a channel that cannot be made included).
bool openTilesChannels(std::vector<TilesChannel>& channels, size_t templates, const Tiling& tiling, int jobs)
{
    channels.assign(templates, TilesChannel{});
    bool together = jobs >= 4;
    for (TilesChannel& channel : channels) {
        int ends[2];
        if (!together || ::pipe2(ends, O_CLOEXEC) != 0) {
            together = false;
            break;
        }
        channel.readEnd = ends[0];
        channel.writeEnd = ends[1];
        channel.unfinished = tiling.count();
    }
    if (!together) {
        closeChannels(channels, -1);
        channels.clear();
    }
    return together;
}

// A template's result from the results of its `tiles` tiles, from `first` in `runResults`:
// a success when all succeeded, else the first failure named; the longest lock wait of any.
// True when any tile succeeded.
bool takeTileResults(BatchRunResult& result, const std::vector<BatchRunResult>& runResults, size_t first, size_t tiles,
                     const Tiling& tiling)
{
    result.succeeded = true;
    bool anyTile = false;
    for (size_t k = 0; k < tiles; ++k) {
        const BatchRunResult& tile = runResults[first + k];
        result.longestLockWait = std::max(result.longestLockWait, tile.longestLockWait);
        anyTile = anyTile || tile.succeeded;
        if (!tile.succeeded && result.succeeded) {
            result.succeeded = false;
            result.failure = "tile " + std::to_string(k) + " of " + tiling.text() + ": " + tile.failure;
        }
    }
    return anyTile;
}

// A template's result from its merge's, its tiles having succeeded.
void takeMergeResult(BatchRunResult& result, const BatchRunResult& merge, const Tiling& tiling)
{
    result.succeeded = merge.succeeded;
    result.failure = merge.failure;
    if (merge.succeeded) {
        removeTileLogs(result.templatePath, tiling);
    }
}

}  // namespace

std::vector<BatchRunResult> runTiledBatch(const std::vector<std::string>& templates, const TileOptions& options,
                                          const RunnerOptions& runner, const TemplateRun& driver, int errFd,
                                          int* stopSignal)
{
    if (options.tile >= 0 || options.merge) {
        return runOneStep(templates, options, runner, driver, errFd, stopSignal);
    }
    int stopped = 0;
    const Tiling& tiling = options.tiles;
    const size_t tiles = static_cast<size_t>(tiling.count());
    std::vector<TilesChannel> channels;
    const bool together = openTilesChannels(channels, templates.size(), tiling, runner.jobs);
    std::vector<PlannedRun> runs;
    for (size_t t = 0; t < templates.size(); ++t) {
        const std::string& templ = templates[t];
        if (together) {
            runs.push_back(mergeRun(driver, templ, tiling, &channels, t));
        }
        for (int tile = 0; tile < tiling.count(); ++tile) {
            runs.push_back(tileRun(driver, templ, tiling, tile, together ? &channels : nullptr, t));
        }
    }
    const std::vector<BatchRunResult> runResults = runChildren(runs, runner, errFd, &stopped);
    closeChannels(channels, -1);
    if (stopSignal != nullptr) {
        *stopSignal = stopped;
    }

    const size_t perTemplate = tiles + (together ? 1 : 0);
    std::vector<BatchRunResult> results(templates.size());
    std::vector<PlannedRun> merges;
    std::vector<size_t> merged;  // the template of each merge still to run
    for (size_t t = 0; t < templates.size(); ++t) {
        results[t].templatePath = templates[t];
        const size_t first = t * perTemplate + (together ? 1 : 0);
        if (!takeTileResults(results[t], runResults, first, tiles, tiling)) {
            removeUnusedShares(templates[t], tiling, runner.ownFolder);
        }
        if (together) {
            if (results[t].succeeded) {
                takeMergeResult(results[t], runResults[t * perTemplate], tiling);
            }
            continue;
        }
        if (results[t].succeeded && stopped != 0) {
            // The tiles are done, but a stopped batch starts no merge: no output, so no success.
            results[t].succeeded = false;
            results[t].failure = "merge not started: the batch was stopped by " + stopSignalName(stopped);
        }
        if (results[t].succeeded) {
            merges.push_back(mergeRun(driver, templates[t], tiling));
            merged.push_back(t);
        }
    }
    if (merges.empty()) {
        return results;
    }
    const std::vector<BatchRunResult> mergeResults = runChildren(merges, runner, errFd, &stopped);
    if (stopSignal != nullptr && stopped != 0) {
        *stopSignal = stopped;
    }
    for (size_t m = 0; m < merged.size(); ++m) {
        takeMergeResult(results[merged[m]], mergeResults[m], tiling);
    }
    return results;
}
