// Tests of the band_windows unit: both bands of a raster counted and drawn through windows
// spread over the threads, whatever the raster's blocks, its interleaving, the processors and
// the handles that can be opened; the first unreadable row of each band named.
#include "raster/band_windows.h"

#include "testlib/raster_reference.h"
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using testsupport::RasterFixture;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

constexpr double kNodata = -9999.0;
constexpr int kCellSize = 7;

// What a reading gave: each band's counts and image, the rows done, band 1's error and band 2's.
struct Reading {
    long long nodata[2] = {0, 0};
    long long data[2] = {0, 0};
    std::string images[2];
    int rowsDone = 0;
    std::string error;
    std::string band2Error;
};

// Reads `path` (a two-band raster with nodata) through a reader whose further handles are
// opened on `handlePath`.
Reading readBands(const TempDir& dir, const std::string& path, const std::string& handlePath)
{
    Reading reading;
    GDALAllRegister();
    GDALDatasetUniquePtr dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!dataset) {
        ADD_FAILURE() << "cannot open " << path;
        return reading;
    }
    const int width = dataset->GetRasterXSize(), height = dataset->GetRasterYSize();
    CoverageImageClass images[2];
    std::unique_ptr<CoverageRowsClass> rows[2];
    BandCoverage coverage[2];
    for (int t = 0; t < 2; ++t) {
        rows[t] = std::make_unique<CoverageRowsClass>(
            images[t], width, height, kCellSize, t == 0 ? CoverageRowsClass::THREE_STATE : CoverageRowsClass::ANY_ON);
        images[t].open(dir.file("band" + std::to_string(t + 1) + ".ppm"), rows[t]->numCells(), rows[t]->numRows());
        coverage[t].hasNodata = true;
        coverage[t].nodata = static_cast<float>(kNodata);
        coverage[t].image = rows[t].get();
    }
    std::exception_ptr band2Failure;
    try {
        BandWindowReaderClass reader(*dataset, handlePath, coverage, band2Failure);
        reader.readAll([&reading] { ++reading.rowsDone; });
        reader.closeHandles();
    } catch (const std::exception& e) {
        reading.error = e.what();
    }
    if (band2Failure) {
        try {
            std::rethrow_exception(band2Failure);
        } catch (const std::exception& e) {
            reading.band2Error = e.what();
        }
    }
    for (int t = 0; t < 2; ++t) {
        reading.nodata[t] = coverage[t].nodataCount;
        reading.data[t] = coverage[t].dataCount;
        if (rows[t]->complete()) {
            images[t].close();
            images[t].putInPlace();
            reading.images[t] = readFile(dir.file("band" + std::to_string(t + 1) + ".ppm"));
        }
    }
    return reading;
}

// Band values with nodata and NaNs spread unevenly, a different pattern in each band.
std::vector<double> bandValues(int width, int height, int band)
{
    std::vector<double> values(static_cast<size_t>(width) * height);
    for (size_t k = 0; k < values.size(); ++k) {
        const size_t x = k % static_cast<size_t>(width), y = k / static_cast<size_t>(width);
        const bool hole = band == 1 ? (x * 3 + y * 5) % 97 < 20 || (y > 40 && y < 47) : (x / 13 + y / 9) % 4 == 0;
        values[k] = hole ? kNodata : (k % 101 == 0 ? std::nan("") : static_cast<double>(k % 1000));
    }
    return values;
}

void expectReference(const Reading& reading, int width, int height, const std::vector<std::vector<double>>& bands)
{
    EXPECT_EQ(reading.error, "");
    EXPECT_EQ(reading.band2Error, "");
    EXPECT_EQ(reading.rowsDone, height);
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(testing::Message() << "band " << t + 1);
        const testsupport::CoverageReference ref =
            testsupport::referenceCoverage(width, height, bands[static_cast<size_t>(t)], kNodata, kCellSize, t + 1);
        EXPECT_EQ(reading.nodata[t], ref.nodata);
        EXPECT_EQ(reading.data[t], ref.data);
        EXPECT_EQ(reading.images[t], testsupport::ppmText(ref.columns, ref.rows, ref.cells));
    }
}

struct VrtSource {
    std::string file;  // its band 1 is placed at rows [y0, y0 + rows)
    int y0;
    int rows;
};

// Band `band` of a VRT of `width` columns with a nodata value, made of `sources`.
std::string vrtBand(int band, int width, const std::vector<VrtSource>& sources)
{
    std::string text =
        "<VRTRasterBand dataType=\"Float32\" band=\"" + std::to_string(band) + "\"><NoDataValue>-9999</NoDataValue>";
    for (const VrtSource& source : sources) {
        const std::string size =
            "xSize=\"" + std::to_string(width) + "\" ySize=\"" + std::to_string(source.rows) + "\"";
        text += "<SimpleSource><SourceFilename relativeToVRT=\"1\">" + source.file +
                "</SourceFilename><SourceBand>1</SourceBand><SrcRect xOff=\"0\" yOff=\"0\" " + size +
                "/><DstRect xOff=\"0\" yOff=\"" + std::to_string(source.y0) + "\" " + size + "/></SimpleSource>";
    }
    return text + "</VRTRasterBand>";
}

// Two bands of bandValues in tiles of 16 x 16 pixels, interleaved as `interleave` says.
RasterFixture twoBands(int width, int height, const std::string& interleave = "PIXEL")
{
    RasterFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.bands = {bandValues(width, height, 1), bandValues(width, height, 2)};
    fixture.nodata = {kNodata, kNodata};
    fixture.creationOptions = {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "INTERLEAVE=" + interleave};
    return fixture;
}

}  // namespace

TEST(BandWindows, WindowsOverBlocksThatDoNotDivideTheRasterCountEveryPixelOnce)
{
    // 8200 x 100 pixels in tiles of 16 x 16: windows of 8192 columns and one of 8, 16 rows
    // high and 4 in the last row band; several batches on one or two processors. Side by side
    // both bands are read at once, band by band each alone.
    const int width = 8200, height = 100;
    for (const char* interleave : {"PIXEL", "BAND"}) {
        TempDir dir;
        const RasterFixture fixture = twoBands(width, height, interleave);
        const std::string tif = dir.file("two.tif");
        testsupport::writeGeoTiff(tif, fixture);
        for (const int cpus : {1, 2, 4}) {
            SCOPED_TRACE(testing::Message() << interleave << ", " << cpus << " processors");
            testsupport::withCpus(cpus,
                                  [&] { expectReference(readBands(dir, tif, tif), width, height, fixture.bands); });
        }
    }
}

TEST(BandWindows, FewerHandlesThanThreadsReadTheSame)
{
    // No further handle can be opened, or the one opened is another raster: the source's own
    // handle reads every window.
    const int width = 8200, height = 40;
    const RasterFixture fixture = twoBands(width, height);
    TempDir dir;
    const std::string tif = dir.file("two.tif");
    testsupport::writeGeoTiff(tif, fixture);
    testsupport::writeGeoTiff(dir.file("other.tif"), twoBands(width, height - 1));
    for (const std::string& handlePath : {dir.file("missing.tif"), dir.file("other.tif")}) {
        SCOPED_TRACE(handlePath);
        testsupport::withCpus(4,
                              [&] { expectReference(readBands(dir, tif, handlePath), width, height, fixture.bands); });
    }
}

TEST(BandWindows, TheFirstUnreadableRowOfEachBandIsNamed)
{
    // The rows from 37 on of one band live in a file that has gone. Band 1's stops the reading
    // at once; band 2's is kept while band 1 is counted whole.
    const int width = 300, height = 50, cut = 37;
    TempDir dir;
    RasterFixture part;
    part.width = width;
    part.height = cut;
    part.bands = {bandValues(width, cut, 1)};
    part.nodata = {kNodata};
    testsupport::writeGeoTiff(dir.file("top.tif"), part);
    RasterFixture whole = part;
    whole.height = height;
    whole.bands = {bandValues(width, height, 1)};
    testsupport::writeGeoTiff(dir.file("whole.tif"), whole);
    const auto writeVrt = [&](const std::string& name, const std::string& bands) {
        const std::string vrt = dir.file(name);
        testsupport::writeFile(vrt, "<VRTDataset rasterXSize=\"" + std::to_string(width) + "\" rasterYSize=\"" +
                                        std::to_string(height) + "\">" + bands + "</VRTDataset>");
        return vrt;
    };
    const std::vector<VrtSource> intact = {{"whole.tif", 0, height}};
    const std::vector<VrtSource> cutShort = {{"top.tif", 0, cut}, {"gone.tif", cut, height - cut}};
    const std::string band1Cut = writeVrt("band1.vrt", vrtBand(1, width, cutShort) + vrtBand(2, width, intact));
    const std::string band2Cut = writeVrt("band2.vrt", vrtBand(1, width, intact) + vrtBand(2, width, cutShort));

    const Reading first = readBands(dir, band1Cut, band1Cut);
    EXPECT_EQ(first.error, "ERROR in mbRasterCvg(), unable to read row 37 of band 1");
    EXPECT_EQ(first.rowsDone, 0);

    const Reading second = readBands(dir, band2Cut, band2Cut);
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(second.band2Error, "ERROR in mbRasterCvg(), unable to read row 37 of band 2");
    EXPECT_EQ(second.rowsDone, height);
    const testsupport::CoverageReference ref =
        testsupport::referenceCoverage(width, height, whole.bands[0], kNodata, kCellSize, 1);
    EXPECT_EQ(second.nodata[0], ref.nodata);
    EXPECT_EQ(second.data[0], ref.data);
    EXPECT_EQ(second.images[0], testsupport::ppmText(ref.columns, ref.rows, ref.cells));
}
