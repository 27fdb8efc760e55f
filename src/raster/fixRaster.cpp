// fixRaster: the repaired tiled GeoTIFF copy of a single-band height raster, its report,
// statistics and coverage picture.
#include "template/data_set.h"

#include "output/overwrite_refusal.h"
#include "output/private_output.h"
#include "picture/coverage_image.h"
#include "picture/coverage_rows.h"
#include "raster/pixel_value.h"
#include "raster/raster_input.h"
#include "raster/repair_pass.h"
#include "raster/repair_steps.h"
#include "raster/repairing_source.h"
#include "run/progress.h"
#include "support/GdalHelpers.h"
#include "support/global_fn.h"
#include "support/worker_pool.h"

#include <cpl_error.h>
#include <gdal_priv.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Closes the copy, which writes out what the library still holds, and opens it again: a
// failure of the library on the way (a full disk, a file size limit) is the run's error.
void closeAndCheckCopy(GDALDatasetUniquePtr dataset, const std::string& copyPath, const std::string& outputFile,
                       int width, int height)
{
    GdalHelpers::ErrorRecorder errors;
    dataset.reset();  // GDALClose returns no result: its failures come through the recorder
    if (!errors.failed()) {
        const GDALDatasetUniquePtr check(GDALDataset::Open(copyPath.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        if (!errors.failed() && check && check->GetRasterXSize() == width && check->GetRasterYSize() == height) {
            return;
        }
    }
    throw std::runtime_error("ERROR: unable to write output raster file \"" + outputFile + "\": " +
                             (errors.failed() ? errors.firstFailure() : "the file written cannot be read back"));
}

// Refuses every path the run writes that would replace a file of the source, and an output
// path that only a regular file may hold (the library would block on a FIFO there).
void refuseWritesOverSource(const std::string& outputFile, const char* ppmLabel, const std::string& ppmPath,
                            const std::string& imageFile, bool drawImage, const std::vector<std::string>& files)
{
    refuseOverSource("OUTPUT_FILE", outputFile, files);
    if (drawImage) {
        refuseOverSource(ppmLabel, ppmPath, files);
        refuseOverSource("IMAGE_FILE", imageFile, files);
    }
    refusePrivateNameOverSource(outputFile, files);
    struct stat outputStat;
    if (stat(outputFile.c_str(), &outputStat) == 0 && !S_ISREG(outputStat.st_mode)) {
        throw std::runtime_error("ERROR: Unable to create output raster file \"" + outputFile + "\".");
    }
}

// The copy is written under a private name beside OUTPUT_FILE and put there only when the
// run has succeeded; until then the path keeps what it held.
void reserveCopy(PrivateOutput& privateCopy, const std::string& outputFile, const std::string& tiffExtension,
                 const std::vector<std::string>& files)
{
    if (!privateCopy.reserve(outputFile, tiffExtension, false, files)) {
        CPLError(CE_Failure, CPLE_FileIO, "%s: cannot create a file beside it: %s", outputFile.c_str(),
                 std::strerror(errno));
        throw std::runtime_error("ERROR: Unable to create output raster file \"" + outputFile + "\".");
    }
}

// The copy made as the source is, to be repaired in place, open for the repair.
GDALDatasetUniquePtr copyAsItIs(GDALDriver* driver, GDALDataset* source, const std::string& copyPath,
                                const std::string& outputFile)
{
    GDALDatasetUniquePtr dataset = copyToGeoTiff(driver, source, copyPath, outputFile, nullptr);
    // The copy holds back the tiles that hold nothing but nodata until it is closed, and a
    // tile read back before then gives the band's current nodata value, which the repair
    // changes before it reads: closed and opened again, every tile reads as the source's.
    dataset.reset();
    dataset.reset(GDALDataset::Open(copyPath.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
    if (!dataset) {
        throw std::runtime_error("ERROR: Unable to create output raster file \"" + outputFile + "\".");
    }
    return dataset;
}

// Now that the copy exists, any other path to it is caught as well.
void refuseImagesOverCopy(const char* ppmLabel, const std::string& ppmPath, const std::string& imageFile,
                          const std::string& outputFile)
{
    for (const auto& img : {std::make_pair(ppmLabel, ppmPath), std::make_pair("IMAGE_FILE", imageFile)}) {
        // OUTPUT_FILE holds the copy only once published: the same place counts as well.
        refuseSameFileOrPlace(img.first, img.second, "OUTPUT_FILE", outputFile);
    }
}

// The pixel rule of the template's parameters over the source band's nodata value.
RepairRule repairRuleOf(GDALRasterBand* sourceBand, const DataSetClass& params)
{
    RepairRule r;
    int has = FALSE;
    const double nodata = sourceBand != nullptr ? sourceBand->GetNoDataValue(&has) : 0.0;
    r.hasNodata = has != 0;
    r.nodata = toFloat(nodata);
    r.clampMin = params.CLAMP_MIN;
    r.clampMax = params.CLAMP_MAX;
    r.minMag = params.MIN_MAG;
    r.nodataVal = params.NODATA_VAL;
    return r;
}

// The lines of the source's nodata value, which the unrepaired copy holds too.
void printOriginalNodata(GDALRasterBand* band)
{
    int hasNodata = FALSE;
    const double origNodata = band->GetNoDataValue(&hasNodata);
    if (hasNodata) {
        std::cout << "ORIG NODATA: " << origNodata << std::endl;
        std::cout << "ORIG NODATA (float): " << static_cast<double>(toFloat(origNodata)) << std::endl;
    } else {
        std::cout << "ORIG NODATA undefined" << std::endl;
    }
}

// The counts of the pass, each with its share of all pixels.
void printRepairCounts(const RepairCounts& counts, double total, const DataSetClass& params)
{
    const long long modified = counts.aboveMax + counts.belowMin + counts.smallMag;
    std::cout << "Num NODATA values " << counts.nodata << " (" << percentOf(counts.nodata, total) << "%)" << std::endl;
    std::cout << "Num values below min clamp " << params.CLAMP_MIN << ": " << counts.belowMin << " ("
              << percentOf(counts.belowMin, total) << "%)" << std::endl;
    std::cout << "Num values above max clamp " << params.CLAMP_MAX << ": " << counts.aboveMax << " ("
              << percentOf(counts.aboveMax, total) << "%)" << std::endl;
    std::cout << "Num values with fabs() below minMag " << params.MIN_MAG << ": " << counts.smallMag << " ("
              << percentOf(counts.smallMag, total) << "%)" << std::endl;
    std::cout << "Num VALID  values " << counts.valid << " (" << percentOf(counts.valid, total) << "%)" << std::endl;
    std::cout << "Num values modified: " << modified << " (" << percentOf(modified, total) << "%)" << std::endl;
    std::cout << "Num DATA values: " << counts.valid << " (" << percentOf(counts.valid, total) << "%)" << std::endl;
}

}  // namespace

// The steps in the order of the report's lines and refusals. They stay in one function since
// they share the source, the copy, the repair pass and the coverage image, whose lives overlap
// in this order, and two ways through (the copy repaired as it is written, or repaired in place
// after a plain copy) meet again after the copy.
void DataSetClass::fixRaster()
{
    GDALDriver* driver = gtiffDriver();  // owned by the driver manager
    const std::string ppmPath = TMP_IMAGE_FILE.empty() ? "/tmp/image.ppm" : TMP_IMAGE_FILE;
    const char* const ppmLabel = TMP_IMAGE_FILE.empty() ? "coverage image" : "TMP_IMAGE_FILE";
    const bool drawImage = !IMAGE_FILE.empty();

    GDALDatasetUniquePtr source = openRasterReadOnly(SRC_FILE_RASTER);
    const std::vector<std::string> files = sourceFiles(SRC_FILE_RASTER, source.get());
    refuseWritesOverSource(OUTPUT_FILE, ppmLabel, ppmPath, IMAGE_FILE, drawImage, files);
    PrivateOutput privateCopy;
    const std::string tiffExtension = std::filesystem::path(OUTPUT_FILE).extension().string();
    reserveCopy(privateCopy, OUTPUT_FILE, tiffExtension, files);
    const std::string copyPath = privateCopy.writePath();
    boundBlockCache(source.get(), 2);
    const int width = source->GetRasterXSize();
    const int height = source->GetRasterYSize();

    // When every check passes on the source, the copy is repaired as it is written: one pass
    // over the data. Otherwise the copy is made as it is and the steps stop at the failing
    // check, as they always have.
    OneCopyPlan plan = planOneCopy(driver, source.get(), NODATA_VAL, IMAGE_LON_LAT_RES);
    if (drawImage && (sameFileOrPlace(ppmPath, OUTPUT_FILE) || sameFileOrPlace(IMAGE_FILE, OUTPUT_FILE))) {
        plan.ok = false;  // refused below, once the copy exists
    }
    WorkerPoolClass pool(WorkerPoolClass::availableCores(16) - 1);
    CoverageImageClass image;
    std::unique_ptr<CoverageRowsClass> imageRows;
    if (plan.ok && drawImage) {
        try {
            imageRows = std::make_unique<CoverageRowsClass>(image, width, height, plan.cellSize,
                                                            CoverageRowsClass::THREE_STATE);
            image.open(ppmPath, imageRows->numCells(), imageRows->numRows());
        } catch (const std::runtime_error&) {
            imageRows.reset();
            plan.ok = false;  // the steps report it in their place
        }
    }
    GDALRasterBand* sourceBand = source->GetRasterBand(1);  // owned by the source
    const RepairRule rule = repairRuleOf(sourceBand, *this);
    // The progress line of the pass; while the library's copy counts on a terminal as well, the
    // copy's count alone is shown, so that the two do not draw over each other.
    std::optional<ProgressLine> progress;
    const auto startProgress = [&](bool besideTheCopy) {
        if (!besideTheCopy || !isatty(STDOUT_FILENO)) {
            progress.emplace("fixRaster", "rows", height);
        }
        return progress ? &*progress : nullptr;
    };
    std::unique_ptr<RepairPassClass> pass;
    GDALDatasetUniquePtr dataset;
    if (plan.ok) {
        pass = std::make_unique<RepairPassClass>(sourceBand->GetRasterDataType(), isSignedByte(sourceBand), width,
                                                 height, rule, imageRows.get(), pool, startProgress(true));
        RepairingSourceClass repairing(source.get(), *pass, NODATA_VAL);
        dataset = copyToGeoTiff(driver, &repairing, copyPath, OUTPUT_FILE, &repairing);
        if (!pass->complete()) {
            throw std::logic_error("fixRaster: the copy did not read every pixel of the source");
        }
    } else {
        dataset = copyAsItIs(driver, source.get(), copyPath, OUTPUT_FILE);
    }
    if (drawImage) {
        refuseImagesOverCopy(ppmLabel, ppmPath, IMAGE_FILE, OUTPUT_FILE);
    }

    const int numBands = dataset->GetRasterCount();
    printDatasetDescription(dataset.get());

    double gt[6];
    readSquareGeoTransform(dataset.get(), gt, "ERROR: getting GEO Transform");
    const GeographicTransformPtr transform = transformToGeographic(dataset->GetProjectionRef());
    const GeographicResolution res = geographicResolution(*transform, gt, width, height, VERBOSE != 0);

    std::cout << "NUMBER RASTER BANDS: " << numBands << std::endl;
    requireBandCount(SRC_FILE_RASTER, numBands, 1, "fixRaster", "ERROR numRasterBand must be 1");
    GDALRasterBand* band = dataset->GetRasterBand(1);  // owned by the dataset
    if (plan.ok) {
        // The copy is repaired already; its pixels as copied are the source's, in the copy's blocks.
        CopyBlocksClass copyBlocks(sourceBand);
        printBandDescription(band, copyBlocks.GetRasterBand(1));
    } else {
        printBandDescription(band, band);
    }

    printOriginalNodata(plan.ok ? sourceBand : band);
    source.reset();
    sourceBand = nullptr;

    // Set as the copy's own band stores it (a Float32 band keeps it as a float); the repaired
    // copy was written with it already.
    setBandNodata(band, NODATA_VAL);

    if (VERBOSE) {
        std::cout << "nXSize: " << width << std::endl;
        std::cout << "nYSize: " << height << std::endl;
        printFloatSizeLines();
    }

    const std::string refusal = nodataValRefusal(NODATA_VAL, band);
    if (!refusal.empty()) {
        throw std::runtime_error(refusal);
    }

    const int cellSize = cellSizeFor(IMAGE_LON_LAT_RES / res.lonLat);
    if (plan.ok) {
        if (drawImage && cellSize != plan.cellSize) {
            throw std::logic_error("fixRaster: the copy's georeferencing gave another cell size than the source's");
        }
    } else {
        if (drawImage) {
            imageRows =
                std::make_unique<CoverageRowsClass>(image, width, height, cellSize, CoverageRowsClass::THREE_STATE);
            image.open(ppmPath, imageRows->numCells(), imageRows->numRows());
        }
        pass = std::make_unique<RepairPassClass>(band->GetRasterDataType(), isSignedByte(band), width, height, rule,
                                                 imageRows.get(), pool, startProgress(false));
        repairInPlace(band, *pass, OUTPUT_FILE);
    }
    if (progress) {
        progress->finish();
    }
    if (drawImage) {
        if (!imageRows->complete()) {
            throw std::logic_error("fixRaster: the coverage image is missing rows");
        }
        image.close();
    }

    const RepairCounts& counts = pass->counts();
    const double total = static_cast<double>(width) * static_cast<double>(height);
    printRepairCounts(counts, total, *this);

    storeStatistics(band, pass->statistics(), total);
    if (band->FlushCache() != CE_None) {
        throw std::runtime_error("ERROR: unable to write output raster file \"" + OUTPUT_FILE + "\"");
    }
    closeAndCheckCopy(std::move(dataset), copyPath, OUTPUT_FILE, width, height);

    if (drawImage) {
        image.convertTo(IMAGE_FILE);
    }
    // A previous copy's side files would describe the old pixels.
    privateCopy.publish({tiffExtension + ".aux.xml", tiffExtension + ".ovr", tiffExtension + ".msk"});
}
