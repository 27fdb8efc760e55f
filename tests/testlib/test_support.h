// Shared test fixtures: temporary directories, running the built executable, masking the
// run-dependent lines of its output, and GDAL fixtures written from numbers and WKT.
#ifndef BLDPREP_TEST_SUPPORT_H
#define BLDPREP_TEST_SUPPORT_H

#include "raster/repair_rule.h"
#include "template/parameter_template.h"
#include "testlib/raster_reference.h"

#include <gdal.h>
#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with all it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

struct RunResult {
    int status = -1;  // exit status; 128 + signal number when killed by a signal
    std::string out;
    std::string err;
};

// Runs `program` with `args` (argv[0] is `program` itself unless `argv0` is given), in
// `cwd` when not empty, standard input from /dev/null; waits at most `timeoutSec`.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "",
                     int timeoutSec = 120);

// Runs the built bldprep executable.
RunResult runBldprep(const std::vector<std::string>& args, const std::string& cwd = "");
// Runs the built bldprep-batch executable.
RunResult runBatch(const std::vector<std::string>& args, const std::string& cwd = "");

// Path of the built executables and of the source tree.
std::string bldprepExe();
std::string batchExe();
std::string sourceDir();

// Splits text into lines without their "\n"; a final line without "\n" counts too.
std::vector<std::string> splitLines(const std::string& text);

// The lines of a run's output with host, user, times, elapsed figures and a clock seed
// replaced by fixed marks: "Running on <HOST> USER = <USER>", "<TIME> : Beginning ANALYSIS.",
// "<TIME> : Completed ANALYSIS.", "Elapsed time = <ELAPSED>",
// "SEED GENERATED FROM clock_gettime() = <SEED>".
std::vector<std::string> maskedLines(const std::string& out);

// The masked opening of every run that gets past the command line.
std::vector<std::string> runHeader(const std::string& templatePath);
// The masked closing lines.
std::vector<std::string> runFooter();
// The parameter listing with every default, followed by its empty line.
std::vector<std::string> defaultListing();

// The lists one after the other.
std::vector<std::string> joinLines(std::initializer_list<std::vector<std::string>> parts);

// A double as the parameter listing prints it ("%15.10e").
std::string scientific(double value);

// The default listing with the lines of the keywords in `values` showing the given text
// (as the listing shows it: "NONE", "1.0000000000e+00", ...).
std::vector<std::string> listingWithValues(const std::map<std::string, std::string>& values);

// Compares two line lists and reports every differing line with its number.
void expectSameLines(const std::vector<std::string>& expected, const std::vector<std::string>& actual);

std::string readFile(const std::string& path);
// A shapefile table's bytes with the date of its writing (header bytes 1-3) blanked, so that two
// runs either side of midnight compare equal.
std::string tableBytesWithoutDate(const std::string& dbfPath);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

// A version 1_0 template holding `params` in order: each pair is a keyword and its value
// text as it stands in the file (quotes included for strings).
std::string templateText(const std::vector<std::pair<std::string, std::string>>& params);
// Writes templateText(params) to `path` and returns `path`.
std::string writeTemplate(const std::string& path, const std::vector<std::pair<std::string, std::string>>& params);
// A string value as written in a template: the text in double quotes.
std::string quoted(const std::string& text);

// Writes a GeoTIFF of `width` x `height` pixels, one band per vector (row-major values),
// with geotransform `gt`, spatial reference `epsg` (0 for none) and per-band nodata.
struct RasterFixture {
    int width = 0;
    int height = 0;
    std::vector<std::vector<double>> bands;
    double gt[6] = {0.0, 0.001, 0.0, 0.0, 0.0, -0.001};
    int epsg = 4326;
    std::vector<std::optional<double>> nodata;  // empty or one entry per band
    GDALDataType type = GDT_Float32;
    bool setGeoTransform = true;
    std::vector<std::string> creationOptions;  // "NAME=VALUE" texts for the GTiff driver
};
// A Byte fixture with the creation option PIXELTYPE=SIGNEDBYTE takes its pixels as the
// signed values -128..127 that its bytes are to hold (GDAL 3.7 on reads the file back as an
// Int8 band, older GDAL as a Byte band marked PIXELTYPE=SIGNEDBYTE). Every pixel is written bit for bit,
// also in tiles that hold nothing but values equal to the nodata value.
void writeGeoTiff(const std::string& path, const RasterFixture& fixture);
// Whether this GDAL has the Int8 type and so reads signed-byte files as Int8 bands.
constexpr bool gdalHasInt8 = GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 7, 0);

// Writes a one-layer vector data source from WKT features, each with a height in the real
// field `heightField` (no field when empty).
struct VectorFeature {
    std::string wkt;  // empty for a feature without geometry
    double height = 0.0;
};
struct VectorFixture {
    std::string driver = "ESRI Shapefile";  // or "GeoJSON", "GPKG"
    std::string layerName = "buildings";
    int epsg = 32631;  // 0 for none
    std::string heightField = "HEIGHT";
    int geometryType = 3;  // OGRwkbGeometryType of the layer (wkbPolygon)
    std::vector<VectorFeature> features;
};
void writeVector(const std::string& path, const VectorFixture& fixture);
// Leaves out the features without geometry or with an empty one of a FlatGeobuf fixture: GDAL
// 3.10's writer refuses them in a layer with a spatial index, which 3.6's took; the index
// (which lets the layer filter by itself) is what such a fixture is for.
void dropUnindexedOfFlatGeobuf(VectorFixture& fixture);

// Overwrites `pages` pages of 4096 bytes from the middle of the file at `path` with 0xff
// bytes: a database whose start reads well and whose rows are malformed further on.
void spoilMiddlePages(const std::string& path, size_t pages);

// A combine3D2D run over `threeD` (a shapefile b3.shp) and `twoD` (a GeoPackage b2.gpkg)
// written into `dir`, their height fields HEIGHT, into dir/`output` (layer `layer`, or the
// default when empty).
ParameterTemplateClass combineRunOver(const TempDir& dir, const std::vector<VectorFeature>& threeD,
                                      const std::vector<VectorFeature>& twoD, const std::string& output,
                                      const std::string& layer);

// Writes a layer laid out as `layout` says (its features aside) holding `count` features, each
// filled by `fill` with the feature's number (geometry and height field), without WKT text:
// fast enough for fixtures larger than the tool's GDAL block cache (16 MB).
void writeGeneratedVector(const std::string& path, const VectorFixture& layout, long long count,
                          const std::function<void(long long, OGRFeature&)>& fill);

// The envelope from minX to maxX and minY to maxY.
OGREnvelope envelope(double minX, double maxX, double minY, double maxY);

// A new square ring polygon with its south-west corner at (x, y), drawn clockwise as a
// shapefile stores it; owned by the caller.
OGRPolygon* squarePolygon(double x, double y, double side);
// The same square as WKT text.
std::string squareWkt(double x, double y, double side);

// Whether `srs` is the system of the EPSG code (0: no system at all, which a GeoPackage
// shows as its undefined system).
bool isEpsg(const OGRSpatialReference* srs, int epsg);

// ---- GeoPackage spatial index ----

// The rows that SQLite returns for `sql` on the database at `path` (opened read-only), every
// value as SQLite's text of it ("NULL" for a NULL). A statement that fails fails the test.
std::vector<std::vector<std::string>> sqliteRows(const std::string& path, const std::string& sql);

// Checks the spatial index of the one layer of the GeoPackage at `path` as its readers meet it:
// SQLite's rtreecheck says "ok", GDAL takes the layer for indexed, and GDAL's rectangular
// spatial filter returns, for windows on, beside and between features, exactly the features
// that a test of every feature's geometry against the window returns.
void expectSoundGeoPackageIndex(const std::string& path);

// Checks that the spatial index of the one layer of the GeoPackage at `path` is kept by GDAL as
// GDAL keeps its own: the R-tree table, every trigger, the extension row, the application id
// and the user version are those of a layer that the running GDAL makes with the same names;
// and after GDAL adds, moves, empties, nulls, renumbers and deletes features of a copy, the
// index holds exactly the boxes of the features with a geometry, as SQLite rounds them, and the
// feature count kept by the triggers is right.
void expectGeoPackageIndexKeptByGdal(const std::string& path);

// Checks the layout of a vector output of the tool at `path`: written by `driver`, one polygon
// layer named `layerName` holding one real field `field`, in the system of the EPSG code `epsg`
// (as isEpsg); a spatial index in a GeoPackage only (sound, as expectSoundGeoPackageIndex),
// since a FlatGeobuf's would reorder the features and a shapefile gets none.
void expectOutputLayer(const std::string& path, const std::string& driver, const std::string& layerName,
                       const std::string& field, int epsg);

// ---- Standard output capture (vector functions) ----

// Runs `body` with file descriptor 1 sent to a temporary file and returns what was written,
// stdio and std::cout flushed on both sides of the call. Exceptions pass through, after the
// descriptor is restored.
std::string captureStdout(const std::function<void()>& body);

// ---- grid: listing and whole output of a template run ----

// The parameter listing that a template holding `params` prints (defaults elsewhere): string
// values unquoted, "NONE" when empty or NULL; doubles in "%15.10e"; ints as written.
std::vector<std::string> listingFor(const std::vector<std::pair<std::string, std::string>>& params);

// The whole masked output of a run of the template at `templatePath` holding `params`:
// header, listing, `functionLines`, then the closing lines when `closing` is true.
std::vector<std::string> runOutput(const std::string& templatePath,
                                   const std::vector<std::pair<std::string, std::string>>& params,
                                   const std::vector<std::string>& functionLines, bool closing = true);

// The masked lines that a run converting into `badImage` prints when that conversion fails
// with the converter's `status` text, made from the lines of the same run converting into
// `goodImage`: the listing and the "COMMAND: " line show `badImage`, the error follows that
// line, and the closing lines follow the error (whatever came after the conversion is gone).
std::vector<std::string> failedConversionLines(const std::vector<std::string>& good, const std::string& ppm,
                                               const std::string& goodImage, const std::string& badImage,
                                               const std::string& status);

// ---- The fixed coverage image paths ----

// The fixed image paths (/tmp/image.ppm, /tmp/image_1.ppm, /tmp/image_2.ppm) are shared by
// every checkout on the machine, and ctest's RESOURCE_LOCK orders the tests of one ctest run
// only. A test program that writes them registers this environment, which holds a
// machine-wide lock for as long as the program runs:
//   ::testing::AddGlobalTestEnvironment(new testsupport::FixedImagesLock);
class FixedImagesLock : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    int fd = -1;
};

// The private files left beside `path` (".NAME.XXXXXX.tmp" and the members named after it,
// such as ".NAME.XXXXXX.tmp.shx"; see PrivateOutput), by name.
std::vector<std::string> scratchFilesBeside(const std::string& path);

// ---- An environment variable for a while ----

// Sets an environment variable for the runs started while it lives, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name;
    std::optional<std::string> saved;
};

// ---- What the converter was given ----

// While it lives, a stand-in converter comes first on the search path of the runs: it keeps a
// copy of each PPM file it is given, then hands it to the real converter. A run converts a
// fixed path (/tmp/image.ppm) while it holds that path's lock, so the copy is the run's own
// image even when other users' runs, which do not hold the tests' lock, write the same path.
class ConverterCapture {
public:
    ConverterCapture();
    ConverterCapture(const ConverterCapture&) = delete;
    ConverterCapture& operator=(const ConverterCapture&) = delete;

    // The text of the PPM file last given at `ppmPath` (by its file name), "" when none was.
    std::string converted(const std::string& ppmPath) const;
    // Forgets every copy, before a run.
    void clear();

private:
    TempDir bin;
    TempDir copies;
    std::optional<ScopedEnv> path;
};

// ---- A library without the shapefile driver ----

// While it lives, the bldprep runs started by the test register GDAL's drivers without
// "ESRI Shapefile" (the library's own OGR_SKIP setting, which the child inherits), as on a
// system whose library lacks that driver.
class WithoutShapefileDriver {
public:
    WithoutShapefileDriver();
    WithoutShapefileDriver(const WithoutShapefileDriver&) = delete;
    WithoutShapefileDriver& operator=(const WithoutShapefileDriver&) = delete;

private:
    ScopedEnv skip;
};

// ---- Running a program with standard error on a given descriptor ----

// Runs `program` as runProgram does, but with standard error on `stderrFd`; the child closes
// the descriptors in `closeInChild` before it starts. `whileWaiting` is called before every
// check of the child, so it must return soon (it may read what the child writes, or sleep).
// `err` of the result stays empty.
RunResult runProgramWithStderr(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                               int stderrFd, const std::vector<int>& closeInChild,
                               const std::function<void()>& whileWaiting, int timeoutSec = 120);

// ---- A pseudo-terminal for standard error ----

// A pseudo-terminal whose slave side passes bytes unchanged (no "\n" to "\r\n"), of
// `columns` columns (0: the size unknown).
struct Pty {
    int master = -1;
    int slave = -1;
    explicit Pty(unsigned short columns = 0);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
};

// Everything readable on `fd` now, waiting at most `waitMs` for each further piece.
std::string drain(int fd, int waitMs = 50);

// Runs `program` in `cwd` with standard output to a file and standard error on a
// pseudo-terminal of 100 columns, as an operator watching a long run would have it; `err`
// holds what the terminal showed.
RunResult runWithTerminalStderr(const std::string& program, const std::vector<std::string>& args,
                                const std::string& cwd);

// ---- Decoded pictures ----

// A picture's pixels as GDAL decodes them (a PNG carries dates, so its bytes differ from
// run to run): size, band count and the bytes of every band one after the other.
struct Picture {
    int width = 0;
    int height = 0;
    int bands = 0;
    std::vector<unsigned char> pixels;
    bool operator==(const Picture& o) const
    {
        return width == o.width && height == o.height && bands == o.bands && pixels == o.pixels;
    }
    bool operator!=(const Picture& o) const { return !(*this == o); }
};
// Shown in a failed comparison: the size and a short digest of the pixels.
void PrintTo(const Picture& picture, std::ostream* os);
// The decoded picture at `path`; 0 x 0 when it cannot be read.
Picture decodePicture(const std::string& path);

// ---- Runs side by side ----

// Starts `program` once per entry of `argsList`, all at once, each with its standard output
// and error captured and standard input from /dev/null, and waits for all of them (at most
// `timeoutSec` in all: a run still going then is killed); the results in the order given.
std::vector<RunResult> runAtOnce(const std::string& program, const std::vector<std::vector<std::string>>& argsList,
                                 int timeoutSec = 120);

// ---- Looking up programs ----

// The first executable `name` on the search path, or "" when there is none.
std::string onPath(const std::string& name);

// ---- Raster function runs ----

// A template run of one processing function: the template's path and the masked output.
struct FunctionRun {
    std::string templ;
    std::vector<std::string> lines;
    std::string err;  // its standard error, as written
};

// Writes `dir`/run.templ with FUNCTION set to `function` followed by `params`, runs it,
// expects the exit status 1 and returns the masked lines of its output.
FunctionRun runFunction(const TempDir& dir, const std::string& function,
                        const std::vector<std::pair<std::string, std::string>>& params);

// The message printed just before the closing lines of a run ("" for a shorter output).
std::string lastMessage(const std::vector<std::string>& lines);
// The line printed just before that message ("" for a shorter output).
std::string lineBeforeMessage(const std::vector<std::string>& lines);

// The `count` lines from the first one that begins with `head` (none when fewer follow).
std::vector<std::string> linesFrom(const std::vector<std::string>& lines, const std::string& head, size_t count);
// Every line that begins with `head`, in order.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& head);

// The projection text that GDAL gives for the raster at `path` ("" when it cannot be opened).
std::string projectionOf(const std::string& path);

// Writes a VRT at `vrt` whose bands read the raster at `raster`; false when it cannot be made.
bool writeVrtOver(const std::string& raster, const std::string& vrt);

// strace's options for a run traced into `trace`. LeakSanitizer cannot work in a process that
// is traced, so a sanitizer build's traced runs go without leak detection.
std::vector<std::string> straceOptions(const std::string& trace);

// ---- Runs under an address-space limit ----

// True in a build under AddressSanitizer, whose shadow memory no address-space limit leaves
// room for.
bool underAddressSanitizer();

// Runs `body` with the calling thread, and so the programs it starts, allowed on the first
// `cpus` of the processors it may use (all of them when it may use fewer), then restores
// them: the tool sizes its threads by them.
void withCpus(int cpus, const std::function<void()>& body);

// Every feature of the one layer of the vector file at `path`, in its order: FID, the
// geometry's ISO WKB in hexadecimal and the bits of each field's value, one line each.
std::vector<std::string> featureBits(const std::string& path);

// What a run wrote at the vector file `output`: its report with the output's own name masked,
// the output's features bit for bit and, for a shapefile or a FlatGeobuf, its files' bytes (a
// shapefile's table without the date of its writing).
struct WrittenOutput {
    std::vector<std::string> lines;
    std::vector<std::string> features;
    std::string files;
};
WrittenOutput writtenOutput(const RunResult& run, const std::string& output);
// Expects `actual` to be what `expected` is, line by line, feature by feature and byte by byte.
void expectSameOutput(const WrittenOutput& expected, const WrittenOutput& actual);

// Runs bldprep on `templatePath` under address-space limits from too little to plenty (the
// shell's ulimit -v, as a job script sets it) and expects every run to end within a minute
// with status 1, its last message either an "ERROR" line or one that begins with
// `completedHead` (or, where the library itself aborts for want of memory, with the line
// "ERROR: out of memory" or the library's own out-of-memory line on standard error); the
// run with the most room must complete. With `crashTaken`, a crash inside the library that
// the run's line "ERROR: the run crashed (segmentation fault)" reports is taken as well.
void expectEveryAddressLimitEndsTheRun(const std::string& templatePath, const std::string& completedHead,
                                       bool crashTaken = true);

// ---- The raster repair's units ----

// The library's rule for the reference's settings.
RepairRule ruleOf(const RepairSettings& settings);
// The count of class `k` among the library's counts.
long long classCount(const RepairCounts& counts, PixelClass k);

}  // namespace testsupport

#endif
