// Tests of the manual page: it renders without a single warning through groff and man, and
// names every option, keyword, function and fixed file.
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testsupport::onPath;
using testsupport::readFile;
using testsupport::runProgram;

std::string manPage()
{
    return testsupport::sourceDir() + "/docs/bldprep.1";
}

TEST(ManPage, RendersWithoutWarningsInGroff)
{
    // An empty path means the program was not found; the test is then skipped rather than failed.
    const std::string groff = onPath("groff");
    if (groff.empty()) {
        GTEST_SKIP() << "groff is not installed";
    }
    // -ww turns on all groff warnings. -P hands the remaining letters to the terminal output
    // driver, where -c selects the older overstriking output that -b and -u then suppress.
    const auto run = runProgram(groff, {"-ww", "-man", "-Tutf8", "-P-cbou", manPage()});
    EXPECT_EQ(0, run.status);
    // Warnings go to the error stream and need not change the exit status, so both are checked.
    EXPECT_EQ("", run.err);

    // Plain text (no bold, no underline) so that every name can be found as it is typed.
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
        // A non-fatal check, so a single run reports every name that is absent.
        EXPECT_NE(std::string::npos, run.out.find(name)) << name;
    }
}

TEST(ManPage, RendersWithoutWarningsThroughMan)
{
    const std::string man = onPath("man");
    // man formats the page through groff, so both programs must be present.
    if (man.empty() || onPath("groff").empty()) {
        GTEST_SKIP() << "man or groff is not installed";
    }
    // -l makes man read the argument as a local file instead of searching the installed manual
    // pages, so the page in the source tree is the one rendered.
    const auto run = runProgram(man, {"--warnings=w", "-l", manPage()});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    EXPECT_NE(std::string::npos, run.out.find("BLDPREP(1)"));
}

}  // namespace

// Stands outside the unnamed namespace but can still use manPage() and the using-declarations,
// because their names are visible in the rest of the file.
TEST(ManPage, BatchPageRendersWithoutWarnings)
{
    const std::string groff = onPath("groff");
    // Both programs are checked first, since this test renders the page through groff and then
    // through man.
    if (groff.empty() || onPath("man").empty()) {
        GTEST_SKIP() << "man or groff is not installed";
    }
    const std::string page = testsupport::sourceDir() + "/docs/bldprep-batch.1";
    const auto run = runProgram(groff, {"-ww", "-man", "-Tutf8", "-P-cbou", page});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    // These are searched for in the rendered text, where a page name and its section are joined,
    // as in "bldprep(1)".
    for (const char* name : {"-j N", "-C", "template.log", "EXIT STATUS", "ok", "FAILED", "7 ok, 1 failed", "parallel",
                             "sbatch", "bldprep(1)"}) {
        EXPECT_NE(std::string::npos, run.out.find(name)) << name;
    }
    const auto viaMan = runProgram(onPath("man"), {"--warnings=w", "-l", page});
    EXPECT_EQ(0, viaMan.status);
    EXPECT_EQ("", viaMan.err);
    EXPECT_NE(std::string::npos, viaMan.out.find("BLDPREP-BATCH(1)"));
    // The manual page of bldprep points to it.
    EXPECT_NE(std::string::npos, readFile(manPage()).find("bldprep\\-batch (1)"));
}
