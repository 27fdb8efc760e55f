// Every output as the system meets it, watched and failed through strace: each file is on the
// disk before its rename and its folder after; a flush, a write or a rename that the system
// refuses, a file-size limit and a stop signal fail or end the run and leave at the output's
// path what was there before, whole, and nothing private beside it.
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using testsupport::quoted;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// One function writing one format into the folder `out`: its parameters and the files at
// its output's path.
struct Kind {
    std::string name;
    Params params;
    std::vector<std::string> files;
};

std::vector<Kind> kinds(const TempDir& in, const std::string& out)
{
    const std::string raster = in.file("h.tif");
    const std::string vector = in.file("b.gpkg");
    if (!testsupport::fileExists(raster)) {
        testsupport::RasterFixture fixture;
        fixture.width = 40;
        fixture.height = 30;
        fixture.bands = {std::vector<double>(1200, 12.0)};
        fixture.nodata = {-9999.0};
        testsupport::writeGeoTiff(raster, fixture);
        testsupport::VectorFixture buildings;
        buildings.driver = "GPKG";
        for (int i = 0; i < 20; ++i) {
            buildings.features.push_back({testsupport::squareWkt(100.0 * i, 50.0 * (i % 3), 30.0), 3.0 + i});
        }
        testsupport::writeVector(vector, buildings);
    }
    const auto fixVector = [&](const std::string& ext) {
        Kind k{"fixVector ." + ext,
               {{"FUNCTION", quoted("fixVector")},
                {"SRC_FILE_VECTOR", quoted(vector)},
                {"SRC_HEIGHT_FIELD_NAME", quoted("HEIGHT")},
                {"OUTPUT_HEIGHT_FIELD_NAME", quoted("HEIGHT")},
                {"OUTPUT_FILE", quoted(out + "/o." + ext)}},
               {out + "/o." + ext}};
        if (ext == "shp") {
            k.files = {out + "/o.shp", out + "/o.shx", out + "/o.dbf", out + "/o.prj"};
        }
        return k;
    };
    return {
        {"fixRaster .tif",
         {{"FUNCTION", quoted("fixRaster")},
          {"SRC_FILE_RASTER", quoted(raster)},
          {"OUTPUT_FILE", quoted(out + "/o.tif")},
          {"NODATA_VAL", "-9999"}},
         {out + "/o.tif"}},
        fixVector("shp"),
        fixVector("gpkg"),
        fixVector("fgb"),
        {"vectorCvg .png",
         {{"FUNCTION", quoted("vectorCvg")},
          {"SRC_FILE_VECTOR", quoted(vector)},
          {"TMP_IMAGE_FILE", quoted(out + "/c.ppm")},
          {"IMAGE_FILE", quoted(out + "/c.png")},
          {"IMAGE_LON_LAT_RES", "5"}},
         {out + "/c.ppm", out + "/c.png"}},
    };
}

// strace's options for a run traced into `trace`. LeakSanitizer cannot work in a process that
// is traced, so a sanitizer build's traced runs go without leak detection.
std::vector<std::string> straceOptions(const std::string& trace)
{
    std::vector<std::string> args = {"-y", "-qq", "-o", trace};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
        args.insert(args.end(), {"-E", std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0"});
    }
    return args;
}

// Runs `templ` through bldprep-batch under strace with `straceArgs`, the trace in `trace`;
// the batch's summary says how the run went.
testsupport::RunResult traced(const std::string& templ, const std::string& trace,
                              const std::vector<std::string>& straceArgs)
{
    std::vector<std::string> args = straceOptions(trace);
    args.insert(args.begin(), "-f");
    args.insert(args.end(), straceArgs.begin(), straceArgs.end());
    args.insert(args.end(), {testsupport::batchExe(), "-j", "1", templ});
    return testsupport::runProgram(testsupport::onPath("strace"), args);
}

// The size and a digest of the bytes of each of `files`, "absent" for one that is not there.
std::map<std::string, std::string> contents(const std::vector<std::string>& files)
{
    std::map<std::string, std::string> bytes;
    for (const auto& f : files) {
        if (testsupport::fileExists(f)) {
            const std::string b = readFile(f);
            bytes[f] = std::to_string(b.size()) + " bytes, digest " + std::to_string(std::hash<std::string>{}(b));
        } else {
            bytes[f] = "absent";
        }
    }
    return bytes;
}

// The names in `folder` that begin with "." (the private names), sorted.
std::vector<std::string> privateNamesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name[0] == '.') {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// From a line of strace -y: the file that an fsync or fdatasync flushed, or the two paths of
// a rename, for a call that succeeded; false for any other line.
bool syncedPath(const std::string& line, std::string& path)
{
    const size_t call = line.find(" fsync(") != std::string::npos ? line.find(" fsync(") : line.find(" fdatasync(");
    const size_t open = line.find('<', call);
    const size_t close = line.find(">)", open);
    if (call == std::string::npos || open == std::string::npos || close == std::string::npos ||
        line.compare(line.size() - 4, 4, " = 0") != 0) {
        return false;
    }
    path = line.substr(open + 1, close - open - 1);
    return true;
}
bool renamedPaths(const std::string& line, std::string& from, std::string& to)
{
    if (line.find(" rename") == std::string::npos || line.size() < 4 || line.compare(line.size() - 4, 4, " = 0") != 0) {
        return false;
    }
    std::vector<std::string> quoted;
    for (size_t q = line.find('"'); q != std::string::npos && quoted.size() < 2; q = line.find('"', q + 1)) {
        const size_t end = line.find('"', q + 1);
        if (end == std::string::npos) {
            return false;
        }
        quoted.push_back(line.substr(q + 1, end - q - 1));
        q = end;
    }
    if (quoted.size() != 2) {
        return false;
    }
    from = quoted[0];
    to = quoted[1];
    return true;
}

}  // namespace

TEST(SystemFaults, EveryOutputIsOnTheDiskBeforeItsRenameAndItsFolderAfter)
{
    ASSERT_NE(testsupport::onPath("strace"), "") << "strace is needed (make deps)";
    TempDir in;
    TempDir out;
    for (const Kind& kind : kinds(in, out.path())) {
        SCOPED_TRACE(kind.name);
        const std::string templ = testsupport::writeTemplate(in.file("run.templ"), kind.params);
        const std::string trace = in.file("trace");
        const auto run = traced(templ, trace, {"-e", "trace=fsync,fdatasync,rename,renameat,renameat2"});
        ASSERT_EQ(run.out, "ok " + templ + "\n1 ok, 0 failed\n") << readFile(templ + ".log");
        std::set<std::string> synced;
        std::vector<std::string> placed;  // final paths, in the order of their renames
        size_t lastRename = 0;
        size_t folderSyncedAfter = 0;
        size_t line = 0;
        for (const std::string& text : testsupport::splitLines(readFile(trace))) {
            ++line;
            std::string path;
            std::string from;
            std::string to;
            if (syncedPath(text, path)) {
                synced.insert(path);
                if (path == out.path()) {
                    folderSyncedAfter = line;
                }
            } else if (renamedPaths(text, from, to)) {
                // A private file put in place (not a replaced file moved aside).
                if (from.find("/.") != std::string::npos && to.find("/.") == std::string::npos &&
                    to.rfind(out.path() + "/", 0) == 0) {
                    EXPECT_TRUE(synced.count(from)) << from << " renamed to " << to << " before it was on the disk";
                    placed.push_back(to);
                    lastRename = line;
                }
            }
        }
        for (const auto& file : kind.files) {
            EXPECT_NE(std::find(placed.begin(), placed.end(), file), placed.end()) << file << " never renamed";
        }
        EXPECT_GT(folderSyncedAfter, lastRename) << "the folder is not on the disk after the last rename\n"
                                                 << readFile(trace);
        for (const auto& file : kind.files) {
            std::filesystem::remove(file);
        }
    }
}

// A flush refused by the system (EIO at the first fsync of the run, ENOSPC at the last) fails
// the run: its line names the reason, the path holds no output, nothing private stays.
TEST(SystemFaults, RefusedFlushFailsTheRunAndPublishesNothing)
{
    ASSERT_NE(testsupport::onPath("strace"), "") << "strace is needed (make deps)";
    TempDir in;
    TempDir out;
    for (const Kind& kind : kinds(in, out.path())) {
        for (const char* fault : {"fsync:error=EIO:when=1", "fsync:error=ENOSPC:when=1+"}) {
            SCOPED_TRACE(kind.name + " " + fault);
            const std::string templ = testsupport::writeTemplate(in.file("run.templ"), kind.params);
            const auto run =
                traced(templ, in.file("trace"), {"-e", "trace=fsync", "-e", std::string("inject=") + fault});
            EXPECT_EQ(run.out.rfind("FAILED " + templ + ": ", 0), 0u) << run.out;
            const auto now = contents({kind.files.back()});
            EXPECT_EQ(now.begin()->second, "absent") << kind.files.back();
            EXPECT_EQ(privateNamesIn(out.path()), std::vector<std::string>{});
            for (const auto& file : kind.files) {
                std::filesystem::remove(file);
            }
        }
    }
}

// A rename refused (EIO) at any one of a re-run's renames leaves the previous output whole.
TEST(SystemFaults, RefusedRenameLeavesThePreviousOutputWhole)
{
    ASSERT_NE(testsupport::onPath("strace"), "") << "strace is needed (make deps)";
    TempDir in;
    TempDir out;
    for (const Kind& kind : kinds(in, out.path())) {
        SCOPED_TRACE(kind.name);
        const std::string templ = testsupport::writeTemplate(in.file("run.templ"), kind.params);
        const auto first = testsupport::runBatch({"-j", "1", templ});
        ASSERT_EQ(first.status, 0) << first.out << readFile(templ + ".log");
        const auto previous = contents(kind.files);
        for (int k = 1;; ++k) {
            SCOPED_TRACE("rename " + std::to_string(k));
            const auto run = traced(templ, in.file("trace"),
                                    {"-e", "trace=rename,renameat,renameat2", "-e",
                                     "inject=rename,renameat,renameat2:error=EIO:when=" + std::to_string(k)});
            if (run.out.rfind("ok ", 0) == 0) {
                break;  // past the run's last rename
            }
            ASSERT_LT(k, 40) << run.out;
            EXPECT_EQ(run.out.rfind("FAILED " + templ + ": ", 0), 0u) << run.out;
            EXPECT_NE(run.out.find("Input/output error"), std::string::npos) << run.out;
            EXPECT_EQ(contents(kind.files), previous);
            EXPECT_EQ(privateNamesIn(out.path()), std::vector<std::string>{});
        }
        for (const auto& file : kind.files) {
            std::filesystem::remove(file);
        }
    }
}

// A file-size limit (the shell's ulimit -f) is a write failure of the run, never its end by
// SIGXFSZ: the run prints its failure, the path holds no output, nothing private stays.
TEST(SystemFaults, FileSizeLimitFailsTheWriteAndLeavesNothing)
{
    TempDir in;
    TempDir out;
    for (const Kind& kind : kinds(in, out.path())) {
        SCOPED_TRACE(kind.name);
        const std::string templ = testsupport::writeTemplate(in.file("run.templ"), kind.params);
        // 1 kB for the run alone (its report goes through a pipe): every output is larger.
        const auto run = testsupport::runProgram(
            "/bin/bash", {"-c", "set -o pipefail; (ulimit -f 1; exec \"$0\" -templ \"$1\") | cat",
                          testsupport::bldprepExe(), templ});
        EXPECT_EQ(run.status, 1) << run.err;
        const auto lines = testsupport::maskedLines(run.out);
        // Where the limit strikes is the library's affair: GDAL 3.6 creates the GeoTIFF and fails
        // its first write past 1 kB, GDAL 3.10 already fails to create it.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("ERROR: unable to write", 0) == 0 || l == "Failed to create feature in shapefile." ||
                   l.rfind("ERROR: Unable to create output raster file ", 0) == 0;
        })) << run.out;
        EXPECT_EQ(contents({kind.files.back()}).begin()->second, "absent");
        EXPECT_EQ(privateNamesIn(out.path()), std::vector<std::string>{});
    }
}

// A FlatGeobuf's header is rewritten with the feature count once the features are in: a full
// disk at that write fails the run instead of publishing a file whose header is wrong.
TEST(SystemFaults, FullDiskAtTheFlatGeobufHeaderFailsTheRun)
{
    ASSERT_NE(testsupport::onPath("strace"), "") << "strace is needed (make deps)";
    TempDir in;
    TempDir out;
    const Kind kind = kinds(in, out.path())[3];
    ASSERT_EQ(kind.name, "fixVector .fgb");
    const std::string templ = testsupport::writeTemplate(in.file("run.templ"), kind.params);
    const std::string trace = in.file("trace");
    const auto traceOf = [&](const std::vector<std::string>& straceArgs) {
        std::vector<std::string> args = straceOptions(trace);
        args.insert(args.end(), straceArgs.begin(), straceArgs.end());
        args.insert(args.end(), {testsupport::bldprepExe(), "-templ", templ});
        return testsupport::runProgram(testsupport::onPath("strace"), args);
    };
    // Which write of the run is the header's: the first after the seek back to the file's start.
    traceOf({"-e", "trace=write,lseek"});
    int writes = 0;
    int headerWrite = 0;
    bool rewound = false;
    for (const std::string& line : testsupport::splitLines(readFile(trace))) {
        if (line.rfind("write(", 0) == 0) {
            ++writes;
            if (rewound && line.find(".tmp.fgb>") != std::string::npos) {
                headerWrite = writes;
                break;
            }
        } else if (line.rfind("lseek(", 0) == 0 && line.find(".tmp.fgb>, 0, SEEK_SET") != std::string::npos) {
            rewound = true;
        }
    }
    ASSERT_GT(headerWrite, 0) << readFile(trace);
    std::filesystem::remove(kind.files.back());
    const auto run =
        traceOf({"-e", "trace=write", "-e", "inject=write:error=ENOSPC:when=" + std::to_string(headerWrite)});
    const auto lines = testsupport::maskedLines(run.out);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind("ERROR: unable to write OUTPUT_FILE \"" + kind.files.back() + "\": ", 0) == 0;
    })) << run.out;
    EXPECT_EQ(contents({kind.files.back()}).begin()->second, "absent");
    EXPECT_EQ(privateNamesIn(out.path()), std::vector<std::string>{});
}

// A run stopped by SIGTERM, SIGINT or SIGHUP (a cancel, scancel, Ctrl-C) while it converts
// its picture, its GeoTIFF copy still private: the converter is ended, every private file the
// run reserved is removed, nothing is put in place, and the run ends by that signal.
// Whether the process `pid` still runs: one that has ended but is not yet collected (its parent,
// the stopped run, has just gone, and the system collects it a moment later) has not.
static bool stillRunning(const std::string& pid)
{
    const std::string stat = readFile("/proc/" + pid + "/stat");
    const size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

TEST(SystemFaults, StopSignalRemovesThePrivateFilesAndEndsTheRunByIt)
{
    TempDir in;
    TempDir out;
    TempDir bin;
    // A converter that starts its picture and then waits to be stopped.
    testsupport::writeFile(bin.file("convert"), "#!/bin/sh\nfor a; do :; done\necho $$ > '" + in.file("converter.pid") +
                                                    "'\nprintf half > \"$a\"\nexec sleep 60\n");
    ::chmod(bin.file("convert").c_str(), 0755);
    const testsupport::ScopedEnv path("PATH", bin.path() + ":" + std::getenv("PATH"));
    Params params = kinds(in, out.path())[0].params;  // fixRaster into o.tif
    params.push_back({"TMP_IMAGE_FILE", quoted(out.file("c.ppm"))});
    params.push_back({"IMAGE_FILE", quoted(out.file("c.png"))});
    params.push_back({"IMAGE_LON_LAT_RES", "0.002"});
    const std::string templ = testsupport::writeTemplate(in.file("run.templ"), params);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        std::filesystem::remove(in.file("converter.pid"));
        const pid_t pid = fork();
        if (pid == 0) {
            const int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, STDOUT_FILENO);
            ::execl(testsupport::bldprepExe().c_str(), "bldprep", "-templ", templ.c_str(), nullptr);
            _exit(127);
        }
        // Until the converter has begun the private picture.
        for (int i = 0; i < 6000 && !testsupport::fileExists(in.file("converter.pid")); ++i) {
            ::usleep(10000);
        }
        ASSERT_TRUE(testsupport::fileExists(in.file("converter.pid")));
        const std::string converter = readFile(in.file("converter.pid"));
        EXPECT_NE(privateNamesIn(out.path()), std::vector<std::string>{});
        ::kill(pid, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(privateNamesIn(out.path()), std::vector<std::string>{});
        EXPECT_FALSE(testsupport::fileExists(out.file("o.tif")));
        EXPECT_FALSE(testsupport::fileExists(out.file("c.png")));
        EXPECT_FALSE(stillRunning(converter.substr(0, converter.find('\n'))));
    }
}

// A run killed at any rename or removal while it replaces a shapefile set (its previous files moved
// aside, the new ones renamed in): the next run that writes the path first brings it to the
// previous set whole, or to the new set when all of it was in, never none of them or a mix;
// so a next run that fails itself (a refused flush) leaves that set, and one that succeeds
// leaves its own and nothing private. The files that the user removed meanwhile stay removed.
TEST(SystemFaults, KilledReplacementOfASetIsPutRightByTheNextRun)
{
    ASSERT_NE(testsupport::onPath("strace"), "") << "strace is needed (make deps)";
    TempDir in;
    TempDir out;
    const Kind kind = kinds(in, out.path())[1];  // fixVector into o.shp, from 20 buildings
    ASSERT_EQ(kind.files.front(), out.file("o.shp"));
    testsupport::VectorFixture fewer;
    fewer.driver = "GPKG";
    for (int i = 0; i < 7; ++i) {
        fewer.features.push_back({testsupport::squareWkt(40.0 * i, 10.0, 20.0), 50.0 + i});
    }
    testsupport::writeVector(in.file("fewer.gpkg"), fewer);
    Params fewerParams = kind.params;
    fewerParams[1].second = quoted(in.file("fewer.gpkg"));
    const std::string previousTempl = testsupport::writeTemplate(in.file("previous.templ"), kind.params);
    const std::string templ = testsupport::writeTemplate(in.file("run.templ"), fewerParams);
    const auto run = [&](const std::string& t, const std::vector<std::string>& straceArgs) {
        std::vector<std::string> args = straceOptions("/dev/null");
        args.insert(args.begin(), "-f");
        args.insert(args.end(), straceArgs.begin(), straceArgs.end());
        args.insert(args.end(), {testsupport::bldprepExe(), "-templ", t});
        return testsupport::runProgram(testsupport::onPath("strace"), args);
    };
    const auto bitsOf = [&] {
        return testsupport::fileExists(out.file("o.shp")) ? testsupport::featureBits(out.file("o.shp"))
                                                          : std::vector<std::string>{};
    };
    ASSERT_EQ(testsupport::runBldprep({"-templ", templ}).status, 1);
    const std::vector<std::string> next = bitsOf();
    ASSERT_EQ(next.size(), 7u);
    const std::vector<std::string> refusedFlush = {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=1+"};
    int previousKept = 0;
    int nextKept = 0;
    // Kills at the renames; at the removals, which come after the last rename (the moved-aside
    // files' and the lock entry's).
    const std::vector<std::pair<std::string, bool>> trials = {
        {"rename,renameat,renameat2", false}, {"rename,renameat,renameat2", true}, {"unlink,unlinkat", false}};
    for (const auto& [calls, userRemoves] : trials) {
        for (int k = 1;; ++k) {
            SCOPED_TRACE(std::string(userRemoves ? "the user removes the set's files, " : "") + "kill at " + calls +
                         " " + std::to_string(k));
            ASSERT_LT(k, 40);
            ASSERT_EQ(testsupport::runBldprep({"-templ", previousTempl}).status, 1);
            const std::vector<std::string> previous = bitsOf();
            ASSERT_EQ(previous.size(), 20u);
            const std::vector<std::string> args = {"-e", "trace=" + calls, "-e",
                                                   "inject=" + calls + ":signal=KILL:when=" + std::to_string(k)};
            if (run(templ, args).status != 128 + SIGKILL) {
                break;  // past the run's last rename
            }
            if (userRemoves) {
                for (const auto& file : kind.files) {
                    std::filesystem::remove(file);
                }
            }
            // A next run that fails before anything of its own is put in place.
            const auto failed = run(templ, refusedFlush);
            EXPECT_EQ(failed.status, 1);
            EXPECT_NE(failed.out.find("ERROR: unable to write the output"), std::string::npos) << failed.out;
            const std::vector<std::string> now = bitsOf();
            if (userRemoves) {
                EXPECT_TRUE(now.empty() || now == previous) << now.size() << " features";
            } else if (now == previous) {
                ++previousKept;
            } else {
                EXPECT_EQ(now, next) << now.size() << " features";
                ++nextKept;
            }
            EXPECT_EQ(privateNamesIn(out.path()), std::vector<std::string>{});
            // Then one that succeeds.
            const auto done = testsupport::runBldprep({"-templ", templ});
            EXPECT_EQ(testsupport::lastMessage(testsupport::maskedLines(done.out)).rfind("ERROR", 0), std::string::npos)
                << done.out;
            EXPECT_EQ(bitsOf(), next);
            EXPECT_EQ(privateNamesIn(out.path()), std::vector<std::string>{});
        }
    }
    // The kills came both before the new set's main file was in and after.
    EXPECT_GT(previousKept, 0);
    EXPECT_GT(nextKept, 0);
}
