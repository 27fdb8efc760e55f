// bldprep-batch: many templates, each run exactly as bldprep runs it but in a child process of
// its own, its standard output in TEMPLATE.log, and one honest line per template at the end.
#ifndef BLDPREP_BATCH_H
#define BLDPREP_BATCH_H

#include "process/child_runner.h"
#include "tiles/run_context.h"
#include "tiles/tiled_batch.h"

#include <string>
#include <vector>

// The runner's options (-j, -C, --progress-fd), the tile options and the templates.
struct BatchOptions : RunnerOptions, TileOptions {
    std::vector<std::string> templates;
    bool help = false;  // -h or --help: the usage is wanted, nothing is run
};

// The usage text, ending with a newline.
const char* batchUsage();

// Parses the arguments after the program name: -j N (or -jN), -C, --progress-fd N (or
// --progress-fd=N, an open descriptor), --tiles CxR, --tile K, --merge, "--", templates,
// options anywhere before "--"; -h or --help sets `help` and ends the parsing, successful.
// Without -j the jobs are the processors this process may use. Returns false with `error` set
// for a usage error: an unknown option, a bad or missing -j value, no template, a template
// given twice (its log would be written by two runs), or a template whose log would replace
// another of the templates.
bool parseBatchArguments(const std::vector<std::string>& args, BatchOptions& options, std::string& error);

// Runs every template through `driver`, each in a child process of its own (runChildren),
// its log TEMPLATE.log, or the tiled runs of --tiles (runTiledBatch); their results in the
// order given, `stopSignal` as runChildren sets it.
std::vector<BatchRunResult> runBatch(const BatchOptions& options, const TemplateRun& driver, int errFd,
                                     int* stopSignal = nullptr);

// The lines "ok TEMPLATE" / "FAILED TEMPLATE: first line", then "N ok, M failed"; a template
// name holding a control character is quoted as GNU ls quotes it, so that each is one line.
std::string batchSummary(const std::vector<BatchRunResult>& results);

// The whole command, each run made by `driver`: 0 when every run succeeded, 1 when any
// failed, 2 for a usage error, 128 + the signal's number when a signal stopped the batch.
int runBatchMain(int argc, char** argv, const TemplateRun& driver);

#endif
