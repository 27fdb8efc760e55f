// The runner of child processes: at most N going, each one run handed to it as a function and
// told its outcome channel through a pipe of its own; the forwarding of the children's standard
// error, the progress line, the stop signals.
#include "process/child_runner.h"

#include "output/private_output.h"
#include "process/shell_quote.h"
#include "process/stop_signals.h"
#include "run/run_outcome.h"
#include "support/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <utility>

namespace {

// The progress line and the stop's notice are bldprep-batch's lines.
const char* const kProgram = "bldprep-batch";

// How long the runs have to end after the SIGTERM of a stopped batch before they are killed.
constexpr double kStopGraceSeconds = 5.0;

// A standard error that refuses is no reason to stop the runs.
void writeText(int fd, const std::string& text)
{
    (void)writeAllTo(fd, text);  // result deliberately not checked: the runs go on either way
}

// Reads what `fd` holds now into `into`; false at the end of the stream (or on an error).
bool drain(int fd, std::string& into)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// A pipe whose read end (ours) does not block and whose two ends close on exec, so that the
// converter started by a run holds neither.
bool makePipe(int ends[2])
{
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    const int flags = ::fcntl(ends[0], F_GETFL);
    return flags >= 0 && ::fcntl(ends[0], F_SETFL, flags | O_NONBLOCK) == 0;
}

// The progress line on a terminal: runs done of all, running, failed.
class BatchProgressLine {
public:
    BatchProgressLine(int fd, int total) : fd(fd), total(total), active(isatty(fd) == 1) {}

    void update(int doneNow, int runningNow, int failedNow)
    {
        done = doneNow;
        running = runningNow;
        failed = failedNow;
        dirty = true;
    }
    // Draws at most a few times a second, unless `now` is asked for.
    void draw(bool force)
    {
        const double now = monotonicSeconds();
        if (!active || !dirty || (!force && now - lastDraw < 0.1)) {
            return;
        }
        lastDraw = now;
        dirty = false;
        std::string line = std::string(kProgram) + ": " + std::to_string(done) + " of " + std::to_string(total) +
                           " done, " + std::to_string(running) + " running, " + std::to_string(failed) + " failed";
        const size_t width = line.size();
        if (width < shown) {
            line.append(shown - width, ' ');
        }
        shown = width;
        writeText(fd, "\r" + line);
    }
    // Lines of the runs' standard error go above the line, which is drawn again after them.
    void writeAbove(const std::string& lines)
    {
        if (!active) {
            writeText(fd, lines);
            return;
        }
        writeText(fd, "\r" + std::string(shown, ' ') + "\r" + lines);
        shown = 0;
        dirty = true;
        draw(true);
    }
    void finish()
    {
        if (active) {
            dirty = true;
            draw(true);
            writeText(fd, "\n");
        }
    }

private:
    int fd;
    int total;
    bool active;
    int done = 0;
    int running = 0;
    int failed = 0;
    bool dirty = true;
    double lastDraw = 0.0;
    size_t shown = 0;
};

struct ActiveRun {
    size_t index = 0;
    pid_t pid = -1;      // also the run's process group
    int outFd = -1;      // read end of the run's standard output, which goes into its log
    int errFd = -1;      // read end of the run's standard error
    int outcomeFd = -1;  // read end of its outcome channel
    std::string errText;
    std::string outcome;
    std::unique_ptr<PrivateLog> log;  // published at the log's path once the run has ended
    std::string logError;             // why the log cannot be written whole, once it cannot
    bool interrupted = false;         // running when the batch was stopped
};

std::string logFailure(const std::string& log, const std::string& reason)
{
    return "ERROR: unable to write the log \"" + quotedWhereControl(log) + "\": " + reason;
}

std::string signalText(int sig)
{
    const char* name = strsignal(sig);
    return "ended by signal " + std::to_string(sig) + (name != nullptr ? std::string(" (") + name + ")" : "");
}

// The child's side: a process group of its own (so that a stop reaches its converter too),
// ended when the batch dies; standard output and error into the pipes, the outcome channel
// and the progress channel made, the folder changed for -C; then the run it was handed.
[[noreturn]] void runChild(const PlannedRun& planned, size_t index, const RunnerOptions& options, int outWrite,
                           int errWrite, int outcomeWrite, const std::vector<int>& parentFds, pid_t batch)
{
    const std::string& templ = planned.templatePath;
    ::setpgid(0, 0);
    StopSignals::resetInChild();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != batch) {
        _exit(1);  // the batch is gone already
    }
    const bool ownFolder = options.ownFolder;
    // Moved away first: the progress descriptor may be the standard output or error replaced here.
    RunChannels channels;
    channels.progressFd = options.progressFd >= 0 ? ::fcntl(options.progressFd, F_DUPFD_CLOEXEC, 3) : -1;
    channels.runNumber = static_cast<int>(index) + 1;
    ::dup2(outWrite, STDOUT_FILENO);
    ::dup2(errWrite, STDERR_FILENO);
    for (int fd : parentFds) {
        ::close(fd);
    }
    for (int fd : {outWrite, errWrite}) {
        if (fd > STDERR_FILENO) {
            ::close(fd);
        }
    }
    signal(SIGPIPE, SIG_DFL);  // as bldprep has it, and the converter after it
    channels.outcomeFd = outcomeWrite;

    std::string name = templ;
    if (ownFolder) {
        const size_t slash = templ.rfind('/');
        if (slash != std::string::npos) {
            const std::string folder = slash == 0 ? "/" : templ.substr(0, slash);
            name = templ.substr(slash + 1);
            if (::chdir(folder.c_str()) != 0) {
                useRunChannels(channels);
                reportRunOutcome(true,
                                 "ERROR: unable to change to the folder \"" + folder + "\": " + std::strerror(errno));
                _exit(1);
            }
        }
    }
    const int status = planned.run(name, channels);
    std::cout.flush();
    std::fflush(stdout);
    std::exit(status);
}

class Runner {
public:
    Runner(const std::vector<PlannedRun>& runs, const RunnerOptions& options, int errFd)
        : runs(runs), options(options), results(runs.size()), progress(errFd, static_cast<int>(runs.size()))
    {
        for (size_t i = 0; i < results.size(); ++i) {
            results[i].templatePath = runs[i].templatePath;
        }
    }

    // `stopSignal` is set to the signal that stopped the batch, 0 when none did.
    std::vector<BatchRunResult> run(int& stopSignal)
    {
        const StopSignals stops;
        const size_t jobs = static_cast<size_t>(options.jobs > 0 ? options.jobs : processorCount());
        size_t next = 0;
        while ((next < results.size() && stopping == 0) || !active.empty()) {
            while (active.size() < jobs && next < results.size() && stopping == 0) {
                start(next++);
            }
            progress.update(static_cast<int>(done), static_cast<int>(active.size()), failed);
            progress.draw(false);
            wait(stops.fd());
            if (stopping == 0 && stops.received() != 0) {
                stop(stops.received());
            }
            if (stopping != 0 && monotonicSeconds() >= killAt) {
                for (auto& run : active) {
                    ::kill(-run.pid, SIGKILL);
                }
            }
        }
        for (; next < results.size(); ++next) {
            finish(next, false, "not started: the batch was stopped by " + stopSignalName(stopping), 0.0);
        }
        progress.update(static_cast<int>(done), 0, failed);
        progress.finish();
        stopSignal = stopping;
        return results;
    }

private:
    // No more runs start; the running ones are asked to end, and killed if they do not.
    void stop(int sig)
    {
        stopping = sig;
        killAt = monotonicSeconds() + kStopGraceSeconds;
        for (auto& run : active) {
            run.interrupted = true;
            ::kill(-run.pid, SIGTERM);
        }
        progress.writeAbove(std::string(kProgram) + ": " + stopSignalName(sig) +
                            " received: no more runs are started; the running ones are stopped\n");
    }

    void start(size_t index)
    {
        const std::string& logPath = runs[index].logPath;
        auto log = std::make_unique<PrivateLog>();
        std::string error;
        if (!log->create(logPath, error)) {
            finish(index, false, logFailure(logPath, error), 0.0);
            return;
        }
        int pipes[3][2];  // standard output, standard error, the outcome channel
        int made = 0;
        for (; made < 3 && makePipe(pipes[made]); ++made) {
        }
        if (made < 3) {
            const int err = errno;
            for (int i = 0; i < made; ++i) {
                ::close(pipes[i][0]);
                ::close(pipes[i][1]);
            }
            finish(index, false, std::string("ERROR: unable to start the run: ") + std::strerror(err), 0.0);
            return;
        }
        std::vector<int> parentFds;
        for (const auto& run : active) {
            parentFds.insert(parentFds.end(), {run.outFd, run.errFd, run.outcomeFd});
            const std::vector<int> logFds = run.log->descriptors();
            parentFds.insert(parentFds.end(), logFds.begin(), logFds.end());
        }
        const std::vector<int> ownLogFds = log->descriptors();
        parentFds.insert(parentFds.end(), ownLogFds.begin(), ownLogFds.end());
        for (auto& ends : pipes) {
            parentFds.push_back(ends[0]);
        }

        std::cout.flush();
        std::fflush(nullptr);  // nothing buffered may be written twice, by the child as well
        const pid_t batch = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            runChild(runs[index], index, options, pipes[0][1], pipes[1][1], pipes[2][1], parentFds, batch);
        }
        const int forkError = errno;
        for (auto& ends : pipes) {
            ::close(ends[1]);
        }
        if (pid < 0) {
            for (auto& ends : pipes) {
                ::close(ends[0]);
            }
            finish(index, false, std::string("ERROR: unable to start the run: ") + std::strerror(forkError), 0.0);
            return;
        }
        ::setpgid(pid, pid);  // as the child does, so that a stop right now reaches the group
        ActiveRun run;
        run.index = index;
        run.pid = pid;
        run.outFd = pipes[0][0];
        run.errFd = pipes[1][0];
        run.outcomeFd = pipes[2][0];
        run.log = std::move(log);
        active.push_back(std::move(run));
    }

    // Waits for output of a run or for a run's end (a child's end closes its pipes; the poll
    // times out as well, for a child whose pipes some other process still holds).
    void wait(int stopFd)
    {
        std::vector<pollfd> fds;
        for (const auto& run : active) {
            for (int fd : {run.outFd, run.errFd, run.outcomeFd}) {
                if (fd >= 0) {
                    fds.push_back({fd, POLLIN, 0});
                }
            }
        }
        const bool allClosed = fds.empty();
        if (stopFd >= 0 && stopping == 0) {
            fds.push_back({stopFd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), allClosed ? 5 : 100) < 0 && errno != EINTR) {
            struct timespec pause = {0, 5000000};
            nanosleep(&pause, nullptr);
        }
        if (stopFd >= 0) {
            // Emptied, so that a byte written there by a child caught just after its fork, which
            // tells this process nothing, cannot keep the poll awake.
            std::string woken;
            (void)drain(stopFd, woken);  // result deliberately not checked: only the signal's record counts
        }
        for (auto& run : active) {
            readFrom(run);
        }
        for (size_t i = 0; i < active.size();) {
            int status = 0;
            const pid_t ended = ::waitpid(active[i].pid, &status, WNOHANG);
            if (ended == active[i].pid || (ended < 0 && errno == ECHILD)) {
                end(active[i], ended == active[i].pid ? status : -1);
                active.erase(active.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }

    void readFrom(ActiveRun& run)
    {
        if (run.outFd >= 0) {
            std::string text;
            const bool open = drain(run.outFd, text);
            // Once the log cannot take a write, the rest is read and dropped, so that the run
            // is never held up by a full pipe.
            if (!text.empty() && run.logError.empty()) {
                (void)run.log->write(text, run.logError);  // a failure is kept in logError
            }
            if (!open) {
                ::close(run.outFd);
                run.outFd = -1;
            }
        }
        if (run.errFd >= 0 && !drain(run.errFd, run.errText)) {
            ::close(run.errFd);
            run.errFd = -1;
        }
        forwardLines(run, false);
        if (run.outcomeFd >= 0 && !drain(run.outcomeFd, run.outcome)) {
            ::close(run.outcomeFd);
            run.outcomeFd = -1;
        }
    }

    // Whole lines only, so that two runs' lines never mix; the rest when the run has ended.
    void forwardLines(ActiveRun& run, bool ended)
    {
        const std::string prefix = quotedWhereControl(runs[run.index].templatePath) + ": ";
        std::string lines;
        size_t start = 0;
        for (size_t nl; (nl = run.errText.find('\n', start)) != std::string::npos; start = nl + 1) {
            lines += prefix + run.errText.substr(start, nl + 1 - start);
        }
        run.errText.erase(0, start);
        if (ended && !run.errText.empty()) {
            lines += prefix + run.errText + "\n";
            run.errText.clear();
        }
        if (!lines.empty()) {
            progress.writeAbove(lines);
        }
    }

    // `status` is -1 when the child's status could not be had.
    void end(ActiveRun& run, int status)
    {
        readFrom(run);
        forwardLines(run, true);
        if (stopping != 0) {
            ::kill(-run.pid, SIGKILL);  // what the run started goes with it, once the batch is stopped
        }
        for (int* fd : {&run.outFd, &run.errFd, &run.outcomeFd}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
        // Whatever the run did, its log holds all it wrote, or is not put in place at all.
        const std::string& logPath = runs[run.index].logPath;
        if (run.logError.empty()) {
            (void)run.log->publish(run.logError);  // a failure is kept in logError
        }
        if (!run.logError.empty()) {
            run.log->discard();
            progress.writeAbove(quotedWhereControl(runs[run.index].templatePath) + ": " +
                                logFailure(logPath, run.logError) + "\n");
        }
        RunOutcomeRecord record;
        const bool reported = parseRunOutcome(run.outcome, record);
        const bool succeeded =
            reported && record.succeeded && status != -1 && WIFEXITED(status) && run.logError.empty();
        if (run.interrupted && !succeeded) {
            finish(run.index, false, "interrupted: the batch was stopped by " + stopSignalName(stopping),
                   record.longestLockWait);
        } else if (status != -1 && WIFSIGNALED(status)) {
            finish(run.index, false, signalText(WTERMSIG(status)), record.longestLockWait);
        } else if (!reported) {
            const std::string how =
                status != -1 && WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "unknown";
            finish(run.index, false, "ended without telling how the run went (" + how + ")", 0.0);
        } else if (!record.succeeded) {
            finish(run.index, false, record.firstLine, record.longestLockWait);
        } else if (!run.logError.empty()) {
            finish(run.index, false, logFailure(logPath, run.logError), record.longestLockWait);
        } else {
            finish(run.index, true, "", record.longestLockWait);
        }
    }

    void finish(size_t index, bool succeeded, const std::string& failure, double lockWait)
    {
        BatchRunResult& result = results[index];
        result.succeeded = succeeded;
        result.failure = succeeded ? "" : failure;
        result.longestLockWait = lockWait;
        ++done;
        failed += succeeded ? 0 : 1;
        if (runs[index].ended) {
            runs[index].ended(succeeded);
        }
    }

    const std::vector<PlannedRun>& runs;
    const RunnerOptions& options;
    std::vector<BatchRunResult> results;
    std::vector<ActiveRun> active;
    BatchProgressLine progress;
    size_t done = 0;
    int failed = 0;
    int stopping = 0;  // the signal that stopped the batch
    double killAt = 0.0;
};

}  // namespace

int processorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return CPU_COUNT(&set);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 && online < INT_MAX ? static_cast<int>(online) : 1;
}

std::vector<BatchRunResult> runChildren(const std::vector<PlannedRun>& runs, const RunnerOptions& options, int errFd,
                                        int* stopSignal)
{
    int stopped = 0;
    std::vector<BatchRunResult> results = Runner(runs, options, errFd).run(stopped);
    if (stopSignal != nullptr) {
        *stopSignal = stopped;
    }
    return results;
}
