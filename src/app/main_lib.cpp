// The program driver: banner, command line, one run of DataSetClass, closing report.
// Every error of a run is caught here, printed, and followed by the closing lines.
#include "app/main.h"

#include "output/private_output.h"
#include "picture/coverage_image.h"
#include "run/run_channels.h"
#include "run/run_outcome.h"
#include "support/GdalHelpers.h"
#include "support/descriptors.h"
#include "support/explained_error.h"
#include "template/data_set.h"
#include "tiles/tile_run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace {

const char* const usage[] = {" [ -option value] [ -h ]", nullptr};

const char* const help_msg[] = {" -templ     --file    parameter template file",
                                " -h         --help    print this help message", " ", nullptr};

void printUsage(FILE* out, const char* progName)
{
    fprintf(out, "\n\nusage:\n%s", progName);
    for (int i = 0; usage[i] != nullptr; ++i) {
        fprintf(out, "%s\n", usage[i]);
    }
    fprintf(out, "\n");
}

// The ctime text of `t` without its newline; empty when the time cannot be shown.
std::string timeText(time_t t)
{
    const char* text = ctime(&t);
    std::string result(text != nullptr ? text : "");
    const std::string::size_type newline = result.find('\n');
    if (newline != std::string::npos) {
        result.erase(newline);
    }
    return result;
}

// Seeds the C library's generator: SEED when set, otherwise the clock (and says so).
void seedGenerator(int seedParam)
{
    if (seedParam != 0) {
        srand(static_cast<unsigned int>(seedParam));
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Unsigned 32-bit arithmetic: the product wraps, only the low 32 bits remain.
    const uint32_t seed = static_cast<uint32_t>(now.tv_sec) * 1000000000U + static_cast<uint32_t>(now.tv_nsec);
    std::cout << "SEED GENERATED FROM clock_gettime() = " << seed << std::endl;
    srand(seed);
}

// The library may run out of memory where its exception cannot reach the run's handler (its
// driver registration, under a tight address-space limit): the run still ends with a line
// that says why before the process aborts as it would.
[[noreturn]] void terminateWithReason()
{
    try {
        if (const std::exception_ptr current = std::current_exception()) {
            std::rethrow_exception(current);
        }
    } catch (const std::bad_alloc&) {
        GdalHelpers::writeFatalLine("ERROR: out of memory\n");
    } catch (...) {
    }
    std::abort();
}

// A crash (in the library too, as when memory runs out where it cannot say so) ends the run
// with a line that says why, written straight to the descriptor since nothing else is safe
// here; the signal then ends the process as it would have.
void sayCrashAndEnd(int sig)
{
    // An abort after a fatal error's own line needs no other; the library also aborts without
    // one where it cannot even report (its emergency message goes to standard error alone).
    if (sig == SIGABRT && GdalHelpers::fatalErrorReported()) {
        raise(sig);
        return;
    }
    const char* line = sig == SIGSEGV   ? "ERROR: the run crashed (segmentation fault)\n"
                       : sig == SIGBUS  ? "ERROR: the run crashed (bus error)\n"
                       : sig == SIGFPE  ? "ERROR: the run crashed (arithmetic exception)\n"
                       : sig == SIGABRT ? "ERROR: the run crashed (aborted)\n"
                                        : "ERROR: the run crashed (illegal instruction)\n";
    ssize_t ignored = write(STDOUT_FILENO, "\n", 1);  // after whatever half line went before
    ignored = write(STDOUT_FILENO, line, std::strlen(line));
    (void)ignored;  // nothing is left to report a failed write to
    raise(sig);     // the handler was reset when it was entered
}

void sayCrashes()
{
    // Its own stack, so that a crash for want of stack is said too.
    static char stack[64 * 1024];
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = sizeof stack;
    const bool ownStack = sigaltstack(&alternate, nullptr) == 0;
    struct sigaction action {};
    action.sa_handler = sayCrashAndEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER | (ownStack ? SA_ONSTACK : 0);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        sigaction(sig, &action, nullptr);
    }
}

// SIGTERM, SIGINT and SIGHUP (a cancel, scancel, Ctrl-C) are taken by a thread of their own,
// since a handler could not safely remove files: the converter is ended, every private file
// that the run reserved removed, and the run then ends by the signal as it would have.
void watchStopSignals()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&stops, sig);
    }
    // Blocked in every thread started from here on, the watcher's included.
    if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) {
        return;
    }
    try {
        std::thread([stops] {
            int sig = 0;
            while (sigwait(&stops, &sig) != 0) {
            }
            PrivateOutput::freeze();  // the run goes no further with its outputs
            stopRunningConverter();
            PrivateOutput::discardAll();
            signal(sig, SIG_DFL);
            pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
            raise(sig);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the signals end the run at once, as before.
        pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    }
}

// The run of bldprep: a task of a tiled run (bldprep-batch --tiles) in place of the whole
// run when `task` has one.
int runDriver(int argc, char** argv, const TileTask& task);

}  // namespace

void set_options(int argc, char** argv, std::string& templateFile)
{
    if (argc < 2) {
        return;
    }
    const int numPairs = (argc - 2) / 2 + 1;
    for (int pair = 0; pair < numPairs; ++pair) {
        const char* option = argv[1 + 2 * pair];
        const char* value = argv[2 + 2 * pair];  // argv[argc] is the null pointer
        if (strcmp(option, "-templ") == 0) {
            if (value == nullptr) {
                // A missing value would otherwise be read from past the argument list.
                fprintf(stderr, "\n\n%s Missing value for option: %s \n", argv[0], option);
                printUsage(stderr, argv[0]);
                fflush(stderr);
                exit(1);
            }
            templateFile = value;
        } else if (strcmp(option, "-h") == 0) {
            printUsage(stdout, argv[0]);
            for (int i = 0; help_msg[i] != nullptr; ++i) {
                fprintf(stdout, "%s\n", help_msg[i]);
            }
            fflush(stdout);
            exit(1);
        } else {
            fprintf(stderr, "\n\n%s Invalid Option: %s \n", argv[0], option);
            printUsage(stderr, argv[0]);
            fflush(stderr);
            exit(1);
        }
    }
}

int runMain(int argc, char** argv)
{
    return runDriver(argc, argv, TileTask());
}

int runTemplate(const std::string& templateName, const RunContext& context)
{
    useRunChannels(context.channels);
    std::string program = "bldprep";
    std::string option = "-templ";
    std::string name = templateName;
    char* argv[] = {program.data(), option.data(), name.data(), nullptr};
    return runDriver(3, argv, context.task);
}

namespace {

int runDriver(int argc, char** argv, const TileTask& task)
{
    // Both names start empty: a failed call (getlogin_r without a controlling terminal) then
    // prints an empty name, never what the buffer happened to hold.
    char hostName[64] = "";
    char loginName[256] = "";
    if (gethostname(hostName, sizeof(hostName)) != 0) {
        hostName[0] = '\0';
    }
    hostName[sizeof(hostName) - 1] = '\0';
    if (getlogin_r(loginName, sizeof(loginName)) != 0) {
        loginName[0] = '\0';
    }
    loginName[sizeof(loginName) - 1] = '\0';

    std::set_terminate(terminateWithReason);
    // A write past the file-size limit then fails with EFBIG, which the writer reports naming
    // its file, instead of killing the run with its private files left behind.
    signal(SIGXFSZ, SIG_IGN);
    sayCrashes();
    watchStopSignals();

    std::cout << "Running on " << hostName << " USER = " << loginName << std::endl;

    const time_t tStart = time(nullptr);
    std::cout << timeText(tStart) << " : Beginning ANALYSIS." << std::endl;

    std::string templateFile;
    set_options(argc, argv, templateFile);

    std::cout << "TEMPLATE FILE = " << templateFile << std::endl;

    auto dataSet = std::make_unique<DataSetClass>();

    bool failed = false;
    std::string error;
    try {
        dataSet->readFile(templateFile.c_str());
        dataSet->print(stdout);
        seedGenerator(dataSet->SEED);
        if (task.step != TileStep::None) {
            runTileTask(*dataSet, dataSet->FUNCTION, task);
        } else {
            dataSet->run();
        }
    } catch (const std::bad_alloc&) {
        // The library's own text names no failure a user can act on.
        error = "ERROR: out of memory";
        std::cout << error << std::endl;
        failed = true;
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        failed = true;
        error = e.what();
        // Where standard output has only a bare line, standard error says which file and why.
        if (const auto* explained = dynamic_cast<const ExplainedError*>(&e)) {
            std::cout.flush();
            const std::string line = "bldprep: " + explained->explanation() + "\n";
            (void)writeAllTo(STDERR_FILENO, line);  // result deliberately not checked: the run fails either way
        }
    }

    dataSet.reset();

    const time_t tEnd = time(nullptr);
    std::cout << timeText(tEnd) << " : Completed ANALYSIS." << std::endl;

    const long long elapsed = static_cast<long long>(tEnd - tStart);
    const int e32 = static_cast<int>(elapsed);
    std::cout << "Elapsed time = " << elapsed << " sec = " << e32 / 86400 << " days " << (e32 / 3600) % 24 << " hours "
              << (e32 / 60) % 60 << " min " << e32 % 60 << " sec." << std::endl;

    // A report that did not reach standard output whole (a full disk under a redirection) is
    // the run's failure too; it can only be told on standard error.
    errno = 0;
    std::cout.flush();
    const bool flushFailed = std::fflush(stdout) != 0;
    if (!std::cout || flushFailed || std::ferror(stdout) != 0) {
        // The reason is known when the last write failed; an earlier one's is gone.
        const int lastError = errno;
        const std::string reason = std::string("ERROR: unable to write standard output") +
                                   (lastError != 0 ? std::string(": ") + std::strerror(lastError) : "");
        std::fprintf(stderr, "%s\n", reason.c_str());
        if (!failed) {
            failed = true;
            error = reason;
        }
    }
    // Only a batch runner listens; bldprep's own status stays 1 either way.
    reportRunOutcome(failed, error);
    return 1;
}

}  // namespace
