// bldprep-batch: many templates, each run exactly as bldprep runs it but in a child process of
// its own, its standard output in TEMPLATE.log, and one honest line per template at the end.
#ifndef BLDPREP_BATCH_H
#define BLDPREP_BATCH_H

#include "tile_grid.h"

#include <functional>
#include <string>
#include <vector>

struct BatchOptions {
    int jobs = 0;            // at most this many runs at once; 0 until chosen (the processors)
    bool ownFolder = false;  // -C: each run works in its template's folder
    std::vector<std::string> templates;
    TileSpec tiles;      // --tiles CxR; no tiles (0 x 0) without it
    int tile = -1;       // --tile K
    bool merge = false;  // --merge
};

// The usage text, ending with a newline.
const char* batchUsage();

// Parses the arguments after the program name: -j N (or -jN), -C, --tiles CxR, --tile K,
// --merge, "--", templates, options
// anywhere before "--". Without -j the jobs are the processors this process may use. Returns
// false with `error` set for a usage error: an unknown option, a bad or missing -j value, no
// template, a template given twice (its log would be written by two runs), or a template
// whose log would replace another of the templates.
bool parseBatchArguments(const std::vector<std::string>& args, BatchOptions& options, std::string& error);

// The processors this process may run on (its affinity), at least 1.
int processorCount();

struct BatchRunResult {
    std::string templatePath;  // as given
    bool succeeded = false;
    std::string failure;           // for a failure: the first line of its error
    double longestLockWait = 0.0;  // seconds the run waited for other runs' conversions
};

// Runs every template, at most `options.jobs` at once, and returns their results in the
// order given. Each run's standard error is forwarded to `errFd` line by line, each line
// after the template path and ": "; when `errFd` is a terminal a progress line (runs done,
// running, failed) is drawn there as well, and the forwarded lines are written above it.
std::vector<BatchRunResult> runBatch(const BatchOptions& options, int errFd);

// One run of a template: the log that its standard output goes to, and what its child
// process sets up before the run (nothing when empty).
struct BatchRunSpec {
    std::string templatePath;
    std::string logPath;
    std::function<void()> setUp;
};

// Runs `runs` as runBatch runs templates, at most `jobs` at once, in their templates' folders
// with `ownFolder`; their results in the order given.
std::vector<BatchRunResult> runBatchRuns(const std::vector<BatchRunSpec>& runs, int jobs, bool ownFolder, int errFd);

// The lines "ok TEMPLATE" / "FAILED TEMPLATE: first line", then "N ok, M failed".
std::string batchSummary(const std::vector<BatchRunResult>& results);

// The whole command: 0 when every run succeeded, 1 when any failed, 2 for a usage error.
int runBatchMain(int argc, char** argv);

#endif
