// Tests of the source raster's opening and checks shared by the raster functions: the files it
// is read from, the georeferencing it must have, the band count and the lines they print.
#include "raster/raster_input.h"

#include "support/explained_error.h"
#include "testlib/test_support.h"

#include <gdal_priv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Sets only the size and the pixels, all 1.0; every other field keeps the fixture's default, and a
// test that needs more changes the result. The product width * height is taken as int before the
// cast, so it must fit one.
testsupport::RasterFixture square(int width, int height, int bands)
{
    testsupport::RasterFixture f;
    f.width = width;
    f.height = height;
    f.bands.assign(static_cast<size_t>(bands), std::vector<double>(static_cast<size_t>(width * height), 1.0));
    return f;
}

}  // namespace

// A path that does not exist and a file whose content is no raster must end in the same message,
// with the path quoted in it.
TEST(RasterInput, OpenRefusesWhatIsNoRaster)
{
    GDALAllRegister();
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("text.tif"), "not a raster");
    for (const std::string& path : {dir.file("missing.tif"), dir.file("text.tif")}) {
        try {
            // Google Test allows one stderr capture at a time, so it is ended on both ways out:
            // after a normal return and first thing in the handler. Left open, it would abort the
            // run at the second path.
            testing::internal::CaptureStderr();  // the library's own complaint
            openRasterReadOnly(path);
            testing::internal::GetCapturedStderr();
            ADD_FAILURE() << path << " opened";
        } catch (const std::runtime_error& e) {
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(std::string(e.what()), "ERROR: Unable to open raster file \"" + path + "\" for reading.");
        }
    }
}

TEST(RasterInput, SourceFilesAreItsPathThenWhatTheLibraryReads)
{
    GDALAllRegister();
    testsupport::TempDir dir;
    const std::string path = dir.file("src.tif");
    testsupport::writeGeoTiff(path, square(4, 4, 1));
    GDALDatasetUniquePtr dataset = openRasterReadOnly(path);
    const std::vector<std::string> files = sourceFiles(path, dataset.get());
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.front(), path);
    // The search starts at the second entry, since the first is the path itself and would always
    // match. The ASSERT_FALSE above keeps front() and begin() + 1 valid.
    EXPECT_NE(std::find(files.begin() + 1, files.end(), path), files.end());  // the library lists it too
}

TEST(RasterInput, GeoTransformMustBeThereAndSquare)
{
    GDALAllRegister();
    testsupport::TempDir dir;
    // An empty `error` means the transform must be accepted; `set` false writes the file without
    // one.
    struct Row {
        const char* name;
        double gt[6];
        bool set;
        std::string error;
    };
    // Square means gt[5] == -gt[1]: with a width of 0.5 only -0.5 passes. -0.25 fails by its size,
    // 0.5 by its sign.
    const std::vector<Row> rows = {
        {"square north-up", {10.0, 0.5, 0.0, 20.0, 0.0, -0.5}, true, ""},
        {"not square", {10.0, 0.5, 0.0, 20.0, 0.0, -0.25}, true, "ERROR: X / Y pixel sizes not properly set"},
        {"south-up", {10.0, 0.5, 0.0, 20.0, 0.0, 0.5}, true, "ERROR: X / Y pixel sizes not properly set"},
        {"none", {0, 1, 0, 0, 0, 1}, false, "ERROR: getting GEO Transform"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::RasterFixture f = square(2, 2, 1);
        std::copy(row.gt, row.gt + 6, f.gt);
        f.setGeoTransform = row.set;
        const std::string path = dir.file(std::string(row.name) + ".tif");
        testsupport::writeGeoTiff(path, f);
        GDALDatasetUniquePtr dataset = openRasterReadOnly(path);
        double gt[6];
        std::string error;
        testing::internal::CaptureStdout();
        try {
            readSquareGeoTransform(dataset.get(), gt, "ERROR: getting GEO Transform");
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, row.error);
        // The two refused transforms are printed as well, so the lines must come out before the
        // check throws; a missing transform prints nothing.
        if (row.set) {
            // Only the Y size varies: south-up expects "(0.500000,0.500000)". Origin and X size
            // are literals, so a new row must share them or extend this text.
            EXPECT_EQ(printed, "Origin = (10.000000,20.000000)\nPixel Size = (0.500000," +
                                   std::string(row.gt[5] < 0 ? "-" : "") +
                                   (row.gt[5] == -0.25 ? "0.250000" : "0.500000") + ")\n");
        } else {
            EXPECT_EQ(printed, "");
        }
    }
}

TEST(RasterInput, BandCountRefusalNamesTheRasterAndTheNeed)
{
    struct Row {
        int count;
        int needed;
        const char* function;
        std::string explanation;
    };
    // The count must match exactly: 3 bands are refused where 1 is needed. The rows also pin the
    // wording, "1 band" but "0 bands".
    const std::vector<Row> rows = {
        {1, 1, "fixRaster", ""},
        {3, 1, "fixRaster", "the raster \"r.tif\" has 3 bands; fixRaster needs a raster of 1 band"},
        {1, 2, "mbRasterCvg", "the raster \"r.tif\" has 1 band; mbRasterCvg needs a raster of 2 bands"},
        {0, 2, "mbRasterCvg", "the raster \"r.tif\" has 0 bands; mbRasterCvg needs a raster of 2 bands"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.explanation);
        try {
            requireBandCount("r.tif", row.count, row.needed, row.function, "ERROR numRasterBand");
            // Reached only when nothing was thrown, so a row that expects a refusal fails here.
            EXPECT_EQ(row.explanation, "");
        } catch (const ExplainedError& e) {
            // The short message passed in comes back from what(); the detail travels apart, in
            // explanation().
            EXPECT_EQ(std::string(e.what()), "ERROR numRasterBand");
            EXPECT_EQ(e.explanation(), row.explanation);
        }
    }
}

TEST(RasterInput, DescriptionLines)
{
    GDALAllRegister();
    testsupport::TempDir dir;
    const std::string path = dir.file("src.tif");
    testsupport::writeGeoTiff(path, square(3, 2, 2));
    GDALDatasetUniquePtr dataset = openRasterReadOnly(path);
    testing::internal::CaptureStdout();
    printDatasetDescription(dataset.get());
    const std::string printed = testing::internal::GetCapturedStdout();
    // Size reads width x height x bands. If the projection line is missing, find gives npos, the
    // whole text is compared and a longer one fails.
    EXPECT_EQ(printed.substr(0, printed.find("Projection is `")), "Driver: GTiff/GeoTIFF\nSize is 3x2x2\n");
    EXPECT_NE(printed.find("Projection is `GEOGCS[\"WGS 84\""), std::string::npos);
}
