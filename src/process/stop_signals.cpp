// Stop signals through a self-pipe: the handler only records the first signal and writes one
// byte, which is all that is safe in a handler.
#include "process/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

volatile sig_atomic_t firstSignal = 0;
int wakeRead = -1;
int wakeWrite = -1;
struct sigaction previous[std::size(kStopSignals)];

void onStop(int sig)
{
    const int saved = errno;
    if (firstSignal == 0) {
        firstSignal = sig;
    }
    if (wakeWrite >= 0) {
        const char byte = 1;
        (void)!::write(wakeWrite, &byte, 1);  // result deliberately not checked: a full pipe is awake already
    }
    errno = saved;
}

}  // namespace

StopSignals::StopSignals()
{
    firstSignal = 0;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead = ends[0];
        wakeWrite = ends[1];
    }
    struct sigaction action = {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    for (int sig : kStopSignals) {
        sigaddset(&action.sa_mask, sig);
    }
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        ::sigaction(kStopSignals[i], &action, &previous[i]);
    }
}

StopSignals::~StopSignals()
{
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        ::sigaction(kStopSignals[i], &previous[i], nullptr);
    }
    for (int* fd : {&wakeRead, &wakeWrite}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

int StopSignals::fd() const
{
    return wakeRead;
}

int StopSignals::received() const
{
    return firstSignal;
}

void StopSignals::resetInChild()
{
    for (int sig : kStopSignals) {
        ::signal(sig, SIG_DFL);
    }
    ::signal(
        SIGXFSZ,
        SIG_DFL);  // the batch ignores it, so that a log beyond the size limit fails its run; the run ignores it too
    for (int* fd : {&wakeRead, &wakeWrite}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::string stopSignalName(int sig)
{
    const char* name = sigabbrev_np(sig);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(sig);
}
