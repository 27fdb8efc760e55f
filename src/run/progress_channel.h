// The machine-readable progress of a run for the program that started it (bldprep-batch
// --progress-fd): one text line per report of the run's long passes, on a descriptor.
#ifndef BLDPREP_PROGRESS_CHANNEL_H
#define BLDPREP_PROGRESS_CHANNEL_H

#include <cstddef>
#include <string>
#include <vector>

// The descriptor that progress records go to and the run's number in them; fd -1 (the
// default, as in bldprep itself) reports nothing.
void setProgressChannel(int fd, int runNumber);

// True while progress records are written (a channel is set and has not failed).
bool progressChannelOpen();

// The record "progress RUN DONE TOTAL TITLE\n" in one write (TOTAL -1 when unknown). A reader
// that has gone or a failed write closes the channel; the run itself goes on.
void reportProgress(const std::string& title, long long done, long long total);

// Takes the option at args[i], "--progress-fd N" (then i moves to N) or "--progress-fd=N", into
// `fd`; false with `error` set when N is not a whole number or no descriptor open here.
bool takeProgressFd(const std::vector<std::string>& args, size_t& i, int& fd, std::string& error);

#endif
