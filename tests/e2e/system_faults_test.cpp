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

// Runs `templ` through bldprep-batch under strace with `straceArgs`, the trace in `trace`;
// the batch's summary says how the run went.
testsupport::RunResult traced(const std::string& templ, const std::string& trace,
                              const std::vector<std::string>& straceArgs)
{
    std::vector<std::string> args = testsupport::straceOptions(trace);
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

// The calls of a trace of strace -f, each whole with its thread: a call that another thread
// interrupted ("<unfinished ...>") is joined with its end ("<... close resumed>").
std::vector<std::pair<std::string, std::string>> callsOf(const std::string& trace)
{
    std::vector<std::pair<std::string, std::string>> calls;
    std::map<std::string, std::string> unfinished;
    for (const std::string& line : testsupport::splitLines(readFile(trace))) {
        const size_t gap = line.find(' ');
        if (gap == std::string::npos) {
            continue;
        }
        const std::string thread = line.substr(0, gap);
        std::string call = line.substr(line.find_first_not_of(' ', gap));
        const std::string cut = " <unfinished ...>";
        if (call.size() > cut.size() && call.compare(call.size() - cut.size(), cut.size(), cut) == 0) {
            unfinished[thread] = call.substr(0, call.size() - cut.size());
            continue;
        }
        if (call.rfind("<... ", 0) == 0) {
            const size_t end = call.find("resumed>");
            call = unfinished[thread] + (end == std::string::npos ? "" : call.substr(end + 8));
        }
        calls.push_back({thread, call});
    }
    return calls;
}

// From a trace of openat and close (strace -f -y): each close of a file that the run opened
// for writing under the private name of the output "<folder>/o.<ext>", by the count of closes
// of its thread up to it (what strace's when= counts), with the file's extension.
std::vector<std::pair<int, std::string>> closesOfWrittenFiles(const std::string& trace, const std::string& folder,
                                                              const std::string& ext)
{
    const std::string privateStart = "<" + folder + "/.o." + ext + ".";
    std::map<std::string, int> closes;
    std::map<std::string, std::map<std::string, std::string>> writable;  // thread -> descriptor -> extension
    std::vector<std::pair<int, std::string>> found;
    for (const auto& [thread, call] : callsOf(trace)) {
        if (call.rfind("openat(", 0) == 0 && call.find("O_RDONLY") == std::string::npos) {
            const size_t result = call.rfind(") = ");
            const size_t name = call.find(privateStart, result);
            if (result == std::string::npos || name == std::string::npos || call.back() != '>') {
                continue;
            }
            const std::string file = call.substr(name + 1, call.size() - name - 2);
            const size_t tmp = file.rfind(".tmp.");
            if (tmp != std::string::npos) {
                writable[thread][call.substr(result + 4, name - result - 4)] = file.substr(tmp + 5);
            }
        } else if (call.rfind("close(", 0) == 0) {
            const int count = ++closes[thread];
            const std::string fd = call.substr(6, call.find('<') - 6);
            const auto it = writable[thread].find(fd);
            if (it != writable[thread].end()) {
                found.push_back({count, it->second});
                writable[thread].erase(it);
            }
        }
    }
    return found;
}

// Whether a failed run names its OUTPUT_FILE `file` and why: on standard output, or where
// standard output has only the driver's line, on standard error (either may hold the other).
bool namesTheOutput(const testsupport::RunResult& run, const std::string& file)
{
    const std::string named = "unable to write OUTPUT_FILE \"" + file + "\": ";
    for (const std::string& l : testsupport::splitLines(run.out + "\n" + run.err)) {
        if (l.rfind("ERROR: " + named, 0) == 0 || l.rfind("bldprep: " + named, 0) == 0) {
            return true;
        }
    }
    return false;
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

// A close refused (EIO) of any file that the library writes for a re-run's output (a
// FlatGeobuf, each member of a shapefile, each time it is closed) fails the run with a line
// that names the file; the previous output stays whole and nothing private stays.
TEST(SystemFaults, RefusedCloseOfAWrittenFileFailsTheRun)
{
    ASSERT_NE(testsupport::onPath("strace"), "") << "strace is needed (make deps)";
    TempDir in;
    TempDir out;
    const std::map<std::string, std::set<std::string>> members = {{"fixVector .shp", {"shp", "shx", "dbf", "prj"}},
                                                                  {"fixVector .fgb", {"fgb"}}};
    for (const Kind& kind : kinds(in, out.path())) {
        if (members.count(kind.name) == 0) {
            continue;
        }
        SCOPED_TRACE(kind.name);
        const std::string ext = kind.name.substr(kind.name.size() - 3);
        const std::string templ = testsupport::writeTemplate(in.file("run.templ"), kind.params);
        const auto first = testsupport::runBatch({"-j", "1", templ});
        ASSERT_EQ(first.status, 0) << first.out << readFile(templ + ".log");
        const auto previous = contents(kind.files);
        const std::string trace = in.file("trace");
        std::vector<std::string> args = testsupport::straceOptions(trace);
        args.insert(args.begin(), "-f");
        args.insert(args.end(), {"-e", "trace=openat,close", testsupport::bldprepExe(), "-templ", templ});
        testsupport::runProgram(testsupport::onPath("strace"), args);
        const auto closes = closesOfWrittenFiles(trace, out.path(), ext);
        std::set<std::string> closed;
        for (const auto& [k, member] : closes) {
            closed.insert(member);
        }
        EXPECT_EQ(closed, members.at(kind.name)) << readFile(trace);
        for (const auto& [k, member] : closes) {
            SCOPED_TRACE("close " + std::to_string(k) + " (." + member + ")");
            args = testsupport::straceOptions("/dev/null");
            args.insert(args.begin(), "-f");
            args.insert(args.end(), {"-e", "trace=close", "-e", "inject=close:error=EIO:when=" + std::to_string(k),
                                     testsupport::bldprepExe(), "-templ", templ});
            const auto run = testsupport::runProgram(testsupport::onPath("strace"), args);
            EXPECT_EQ(run.status, 1);
            const std::string start = "ERROR: unable to write OUTPUT_FILE \"" + kind.files.front() + "\": closing \"" +
                                      out.path() + "/.o." + ext + ".";
            const std::string end = ".tmp." + member + "\": Input/output error";
            const auto lines = testsupport::maskedLines(run.out);
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.rfind(start, 0) == 0 && l.size() > end.size() &&
                       l.compare(l.size() - end.size(), end.size(), end) == 0;
            })) << run.out;
            EXPECT_EQ(contents(kind.files), previous);
            EXPECT_EQ(privateNamesIn(out.path()), std::vector<std::string>{});
        }
        for (const auto& file : kind.files) {
            std::filesystem::remove(file);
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
        // 1 kB for the run alone (its report and messages go through a pipe): every output is
        // larger.
        const auto run = testsupport::runProgram(
            "/bin/bash", {"-c", "set -o pipefail; (ulimit -f 1; exec \"$0\" -templ \"$1\") 2>&1 | cat",
                          testsupport::bldprepExe(), templ});
        EXPECT_EQ(run.status, 1) << run.err;
        const auto lines = testsupport::maskedLines(run.out);
        // Where the limit strikes is the library's affair: GDAL 3.6 creates the GeoTIFF and fails
        // its first write past 1 kB, GDAL 3.10 already fails to create it.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("ERROR: unable to write", 0) == 0 || l == "Failed to create feature in shapefile." ||
                   l.rfind("ERROR: Unable to create output raster file ", 0) == 0;
        })) << run.out;
        if (kind.name.rfind("fixVector", 0) == 0) {
            EXPECT_TRUE(namesTheOutput(run, kind.files.front())) << run.out << run.err;
        }
        EXPECT_EQ(contents({kind.files.back()}).begin()->second, "absent");
        EXPECT_EQ(privateNamesIn(out.path()), std::vector<std::string>{});
    }
}

// A file-size limit that a shapefile or a FlatGeobuf passes while its features are written
// (past the writer's buffer): the driver's line, and on standard error and in the batch's
// summary the file that could not be written and why.
TEST(SystemFaults, FileSizeLimitWhileFeaturesAreWrittenNamesTheFile)
{
    TempDir in;
    TempDir out;
    testsupport::VectorFixture buildings;
    buildings.driver = "ESRI Shapefile";
    for (int i = 0; i < 10000; ++i) {
        buildings.features.push_back({testsupport::squareWkt(40.0 * (i % 100), 40.0 * (i / 100), 30.0), 3.0});
    }
    testsupport::writeVector(in.file("b.shp"), buildings);
    for (const std::string ext : {"shp", "fgb"}) {
        SCOPED_TRACE(ext);
        const std::string file = out.file("o." + ext);
        const std::string templ =
            testsupport::writeTemplate(in.file("run.templ"), {{"FUNCTION", quoted("fixVector")},
                                                              {"SRC_FILE_VECTOR", quoted(in.file("b.shp"))},
                                                              {"SRC_HEIGHT_FIELD_NAME", quoted("HEIGHT")},
                                                              {"OUTPUT_HEIGHT_FIELD_NAME", quoted("HEIGHT")},
                                                              {"OUTPUT_FILE", quoted(file)}});
        const std::string named =
            "unable to write OUTPUT_FILE \"" + file + "\": writing \"" + out.path() + "/.o." + ext + ".";
        const std::string why = ".tmp." + ext + "\": File too large";
        const auto namesIt = [&](const std::vector<std::string>& lines, const std::string& start) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.rfind(start + named, 0) == 0 && l.size() > why.size() &&
                       l.compare(l.size() - why.size(), why.size(), why) == 0;
            });
        };
        // 256 kB: less than the writer's first buffer of features.
        const std::string limited = "set -o pipefail; (ulimit -f 256; exec \"$0\" \"$@\") | cat";
        const auto run =
            testsupport::runProgram("/bin/bash", {"-c", limited, testsupport::bldprepExe(), "-templ", templ});
        EXPECT_EQ(run.status, 1) << run.err;
        const auto lines = testsupport::maskedLines(run.out);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to create feature in shapefile."), lines.end())
            << run.out;
        EXPECT_TRUE(namesIt(testsupport::splitLines(run.err), "bldprep: ")) << run.err;
        EXPECT_EQ(contents({file}).begin()->second, "absent");
        EXPECT_EQ(privateNamesIn(out.path()), std::vector<std::string>{});

        const auto batch =
            testsupport::runProgram("/bin/bash", {"-c", limited, testsupport::batchExe(), "-j", "1", templ});
        EXPECT_EQ(batch.status, 1) << batch.err;
        EXPECT_TRUE(namesIt(testsupport::splitLines(batch.out), "FAILED " + templ + ": ERROR: ")) << batch.out;
        EXPECT_EQ(contents({file}).begin()->second, "absent");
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
        std::vector<std::string> args = testsupport::straceOptions(trace);
        args.insert(args.end(), straceArgs.begin(), straceArgs.end());
        args.insert(args.end(), {testsupport::bldprepExe(), "-templ", templ});
        return testsupport::runProgram(testsupport::onPath("strace"), args);
    };
    // Which write of the run is the header's: the last one at the file's start, made when the
    // file is closed (for a file smaller than the writer's buffer, with all the rest).
    traceOf({"-e", "trace=pwrite64"});
    int writes = 0;
    int headerWrite = 0;
    for (const std::string& line : testsupport::splitLines(readFile(trace))) {
        if (line.rfind("pwrite64(", 0) == 0) {
            ++writes;
            if (line.find(".tmp.fgb>") != std::string::npos && line.find(", 0) = ") != std::string::npos) {
                headerWrite = writes;
            }
        }
    }
    ASSERT_GT(headerWrite, 0) << readFile(trace);
    std::filesystem::remove(kind.files.back());
    const auto run =
        traceOf({"-e", "trace=pwrite64", "-e", "inject=pwrite64:error=ENOSPC:when=" + std::to_string(headerWrite)});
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
        std::vector<std::string> args = testsupport::straceOptions("/dev/null");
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
