// How a run ended, told to a batch runner that started it in a child process: whether it
// succeeded, the first line of its error, and how long it waited for other runs' conversions.
#ifndef BLDPREP_RUN_OUTCOME_H
#define BLDPREP_RUN_OUTCOME_H

#include <string>

// The descriptor that the outcome record of this process's run is written to; -1 (the
// default, as in bldprep itself) writes none.
void setRunOutcomeChannel(int fd);

// A failure that the run does not print and that throws nothing (a picture the converter was
// given no path for), so that a batch runner still counts the run as failed.
void noteRunFailure(const std::string& message);

// The time one conversion waited for the lock of its PPM path; the longest is reported.
void noteLockWait(double seconds);

// Called once by the driver when the run has ended: a failure when `failed` is set (with the
// caught error's text) or when a failure was noted, a success otherwise. Later calls and
// those without a channel write nothing.
void reportRunOutcome(bool failed, const std::string& error);

// exitRunAfterFailure (support/run_exit.h) reports its reason as the run's failure once a
// channel is set.

// One decoded outcome record, as a batch runner reads it.
struct RunOutcomeRecord {
    bool succeeded = false;
    std::string firstLine;  // of the error, for a failure
    double longestLockWait = 0.0;
};

// Decodes what a run wrote to its channel; false when the text is no complete record (the
// run ended before reporting).
bool parseRunOutcome(const std::string& text, RunOutcomeRecord& record);

// The first line of `text`, without its line end.
std::string firstLineOf(const std::string& text);

#endif
