// Tests of the manual page: it renders without a single warning through groff and man, and
// names every option, keyword, function and fixed file.
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testsupport::onPath;
using testsupport::runProgram;

std::string manPage()
{
    return testsupport::sourceDir() + "/docs/bldprep.1";
}

std::string batchManPage()
{
    return testsupport::sourceDir() + "/docs/bldprep-batch.1";
}

// The page through groff as plain text (no bold, no underline) so that every name can be
// found as it is typed; groff must say nothing.
std::string plainText(const std::string& page)
{
    const auto run = runProgram(onPath("groff"), {"-ww", "-man", "-Tutf8", "-P-cbou", page});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    return run.out;
}

// The page through man with its warnings on: nothing said, the title in the page's header.
void expectCleanThroughMan(const std::string& page, const std::string& title)
{
    const auto run = runProgram(onPath("man"), {"--warnings=w", "-l", page});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    EXPECT_NE(std::string::npos, run.out.find(title));
}

TEST(ManPage, RendersWithoutWarningsInGroff)
{
    if (onPath("groff").empty()) {
        GTEST_SKIP() << "groff is not installed";
    }
    const std::string text = plainText(manPage());

    const char* names[] = {
        "-templ",
        "-h",
        "FORMAT: 1_0",
        "NUM_PARAM",
        "PARAM_0",
        "NULL",
        "NAME",
        "FUNCTION",
        "SRC_FILE_3D",
        "SRC_FILE_2D",
        "SRC_FILE_RASTER",
        "SRC_FILE_VECTOR",
        "SRC_HEIGHT_FIELD_NAME",
        "HEIGHT_FIELD_NAME_3D",
        "HEIGHT_FIELD_NAME_2D",
        "OUTPUT_HEIGHT_FIELD_NAME",
        "OUTPUT_FILE",
        "OUTPUT_LAYER",
        "NODATA_VAL",
        "CLAMP_MIN",
        "CLAMP_MAX",
        "MIN_MAG",
        "TMP_IMAGE_FILE",
        "IMAGE_FILE",
        "IMAGE_FILE_2",
        "IMAGE_LON_LAT_RES",
        "VERBOSE",
        "SEED",
        "fixRaster",
        "mbRasterCvg",
        "combine3D2D",
        "fixVector",
        "vectorCvg",
        "/tmp/image.ppm",
        "/tmp/image_1.ppm",
        "/tmp/image_2.ppm",
        "EXIT STATUS",
    };
    for (const char* name : names) {
        EXPECT_NE(std::string::npos, text.find(name)) << name;
    }
}

TEST(ManPage, RendersWithoutWarningsThroughMan)
{
    if (onPath("man").empty() || onPath("groff").empty()) {
        GTEST_SKIP() << "man or groff is not installed";
    }
    expectCleanThroughMan(manPage(), "BLDPREP(1)");
}

TEST(ManPage, BatchPageRendersWithoutWarnings)
{
    if (onPath("groff").empty() || onPath("man").empty()) {
        GTEST_SKIP() << "man or groff is not installed";
    }
    const std::string text = plainText(batchManPage());
    for (const char* name : {"-j N", "-C", "template.log", "EXIT STATUS", "ok", "FAILED", "7 ok, 1 failed", "parallel",
                             "sbatch", "bldprep(1)"}) {
        EXPECT_NE(std::string::npos, text.find(name)) << name;
    }
    expectCleanThroughMan(batchManPage(), "BLDPREP-BATCH(1)");
    // The manual page of bldprep points to it, as its reader sees it.
    EXPECT_NE(std::string::npos, plainText(manPage()).find("bldprep-batch(1)"));
}

}  // namespace
