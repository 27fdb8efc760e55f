// The bundled examples: every template under examples/ runs to its end without an error
// line, in a private copy of the directory.
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

}  // namespace

TEST(Examples, EveryTemplateRunsWithoutAnError)
{
    const auto names = exampleTemplates();
    ASSERT_FALSE(names.empty());
    // A private copy, so that the runs' outputs never land in the source tree.
    testsupport::TempDir dir;
    fs::copy(testsupport::sourceDir() + "/examples", dir.path(),
             fs::copy_options::recursive | fs::copy_options::skip_symlinks);
    fs::remove_all(dir.file("out"));
    fs::create_directories(dir.file("out"));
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
