// Coverage images: PPM writer, palette, cell rows and the conversion step.
// The converter is started directly, never through a shell, so paths cannot turn into commands.
#include "picture/coverage_image.h"

#include "output/private_output.h"
#include "run/run_outcome.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>

extern char** environ;

const char* const PALETTE_BLACK = "  0   0   0";
const char* const PALETTE_GREEN = "  0 255   0";
const char* const PALETTE_CYAN = "  0 255 255";
const char* const PALETTE_WHITE = "255 255 255";
const char* const PALETTE_RED = "255   0   0";

const PaletteList& rasterPalette()
{
    static const PaletteList palette = {PALETTE_BLACK, PALETTE_GREEN, PALETTE_CYAN, PALETTE_WHITE, PALETTE_RED};
    return palette;
}

CoverageImageClass::CoverageImageClass() : file(nullptr), columns(0), rows(0), rowsWritten(0), complete(false) {}

CoverageImageClass::~CoverageImageClass()
{
    closeFile(false);
}

void CoverageImageClass::open(const std::string& imagePath, int numColumns, int numRows)
{
    closeFile(false);
    complete = false;
    const int fd = scratch.create(imagePath);
    file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int err = errno;
        ::close(fd);
        scratch.discard();
        throw ImageRefusal(imagePath, std::strerror(err));
    }
    path = imagePath;
    columns = numColumns;
    rows = numRows;
    rowsWritten = 0;
    const int headerBytes = std::fprintf(file, "P3\n%d %d %d\n", columns, rows, 255);
    if (headerBytes < 0) {
        closeFile(false);
        throw std::runtime_error("ERROR: unable to write coverage image \"" + path + "\"");
    }
    // The room for the whole image, 12 bytes a cell (an 11-character palette text and its
    // separator), reserved at once: the rows are then written into room already found, and
    // the rename that puts the file in place has none left to find. The file's size stays
    // what is written.
    const off_t bytes = headerBytes + static_cast<off_t>(rows) * columns * 12;
    (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0,
                      bytes);  // result deliberately not checked: without it the room is found later
}

void CoverageImageClass::writeRow(const int* values, const PaletteList& palette)
{
    if (file == nullptr) {
        throw std::logic_error("CoverageImageClass::writeRow: no image open");
    }
    if (rowsWritten >= rows) {
        throw std::logic_error("CoverageImageClass::writeRow: more rows than the header of \"" + path + "\" holds");
    }
    // The row's length first, then its texts copied into place: a row is written once, and
    // many times a second.
    size_t length = 0;
    for (int c = 0; c < columns; ++c) {
        const int v = values[c];
        if (v < 0 || static_cast<size_t>(v) >= palette.size()) {
            throw std::out_of_range("CoverageImageClass::writeRow: cell value " + std::to_string(v) +
                                    " outside the palette");
        }
        length += palette[static_cast<size_t>(v)].size() + 1;
    }
    rowText.resize(std::max<size_t>(length, 1));
    char* out = rowText.data();
    for (int c = 0; c < columns; ++c) {
        const std::string& text = palette[static_cast<size_t>(values[c])];
        std::memcpy(out, text.data(), text.size());
        out += text.size();
        *out++ = ' ';
    }
    rowText.back() = '\n';  // in place of the last separator
    if (std::fwrite(rowText.data(), 1, rowText.size(), file) != rowText.size()) {
        throw std::runtime_error("ERROR: unable to write coverage image \"" + path + "\"");
    }
    ++rowsWritten;
}

void CoverageImageClass::close()
{
    closeFile(true);
}

void CoverageImageClass::closeFile(bool report)
{
    if (file == nullptr) {
        return;
    }
    const bool failed = std::fclose(file) != 0;
    file = nullptr;
    complete = !failed && rowsWritten == rows;
    if (!complete) {
        scratch.discard();  // an incomplete image is never converted
    }
    if (!report) {
        return;
    }
    if (failed) {
        throw std::runtime_error("ERROR: unable to write coverage image \"" + path + "\"");
    }
    if (rowsWritten != rows) {
        throw std::logic_error("CoverageImageClass::close: " + std::to_string(rowsWritten) + " of " +
                               std::to_string(rows) + " rows written to \"" + path + "\"");
    }
}

void CoverageImageClass::requireComplete(const char* caller) const
{
    if (!complete || !scratch.isPending()) {
        throw std::logic_error(std::string("CoverageImageClass::") + caller + ": no complete image to put in place");
    }
}

void CoverageImageClass::convertTo(const std::string& imagePath)
{
    requireComplete("convertTo");
    complete = false;
    // The replaced image is let go of while the converter runs.
    scratch.placeAndRun([&] { convertImage(path, imagePath, [&] { scratch.letGoOfReplaced(); }); });
}

void CoverageImageClass::putInPlace()
{
    requireComplete("putInPlace");
    complete = false;
    scratch.placeAndRun([] {});
}

CellRowClass::CellRowClass(int w, int h, int s, int r)
    : width(std::max(w, 0)), cellSize(std::max(s, 1)), height(h), resetValue(r)
{
    const int n = width > 0 ? (width - 1) / cellSize + 1 : 0;
    cells.assign(static_cast<size_t>(n), resetValue);
}

void CellRowClass::emit(CoverageImageClass& image, const PaletteList& palette)
{
    if (image.getColumns() != numCells()) {
        throw std::logic_error("CellRowClass::emit: the image has " + std::to_string(image.getColumns()) +
                               " columns, the cell row " + std::to_string(numCells()));
    }
    image.writeRow(cells.data(), palette);
    reset();
}

void CellRowClass::reset()
{
    std::fill(cells.begin(), cells.end(), resetValue);
}

namespace {

// The converter running now (0: none), for a stop signal's clean-up on another thread. A
// converter is started and recorded under the lock, so that a stop never falls between the two
// and leaves one running after the run; once stopped, none is started.
std::mutex converterLock;
std::atomic<pid_t> runningConverter{0};
bool convertersStopped = false;

// The converter reads a leading '-' as an option and a leading '|' as a command to pipe
// into; "./" in front names the same file and leaves it a plain path.
std::string asPathArgument(const std::string& path)
{
    return (!path.empty() && (path[0] == '-' || path[0] == '|')) ? "./" + path : path;
}

}  // namespace

void convertImage(const std::string& ppmPath, const std::string& imagePath,
                  const std::function<void()>& whileConverting)
{
    std::string program = "convert";
    std::string source = asPathArgument(ppmPath);
    const std::string shownTarget = asPathArgument(imagePath);
    std::cout << "COMMAND: " << program << " " << source << " " << shownTarget << std::endl;
    std::fflush(stdout);

    if (imagePath.empty()) {
        // No picture can come of an empty name; converters differ in what they do with one
        // (one writes nothing, another writes the picture to its standard output), so none runs.
        if (whileConverting) {
            whileConverting();
        }
        noteRunFailure("ERROR: no picture was written from \"" + source + "\": its picture path is empty");
        return;
    }
    const std::string failure =
        "ERROR: unable to convert \"" + source + "\" into the picture \"" + shownTarget + "\": ";
    // The converter writes a private file beside the picture, with the picture's extension
    // (which chooses its format), and the file is put at the path by rename once it is whole:
    // the path keeps the previous picture until then, and a link there is replaced, never
    // written through.
    const std::string name = splitPath(imagePath).name;
    const size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    PrivateOutput picture;
    if (!picture.reserve(imagePath, extension)) {
        throw std::runtime_error(failure + "its private file beside it cannot be created (" + std::strerror(errno) +
                                 ")");
    }
    std::string target = asPathArgument(picture.writePath());
    char* argv[] = {program.data(), source.data(), target.data(), nullptr};
    // What the converter prints goes with its messages, never into the report.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    // It starts with no signal blocked and the stop and size-limit signals at their defaults,
    // whatever this process has made of them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ, SIGPIPE}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int spawnError = ECANCELED;
    {
        std::lock_guard<std::mutex> hold(converterLock);
        if (!convertersStopped) {
            spawnError = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
            if (spawnError == 0) {
                runningConverter = pid;
            }
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        throw std::runtime_error(failure + program + " could not be started (" + std::strerror(spawnError) + ")");
    }
    if (whileConverting) {
        whileConverting();
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            runningConverter = 0;
            throw std::runtime_error(failure + "lost track of " + program + " (" + std::strerror(errno) + ")");
        }
    }
    runningConverter = 0;
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        throw std::runtime_error(failure + program + " was killed by signal " + std::to_string(sig) + " (" +
                                 strsignal(sig) + ")");
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        throw std::runtime_error(failure + program + " ended with exit status " + std::to_string(WEXITSTATUS(status)));
    }
    picture.publish({}, "the picture");
}

void stopRunningConverter()
{
    pid_t pid = 0;
    {
        std::lock_guard<std::mutex> hold(converterLock);
        convertersStopped = true;
        pid = runningConverter.load();
    }
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0) {
        return;
    }
    // Until it has ended (left for the converting thread to collect); one deaf to SIGTERM is
    // killed after two seconds.
    for (int tick = 0;; ++tick) {
        siginfo_t info;
        info.si_pid = 0;
        const int flags = WEXITED | WNOWAIT | (tick < 200 ? WNOHANG : 0);
        if (tick == 200) {
            ::kill(pid, SIGKILL);
        }
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // collected already
        }
        if (info.si_pid != 0) {
            return;
        }
        ::usleep(10000);
    }
}
