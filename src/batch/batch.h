// bldprep-batch: many templates, each run exactly as bldprep runs it but in a child process of
// its own, its standard output in TEMPLATE.log, and one honest line per template at the end.
#ifndef BLDPREP_BATCH_H
#define BLDPREP_BATCH_H

#include "tiles/tile_grid.h"

#include <functional>
#include <string>
#include <vector>

struct BatchOptions {
    int jobs = 0;            // at most this many runs at once; 0 until chosen (the processors)
    bool ownFolder = false;  // -C: each run works in its template's folder
    int progressFd = -1;     // --progress-fd: the runs' progress records go there; -1 for none
    std::vector<std::string> templates;
    Tiling tiles;        // --tiles CxR; no tiles (0 x 0) without it
    int tile = -1;       // --tile K
    bool merge = false;  // --merge
    bool help = false;   // -h or --help: the usage is wanted, nothing is run
};

// The usage text, ending with a newline.
const char* batchUsage();

// Parses the arguments after the program name: -j N (or -jN), -C, --progress-fd N (or
// --progress-fd=N, an open descriptor), --tiles CxR, --tile K, --merge, "--", templates,
// options anywhere before "--"; -h or --help sets `help` and ends the parsing, successful. Without -j the jobs are the
// processors this process may use. Returns false with `error` set for a usage error: an unknown option, a bad or
// missing -j value, no template, a template given twice (its log would be written by two runs), or a template whose log
// would replace another of the templates.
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
// order given. Each run's standard output is written under a private name beside
// TEMPLATE.log and put there whole when the run has ended (a log that cannot be written whole
// fails its run and is not put in place). Each run's standard error is forwarded to `errFd`
// line by line, each line after the template path and ": "; when `errFd` is a terminal a
// progress line (runs done, running, failed) is drawn there as well, and the forwarded lines
// are written above it. On SIGTERM, SIGINT or SIGHUP no more runs start, the running ones get
// SIGTERM (SIGKILL a few seconds later), and the runs interrupted or never started fail with
// that reason; `stopSignal`, when given, is set to that signal (0 when none came).
std::vector<BatchRunResult> runBatch(const BatchOptions& options, int errFd, int* stopSignal = nullptr);

// One run of a template: the log that its standard output goes to, what its child process
// sets up before the run (nothing when empty), and what the batch does once the run has ended,
// been refused or was never started (nothing when empty), told whether it succeeded.
struct PlannedRun {
    std::string templatePath;
    std::string logPath;
    std::function<void()> setUp;
    std::function<void(bool)> ended;
};

// Runs `runs` as runBatch runs templates, with the jobs, folders and progress channel of
// `options`; their results in the order given, `stopSignal` as runBatch sets it.
std::vector<BatchRunResult> runBatchRuns(const std::vector<PlannedRun>& runs, const BatchOptions& options, int errFd,
                                         int* stopSignal = nullptr);

// The lines "ok TEMPLATE" / "FAILED TEMPLATE: first line", then "N ok, M failed"; a template
// name holding a control character is quoted as GNU ls quotes it, so that each is one line.
std::string batchSummary(const std::vector<BatchRunResult>& results);

// The whole command: 0 when every run succeeded, 1 when any failed, 2 for a usage error,
// 128 + the signal's number when a signal stopped the batch.
int runBatchMain(int argc, char** argv);

#endif
