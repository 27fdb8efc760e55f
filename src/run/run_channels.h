// What a run started by a batch runner gets from it: where its outcome record and its progress
// records go, and its number among the runs. bldprep run on its own has none.
#ifndef BLDPREP_RUN_CHANNELS_H
#define BLDPREP_RUN_CHANNELS_H

struct RunChannels {
    int outcomeFd = -1;   // the outcome channel (run_outcome); -1 for none
    int progressFd = -1;  // the progress channel (progress_channel); -1 for none
    int runNumber = 0;    // the run's number in its progress records
};

// Makes `channels` this process's outcome and progress channels: a run and its process are
// one, and the run's reporters are reached from anywhere in it, worker threads included.
void useRunChannels(const RunChannels& channels);

#endif
