// End-to-end runs on hostile input: broken and misleading files, impossible outputs, huge
// lines and grids, shell characters in paths, a killed run. Inputs must come out unchanged.
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using testsupport::expectSameLines;
using testsupport::maskedLines;
using testsupport::quoted;
using testsupport::runOutput;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

namespace fs = std::filesystem;

// mbRasterCvg writes the fixed image paths: hold the machine-wide lock on them.
::testing::Environment* const fixedImagesLock = ::testing::AddGlobalTestEnvironment(new testsupport::FixedImagesLock);

using Params = std::vector<std::pair<std::string, std::string>>;
using Checksums = std::map<std::string, std::string>;

// FNV-1a: xor with the byte, then multiply, in that order. The product wraps modulo 2^64, which is
// well defined for an unsigned type. Empty input returns the starting value.
std::uint64_t fnv1a(const std::string& bytes)
{
    std::uint64_t hash = 14695981039346656037ull;
    // The unsigned type matters: a byte from 0x80 up held in a signed char would be sign-extended
    // and change the upper bits of the hash.
    for (unsigned char c : bytes) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return hash;
}

// Size and checksum of every file below `dir` (symbolic links by their target text), keyed
// by the path relative to it, so that a changed, added or removed file shows as a difference.
Checksums checksums(const std::string& dir)
{
    Checksums sums;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(entry.path(), dir).string();
        if (entry.is_symlink()) {
            sums[rel] = "link to " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            const std::string bytes = testsupport::readFile(entry.path().string());
            sums[rel] = std::to_string(bytes.size()) + " bytes, fnv " + std::to_string(fnv1a(bytes));
        } else if (entry.is_directory()) {
            // Directories are recorded as well, so an empty one that appears or vanishes is a
            // difference too.
            sums[rel] = "directory";
        }
    }
    return sums;
}

// Compares in two passes: the first finds removed and changed entries, the second finds new ones.
// The failures are not fatal, so one call reports all the differences.
void expectSameChecksums(const Checksums& before, const Checksums& after)
{
    for (const auto& [path, sum] : before) {
        auto it = after.find(path);
        if (it == after.end()) {
            ADD_FAILURE() << "input removed: " << path;
        } else if (it->second != sum) {
            ADD_FAILURE() << "input changed: " << path << " was " << sum << ", is " << it->second;
        }
    }
    // Values were compared in the first pass; here only the missing keys matter.
    for (const auto& [path, sum] : after) {
        if (before.find(path) == before.end()) {
            ADD_FAILURE() << "file appeared among the inputs: " << path << " (" << sum << ")";
        }
    }
}

// A fixed seed keeps the clock's seed line out of the output.
Params withSeed(Params params)
{
    // Appended last. expectRunOutput() adds it in the same way, because the parameters that it
    // expects must be those written to the template.
    params.emplace_back("SEED", "7");
    return params;
}

// One hostile run: inputs under in/, outputs under out/, the template beside them and the
// run's working directory at the top, so that relative paths are short and stable.
class HostileRun {
public:
    // The member dir is constructed before this body runs, so the two directories have a place to
    // go.
    HostileRun()
    {
        fs::create_directory(in());
        fs::create_directory(out());
    }
    std::string in() const { return dir.file("in"); }
    std::string out() const { return dir.file("out"); }
    std::string path(const std::string& rel) const { return dir.file(rel); }
    const std::string& top() const { return dir.path(); }

    // Writes the template, runs it, and checks that no input (the template included) changed.
    RunResult run(const Params& params)
    {
        // The template lies beside in/, not in it, so the checksums do not cover it and
        // runTemplate() compares its text separately.
        testsupport::writeTemplate(dir.file(templateName), withSeed(params));
        return runTemplate();
    }
    // Runs an existing template without writing one. The path is relative to the top directory,
    // which is also the working directory of the run.
    RunResult runTemplate(const std::string& templatePath = templateName)
    {
        // Has to be taken before the run and after the test has put its inputs in place; a file
        // added to in/ later would be reported as having appeared.
        const Checksums before = checksums(in());
        const std::string templateBefore = readIfFile(dir.file(templatePath));
        RunResult result = testsupport::runBldprep({"-templ", templatePath}, dir.path());
        expectSameChecksums(before, checksums(in()));
        EXPECT_EQ(readIfFile(dir.file(templatePath)), templateBefore) << "the template changed";
        // Status 1 is expected of successful and failed runs alike. A crash, or a child that could
        // not start, shows here.
        EXPECT_EQ(result.status, 1) << result.err;
        return result;
    }

    static constexpr const char* templateName = "run.templ";

private:
    // Gives an empty string for anything but a regular file. One test passes a directory as the
    // template, and its contents are covered by the checksums of in/.
    static std::string readIfFile(const std::string& p)
    {
        return fs::is_regular_file(p) ? testsupport::readFile(p) : std::string();
    }
    TempDir dir;
};

// The whole output of a run of `params` (see HostileRun::run): the function's `lines`, then
// the closing lines unless the run ended the process itself.
void expectRunOutput(const RunResult& r, const Params& params, const std::vector<std::string>& lines,
                     bool closing = true)
{
    // The template name and the seed must match what HostileRun::run() wrote, or the expected
    // header and listing differ from the real ones.
    expectSameLines(runOutput(HostileRun::templateName, withSeed(params), lines, closing), maskedLines(r.out));
}

// The lines that the raster functions print before they open their source.
std::vector<std::string> gtiffLines()
{
    return {"Driver GTiff supports Create() method.", "Driver GTiff supports CreateCopy() method."};
}

// Appends b to a copy of a. T is deduced from the first argument alone when the second is a braced
// list, which is why callers can write join(lines, {"..."}). Also serves for parameter lists.
template <typename T>
std::vector<T> join(std::vector<T> a, const std::vector<T>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One band with the same value everywhere and one nodata value. A test that adds a band has to add
// a nodata value with it.
testsupport::RasterFixture smallRaster(int width = 8, int height = 6)
{
    testsupport::RasterFixture fixture;
    fixture.width = width;
    fixture.height = height;
    // Widening before the multiplication makes the product a size_t, so it is not limited to the
    // range of int.
    fixture.bands = {std::vector<double>(static_cast<size_t>(width) * height, 12.5)};
    fixture.nodata = {-9999.0};
    return fixture;
}

// Two separate rectangles in degrees. Their common extent, 0.0001 to 0.0009 by 0.0001 to 0.0008,
// is what extentLines spells out and what the grid size in CoverageGridTooLargeToHold follows
// from.
testsupport::VectorFixture buildingLayer()
{
    testsupport::VectorFixture fixture;
    fixture.epsg = 4326;
    fixture.features = {{"POLYGON ((0.0001 0.0001,0.0004 0.0001,0.0004 0.0003,0.0001 0.0003,0.0001 0.0001))", 10.0},
                        {"POLYGON ((0.0006 0.0005,0.0009 0.0005,0.0009 0.0008,0.0006 0.0008,0.0006 0.0005))", 20.0}};
    return fixture;
}

}  // namespace

// ---- Template files ----

TEST(HostileTemplate, LinesOfTwentyThousandCharacters)
{
    // The NAME line alone exceeds the limit of 9998 characters. The run stops while reading the
    // template, so the expected lines go from the header to the error without a parameter listing,
    // and runOutput() cannot be used.
    HostileRun run;
    const std::string name(20000, 'n');
    RunResult r = run.run({{"NAME", quoted(name)}, {"FUNCTION", quoted("vectorCvg")}});
    expectSameLines(join(testsupport::runHeader(HostileRun::templateName),
                         {"ERROR: Invalid template file \"run.templ\":3 line too long, the limit is 9998 characters",
                          "", "<TIME> : Completed ANALYSIS.", "Elapsed time = <ELAPSED>"}),
                    maskedLines(r.out));
}

TEST(HostileTemplate, ATemplateThatIsADirectory)
{
    HostileRun run;
    // No template is written here: the input directory itself is handed over, which exists but
    // cannot be read as a file.
    RunResult r = run.runTemplate("in");
    expectSameLines(
        join(testsupport::runHeader("in"), {"ERROR: Unable to read template file \"in\": it is a directory.", "",
                                            "<TIME> : Completed ANALYSIS.", "Elapsed time = <ELAPSED>"}),
        maskedLines(r.out));
}

// ---- Raster sources ----

namespace {

// A 300 x 200 raster (no coordinate system, so that the description lines stay short) cut
// down to its first 5000 bytes: the header survives, the pixel data does not.
void writeTruncatedGeoTiff(const std::string& path, int bands)
{
    testsupport::RasterFixture fixture = smallRaster(300, 200);
    fixture.bands.assign(bands, fixture.bands.front());
    fixture.nodata.assign(bands, -9999.0);
    fixture.epsg = 0;
    testsupport::writeGeoTiff(path, fixture);
    // Cutting the file after it was written leaves a header that still promises 300 x 200 pixels.
    fs::resize_file(path, 5000);
}

// One broken source and what both raster functions print about it after the driver lines. The
// callback gets the path at which to create the source.
struct RasterSourceRow {
    const char* name;
    std::function<void(const std::string&)> make;
    std::vector<std::string> fixRasterLines;
    std::vector<std::string> mbRasterCvgLines;
};

}  // namespace

TEST(HostileRaster, BrokenSources)
{
    const std::vector<std::string> footer = testsupport::runFooter();
    // The lone 0 in the fixRaster lines is the start of the progress scale that a complete copy
    // prints up to 100: the copy began and then failed. mbRasterCvg rejects the one-band file by
    // its band count before it gets to the pixels, so only the two-band file reaches the read
    // error.
    const std::vector<RasterSourceRow> rows = {
        {"truncated GeoTIFF",
         [](const std::string& p) { writeTruncatedGeoTiff(p, 1); },
         {"0", "ERROR: Unable to create output raster file \"out/o.tif\"."},
         {"Driver: GTiff/GeoTIFF", "Size is 300x200x1", "Projection is `'", "Origin = (0.000000,0.000000)",
          "Pixel Size = (0.001000,-0.001000)", "NUMBER RASTER BANDS: 1",
          "ERROR in mbRasterCvg(), numRasterBand must be 2"}},
        {"truncated two-band GeoTIFF",
         [](const std::string& p) { writeTruncatedGeoTiff(p, 2); },
         {"0", "ERROR: Unable to create output raster file \"out/o.tif\"."},
         {"Driver: GTiff/GeoTIFF", "Size is 300x200x2", "Projection is `'", "Origin = (0.000000,0.000000)",
          "Pixel Size = (0.001000,-0.001000)", "NUMBER RASTER BANDS: 2", "NODATA: -9999",
          // Read straight from the file, the first row still lies whole in what is left of it.
          "ERROR in mbRasterCvg(), unable to read row 1 of band 1"}},
        {"no raster at all",
         [](const std::string& p) { testsupport::writeFile(p, "FORMAT: 1_0\nthis is text\n"); },
         {"ERROR: Unable to open raster file \"in/src.tif\" for reading."},
         {"ERROR: Unable to open raster file \"in/src.tif\" for reading."}},
        {"zero bytes",
         [](const std::string& p) { testsupport::writeFile(p, ""); },
         {"ERROR: Unable to open raster file \"in/src.tif\" for reading."},
         {"ERROR: Unable to open raster file \"in/src.tif\" for reading."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // Each function gets its own directory and a newly made source, so the first run
            // cannot affect the second.
            HostileRun run;
            row.make(run.in() + "/src.tif");
            const Params params = {{"FUNCTION", quoted("fixRaster")},
                                   {"SRC_FILE_RASTER", quoted("in/src.tif")},
                                   {"OUTPUT_FILE", quoted("out/o.tif")}};
            RunResult r = run.run(params);
            expectRunOutput(r, params, join(gtiffLines(), row.fixRasterLines), true);
            // The copy had already begun for the truncated files, so its absence means that the
            // partial output was removed again.
            EXPECT_FALSE(fs::exists(run.out() + "/o.tif")) << "a failed copy is left behind";
        }
        {
            HostileRun run;
            row.make(run.in() + "/src.tif");
            const Params params = {{"FUNCTION", quoted("mbRasterCvg")},
                                   {"SRC_FILE_RASTER", quoted("in/src.tif")},
                                   {"IMAGE_FILE", quoted("out/1.png")},
                                   {"IMAGE_FILE_2", quoted("out/2.png")}};
            RunResult r = run.run(params);
            expectRunOutput(r, params, join(gtiffLines(), row.mbRasterCvgLines), true);
            // Both failures come before a picture is made, so neither file may exist.
            EXPECT_FALSE(fs::exists(run.out() + "/1.png"));
            EXPECT_FALSE(fs::exists(run.out() + "/2.png"));
        }
    }
}

// ---- Vector sources ----

namespace {

// A shapefile and its sidecar files, with one of them deleted afterwards.
void writeShapefileWithout(const std::string& dir, const std::string& missingExtension)
{
    // Writes the whole set first and then removes one member; missingExtension includes the dot.
    testsupport::writeVector(dir + "/b.shp", buildingLayer());
    fs::remove(dir + "/b" + missingExtension);
}

// A GeoJSON layer whose second polygon is a bow tie: its ring crosses itself.
void writeBowTie(const std::string& path)
{
    testsupport::VectorFixture fixture = buildingLayer();
    fixture.driver = "GeoJSON";
    // Uses the corners of the second rectangle in another order. The bounding box stays the same,
    // so extentLines holds for this layer too.
    fixture.features[1].wkt = "POLYGON ((0.0006 0.0005,0.0009 0.0008,0.0009 0.0005,0.0006 0.0008,0.0006 0.0005))";
    testsupport::writeVector(path, fixture);
}

// A directory of two shapefiles is one data source of two layers.
void writeTwoLayers(const std::string& dir)
{
    fs::create_directory(dir);
    testsupport::writeVector(dir + "/a.shp", buildingLayer());
    testsupport::writeVector(dir + "/c.shp", buildingLayer());
}

// Follows from the coordinates in buildingLayer(); change both together.
const std::vector<std::string> extentLines = {"MIN_LON = 0.0001", "MAX_LON = 0.0009", "MIN_LAT = 0.0001",
                                              "MAX_LAT = 0.0008"};

// Entry 3 is OUTPUT_FILE, and the VectorOutputs test replaces it by that index, so keep the order.
Params fixVectorParams(const std::string& source)
{
    return {{"FUNCTION", quoted("fixVector")},
            {"SRC_FILE_VECTOR", quoted(source)},
            {"SRC_HEIGHT_FIELD_NAME", quoted("HEIGHT")},
            {"OUTPUT_FILE", quoted("out/o.shp")},
            {"OUTPUT_LAYER", quoted("o")},
            {"OUTPUT_HEIGHT_FIELD_NAME", quoted("H")}};
}

Params vectorCvgParams(const std::string& source)
{
    return {{"FUNCTION", quoted("vectorCvg")},
            {"SRC_FILE_VECTOR", quoted(source)},
            {"TMP_IMAGE_FILE", quoted("out/c.ppm")},
            {"IMAGE_FILE", quoted("out/c.png")}};
}

// One source and the lines that each of the three vector functions prints for it. make gets the
// whole run instead of a path, because a source may be a directory or a file with sidecars.
struct VectorSourceRow {
    const char* name;
    std::string source;
    std::function<void(const HostileRun&)> make;
    std::vector<std::string> fixVectorLines;
    std::vector<std::string> vectorCvgLines;
    std::vector<std::string> combineLines;  // the row's source as the 3D one, a sound 2D one
};

Params combineParams(const std::string& source3D, const std::string& source2D)
{
    return {{"FUNCTION", quoted("combine3D2D")},
            {"SRC_FILE_3D", quoted(source3D)},
            {"SRC_FILE_2D", quoted(source2D)},
            {"HEIGHT_FIELD_NAME_3D", quoted("HEIGHT")},
            {"HEIGHT_FIELD_NAME_2D", quoted("HEIGHT")},
            {"OUTPUT_FILE", quoted("out/o.shp")},
            {"OUTPUT_LAYER", quoted("o")},
            {"OUTPUT_HEIGHT_FIELD_NAME", quoted("H")}};
}

}  // namespace

TEST(HostileVector, BrokenSources)
{
    // For the crossed ring, the 2D layer good.shp holds the same two places as the source. The
    // first footprint coincides with a 3D one and the second is crossed by the bow tie, hence 0
    // used and 2 discarded.
    const std::vector<VectorSourceRow> rows = {
        {"shapefile without its .shx",
         "in/b.shp",
         [](const HostileRun& r) { writeShapefileWithout(r.in(), ".shx"); },
         {"Failed to open OGR data source at in/b.shp"},
         {"Failed to open OGR data source at in/b.shp"},
         {"Failed to open OGR data source at in/b.shp"}},
        // Without its table the layer has no height field; the coverage needs none.
        {"shapefile without its .dbf",
         "in/b.shp",
         [](const HostileRun& r) { writeShapefileWithout(r.in(), ".dbf"); },
         {"GdalDataModel::GdalDataModel(): ERROR: data contains no height field \"HEIGHT\""},
         join(extentLines, {"COMMAND: convert out/c.ppm out/c.png"}),
         {"GdalDataModel::GdalDataModel(): ERROR: data contains no height field \"HEIGHT\""}},
        {"source of two layers",
         "in/two",
         [](const HostileRun& r) { writeTwoLayers(r.in() + "/two"); },
         {"GdalDataModel::GdalDataModel(): There may be undefined behavior if data source contains more than 1 layer"},
         {"GdalDataModel::GdalDataModel(): There may be undefined behavior if data source contains more than 1 "
          "layer"},
         {"GdalDataModel::GdalDataModel(): There may be undefined behavior if data source contains more than 1 "
          "layer"}},
        // An invalid polygon is copied as it stands and marked by its bounding box.
        {"self-intersecting ring",
         "in/b.geojson",
         [](const HostileRun& r) { writeBowTie(r.in() + "/b.geojson"); },
         {"NUM_UNRECOGNIZED_GEOMETRY: 0", "NUM_NULL_GEOMETRY: 0", "NUM_POLYGON: 2"},
         join(extentLines, {"COMMAND: convert out/c.ppm out/c.png"}),
         {"NUM 2D POLYGONS USED: 0", "NUM 2D POLYGONS DISCARDED: 2"}},
    };
    // Three runs per row, each in a fresh directory with the source made anew, so no output or
    // lock of one function is seen by the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            HostileRun run;
            row.make(run);
            const Params params = fixVectorParams(row.source);
            RunResult r = run.run(params);
            expectRunOutput(r, params, row.fixVectorLines, true);
        }
        {
            HostileRun run;
            row.make(run);
            const Params params = vectorCvgParams(row.source);
            RunResult r = run.run(params);
            expectRunOutput(r, params, row.vectorCvgLines, true);
        }
        {
            HostileRun run;
            row.make(run);
            // Written before run() takes its checksums, so the sound source is checked for changes
            // as well.
            testsupport::writeVector(run.in() + "/good.shp", buildingLayer());
            const Params params = combineParams(row.source, "in/good.shp");
            RunResult r = run.run(params);
            expectRunOutput(r, params, row.combineLines, true);
        }
    }
}

namespace {

// 20000 footprints, five blocks of a pass, as a shapefile or a GeoPackage at `path`.
void writeManyBuildings(const std::string& path, const std::string& driver)
{
    testsupport::VectorFixture layout;
    layout.driver = driver;
    layout.epsg = 4326;
    // Lays the footprints out in 100 rows of 200, spaced 0.0002 apart. Integer division picks the
    // row: i = 12345 gives column 145 and row 61, so x = 0.029 and y = 0.0122.
    testsupport::writeGeneratedVector(path, layout, 20000, [](long long i, OGRFeature& f) {
        const double x = 0.0002 * static_cast<double>(i % 200);
        const double y = 0.0002 * static_cast<double>(i / 200);
        // SetGeometryDirectly() takes ownership of the new polygon, so it must not be freed here.
        f.SetGeometryDirectly(testsupport::squarePolygon(x, y, 0.0001));
        // Heights cycle through 3 to 9.
        f.SetField(0, 3.0 + static_cast<double>(i % 7));
    });
}

void truncateToHalf(const std::string& path)
{
    // Keeps the first half of the bytes. The start of the file, with its header, stays readable,
    // so the source still opens and the damage is met later.
    fs::resize_file(path, fs::file_size(path) / 2);
}

}  // namespace

// A source damaged after its start (a member cut short, a malformed database page) reads
// well up to the damage: the run fails there, naming the source, instead of writing what it
// read before as if it were the whole layer; on one core and on all of them.
TEST(HostileVector, DamagedSourcesFailTheRun)
{
    struct Row {
        const char* name;
        std::string source;
        std::function<void(const HostileRun&)> make;
    };
    const std::vector<Row> rows = {
        {"shapefile whose .shp is cut short", "in/b.shp",
         [](const HostileRun& r) {
             writeManyBuildings(r.in() + "/b.shp", "ESRI Shapefile");
             // The .shx is left alone and still lists all 20000 shapes, so the entries towards its
             // end point beyond the shortened .shp.
             truncateToHalf(r.in() + "/b.shp");
         }},
        {"shapefile whose .dbf is cut short", "in/b.shp",
         [](const HostileRun& r) {
             writeManyBuildings(r.in() + "/b.shp", "ESRI Shapefile");
             // Here the shapes are complete and the attribute rows run out.
             truncateToHalf(r.in() + "/b.dbf");
         }},
        {"GeoPackage with malformed pages", "in/b.gpkg",
         [](const HostileRun& r) {
             writeManyBuildings(r.in() + "/b.gpkg", "GPKG");
             testsupport::spoilMiddlePages(r.in() + "/b.gpkg", 3);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The damaged source is tried on both sides of the combination, since the function reads
        // the two layers in different roles.
        const std::vector<std::pair<const char*, Params>> runs = {
            {"fixVector", fixVectorParams(row.source)},
            {"vectorCvg", vectorCvgParams(row.source)},
            {"combine3D2D, damaged 3D source", combineParams(row.source, "in/good.shp")},
            {"combine3D2D, damaged 2D source", combineParams("in/good.shp", row.source)},
        };
        for (const auto& named : runs) {
            SCOPED_TRACE(named.first);
            const Params& params = named.second;
            // Three sources, four calls and two processor counts make 24 runs, each in its own
            // directory. The message must be the same however the work is divided.
            for (const int cpus : {1, 1024}) {
                SCOPED_TRACE(cpus);
                HostileRun run;
                row.make(run);
                testsupport::writeVector(run.in() + "/good.shp", buildingLayer());
                // Declared outside because withCpus() takes a callback; the lambda assigns the
                // result through its reference capture.
                RunResult r;
                testsupport::withCpus(cpus, [&] { r = run.run(params); });
                EXPECT_EQ(r.status, 1);
                const std::vector<std::string> lines = maskedLines(r.out);
                // The closing line shows that the failure was reported through the normal end of
                // the program rather than by leaving the process early.
                EXPECT_NE(std::find(lines.begin(), lines.end(), "<TIME> : Completed ANALYSIS."), lines.end());
                // Only the beginning is fixed. What follows is the library's own wording, so it is
                // checked for being there and not for its text.
                const std::string head = "ERROR: unable to read the features of \"" + row.source + "\": ";
                const std::string message = testsupport::lastMessage(lines);
                // rfind() with position 0 looks at the start of the message alone, which makes
                // this a test for a prefix.
                EXPECT_EQ(message.rfind(head, 0), 0u) << r.out << r.err;
                EXPECT_GT(message.size(), head.size());  // and the library's reason
                // Nothing of an output is left; the scratch picture's lock file stays, as always.
                for (const auto& entry : fs::directory_iterator(run.out())) {
                    // One check covers all three functions: a shapefile member, a PPM file or a
                    // picture left in out/ would have another name and fail.
                    EXPECT_EQ(entry.path().filename(), "c.ppm.lock") << "left by a failed run";
                }
            }
        }
    }
}

TEST(HostileVector, CoverageGridTooLargeToHold)
{
    struct Row {
        const char* name;
        Params params;
        std::vector<std::string> lines;
    };
    // The first row exceeds the range by its origin: 500000 / 0.0001 is 5000000000, above
    // 2147483647. The second has a small origin but too many cells: 0.0008 / 1e-9 is 800000 and
    // 0.0007 / 1e-9 is 700000, together 5.6e11 against a limit of 2147483648.
    const std::vector<Row> rows = {
        {"projected layer at the default resolution",
         {{"FUNCTION", quoted("vectorCvg")},
          {"SRC_FILE_VECTOR", quoted("in/utm.shp")},
          {"TMP_IMAGE_FILE", quoted("out/c.ppm")},
          {"IMAGE_FILE", quoted("out/c.png")}},
         {"MIN_LON = 500000", "MAX_LON = 500100", "MIN_LAT = 5e+06", "MAX_LAT = 5.0001e+06",
          "ERROR: coverage grid origin or size outside the 32-bit range: extent 500000 .. 500100 by 5e+06 .. "
          "5.0001e+06 at IMAGE_LON_LAT_RES 0.0001 (the resolution is in the layer's own units)"}},
        {"too fine a resolution",
         join(fixVectorParams("in/b.shp"), {{"TMP_IMAGE_FILE", quoted("out/c.ppm")},
                                            {"IMAGE_FILE", quoted("out/c.png")},
                                            {"IMAGE_LON_LAT_RES", "1e-9"}}),
         {"ERROR: coverage grid of 800000 x 700000 cells is too large to be held (at most 2147483648 cells within the "
          "memory at hand); choose a coarser IMAGE_LON_LAT_RES"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HostileRun run;
        testsupport::writeVector(run.in() + "/b.shp", buildingLayer());
        testsupport::VectorFixture utm = buildingLayer();
        // The coordinates are in metres now, while the default resolution was chosen for degrees.
        // That mismatch is what the first row is about.
        utm.epsg = 32631;
        utm.features = {{"POLYGON ((500000 5000000,500100 5000000,500100 5000100,500000 5000000))", 7.0}};
        testsupport::writeVector(run.in() + "/utm.shp", utm);
        RunResult r = run.run(row.params);
        expectRunOutput(r, row.params, row.lines, true);
        // The grid has to be refused before any output is opened. For the fixVector row this
        // includes the shapefile, which does not depend on the grid.
        EXPECT_FALSE(fs::exists(run.out() + "/c.ppm"));
        EXPECT_FALSE(fs::exists(run.out() + "/o.shp"));
    }
}

// ---- Outputs that cannot be written, or would replace an input ----

namespace {

// One run with an impossible or forbidden output, and the lines it must print.
struct OutputRow {
    const char* name;
    Params params;
    std::vector<std::string> lines;
    bool closing;  // false where the run ends with exit(1) after its line
};

// Runs each row in a fresh directory on the same inputs. HostileRun::run() does the second half of
// the check: the input that a row aims at must come out unchanged.
void runOutputRows(const std::vector<OutputRow>& rows, const std::function<void(const HostileRun&)>& makeInputs)
{
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HostileRun run;
        makeInputs(run);
        // Fatal inside this helper only: it ends the helper, not the calling test.
        ASSERT_TRUE(fs::exists(run.in()));
        // A regular file that some rows use as if it were a directory, as in out/plain/o.tif.
        testsupport::writeFile(run.path("out/plain"), "a file, not a directory\n");
        // The target is relative to the directory of the link, so b.shp means in/b.shp. Both links
        // are made for each row, whether the row uses them or not.
        fs::create_symlink("b.shp", run.in() + "/link.shp");
        fs::create_symlink("src.tif", run.in() + "/link.tif");
        RunResult r = run.run(row.params);
        expectRunOutput(r, row.params, row.lines, row.closing);
    }
}

// Gives the rows one source per kind. The shapefile and the GeoJSON hold the same buildings, so a
// combination can take either as its 3D or 2D side.
void writeRasterAndShapefile(const HostileRun& run)
{
    testsupport::writeGeoTiff(run.in() + "/src.tif", smallRaster());
    testsupport::writeVector(run.in() + "/b.shp", buildingLayer());
    testsupport::VectorFixture geojson = buildingLayer();
    geojson.driver = "GeoJSON";
    testsupport::writeVector(run.in() + "/b.geojson", geojson);
}

// The additions come after the base list. Where a name then occurs twice, as OUTPUT_FILE does in
// the combination rows, the expected messages show that the later value counts.
Params withParams(Params base, const Params& more)
{
    return join(base, more);
}

}  // namespace

TEST(HostileOutput, RasterOutputs)
{
    const Params fix = {{"FUNCTION", quoted("fixRaster")}, {"SRC_FILE_RASTER", quoted("in/src.tif")}};
    // A valid output, for the rows in which an image path is the one at fault.
    const Params fixOut = withParams(fix, {{"OUTPUT_FILE", quoted("out/o.tif")}});
    const Params cvg = {{"FUNCTION", quoted("mbRasterCvg")}, {"SRC_FILE_RASTER", quoted("in/src.tif")}};
    const auto gtiffAnd = [](const std::string& line) { return join(gtiffLines(), {line}); };
    // Three kinds of rows: paths that cannot be created, paths that lead to the source, also
    // through a link or a detour such as in/../in, and a picture over the new copy. Messages quote
    // the path as the template gives it. In the last kind the progress line comes before the
    // refusal, as the copy is complete by then. /proc serves as a directory in which even root
    // cannot create a file.
    const std::vector<OutputRow> rows = {
        {"directory that does not exist", withParams(fix, {{"OUTPUT_FILE", quoted("out/missing/o.tif")}}),
         gtiffAnd("ERROR: Unable to create output raster file \"out/missing/o.tif\"."), true},
        {"below a plain file", withParams(fix, {{"OUTPUT_FILE", quoted("out/plain/o.tif")}}),
         gtiffAnd("ERROR: Unable to create output raster file \"out/plain/o.tif\"."), true},
        {"directory that cannot be written", withParams(fix, {{"OUTPUT_FILE", quoted("/proc/bldprep_o.tif")}}),
         gtiffAnd("ERROR: Unable to create output raster file \"/proc/bldprep_o.tif\"."), true},
        {"output is the source", withParams(fix, {{"OUTPUT_FILE", quoted("in/src.tif")}}),
         gtiffAnd("ERROR: OUTPUT_FILE \"in/src.tif\" is the same file as SRC_FILE_RASTER \"in/src.tif\"; refusing to "
                  "overwrite it"),
         true},
        {"output is the source through a link", withParams(fix, {{"OUTPUT_FILE", quoted("in/link.tif")}}),
         gtiffAnd("ERROR: OUTPUT_FILE \"in/link.tif\" is the same file as SRC_FILE_RASTER \"in/src.tif\"; refusing "
                  "to overwrite it"),
         true},
        {"PPM file is the source",
         withParams(fixOut, {{"TMP_IMAGE_FILE", quoted("in/src.tif")}, {"IMAGE_FILE", quoted("out/c.png")}}),
         gtiffAnd("ERROR: TMP_IMAGE_FILE \"in/src.tif\" is the same file as SRC_FILE_RASTER \"in/src.tif\"; refusing "
                  "to overwrite it"),
         true},
        {"picture is the source",
         withParams(fixOut, {{"TMP_IMAGE_FILE", quoted("out/c.ppm")}, {"IMAGE_FILE", quoted("in/../in/src.tif")}}),
         gtiffAnd("ERROR: IMAGE_FILE \"in/../in/src.tif\" is the same file as SRC_FILE_RASTER \"in/src.tif\"; "
                  "refusing to overwrite it"),
         true},
        {"picture is the repaired copy",
         withParams(fixOut, {{"TMP_IMAGE_FILE", quoted("out/c.ppm")}, {"IMAGE_FILE", quoted("out/./o.tif")}}),
         join(gtiffLines(), {"0...10...20...30...40...50...60...70...80...90...100 - done.",
                             "ERROR: IMAGE_FILE \"out/./o.tif\" is the same file as OUTPUT_FILE \"out/o.tif\"; "
                             "refusing to overwrite it"}),
         true},
        {"first picture of the coverage is the source", withParams(cvg, {{"IMAGE_FILE", quoted("in/src.tif")}}),
         gtiffAnd("ERROR: IMAGE_FILE \"in/src.tif\" is the same file as SRC_FILE_RASTER \"in/src.tif\"; refusing to "
                  "overwrite it"),
         true},
        {"second picture of the coverage is the source",
         withParams(cvg, {{"IMAGE_FILE", quoted("out/1.png")}, {"IMAGE_FILE_2", quoted("in/link.tif")}}),
         gtiffAnd("ERROR: IMAGE_FILE_2 \"in/link.tif\" is the same file as SRC_FILE_RASTER \"in/src.tif\"; refusing "
                  "to overwrite it"),
         true},
    };
    runOutputRows(rows, writeRasterAndShapefile);
}

TEST(HostileOutput, VectorOutputs)
{
    const Params fix = fixVectorParams("in/b.shp");
    // Replaces OUTPUT_FILE in place, so the name occurs once in the list and in the expected
    // listing.
    const auto fixTo = [&](const std::string& output) {
        Params p = fix;
        p[3].second = quoted(output);
        return p;
    };
    const Params cvg = {{"FUNCTION", quoted("vectorCvg")}, {"SRC_FILE_VECTOR", quoted("in/b.shp")}};
    // A shapefile counts as all its members: the .dbf, .shx and .prj of a source are protected
    // like the .shp, and so are those of the new output. Refusals go through the normal end of the
    // program, so closing is true; a layer that cannot be created ends the process at once, so it
    // is false.
    const std::vector<OutputRow> rows = {
        {"directory that does not exist", fixTo("out/missing/o.shp"), {"Layer creation failed."}, false},
        {"below a plain file", fixTo("out/plain/o.shp"), {"Layer creation failed."}, false},
        {"directory that cannot be written", fixTo("/proc/bldprep_o.shp"), {"Layer creation failed."}, false},
        {"output is the source",
         fixTo("in/b.shp"),
         {"ERROR: OUTPUT_FILE in/b.shp would overwrite the input in/b.shp; choose another output path."},
         true},
        {"output is the source's table",
         fixTo("in/b.dbf"),
         {"ERROR: OUTPUT_FILE in/b.dbf would overwrite the input in/b.shp; choose another output path."},
         true},
        {"output is the source through a link",
         fixTo("in/link.shp"),
         {"ERROR: OUTPUT_FILE in/link.shp would overwrite the input in/b.shp; choose another output path."},
         true},
        {"PPM file is the source",
         withParams(fix, {{"TMP_IMAGE_FILE", quoted("in/b.shp")}, {"IMAGE_FILE", quoted("out/c.png")}}),
         {"ERROR: TMP_IMAGE_FILE in/b.shp would overwrite the input in/b.shp; choose another image path."},
         true},
        {"picture is the source's index",
         withParams(fix, {{"TMP_IMAGE_FILE", quoted("out/c.ppm")}, {"IMAGE_FILE", quoted("in/b.shx")}}),
         {"ERROR: IMAGE_FILE in/b.shx would overwrite the input in/b.shp; choose another image path."},
         true},
        {"picture is the output",
         withParams(fix, {{"TMP_IMAGE_FILE", quoted("out/c.ppm")}, {"IMAGE_FILE", quoted("out/o.dbf")}}),
         {"ERROR: IMAGE_FILE out/o.dbf would overwrite OUTPUT_FILE out/o.shp; choose another path."},
         true},
        {"coverage PPM file is the source's projection",
         withParams(cvg, {{"TMP_IMAGE_FILE", quoted("in/b.prj")}}),
         {"ERROR: TMP_IMAGE_FILE in/b.prj would overwrite the input in/b.shp; choose another image path."},
         true},
        {"combination in a directory that does not exist",
         withParams(combineParams("in/b.shp", "in/b.geojson"), {{"OUTPUT_FILE", quoted("out/missing/o.shp")}}),
         {"Layer creation failed."},
         false},
        {"combination over its 2D source",
         withParams(combineParams("in/b.geojson", "in/b.shp"), {{"OUTPUT_FILE", quoted("in/b.shp")}}),
         {"ERROR: OUTPUT_FILE in/b.shp would overwrite the input in/b.shp; choose another output path."},
         true},
        {"combination over its 3D source's table",
         withParams(combineParams("in/b.shp", "in/b.geojson"), {{"OUTPUT_FILE", quoted("in/./b.dbf")}}),
         {"ERROR: OUTPUT_FILE in/./b.dbf would overwrite the input in/b.shp; choose another output path."},
         true},
        {"coverage picture is the source",
         withParams(cvg, {{"TMP_IMAGE_FILE", quoted("out/c.ppm")}, {"IMAGE_FILE", quoted("in/link.shp")}}),
         {"ERROR: IMAGE_FILE in/link.shp would overwrite the input in/b.shp; choose another image path."},
         true},
    };
    runOutputRows(rows, writeRasterAndShapefile);
}

// ---- Paths handed to the converter ----

TEST(HostileConvert, ShellCharactersReachTheConverterAsOnePath)
{
    struct Row {
        const char* name;
        std::string image;
        std::string passed;  // as the converter gets it, relative to the working directory
    };
    // ImageMagick reads a leading | as a command to pipe into and a leading - as an option. Such
    // names get ./ in front, which names the same file but starts differently. The first name
    // begins with out/ and passes unchanged, blanks and quotes included.
    const std::vector<Row> rows = {
        {"blanks and shell characters", "out/a b; touch pwned; $(touch pwned) `touch pwned` && x | y 'q'.png",
         "out/a b; touch pwned; $(touch pwned) `touch pwned` && x | y 'q'.png"},
        {"a command to pipe into", "|touch pwned", "./|touch pwned"},
        {"an option", "-write pwned.png", "./-write pwned.png"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HostileRun run;
        testsupport::writeVector(run.in() + "/b.shp", buildingLayer());
        const Params params = {{"FUNCTION", quoted("vectorCvg")},
                               {"SRC_FILE_VECTOR", quoted("in/b.shp")},
                               {"TMP_IMAGE_FILE", quoted("out/c.ppm")},
                               {"IMAGE_FILE", quoted(row.image)}};
        RunResult r = run.run(params);
        // The COMMAND line shows the path without quoting, so it is for reading and cannot be
        // split back into arguments.
        expectRunOutput(r, params, join(extentLines, {"COMMAND: convert out/c.ppm " + row.passed}), true);
        // The picture is the one file named, and nothing else ran.
        EXPECT_TRUE(fs::is_regular_file(run.path(row.passed)));
        // Each name would create pwned or pwned.png if a part of it were carried out as a command
        // or an option. The whole tree is searched, as the place would depend on the working
        // directory.
        for (const auto& entry : fs::recursive_directory_iterator(run.top())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name != "pwned" && name != "pwned.png") << entry.path();
        }
        // Compares the complete list of names at the top, which also catches stray files under
        // names nobody thought of.
        std::set<std::string> top;
        for (const auto& entry : fs::directory_iterator(run.top())) {
            top.insert(entry.path().filename().string());
        }
        std::set<std::string> expected = {"in", "out", HostileRun::templateName};
        // A name that got ./ in front lies at the top itself; substr(2) takes those two characters
        // off again. A picture under out/ adds nothing to the list.
        if (row.passed.rfind("./", 0) == 0) {
            expected.insert(row.passed.substr(2));
        }
        EXPECT_EQ(top, expected);
    }
}

TEST(HostileConvert, RasterPicturesAndCoverageImageBeginningWithOptionOrPipe)
{
    struct Row {
        const char* name;
        Params params;
        std::vector<std::string> commands;
        std::vector<std::string> written;  // files that must exist afterwards, relative to the top
    };
    // The prefix applies to the scratch file as well as to the picture: -c.ppm is passed as
    // ./-c.ppm. The fixed paths under /tmp begin with a slash and stay as they are.
    const std::vector<Row> rows = {
        {"repair",
         {{"FUNCTION", quoted("fixRaster")},
          {"SRC_FILE_RASTER", quoted("in/src.tif")},
          {"OUTPUT_FILE", quoted("out/o.tif")},
          {"TMP_IMAGE_FILE", quoted("-c.ppm")},
          {"IMAGE_FILE", quoted("|touch pwned")}},
         {"COMMAND: convert ./-c.ppm ./|touch pwned"},
         {"-c.ppm", "|touch pwned", "out/o.tif"}},
        {"two-band coverage",
         {{"FUNCTION", quoted("mbRasterCvg")},
          {"SRC_FILE_RASTER", quoted("in/two.tif")},
          {"IMAGE_FILE", quoted("|touch pwned.png")},
          {"IMAGE_FILE_2", quoted("-write pwned.png")}},
         {"COMMAND: convert /tmp/image_1.ppm ./|touch pwned.png",
          "COMMAND: convert /tmp/image_2.ppm ./-write pwned.png"},
         {"|touch pwned.png", "-write pwned.png"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HostileRun run;
        testsupport::writeGeoTiff(run.in() + "/src.tif", smallRaster());
        testsupport::RasterFixture two = smallRaster();
        // Bands and nodata values go in pairs, so both lists grow by one.
        two.bands.push_back(two.bands.front());
        two.nodata.push_back(-9999.0);
        testsupport::writeGeoTiff(run.in() + "/two.tif", two);
        RunResult r = run.run(row.params);
        // Only the converter calls are compared here. The remaining output is searched for an
        // error below.
        std::vector<std::string> commands;
        for (const auto& line : maskedLines(r.out)) {
            if (line.rfind("COMMAND: ", 0) == 0) {
                commands.push_back(line);
            }
        }
        expectSameLines(row.commands, commands);
        EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
        for (const auto& file : row.written) {
            // The names are listed without ./ because path() puts them below the top directory
            // anyway.
            EXPECT_TRUE(fs::is_regular_file(run.path(file))) << file;
        }
        for (const auto& entry : fs::recursive_directory_iterator(run.top())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name != "pwned" && name != "pwned.png") << entry.path();
        }
    }
}

// ---- A run killed in the middle ----

namespace {

// Starts bldprep on `templ` in `cwd`, waits until its standard output shows `marker`, then
// kills it with SIGKILL. Returns the output so far; `killed` tells whether the signal ended it.
std::string killWhenPrinted(const std::string& cwd, const std::string& templ, const std::string& marker, bool& killed)
{
    // Lies at the top and not in in/, so it does not show up in the checksums of the inputs.
    const std::string outPath = cwd + "/killed.out";
    // Empties the stdio buffers before the fork, so that no pending text exists in both processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_RDWR);
        if (out < 0 || null < 0 || chdir(cwd.c_str()) != 0) {
            // _exit() leaves the child without running the exit handlers and stream flushes that
            // belong to the test process. 126 stands for a failed preparation, 127 below for a
            // failed exec.
            _exit(126);
        }
        // Standard output goes to the watched file, and input and errors to /dev/null. The
        // descriptors 0 to 2 survive the exec.
        dup2(null, 0);
        dup2(out, 1);
        dup2(null, 2);
        const std::string exe = testsupport::bldprepExe();
        // The argument list is variadic, so the terminating null needs the cast to be passed as a
        // pointer.
        execl(exe.c_str(), exe.c_str(), "-templ", templ.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // A steady clock, so that a change of the system time cannot shorten or extend the 60 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // Looks for the marker before asking whether the process has ended, and rereads the file
        // each time, as the marker may arrive in pieces.
        if (testsupport::readFile(outPath).find(marker) != std::string::npos) {
            kill(pid, SIGKILL);
            break;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The child has been collected by waitpid() at this point. Its number may be reused,
            // so the block below must not signal or wait for it again.
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!ended) {
        kill(pid, SIGKILL);  // also when the marker never came
        waitpid(pid, &status, 0);
    }
    // If the run finished by itself before the signal reached it, the status tells of a normal
    // exit and killed becomes false.
    killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    // Read again after the process is gone, so the text includes what it wrote after the marker
    // was seen.
    return testsupport::readFile(outPath);
}

}  // namespace

// Two promises are tested: a run killed halfway does not touch its source, and the partial copy it
// leaves does not stop a second run to the same output.
TEST(HostileKill, KilledDuringTheRepairLeavesTheSourceIntact)
{
    HostileRun run;
    // Large enough that the row pass takes a while; every pixel gets replaced.
    testsupport::RasterFixture fixture = smallRaster(4000, 3000);
    // 9000 lies above the maximum of 5000, so all 4000 x 3000 = 12000000 pixels need repair, the
    // number that the last check looks for.
    fixture.bands = {std::vector<double>(static_cast<size_t>(fixture.width) * fixture.height, 9000.0)};
    // Entries 1 and 5 are the pixel width and height; the negative height makes rows run from
    // north to south.
    fixture.gt[1] = 0.0001;
    fixture.gt[5] = -0.0001;
    testsupport::writeGeoTiff(run.in() + "/src.tif", fixture);
    const Params params = {{"FUNCTION", quoted("fixRaster")},
                           {"SRC_FILE_RASTER", quoted("in/src.tif")},
                           {"OUTPUT_FILE", quoted("out/o.tif")},
                           {"VERBOSE", "1"}};
    // Written directly because HostileRun::run() would also start the program and let it finish.
    // No seed is added, as the output is not compared line by line.
    testsupport::writeTemplate(run.path(HostileRun::templateName), params);
    const Checksums before = checksums(run.in());

    // In the middle of the copy, which repairs the pixels as it writes them.
    bool killed = false;
    // The marker is the progress scale at 10 percent: the copy has started, and most of it is
    // still to come.
    const std::string out = killWhenPrinted(run.top(), HostileRun::templateName, "0...10...", killed);
    EXPECT_TRUE(killed) << out;
    // This statistic is printed after the pass over the pixels, so its absence shows that the
    // signal came in time.
    EXPECT_EQ(out.find("Num NODATA values"), std::string::npos) << "the run ended before it was killed";
    expectSameChecksums(before, checksums(run.in()));

    // The half-repaired copy does not stand in the way of the next run.
    RunResult again = run.runTemplate();
    // The count covers the full raster, so the second run started over and did not continue the
    // partial copy.
    EXPECT_NE(again.out.find("Num values above max clamp 5000: 12000000 (100%)"), std::string::npos) << again.out;
}
