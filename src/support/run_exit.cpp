// The process's end after a failure, with the report handed down by the run layer.
#include "support/run_exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

void (*exitReport)(const std::string&) = nullptr;

}  // namespace

void setRunExitReport(void (*report)(const std::string& reason))
{
    exitReport = report;
}

void exitRunAfterFailure(const std::string& reason)
{
    if (exitReport != nullptr) {
        exitReport(reason);
    }
    std::cout.flush();
    std::fflush(stdout);
    std::exit(1);
}
