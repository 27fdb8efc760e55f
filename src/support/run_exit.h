// The one way a run ends the process at once after a failure, for the units below the run's
// outcome record: the record is told through the report that the run layer hands down.
#ifndef BLDPREP_RUN_EXIT_H
#define BLDPREP_RUN_EXIT_H

#include <string>

// Tells `reason` to the report set by setRunExitReport (nothing when none is), flushes
// standard output, then exit(1). The callers print their own line first, if any.
[[noreturn]] void exitRunAfterFailure(const std::string& reason);

// What exitRunAfterFailure calls with its reason before the process ends; nullptr for nothing.
void setRunExitReport(void (*report)(const std::string& reason));

#endif
