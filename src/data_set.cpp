// DataSetClass: the dispatch on FUNCTION and the five processing functions, each in its
// own section below (combine3D2D, fixRaster, fixVector, vectorCvg, mbRasterCvg).
#include "data_set.h"

#include "GdalDataModel.h"
#include "GdalHelpers.h"
#include "band_coverage.h"
#include "coverage_grid.h"
#include "coverage_image.h"
#include "height_shapefile.h"
#include "overlap_index.h"
#include "progress.h"
#include "repairing_source.h"
#include "run_outcome.h"
#include "worker_pool.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

DataSetClass::DataSetClass() = default;

DataSetClass::~DataSetClass() = default;

// ---- progress ----

namespace {

// The number of features a pass over `layer` will read, for the progress line; counted only
// when the line is shown, since some drivers count by reading the whole layer.
long long progressFeatureTotal(OGRLayer* layer)
{
    return ProgressLine::onTerminal() ? static_cast<long long>(layer->GetFeatureCount()) : -1;
}

}  // namespace

void DataSetClass::run()
{
    if (FUNCTION == "combine3D2D") {
        combine3D2D();
    } else if (FUNCTION == "fixRaster") {
        fixRaster();
    } else if (FUNCTION == "fixVector") {
        fixVector();
    } else if (FUNCTION == "vectorCvg") {
        vectorCvg();
    } else if (FUNCTION == "mbRasterCvg") {
        mbRasterCvg();
    } else {
        std::ostringstream errStr;
        errStr << "ERROR: function set to unrecognized value: " << FUNCTION;
        throw std::runtime_error(errStr.str());
    }
}

// ---- combine3D2D ----

namespace {

using FeaturePtr = std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter>;
using GeometryPtr = std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter>;
using CombineTransformPtr = std::unique_ptr<OGRCoordinateTransformation, GdalHelpers::TransformDeleter>;

// The buildings of one feature: its geometry when that is exactly a plain polygon, each
// member in order when it is exactly a multipolygon, none for any other geometry.
template <typename Visit>
void forEachBuilding(const OGRGeometry* geometry, Visit visit)
{
    if (geometry == nullptr) {
        return;
    }
    if (geometry->getGeometryType() == wkbPolygon) {
        visit(*geometry);
    } else if (geometry->getGeometryType() == wkbMultiPolygon) {
        for (const OGRGeometry* member : GdalHelpers::MultiGeometryIterable(*geometry->toMultiPolygon())) {
            visit(*member);
        }
    }
}

// The transformation of the 2D buildings into the 3D source's coordinates: null when they
// need none (either source has no coordinate system, or both have the same one).
CombineTransformPtr transformInto3D(const GdalDataModel& model2D, const std::string& src2D,
                                    const GdalDataModel& model3D, const std::string& src3D)
{
    const OGRSpatialReference* srs2D = model2D.layerSrsGisOrder.get();  // x = easting or longitude
    const OGRSpatialReference* srs3D = model3D.layerSrsGisOrder.get();
    if (srs2D == nullptr || srs3D == nullptr || srs2D->IsSame(srs3D)) {
        return nullptr;
    }
    // The library says why on standard error.
    CombineTransformPtr transform(OGRCreateCoordinateTransformation(srs2D, srs3D));
    if (!transform) {
        throw std::runtime_error("ERROR: no coordinate transformation from the coordinate system of SRC_FILE_2D " +
                                 src2D + " into that of SRC_FILE_3D " + src3D + " can be made");
    }
    return transform;
}

}  // namespace

void DataSetClass::combine3D2D()
{
    GDALAllRegister();
    const auto model3D = std::make_unique<GdalDataModel>(SRC_FILE_3D, HEIGHT_FIELD_NAME_3D);
    const auto model2D = std::make_unique<GdalDataModel>(SRC_FILE_2D, HEIGHT_FIELD_NAME_2D);
    refuseOutputOverInput(OUTPUT_FILE, {SRC_FILE_3D, SRC_FILE_2D});
    const CombineTransformPtr to3D = transformInto3D(*model2D, SRC_FILE_2D, *model3D, SRC_FILE_3D);
    // The output is in the 3D source's coordinates, which the 2D buildings are brought into.
    const OGRSpatialReference* outputSrs =
        model3D->layerSrsGisOrder ? model3D->layerSrsGisOrder.get() : model2D->layerSrsGisOrder.get();
    HeightShapefileClass output(OUTPUT_FILE, OUTPUT_LAYER, OUTPUT_HEIGHT_FIELD_NAME, outputSrs);

    // 3D pass: every building is written; every feature, building or not, may discard 2D ones.
    OGRLayer* layer3D = model3D->layer;
    OverlapIndexClass overlap(*model3D->dataSource, layer3D);
    FeaturePtr feature;
    ProgressLine progress3D("combine3D2D 3D", "features", progressFeatureTotal(layer3D));
    layer3D->ResetReading();
    for (feature.reset(layer3D->GetNextFeature()); feature; feature.reset(layer3D->GetNextFeature())) {
        progress3D.step();
        const OGRGeometry* geometry = feature->GetGeometryRef();
        overlap.add(geometry, feature->GetFID());
        const double height = model3D->heightOf(*feature);
        forEachBuilding(geometry, [&](const OGRGeometry& building) { output.writeBuilding(&building, height); });
    }
    progress3D.finish();
    overlap.build();

    // 2D pass: a 2D building is kept only where no 3D feature meets it.
    int used = 0;
    int discarded = 0;
    OGRLayer* layer2D = model2D->layer;
    ProgressLine progress2D("combine3D2D 2D", "features", progressFeatureTotal(layer2D));
    GeometryPtr transformed;
    layer2D->ResetReading();
    for (feature.reset(layer2D->GetNextFeature()); feature; feature.reset(layer2D->GetNextFeature())) {
        progress2D.step();
        const double height = model2D->heightOf(*feature);
        forEachBuilding(feature->GetGeometryRef(), [&](const OGRGeometry& member) {
            const OGRGeometry* building = &member;
            if (to3D) {
                transformed.reset(member.clone());
                if (transformed->transform(to3D.get()) != OGRERR_NONE) {  // the library says why
                    // Nothing half-combined is left behind to pass for a result.
                    output.discard();
                    std::ostringstream errStr;
                    errStr << "ERROR: feature " << feature->GetFID() << " of SRC_FILE_2D " << SRC_FILE_2D
                           << " cannot be transformed into the coordinate system of SRC_FILE_3D " << SRC_FILE_3D;
                    throw std::runtime_error(errStr.str());
                }
                building = transformed.get();
            }
            if (overlap.overlapsAny(*building)) {
                ++discarded;
            } else {
                output.writeBuilding(building, height);
                ++used;
            }
        });
    }
    progress2D.finish();
    feature.reset();
    output.close();

    std::cout << "NUM 2D POLYGONS USED: " << used << std::endl;
    std::cout << "NUM 2D POLYGONS DISCARDED: " << discarded << std::endl;
}

// ---- fixRaster ----

namespace {

struct CslDeleter {
    void operator()(char** list) const { CSLDestroy(list); }
};
using CslPtr = std::unique_ptr<char*, CslDeleter>;

// Registers the drivers and prints the GTiff capabilities; without GTiff the process ends.
GDALDriver* gtiffDriver()
{
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");  // owned by the driver manager
    if (driver == nullptr) {
        exitRunAfterFailure("GTiff driver not available.");  // prints nothing, as ever
    }
    char** metadata = driver->GetMetadata("");  // owned by the driver
    if (CSLFetchBoolean(metadata, GDAL_DCAP_CREATE, FALSE)) {
        std::printf("Driver %s supports Create() method.\n", "GTiff");
    }
    if (CSLFetchBoolean(metadata, GDAL_DCAP_CREATECOPY, FALSE)) {
        std::printf("Driver %s supports CreateCopy() method.\n", "GTiff");
    }
    return driver;
}

GDALDatasetUniquePtr openRasterReadOnly(const std::string& path)
{
    GDALDatasetUniquePtr dataset(GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly)));
    if (!dataset) {
        throw std::runtime_error("ERROR: Unable to open raster file \"" + path + "\" for reading.");
    }
    return dataset;
}

bool sameFile(const std::string& a, const std::string& b)
{
    if (a.empty() || b.empty()) {
        return false;
    }
    // The same path counts even before the file exists (a copy not yet made).
    return a == b || sameExistingFile(a, b);
}

// The files a source raster is read from: its own path first, then what the library lists
// for it (sidecar files, the sources of a VRT).
std::vector<std::string> sourceFiles(const std::string& source, GDALDataset* dataset)
{
    std::vector<std::string> files = {source};
    CslPtr fileList(dataset->GetFileList());
    for (char** f = fileList.get(); f != nullptr && *f != nullptr; ++f) {
        files.emplace_back(*f);
    }
    return files;
}

// No input is ever overwritten: refuses, before anything is written, a path that the
// function would write (`label` names it) when it is one of the source's files, compared
// by device and inode so that other paths to the same file are caught too.
void refuseOverSource(const std::string& label, const std::string& written, const std::vector<std::string>& files)
{
    for (const auto& file : files) {
        if (sameFile(written, file)) {
            std::ostringstream errStr;
            errStr << "ERROR: " << label << " \"" << written << "\" is the same file as ";
            if (&file == &files.front()) {
                errStr << "SRC_FILE_RASTER \"" << file << "\"";
            } else {
                errStr << "\"" << file << "\", read for SRC_FILE_RASTER \"" << files.front() << "\"";
            }
            errStr << "; refusing to overwrite it";
            throw std::runtime_error(errStr.str());
        }
    }
}

// GDAL's default block cache (a share of the RAM) costs time and memory when a raster is
// streamed; `tileRows` rows of 256-pixel tiles of every band are all that a pass needs (the
// copy holds the row of tiles it is writing, the reads the rows they are reading).
void boundBlockCache(GDALDataset* dataset, int tileRows)
{
    GIntBig pixelBytes = 0;
    for (int b = 1; b <= dataset->GetRasterCount(); ++b) {
        pixelBytes += std::max(4, GDALGetDataTypeSizeBytes(dataset->GetRasterBand(b)->GetRasterDataType()));
    }
    const GIntBig tileRow = 256 * static_cast<GIntBig>(dataset->GetRasterXSize()) * std::max<GIntBig>(pixelBytes, 4);
    GDALSetCacheMax64(std::max<GIntBig>(GIntBig(16) << 20, tileRows * tileRow));
}

void printDatasetDescription(GDALDataset* dataset)
{
    GDALDriver* driver = dataset->GetDriver();  // owned by the driver manager
    const char* shortName = driver != nullptr ? driver->GetDescription() : "";
    const char* longName = driver != nullptr ? driver->GetMetadataItem(GDAL_DMD_LONGNAME, "") : nullptr;
    std::printf("Driver: %s/%s\n", shortName, longName != nullptr ? longName : "");
    std::printf("Size is %dx%dx%d\n", dataset->GetRasterXSize(), dataset->GetRasterYSize(), dataset->GetRasterCount());
    const char* projection = dataset->GetProjectionRef();  // owned by the dataset
    if (projection != nullptr) {
        std::printf("Projection is `%s'\n", projection);
    }
}

// Reads and prints origin and pixel size, then insists on square north-up pixels.
void readSquareGeoTransform(GDALDataset* dataset, double gt[6], const char* missingMessage)
{
    if (dataset->GetGeoTransform(gt) != CE_None) {
        throw std::runtime_error(missingMessage);
    }
    std::printf("Origin = (%.6f,%.6f)\n", gt[0], gt[3]);
    std::printf("Pixel Size = (%.6f,%.6f)\n", gt[1], gt[5]);
    if (std::fabs(gt[5] + gt[1]) > 1e-8) {
        throw std::runtime_error("ERROR: X / Y pixel sizes not properly set");
    }
}

// The VERBOSE lines on the pixel type that the rows are exchanged in (the enumeration
// constants' own size, hence 4 for Float64 too).
void printFloatSizeLines()
{
    std::cout << "GDALGetDataTypeSizeBytes(GDT_Float32) = " << GDALGetDataTypeSizeBytes(GDT_Float32) << std::endl;
    std::cout << "sizeof(GDT_Float32) = " << sizeof(GDT_Float32) << std::endl;
    std::cout << "sizeof(GDT_Float64) = " << sizeof(GDT_Float64) << std::endl;
    std::cout << "sizeof(float) = " << sizeof(float) << std::endl;
}

double percentOf(long long count, double total)
{
    return count * 100.0 / total;
}

// Whether `a` and `b` name the same file, also one that does not exist yet (a picture or PPM
// file not yet put in place, a copy not yet made): the same file, or the same place once
// every link and "." and ".." of the paths' existing parts is resolved.
bool sameFileOrPlace(const std::string& a, const std::string& b)
{
    if (sameFile(a, b)) {
        return true;
    }
    if (a.empty() || b.empty()) {
        return false;
    }
    std::error_code ea, eb;
    const std::filesystem::path pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ea), ea);
    const std::filesystem::path pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, eb), eb);
    return !ea && !eb && pa == pb;
}

}  // namespace

void DataSetClass::fixRaster()
{
    GDALDriver* driver = gtiffDriver();  // owned by the driver manager
    const std::string ppmPath = TMP_IMAGE_FILE.empty() ? "/tmp/image.ppm" : TMP_IMAGE_FILE;
    const char* const ppmLabel = TMP_IMAGE_FILE.empty() ? "coverage image" : "TMP_IMAGE_FILE";
    const bool drawImage = !IMAGE_FILE.empty();

    GDALDatasetUniquePtr source = openRasterReadOnly(SRC_FILE_RASTER);
    {
        const std::vector<std::string> files = sourceFiles(SRC_FILE_RASTER, source.get());
        refuseOverSource("OUTPUT_FILE", OUTPUT_FILE, files);
        if (drawImage) {
            refuseOverSource(ppmLabel, ppmPath, files);
            refuseOverSource("IMAGE_FILE", IMAGE_FILE, files);
        }
    }
    // Only a regular file can take the copy; the library would block on a FIFO there.
    struct stat outputStat;
    if (stat(OUTPUT_FILE.c_str(), &outputStat) == 0 && !S_ISREG(outputStat.st_mode)) {
        throw std::runtime_error("ERROR: Unable to create output raster file \"" + OUTPUT_FILE + "\".");
    }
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
    const RepairRule rule = [&] {
        RepairRule r;
        int has = FALSE;
        const double nodata = sourceBand != nullptr ? sourceBand->GetNoDataValue(&has) : 0.0;
        r.hasNodata = has != 0;
        r.nodata = toFloat(nodata);
        r.clampMin = CLAMP_MIN;
        r.clampMax = CLAMP_MAX;
        r.minMag = MIN_MAG;
        r.nodataVal = NODATA_VAL;
        return r;
    }();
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
        dataset = copyToGeoTiff(driver, &repairing, OUTPUT_FILE, &repairing);
        if (!pass->complete()) {
            throw std::logic_error("fixRaster: the copy did not read every pixel of the source");
        }
    } else {
        dataset = copyToGeoTiff(driver, source.get(), OUTPUT_FILE, nullptr);
        // The copy holds back the tiles that hold nothing but nodata until it is closed, and a
        // tile read back before then gives the band's current nodata value, which the repair
        // changes before it reads: closed and opened again, every tile reads as the source's.
        dataset.reset();
        dataset.reset(GDALDataset::Open(OUTPUT_FILE.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
        if (!dataset) {
            throw std::runtime_error("ERROR: Unable to create output raster file \"" + OUTPUT_FILE + "\".");
        }
    }
    if (drawImage) {
        // Now that the copy exists, any other path to it is caught as well.
        for (const auto& img : {std::make_pair(ppmLabel, ppmPath), std::make_pair("IMAGE_FILE", IMAGE_FILE)}) {
            if (sameFile(img.second, OUTPUT_FILE)) {
                throw std::runtime_error(std::string("ERROR: ") + img.first + " \"" + img.second +
                                         "\" is the same file as OUTPUT_FILE \"" + OUTPUT_FILE +
                                         "\"; refusing to overwrite it");
            }
        }
    }

    const int numBands = dataset->GetRasterCount();
    printDatasetDescription(dataset.get());

    double gt[6];
    readSquareGeoTransform(dataset.get(), gt, "ERROR: getting GEO Transform");
    const GeographicTransformPtr transform = transformToGeographic(dataset->GetProjectionRef());
    const GeographicResolution res = geographicResolution(*transform, gt, width, height, VERBOSE != 0);

    std::cout << "NUMBER RASTER BANDS: " << numBands << std::endl;
    if (numBands != 1) {
        throw std::runtime_error("ERROR numRasterBand must be 1");
    }
    GDALRasterBand* band = dataset->GetRasterBand(1);  // owned by the dataset
    if (plan.ok) {
        // The copy is repaired already; its pixels as copied are the source's, in the copy's blocks.
        CopyBlocksClass copyBlocks(sourceBand);
        printBandDescription(band, copyBlocks.GetRasterBand(1));
    } else {
        printBandDescription(band, band);
    }

    // The source's nodata value, which the unrepaired copy holds too.
    int hasNodata = FALSE;
    const double origNodata = (plan.ok ? sourceBand : band)->GetNoDataValue(&hasNodata);
    if (hasNodata) {
        std::cout << "ORIG NODATA: " << origNodata << std::endl;
        std::cout << "ORIG NODATA (float): " << static_cast<double>(toFloat(origNodata)) << std::endl;
    } else {
        std::cout << "ORIG NODATA undefined" << std::endl;
    }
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

    if (std::fabs(NODATA_VAL) > FLT_MAX) {
        std::ostringstream errStr;
        errStr << "ERROR: nodataVal set to illegal value: " << NODATA_VAL << ", max value for float is " << FLT_MAX;
        throw std::runtime_error(errStr.str());
    }
    const std::string unfit = nodataUnfitFor(NODATA_VAL, band);
    if (!unfit.empty()) {
        std::ostringstream errStr;
        errStr << "ERROR: nodataVal set to illegal value: " << NODATA_VAL << ", " << unfit;
        throw std::runtime_error(errStr.str());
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
    const long long modified = counts.aboveMax + counts.belowMin + counts.smallMag;
    std::cout << "Num NODATA values " << counts.nodata << " (" << percentOf(counts.nodata, total) << "%)" << std::endl;
    std::cout << "Num values below min clamp " << CLAMP_MIN << ": " << counts.belowMin << " ("
              << percentOf(counts.belowMin, total) << "%)" << std::endl;
    std::cout << "Num values above max clamp " << CLAMP_MAX << ": " << counts.aboveMax << " ("
              << percentOf(counts.aboveMax, total) << "%)" << std::endl;
    std::cout << "Num values with fabs() below minMag " << MIN_MAG << ": " << counts.smallMag << " ("
              << percentOf(counts.smallMag, total) << "%)" << std::endl;
    std::cout << "Num VALID  values " << counts.valid << " (" << percentOf(counts.valid, total) << "%)" << std::endl;
    std::cout << "Num values modified: " << modified << " (" << percentOf(modified, total) << "%)" << std::endl;
    std::cout << "Num DATA values: " << counts.valid << " (" << percentOf(counts.valid, total) << "%)" << std::endl;

    storeStatistics(band, pass->statistics(), total);
    if (band->FlushCache() != CE_None) {
        throw std::runtime_error("ERROR: unable to write output raster file \"" + OUTPUT_FILE + "\"");
    }
    dataset.reset();

    if (drawImage) {
        image.convertTo(IMAGE_FILE);
    }
}

// ---- fixVector ----

namespace {

// The image files that a coverage grid writes must never replace the source.
void refuseCoverageImagesOverInput(const std::string& ppmPath, const std::string& imageFile, const GdalDataModel& model,
                                   const std::string& source)
{
    refuseImageOverInput("TMP_IMAGE_FILE", ppmPath, model.dataSource, source);
    refuseImageOverInput("IMAGE_FILE", imageFile, model.dataSource, source);
}

}  // namespace

void DataSetClass::fixVector()
{
    GDALAllRegister();
    auto model = std::make_unique<GdalDataModel>(SRC_FILE_VECTOR, SRC_HEIGHT_FIELD_NAME);
    OGRLayer* srcLayer = model->layer;  // owned by the model's data source

    const bool drawImage = !IMAGE_FILE.empty();
    const std::string ppmPath = coverageImagePath(TMP_IMAGE_FILE);
    refuseOutputOverInput(OUTPUT_FILE, {SRC_FILE_VECTOR});
    if (drawImage) {
        refuseCoverageImagesOverInput(ppmPath, IMAGE_FILE, *model, SRC_FILE_VECTOR);
        // Nor may they replace the shapefile that this run writes.
        refuseWriteOver("TMP_IMAGE_FILE", ppmPath, "OUTPUT_FILE", OUTPUT_FILE);
        refuseWriteOver("IMAGE_FILE", IMAGE_FILE, "OUTPUT_FILE", OUTPUT_FILE);
    }

    // The extent serves only the extent lines and the grid; a layer without one is refused
    // when a grid is to be drawn, and only noted when the lines alone were asked for.
    std::unique_ptr<CoverageGridClass> grid;
    if (drawImage) {
        const CoverageExtent extent = readLayerExtent(srcLayer);
        if (VERBOSE != 0) {
            printExtentLines(extent, std::cout);
        }
        grid = std::make_unique<CoverageGridClass>(extent, IMAGE_LON_LAT_RES);
        grid->openImage(ppmPath);
    } else if (VERBOSE != 0) {
        CoverageExtent extent;
        if (tryReadLayerExtent(srcLayer, extent)) {
            printExtentLines(extent, std::cout);
        } else {
            std::cout << "WARNING: " << layerExtentFailure(srcLayer) << std::endl;
        }
    }

    // The output keeps the source's coordinate system, with x as easting or longitude.
    HeightShapefileClass output(OUTPUT_FILE, OUTPUT_LAYER, OUTPUT_HEIGHT_FIELD_NAME, model->layerSrsGisOrder.get());

    int numUnrecognized = 0;
    int numNull = 0;
    int numPolygon = 0;
    ProgressLine progress("fixVector", "features", progressFeatureTotal(srcLayer));
    srcLayer->ResetReading();
    FeaturePtr feature;
    for (feature.reset(srcLayer->GetNextFeature()); feature; feature.reset(srcLayer->GetNextFeature())) {
        progress.step();
        const OGRGeometry* geometry = feature->GetGeometryRef();  // owned by the feature
        if (geometry == nullptr) {
            ++numNull;
            continue;
        }
        const OGRwkbGeometryType type = geometry->getGeometryType();
        if (type == wkbPolygon) {
            output.writeBuilding(geometry, model->heightOf(*feature));
            ++numPolygon;
        } else if (type == wkbMultiPolygon) {
            const double height = model->heightOf(*feature);
            for (const OGRGeometry* member : GdalHelpers::MultiGeometryIterable(*geometry->toMultiPolygon())) {
                output.writeBuilding(member, height);
                ++numPolygon;
            }
        } else {
            std::cout << "WARNING: Unrecognized Geometry Type: " << OGRGeometryTypeToName(type) << std::endl;
            ++numUnrecognized;
            continue;
        }
        if (grid) {
            grid->markGeometry(*geometry);  // a multipolygon by its whole bounding box
        }
    }
    feature.reset();
    progress.finish();

    std::cout << "NUM_UNRECOGNIZED_GEOMETRY: " << numUnrecognized << std::endl;
    std::cout << "NUM_NULL_GEOMETRY: " << numNull << std::endl;
    std::cout << "NUM_POLYGON: " << numPolygon << std::endl;

    if (grid) {
        grid->writeImage();
        grid->convertTo(IMAGE_FILE);
    }
    output.close();
}

// ---- vectorCvg ----

void DataSetClass::vectorCvg()
{
    GDALAllRegister();
    auto model = std::make_unique<GdalDataModel>(SRC_FILE_VECTOR, std::string());
    OGRLayer* srcLayer = model->layer;  // owned by the model's data source

    const std::string ppmPath = coverageImagePath(TMP_IMAGE_FILE);
    refuseCoverageImagesOverInput(ppmPath, IMAGE_FILE, *model, SRC_FILE_VECTOR);

    const CoverageExtent extent = readLayerExtent(srcLayer);
    printExtentLines(extent, std::cout);
    CoverageGridClass grid(extent, IMAGE_LON_LAT_RES);
    grid.openImage(ppmPath);

    requireShapefileDriver();  // only its presence is asked for

    ProgressLine progress("vectorCvg", "features", progressFeatureTotal(srcLayer));
    srcLayer->ResetReading();
    FeaturePtr feature;
    for (feature.reset(srcLayer->GetNextFeature()); feature; feature.reset(srcLayer->GetNextFeature())) {
        progress.step();
        const OGRGeometry* geometry = feature->GetGeometryRef();  // owned by the feature
        if (geometry == nullptr) {
            continue;
        }
        const OGRwkbGeometryType type = geometry->getGeometryType();
        if (type == wkbPolygon) {
            grid.markGeometry(*geometry);
        } else {
            std::cout << "Contains features of type: " << OGRGeometryTypeToName(type) << std::endl;
        }
    }
    feature.reset();
    progress.finish();

    grid.writeImage();
    grid.convertTo(IMAGE_FILE);
}

// ---- mbRasterCvg ----

void DataSetClass::mbRasterCvg()
{
    gtiffDriver();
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
    if (numBands != 2) {
        throw std::runtime_error("ERROR in mbRasterCvg(), numRasterBand must be 2");
    }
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
    // error handler (a VRT whose file has gone) counts as well.
    const auto readRows = [&](int t, int y0, int n, float* into) {
        GdalHelpers::ErrorRecorder errors;
        return bands[t]->RasterIO(GF_Read, 0, y0, width, n, into, width, n, GDT_Float32, 0, 0, nullptr) == CE_None &&
               !errors.failed();
    };
    struct Swath {
        std::vector<float> rows[2];
        std::future<bool> read[2];
    };
    Swath swaths[2];
    for (Swath& sw : swaths) {
        for (auto& r : sw.rows) {
            r.resize(static_cast<size_t>(width) * swathRows);
        }
    }
    const auto startReading = [&](Swath& sw, int y0, bool withBand2) {
        const int n = std::min(swathRows, height - y0);
        const auto launch = second ? std::launch::async : std::launch::deferred;
        sw.read[0] = std::async(launch, [&, y0, n] { return readRows(0, y0, n, sw.rows[0].data()); });
        sw.read[1] = withBand2 ? std::async(launch, [&, y0, n] { return readRows(1, y0, n, sw.rows[1].data()); })
                               : std::future<bool>();
    };
    ProgressLine progress("mbRasterCvg", "rows", height);
    startReading(swaths[0], 0, !band2Failure);
    for (int y0 = 0, k = 0; y0 < height; y0 += swathRows, ++k) {
        Swath& sw = swaths[k % 2];
        const int n = std::min(swathRows, height - y0);
        const bool withBand2 = sw.read[1].valid();
        const bool read1 = sw.read[0].get();
        const bool read2 = withBand2 && sw.read[1].get();
        if (read1 && (!withBand2 || read2)) {
            if (y0 + swathRows < height) {
                startReading(swaths[(k + 1) % 2], y0 + swathRows, !band2Failure);
            }
            pass.process(coverage[0], sw.rows[0].data(), y0, n);
            if (withBand2) {
                pass.process(coverage[1], sw.rows[1].data(), y0, n);
            }
        } else {
            // Row by row, to find the first row that cannot be read: band 1's stops the run at
            // once, band 2's once band 1 is done.
            for (int i = y0; i < y0 + n; ++i) {
                if (!readRows(0, i, 1, sw.rows[0].data())) {
                    std::rethrow_exception(rowError(i, 1));
                }
                pass.process(coverage[0], sw.rows[0].data(), i, 1);
                if (!band2Failure) {
                    if (readRows(1, i, 1, sw.rows[1].data())) {
                        pass.process(coverage[1], sw.rows[1].data(), i, 1);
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
