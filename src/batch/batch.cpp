// bldprep-batch: the argument parser, the choice between the plain and the tiled runs, the
// summary; the runs themselves are the child runner's (process/), each one made by the driver
// that the executable hands down.
#include "batch/batch.h"

#include "process/shell_quote.h"
#include "run/progress_channel.h"
#include "support/descriptors.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <utility>

namespace {

namespace fs = std::filesystem;

const char* const kProgram = "bldprep-batch";

// What tells two template paths apart: the file itself when it exists, else the path.
std::string fileKey(const std::string& path)
{
    // stat follows symbolic links, so a link and its target, or two hard links to one file, get
    // the same key however their paths are spelt. The words "file " and "path " keep the two kinds
    // of key from ever being equal.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        return "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    // Nothing is there to ask for an inode, which is usual for a log not yet written, so spelling
    // decides: "./a" and "b/../a" both become the absolute path of "a". If the absolute path
    // cannot be formed, the path as given is normalized instead.
    return "path " + (ec ? fs::path(path) : absolute).lexically_normal().string();
}

// Accepts 1 to INT_MAX in plain digits; `jobs` is left untouched when the result is false.
bool parseJobs(const std::string& text, int& jobs)
{
    // strtol by itself would take leading blanks, a sign or trailing text, so "+4", " 4" and "4x"
    // have to be turned away before it is called.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // strtol sets errno on overflow but never clears it, so an old error would otherwise make a
    // good number look out of range.
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || value < 1 || value > INT_MAX) {
        return false;
    }
    jobs = static_cast<int>(value);
    return true;
}

// Two templates that are one file would share their log; a log that is one of the templates
// would replace it.
bool checkTemplates(const std::vector<std::string>& templates, std::string& error)
{
    // Maps each file's key to the template as the user first wrote it, so that an error can name
    // both spellings.
    std::map<std::string, std::string> byKey;
    for (const auto& templ : templates) {
        // When the key is already present, emplace changes nothing and `at` points to the earlier
        // template, which the message then quotes.
        const auto [at, added] = byKey.emplace(fileKey(templ), templ);
        if (!added) {
            error = "the template " + quotedWhereControl(templ) + " is the same as " + quotedWhereControl(at->second) +
                    ": each run needs a log of its own; give it once";
            return false;
        }
    }
    // A second loop, since a log may collide with a template that comes later in the list: for "a"
    // and "a.log", the log of "a" has the key of the second template, known only once all the keys
    // are in the map.
    for (const auto& templ : templates) {
        const auto other = byKey.find(fileKey(templ + ".log"));
        if (other != byKey.end()) {
            error = "the log " + quotedWhereControl(templ + ".log") + " of the template " + quotedWhereControl(templ) +
                    " would replace the template " + quotedWhereControl(other->second);
            return false;
        }
    }
    return true;
}

// Parses the option at args[i] ("--tiles CxR", "--tile K" or "--merge"), moving `i` past its
// value; false with `error` set for a usage error.
bool parseTileOption(const std::vector<std::string>& args, size_t& i, BatchOptions& options, std::string& error)
{
    const std::string& option = args[i];
    if (option == "--merge") {
        options.merge = true;
        return true;
    }
    if (i + 1 == args.size()) {
        error = option + (option == "--tiles" ? " wants COLUMNSxROWS" : " wants a tile number");
        return false;
    }
    // Moving `i` here lets the caller's own loop step continue after the value instead of reading
    // it as a template.
    const std::string& value = args[++i];
    if (option == "--tiles") {
        return parseTiling(value, options.tiles, error);
    }
    // At most nine digits means at most 999999999, which fits an int, so the conversion below
    // needs no overflow check.
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) {
        error = "--tile wants a whole number of at least 0, not \"" + value + "\"";
        return false;
    }
    options.tile = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
    return true;
}

// Runs after all arguments are read, so --tile or --merge may stand before the --tiles it depends
// on.
bool checkTileOptions(const BatchOptions& options, std::string& error)
{
    if ((options.tile >= 0 || options.merge) && options.tiles.count() == 0) {
        error = std::string(options.merge ? "--merge" : "--tile") + " needs --tiles CxR";
        return false;
    }
    if (options.tile >= 0 && options.merge) {
        error = "--tile and --merge go in separate runs";
        return false;
    }
    // A tile of -1 means that none was asked for. With 3x2 there are 6 tiles, so 5 is the last one
    // accepted and 6 is refused. A count of zero was already refused above, so the range in the
    // message is never empty.
    if (options.tile >= options.tiles.count() && options.tile >= 0) {
        error = "--tile " + std::to_string(options.tile) + " is not one of the " +
                std::to_string(options.tiles.count()) + " tiles of " + options.tiles.text() + " (0 to " +
                std::to_string(options.tiles.count() - 1) + ")";
        return false;
    }
    return true;
}

}  // namespace

const char* batchUsage()
{
    return "usage: bldprep-batch [-j N] [-C] [--progress-fd N] [--tiles CxR [--tile K | --merge]] TEMPLATE...\n"
           "Runs each TEMPLATE as bldprep -templ TEMPLATE does, each in a process of its own, with\n"
           "its output in TEMPLATE.log; then prints one line per template and the counts.\n"
           "  -j N             at most N runs at once (N >= 1; default: the number of processors)\n"
           "  -C               run each template in its own folder, named by its file name\n"
           "  --progress-fd N  write the runs' progress records to the open descriptor N\n"
           "  --tiles CxR      split each combine3D2D template into C x R tiles, run them, merge them\n"
           "  --tile K         with --tiles: run tile K only (0 <= K < C*R), into its part\n"
           "  --merge          with --tiles: merge the C*R parts into the template's OUTPUT_FILE\n"
           "  -h, --help       print this usage and run nothing\n";
}

// One pass from left to right that stops at the first error or the first help option; the checks
// that need the whole list wait until the end.
bool parseBatchArguments(const std::vector<std::string>& args, BatchOptions& options, std::string& error)
{
    options = BatchOptions();
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument are shorter than two characters and so count as
        // templates, as does everything after "--".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            options.templates.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Returns before the closing checks, so help works with no template given and `jobs` may
        // still be 0; an error in an earlier argument is still reported first.
        if (arg == "--help") {
            options.help = true;
            return true;
        }
        if (arg == "--tiles" || arg == "--tile" || arg == "--merge") {
            if (!parseTileOption(args, i, options, error)) {
                return false;
            }
            continue;
        }
        // rfind with position 0 can match only at the start, which makes it a prefix test for the
        // "=" form.
        if (arg == "--progress-fd" || arg.rfind("--progress-fd=", 0) == 0) {
            if (!takeProgressFd(args, i, options.progressFd, error)) {
                return false;
            }
            continue;
        }
        // Must follow the tests for the long options above, since whatever still begins with two
        // dashes here is unknown.
        if (arg[1] == '-') {
            error = "unknown option " + arg;
            return false;
        }
        // Single letters may be joined: in "-Cj4", C sets the folder option, then j takes the
        // rest, "4", as its value. With "-Cj 4" the rest is empty and the next argument is used.
        for (size_t k = 1; k < arg.size(); ++k) {
            if (arg[k] == 'C') {
                options.ownFolder = true;
            } else if (arg[k] == 'h') {
                options.help = true;
                return true;
            } else if (arg[k] == 'j') {
                std::string value = arg.substr(k + 1);
                if (value.empty()) {
                    if (i + 1 == args.size()) {
                        error = "-j wants a number of runs";
                        return false;
                    }
                    value = args[++i];
                }
                if (!parseJobs(value, options.jobs)) {
                    error = "-j wants a whole number of at least 1, not \"" + value + "\"";
                    return false;
                }
                // The rest of this argument was the value of j, so its characters must not be read
                // as further options.
                break;
            } else {
                error = "unknown option -" + std::string(1, arg[k]);
                return false;
            }
        }
    }
    if (options.templates.empty()) {
        error = "no template given";
        return false;
    }
    // parseJobs refuses 0, so a 0 here can only mean that -j was not given.
    if (options.jobs == 0) {
        options.jobs = processorCount();
    }
    // The tile options are checked first, as that needs no look at the file system.
    return checkTileOptions(options, error) && checkTemplates(options.templates, error);
}

std::vector<BatchRunResult> runBatch(const BatchOptions& options, const TemplateRun& driver, int errFd, int* stopSignal)
{
    if (options.tiles.count() > 0) {
        return runTiledBatch(options.templates, options, options, driver, errFd, stopSignal);
    }
    // The empty TileTask makes the driver do the whole template instead of one tile step. The
    // driver is captured by value, so each planned run carries its own copy.
    const ChildRun wholeRun = [driver](const std::string& name, const RunChannels& channels) {
        return driver(name, RunContext{channels, TileTask()});
    };
    std::vector<PlannedRun> runs;
    for (const std::string& templ : options.templates) {
        runs.push_back({templ, templ + ".log", wholeRun, nullptr});
    }
    return runChildren(runs, options, errFd, stopSignal);
}

// Keeps the order of `results`. Two successes and one failure end in "2 ok, 1 failed"; an empty
// list gives "0 ok, 0 failed".
std::string batchSummary(const std::vector<BatchRunResult>& results)
{
    std::ostringstream text;
    int ok = 0;
    for (const auto& r : results) {
        if (r.succeeded) {
            ++ok;
            text << "ok " << quotedWhereControl(r.templatePath) << "\n";
        } else {
            text << "FAILED " << quotedWhereControl(r.templatePath) << ": " << r.failure << "\n";
        }
    }
    text << ok << " ok, " << results.size() - static_cast<size_t>(ok) << " failed\n";
    return text.str();
}

// Exit status: 2 for a usage error or help that could not be written, 128 plus the signal number
// after a stop, 1 for a failed run or an unwritten summary, otherwise 0.
int runBatchMain(int argc, char** argv, const TemplateRun& driver)
{
    BatchOptions options;
    std::string error;
    // With argc 0 there is no program name to skip, and starting at argv + 1 would put the
    // beginning of the range past its end.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!parseBatchArguments(args, options, error)) {
        std::fprintf(stderr, "%s: %s\n%s", kProgram, error.c_str(), batchUsage());
        return 2;
    }
    if (options.help) {
        if (!writeAllTo(STDOUT_FILENO, batchUsage())) {
            std::fprintf(stderr, "%s: unable to write the usage: %s\n", kProgram, std::strerror(errno));
            return 2;
        }
        return 0;
    }
    if (options.progressFd >= 0) {
        // The converter that a run starts has no business with the records. Result deliberately
        // not checked: the descriptor was found open, and the converter holding it is harmless.
        (void)::fcntl(options.progressFd, F_SETFD, FD_CLOEXEC);
    }
    // A standard error that has gone must not end the batch; its lines are simply lost. A log
    // beyond the file-size limit is that run's failure, not the batch's end.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // Stays 0 unless the runs are stopped by a signal, whose number is then left here for the exit
    // status.
    int stopSignal = 0;
    const std::vector<BatchRunResult> results = runBatch(options, driver, STDERR_FILENO, &stopSignal);
    // Built and written before the status is chosen, so a stopped batch still reports the results
    // it has.
    const std::string summary = batchSummary(results);
    const bool written = writeAllTo(STDOUT_FILENO, summary);
    if (!written) {
        std::fprintf(stderr, "%s: unable to write the summary: %s\n", kProgram, std::strerror(errno));
    }
    // Tested before the write failure and the failed runs, so a stop wins over both: SIGINT,
    // number 2, gives 130 and SIGTERM, number 15, gives 143.
    if (stopSignal != 0) {
        return 128 + stopSignal;  // as a shell reports a command that the signal ended
    }
    if (!written) {
        return 1;
    }
    for (const auto& r : results) {
        if (!r.succeeded) {
            return 1;
        }
    }
    return 0;
}
