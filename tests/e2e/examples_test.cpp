// The bundled examples: every template under examples/ runs to its end without an error
// line, in a private copy of the directory, and reports what the committed report of it says,
// on every GDAL and ImageMagick version.
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The raster coverage example writes /tmp/image_1.ppm and /tmp/image_2.ppm: hold the machine-wide lock on the fixed
// image paths.
::testing::Environment* const fixedImagesLock = ::testing::AddGlobalTestEnvironment(new testsupport::FixedImagesLock);

std::vector<std::string> exampleTemplates()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(testsupport::sourceDir() + "/examples")) {
        if (entry.path().extension() == ".templ") {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A private copy of examples/ without make demo's outputs, so that the runs' outputs never
// land in the source tree.
void copyExamples(const testsupport::TempDir& dir)
{
    fs::copy(testsupport::sourceDir() + "/examples", dir.path(),
             fs::copy_options::recursive | fs::copy_options::skip_symlinks);
    fs::remove_all(dir.file("out"));
    fs::create_directories(dir.file("out"));
}

}  // namespace

TEST(Examples, EveryTemplateRunsWithoutAnError)
{
    const auto names = exampleTemplates();
    ASSERT_FALSE(names.empty());
    testsupport::TempDir dir;
    copyExamples(dir);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto result = testsupport::runBldprep({"-templ", name}, dir.path());
        EXPECT_EQ(result.status, 1);  // every run ends with status 1
        const auto lines = testsupport::maskedLines(result.out);
        for (const auto& line : lines) {
            EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
        }
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "<TIME> : Completed ANALYSIS.");
        EXPECT_EQ(result.err, "");
    }
}

// The report of each example, times, host, user and seed masked, line for line as committed in
// tests/e2e/example_reports/NAME.report (made on GDAL 3.6 with ImageMagick 6; the same is
// expected of GDAL 3.10 with ImageMagick 7). BLDPREP_WRITE_REPORTS=1 writes them anew instead.
TEST(Examples, ReportsAreTheCommittedOnes)
{
    const auto names = exampleTemplates();
    ASSERT_FALSE(names.empty());
    testsupport::TempDir dir;
    copyExamples(dir);
    const std::string committed = testsupport::sourceDir() + "/tests/e2e/example_reports/";
    const bool write = std::getenv("BLDPREP_WRITE_REPORTS") != nullptr;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto result = testsupport::runBldprep({"-templ", name}, dir.path());
        EXPECT_EQ(result.status, 1);
        const std::string path = committed + fs::path(name).stem().string() + ".report";
        const auto lines = testsupport::maskedLines(result.out);
        if (write) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            for (const auto& line : lines) {
                out << line << '\n';
            }
            out.close();
            ASSERT_TRUE(out) << "cannot write " << path;
            continue;
        }
        ASSERT_TRUE(testsupport::fileExists(path)) << path << " is missing (BLDPREP_WRITE_REPORTS=1 writes it)";
        testsupport::expectSameLines(testsupport::splitLines(testsupport::readFile(path)), lines);
    }
}
