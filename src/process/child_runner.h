// The runner of child processes that bldprep-batch and its tiled runs share: at most N runs at
// once, each in a process of its own, its standard output in a log of its own, its standard
// error forwarded line by line, its outcome read back through a pipe; the stop signals.
#ifndef BLDPREP_CHILD_RUNNER_H
#define BLDPREP_CHILD_RUNNER_H

#include "run/run_channels.h"

#include <functional>
#include <string>
#include <vector>

struct RunnerOptions {
    int jobs = 0;            // at most this many runs at once; 0 until chosen (the processors)
    bool ownFolder = false;  // -C: each run works in its template's folder
    int progressFd = -1;     // --progress-fd: the runs' progress records go there; -1 for none
};

// The processors this process may run on (its affinity), at least 1.
int processorCount();

struct BatchRunResult {
    std::string templatePath;  // as given
    bool succeeded = false;
    std::string failure;           // for a failure: the first line of its error
    double longestLockWait = 0.0;  // seconds the run waited for other runs' conversions
};

// What a child process does once it is set up: one run of the template `templateName` (as the
// child sees it: its file name alone for -C) with `channels`; returns the process's status.
using ChildRun = std::function<int(const std::string& templateName, const RunChannels& channels)>;

// One run of a template: the log that its standard output goes to, what its child process runs,
// and what the runner does once the run has ended, been refused or was never started (nothing
// when empty), told whether it succeeded.
struct PlannedRun {
    std::string templatePath;
    std::string logPath;
    ChildRun run;
    std::function<void(bool)> ended;
};

// Runs `runs`, at most `options.jobs` at once, and returns their results in the order given.
// Each run's standard output is written under a private name beside its log and put there
// whole when the run has ended (a log that cannot be written whole fails its run and is not
// put in place). Each run's standard error is forwarded to `errFd` line by line, each line
// after the template path and ": "; when `errFd` is a terminal a progress line (runs done,
// running, failed) is drawn there as well, and the forwarded lines are written above it. On
// SIGTERM, SIGINT or SIGHUP no more runs start, the running ones get SIGTERM (SIGKILL a few
// seconds later), and the runs interrupted or never started fail with that reason;
// `stopSignal`, when given, is set to that signal (0 when none came).
std::vector<BatchRunResult> runChildren(const std::vector<PlannedRun>& runs, const RunnerOptions& options, int errFd,
                                        int* stopSignal = nullptr);

#endif
