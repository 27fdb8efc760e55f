// mbRasterCvg: the data coverage of both bands of a two-band raster, counted in one pass,
// and one picture per band.
#include "data_set.h"

#include "GdalHelpers.h"
#include "band_coverage.h"
#include "coverage_image.h"
#include "coverage_rows.h"
#include "pixel_value.h"
#include "progress.h"
#include "raster_input.h"
#include "worker_pool.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

void DataSetClass::mbRasterCvg()
{
    gtiffDriver();
    // An uncompressed GeoTIFF's rows are read straight from the file into the swaths rather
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

    WorkerPoolClass pool(WorkerPoolClass::availableCores(16) - 1);
    CoveragePassClass pass(width, pool);
    const int swathRows =
        std::clamp(static_cast<int>((GIntBig(16) << 20) / (static_cast<GIntBig>(width) * 4)), 1, height);
    const auto rowError = [](int row, int band) {
        std::ostringstream errStr;
        errStr << "ERROR in mbRasterCvg(), unable to read row " << row << " of band " << band;
        return std::make_exception_ptr(std::runtime_error(errStr.str()));
    };
    // Band 2 is read through a second handle on the source, so that both bands and the next
    // rows are read while the current ones are counted; a source that cannot be opened twice
    // is read through the one handle.
    GDALDatasetUniquePtr second;
    {
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        second.reset(GDALDataset::Open(SRC_FILE_RASTER.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    }
    if (second &&
        (second->GetRasterCount() != 2 || second->GetRasterXSize() != width || second->GetRasterYSize() != height)) {
        second.reset();
    }
    GDALRasterBand* bands[2] = {dataset->GetRasterBand(1), (second ? second.get() : dataset.get())->GetRasterBand(2)};
    // Rows read with the library's errors watched: a failure it reports only through its
    // error handler (a VRT whose file has gone) counts as well. A signed-byte band's rows are
    // turned into its signed values.
    const bool signedBytes[2] = {isSignedByte(bands[0]), isSignedByte(bands[1])};
    const auto watchedRead = [](bool signedByte, float* into, size_t values, const auto& read) {
        GdalHelpers::ErrorRecorder errors;
        const bool ok = read() == CE_None && !errors.failed();
        if (ok && signedByte) {
            signedByteFloats(into, values);
        }
        return ok;
    };
    const auto readRows = [&](int t, int y0, int n, float* into) {
        return watchedRead(signedBytes[t], into, static_cast<size_t>(width) * n, [&] {
            return bands[t]->RasterIO(GF_Read, 0, y0, width, n, into, width, n, GDT_Float32, 0, 0, nullptr);
        });
    };
    // A pixel-interleaved source holds both bands of a pixel side by side: each swath is read
    // once for both, into a buffer of the same layout, so that the driver copies whole strips,
    // and each band is counted one float in two. A failed read is looked for band by band.
    const bool joint = !band2Failure && signedBytes[0] == signedBytes[1] && isPixelInterleaved(dataset.get());
    const auto readBoth = [&](GDALDataset* source, int y0, int n, float* into) {
        int bandMap[2] = {1, 2};
        const GSpacing pixelSpace = 2 * sizeof(float);
        return watchedRead(signedBytes[0], into, static_cast<size_t>(width) * n * 2, [&] {
            return source->RasterIO(GF_Read, 0, y0, width, n, into, width, n, GDT_Float32, 2, bandMap, pixelSpace,
                                    pixelSpace * width, sizeof(float), nullptr);
        });
    };
    struct Swath {
        std::vector<float> rows[2];  // a joint read's swath fills rows[0], twice as large
        std::future<bool> read[2];
    };
    Swath swaths[2];
    for (Swath& sw : swaths) {
        if (joint) {
            sw.rows[0].resize(static_cast<size_t>(width) * swathRows * 2);
        } else {
            for (auto& r : sw.rows) {
                r.resize(static_cast<size_t>(width) * swathRows);
            }
        }
    }
    // Where a row read on its own lands.
    const auto rowBuffer = [&](Swath& sw, int t) {
        return joint ? sw.rows[0].data() + static_cast<size_t>(t) * width : sw.rows[t].data();
    };
    // A read runs on a thread of its own when nothing else reads through its handle meanwhile
    // (two handles, or one joint read at a time); when no thread can be started (an
    // address-space limit), it is made when its rows are wanted.
    const auto launch = [&](const std::function<bool()>& read) {
        if (second || joint) {
            try {
                return std::async(std::launch::async, read);
            } catch (const std::exception&) {
            }
        }
        return std::async(std::launch::deferred, read);
    };
    const auto startReading = [&](Swath& sw, int y0, bool withBand2) {
        const int n = std::min(swathRows, height - y0);
        if (joint) {
            // With two handles, each reads half of the swath on a thread of its own.
            const int half = second ? n / 2 : n;
            sw.read[0] = launch([&, y0, half] { return readBoth(dataset.get(), y0, half, sw.rows[0].data()); });
            sw.read[1] = half < n ? launch([&, y0, n, half] {
                return readBoth(second.get(), y0 + half, n - half,
                                sw.rows[0].data() + static_cast<size_t>(width) * 2 * half);
            })
                                  : std::future<bool>();
            return;
        }
        sw.read[0] = launch([&, y0, n] { return readRows(0, y0, n, sw.rows[0].data()); });
        sw.read[1] =
            withBand2 ? launch([&, y0, n] { return readRows(1, y0, n, sw.rows[1].data()); }) : std::future<bool>();
    };
    ProgressLine progress("mbRasterCvg", "rows", height);
    startReading(swaths[0], 0, !band2Failure);
    for (int y0 = 0, k = 0; y0 < height; y0 += swathRows, ++k) {
        Swath& sw = swaths[k % 2];
        const int n = std::min(swathRows, height - y0);
        const bool withBand2 = joint || sw.read[1].valid();
        const bool read1 = sw.read[0].get();
        // Both futures are waited for, so that no read is left running into a buffer.
        const bool read2 = withBand2 && (!sw.read[1].valid() || sw.read[1].get());
        if (read1 && (!withBand2 || read2)) {
            if (y0 + swathRows < height) {
                startReading(swaths[(k + 1) % 2], y0 + swathRows, !band2Failure);
            }
            if (joint) {
                pass.processPair(coverage[0], coverage[1], sw.rows[0].data(), y0, n);
            } else {
                pass.process(coverage[0], sw.rows[0].data(), y0, n);
                if (withBand2) {
                    pass.process(coverage[1], sw.rows[1].data(), y0, n);
                }
            }
        } else {
            // Row by row, to find the first row that cannot be read: band 1's stops the run at
            // once, band 2's once band 1 is done.
            for (int i = y0; i < y0 + n; ++i) {
                if (!readRows(0, i, 1, rowBuffer(sw, 0))) {
                    std::rethrow_exception(rowError(i, 1));
                }
                pass.process(coverage[0], rowBuffer(sw, 0), i, 1);
                if (!band2Failure) {
                    if (readRows(1, i, 1, rowBuffer(sw, 1))) {
                        pass.process(coverage[1], rowBuffer(sw, 1), i, 1);
                    } else {
                        band2Failure = rowError(i, 2);
                    }
                }
            }
            if (y0 + swathRows < height) {
                startReading(swaths[(k + 1) % 2], y0 + swathRows, !band2Failure);
            }
        }
        for (int i = 0; i < n; ++i) {
            progress.step();
        }
    }
    progress.finish();
    images[0].close();
    printCounts(0);
    printNodataLines(1);
    if (band2Failure) {
        std::rethrow_exception(band2Failure);
    }
    images[1].close();
    printCounts(1);
    second.reset();
    dataset.reset();

    // Band 1's picture written over band 2's PPM file would be converted again as band 2's.
    // That file takes its path only when converted, so the paths are compared as well.
    if (sameFileOrPlace(IMAGE_FILE, "/tmp/image_2.ppm")) {
        throw std::runtime_error(
            "ERROR: IMAGE_FILE \"" + IMAGE_FILE +
            "\" is the same file as coverage image \"/tmp/image_2.ppm\"; refusing to overwrite it");
    }
    images[0].convertTo(IMAGE_FILE);
    images[1].convertTo(IMAGE_FILE_2);
}
