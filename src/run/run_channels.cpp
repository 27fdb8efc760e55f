// The channels of a run, set for the process that makes it.
#include "run/run_channels.h"

#include "run/progress_channel.h"
#include "run/run_outcome.h"

void useRunChannels(const RunChannels& channels)
{
    setProgressChannel(channels.progressFd, channels.runNumber);
    setRunOutcomeChannel(channels.outcomeFd);
}
