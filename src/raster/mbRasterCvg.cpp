// mbRasterCvg: the data coverage of both bands of a two-band raster, counted in one pass,
// and one picture per band.
#include "template/data_set.h"

#include "output/overwrite_refusal.h"
#include "picture/coverage_image.h"
#include "picture/coverage_rows.h"
#include "raster/band_coverage.h"
#include "raster/band_windows.h"
#include "raster/pixel_value.h"
#include "raster/raster_input.h"
#include "run/progress.h"
#include "support/global_fn.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>

#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

void DataSetClass::mbRasterCvg()
{
    gtiffDriver();
    // An uncompressed GeoTIFF's rows are read straight from the file into the windows rather
    // than through the block cache: a copy less per pixel, and no cache to fill. The library
    // takes it when a dataset is opened; a setting of the user's own stays.
    CPLConfigOptionSetter directReads("GTIFF_DIRECT_IO", "YES", true);
    GDALDatasetUniquePtr dataset = openRasterReadOnly(SRC_FILE_RASTER);
    {
        const std::vector<std::string> files = sourceFiles(SRC_FILE_RASTER, dataset.get());
        refuseOverSource("coverage image", "/tmp/image_1.ppm", files);
        refuseOverSource("coverage image", "/tmp/image_2.ppm", files);
        refuseOverSource("IMAGE_FILE", IMAGE_FILE, files);
        refuseOverSource("IMAGE_FILE_2", IMAGE_FILE_2, files);
    }
    const int width = dataset->GetRasterXSize();
    const int height = dataset->GetRasterYSize();
    const int numBands = dataset->GetRasterCount();
    printDatasetDescription(dataset.get());

    double gt[6];
    readSquareGeoTransform(dataset.get(), gt, "ERROR in mbRasterCvg(), unable to determine origin/pixel size");

    std::cout << "NUMBER RASTER BANDS: " << numBands << std::endl;
    requireBandCount(SRC_FILE_RASTER, numBands, 2, "mbRasterCvg", "ERROR in mbRasterCvg(), numRasterBand must be 2");
    boundBlockCache(dataset.get(), 4);

    const int cellSize = cellSizeFor(IMAGE_LON_LAT_RES / gt[1]);
    const double total = static_cast<double>(width) * static_cast<double>(height);

    // Both bands in one pass over the rows. What is printed, and where a failure stops the run,
    // stays as if band 1 were scanned before band 2: band 2's nodata line, its open image and
    // its rows come after band 1's counts.
    BandCoverage coverage[2];
    for (int t = 0; t < 2; ++t) {
        int hasNodata = FALSE;
        coverage[t].nodata = toFloat(dataset->GetRasterBand(t + 1)->GetNoDataValue(&hasNodata));
        coverage[t].hasNodata = hasNodata != 0;
    }
    const auto printNodataLines = [&](int t) {
        if (coverage[t].hasNodata) {
            std::cout << "NODATA: " << static_cast<double>(coverage[t].nodata) << std::endl;
        } else {
            std::cout << "NODATA undefined" << std::endl;
        }
        if (VERBOSE) {
            printFloatSizeLines();
        }
    };
    const auto printCounts = [&](int t) {
        std::cout << "Num NODATA values " << coverage[t].nodataCount << " ("
                  << percentOf(coverage[t].nodataCount, total) << "%)" << std::endl;
        std::cout << "Num VALID  values " << coverage[t].dataCount << " (" << percentOf(coverage[t].dataCount, total)
                  << "%)" << std::endl;
    };

    // Band 1 shows all data / all nodata / mixed; band 2 marks cells holding any data. Both
    // images wait, complete, for their conversions at the end.
    CoverageImageClass images[2];
    std::unique_ptr<CoverageRowsClass> imageRows[2];
    std::exception_ptr band2Failure;  // what stops the run once band 1 is done
    printNodataLines(0);
    for (int t = 0; t < 2; ++t) {
        imageRows[t] = std::make_unique<CoverageRowsClass>(
            images[t], width, height, cellSize, t == 0 ? CoverageRowsClass::THREE_STATE : CoverageRowsClass::ANY_ON);
        try {
            images[t].open("/tmp/image_" + std::to_string(t + 1) + ".ppm", imageRows[t]->numCells(),
                           imageRows[t]->numRows());
        } catch (const std::runtime_error&) {
            if (t == 0) {
                throw;
            }
            band2Failure = std::current_exception();
        }
        coverage[t].image = imageRows[t].get();
    }

    BandWindowReaderClass reader(*dataset, SRC_FILE_RASTER, coverage, band2Failure);
    ProgressLine progress("mbRasterCvg", "rows", height);
    reader.readAll([&] { progress.step(); });
    progress.finish();
    images[0].close();
    printCounts(0);
    printNodataLines(1);
    if (band2Failure) {
        std::rethrow_exception(band2Failure);
    }
    images[1].close();
    printCounts(1);
    reader.closeHandles();
    dataset.reset();

    // Band 1's picture written over band 2's PPM file would be converted again as band 2's.
    // That file takes its path only when converted, so the paths are compared as well.
    refuseSameFileOrPlace("IMAGE_FILE", IMAGE_FILE, "coverage image", "/tmp/image_2.ppm");
    images[0].convertTo(IMAGE_FILE);
    images[1].convertTo(IMAGE_FILE_2);
}
