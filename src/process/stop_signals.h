// The signals that ask a batch to stop (SIGTERM, as scancel and a time limit send, SIGINT,
// SIGHUP): caught while the batch runs and turned into a descriptor that poll() wakes on.
#ifndef BLDPREP_STOP_SIGNALS_H
#define BLDPREP_STOP_SIGNALS_H

#include <string>

class StopSignals {
public:
    // Catches the three signals; the previous handlers come back when it goes.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Readable once a stop signal has come (-1 when no pipe could be made: then only
    // received() tells, at the latest after a poll's time-out).
    int fd() const;
    // The first stop signal that came, 0 while none did.
    int received() const;

    // In a child about to become a run: the default actions again, nothing blocked, the pipe
    // closed.
    static void resetInChild();
};

// "The batch was stopped by" NAME: "SIGTERM", or "signal N" for one without a name.
std::string stopSignalName(int sig);

#endif
