// DataSetClass: the dispatch on FUNCTION and the five processing functions, each in its
// own section below (combine3D2D, fixRaster, fixVector, vectorCvg, mbRasterCvg).
#include "data_set.h"

#include "GdalDataModel.h"
#include "GdalHelpers.h"
#include "coverage_grid.h"
#include "coverage_image.h"
#include "height_shapefile.h"
#include "overlap_index.h"
#include "progress.h"
#include "repairing_source.h"
#include "worker_pool.h"
#include "run_outcome.h"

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
#include <iostream>
#include <limits>
#include <memory>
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

// Records the library's errors while in scope, still showing them as the library would:
// some read failures come only this way (a VRT whose source file has gone reads as zeros or
// nodata with a successful return), and a copy or a row made of them is no result.
class ErrorRecorder {
public:
    ErrorRecorder() : pusher(&ErrorRecorder::record, this) {}
    bool failed() const { return failures != 0; }

private:
    static void CPL_STDCALL record(CPLErr level, CPLErrorNum number, const char* message)
    {
        auto* self = static_cast<ErrorRecorder*>(CPLGetErrorHandlerUserData());
        if (level == CE_Failure || level == CE_Fatal) {
            ++self->failures;
        }
        CPLDefaultErrorHandler(level, number, message);
    }

    int failures = 0;
    CPLErrorHandlerPusher pusher;
};

// GDAL's terminal progress keeps its line open until the copy is complete; after a failed
// copy the line is ended, so that the error message starts a line of its own.
struct CopyProgress {
    bool lineOpen = false;
};

int CPL_STDCALL copyProgress(double done, const char* message, void* data)
{
    static_cast<CopyProgress*>(data)->lineOpen = done < 1.0;
    return GDALTermProgress(done, message, nullptr);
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
// streamed; a few rows of 256-pixel tiles are all that the row passes need.
void boundBlockCache(GDALDataset* dataset)
{
    GIntBig pixelBytes = 0;
    for (int b = 1; b <= dataset->GetRasterCount(); ++b) {
        pixelBytes += std::max(4, GDALGetDataTypeSizeBytes(dataset->GetRasterBand(b)->GetRasterDataType()));
    }
    const GIntBig tileRow = 256 * static_cast<GIntBig>(dataset->GetRasterXSize()) * std::max<GIntBig>(pixelBytes, 4);
    GDALSetCacheMax64(std::max<GIntBig>(GIntBig(16) << 20, 4 * tileRow));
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

// Pixels per image cell for a quotient of cell size over pixel size; never below 1, so it
// can always divide and size an array.
int cellSizeFor(double quotient)
{
    const double size = std::ceil(quotient - 1e-8);
    if (!std::isfinite(size) || size < 1.0 || size > static_cast<double>(std::numeric_limits<int>::max())) {
        return 1;
    }
    return static_cast<int>(size);
}

double percentOf(long long count, double total)
{
    return count * 100.0 / total;
}

// The geographic resolution of the raster from its four corners: RES_LON, RES_LAT and the
// smaller of the two; prints the corner and resolution lines when `verbose` is set.
struct GeographicResolution {
    double lon = 0.0;
    double lat = 0.0;
    double lonLat = 0.0;
};

GeographicResolution geographicResolution(OGRCoordinateTransformation& transform, const double gt[6], int width,
                                          int height, bool verbose)
{
    struct Corner {
        const char* label;
        double px, line, x, y;
    };
    Corner corners[4] = {{"UL", 0, 0, 0, 0},
                         {"LL", 0, double(height), 0, 0},
                         {"UR", double(width), 0, 0, 0},
                         {"LR", double(width), double(height), 0, 0}};
    for (auto& c : corners) {
        c.x = gt[0] + c.px * gt[1] + c.line * gt[2];
        c.y = gt[3] + c.px * gt[4] + c.line * gt[5];
        double z = 0.0;
        transform.Transform(1, &c.x, &c.y, &z);  // result deliberately not checked: a failed corner shows in the lines
    }
    const Corner& ul = corners[0];
    const Corner& ll = corners[1];
    const Corner& ur = corners[2];
    const Corner& lr = corners[3];
    GeographicResolution res;
    res.lon = (std::min(lr.x, ur.x) - std::max(ll.x, ul.x)) / width;
    res.lat = (std::min(ur.y, ul.y) - std::max(lr.y, ll.y)) / height;
    res.lonLat = std::min(res.lon, res.lat);
    if (verbose) {
        for (const auto& c : corners) {
            std::cout << c.label << " LONLAT: " << c.x << " " << c.y << std::endl;
        }
        std::cout << "RES_LON = " << res.lon << std::endl;
        std::cout << "RES_LAT = " << res.lat << std::endl;
        std::cout << "RES_LONLAT = " << res.lonLat << std::endl;
    }
    return res;
}

const char* const copyOptions[] = {"TILED=YES", "BLOCKXSIZE=256", nullptr};

// The georeferencing that a tiled GeoTIFF copy of `source` will hold (the driver may write a
// projection in its own words, or none): the driver writes it for a dataset of one pixel that
// carries the source's, and it is read back. False when the copy would hold no geotransform.
bool copyGeoreferencing(GDALDriver* gtiff, GDALDataset* source, double gt[6], std::string& projection)
{
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");  // owned by the driver manager
    if (mem == nullptr) {
        return false;
    }
    GDALDatasetUniquePtr one(mem->Create("", 1, 1, 1, GDT_Byte, nullptr));
    if (!one) {
        return false;
    }
    double sourceGt[6];
    if (source->GetGeoTransform(sourceGt) == CE_None) {
        one->SetGeoTransform(sourceGt);
    }
    if (const OGRSpatialReference* srs = source->GetSpatialRef()) {  // owned by the source
        one->SetSpatialRef(srs);
    }
    if (source->GetGCPCount() > 0) {
        one->SetGCPs(source->GetGCPCount(), source->GetGCPs(), source->GetGCPSpatialRef());
    }
    if (const char* areaOrPoint = source->GetMetadataItem(GDALMD_AREA_OR_POINT)) {
        one->SetMetadataItem(GDALMD_AREA_OR_POINT, areaOrPoint);
    }
    static int probes = 0;
    const std::string path =
        "/vsimem/bldprep_georeferencing_" + std::to_string(getpid()) + "_" + std::to_string(++probes) + ".tif";
    CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
    GDALDatasetUniquePtr written(
        gtiff->CreateCopy(path.c_str(), one.get(), FALSE, const_cast<char**>(copyOptions), nullptr, nullptr));
    written.reset();
    GDALDatasetUniquePtr probe(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
    bool hasGeoTransform = false;
    if (probe) {
        hasGeoTransform = probe->GetGeoTransform(gt) == CE_None;
        const char* text = probe->GetProjectionRef();  // owned by the probe
        projection = text != nullptr ? text : "";
    }
    probe.reset();
    VSIUnlink(path.c_str());
    return hasGeoTransform;
}

// Whether the repair can be made while the copy is written: every check that the steps make
// on the copy passes already on the source, so that a copy of the repairing source is the
// repaired copy. The cell size of the coverage image comes with it.
struct OneCopyPlan {
    bool ok = false;
    int cellSize = 1;
};

OneCopyPlan planOneCopy(GDALDriver* gtiff, GDALDataset* source, const ParameterTemplateClass& p)
{
    OneCopyPlan plan;
    if (source->GetRasterCount() != 1) {
        return plan;
    }
    GDALRasterBand* band = source->GetRasterBand(1);  // owned by the source
    if (std::fabs(p.NODATA_VAL) > FLT_MAX || !nodataUnfitFor(p.NODATA_VAL, band).empty()) {
        return plan;
    }
    double gt[6];
    std::string projection;
    if (!copyGeoreferencing(gtiff, source, gt, projection) || std::fabs(gt[5] + gt[1]) > 1e-8) {
        return plan;
    }
    GeographicTransformPtr transform;
    try {
        transform = transformToGeographic(projection.c_str());
    } catch (const std::runtime_error&) {
        return plan;
    }
    const GeographicResolution res =
        geographicResolution(*transform, gt, source->GetRasterXSize(), source->GetRasterYSize(), false);
    plan.cellSize = cellSizeFor(p.IMAGE_LON_LAT_RES / res.lonLat);
    plan.ok = true;
    return plan;
}

// Whether `a` and `b` may name the same file once the copy exists, by their paths alone.
bool mayBeTheSameFile(const std::string& a, const std::string& b)
{
    std::error_code ec;
    const std::filesystem::path pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ec);
    const std::filesystem::path pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), ec);
    return ec || pa == pb || sameFile(a, b);
}

// The GeoTIFF copy of `from` at `path`; throws what a repairing source failed on, or the
// message of a copy that cannot be made.
GDALDatasetUniquePtr copyToGeoTiff(GDALDriver* driver, GDALDataset* from, const std::string& path,
                                   const RepairingSourceClass* repairing)
{
    CopyProgress progress;
    ErrorRecorder errors;
    GDALDatasetUniquePtr dataset(
        driver->CreateCopy(path.c_str(), from, FALSE, const_cast<char**>(copyOptions), copyProgress, &progress));
    if (!dataset || errors.failed() || (repairing != nullptr && repairing->sourceReadFailed())) {
        if (progress.lineOpen) {
            std::printf("\n");
        }
        if (repairing != nullptr && repairing->failure()) {
            std::rethrow_exception(repairing->failure());
        }
        throw std::runtime_error("ERROR: Unable to create output raster file \"" + path + "\".");
    }
    if (dataset->GetAccess() != GA_Update) {
        dataset.reset();
        dataset.reset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
        if (!dataset) {
            throw std::runtime_error("ERROR: Unable to create output raster file \"" + path + "\".");
        }
    }
    return dataset;
}

// Prints the band's metadata, block, type and colour lines and its minimum and maximum as
// copied; `copyBlocks` gives the pixels as the copy held them before any repair.
void printBandDescription(GDALRasterBand* band, GDALRasterBand* copyBlocks)
{
    char** metadata = band->GetMetadata("");  // owned by the band
    if (metadata != nullptr) {
        std::cout << "RASTER METADATA: " << std::endl;
        for (char** entry = metadata; *entry != nullptr; ++entry) {
            std::cout << "    " << *entry << std::endl;
        }
    } else {
        std::cout << "NO RASTER METADATA: " << std::endl;
    }
    int blockX = 0, blockY = 0;
    band->GetBlockSize(&blockX, &blockY);
    std::printf("Block=%dx%d Type=%s, ColorInterp=%s\n", blockX, blockY, GDALGetDataTypeName(band->GetRasterDataType()),
                GDALGetColorInterpretationName(band->GetColorInterpretation()));

    int gotMin = FALSE, gotMax = FALSE;
    double minMax[2] = {band->GetMinimum(&gotMin), band->GetMaximum(&gotMax)};
    if (!gotMin || !gotMax) {
        std::cout << "calling GDALComputeRasterMinMax()" << std::endl;
        minMax[0] = minMax[1] = 0.0;
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);  // a band without data pixels has no min/max
        GDALComputeRasterMinMax(GDALRasterBand::ToHandle(copyBlocks), TRUE, minMax);
    }
    std::printf("Min=%.3f\nMax=%.3f\n", minMax[0], minMax[1]);
    if (band->GetOverviewCount() > 0) {
        std::printf("Band has %d overviews.\n", band->GetOverviewCount());
    }
    if (band->GetColorTable() != nullptr) {  // owned by the band
        std::printf("Band has a color table with %d entries.\n", band->GetColorTable()->GetColorEntryCount());
    }
}

// Repairs the copy in place, a few rows at a time, in the band's own data type: the way when
// the copy could not be repaired as it was made.
void repairInPlace(GDALRasterBand* band, RepairPassClass& pass, const std::string& outputFile)
{
    const int width = band->GetXSize();
    const int height = band->GetYSize();
    const int size = GDALGetDataTypeSizeBytes(pass.dataType());
    const int rows = std::clamp(static_cast<int>((GIntBig(16) << 20) / (static_cast<GIntBig>(width) * size)), 1, 256);
    std::vector<unsigned char> buffer(static_cast<size_t>(width) * rows * size);
    ErrorRecorder errors;
    for (int i = 0; i < height; i += rows) {
        const int n = std::min(rows, height - i);
        if (band->RasterIO(GF_Read, 0, i, width, n, buffer.data(), width, n, pass.dataType(), 0, 0, nullptr) !=
                CE_None ||
            errors.failed()) {
            std::ostringstream errStr;
            errStr << "ERROR: unable to read row " << i << " of \"" << outputFile << "\"";
            throw std::runtime_error(errStr.str());
        }
        pass.process(buffer.data(), 0, i, width, n, static_cast<long long>(width) * size);
        if (band->RasterIO(GF_Write, 0, i, width, n, buffer.data(), width, n, pass.dataType(), 0, 0, nullptr) !=
                CE_None ||
            errors.failed()) {
            std::ostringstream errStr;
            errStr << "ERROR: unable to write row " << i << " of \"" << outputFile << "\"";
            throw std::runtime_error(errStr.str());
        }
    }
}

// Stores the statistics of the valid pixels that hold a number, with their share of the band
// as the library states it; zeros when there are none.
void storeStatistics(GDALRasterBand* band, const ValidStatistics& stats, double total)
{
    if (stats.count != 0) {
        band->SetStatistics(stats.min, stats.max, static_cast<double>(stats.mean), stats.stddev());
        band->SetMetadataItem("STATISTICS_VALID_PERCENT", CPLSPrintf("%.4g", stats.count * 100.0 / total));
    } else {
        band->SetStatistics(0.0, 0.0, 0.0, 0.0);
        band->SetMetadataItem("STATISTICS_VALID_PERCENT", "0");
    }
    // The copy carries the source's statistics items; these are exact.
    band->SetMetadataItem("STATISTICS_APPROXIMATE", nullptr);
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
    boundBlockCache(source.get());
    const int width = source->GetRasterXSize();
    const int height = source->GetRasterYSize();

    // When every check passes on the source, the copy is repaired as it is written: one pass
    // over the data. Otherwise the copy is made as it is and the steps stop at the failing
    // check, as they always have.
    OneCopyPlan plan = planOneCopy(driver, source.get(), *this);
    if (drawImage && (mayBeTheSameFile(ppmPath, OUTPUT_FILE) || mayBeTheSameFile(IMAGE_FILE, OUTPUT_FILE))) {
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
    ProgressLine progress("fixRaster", "rows", height);
    std::unique_ptr<RepairPassClass> pass;
    GDALDatasetUniquePtr dataset;
    if (plan.ok) {
        pass = std::make_unique<RepairPassClass>(sourceBand->GetRasterDataType(), isSignedByte(sourceBand), width,
                                                 height, rule, imageRows.get(), pool, &progress);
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
                                                 imageRows.get(), pool, &progress);
        repairInPlace(band, *pass, OUTPUT_FILE);
    }
    progress.finish();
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
    std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter> outputSrs;
    if (const OGRSpatialReference* srcSrs = srcLayer->GetSpatialRef()) {  // owned by the layer
        outputSrs.reset(srcSrs->Clone());
        outputSrs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    }
    HeightShapefileClass output(OUTPUT_FILE, OUTPUT_LAYER, OUTPUT_HEIGHT_FIELD_NAME, outputSrs.get());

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
    boundBlockCache(dataset.get());

    const int cellSize = cellSizeFor(IMAGE_LON_LAT_RES / gt[1]);
    std::vector<float> row(static_cast<size_t>(width));
    const double total = static_cast<double>(width) * static_cast<double>(height);

    // Both images wait, complete, for their conversions at the end.
    CoverageImageClass images[2];
    for (int t = 1; t <= 2; ++t) {
        GDALRasterBand* band = dataset->GetRasterBand(t);  // owned by the dataset
        int hasNodata = FALSE;
        const float nodata = toFloat(band->GetNoDataValue(&hasNodata));
        if (hasNodata) {
            std::cout << "NODATA: " << static_cast<double>(nodata) << std::endl;
        } else {
            std::cout << "NODATA undefined" << std::endl;
        }
        if (VERBOSE) {
            printFloatSizeLines();
        }

        // Band 1 shows all data / all nodata / mixed; band 2 marks cells holding any data.
        CellRowClass cellRow(width, height, cellSize, t == 1 ? -1 : 3);
        CoverageImageClass& image = images[t - 1];
        image.open("/tmp/image_" + std::to_string(t) + ".ppm", cellRow.numCells(), cellRow.numRows());

        long long nodataCount = 0;
        long long dataCount = 0;
        ProgressLine progress("mbRasterCvg band " + std::to_string(t), "rows", height);
        ErrorRecorder errors;
        for (int i = 0; i < height; ++i) {
            progress.step();
            if (band->RasterIO(GF_Read, 0, i, width, 1, row.data(), width, 1, GDT_Float32, 0, 0, nullptr) != CE_None ||
                errors.failed()) {
                std::ostringstream errStr;
                errStr << "ERROR in mbRasterCvg(), unable to read row " << i << " of band " << t;
                throw std::runtime_error(errStr.str());
            }
            for (int begin = 0, cell = 0; begin < width; begin += cellSize, ++cell) {
                const int end = std::min(width, begin + cellSize);
                int runNodata = 0;
                if (hasNodata) {
                    for (int j = begin; j < end; ++j) {
                        runNodata += row[static_cast<size_t>(j)] == nodata ? 1 : 0;
                    }
                }
                const int runData = end - begin - runNodata;
                nodataCount += runNodata;
                dataCount += runData;
                if (t == 1) {
                    if (runNodata != 0) {
                        cellRow.mergeCell(cell, 0);
                    }
                    if (runData != 0) {
                        cellRow.mergeCell(cell, 1);
                    }
                } else if (runData != 0) {
                    cellRow.setCell(cell, 4);
                }
            }
            if (cellRow.isDue(i)) {
                cellRow.emit(image, rasterPalette());
            }
        }
        progress.finish();
        image.close();
        std::cout << "Num NODATA values " << nodataCount << " (" << percentOf(nodataCount, total) << "%)" << std::endl;
        std::cout << "Num VALID  values " << dataCount << " (" << percentOf(dataCount, total) << "%)" << std::endl;
    }
    std::vector<float>().swap(row);
    dataset.reset();

    // Band 1's picture written over band 2's PPM file would be converted again as band 2's.
    // That file takes its path only when converted, so the paths are compared as well.
    const auto place = [](const std::string& path) {
        std::error_code ec;
        return std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    };
    if (sameFile(IMAGE_FILE, "/tmp/image_2.ppm") ||
        (!IMAGE_FILE.empty() && place(IMAGE_FILE) == place("/tmp/image_2.ppm"))) {
        throw std::runtime_error(
            "ERROR: IMAGE_FILE \"" + IMAGE_FILE +
            "\" is the same file as coverage image \"/tmp/image_2.ppm\"; refusing to overwrite it");
    }
    images[0].convertTo(IMAGE_FILE);
    images[1].convertTo(IMAGE_FILE_2);
}
