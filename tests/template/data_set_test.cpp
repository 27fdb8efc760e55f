// Tests of the data_set unit: the dispatch on FUNCTION to the five processing functions,
// its case sensitivity and the message for any other value.
#include <gtest/gtest.h>

#include "template/data_set.h"
#include "testlib/test_support.h"

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string runError(DataSetClass& dataSet)
{
    try {
        dataSet.run();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

const std::string unrecognised = "ERROR: function set to unrecognized value: ";

}  // namespace

TEST(Dispatch, UnrecognisedValuesAreRefused)
{
    const std::vector<std::string> values = {"FixRaster",  "fixraster",   "FIXRASTER", "combine3d2d",   "fixVector ",
                                             " vectorCvg", "mbrastercvg", "",          "listParameters"};
    for (const auto& value : values) {
        SCOPED_TRACE("[" + value + "]");
        DataSetClass dataSet;
        dataSet.FUNCTION = value;
        EXPECT_EQ(runError(dataSet), unrecognised + value);
    }
}

// Each name reaches its own function. The functions run in a child process, so a function
// that ends the process cannot end the test. All five get the same template, with a raster
// and a vector source that open, so two names reaching one function would print the same.
TEST(Dispatch, EachNameCallsItsFunction)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("t.templ");
    testsupport::RasterFixture raster;
    raster.width = 2;
    raster.height = 2;
    raster.bands = {{1.0, 2.0, 3.0, 4.0}};
    testsupport::writeGeoTiff(dir.file("in.tif"), raster);
    testsupport::VectorFixture vector;
    vector.features = {{"POLYGON ((0 0,10 0,10 10,0 10,0 0))", 5.0}};
    testsupport::writeVector(dir.file("in.shp"), vector);
    const char* const names[] = {"combine3D2D", "fixRaster", "fixVector", "vectorCvg", "mbRasterCvg"};
    std::vector<std::vector<std::string>> functionLines;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        testsupport::writeTemplate(path, {{"FUNCTION", testsupport::quoted(name)},
                                          {"SRC_FILE_3D", testsupport::quoted(dir.file("in.shp"))},
                                          {"SRC_FILE_2D", testsupport::quoted(dir.file("in.shp"))},
                                          {"SRC_FILE_RASTER", testsupport::quoted(dir.file("in.tif"))},
                                          {"SRC_FILE_VECTOR", testsupport::quoted(dir.file("in.shp"))},
                                          {"OUTPUT_FILE", testsupport::quoted(dir.file("out/out.shp"))},
                                          // an empty one now stops both vector functions alike
                                          {"OUTPUT_HEIGHT_FIELD_NAME", testsupport::quoted("HEIGHT")},
                                          {"TMP_IMAGE_FILE", testsupport::quoted(dir.file("image.ppm"))},
                                          {"SEED", "1"}});
        // Each run writes into a fresh output directory.
        std::filesystem::remove_all(dir.file("out"));
        std::filesystem::create_directory(dir.file("out"));
        const auto result = testsupport::runBldprep({"-templ", path}, dir.path());
        EXPECT_EQ(result.status, 1);
        const auto lines = testsupport::maskedLines(result.out);
        const size_t headerSize = testsupport::runHeader(path).size();
        const size_t listingEnd = headerSize + testsupport::defaultListing().size();
        ASSERT_GT(lines.size(), listingEnd);
        EXPECT_EQ(lines[headerSize + 1], std::string("FUNCTION: ") + name);
        for (size_t k = listingEnd; k < lines.size(); ++k) {
            EXPECT_EQ(lines[k].find(unrecognised), std::string::npos) << lines[k];
        }
        functionLines.emplace_back(lines.begin() + static_cast<std::ptrdiff_t>(listingEnd), lines.end());
        for (size_t other = 0; other + 1 < functionLines.size(); ++other) {
            EXPECT_NE(functionLines[other], functionLines.back()) << "the same output as " << names[other];
        }
    }
}
