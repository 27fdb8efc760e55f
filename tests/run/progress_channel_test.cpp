// Tests of the progress records of bldprep-batch --progress-fd: their form and order for a
// raster pass larger than the block cache and for the vector passes, logs the same as without
// them, records of runs side by side unmixed, a reader that has gone, and the option's errors.
#include "run/progress_channel.h"

#include "batch/batch.h"

#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

using testsupport::maskedLines;
using testsupport::quoted;
using testsupport::readFile;
using testsupport::runProgram;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::writeTemplate;

namespace {

// One line of the form "progress RUN DONE TOTAL TITLE". Runs are numbered from 1 in the order of
// the templates on the command line.
struct Record {
    int run = 0;
    long long done = 0;
    long long total = 0;
    std::string title;
};

// Every line must be a whole record.
std::vector<Record> parseRecords(const std::string& text)
{
    std::vector<Record> records;
    for (const std::string& line : splitLines(text)) {
        std::istringstream in(line);
        std::string word;
        Record r;
        in >> word >> r.run >> r.done >> r.total;
        // The title is the rest of the line, since it may hold blanks, as "combine3D2D 3D" does.
        // If a number before it cannot be read, the stream has failed and the title stays empty,
        // which the next check reports.
        std::getline(in >> std::ws, r.title);
        EXPECT_TRUE(word == "progress" && !in.bad() && !r.title.empty()) << line;
        records.push_back(r);
    }
    return records;
}

// The records of one run: each pass from 0 to its total, never backwards, in `titles` order.
void expectPasses(const std::vector<Record>& records, int run,
                  const std::vector<std::pair<std::string, long long>>& passes)
{
    // `pass` is the pass now expected, and `last` its latest count, with -1 for no record yet.
    size_t pass = 0;
    long long last = -1;
    for (const Record& r : records) {
        if (r.run != run) {
            continue;
        }
        // The next pass may begin only when the title changes and the current one has reached its
        // total. A pass broken off early stays current, and its successor's title then fails the
        // comparison below.
        if (pass < passes.size() && r.title != passes[pass].first && last == passes[pass].second) {
            ++pass;
            last = -1;
        }
        // A title after the final pass makes `pass` equal to the size; stopping here keeps
        // passes[pass] within range.
        ASSERT_LT(pass, passes.size()) << r.title;
        EXPECT_EQ(r.title, passes[pass].first);
        EXPECT_EQ(r.total, passes[pass].second) << r.title;
        // The first record of a pass has to be 0, and no later one may be: 0, 3, 5 is accepted,
        // but 3, 5 and 0, 0, 5 are not.
        EXPECT_EQ(last < 0, r.done == 0) << r.title << " " << r.done;
        EXPECT_GE(r.done, last) << r.title;
        last = r.done;
    }
    // Catches passes that never began, while the next line catches a last pass that stopped short
    // or a run without records. `passes` must not be empty.
    EXPECT_EQ(pass + 1, passes.size());
    EXPECT_EQ(last, passes.back().second);
}

std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        // A quote cannot stand inside single quotes, so it closes them, adds an escaped one and
        // opens them again: a'b becomes 'a'\''b'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// bldprep-batch with --progress-fd 3 on a file: the run, and the records written there.
std::pair<testsupport::RunResult, std::string> runWithRecords(const TempDir& dir, const std::vector<std::string>& args)
{
    // With exec the batch takes the place of the shell, so the status that comes back is its own.
    std::string command = "exec " + shellQuoted(testsupport::batchExe()) + " --progress-fd 3";
    for (const auto& a : args) {
        command += " " + shellQuoted(a);
    }
    // The shell opens the file as descriptor 3 before the batch starts, and empties it if an
    // earlier run has left one.
    command += " 3>" + shellQuoted(dir.file("records"));
    const auto run = runProgram("/bin/sh", {"-c", command});
    return {run, readFile(dir.file("records"))};
}

// Paths of the two files, and the number of rows, which is the total that a fixRaster pass has to
// report.
struct Inputs {
    std::string raster, buildings;
    int height = 0;
};

// A raster larger than the tool's GDAL block cache (16 MB) and a footprint layer of 5 squares.
Inputs writeInputs(const TempDir& dir)
{
    Inputs in;
    testsupport::RasterFixture r;
    r.width = 2100;
    r.height = in.height = 2100;
    // 2100 x 2100 are 4,410,000 pixels; at four bytes each that is 17,640,000 bytes, just over the
    // cache. A smaller raster would no longer test what happens beyond it.
    r.bands = {std::vector<double>(static_cast<size_t>(r.width) * static_cast<size_t>(r.height), 12.5)};
    in.raster = dir.file("heights.tif");
    testsupport::writeGeoTiff(in.raster, r);
    testsupport::VectorFixture v;
    for (int i = 0; i < 5; ++i) {
        v.features.push_back({testsupport::squareWkt(500000.0 + 100.0 * i, 5400000.0, 10.0), 10.0 + i});
    }
    in.buildings = dir.file("buildings.shp");
    testsupport::writeVector(in.buildings, v);
    return in;
}

}  // namespace

TEST(ProgressChannel, RecordsFollowEveryPassAndLeaveTheLogsAlone)
{
    TempDir dir;
    const Inputs in = writeInputs(dir);
    const std::string raster = writeTemplate(dir.file("raster.templ"), {{"FUNCTION", quoted("fixRaster")},
                                                                        {"SRC_FILE_RASTER", quoted(in.raster)},
                                                                        {"OUTPUT_FILE", quoted(dir.file("o.tif"))},
                                                                        {"SEED", "1"}});
    const std::string fix = writeTemplate(dir.file("fix.templ"), {{"FUNCTION", quoted("fixVector")},
                                                                  {"SRC_FILE_VECTOR", quoted(in.buildings)},
                                                                  {"SRC_HEIGHT_FIELD_NAME", quoted("HEIGHT")},
                                                                  {"OUTPUT_HEIGHT_FIELD_NAME", quoted("H")},
                                                                  {"OUTPUT_FILE", quoted(dir.file("o.gpkg"))},
                                                                  {"SEED", "1"}});
    const std::string combine = writeTemplate(dir.file("combine.templ"), {{"FUNCTION", quoted("combine3D2D")},
                                                                          {"SRC_FILE_3D", quoted(in.buildings)},
                                                                          {"SRC_FILE_2D", quoted(in.buildings)},
                                                                          {"OUTPUT_HEIGHT_FIELD_NAME", quoted("H")},
                                                                          {"OUTPUT_FILE", quoted(dir.file("c.fgb"))},
                                                                          {"SEED", "1"}});
    const std::vector<std::string> templates = {raster, fix, combine};
    const auto plain = testsupport::runBatch({"-j", "1", raster, fix, combine});
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    std::vector<std::vector<std::string>> plainLogs;
    // Each log lies beside its template under a fixed name, and the second run below writes the
    // same ones, so they have to be read now.
    for (const auto& t : templates) {
        plainLogs.push_back(maskedLines(readFile(t + ".log")));
    }

    // The same templates with the same outputs, one at a time; only the progress option differs
    // from the run above.
    const auto [run, records] = runWithRecords(dir, {"-j", "1", raster, fix, combine});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, plain.out);
    for (size_t i = 0; i < templates.size(); ++i) {
        SCOPED_TRACE(templates[i]);
        testsupport::expectSameLines(plainLogs[i], maskedLines(readFile(templates[i] + ".log")));
    }
    const std::vector<Record> parsed = parseRecords(records);
    expectPasses(parsed, 1, {{"fixRaster", in.height}});
    expectPasses(parsed, 2, {{"fixVector", 5}});
    // Both inputs are the same layer of 5 squares, so combine3D2D reports two passes of 5 under
    // different titles.
    expectPasses(parsed, 3, {{"combine3D2D 3D", 5}, {"combine3D2D 2D", 5}});
}

// Four runs share one descriptor and one source raster but have outputs of their own. Their
// records may alternate line by line; parseRecords reports a line torn by another, and
// expectPasses then follows each run by its number.
TEST(ProgressChannel, RunsSideBySideWriteWholeRecords)
{
    TempDir dir;
    const Inputs in = writeInputs(dir);
    std::vector<std::string> args = {"-j", "4"};
    for (int i = 0; i < 4; ++i) {
        args.push_back(writeTemplate(dir.file("r" + std::to_string(i) + ".templ"),
                                     {{"FUNCTION", quoted("fixRaster")},
                                      {"SRC_FILE_RASTER", quoted(in.raster)},
                                      {"OUTPUT_FILE", quoted(dir.file("o" + std::to_string(i) + ".tif"))},
                                      {"SEED", "1"}}));
    }
    const auto [run, records] = runWithRecords(dir, args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<Record> parsed = parseRecords(records);
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        expectPasses(parsed, i, {{"fixRaster", in.height}});
    }
}

// A reader that has gone away ends the records, not the run.
TEST(ProgressChannel, AReaderThatHasGoneEndsOnlyTheRecords)
{
    TempDir dir;
    const Inputs in = writeInputs(dir);
    const std::string t = writeTemplate(dir.file("r.templ"), {{"FUNCTION", quoted("fixRaster")},
                                                              {"SRC_FILE_RASTER", quoted(in.raster)},
                                                              {"OUTPUT_FILE", quoted(dir.file("o.tif"))},
                                                              {"SEED", "1"}});
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    constexpr int kFd = 9;  // inherited by the batch, which the test process never writes to
    // The read end is closed already, so whatever the batch writes to this pipe must fail. dup2
    // gives the write end a fixed number that can be named on the command line and stays open
    // across exec.
    ASSERT_EQ(::dup2(ends[1], kFd), kFd);
    ::close(ends[1]);
    const auto run = testsupport::runBatch({"--progress-fd", std::to_string(kFd), t});
    ::close(kFd);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The whole output is compared, so not even a remark about the lost reader may appear in it.
    EXPECT_EQ(run.out, "ok " + t + "\n1 ok, 0 failed\n");
    const auto log = splitLines(readFile(t + ".log"));
    ASSERT_FALSE(log.empty());
    // rfind from position 0 asks whether the line starts with this text; being the last line of
    // the log, it shows that the run went on to its end.
    EXPECT_EQ(log.back().rfind("Elapsed time = ", 0), 0u);
}

TEST(ProgressChannel, TheOptionTakesOnlyAnOpenDescriptor)
{
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string error;  // empty: accepted, with descriptor 2
    };
    // Descriptor 2 serves as one that is open in the test process, and 987 as one that is not.
    // 99999999999 is all digits but exceeds a 32-bit int, so it is reported as if it were no
    // number.
    const std::vector<Row> rows = {
        {"separate value", {"--progress-fd", "2", "a"}, ""},
        {"joined value", {"--progress-fd=2", "a"}, ""},
        {"after the templates", {"a", "--progress-fd", "2"}, ""},
        {"no value", {"a", "--progress-fd"}, "--progress-fd wants a descriptor"},
        {"empty joined value", {"--progress-fd=", "a"}, "--progress-fd wants a descriptor number, not \"\""},
        {"not a number", {"--progress-fd", "x3", "a"}, "--progress-fd wants a descriptor number, not \"x3\""},
        {"negative", {"--progress-fd", "-1", "a"}, "--progress-fd wants a descriptor number, not \"-1\""},
        {"too large",
         {"--progress-fd", "99999999999", "a"},
         "--progress-fd wants a descriptor number, not \"99999999999\""},
        {"not open", {"--progress-fd", "987", "a"}, "--progress-fd 987: no such open descriptor"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        BatchOptions options;
        std::string error;
        // The result must be true exactly in the rows without a message, and `error` must then
        // stay empty.
        EXPECT_EQ(parseBatchArguments(r.args, options, error), r.error.empty());
        EXPECT_EQ(error, r.error);
        if (r.error.empty()) {
            EXPECT_EQ(options.progressFd, 2);
            // The option and its value must be taken out of the arguments wherever they stand,
            // leaving only the template.
            EXPECT_EQ(options.templates, std::vector<std::string>{"a"});
        }
    }
    // The same message through the real program: status 2, with the program's name put before it.
    const auto run = testsupport::runBatch({"--progress-fd", "987", "a"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(splitLines(run.err).at(0), "bldprep-batch: --progress-fd 987: no such open descriptor");
}
