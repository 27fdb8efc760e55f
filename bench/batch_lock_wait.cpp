// Benchmark helper: runs templates exactly as bldprep-batch does (the same library runner,
// the same arguments) and prints, after its summary, the longest time any run waited for
// another run's conversion, which each run reports with its outcome.
#include "app/main.h"
#include "batch/batch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    BatchOptions options;
    std::string error;
    if (!parseBatchArguments(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "%s: %s\n%s", argv[0], error.c_str(), batchUsage());
        return 2;
    }
    const std::vector<BatchRunResult> results = runBatch(options, runTemplate, STDERR_FILENO);
    double longest = 0.0;
    std::string who;
    bool allOk = true;
    for (const auto& r : results) {
        allOk = allOk && r.succeeded;
        if (r.longestLockWait > longest) {
            longest = r.longestLockWait;
            who = r.templatePath;
        }
    }
    std::fputs(batchSummary(results).c_str(), stdout);
    std::printf("longest lock wait: %.3f s%s%s\n", longest, who.empty() ? "" : " (",
                who.empty() ? "" : (who + ")").c_str());
    return allOk ? 0 : 1;
}
