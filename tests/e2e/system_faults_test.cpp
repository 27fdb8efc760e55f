// Every output as the system meets it, watched and failed through strace: each file is on the
// disk before its rename and its folder after; a flush or a rename that the system refuses
// fails the run and leaves at the output's path what was there before, whole, and nothing
// private beside it.
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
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
    std::vector<std::string> args = {"-f", "-y", "-qq", "-o", trace};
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

const std::regex syncLine(R"re(^\d+ +f(?:data)?sync\(\d+<([^>]*)>\) += 0)re");
const std::regex renameLine(R"re(^\d+ +rename(?:at2?)?\((?:[^,]*, )?"([^"]*)", (?:[^,]*, )?"([^"]*)"[^)]*\) += 0)re");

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
            std::smatch m;
            if (std::regex_search(text, m, syncLine)) {
                synced.insert(m[1]);
                if (m[1] == out.path()) {
                    folderSyncedAfter = line;
                }
            } else if (std::regex_search(text, m, renameLine)) {
                const std::string from = m[1];
                const std::string to = m[2];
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
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("ERROR: unable to write", 0) == 0 || l == "Failed to create feature in shapefile.";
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
        std::vector<std::string> args = {"-y", "-qq", "-o", trace};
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
