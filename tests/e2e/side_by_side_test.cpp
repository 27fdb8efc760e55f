// End-to-end runs side by side: four runs of each drawing function, each on data of its own,
// through the fixed scratch images (/tmp/image.ppm, /tmp/image_1.ppm, /tmp/image_2.ppm) and
// through one scratch image of the test's own, all sixteen at once, round after round, against
// the same runs alone: the same output, the same pictures pixel for pixel. Other users' runs
// may write the fixed paths at the same time without the tests' lock, so there only what the
// tool guarantees with them present is checked (each run's own pictures, a whole PPM file at
// the path); the test's own path, which nobody else writes, must afterwards hold the PPM file
// of one of its runs and no private file.
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using testsupport::decodePicture;
using testsupport::expectSameLines;
using testsupport::maskedLines;
using testsupport::Picture;
using testsupport::quoted;
using testsupport::readFile;
using testsupport::scratchFilesBeside;
using testsupport::TempDir;

namespace {

// Every run here writes the fixed image paths: hold the machine-wide lock on them.
::testing::Environment* const fixedImagesLock = ::testing::AddGlobalTestEnvironment(new testsupport::FixedImagesLock);

const std::vector<std::string> kFixedImages = {"/tmp/image.ppm", "/tmp/image_1.ppm", "/tmp/image_2.ppm"};

// Whether `text` is a whole plain PPM file: its header and as many values as it announces.
bool isWholePpm(const std::string& text)
{
    std::istringstream in(text);
    std::string magic;
    long columns = 0, rows = 0, maxValue = 0;
    if (!(in >> magic >> columns >> rows >> maxValue) || magic != "P3" || columns <= 0 || rows <= 0) {
        return false;
    }
    long values = 0;
    for (long v; in >> v; ++values) {
        if (v < 0 || v > maxValue) {
            return false;
        }
    }
    return in.eof() && values == 3 * columns * rows;
}

using Params = std::vector<std::pair<std::string, std::string>>;

struct TemplateRun {
    std::string function;
    std::string templ;
    std::vector<std::string> pictures;
    bool drawsShared = false;  // through the test's own PPM path, not the fixed ones
};

// A raster of `bands` bands whose nodata pixels make a pattern of its own for `variant`.
void writeRaster(const std::string& path, int bands, int variant)
{
    testsupport::RasterFixture fixture;
    fixture.width = 40;
    fixture.height = 30;
    fixture.nodata = {-9999.0};
    for (int b = 0; b < bands; ++b) {
        std::vector<double> pixels(1200, 25.0);
        for (int i = 0; i < 1200; ++i) {
            // Blocks larger than an image cell, so that the pictures differ.
            if ((i / 40 / 3 + (i % 40) / (variant + 2) + b) % 3 == 0) {
                pixels[static_cast<size_t>(i)] = -9999.0;
            }
        }
        fixture.bands.push_back(pixels);
    }
    testsupport::writeGeoTiff(path, fixture);
}

// A footprint layer of squares placed after `variant`.
void writeLayer(const std::string& path, int variant)
{
    testsupport::VectorFixture fixture;
    fixture.driver = "GPKG";
    fixture.geometryType = 0;  // any type
    for (int k = 0; k <= variant + 1; ++k) {
        const double x = 37.0 * k * (variant + 1);
        const double y = 23.0 * k + 11.0 * variant;
        fixture.features.push_back({testsupport::squareWkt(x, y, 15.0), 3.0 + k});
    }
    testsupport::writeVector(path, fixture);
}

// Four runs of each drawing function in `dir`: TMP_IMAGE_FILE left empty in the first two
// (the fixed paths), set to the test's own `sharedPpm` in the other two (mbRasterCvg, which
// has no such parameter, always draws through its fixed paths).
std::vector<TemplateRun> writeRuns(const TempDir& dir, const std::string& sharedPpm)
{
    std::vector<TemplateRun> runs;
    for (int v = 0; v < 4; ++v) {
        const bool own = v >= 2;
        const std::string n = std::to_string(v);
        const std::string one = dir.file("one" + n + ".tif");
        const std::string two = dir.file("two" + n + ".tif");
        const std::string layer = dir.file("layer" + n + ".gpkg");
        writeRaster(one, 1, v);
        writeRaster(two, 2, v);
        writeLayer(layer, v);
        const auto add = [&](const std::string& name, Params params, std::vector<std::string> pictures) {
            params.push_back({"SEED", "1"});
            const bool shared = own && name != "mbRasterCvg";
            if (shared) {
                params.push_back({"TMP_IMAGE_FILE", quoted(sharedPpm)});
            }
            runs.push_back({name, testsupport::writeTemplate(dir.file(name + n + ".templ"), params), pictures, shared});
        };
        add("fixRaster",
            {{"FUNCTION", quoted("fixRaster")},
             {"SRC_FILE_RASTER", quoted(one)},
             {"OUTPUT_FILE", quoted(dir.file("fixed" + n + ".tif"))},
             {"IMAGE_FILE", quoted(dir.file("fixRaster" + n + ".png"))},
             {"IMAGE_LON_LAT_RES", "0.002"}},
            {dir.file("fixRaster" + n + ".png")});
        add("mbRasterCvg",
            {{"FUNCTION", quoted("mbRasterCvg")},
             {"SRC_FILE_RASTER", quoted(two)},
             {"IMAGE_FILE", quoted(dir.file("band1_" + n + ".png"))},
             {"IMAGE_FILE_2", quoted(dir.file("band2_" + n + ".png"))},
             {"IMAGE_LON_LAT_RES", "0.002"}},
            {dir.file("band1_" + n + ".png"), dir.file("band2_" + n + ".png")});
        add("fixVector",
            {{"FUNCTION", quoted("fixVector")},
             {"SRC_FILE_VECTOR", quoted(layer)},
             {"SRC_HEIGHT_FIELD_NAME", quoted("HEIGHT")},
             {"OUTPUT_HEIGHT_FIELD_NAME", quoted("HGT")},
             {"OUTPUT_FILE", quoted(dir.file("fixed" + n + ".shp"))},
             {"OUTPUT_LAYER", quoted("b")},
             {"IMAGE_FILE", quoted(dir.file("fixVector" + n + ".png"))},
             {"IMAGE_LON_LAT_RES", "5"}},
            {dir.file("fixVector" + n + ".png")});
        add("vectorCvg",
            {{"FUNCTION", quoted("vectorCvg")},
             {"SRC_FILE_VECTOR", quoted(layer)},
             {"IMAGE_FILE", quoted(dir.file("vectorCvg" + n + ".png"))},
             {"IMAGE_LON_LAT_RES", "4"}},
            {dir.file("vectorCvg" + n + ".png")});
    }
    return runs;
}

}  // namespace

TEST(SideBySide, EveryDrawingFunctionDrawsWhatItDrawsAlone)
{
    TempDir dir;
    const std::string sharedPpm = dir.file("shared.ppm");
    const std::vector<TemplateRun> runs = writeRuns(dir, sharedPpm);

    // Alone, one after the other: the output, the pictures and the PPM files each one leaves.
    std::vector<std::vector<std::string>> outputs;
    std::map<std::string, Picture> pictures;
    std::vector<std::string> sharedPpms;  // the PPM texts that the runs drawing through sharedPpm leave
    for (const auto& run : runs) {
        const auto result = testsupport::runBldprep({"-templ", run.templ});
        outputs.push_back(maskedLines(result.out));
        for (const auto& picture : run.pictures) {
            pictures[picture] = decodePicture(picture);
            ASSERT_GT(pictures[picture].width, 0) << picture;
        }
        // Only the test's own path: another user's run may have replaced a fixed one already.
        if (run.drawsShared) {
            const std::string text = readFile(sharedPpm);
            if (std::find(sharedPpms.begin(), sharedPpms.end(), text) == sharedPpms.end()) {
                sharedPpms.push_back(text);
            }
        }
    }
    // The runs of one function draw pictures that differ from each other, or the comparison
    // would prove nothing (a run that drew another's picture would pass).
    for (size_t i = 0; i < runs.size(); ++i) {
        for (size_t j = i + 1; j < runs.size(); ++j) {
            if (runs[i].function != runs[j].function) {
                continue;
            }
            for (size_t p = 0; p < runs[i].pictures.size(); ++p) {
                EXPECT_NE(pictures[runs[i].pictures[p]], pictures[runs[j].pictures[p]])
                    << runs[i].pictures[p] << " and " << runs[j].pictures[p];
            }
        }
    }

    std::vector<std::vector<std::string>> argsList;
    for (const auto& run : runs) {
        argsList.push_back({"-templ", run.templ});
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const auto& entry : pictures) {
            std::remove(entry.first.c_str());
        }
        const auto results = testsupport::runAtOnce(testsupport::bldprepExe(), argsList);
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(runs[i].templ);
            EXPECT_EQ(results[i].status, 1);
            expectSameLines(outputs[i], maskedLines(results[i].out));
            for (const auto& picture : runs[i].pictures) {
                EXPECT_EQ(decodePicture(picture), pictures[picture]) << picture;
            }
        }
        // Each fixed path holds a whole PPM file, whoever wrote it last.
        for (const auto& path : kFixedImages) {
            EXPECT_TRUE(isWholePpm(readFile(path))) << path;
        }
        // The test's own path holds the PPM file of one of its runs, and no private file is left.
        EXPECT_NE(std::find(sharedPpms.begin(), sharedPpms.end(), readFile(sharedPpm)), sharedPpms.end());
        EXPECT_EQ(scratchFilesBeside(sharedPpm), std::vector<std::string>{});
    }
}
