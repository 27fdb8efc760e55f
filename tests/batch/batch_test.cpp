// Tests of bldprep-batch: its arguments, and end to end every way a run succeeds or fails
// (summary lines, counts, exit status, each log equal to bldprep's own output), -C with
// relative paths, many runs at once with every picture right, standard error on a pipe and
// on a terminal, and the GNU parallel recipe of the README.
#include "batch/batch.h"

#include "output/private_output.h"
#include "testlib/test_support.h"

#include <gdal_priv.h>
#include <ogr_core.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using testsupport::expectSameLines;
using testsupport::fileExists;
using testsupport::maskedLines;
using testsupport::quoted;
using testsupport::readFile;
using testsupport::runBatch;
using testsupport::runBldprep;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Some runs draw through the fixed /tmp image paths: hold the machine-wide lock on them.
::testing::Environment* const fixedImagesLock = ::testing::AddGlobalTestEnvironment(new testsupport::FixedImagesLock);

using Params = std::vector<std::pair<std::string, std::string>>;

// Writes `path` as a template of `params` (SEED 1 added, so that no clock seed is printed).
std::string writeTemplate(const std::string& path, Params params)
{
    // Lets a caller name a template in a folder that does not exist yet. Outputs that its
    // parameters place beside it find their folder ready as well.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // `params` is a copy, so the added SEED does not reach the caller's list.
    params.push_back({"SEED", "1"});
    return testsupport::writeTemplate(path, params);
}

// The input data of the runs, written once into `dir`: a one-band raster, a two-band
// raster, a footprint layer and a data source of two layers.
struct Inputs {
    // writeInputs() fills these by position, so a change of order here has to be made there too;
    // the compiler would not notice, all four being strings.
    std::string raster, twoBands, buildings, twoLayers;
};

// `variant` moves the nodata pixels and the footprints, so that runs on different variants draw
// different pictures and a mix-up between them can be seen.
Inputs writeInputs(const std::string& dir, int variant = 0)
{
    std::filesystem::create_directories(dir);
    Inputs in{dir + "/raster.tif", dir + "/two.tif", dir + "/buildings.gpkg", dir + "/layers.gpkg"};
    testsupport::RasterFixture one;
    one.width = 6;
    one.height = 5;
    one.bands = {std::vector<double>(30, 10.0)};
    one.nodata = {-9999.0};
    // Marks six of the 30 pixels. Variant 0 marks pixels 0, 5, 10 and so on; variant 1 marks 2, 7,
    // 12 and so on, since 2 * 7 + 1 = 15. The pattern repeats after five variants.
    for (int i = 0; i < 30; ++i) {
        if ((i * 7 + variant) % 5 == 0) {
            one.bands[0][static_cast<size_t>(i)] = -9999.0;
        }
    }
    testsupport::writeGeoTiff(in.raster, one);
    testsupport::RasterFixture two = one;
    two.bands.push_back(one.bands[0]);
    // Reversing makes the bands differ, so swapped pictures would not pass. With variant 0 the
    // nodata pixels 0, 5 .. 25 of the first band become 4, 9 .. 29 in the second.
    std::reverse(two.bands[1].begin(), two.bands[1].end());
    testsupport::writeGeoTiff(in.twoBands, two);

    testsupport::VectorFixture vector;
    vector.driver = "GPKG";
    vector.geometryType = wkbUnknown;
    const double shift = 10.0 * variant;
    const auto square = [&](double x, double y) { return testsupport::squareWkt(x + shift, y, 30.0); };
    vector.features = {{square(0, 0), 4.0}, {square(200, 100), 9.0}, {square(100, 150), 6.0}};
    testsupport::writeVector(in.buildings, vector);
    testsupport::writeVector(in.twoLayers, vector);
    GDALAllRegister();
    // Opened for update to add the second layer. The dataset is closed when `ds` goes out of scope
    // at the return, so the layer is in the file before a run opens it.
    GDALDatasetUniquePtr ds(GDALDataset::Open(in.twoLayers.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
    if (!ds || ds->CreateLayer("more", nullptr, wkbPolygon, nullptr) == nullptr) {
        // ADD_FAILURE and no ASSERT, because the ASSERT macros return without a value and do not
        // compile in a function that returns one.
        ADD_FAILURE() << "cannot add a layer to " << in.twoLayers;
    }
    return in;
}

// A fixRaster run of `raster` into `output`; with a picture drawn through `ppm` into `image`
// when `image` is not empty.
Params fixRasterParams(const std::string& raster, const std::string& output, const std::string& ppm = "",
                       const std::string& image = "")
{
    return {{"FUNCTION", quoted("fixRaster")}, {"SRC_FILE_RASTER", quoted(raster)}, {"OUTPUT_FILE", quoted(output)},
            {"TMP_IMAGE_FILE", quoted(ppm)},   {"IMAGE_FILE", quoted(image)},       {"IMAGE_LON_LAT_RES", "0.002"}};
}

// A vectorCvg run of `source` drawing through `ppm` (the fixed path when empty) into `image`.
Params vectorCvgParams(const std::string& source, const std::string& ppm, const std::string& image,
                       const std::string& resolution)
{
    return {{"FUNCTION", quoted("vectorCvg")},
            {"SRC_FILE_VECTOR", quoted(source)},
            {"TMP_IMAGE_FILE", quoted(ppm)},
            {"IMAGE_FILE", quoted(image)},
            {"IMAGE_LON_LAT_RES", resolution}};
}

// The masked lines of bldprep's own run of `templ` in `cwd`.
std::vector<std::string> bldprepLines(const std::string& templ, const std::string& cwd = "")
{
    // This is a real run of its own: called after a batch, it writes the template's outputs again,
    // over those that the batch made.
    return maskedLines(runBldprep({"-templ", templ}, cwd).out);
}

// One template of a batch and what its summary line must say.
struct Case {
    std::string name;
    // The path as the batch gets it. The summary repeats it and the log's name is this path with
    // ".log" added.
    std::string templ;
    bool ok;
    std::string failure;  // the whole first line
};

// Runs `cases` in one batch (extra arguments first) and checks the summary, the counts, the
// status and that every log is bldprep's own output for the same template.
void expectBatch(const std::vector<Case>& cases, const std::vector<std::string>& extraArgs = {"-j", "4"})
{
    std::vector<std::string> args = extraArgs;
    for (const auto& c : cases) {
        args.push_back(c.templ);
    }
    const testsupport::RunResult batch = runBatch(args);
    const std::vector<std::string> summary = splitLines(batch.out);
    // One line for each template and one for the counts. The assertion also guards the indexing
    // below, as it leaves this function when the number is wrong.
    ASSERT_EQ(summary.size(), cases.size() + 1) << batch.out << batch.err;
    int failed = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.ok) {
            EXPECT_EQ(summary[i], "ok " + c.templ);
        } else {
            ++failed;
            // The summary keeps the order of the command line, not the order in which runs end,
            // which differs between runs with several jobs.
            EXPECT_EQ(summary[i], "FAILED " + c.templ + ": " + c.failure);
        }
        const std::vector<std::string> log = maskedLines(readFile(c.templ + ".log"));
        // The comparison run has to see the same environment as the batch, so callers that change
        // it keep their guard alive until this function returns.
        expectSameLines(bldprepLines(c.templ), log);
    }
    EXPECT_EQ(summary.back(), std::to_string(cases.size() - static_cast<size_t>(failed)) + " ok, " +
                                  std::to_string(failed) + " failed");
    // One failed run is enough for status 1; a usage error gives 2 instead.
    EXPECT_EQ(batch.status, failed == 0 ? 0 : 1);
}

// A stand-in converter on the search path: a target whose name holds "crash" makes it kill
// the run that started it (SIGKILL: the sanitizers of a test build would catch SIGSEGV and
// turn it into an exit status); any other is handed to the real converter.
class CrashingConverter {
public:
    // Puts `bin` in front of the search path, ahead of the folder with the real converter. The
    // initializer reads `bin`, which is ready because it is declared before `path`.
    CrashingConverter() : path("PATH", bin.path() + ":" + std::string(std::getenv("PATH")))
    {
        const std::string real = testsupport::onPath("convert");
        // $2 is the picture to be written and $PPID the run that started the converter. The sleep
        // keeps the script from going on while its parent dies. For other targets exec replaces
        // the shell, so the real converter's exit status reaches the run.
        writeFile(bin.file("convert"),
                  "#!/bin/sh\ncase \"$2\" in *crash*) kill -KILL $PPID; sleep 1;; esac\nexec '" + real + "' \"$@\"\n");
        // The search for a program passes over a file that cannot be executed.
        chmod(bin.file("convert").c_str(), 0755);
    }

private:
    // Declared before `path` on purpose: members are destroyed in reverse order, so the search
    // path is put back before the folder that it names goes away.
    TempDir bin;
    testsupport::ScopedEnv path;
};

}  // namespace

TEST(BatchArguments, OptionsAndTemplates)
{
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int jobs;  // 0: the processors
        bool ownFolder;
        std::vector<std::string> templates;
    };
    // In "-Cj3" the letter C takes no value and j takes the rest of the argument, so it means -C
    // and -j 3. After "--" even -C and -j are names of templates.
    const std::vector<Row> rows = {
        {"plain", {"a.templ"}, 0, false, {"a.templ"}},
        {"-j N and -C", {"-j", "4", "-C", "a", "b"}, 4, true, {"a", "b"}},
        {"-jN", {"-j12", "a"}, 12, false, {"a"}},
        {"grouped", {"-Cj3", "a"}, 3, true, {"a"}},
        {"options after the templates", {"a", "-C", "b", "-j", "2"}, 2, true, {"a", "b"}},
        {"-- ends the options", {"--", "-C", "-j"}, 0, false, {"-C", "-j"}},
        {"a lone dash is a template", {"-"}, 0, false, {"-"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Made anew for each row, so that no option set by an earlier row can carry over.
        BatchOptions options;
        std::string error;
        ASSERT_TRUE(parseBatchArguments(r.args, options, error)) << error;
        // Without -j the number of jobs is that of the processors.
        EXPECT_EQ(options.jobs, r.jobs == 0 ? processorCount() : r.jobs);
        EXPECT_EQ(options.ownFolder, r.ownFolder);
        EXPECT_EQ(options.templates, r.templates);
    }
    // The default must allow at least one run, or a batch without -j could start none.
    EXPECT_GE(processorCount(), 1);
}

TEST(BatchArguments, UsageErrors)
{
    TempDir dir;
    const std::string a = dir.file("a.templ");
    writeFile(a, "");
    // This file is both a template of the last row and the place for the log of a.templ. The batch
    // has to see that before any run starts, because the log would replace the template.
    writeFile(a + ".log", "");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    };
    // Each number must be plain digits: "+2" is refused although the usual conversions accept it,
    // and 99999999999 because it is above 2147483647, the largest 32-bit int. Two spellings of one
    // path count as the same template whether the file exists, as a.templ does, or not, as with
    // no.templ.
    const std::vector<Row> rows = {
        {"no template", {}, "no template given"},
        {"options only", {"-C", "-j", "2"}, "no template given"},
        {"unknown option", {"-x", "a"}, "unknown option -x"},
        {"unknown long option", {"--verbose"}, "unknown option --verbose"},
        {"unknown letter among grouped options", {"-Cq", "a"}, "unknown option -q"},
        {"-j without a value", {"a", "-j"}, "-j wants a number of runs"},
        {"-j 0", {"-j", "0", "a"}, "-j wants a whole number of at least 1, not \"0\""},
        {"-j negative", {"-j", "-3", "a"}, "-j wants a whole number of at least 1, not \"-3\""},
        {"-j not a number", {"-jfour", "a"}, "-j wants a whole number of at least 1, not \"four\""},
        {"-j beyond an int", {"-j", "99999999999", "a"}, "-j wants a whole number of at least 1, not \"99999999999\""},
        {"-j with a sign", {"-j", "+2", "a"}, "-j wants a whole number of at least 1, not \"+2\""},
        {"one template twice",
         {a, dir.path() + "/./a.templ"},
         "the template " + dir.path() + "/./a.templ is the same as " + a +
             ": each run needs a log of its own; give it once"},
        {"a missing template twice",
         {"no.templ", "./no.templ"},
         "the template ./no.templ is the same as no.templ: each run needs a log of its own; give it once"},
        {"a log over another template",
         {a + ".log", a},
         "the log " + a + ".log of the template " + a + " would replace the template " + a + ".log"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        BatchOptions options;
        std::string error;
        EXPECT_FALSE(parseBatchArguments(r.args, options, error));
        // The message names the templates as they were typed, "/./" included, and puts the later
        // one first.
        EXPECT_EQ(error, r.error);
    }
}

TEST(BatchCommand, UsageErrorsExitTwoWithTheUsageOnStandardError)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-j", "0", "a"}, std::vector<std::string>{"-z", "a"}}) {
        SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
        const auto run = runBatch(args);
        EXPECT_EQ(run.status, 2);
        // Standard output stays empty, so a script that reads the summary from it does not take
        // the usage for one.
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> err = splitLines(run.err);
        ASSERT_GE(err.size(), 2u);
        EXPECT_EQ(err[0].rfind("bldprep-batch: ", 0), 0u) << err[0];
        // The usage line names the progress and tile options.
        EXPECT_EQ(err[1],
                  "usage: bldprep-batch [-j N] [-C] [--progress-fd N] [--tiles CxR [--tile K | --merge]] TEMPLATE...");
        // Beyond the first line, which names the error, the rest has to be the same usage text
        // that -h prints.
        EXPECT_EQ(run.err.substr(run.err.find('\n') + 1), batchUsage());
    }
}

TEST(BatchCommand, HelpPrintsTheUsageAndRunsNothing)
{
    TempDir dir;
    // A template that exists, so that a run started by mistake would leave its log beside it for
    // the check below.
    const std::string templ = writeTemplate(dir.file("a/run.templ"), {{"FUNCTION", quoted("fixRaster")}});
    // Help wins wherever it stands: in a group of letters, after a template, or in front of an
    // unknown option that would otherwise be a usage error.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, std::vector<std::string>{"--help"}, std::vector<std::string>{"-Ch"},
          std::vector<std::string>{templ, "-h"}, std::vector<std::string>{"-j", "2", "--help", "-z"}}) {
        SCOPED_TRACE(args.back());
        const auto run = runBatch(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, batchUsage());
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(testsupport::fileExists(templ + ".log"));
    }
    // After "--" it is a template's name.
    const auto named = runBatch({"--", "-h"}, dir.path());
    // The new folder holds no file named -h, so the run fails. What counts is that the name was
    // taken as a template and the usage was not printed as help.
    EXPECT_NE(named.status, 0);
    EXPECT_NE(named.out, batchUsage());
}

TEST(BatchCommand, EveryWayARunSucceedsOrFails)
{
    TempDir dir;
    const Inputs in = writeInputs(dir.path());
    // Each case gets a folder named after it, so logs, pictures and intermediate images stay apart
    // while four runs go on at once.
    const auto t = [&](const std::string& name) { return dir.file(name + "/run.templ"); };
    const auto f = [&](const std::string& name, const std::string& file) { return dir.file(name + "/" + file); };
    const auto raster = [&](const std::string& name, const std::string& image, const std::string& source) {
        return writeTemplate(t(name), fixRasterParams(source, f(name, "out.tif"), f(name, "c.ppm"), image));
    };
    const auto cvg = [&](const std::string& name, const std::string& source, const std::string& image) {
        return writeTemplate(t(name), vectorCvgParams(source, f(name, "c.ppm"), image, "50"));
    };
    // `output` and `field` are what the cases vary: a good pair, a field that the source does not
    // have, and an output in a folder that does not exist.
    const auto fix = [&](const std::string& name, const std::string& output, const std::string& field) {
        return writeTemplate(t(name), {{"FUNCTION", quoted("fixVector")},
                                       {"SRC_FILE_VECTOR", quoted(in.buildings)},
                                       {"SRC_HEIGHT_FIELD_NAME", quoted(field)},
                                       {"OUTPUT_HEIGHT_FIELD_NAME", quoted("HGT")},
                                       {"OUTPUT_FILE", quoted(output)},
                                       {"OUTPUT_LAYER", quoted("b")}});
    };
    const std::string missingRaster = dir.file("missing.tif");
    const std::string missingVector = dir.file("missing.gpkg");
    // The next file is written without writeTemplate(), which would have made the folder and a
    // correct first line.
    std::filesystem::create_directories(dir.file("template error"));
    writeFile(t("template error"), "FORMAT:1_0\nNUM_PARAM: 0\n");
    // A refused output ends the process with its own line, whatever the driver says, and
    // without the closing lines; the batch must report that same line.
    const std::string refused = fix("refused output", f("refused output", "no/such/folder/out.shp"), "HEIGHT");
    // Run once beforehand to learn the last line, because either of two messages can end such a
    // run. The case below then expects exactly that line from the batch.
    const std::vector<std::string> refusedLines = bldprepLines(refused);
    ASSERT_FALSE(refusedLines.empty());
    const std::string refusal = refusedLines.back();
    EXPECT_TRUE(refusal == "Creation of output file failed." || refusal == "Layer creation failed.") << refusal;

    // Good and bad runs are mixed in one batch, so this also shows that a failure does not stop
    // the others. Where a case leaves out TMP_IMAGE_FILE, the run draws through the fixed /tmp
    // paths, and the expected text for an empty IMAGE_FILE_2 names one of them.
    const std::vector<Case> cases = {
        {"fixRaster with its picture", raster("fixRaster", f("fixRaster", "c.png"), in.raster), true, ""},
        {"mbRasterCvg through the fixed paths",
         writeTemplate(t("mbRasterCvg"), {{"FUNCTION", quoted("mbRasterCvg")},
                                          {"SRC_FILE_RASTER", quoted(in.twoBands)},
                                          {"IMAGE_FILE", quoted(f("mbRasterCvg", "a.png"))},
                                          {"IMAGE_FILE_2", quoted(f("mbRasterCvg", "b.png"))}}),
         true, ""},
        {"vectorCvg", cvg("vectorCvg", in.buildings, f("vectorCvg", "c.png")), true, ""},
        {"fixVector without a picture", fix("fixVector", f("fixVector", "out.shp"), "HEIGHT"), true, ""},
        {"missing raster", raster("missing raster", f("missing raster", "c.png"), missingRaster), false,
         "ERROR: Unable to open raster file \"" + missingRaster + "\" for reading."},
        {"missing vector source", cvg("missing vector", missingVector, f("missing vector", "c.png")), false,
         "Failed to open OGR data source at " + missingVector},
        {"missing height field", fix("missing field", f("missing field", "out.shp"), "NOPE"), false,
         "GdalDataModel::GdalDataModel(): ERROR: data contains no height field \"NOPE\""},
        {"source with two layers", cvg("two layers", in.twoLayers, f("two layers", "c.png")), false,
         "GdalDataModel::GdalDataModel(): There may be undefined behavior if data source contains more than 1 layer"},
        {"template error", t("template error"), false,
         "ERROR: Invalid template file \"" + t("template error") + "\":1 expecting \"FORMAT:\" NOT \"FORMAT:1_0\""},
        {"unrecognized function", writeTemplate(t("function"), {{"FUNCTION", quoted("FixRaster")}}), false,
         "ERROR: function set to unrecognized value: FixRaster"},
        {"missing template", dir.file("nowhere.templ"), false,
         "ERROR: Unable to open template file \"" + dir.file("nowhere.templ") + "\" for reading."},
        {"picture not written", raster("no picture", f("no picture", "no/such/folder/c.png"), in.raster), false,
         "ERROR: unable to convert \"" + f("no picture", "c.ppm") + "\" into the picture \"" +
             f("no picture", "no/such/folder/c.png") +
             "\": its private file beside it cannot be created (No such file or directory)"},
        {"empty IMAGE_FILE", cvg("empty image", in.buildings, ""), false,
         "ERROR: no picture was written from \"" + f("empty image", "c.ppm") + "\": its picture path is empty"},
        {"empty IMAGE_FILE_2",
         writeTemplate(t("empty image 2"), {{"FUNCTION", quoted("mbRasterCvg")},
                                            {"SRC_FILE_RASTER", quoted(in.twoBands)},
                                            {"IMAGE_FILE", quoted(f("empty image 2", "a.png"))}}),
         false, "ERROR: no picture was written from \"/tmp/image_2.ppm\": its picture path is empty"},
        {"refused shapefile output", refused, false, refusal},
    };
    expectBatch(cases);

    // What the successful runs wrote.
    for (const auto& picture :
         {f("fixRaster", "c.png"), f("mbRasterCvg", "a.png"), f("mbRasterCvg", "b.png"), f("vectorCvg", "c.png")}) {
        // A width above 0 means that the file could be read back as a picture, which its mere
        // existence would not show.
        EXPECT_GT(testsupport::decodePicture(picture).width, 0) << picture;
    }
    EXPECT_TRUE(fileExists(f("fixVector", "out.shp")));
}

TEST(BatchCommand, RunsThatEndTheProcessOrCrash)
{
    TempDir dir;
    const Inputs in = writeInputs(dir.path());
    // Reads a GeoPackage and writes a shapefile, with no raster involved. The raster run needs
    // GTiff instead, so with one driver missing one of the two fails and the other goes through.
    const std::string fixVector =
        writeTemplate(dir.file("fixVector/run.templ"), {{"FUNCTION", quoted("fixVector")},
                                                        {"SRC_FILE_VECTOR", quoted(in.buildings)},
                                                        {"OUTPUT_FILE", quoted(dir.file("fixVector/out.shp"))},
                                                        {"OUTPUT_HEIGHT_FIELD_NAME", quoted("H")},
                                                        {"OUTPUT_LAYER", quoted("b")}});
    const auto fixRaster = [&](const std::string& name, const std::string& picture) {
        return writeTemplate(dir.file(name + "/run.templ"),
                             fixRasterParams(in.raster, dir.file(name + "/out.tif"), dir.file(name + "/c.ppm"),
                                             dir.file(name + "/" + picture)));
    };
    const std::string raster = fixRaster("fixRaster", "c.png");
    {
        SCOPED_TRACE("no shapefile driver");
        // Lives until the end of the block, and so covers both the batch and the runs of bldprep
        // that expectBatch() compares with.
        const testsupport::WithoutShapefileDriver noDriver;
        expectBatch(
            {{"fixVector", fixVector, false, "ESRI Shapefile driver not available."}, {"fixRaster", raster, true, ""}});
    }
    {
        SCOPED_TRACE("no GTiff driver");
        // GDAL does not register the drivers that GDAL_SKIP names. Set in the environment, it
        // reaches the runs that the batch starts.
        const testsupport::ScopedEnv skip("GDAL_SKIP", "GTiff");
        expectBatch({{"fixRaster", raster, false, "GTiff driver not available."}, {"fixVector", fixVector, true, ""}});
        EXPECT_EQ(readFile(raster + ".log").find("Driver GTiff"), std::string::npos);  // it printed nothing
    }
    {
        SCOPED_TRACE("a run killed by a signal");
        const CrashingConverter converter;
        expectBatch({{"crash", fixRaster("crash", "crash.png"), false, "ended by signal 9 (Killed)"},
                     {"fixRaster", raster, true, ""}});
    }
}

TEST(BatchCommand, EveryRunSucceedsExitsZero)
{
    TempDir dir;
    const Inputs in = writeInputs(dir.path());
    std::vector<Case> cases;
    // Three templates for two jobs, so the third has to wait for a free place.
    for (int i = 0; i < 3; ++i) {
        const std::string name = dir.file("t" + std::to_string(i));
        cases.push_back(
            {name,
             writeTemplate(name + "/run.templ", vectorCvgParams(in.buildings, name + "/c.ppm", name + "/c.png", "25")),
             true, ""});
    }
    expectBatch(cases, {"-j", "2"});
    // A second batch over the same template: the outputs and the log of the first are already
    // there and must not hinder it.
    const auto run = runBatch({"-j1", cases[0].templ});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "ok " + cases[0].templ + "\n1 ok, 0 failed\n");
    EXPECT_EQ(run.err, "");  // nothing drawn on a pipe, nothing said by a good run
}

TEST(BatchCommand, OwnFolderRunsTilesWithRelativePaths)
{
    TempDir root;
    std::vector<std::string> templates;
    for (const std::string tile : {"a", "b"}) {
        const std::string folder = root.file("tiles/" + tile);
        // Different variants, as the check at the end expects two different pictures.
        writeInputs(folder, tile == "a" ? 0 : 1);
        templates.push_back("tiles/" + tile + "/run.templ");
        // Both tiles use the same relative names. They lead to the right files only when a run
        // works in the folder of its own template.
        writeTemplate(root.file(templates.back()), fixRasterParams("raster.tif", "fixed.tif", "cov.ppm", "cov.png"));
    }
    // From anywhere: each run works in its tile's folder and names the template "run.templ".
    TempDir elsewhere;
    const std::string a = root.file(templates[0]);
    const std::string b = root.file(templates[1]);
    // The working folder of the batch holds none of the inputs, so a run that stayed there would
    // fail to open raster.tif.
    const auto run = runBatch({"-C", a, b}, elsewhere.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The summary names the templates as given, although each run was started with the bare file
    // name.
    EXPECT_EQ(run.out, "ok " + a + "\nok " + b + "\n2 ok, 0 failed\n");
    for (const auto& templ : {a, b}) {
        SCOPED_TRACE(templ);
        const std::string folder = std::filesystem::path(templ).parent_path().string();
        const std::vector<std::string> log = maskedLines(readFile(templ + ".log"));
        // Guards the access to the third line below.
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[2], "TEMPLATE FILE = run.templ");
        EXPECT_TRUE(fileExists(folder + "/fixed.tif"));
        // Has to be read before bldprepLines() below, because that run draws cov.png again. The
        // comparison afterwards shows that both runs drew the same.
        const testsupport::Picture picture = testsupport::decodePicture(folder + "/cov.png");
        EXPECT_GT(picture.width, 0);
        expectSameLines(bldprepLines("run.templ", folder), log);
        EXPECT_EQ(testsupport::decodePicture(folder + "/cov.png"), picture);
    }
    // Two equal pictures would mean that both runs had read the same raster.
    EXPECT_NE(testsupport::decodePicture(root.file("tiles/a/cov.png")),
              testsupport::decodePicture(root.file("tiles/b/cov.png")));

    // Relative template paths, from the root; without -C the runs look for their data there.
    EXPECT_EQ(runBatch({"-C", templates[0], templates[1]}, root.path()).status, 0);
    const auto plain = runBatch({templates[0]}, root.path());
    // Without -C the relative name is looked up in the root, which has no raster.tif.
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.out, "FAILED " + templates[0] +
                             ": ERROR: Unable to open raster file \"raster.tif\" for reading.\n" + "0 ok, 1 failed\n");
    EXPECT_TRUE(fileExists(root.file(templates[0] + ".log")));  // beside the template, as always
}

TEST(BatchCommand, ManyRunsAtOnceDrawEveryPictureRight)
{
    // Twelve raster coverages through /tmp/image_1.ppm and /tmp/image_2.ppm and twelve vector
    // coverages through /tmp/image.ppm, all at once, each on data of its own: every picture is
    // the one that the same run draws alone.
    TempDir dir;
    std::vector<std::string> templates;
    std::vector<std::string> pictures;
    // Two templates and three pictures for each of the 12 tiles: 24 runs and 36 pictures.
    for (int i = 0; i < 12; ++i) {
        const std::string tile = dir.file("tile" + std::to_string(i));
        const Inputs in = writeInputs(tile, i);
        templates.push_back(writeTemplate(tile + "/raster.templ", {{"FUNCTION", quoted("mbRasterCvg")},
                                                                   {"SRC_FILE_RASTER", quoted(in.twoBands)},
                                                                   {"IMAGE_FILE", quoted(tile + "/band1.png")},
                                                                   {"IMAGE_FILE_2", quoted(tile + "/band2.png")}}));
        templates.push_back(
            writeTemplate(tile + "/vector.templ", vectorCvgParams(in.buildings, "", tile + "/vector.png", "10")));
        for (const char* name : {"/band1.png", "/band2.png", "/vector.png"}) {
            pictures.push_back(tile + name);
        }
    }
    std::map<std::string, testsupport::Picture> alone;
    for (const auto& templ : templates) {
        // One after the other, so that no run can disturb another on the fixed paths; these
        // pictures are the reference for the batch.
        runBldprep({"-templ", templ});
    }
    for (const auto& picture : pictures) {
        alone[picture] = testsupport::decodePicture(picture);
        ASSERT_GT(alone[picture].width, 0) << picture;
        // Without the removal a run that wrote nothing would pass, because the picture from the
        // run alone would still be in place.
        std::remove(picture.c_str());
    }
    // Twelve jobs for 24 templates, so that runs of both kinds overlap on the shared image paths.
    std::vector<std::string> args = {"-j", "12"};
    args.insert(args.end(), templates.begin(), templates.end());
    const auto run = runBatch(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(splitLines(run.out).back(), "24 ok, 0 failed");
    for (const auto& picture : pictures) {
        EXPECT_EQ(testsupport::decodePicture(picture), alone[picture]) << picture;
    }
}

TEST(BatchCommand, StandardErrorOfTheRunsIsForwardedLineByLine)
{
    TempDir dir;
    const Inputs in = writeInputs(dir.path());
    const std::string bad =
        writeTemplate(dir.file("bad/run.templ"),
                      fixRasterParams(in.raster, dir.file("bad/o.tif"), dir.file("bad/c.ppm"), dir.file("bad/c.png")));
    // Names no picture, so this run never calls the converter and has nothing to complain about.
    const std::string good =
        writeTemplate(dir.file("good/run.templ"), fixRasterParams(in.raster, dir.file("good/o.tif")));
    // A converter of the test's own that complains in two lines and fails: what a real one
    // prints (and the name it gives itself) differs between ImageMagick versions.
    TempDir bin;
    // Two lines in a single write, to show that the batch puts the template's name in front of
    // each line and not just of each piece that it reads.
    writeFile(bin.file("convert"), "#!/bin/sh\nprintf 'conv: cannot write it\\nsecond line\\n' >&2\nexit 1\n");
    chmod(bin.file("convert").c_str(), 0755);
    // Set for the rest of the test, so that the run on the terminal meets the same failing
    // converter.
    const testsupport::ScopedEnv path("PATH", bin.path() + ":" + std::string(std::getenv("PATH")));
    const auto onPipe = runBatch({bad, good});
    EXPECT_EQ(onPipe.status, 1);
    // Compared whole: on a pipe there is no progress line, and the good run adds nothing.
    EXPECT_EQ(splitLines(onPipe.err),
              (std::vector<std::string>{bad + ": conv: cannot write it", bad + ": second line"}));

    // On a terminal: the batch's own progress line, and none drawn by the runs.
    const auto onTerminal = testsupport::runWithTerminalStderr(testsupport::batchExe(), {"-j", "1", bad, good}, "");
    EXPECT_EQ(onTerminal.status, 1);
    // The summary goes to standard output and must not depend on what standard error is.
    EXPECT_EQ(onTerminal.out, onPipe.out);
    // The carriage return takes the line back to its start so that the next state overwrites it.
    // This is the final state, with both runs done.
    EXPECT_NE(onTerminal.err.find("\rbldprep-batch: 2 of 2 done, 0 running, 1 failed"), std::string::npos)
        << onTerminal.err;
    // The last progress line has to be ended, or the shell's prompt would follow on the same line.
    EXPECT_EQ(onTerminal.err.back(), '\n');
    EXPECT_EQ(onTerminal.err.find("fixRaster: "), std::string::npos);  // a run's progress line
    EXPECT_NE(onTerminal.err.find(bad + ": conv: cannot write it\n"), std::string::npos) << onTerminal.err;
    EXPECT_NE(onTerminal.err.find(bad + ": second line\n"), std::string::npos) << onTerminal.err;
    for (const auto& log : {bad + ".log", good + ".log"}) {
        // A carriage return in a log would come from a progress line that a run had drawn into it.
        EXPECT_EQ(readFile(log).find('\r'), std::string::npos) << log;
    }
}

TEST(BatchCommand, UnwritableLogFailsItsRunOnly)
{
    TempDir dir;
    const Inputs in = writeInputs(dir.path());
    const std::string templ = writeTemplate(
        dir.file("t/run.templ"), vectorCvgParams(in.buildings, dir.file("t/c.ppm"), dir.file("t/c.png"), "50"));
    std::filesystem::create_directories(templ + ".log");  // a folder where the log goes
    const std::string other = dir.file("t/other.templ");
    // The same parameters under another name: it differs in where its log goes, so a failure of
    // the first run can come from the log alone.
    std::filesystem::copy_file(templ, other);
    const auto run = runBatch({templ, other});
    EXPECT_EQ(run.status, 1);
    // The reason after the colon is the system's own text for writing to a folder.
    EXPECT_EQ(run.out, "FAILED " + templ + ": ERROR: unable to write the log \"" + templ +
                           ".log\": Is a directory\nok " + other + "\n1 ok, 1 failed\n");
}

// The recipe of the README for GNU parallel: one bldprep-batch -j 1 -C per tile, so that the
// job log's exit value of each tile is its honest status.
TEST(BatchCommand, GnuParallelRecipe)
{
    const std::string parallel = testsupport::onPath("parallel");
    if (parallel.empty()) {
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh installs it)";
    }
    // Run below as it stands and looked up in the README, so that the documented command and the
    // tested one cannot drift apart.
    const std::string recipe =
        "parallel --will-cite --joblog batch.joblog bldprep-batch -j 1 -C {} ::: tiles/*/run.templ";
    EXPECT_NE(readFile(testsupport::sourceDir() + "/README.md").find(recipe), std::string::npos)
        << "the README shows: " << recipe;

    TempDir root;
    // Tiles marked false read the source with two layers, which bldprep refuses. Good and bad
    // alternate, so a status given to the wrong tile shows.
    const std::vector<std::pair<std::string, bool>> tiles = {{"t1", true}, {"t2", false}, {"t3", true}, {"t4", false}};
    for (const auto& [tile, good] : tiles) {
        const std::string folder = root.file("tiles/" + tile);
        writeInputs(folder);
        writeTemplate(folder + "/run.templ",
                      vectorCvgParams(good ? "buildings.gpkg" : "layers.gpkg", "cov.ppm", "cov.png", "50"));
    }
    const std::string bin = std::filesystem::path(testsupport::batchExe()).parent_path().string();
    // The recipe calls bldprep-batch by its bare name, so the folder of the tested program has to
    // come first in the search path.
    const testsupport::ScopedEnv path("PATH", bin + ":" + std::string(std::getenv("PATH")));
    const auto run = testsupport::runProgram("/bin/sh", {"-c", recipe}, root.path());
    EXPECT_EQ(run.status, 2) << run.out << run.err;  // parallel: the number of failed jobs

    // Job log columns: Seq Host Starttime JobRuntime Send Receive Exitval Signal Command.
    std::map<std::string, std::string> exitValues;
    for (const auto& line : splitLines(readFile(root.file("batch.joblog")))) {
        std::vector<std::string> columns;
        std::istringstream fields(line);
        for (std::string c; std::getline(fields, c, '\t');) {
            columns.push_back(c);
        }
        // Passes over the heading line, which begins with Seq, and any line too short to have a
        // command.
        if (columns.size() >= 9 && columns[0] != "Seq") {
            exitValues[columns[8]] = columns[6];
        }
    }
    for (const auto& [tile, good] : tiles) {
        SCOPED_TRACE(tile);
        const std::string templ = "tiles/" + tile + "/run.templ";
        // The key is the command with {} replaced by the template. A tile missing from the job log
        // gives an empty string, which equals neither value.
        EXPECT_EQ(exitValues["bldprep-batch -j 1 -C " + templ], good ? "0" : "1");
        EXPECT_NE(run.out.find((good ? "ok " : "FAILED ") + templ), std::string::npos) << run.out;
        EXPECT_EQ(fileExists(root.file("tiles/" + tile + "/cov.png")), good);
    }
}

namespace {

// A stand-in converter for the stop tests: a target whose name holds "stop" makes it send
// $STOP_SIGNAL to the batch (the parent of the run that started it), note its own process id
// in converter.pid beside the target, and then wait, deaf to SIGTERM; any other is handed to
// the real converter.
class StoppingConverter {
public:
    // `bin` is declared before `path`, so it is ready for this initializer and outlives the
    // changed search path.
    StoppingConverter() : path("PATH", bin.path() + ":" + std::string(std::getenv("PATH")))
    {
        const std::string real = testsupport::onPath("convert");
        // The fourth field of /proc/PID/stat is the parent's id, so the script gets from its own
        // parent, the run, to the batch. It ignores SIGTERM and writes its id before it sends the
        // signal; in another order the batch could stop it too early and the test would have no id
        // to look for.
        writeFile(bin.file("convert"),
                  "#!/bin/sh\ncase \"$2\" in *stop*)\n"
                  "  batch=$(awk '{print $4}' /proc/$PPID/stat)\n"
                  "  trap '' TERM\n  echo $$ > \"${2%/*}/converter.pid\"\n  kill -$STOP_SIGNAL $batch\n"
                  "  sleep 60; exit 0;;\nesac\nexec '" +
                      real + "' \"$@\"\n");
        chmod(bin.file("convert").c_str(), 0755);
    }

private:
    TempDir bin;
    testsupport::ScopedEnv path;
};

// Whether the process `pid` has ended (gone, or a zombie nobody has reaped yet).
bool processEnded(const std::string& pid)
{
    // A missing file means that the process is gone; it is read here as an empty text.
    const std::string stat = fileExists("/proc/" + pid + "/stat") ? readFile("/proc/" + pid + "/stat") : "";
    // The state letter follows the name in parentheses, as in "123 (convert) Z 1". The name may
    // hold parentheses itself, so the last one is searched for.
    const size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0);
}

}  // namespace

TEST(BatchStop, EachStopSignalEndsTheRunsAndReportsEveryTemplate)
{
    TempDir dir;
    const Inputs in = writeInputs(dir.path());
    const auto cvg = [&](const std::string& name) {
        return writeTemplate(dir.file(name + "/run.templ"),
                             vectorCvgParams(in.buildings, dir.file(name + "/c.ppm"), dir.file(name + "/c.png"), "50"));
    };
    const std::string first = cvg("first");
    const std::string stopped = cvg("stop");
    const std::string never = cvg("never");
    const StoppingConverter converter;
    struct Row {
        int sig;
        std::string name;
    };
    for (const Row& r : std::vector<Row>{{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(r.name);
        // Makes sure that a log found after the round was written in this round.
        std::remove((never + ".log").c_str());
        // The value goes down from the batch through the run to the converter, which sends that
        // signal.
        const testsupport::ScopedEnv sig("STOP_SIGNAL", std::to_string(r.sig));
        // With one job the three are in known states when the signal comes: the first has ended,
        // the second is in its converter and the third is waiting.
        const auto run = runBatch({"-j", "1", first, stopped, never});
        // The usual status of a program ended by a signal: 143 for SIGTERM, 130 for SIGINT, 129
        // for SIGHUP.
        EXPECT_EQ(run.status, 128 + r.sig) << run.err;
        // A run that was cut off and one that was never started have texts of their own, and both
        // count as failed.
        EXPECT_EQ(run.out, "ok " + first + "\nFAILED " + stopped + ": interrupted: the batch was stopped by " + r.name +
                               "\nFAILED " + never + ": not started: the batch was stopped by " + r.name +
                               "\n1 ok, 2 failed\n");
        EXPECT_NE(run.err.find("bldprep-batch: " + r.name +
                               " received: no more runs are started; the running ones are stopped\n"),
                  std::string::npos)
            << run.err;
        // The converter that ignored SIGTERM went with its run's process group.
        const std::string pid = readFile(dir.file("stop/converter.pid"));
        // The script's echo ends the id with a line end, which is cut off here.
        EXPECT_TRUE(processEnded(pid.substr(0, pid.find('\n')))) << pid;
        // The interrupted run's log holds what it wrote; the one never started has none.
        const std::vector<std::string> log = maskedLines(readFile(stopped + ".log"));
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[2], "TEMPLATE FILE = " + stopped);
        EXPECT_FALSE(fileExists(never + ".log"));
        // The converter was stopped before it wrote anything, so there must be no picture that
        // could be taken for a finished one.
        EXPECT_EQ(testsupport::decodePicture(dir.file("stop/c.png")).width, 0);
    }
}

TEST(BatchLog, LinkAtTheLogIsReplacedNotWrittenThrough)
{
    TempDir dir;
    const Inputs in = writeInputs(dir.path());
    const std::string templ = writeTemplate(
        dir.file("t/run.templ"), vectorCvgParams(in.buildings, dir.file("t/c.ppm"), dir.file("t/c.png"), "50"));
    // Kept to compare at the end: a log written through the link would have destroyed the source.
    const std::string before = readFile(in.buildings);
    // One link leads to an existing file, which could be overwritten, and the other to a name that
    // does not exist, which could be created.
    for (const std::string& target : {in.buildings, dir.file("t/nowhere.txt")}) {
        SCOPED_TRACE(target);
        // symlink() fails when the name is taken, and the first round leaves a log there.
        std::remove((templ + ".log").c_str());
        ASSERT_EQ(symlink(target.c_str(), (templ + ".log").c_str()), 0);
        const auto run = runBatch({templ});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        struct stat st;
        // lstat() looks at the name itself; stat() would follow a link and report a regular file
        // for the wrong reason.
        ASSERT_EQ(lstat((templ + ".log").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        expectSameLines(bldprepLines(templ), maskedLines(readFile(templ + ".log")));
    }
    EXPECT_EQ(readFile(in.buildings), before);
    EXPECT_FALSE(fileExists(dir.file("t/nowhere.txt")));
}

TEST(BatchLog, LogThatCannotBeWrittenWholeFailsItsRun)
{
    TempDir dir;
    const Inputs in = writeInputs(dir.path());
    // The log (some 800 bytes) beyond a file-size limit of 512 bytes that the run's own small
    // files stay within.
    const std::string templ = writeTemplate(
        dir.file("t/run.templ"), vectorCvgParams(in.buildings, dir.file("t/c.ppm"), dir.file("t/c.png"), "150"));
    // An older log, to show below that a failed write leaves it as it was.
    testsupport::writeFile(templ + ".log", "previous\n");
    // In sh -c the first argument after the script is $0, here the program, and the rest are "$@".
    // A limit set in the shell stays in force across exec and is inherited by the runs.
    const auto limited =
        testsupport::runProgram("/bin/sh", {"-c", "ulimit -f 1 && exec \"$0\" \"$@\"", testsupport::batchExe(), templ});
    const std::string failure = "ERROR: unable to write the log \"" + templ + ".log\": File too large";
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.out, "FAILED " + templ + ": " + failure + "\n0 ok, 1 failed\n");
    // The failure is also told on standard error, with the template in front like a line of the
    // run itself.
    EXPECT_EQ(limited.err, templ + ": " + failure + "\n");
    // The new log did not become the file under this name until it was whole, so the old content
    // is still here.
    EXPECT_EQ(readFile(templ + ".log"), "previous\n");
    // The unfinished private file must not be left beside the log.
    EXPECT_EQ(PrivateOutput::privateFilesOf(templ + ".log"), std::vector<std::string>{});
}

TEST(BatchSummary, NamesWithControlCharactersTakeOneLineEach)
{
    // Filled in by hand, since batchSummary() needs no runs to make its text.
    std::vector<BatchRunResult> results(4);
    results[0].templatePath = "plain/run.templ";
    results[0].succeeded = true;
    // Printed as it is, this name would put a line "ok y.templ" into the summary and make a failed
    // run look like a good one.
    results[1].templatePath = "x\nok y.templ";
    results[1].failure = "ERROR: function set to unrecognized value: FixRaster";
    results[2].templatePath = "tab\there.templ";
    results[2].succeeded = true;
    // An apostrophe and a blank do not break the line, so this name is printed unquoted.
    results[3].templatePath = "it's fine.templ";
    results[3].succeeded = true;
    // The quoted names use the shell's $'\n' form, so they stay on one line and can be pasted back
    // into a shell such as bash.
    EXPECT_EQ(batchSummary(results),
              "ok plain/run.templ\n"
              "FAILED 'x'$'\\n''ok y.templ': ERROR: function set to unrecognized value: FixRaster\n"
              "ok 'tab'$'\\t''here.templ'\n"
              "ok it's fine.templ\n"
              "3 ok, 1 failed\n");
}

TEST(BatchSummary, TemplateNamedWithANewlineEndToEnd)
{
    TempDir dir;
    const Inputs in = writeInputs(dir.path());
    const std::string templ = writeTemplate(dir.file("a\nok b.templ"),
                                            vectorCvgParams(in.buildings, dir.file("c.ppm"), dir.file("c.png"), "50"));
    const std::string bad = dir.file("bad\n.templ");
    // Written by hand with a correct heading, so the run gets as far as the function's name and
    // fails there.
    writeFile(bad, "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: FUNCTION \"FixRaster\"\n");
    const auto run = runBatch({templ, bad});
    EXPECT_EQ(run.status, 1);
    // The whole path is quoted, folder included, and the reason for the failure follows outside
    // the quotes.
    EXPECT_EQ(run.out, "ok '" + dir.path() + "/a'$'\\n''ok b.templ'\nFAILED '" + dir.path() +
                           "/bad'$'\\n''.templ': ERROR: function set to unrecognized value: FixRaster\n"
                           "1 ok, 1 failed\n");
    // Quoting is for the summary alone: the log's file name carries the line end as it is.
    expectSameLines(bldprepLines(templ), maskedLines(readFile(templ + ".log")));
}
