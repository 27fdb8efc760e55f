// Tests of the data_set unit: the dispatch on FUNCTION to the five processing functions,
// its case sensitivity and the message for any other value.
#include <gtest/gtest.h>

#include "data_set.h"
#include "test_support.h"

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

// Each name reaches its own function. The functions run in a child process, with every
// other parameter at its default, so a function that ends the process cannot end the test.
TEST(Dispatch, EachNameCallsItsFunction)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("t.templ");
    const char* const names[] = {"combine3D2D", "fixRaster", "fixVector", "vectorCvg", "mbRasterCvg"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        testsupport::writeTemplate(path, {{"FUNCTION", testsupport::quoted(name)},
                                          {"TMP_IMAGE_FILE", testsupport::quoted(dir.file("image.ppm"))},
                                          {"SEED", "1"}});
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
        // While functions are not built in, no other function's stub may answer.
        for (const char* other : names) {
            const std::string otherStub = std::string("ERROR: ") + other + " is not available in this build";
            if (std::string(other) == name) {
                continue;
            }
            for (size_t k = listingEnd; k < lines.size(); ++k) {
                EXPECT_NE(lines[k], otherStub);
            }
        }
    }
}
