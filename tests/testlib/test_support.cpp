// Shared test fixtures: temporary directories, running the executable, output masking,
// templates, and GDAL fixtures written from numbers and WKT.
#include "testlib/test_support.h"

#include "output/sqlite_database.h"
#include "raster/pixel_value.h"
#include "support/GdalHelpers.h"

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <gtest/gtest.h>

#include <cpl_error.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace testsupport {

// Makes a fresh directory under TMPDIR, or under /tmp when TMPDIR is unset or empty. The
// destructor removes it with all its contents, so a path inside it is of no use once the object
// has ended.
TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bldprep_test_XXXXXX";
    // mkdtemp writes its six random characters over the X's in place, so it gets a writable,
    // null-terminated copy; `pattern` stays as it was for the error message.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    dir = buf.data();
}

TempDir::~TempDir()
{
    // With an error code remove_all reports a failed removal there instead of throwing, which out
    // of a destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string bldprepExe()
{
    return BLDPREP_EXE;
}

std::string batchExe()
{
    return BLDPREP_BATCH_EXE;
}

std::string sourceDir()
{
    return BLDPREP_SOURCE_DIR;
}

// Runs the program with standard error going to a file, then reads that file into `err`;
// runProgramWithStderr does the fork, the wait and the capture of standard output. The callback
// just sleeps 2 ms, which sets the pace of the polling loop there.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     int timeoutSec)
{
    TempDir capture;
    const std::string errPath = capture.file("stderr");
    // Close-on-exec drops this descriptor in the started program; the copy that dup2 puts at
    // descriptor 2 does not inherit the flag and stays open.
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) {
        throw std::runtime_error("cannot create " + errPath);
    }
    RunResult result = runProgramWithStderr(
        program, args, cwd, err, {}, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }, timeoutSec);
    ::close(err);
    // Read after the child has been reaped, when it can write no more.
    result.err = readFile(errPath);
    return result;
}

RunResult runBldprep(const std::vector<std::string>& args, const std::string& cwd)
{
    return runProgram(bldprepExe(), args, cwd);
}

RunResult runBatch(const std::vector<std::string>& args, const std::string& cwd)
{
    return runProgram(batchExe(), args, cwd);
}

// Splits at newlines without keeping them. "a\n\nb\n" gives "a", "" and "b": an empty line in the
// middle counts, a final newline adds none. Empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

namespace {

bool endsWith(const std::string& s, const std::string& tail)
{
    // The size test comes first because the unsigned subtraction would wrap around for a string
    // shorter than `tail`.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool startsWith(const std::string& s, const std::string& head)
{
    // compare stops at the end of `s`, so a string shorter than `head` is simply unequal.
    return s.compare(0, head.size(), head) == 0;
}

}  // namespace

// Puts fixed marks where the output changes from run to run, so that it can be compared line by
// line with lists built from runHeader and runFooter. The marks must be spelled alike in all three
// functions. A line that fits none of the patterns stays as printed.
std::vector<std::string> maskedLines(const std::string& out)
{
    std::vector<std::string> lines = splitLines(out);
    for (auto& line : lines) {
        if (startsWith(line, "Running on ") && line.find(" USER = ") != std::string::npos) {
            line = "Running on <HOST> USER = <USER>";
        } else if (endsWith(line, " : Beginning ANALYSIS.")) {
            line = "<TIME> : Beginning ANALYSIS.";
        } else if (endsWith(line, " : Completed ANALYSIS.")) {
            line = "<TIME> : Completed ANALYSIS.";
        } else if (startsWith(line, "Elapsed time = ")) {
            line = "Elapsed time = <ELAPSED>";
        } else if (startsWith(line, "SEED GENERATED FROM clock_gettime() = ")) {
            line = "SEED GENERATED FROM clock_gettime() = <SEED>";
        }
    }
    return lines;
}

// The opening lines as maskedLines leaves them. The template line is not masked, so the path must
// be written just as the program was given it.
std::vector<std::string> runHeader(const std::string& templatePath)
{
    return {"Running on <HOST> USER = <USER>", "<TIME> : Beginning ANALYSIS.", "TEMPLATE FILE = " + templatePath};
}

std::vector<std::string> runFooter()
{
    return {"<TIME> : Completed ANALYSIS.", "Elapsed time = <ELAPSED>"};
}

// The listing that listingWithValues fills in. It finds a value by the label's text before the
// first space or colon, so a label changed here changes the key that callers must use. The closing
// empty line has no ": " and is passed over there.
std::vector<std::string> defaultListing()
{
    return {"NAME: test",
            "FUNCTION: combine3D2D",
            "SRC_FILE_3D: NONE",
            "SRC_FILE_2D: NONE",
            "SRC_FILE_RASTER: NONE",
            "SRC_FILE_VECTOR: NONE",
            "SRC_HEIGHT_FIELD_NAME: NONE",
            "HEIGHT_FIELD_NAME_3D: NONE",
            "HEIGHT_FIELD_NAME_2D: NONE",
            "OUTPUT_HEIGHT_FIELD_NAME: NONE",
            "OUTPUT_FILE: NONE",
            "OUTPUT_LAYER: NONE",
            "NODATA_VAL: 1.0000000000e+30",
            "CLAMP_MIN (m): -1.0000000000e+02",
            "CLAMP_MAX (m): 5.0000000000e+03",
            "MIN_MAG (m): 0.0000000000e+00",
            "TMP_IMAGE_FILE: NONE",
            "IMAGE_FILE: NONE",
            "IMAGE_FILE_2: NONE",
            "IMAGE_LON_LAT_RES (deg): 1.0000000000e-04",
            "VERBOSE: 0",
            "SEED: 0",
            ""};
}

std::vector<std::string> joinLines(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

std::string scientific(double value)
{
    // Ten digits after the point, for instance 0.0001 as "1.0000000000e-04". That is already 16
    // characters, so the width of 15 pads no finite value.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%15.10e", value);
    return buf;
}

// Replaces the values of the default listing by those in `values`, keyed by parameter name without
// unit. A key that matches no label is ignored, so a misspelt one leaves the default in place.
std::vector<std::string> listingWithValues(const std::map<std::string, std::string>& values)
{
    std::vector<std::string> lines = defaultListing();
    for (auto& line : lines) {
        const auto colon = line.find(": ");
        if (colon == std::string::npos) {
            continue;
        }
        // The label keeps its unit but the lookup does not: "CLAMP_MIN (m): -1.0000000000e+02" has
        // the label "CLAMP_MIN (m)" and is looked up as "CLAMP_MIN". Without a space, find gives
        // npos and substr takes the whole label.
        const std::string label = line.substr(0, colon);
        const auto it = values.find(label.substr(0, label.find(' ')));
        if (it != values.end()) {
            line = label + ": " + it->second;
        }
    }
    return lines;
}

// Compares position by position without trying to realign, so one extra line near the top usually
// makes the lines after it differ too. All differences go into a single nonfatal failure together
// with the whole actual output.
void expectSameLines(const std::vector<std::string>& expected, const std::vector<std::string>& actual)
{
    const size_t n = std::max(expected.size(), actual.size());
    std::ostringstream diff;
    int differing = 0;
    for (size_t i = 0; i < n; ++i) {
        // A null pointer marks a position past the end of one list, which keeps a missing line
        // distinct from an empty one.
        const std::string* e = i < expected.size() ? &expected[i] : nullptr;
        const std::string* a = i < actual.size() ? &actual[i] : nullptr;
        if (e == nullptr || a == nullptr || *e != *a) {
            ++differing;
            diff << "line " << (i + 1) << ":\n  expected: " << (e != nullptr ? "[" + *e + "]" : "<none>")
                 << "\n  actual:   " << (a != nullptr ? "[" + *a + "]" : "<none>") << "\n";
        }
    }
    if (differing != 0) {
        std::ostringstream all;
        for (const auto& line : actual) {
            all << "  | " << line << "\n";
        }
        ADD_FAILURE() << differing << " differing line(s)\n" << diff.str() << "whole output:\n" << all.str();
    }
}

// A file that cannot be opened gives an empty string and no error, so a missing file and an empty
// one look the same to the caller.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string tableBytesWithoutDate(const std::string& dbfPath)
{
    std::string bytes = readFile(dbfPath);
    // Bytes 1 to 3 of a dBASE header hold the date of the last update. With them zeroed, tables
    // written on different days can compare equal. The second condition covers a missing or very
    // short file.
    for (size_t i = 1; i < 4 && i < bytes.size(); ++i) {
        bytes[i] = '\0';
    }
    return bytes;
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool fileExists(const std::string& path)
{
    std::error_code ec;
    // symlink_status looks at the entry itself, so a symbolic link counts as existing even when
    // its target does not. If the status cannot be read the answer is false.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string quoted(const std::string& text)
{
    // Adds the marks without escaping anything inside; listingFor takes one such pair off again.
    return "\"" + text + "\"";
}

// Builds the template with the count first and the parameters numbered from 0: one pair FUNCTION
// and "x" gives "NUM_PARAM: 1" and "PARAM_0: FUNCTION "x"". Values are written as given, so a
// string value must come with its quotation marks, as from quoted().
std::string templateText(const std::vector<std::pair<std::string, std::string>>& params)
{
    std::ostringstream text;
    text << "FORMAT: 1_0\n";
    text << "NUM_PARAM: " << params.size() << "\n";
    for (size_t i = 0; i < params.size(); ++i) {
        text << "PARAM_" << i << ": " << params[i].first << " " << params[i].second << "\n";
    }
    return text.str();
}

std::string writeTemplate(const std::string& path, const std::vector<std::pair<std::string, std::string>>& params)
{
    writeFile(path, templateText(params));
    return path;
}

namespace {

// Every spatial reference made here keeps x = easting/longitude, as the tool itself does.
OGRSpatialReference makeSrs(int epsg)
{
    OGRSpatialReference srs;
    // GDAL 3 otherwise follows the authority's axis order, which puts latitude first for EPSG 4326
    // and would swap the coordinates of the fixtures.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (srs.importFromEPSG(epsg) != OGRERR_NONE) {
        throw std::runtime_error("unknown EPSG code " + std::to_string(epsg));
    }
    return srs;
}

}  // namespace

// Writes the fixture's bands in order. A band with too few values is filled up with zeros, one
// with too many is cut. The nodata list may be shorter than the band list, and an absent entry
// leaves its band without a nodata value. The dataset is closed, and with that flushed, when the
// function returns.
void writeGeoTiff(const std::string& path, const RasterFixture& fixture)
{
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (driver == nullptr) {
        throw std::runtime_error("no GTiff driver");
    }
    // The list points into the fixture's own strings and has to end with a null pointer. The cast
    // only serves the type that Create asks for.
    std::vector<char*> options;
    for (const std::string& option : fixture.creationOptions) {
        options.push_back(const_cast<char*>(option.c_str()));
    }
    // Every tile is written as given: left to itself the driver drops a new tile whose pixels
    // all compare equal to the nodata value (or to zero without one) and fills it with that
    // value's bits, so a fixture's -0.0 would turn into 0.0.
    char writeEveryTile[] = "@WRITE_EMPTY_TILES_SYNCHRONOUSLY=YES";
    options.push_back(writeEveryTile);
    options.push_back(nullptr);
    // Signed bytes are recognised by this exact option text on a Byte fixture; the pixel loop
    // below needs to know, because negative values may have to be turned into bytes.
    const bool signedBytes =
        fixture.type == GDT_Byte && std::find(fixture.creationOptions.begin(), fixture.creationOptions.end(),
                                              "PIXELTYPE=SIGNEDBYTE") != fixture.creationOptions.end();
    GDALDatasetUniquePtr ds(driver->Create(path.c_str(), fixture.width, fixture.height,
                                           static_cast<int>(fixture.bands.size()), fixture.type, options.data()));
    if (!ds) {
        throw std::runtime_error("cannot create " + path);
    }
    if (fixture.setGeoTransform) {
        // SetGeoTransform takes a pointer to non-const values, while the fixture is const, hence
        // the copy.
        double gt[6];
        std::copy(fixture.gt, fixture.gt + 6, gt);
        ds->SetGeoTransform(gt);
    }
    if (fixture.epsg != 0) {
        OGRSpatialReference srs = makeSrs(fixture.epsg);
        ds->SetSpatialRef(&srs);
    }
    for (size_t b = 0; b < fixture.bands.size(); ++b) {
        GDALRasterBand* band = ds->GetRasterBand(static_cast<int>(b) + 1);
        // The index is tested before the entry is read, since there may be more bands than nodata
        // entries.
        if (b < fixture.nodata.size() && fixture.nodata[b].has_value()) {
            band->SetNoDataValue(*fixture.nodata[b]);
        }
        std::vector<double> values = fixture.bands[b];
        // The cast makes the product a size_t; as a product of two ints it would overflow beyond
        // 2147483647 pixels.
        values.resize(static_cast<size_t>(fixture.width) * fixture.height, 0.0);
        // GDAL 3.7 on makes such a band an Int8 band, which takes the signed values as they
        // are; before, the band is a Byte band, which takes the bytes.
        if (signedBytes && band->GetRasterDataType() == GDT_Byte) {
            // -1 becomes 255 and -128 becomes 128, whose bits read as a signed byte are the values
            // meant. Handed over as negative numbers they would be clamped to 0 in a Byte band.
            for (double& v : values) {
                v = v < 0 ? v + 256 : v;  // the two's complement byte
            }
        }
        if (band->RasterIO(GF_Write, 0, 0, fixture.width, fixture.height, values.data(), fixture.width, fixture.height,
                           GDT_Float64, 0, 0, nullptr) != CE_None) {
            throw std::runtime_error("cannot write pixels of " + path);
        }
    }
}

namespace {

// The data source and its one layer, with the height field when one is named.
std::pair<GDALDatasetUniquePtr, OGRLayer*> createFixtureLayer(const std::string& path, const VectorFixture& fixture)
{
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(fixture.driver.c_str());
    if (driver == nullptr) {
        throw std::runtime_error("no driver " + fixture.driver);
    }
    // A size of zero, no bands and an unknown pixel type are how GDAL is asked for a vector data
    // source.
    GDALDatasetUniquePtr ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!ds) {
        throw std::runtime_error("cannot create " + path);
    }
    // Code 0 leaves this empty, and the layer is then created with a null spatial reference.
    std::optional<OGRSpatialReference> srs;
    if (fixture.epsg != 0) {
        srs = makeSrs(fixture.epsg);
    }
    OGRLayer* layer = ds->CreateLayer(fixture.layerName.c_str(), srs ? &*srs : nullptr,
                                      static_cast<OGRwkbGeometryType>(fixture.geometryType), nullptr);
    if (layer == nullptr) {
        throw std::runtime_error("cannot create layer in " + path);
    }
    // The height field is the first one created, so it has index 0, which writeVector relies on
    // when it sets field 0.
    if (!fixture.heightField.empty()) {
        OGRFieldDefn field(fixture.heightField.c_str(), OFTReal);
        if (layer->CreateField(&field) != OGRERR_NONE) {
            throw std::runtime_error("cannot create field in " + path);
        }
    }
    // The layer belongs to the data source. Callers must hold the first member for as long as they
    // use the second.
    return {std::move(ds), layer};
}

}  // namespace

// Writes the two input layers into `dir` and returns the parameters of a combine run over them;
// the run itself is left to the caller, and `dir` must live until it is done. The output name is
// taken relative to `dir`. Parameters not set here keep the defaults of their class.
ParameterTemplateClass combineRunOver(const TempDir& dir, const std::vector<VectorFeature>& threeD,
                                      const std::vector<VectorFeature>& twoD, const std::string& output,
                                      const std::string& layer)
{
    // Driver, layer name and height field stay at VectorFixture's defaults. The default driver has
    // to suit the .shp name, and the default height field has to be the "HEIGHT" named in the
    // parameters below.
    VectorFixture threeDLayer;
    threeDLayer.features = threeD;
    writeVector(dir.file("b3.shp"), threeDLayer);
    VectorFixture twoDLayer;
    twoDLayer.driver = "GPKG";
    twoDLayer.features = twoD;
    writeVector(dir.file("b2.gpkg"), twoDLayer);
    ParameterTemplateClass params;
    params.FUNCTION = "combine3D2D";
    params.SRC_FILE_3D = dir.file("b3.shp");
    params.SRC_FILE_2D = dir.file("b2.gpkg");
    params.HEIGHT_FIELD_NAME_3D = "HEIGHT";
    params.HEIGHT_FIELD_NAME_2D = "HEIGHT";
    params.OUTPUT_HEIGHT_FIELD_NAME = "HEIGHT";
    params.OUTPUT_FILE = dir.file(output);
    params.OUTPUT_LAYER = layer;
    return params;
}

// Writes the features in their order. The data source closes as `ds` goes out of scope, so the
// file should be read only after the return.
void writeVector(const std::string& path, const VectorFixture& fixture)
{
    const auto [ds, layer] = createFixtureLayer(path, fixture);
    for (const auto& f : fixture.features) {
        OGRFeature feature(layer->GetLayerDefn());
        // Without a height field the layer has no field 0 to set.
        if (!fixture.heightField.empty()) {
            feature.SetField(0, f.height);
        }
        // An empty WKT string leaves the feature with no geometry at all, which is a different
        // case from "POLYGON EMPTY", a geometry without points.
        if (!f.wkt.empty()) {
            OGRGeometry* geometry = nullptr;
            if (OGRGeometryFactory::createFromWkt(f.wkt.c_str(), nullptr, &geometry) != OGRERR_NONE) {
                throw std::runtime_error("bad WKT: " + f.wkt);
            }
            // The feature takes ownership of the geometry here, so it is not freed in this
            // function.
            feature.SetGeometryDirectly(geometry);
        }
        if (layer->CreateFeature(&feature) != OGRERR_NONE) {
            throw std::runtime_error("cannot write a feature to " + path);
        }
    }
}

// Takes out of a FlatGeobuf fixture the features with no WKT or with "EMPTY" in it, and leaves
// fixtures of other drivers alone. The test is on the text, so a collection with a single EMPTY
// part goes too. The remaining features keep their order.
void dropUnindexedOfFlatGeobuf(VectorFixture& fixture)
{
    if (fixture.driver == "FlatGeobuf") {
        auto& f = fixture.features;
        const auto unindexed = [](const VectorFeature& v) {
            return v.wkt.empty() || v.wkt.find("EMPTY") != std::string::npos;
        };
        f.erase(std::remove_if(f.begin(), f.end(), unindexed), f.end());
    }
}

// Writes `count` features that `fill` produces one by one, so a large layer need not be held in
// memory. `layout` gives the driver, layer and field; any features in it are ignored.
void writeGeneratedVector(const std::string& path, const VectorFixture& layout, long long count,
                          const std::function<void(long long, OGRFeature&)>& fill)
{
    const auto [ds, layer] = createFixtureLayer(path, layout);
    // One transaction around all the inserts spares a database driver a commit per feature.
    // Drivers without transactions go straight to the loop.
    const bool transactions = ds->TestCapability(ODsCTransactions) != 0;
    if (transactions && ds->StartTransaction() != OGRERR_NONE) {
        throw std::runtime_error("cannot start a transaction in " + path);
    }
    // A single feature object serves the whole loop. What `fill` does not overwrite stays from the
    // previous round.
    OGRFeature feature(layer->GetLayerDefn());
    for (long long i = 0; i < count; ++i) {
        // CreateFeature stores the id it assigned in the feature. Without the reset the next round
        // would ask for that same id again.
        feature.SetFID(OGRNullFID);
        fill(i, feature);
        if (layer->CreateFeature(&feature) != OGRERR_NONE) {
            throw std::runtime_error("cannot write a feature to " + path);
        }
    }
    if (transactions && ds->CommitTransaction() != OGRERR_NONE) {
        throw std::runtime_error("cannot commit the features of " + path);
    }
}

// The arguments are the x pair and then the y pair, unlike SetSpatialFilterRect, which takes both
// minima first.
OGREnvelope envelope(double minX, double maxX, double minY, double maxY)
{
    OGREnvelope e;
    e.MinX = minX;
    e.MaxX = maxX;
    e.MinY = minY;
    e.MaxY = maxY;
    return e;
}

// The caller owns the result. The ring runs clockwise from the lower left corner and repeats it to
// close: 1, 2, 3 gives the corners (1 2), (1 5), (4 5), (4 2) and (1 2) again.
OGRPolygon* squarePolygon(double x, double y, double side)
{
    auto* ring = new OGRLinearRing();  // owned by the polygon
    ring->addPoint(x, y);
    ring->addPoint(x, y + side);
    ring->addPoint(x + side, y + side);
    ring->addPoint(x + side, y);
    ring->addPoint(x, y);
    auto* polygon = new OGRPolygon();
    polygon->addRingDirectly(ring);
    return polygon;
}

std::string squareWkt(double x, double y, double side)
{
    // squarePolygon hands over ownership, and the pointer frees the polygon once its text is made.
    // 0, 0, 1 gives "POLYGON ((0 0,0 1,1 1,1 0,0 0))".
    const std::unique_ptr<OGRPolygon> square(squarePolygon(x, y, side));
    return square->exportToWkt();
}

// Code 0 asks for a layer without a spatial reference: the answer is then true just when there is
// none. With another code, a missing reference is false.
bool isEpsg(const OGRSpatialReference* srs, int epsg)
{
    // A layer without a reference may report either a null pointer or one whose name begins with
    // "Undefined ", and both count as none.
    const bool none = srs == nullptr || std::string(srs->GetName()).rfind("Undefined ", 0) == 0;
    if (epsg == 0 || none) {
        return epsg == 0 && none;
    }
    OGRSpatialReference expected;
    expected.importFromEPSG(epsg);
    return srs->IsSame(&expected);
}

// ---- Standard output capture (vector functions) ----

std::string captureStdout(const std::function<void()>& body)
{
    TempDir capture;
    const std::string path = capture.file("stdout");
    // Text still buffered from before would otherwise be written to descriptor 1 after the switch
    // and end up in the captured text.
    std::cout.flush();
    std::fflush(stdout);
    // The redirection works on the descriptor, not on std::cout, so it also catches printf and the
    // output of child processes. `saved` keeps the real standard output open meanwhile.
    const int saved = ::dup(1);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || file < 0) {
        throw std::runtime_error("cannot capture standard output");
    }
    ::dup2(file, 1);
    ::close(file);
    // Flushes first, while descriptor 1 still leads to the file, or the last text of `body` would
    // go to the real output. It closes `saved`, so it may run just once; the two paths below each
    // call it a single time.
    auto restore = [&]() {
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    };
    try {
        body();
    } catch (...) {
        // Put back before the exception goes on, so that what is printed about it is seen.
        restore();
        throw;
    }
    restore();
    return readFile(path);
}

// ---- grid: listing and whole output of a template run ----

std::vector<std::string> listingFor(const std::vector<std::pair<std::string, std::string>>& params)
{
    // A parameter named in neither list is treated as a string. A numeric one left out would
    // therefore be expected as NONE, since its value carries no quotation marks.
    static const std::vector<std::string> doubles = {"NODATA_VAL", "CLAMP_MIN", "CLAMP_MAX", "MIN_MAG",
                                                     "IMAGE_LON_LAT_RES"};
    static const std::vector<std::string> ints = {"VERBOSE", "SEED"};
    std::map<std::string, std::string> shownValues;
    for (const auto& [key, value] : params) {
        std::string shown;
        if (std::find(doubles.begin(), doubles.end(), key) != doubles.end()) {
            char text[64];
            // The same format as scientific() uses: "-5" is shown as "-5.0000000000e+00".
            std::snprintf(text, sizeof text, "%15.10e", std::strtod(value.c_str(), nullptr));
            shown = text;
        } else if (std::find(ints.begin(), ints.end(), key) != ints.end()) {
            // Taken as written, so a test must write integers the way the program prints them.
            shown = value;
        } else {
            // The length test keeps a lone quotation mark from counting as both the opening and
            // the closing one. An empty quoted string and an unquoted value both end up as NONE.
            const bool isQuoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
            shown = isQuoted ? value.substr(1, value.size() - 2) : std::string();
            if (shown.empty()) {
                shown = "NONE";
            }
        }
        // When a parameter is given twice, the later value replaces the earlier.
        shownValues[key] = shown;
    }
    return listingWithValues(shownValues);
}

// Puts together the masked output of a whole run: header, listing, the lines of the function, and
// the footer when `closing` is set. It is to be compared with what maskedLines makes of the real
// output.
std::vector<std::string> runOutput(const std::string& templatePath,
                                   const std::vector<std::pair<std::string, std::string>>& params,
                                   const std::vector<std::string>& functionLines, bool closing)
{
    std::vector<std::string> lines = runHeader(templatePath);
    for (const auto& line : listingFor(params)) {
        lines.push_back(line);
    }
    lines.insert(lines.end(), functionLines.begin(), functionLines.end());
    if (closing) {
        for (const auto& line : runFooter()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Turns the output of a run whose picture was converted into that of a run whose conversion
// failed. Lines up to the command stay, with the picture's name exchanged; after the command come
// the error and the footer, and the rest of `good` is dropped. With goodImage a.png and badImage
// b.xyz, "COMMAND: convert t.ppm a.png" becomes "COMMAND: convert t.ppm b.xyz".
std::vector<std::string> failedConversionLines(const std::vector<std::string>& good, const std::string& ppm,
                                               const std::string& goodImage, const std::string& badImage,
                                               const std::string& status)
{
    const std::string command = "COMMAND: convert " + ppm + " ";
    std::vector<std::string> lines;
    for (const auto& line : good) {
        // The prefix also covers the IMAGE_FILE_2 line of the listing. The ": " before the name
        // demands that it be the whole value and not just the end of a longer path.
        if (line.rfind("IMAGE_FILE", 0) == 0 && endsWith(line, ": " + goodImage)) {
            lines.push_back(line.substr(0, line.size() - goodImage.size()) + badImage);
        } else if (line == command + goodImage) {
            lines.push_back(command + badImage);
            lines.push_back("ERROR: unable to convert \"" + ppm + "\" into the picture \"" + badImage +
                            "\": " + status);
            const std::vector<std::string> footer = runFooter();
            lines.insert(lines.end(), footer.begin(), footer.end());
            return lines;
        } else {
            lines.push_back(line);
        }
    }
    // Reached when `good` has no such command, in which case the expected lines could not be built
    // and the test fails here.
    ADD_FAILURE() << "no line " << command << goodImage;
    return lines;
}

// ---- The fixed coverage image paths ----

void FixedImagesLock::SetUp()
{
    // An exclusive lock on one agreed file makes tests that share the fixed image paths take
    // turns, also across processes. Close-on-exec keeps a started program from holding the lock
    // after the test has let go of it.
    fd = ::open("/tmp/bldprep_tmp_images.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        // Blocks until the present holder is done.
        flock(fd, LOCK_EX);
    }
}

// Closing the descriptor releases the lock, so there is no separate unlock. With -1 stored, a
// second call does nothing.
void FixedImagesLock::TearDown()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Lists the names of temporary files left next to an output, for tests that a run cleaned up after
// itself. A folder that cannot be opened gives an empty list.
std::vector<std::string> scratchFilesBeside(const std::string& path)
{
    const std::filesystem::path p(path);
    // A bare file name has an empty parent path, which stands for the current directory.
    const std::filesystem::path folder = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    // For out/a.shp this is ".a.shp.", 7 characters long. The match wants ".tmp" after six more,
    // at position 13, so ".a.shp.Ab12Cd.tmp.shx" is found while a name shorter than 17 characters
    // is not.
    const std::string head = "." + p.filename().string() + ".";
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // ".NAME.XXXXXX.tmp" and the members named after it (".NAME.XXXXXX.tmp.shx").
        if (name.rfind(head, 0) == 0 && name.size() >= head.size() + 10 &&
            name.compare(head.size() + 6, 4, ".tmp") == 0) {
            names.push_back(name);
        }
    }
    // A directory is listed in no fixed order; sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- An environment variable for a while ----

ConverterCapture::ConverterCapture()
{
    // Looked up before PATH is changed below. Afterwards the search would find the script itself,
    // which would then start itself again without end.
    const std::string real = onPath("convert");
    // The script copies its first argument into `copies` under its base name, ignoring a failed
    // copy, and then becomes the real program with the same arguments. The caller thus sees the
    // real exit status and messages.
    writeFile(bin.file("convert"), "#!/bin/sh\ncp \"$1\" '" + copies.path() +
                                       "'/\"$(basename \"$1\")\" 2>/dev/null\nexec '" + real + "' \"$@\"\n");
    ::chmod(bin.file("convert").c_str(), 0755);
    // The script's directory goes first, so that a search for "convert" finds it before the real
    // program.
    path.emplace("PATH", bin.path() + ":" + std::string(std::getenv("PATH")));
}

// The copy is found by file name alone, so of two pictures with the same name in different folders
// the later one is returned. The result is empty when no copy was made.
std::string ConverterCapture::converted(const std::string& ppmPath) const
{
    const std::string copy = copies.file(std::filesystem::path(ppmPath).filename().string());
    return fileExists(copy) ? readFile(copy) : "";
}

// Forgets the copies so far, so that a later converted() tells of later runs only.
void ConverterCapture::clear()
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(copies.path(), ec)) {
        std::filesystem::remove(entry.path(), ec);
    }
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name(name)
{
    // Copied at once, because the setenv below may invalidate what getenv returned. `saved` stays
    // empty if the variable was not set, which the destructor tells apart from an empty value. The
    // name is kept as a pointer and must outlive the object, as a literal does.
    if (const char* old = std::getenv(name)) {
        saved = old;
    }
    setenv(name, value.c_str(), 1);
}

// Puts back the value found at construction. Two objects for the same variable must therefore end
// in the reverse order of their making, as nested scopes do.
ScopedEnv::~ScopedEnv()
{
    if (saved) {
        setenv(name, saved->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

// ---- A library without the shapefile driver ----

WithoutShapefileDriver::WithoutShapefileDriver() : skip("OGR_SKIP", "ESRI Shapefile") {}

// ---- Running a program with standard error on a given descriptor ----

RunResult runProgramWithStderr(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                               int stderrFd, const std::vector<int>& closeInChild,
                               const std::function<void()>& whileWaiting, int timeoutSec)
{
    TempDir capture;
    const std::string outPath = capture.file("stdout");

    // `argv` points into these strings, so they must not change once it is filled. Both are built
    // before the fork, which leaves the child nothing but system calls to make before the program
    // starts.
    std::vector<std::string> argvStore;
    argvStore.push_back(program);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // Empties the output buffers first, so the child does not start with a copy of the parent's
    // unwritten text.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0) {
            // _exit skips the exit handlers and buffers inherited from the test program. As in a
            // shell, 126 tells of a failed preparation and 127 of a program that could not be
            // started.
            _exit(126);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(stderrFd, 2);
        // Done after the dup2 calls, so the list may include `stderrFd` itself, as
        // runWithTerminalStderr's does; descriptor 2 remains open.
        for (int fd : closeInChild) {
            close(fd);
        }
        // The output file is already open by now, so a relative path to it still worked. A
        // relative program path, in contrast, is resolved from `cwd`.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }

    RunResult result;
    int status = 0;
    // The steady clock is not moved when the system time is set.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    for (;;) {
        // The loop has no sleep of its own: the callback has to take a little time, or the loop
        // would spin. It runs at least once, even if the child is already done.
        whileWaiting();
        if (waitpid(pid, &status, WNOHANG) == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The child is killed and then waited for without WNOHANG, so that it leaves no
            // zombie. The caller gets 128 + 9 = 137 as the status besides the recorded failure.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << program << " did not finish within " << timeoutSec << " s";
            break;
        }
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // The shell's convention: a segmentation fault, signal 11, becomes 139 and an abort,
        // signal 6, becomes 134. expectEveryAddressLimitEndsTheRun tests for these sums.
        result.status = 128 + WTERMSIG(status);
    }
    result.out = readFile(outPath);
    return result;
}

// ---- A pseudo-terminal for standard error ----

Pty::Pty(unsigned short columns)
{
    winsize ws{};
    ws.ws_col = columns;
    // Zero columns make the rows zero too, which is how a terminal of unknown size reports itself.
    ws.ws_row = columns == 0 ? 0 : 24;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
        throw std::runtime_error("openpty failed");
    }
    termios tio{};
    tcgetattr(slave, &tio);
    // Raw mode switches off output processing. Otherwise the terminal would turn each newline into
    // a carriage return and a newline, and the text read would differ from the text written.
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
}

Pty::~Pty()
{
    if (master >= 0) {
        close(master);
    }
    if (slave >= 0) {
        close(slave);
    }
}

// Collects what can be read until nothing arrives for `waitMs`, or the other side is closed, or
// reading fails. The wait starts anew after each read, so a steady writer keeps the call going.
std::string drain(int fd, int waitMs)
{
    std::string text;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A hang-up without data sets POLLHUP but not POLLIN and ends the loop here, before a read
        // that could give nothing.
        if (poll(&p, 1, waitMs) <= 0 || (p.revents & POLLIN) == 0) {
            return text;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            return text;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

RunResult runWithTerminalStderr(const std::string& program, const std::vector<std::string>& args,
                                const std::string& cwd)
{
    Pty pty(100);
    std::string err;
    // Keep reading, or a full terminal would stop the child.
    RunResult result = runProgramWithStderr(program, args, cwd, pty.slave, {pty.master, pty.slave},
                                            [&] { err += drain(pty.master, 10); });
    // The child may write between the last callback and the moment its end is noticed. The parent
    // still holds the slave side, so that text waits in the terminal and is fetched here.
    result.err = err + drain(pty.master, 10);
    return result;
}

// ---- Decoded pictures ----

Picture decodePicture(const std::string& path)
{
    // Returned as it is when the file cannot be opened or read, so a failure shows as a picture
    // without size or pixels.
    Picture picture;
    GDALAllRegister();
    // Keeps GDAL's messages about an unreadable file out of the test output.
    CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
    if (!ds) {
        return picture;
    }
    const int w = ds->GetRasterXSize();
    const int h = ds->GetRasterYSize();
    const int n = ds->GetRasterCount();
    const size_t area = static_cast<size_t>(w) * static_cast<size_t>(h);
    // The bands lie one after the other, so band b starts at area * b, counting from 0.
    std::vector<unsigned char> pixels(area * static_cast<size_t>(n));
    for (int b = 0; b < n; ++b) {
        if (ds->GetRasterBand(b + 1)->RasterIO(GF_Read, 0, 0, w, h, pixels.data() + area * static_cast<size_t>(b), w, h,
                                               GDT_Byte, 0, 0, nullptr) != CE_None) {
            return picture;
        }
    }
    // A palette picture holds indices; its colours are what two pictures must share.
    if (const GDALColorTable* table = ds->GetRasterBand(1)->GetColorTable()) {  // owned by the band
        // Red, green and blue as three planes, in the same layout as bands read directly; a
        // palette picture and a true-colour one of the same colours thus have equal pixels. In a 2
        // x 2 picture, pixel 1 has its green at 4 + 1 = 5. An index without an entry becomes
        // black.
        std::vector<unsigned char> rgb(area * 3);
        for (size_t i = 0; i < area; ++i) {
            const GDALColorEntry* c = table->GetColorEntry(pixels[i]);
            rgb[i] = static_cast<unsigned char>(c != nullptr ? c->c1 : 0);
            rgb[area + i] = static_cast<unsigned char>(c != nullptr ? c->c2 : 0);
            rgb[2 * area + i] = static_cast<unsigned char>(c != nullptr ? c->c3 : 0);
        }
        pixels.swap(rgb);
    }
    picture.width = w;
    picture.height = h;
    // Counted from the data, as the palette branch has made three bands out of one. The max avoids
    // a division by zero.
    picture.bands = static_cast<int>(pixels.size() / std::max<size_t>(area, 1));
    picture.pixels = std::move(pixels);
    return picture;
}

// ---- Runs side by side ----

std::vector<RunResult> runAtOnce(const std::string& program, const std::vector<std::vector<std::string>>& argsList,
                                 int timeoutSec)
{
    // Starts all the programs before waiting for the first, so that they run side by side. Each
    // gets output files numbered by its position in `argsList`, and the results come back in that
    // order.
    TempDir capture;
    std::vector<pid_t> pids;
    std::fflush(nullptr);
    for (size_t i = 0; i < argsList.size(); ++i) {
        std::vector<std::string> argvStore = {program};
        argvStore.insert(argvStore.end(), argsList[i].begin(), argsList[i].end());
        std::vector<char*> argv;
        for (auto& a : argvStore) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const std::string out = capture.file("out" + std::to_string(i));
        const std::string err = capture.file("err" + std::to_string(i));
        const pid_t pid = fork();
        if (pid < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || o < 0 || e < 0) {
                _exit(126);
            }
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        pids.push_back(pid);
    }
    std::vector<RunResult> results(pids.size());
    // One deadline for all of them together: once it has passed, any run still going when its turn
    // comes is killed right away.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        // Waiting goes in starting order. A later run that ends sooner keeps its status until its
        // turn, so the order does not matter to the result.
        while (waitpid(pids[i], &status, WNOHANG) != pids[i]) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pids[i], SIGKILL);
                waitpid(pids[i], &status, 0);
                ADD_FAILURE() << program << " did not finish within " << timeoutSec << " s";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        results[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        results[i].out = readFile(capture.file("out" + std::to_string(i)));
        results[i].err = readFile(capture.file("err" + std::to_string(i)));
    }
    return results;
}

// GoogleTest finds this function when it prints a Picture in a failure message, and shows the size
// and a digest in place of all the bytes.
void PrintTo(const Picture& picture, std::ostream* os)
{
    unsigned long long sum = 0;
    for (unsigned char p : picture.pixels) {
        // The digest depends on the order of the bytes: 1, 2 gives 1 * 31 + 2 = 33, while 2, 1
        // gives 63. Unsigned arithmetic wraps around on overflow, which does no harm here.
        sum = sum * 31 + p;
    }
    *os << picture.width << " x " << picture.height << " x " << picture.bands << " pixels, digest " << sum;
}

// ---- Looking up programs ----

std::string onPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH means the current directory. The first match wins, as in a shell.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// ---- Raster function runs ----

FunctionRun runFunction(const TempDir& dir, const std::string& function,
                        const std::vector<std::pair<std::string, std::string>>& params)
{
    // The function's name goes in first, ahead of the caller's parameters. The template is always
    // run.templ in `dir`, so a second call with the same directory overwrites it.
    std::vector<std::pair<std::string, std::string>> all = {{"FUNCTION", quoted(function)}};
    all.insert(all.end(), params.begin(), params.end());
    FunctionRun run;
    run.templ = writeTemplate(dir.file("run.templ"), all);
    const RunResult result = runBldprep({"-templ", run.templ});
    // A run that reaches its end is expected to exit with 1 here, not 0. The check is nonfatal, so
    // the caller still gets the lines to examine.
    EXPECT_EQ(result.status, 1);
    run.lines = maskedLines(result.out);
    run.err = result.err;
    return run;
}

// The two footer lines come last, so the message is third from the end: of 10 lines, the one at
// index 7. This holds only for output that has its footer.
std::string lastMessage(const std::vector<std::string>& lines)
{
    return lines.size() >= 3 ? lines[lines.size() - 3] : "";
}

std::string lineBeforeMessage(const std::vector<std::string>& lines)
{
    return lines.size() >= 4 ? lines[lines.size() - 4] : "";
}

// The `count` lines from the first that starts with `head`. The result is empty when there are
// fewer, which includes no match at all, as the distance to the end is then 0.
std::vector<std::string> linesFrom(const std::vector<std::string>& lines, const std::string& head, size_t count)
{
    const auto first =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
    if (static_cast<size_t>(lines.end() - first) < count) {
        return {};
    }
    return std::vector<std::string>(first, first + static_cast<long>(count));
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& head)
{
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& l) { return l.rfind(head, 0) == 0; });
    return found;
}

std::string projectionOf(const std::string& path)
{
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
    // The text belongs to the dataset and is copied into the returned string before `ds` closes. A
    // file that cannot be opened gives the same empty string as one without a projection.
    return ds ? ds->GetProjectionRef() : "";
}

// The VRT refers to the raster and holds no pixels of its own, so `raster` must stay where it is
// for as long as `vrt` is used.
bool writeVrtOver(const std::string& raster, const std::string& vrt)
{
    GDALDatasetUniquePtr base(GDALDataset::Open(raster.c_str(), GDAL_OF_RASTER));
    GDALDriver* vrtDriver = GetGDALDriverManager()->GetDriverByName("VRT");  // owned by the driver manager
    if (!base || vrtDriver == nullptr) {
        return false;
    }
    // Closed here, before `base`, whose dataset its sources still use.
    GDALDatasetUniquePtr copy(vrtDriver->CreateCopy(vrt.c_str(), base.get(), FALSE, nullptr, nullptr, nullptr));
    return copy != nullptr;
}

// Gives the result of a query as text, with a null value as "NULL". Errors are recorded as test
// failures and the rows read so far are returned. The file is opened read-only, so a query cannot
// change it.
std::vector<std::vector<std::string>> sqliteRows(const std::string& path, const std::string& sql)
{
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
        // SQLite usually hands out a handle even when opening fails, and it has to be closed. The
        // message is read before, since it belongs to the handle.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            // The pointer holds only until the next step, so the text is copied into the row at
            // once.
            const unsigned char* text = sqlite3_column_text(statement, i);
            row.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
        }
        rows.push_back(row);
    }
    // The loop also ends on an error midway, such as a damaged page; SQLITE_DONE alone means that
    // all rows were read.
    if (rc != SQLITE_DONE) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// Checks the spatial index in two ways: SQLite's own check of its structure, then the layer's
// filtered results over many windows against a plain search through all geometries.
void expectSoundGeoPackageIndex(const std::string& path)
{
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(ds) << path;
    ASSERT_EQ(ds->GetLayerCount(), 1);
    OGRLayer* layer = ds->GetLayer(0);
    // GeoPackage names the index table after the layer's table and its geometry column.
    const std::string rtree = std::string("rtree_") + layer->GetName() + "_" + layer->GetGeometryColumn();
    EXPECT_EQ(sqliteRows(path, "SELECT rtreecheck(" + Sqlite::literal(rtree) + ")"),
              (std::vector<std::vector<std::string>>{{"ok"}}));
    EXPECT_TRUE(layer->TestCapability(OLCFastSpatialFilter));

    struct Stored {
        GIntBig fid;
        std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter> geometry;
        OGREnvelope envelope;
    };
    std::vector<Stored> features;
    OGREnvelope extent;
    for (auto& feature : *layer) {
        OGRGeometry* geometry = feature->GetGeometryRef();
        // Features without points have no box to index and should be found by no window.
        if (geometry == nullptr || geometry->IsEmpty()) {
            continue;
        }
        // The geometry is taken out of the feature, because the feature ends with its round of the
        // loop.
        Stored stored{feature->GetFID(),
                      std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter>(feature->StealGeometry()),
                      OGREnvelope()};
        stored.geometry->getEnvelope(&stored.envelope);
        extent.Merge(stored.envelope);
        features.push_back(std::move(stored));
    }
    // Each window exactly on a feature's envelope, one touching it from the east, one over the
    // gap to its neighbour in the layer's order; the whole extent; nothing.
    std::vector<OGREnvelope> windows;
    // Limits the windows of a large layer: 1000 features give a step of 25 and thus 40 samples,
    // while below 80 features every one is used.
    const std::size_t step = std::max<std::size_t>(1, features.size() / 40);
    for (std::size_t i = 0; i < features.size(); i += step) {
        const OGREnvelope& e = features[i].envelope;
        windows.push_back(e);
        OGREnvelope east = e;
        // A box from x = 10 to 12 gives a window from 12 to 15, which shares just the edge at 12.
        // The added 1.0 gives width to the window of a box that has none.
        east.MinX = e.MaxX;
        east.MaxX = e.MaxX + (e.MaxX - e.MinX) + 1.0;
        windows.push_back(east);
        if (i + 1 < features.size()) {
            OGREnvelope between = e;
            between.Merge(features[i + 1].envelope);
            windows.push_back(between);
        }
    }
    if (!features.empty()) {
        windows.push_back(extent);
        OGREnvelope outside = extent;
        // Starts one unit east of the whole extent, so the expected result is empty.
        outside.MinX = extent.MaxX + 1.0;
        outside.MaxX = extent.MaxX + 2.0;
        windows.push_back(outside);
    }
    int wrong = 0;
    for (const OGREnvelope& w : windows) {
        OGRPolygon window;
        auto* ring = new OGRLinearRing();  // owned by the polygon
        ring->addPoint(w.MinX, w.MinY);
        ring->addPoint(w.MinX, w.MaxY);
        ring->addPoint(w.MaxX, w.MaxY);
        ring->addPoint(w.MaxX, w.MinY);
        ring->addPoint(w.MinX, w.MinY);
        window.addRingDirectly(ring);
        std::set<GIntBig> expected;
        for (const Stored& f : features) {
            // The cheap box test comes first and spares the exact test for most pairs. The exact
            // test is needed as well, because a box can touch the window where its geometry does
            // not.
            if (f.envelope.Intersects(w) && f.geometry->Intersects(&window)) {
                expected.insert(f.fid);
            }
        }
        layer->SetSpatialFilterRect(w.MinX, w.MinY, w.MaxX, w.MaxY);
        std::set<GIntBig> filtered;
        for (auto& feature : *layer) {
            filtered.insert(feature->GetFID());
        }
        if (filtered != expected) {
            ++wrong;
            ADD_FAILURE() << "window " << w.MinX << " " << w.MinY << " " << w.MaxX << " " << w.MaxY << ": "
                          << filtered.size() << " features filtered, " << expected.size() << " expected";
        }
        // Stops at the sixth wrong window, as a broken index would otherwise flood the report.
        if (wrong > 5) {
            break;
        }
    }
    layer->SetSpatialFilter(nullptr);
}

namespace {

// The rows of an R-tree of the boxes of every feature with a geometry of the GeoPackage's layer,
// built by SQLite from GDAL's envelopes, as the text sqliteRows gives.
std::vector<std::vector<std::string>> rtreeOfEnvelopes(const std::string& path, const std::string& scratch)
{
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    if (!ds || ds->GetLayerCount() != 1) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(scratch.c_str(), &db), SQLITE_OK);
    // An R-tree stores 32-bit coordinates, rounded so that the box does not shrink. Letting SQLite
    // build the reference applies the same rounding, so the rows can be compared as text. The
    // transaction opened here spares a commit per row.
    EXPECT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE r USING rtree(id, minx, maxx, miny, maxy); BEGIN", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "INSERT INTO r VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr), SQLITE_OK);
    for (auto& feature : *ds->GetLayer(0)) {
        const OGRGeometry* geometry = feature->GetGeometryRef();
        if (geometry == nullptr || geometry->IsEmpty()) {
            continue;
        }
        OGREnvelope e;
        geometry->getEnvelope(&e);
        sqlite3_bind_int64(insert, 1, feature->GetFID());
        sqlite3_bind_double(insert, 2, e.MinX);
        sqlite3_bind_double(insert, 3, e.MaxX);
        sqlite3_bind_double(insert, 4, e.MinY);
        sqlite3_bind_double(insert, 5, e.MaxY);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        // Makes the statement ready to run again; all five values are bound anew in the next
        // round.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // Read through sqliteRows after the commit, so that both sides of the comparison are formatted
    // alike.
    return sqliteRows(scratch, "SELECT * FROM r ORDER BY id");
}

}  // namespace

// Checks that GDAL can go on editing the file. Its index tables, triggers and registration must
// equal those of a GeoPackage GDAL itself creates under the same names; then a copy is edited
// through GDAL, and index and feature count must follow.
void expectGeoPackageIndexKeptByGdal(const std::string& path)
{
    GDALAllRegister();
    std::string table;
    std::string geometryColumn;
    std::string fidColumn;
    {
        GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
        ASSERT_TRUE(ds) << path;
        ASSERT_EQ(ds->GetLayerCount(), 1);
        OGRLayer* layer = ds->GetLayer(0);
        table = layer->GetName();
        geometryColumn = layer->GetGeometryColumn();
        fidColumn = layer->GetFIDColumn();
    }
    TempDir dir;
    const std::string reference = dir.file("reference.gpkg");
    {
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
        ASSERT_NE(driver, nullptr);
        GDALDatasetUniquePtr ds(driver->Create(reference.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        ASSERT_TRUE(ds);
        // These strings must outlive the CreateLayer call, since `options` holds pointers into
        // them. Table, geometry and id column names are taken over because they appear in the
        // trigger texts compared below.
        const std::string geometryOption = "GEOMETRY_NAME=" + geometryColumn;
        const std::string fidOption = "FID=" + fidColumn;
        const char* const options[] = {"SPATIAL_INDEX=YES", geometryOption.c_str(), fidOption.c_str(), nullptr};
        OGRLayer* layer = ds->CreateLayer(table.c_str(), nullptr, wkbPolygon, const_cast<char**>(options));
        ASSERT_NE(layer, nullptr);
        GdalHelpers::FeaturePtr feature(OGRFeature::CreateFeature(layer->GetLayerDefn()));
        feature->SetGeometryDirectly(squarePolygon(1.0, 2.0, 3.0));
        ASSERT_EQ(layer->CreateFeature(feature.get()), OGRERR_NONE);
    }
    for (const std::string query : {
             "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE type = 'trigger' OR name LIKE 'rtree%' "
             "ORDER BY type, name",
             "SELECT table_name, column_name, extension_name, definition, scope FROM gpkg_extensions "
             "ORDER BY table_name, column_name, extension_name",
             "PRAGMA application_id",
             "PRAGMA user_version",
         }) {
        SCOPED_TRACE(query);
        EXPECT_EQ(sqliteRows(path, query), sqliteRows(reference, query));
    }

    // The edits go to a copy, which leaves the file under test unchanged.
    const std::string edited = dir.file("edited.gpkg");
    std::filesystem::copy_file(path, edited);
    {
        GDALDatasetUniquePtr ds(GDALDataset::FromHandle(
            GDALOpenEx(edited.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr, nullptr, nullptr)));
        ASSERT_TRUE(ds);
        OGRLayer* layer = ds->GetLayer(0);
        // Added first, so that a layer of few features has five to change: its own come first.
        for (int k = 0; k < 6; ++k) {
            // Five squares and, last, a feature without geometry, which must get no index entry.
            // The squares are 7 wide and 10 apart, so they do not overlap.
            GdalHelpers::FeaturePtr added(OGRFeature::CreateFeature(layer->GetLayerDefn()));
            if (k < 5) {
                added->SetGeometryDirectly(squarePolygon(-1000.5 - 10.0 * k, -2000.25, 7.0));
            }
            ASSERT_EQ(layer->CreateFeature(added.get()), OGRERR_NONE);
        }
        // The ids are gathered before anything is changed, so the layer is not edited while it is
        // being read. `highest` covers all features, also those without a geometry.
        std::vector<GIntBig> fids;
        GIntBig highest = 0;
        for (auto& feature : *layer) {
            if (feature->GetGeometryRef() != nullptr && !feature->GetGeometryRef()->IsEmpty() && fids.size() < 5) {
                fids.push_back(feature->GetFID());
            }
            highest = std::max(highest, feature->GetFID());
        }
        ASSERT_EQ(fids.size(), 5u);
        // The three changes take an index entry to another place, to no geometry and to an empty
        // one. With the deletion and the new id below, an index of n entries has n + 5 - 2 - 1 = n
        // + 2 in the end.
        for (int k = 0; k < 3; ++k) {
            GdalHelpers::FeaturePtr feature(layer->GetFeature(fids[static_cast<std::size_t>(k)]));
            ASSERT_TRUE(feature);
            if (k == 0) {
                feature->SetGeometryDirectly(squarePolygon(3000.125, 4000.5, 2.0));  // moved
            } else if (k == 1) {
                feature->SetGeometryDirectly(nullptr);
            } else {
                feature->SetGeometryDirectly(new OGRPolygon());  // empty
            }
            ASSERT_EQ(layer->SetFeature(feature.get()), OGRERR_NONE);
        }
        ASSERT_EQ(layer->DeleteFeature(fids[3]), OGRERR_NONE);
        // The highest id plus 100 is free, so the update meets no other row. The index entry has
        // to move to the new id along with the feature.
        const std::string renumber = "UPDATE " + Sqlite::quotedName(table) + " SET " + Sqlite::quotedName(fidColumn) +
                                     " = " + std::to_string(highest + 100) + " WHERE " + Sqlite::quotedName(fidColumn) +
                                     " = " + std::to_string(fids[4]);
        // ExecuteSQL returns null for an update that succeeds as well, so failure shows only in
        // GDAL's error state, which is cleared first.
        CPLErrorReset();
        ds->ExecuteSQL(renumber.c_str(), nullptr, nullptr);
        EXPECT_EQ(CPLGetLastErrorType(), CE_None) << renumber << ": " << CPLGetLastErrorMsg();
    }
    // The edited copy was closed at the end of the block above, so SQLite now reads what GDAL has
    // finished writing.
    const std::string rtree = Sqlite::quotedName("rtree_" + table + "_" + geometryColumn);
    EXPECT_EQ(sqliteRows(edited, "SELECT rtreecheck(" + Sqlite::literal("rtree_" + table + "_" + geometryColumn) + ")"),
              (std::vector<std::vector<std::string>>{{"ok"}}));
    EXPECT_EQ(sqliteRows(edited, "SELECT * FROM " + rtree + " ORDER BY id"),
              rtreeOfEnvelopes(edited, dir.file("envelopes.sqlite")));
    // The stored count has to follow the six additions and the deletion. Names are compared in
    // lower case because SQLite takes table names without regard to case.
    EXPECT_EQ(sqliteRows(edited, "SELECT feature_count FROM gpkg_ogr_contents WHERE lower(table_name) = lower(" +
                                     Sqlite::literal(table) + ")"),
              sqliteRows(edited, "SELECT count(*) FROM " + Sqlite::quotedName(table)));
}

void expectOutputLayer(const std::string& path, const std::string& driver, const std::string& layerName,
                       const std::string& field, int epsg)
{
    GDALAllRegister();
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(ds) << path;
    EXPECT_STREQ(ds->GetDriver()->GetDescription(), driver.c_str());
    ASSERT_EQ(ds->GetLayerCount(), 1);
    OGRLayer* layer = ds->GetLayer(0);
    EXPECT_STREQ(layer->GetName(), layerName.c_str());
    EXPECT_EQ(layer->GetGeomType(), wkbPolygon);
    OGRFeatureDefn* defn = layer->GetLayerDefn();
    // A fatal check, since the definition of field 0 is used next. It ends this function but not
    // the calling test.
    ASSERT_EQ(defn->GetFieldCount(), 1);
    EXPECT_STREQ(defn->GetFieldDefn(0)->GetNameRef(), field.c_str());
    EXPECT_EQ(defn->GetFieldDefn(0)->GetType(), OFTReal);
    EXPECT_TRUE(isEpsg(layer->GetSpatialRef(), epsg));
    const bool geoPackage = driver == "GPKG";
    // Compared both ways: a GeoPackage must have a spatial index, and an output of another driver
    // must report none.
    EXPECT_EQ(layer->TestCapability(OLCFastSpatialFilter) != 0, geoPackage);
    // Closed before the index check opens the same file again.
    ds.reset();
    if (geoPackage) {
        expectSoundGeoPackageIndex(path);
    }
}

// Runs `body` with the calling thread confined to at most `cpus` processors and then restores the
// old set. Threads and processes started from `body` inherit the limit.
void withCpus(int cpus, const std::function<void()>& body)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    // Picks the first ones out of those already allowed, so if fewer than `cpus` are allowed, all
    // of them are taken. With `cpus` at 0 the set is empty, the system call refuses it, and `body`
    // does not run.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(chosen), &chosen), 0);
    body();
    EXPECT_EQ(sched_setaffinity(0, sizeof(allowed), &allowed), 0);
}

// One line per feature with its id, geometry bytes and field values in hexadecimal, so that two
// layers compare equal only bit for bit. As text, rounded numbers could hide a difference.
std::vector<std::string> featureBits(const std::string& path)
{
    std::vector<std::string> lines;
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    if (!ds || ds->GetLayerCount() != 1) {
        ADD_FAILURE() << "cannot read " << path;
        return lines;
    }
    OGRLayer* layer = ds->GetLayer(0);  // owned by ds
    std::vector<unsigned char> wkb;
    for (auto& feature : *layer) {
        std::ostringstream line;
        line << feature->GetFID() << ' ';
        if (const OGRGeometry* geometry = feature->GetGeometryRef()) {
            wkb.resize(geometry->WkbSize());
            // Little-endian whatever the machine, so the text does not depend on where the test
            // runs.
            geometry->exportToWkb(wkbNDR, wkb.data(), wkbVariantIso);
            static const char digits[] = "0123456789abcdef";
            // The high half of the byte comes first: 0xa7 gives digit 10, "a", and then digit 7.
            for (const unsigned char byte : wkb) {
                line << digits[byte >> 4] << digits[byte & 15];
            }
        }
        for (int i = 0; i < feature->GetFieldCount(); ++i) {
            const double value = feature->GetFieldAsDouble(i);
            std::uint64_t bits = 0;
            // Copying the bytes keeps what a comparison of doubles would lose: 0.0 is written as
            // 0, and -0.0 as 8000000000000000.
            std::memcpy(&bits, &value, sizeof bits);
            line << ' ' << std::hex << bits << std::dec;
        }
        lines.push_back(line.str());
    }
    return lines;
}

// Gathers what a run printed and wrote in a form that does not depend on the output's name, so
// that runs into different files can be compared by expectSameOutput.
WrittenOutput writtenOutput(const RunResult& run, const std::string& output)
{
    WrittenOutput written;
    written.lines = maskedLines(run.out);
    for (std::string& line : written.lines) {
        // Replaces the first occurrence on a line; a second one on the same line would stay.
        const auto at = line.find(output);
        if (at != std::string::npos) {
            line.replace(at, output.size(), "OUTPUT");
        }
    }
    written.features = featureBits(output);
    const size_t dot = output.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : output.substr(dot + 1);
    // A GeoPackage records the time of its last change, so its bytes differ between runs and its
    // features alone are compared.
    if (extension != "gpkg") {
        written.files = readFile(output);
    }
    // The shapefile's index and table are appended to the main file's bytes, the table without its
    // date.
    if (extension == "shp") {
        const std::string stem = output.substr(0, dot);
        written.files += readFile(stem + ".shx") + tableBytesWithoutDate(stem + ".dbf");
    }
    return written;
}

void expectSameOutput(const WrittenOutput& expected, const WrittenOutput& actual)
{
    expectSameLines(expected.lines, actual.lines);
    // Compared inside EXPECT_TRUE, so a failure does not print whole files and layers.
    EXPECT_TRUE(actual.features == expected.features);
    EXPECT_TRUE(actual.files == expected.files);
}

// Overwrites `pages` blocks from the middle of the file with 0xff and leaves its size as it was.
// With 100000 bytes the start is 50000 rounded down to a multiple of 4096, which is 49152.
void spoilMiddlePages(const std::string& path, size_t pages)
{
    std::string bytes = readFile(path);
    const size_t page = 4096;
    const size_t at = bytes.size() / 2 / page * page;
    ASSERT_LE(at + pages * page, bytes.size()) << path << " is too small to spoil";
    bytes.replace(at, pages * page, std::string(pages * page, '\xff'));
    writeFile(path, bytes);
}

std::vector<std::string> straceOptions(const std::string& trace)
{
    // -y prints the path behind each descriptor, -qq leaves out strace's own notices, and -o sends
    // the trace to a file, away from the program's standard error.
    std::vector<std::string> args = {"-y", "-qq", "-o", trace};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
        // The leak check of AddressSanitizer does not work in a traced process, so it is turned
        // off for that process alone. It is put last, because a later option overrides an earlier
        // one.
        args.insert(args.end(), {"-E", std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0"});
    }
    return args;
}

// GCC defines a macro for this, while Clang answers through __has_feature. That test is nested
// because a compiler without __has_feature could not parse it within the same condition.
bool underAddressSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Runs the program under rising limits on its address space. Whatever the limit, a run that gets
// started must either complete or say in its output why it ended. `crashTaken` accepts a reported
// segmentation fault as well.
void expectEveryAddressLimitEndsTheRun(const std::string& templatePath, const std::string& completedHead,
                                       bool crashTaken)
{
    // From below what the dynamic loader needs to far above what the run needs; the steps
    // are finer where threads, buffers and the block cache stop fitting.
    std::vector<long> limitsMb;
    // 24 limits from 120 to 580, followed by 4096, where the run is expected to complete.
    for (long mb = 120; mb < 600; mb += 20) {
        limitsMb.push_back(mb);
    }
    limitsMb.push_back(4096);
    bool completedWithMostRoom = false;
    for (const long mb : limitsMb) {
        SCOPED_TRACE("ulimit -v " + std::to_string(mb * 1024));
        // ulimit -v counts in units of 1024 bytes, so 120 becomes 122880. The shell limits itself,
        // and exec replaces it with the program, whose status is then seen directly. The two paths
        // are passed as $0 and $1, so no character in them is read as shell syntax.
        const RunResult run =
            runProgram("/bin/sh",
                       {"-c", "ulimit -v " + std::to_string(mb * 1024) + " && exec \"$0\" -templ \"$1\"", bldprepExe(),
                        templatePath},
                       "", 60);
        if (run.status == 127 && run.err.find("error while loading shared libraries") != std::string::npos) {
            continue;  // too little room to load the program at all: nothing of it ran
        }
        const std::vector<std::string> lines = maskedLines(run.out);
        if (run.status == 128 + SIGABRT) {
            // Memory ran out inside the library, which aborts (its allocator's fatal error, or
            // its emergency message where it cannot even report) or throws where no handler can
            // be reached: the run says so as it aborts.
            const bool said = !lines.empty() && (lines.back() == "ERROR: out of memory" ||
                                                 lines.back() == "ERROR: the run crashed (aborted)");
            EXPECT_TRUE(said) << run.out << run.err;
            continue;
        }
        if (crashTaken && run.status == 128 + SIGSEGV) {
            // The library may crash where an allocation fails inside it (seen in PROJ's database
            // under GDAL 3.10): the run says so as it ends.
            EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR: the run crashed (segmentation fault)"), lines.end())
                << run.out << run.err;
            continue;
        }
        // Neither aborted nor accepted as a crash, so the run must have ended in the regular way,
        // with its footer and a last message.
        EXPECT_EQ(run.status, 1) << run.err;
        ASSERT_TRUE(std::find(lines.begin(), lines.end(), "<TIME> : Completed ANALYSIS.") != lines.end())
            << run.out << run.err;
        const std::string message = lastMessage(lines);
        const bool completed = message.rfind(completedHead, 0) == 0;
        EXPECT_TRUE(completed || message.rfind("ERROR", 0) == 0) << message;
        // Overwritten in each round that gets here. The limits rise, so in the end it tells of the
        // one with the most room.
        completedWithMostRoom = completed;
    }
    EXPECT_TRUE(completedWithMostRoom);
}

// Turns the test settings into the rule that the tool's code takes, so that both it and the
// reference work from the same values.
RepairRule ruleOf(const RepairSettings& settings)
{
    RepairRule rule;
    rule.hasNodata = settings.sourceNodata.has_value();
    // The 0.0f only fills the field; `hasNodata` says whether there is a value to compare with.
    rule.nodata = rule.hasNodata ? toFloat(*settings.sourceNodata) : 0.0f;
    rule.clampMin = settings.clampMin;
    rule.clampMax = settings.clampMax;
    rule.minMag = settings.minMag;
    rule.nodataVal = settings.nodataVal;
    return rule;
}

long long classCount(const RepairCounts& counts, PixelClass k)
{
    // The order must be that of PixelClass, which serves as the index: CLASS_ABOVE_MAX is 2 and
    // picks `aboveMax`.
    const long long byClass[] = {counts.nodata, counts.belowMin, counts.aboveMax, counts.smallMag, counts.valid};
    return byClass[k];
}

}  // namespace testsupport
