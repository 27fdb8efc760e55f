// Progress records: short lines, each in a single write so that the records of runs side by
// side on one pipe never mix; a broken pipe ends the reports, never the run.
#include "run/progress_channel.h"

#include "support/descriptors.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace {

int channel = -1;
int run = 0;
// Passes that count on worker threads report from those threads.
std::mutex channelMutex;

// Writes with SIGPIPE held back in this thread, so that a reader that has gone gives EPIPE
// instead of ending the run; a SIGPIPE raised by this write is taken away again.
bool writeWithoutSigpipe(int fd, const std::string& text)
{
    sigset_t pipeOnly;
    sigset_t before;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipeOnly, &before) != 0) {
        return false;
    }
    sigset_t pending;
    sigemptyset(&pending);
    const bool alreadyPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    const bool written = writeAllTo(fd, text);
    const int writeError = errno;
    if (!written && writeError == EPIPE && !alreadyPending) {
        const struct timespec noWait = {0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written;
}

}  // namespace

void setProgressChannel(int fd, int runNumber)
{
    const std::lock_guard<std::mutex> lock(channelMutex);
    channel = fd;
    run = runNumber;
}

bool progressChannelOpen()
{
    const std::lock_guard<std::mutex> lock(channelMutex);
    return channel >= 0;
}

void reportProgress(const std::string& title, long long done, long long total)
{
    const std::lock_guard<std::mutex> lock(channelMutex);
    if (channel < 0) {
        return;
    }
    const std::string record = "progress " + std::to_string(run) + " " + std::to_string(done) + " " +
                               std::to_string(total) + " " + title + "\n";
    if (!writeWithoutSigpipe(channel, record)) {
        channel = -1;  // nobody reads the records any more: the run goes on without them
    }
}

bool takeProgressFd(const std::vector<std::string>& args, size_t& i, int& fd, std::string& error)
{
    const std::string option = "--progress-fd";
    std::string value;
    if (args[i].size() > option.size()) {
        value = args[i].substr(option.size() + 1);
    } else if (i + 1 < args.size()) {
        value = args[++i];
    } else {
        error = option + " wants a descriptor";
        return false;
    }
    errno = 0;
    const long number = value.empty() || value.find_first_not_of("0123456789") != std::string::npos
                            ? -1
                            : std::strtol(value.c_str(), nullptr, 10);
    if (number < 0 || number > INT_MAX || errno != 0) {
        error = option + " wants a descriptor number, not \"" + value + "\"";
        return false;
    }
    if (::fcntl(static_cast<int>(number), F_GETFD) < 0) {
        error = option + " " + value + ": no such open descriptor";
        return false;
    }
    fd = static_cast<int>(number);
    return true;
}
