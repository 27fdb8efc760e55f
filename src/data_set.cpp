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

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

using TransformPtr = std::unique_ptr<OGRCoordinateTransformation, GdalHelpers::TransformDeleter>;
using SrsPtr = std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter>;

// The double rounded to a 32-bit float; a finite value beyond the float range becomes an
// infinity by rule rather than by an out-of-range conversion.
float toFloat(double value)
{
    const double overflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);  // FLT_MAX + half an ulp
    if (std::isfinite(value) && std::fabs(value) >= overflow) {
        return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

// Registers the drivers and prints the GTiff capabilities; without GTiff the process ends.
GDALDriver* gtiffDriver()
{
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");  // owned by the driver manager
    if (driver == nullptr) {
        std::exit(1);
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

TransformPtr transformToGeographic(const char* projection)
{
    const char* const failure = "ERROR: unable to create coordinate transform";
    if (projection == nullptr || *projection == '\0') {
        throw std::runtime_error(failure);
    }
    SrsPtr srs(new OGRSpatialReference());
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (srs->importFromWkt(projection) != OGRERR_NONE) {
        throw std::runtime_error(failure);
    }
    SrsPtr geographic(srs->CloneGeogCS());
    if (!geographic) {
        throw std::runtime_error(failure);
    }
    geographic->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // Corners are wanted in degrees whatever angular unit the source's datum uses.
    geographic->SetAngularUnits(SRS_UA_DEGREE, CPLAtof(SRS_UA_DEGREE_CONV));
    TransformPtr transform;
    {
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        transform.reset(OGRCreateCoordinateTransformation(srs.get(), geographic.get()));
    }
    if (!transform) {
        throw std::runtime_error(failure);
    }
    return transform;
}

// Whether every replaced pixel, written as a 32-bit float into a band of this type, comes
// out as exactly the nodata value set on the band; returns the reason when it does not.
std::string nodataUnfitFor(double value, GDALRasterBand* band)
{
    const GDALDataType type = GDALGetNonComplexDataType(band->GetRasterDataType());
    const bool isFloatType = type == GDT_Float32 || type == GDT_Float64;
    if (std::isnan(value)) {
        return isFloatType ? "" : std::string("not exactly representable in data type ") + GDALGetDataTypeName(type);
    }
    double low = 0.0, high = 0.0;
    bool signedByte = false;
    switch (type) {
        case GDT_Byte: {
            const char* pixelType = band->GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
            signedByte = pixelType != nullptr && EQUAL(pixelType, "SIGNEDBYTE");
            low = signedByte ? -128.0 : 0.0;
            high = signedByte ? 127.0 : 255.0;
            break;
        }
        case GDT_UInt16:
            low = 0.0;
            high = 65535.0;
            break;
        case GDT_Int16:
            low = -32768.0;
            high = 32767.0;
            break;
        case GDT_UInt32:
            low = 0.0;
            high = 4294967295.0;
            break;
        case GDT_Int32:
            low = -2147483648.0;
            high = 2147483647.0;
            break;
        case GDT_UInt64:
            low = 0.0;
            high = 18446744073709549568.0;
            break;  // largest double below 2^64
        case GDT_Int64:
            low = -9223372036854775808.0;
            high = 9223372036854774784.0;
            break;  // below 2^63
        case GDT_Float32:
            return "";  // GDAL matches a Float32 band's pixels with the nodata value as a float
        case GDT_Float64:
            low = -DBL_MAX;
            high = DBL_MAX;
            break;
        default:
            return std::string("not exactly representable in data type ") + GDALGetDataTypeName(type);
    }
    if (!isFloatType && (value != std::floor(value) || value < low || value > high)) {
        return std::string("not exactly representable in data type ") + GDALGetDataTypeName(type);
    }
    // The library writes float pixels into a signed Byte band as unsigned bytes, a negative
    // one as 0: only 0 to 127 keep their value there.
    if (signedByte && value < 0.0) {
        return std::string("not exactly representable as a float pixel of data type ") + GDALGetDataTypeName(type);
    }
    if (static_cast<double>(toFloat(value)) != value) {
        return std::string("not exactly representable as a float pixel of data type ") + GDALGetDataTypeName(type);
    }
    return "";
}

// Sets the band's nodata value, through the 64-bit integer interface where the band needs it.
void setBandNodata(GDALRasterBand* band, double value)
{
    const GDALDataType type = band->GetRasterDataType();
    if (type == GDT_Int64 && value == std::floor(value) && value >= -9223372036854775808.0 &&
        value < 9223372036854775808.0) {
        band->SetNoDataValueAsInt64(static_cast<int64_t>(value));
    } else if (type == GDT_UInt64 && value == std::floor(value) && value >= 0.0 && value < 18446744073709551616.0) {
        band->SetNoDataValueAsUInt64(static_cast<uint64_t>(value));
    } else {
        band->SetNoDataValue(value);
    }
}

struct RepairRule {
    bool hasNodata;
    float nodata;
    double clampMin;
    double clampMax;
    double minMag;
    float replacement;
};

struct RepairCounts {
    long long nodata = 0;
    long long belowMin = 0;
    long long aboveMax = 0;
    long long smallMag = 0;
    long long valid = 0;
};

// Classifies and repairs pixels [begin, end) of a row; returns bit 1 when a pixel was
// replaced and bit 2 when one was valid, the two image flags of the run.
inline int repairRun(float* row, int begin, int end, const RepairRule& rule, RepairCounts& counts)
{
    int seen = 0;
    for (int j = begin; j < end; ++j) {
        const float v = row[j];
        const double value = v;
        if (rule.hasNodata && v == rule.nodata) {
            ++counts.nodata;
        } else if (value < rule.clampMin) {
            ++counts.belowMin;
        } else if (value > rule.clampMax) {
            ++counts.aboveMax;
        } else if (rule.minMag > static_cast<double>(std::fabs(v))) {
            ++counts.smallMag;
        } else {
            ++counts.valid;
            seen |= 2;
            continue;
        }
        row[j] = rule.replacement;
        seen |= 1;
    }
    return seen;
}

}  // namespace

void DataSetClass::fixRaster()
{
    GDALDriver* driver = gtiffDriver();  // owned by the driver manager
    const std::string ppmPath = TMP_IMAGE_FILE.empty() ? "/tmp/image.ppm" : TMP_IMAGE_FILE;
    const char* const ppmLabel = TMP_IMAGE_FILE.empty() ? "coverage image" : "TMP_IMAGE_FILE";
    const bool drawImage = !IMAGE_FILE.empty();

    GDALDatasetUniquePtr dataset;
    {
        GDALDatasetUniquePtr source = openRasterReadOnly(SRC_FILE_RASTER);
        const std::vector<std::string> files = sourceFiles(SRC_FILE_RASTER, source.get());
        refuseOverSource("OUTPUT_FILE", OUTPUT_FILE, files);
        if (drawImage) {
            refuseOverSource(ppmLabel, ppmPath, files);
            refuseOverSource("IMAGE_FILE", IMAGE_FILE, files);
        }
        // Only a regular file can take the copy; the library would block on a FIFO there.
        struct stat outputStat;
        if (stat(OUTPUT_FILE.c_str(), &outputStat) == 0 && !S_ISREG(outputStat.st_mode)) {
            throw std::runtime_error("ERROR: Unable to create output raster file \"" + OUTPUT_FILE + "\".");
        }
        boundBlockCache(source.get());
        CslPtr options(CSLSetNameValue(nullptr, "TILED", "YES"));
        options.reset(CSLSetNameValue(options.release(), "BLOCKXSIZE", "256"));
        CopyProgress progress;
        ErrorRecorder errors;
        dataset.reset(
            driver->CreateCopy(OUTPUT_FILE.c_str(), source.get(), FALSE, options.get(), copyProgress, &progress));
        if (!dataset || errors.failed()) {
            if (progress.lineOpen) {
                std::printf("\n");
            }
            throw std::runtime_error("ERROR: Unable to create output raster file \"" + OUTPUT_FILE + "\".");
        }
    }
    if (drawImage) {
        // Now that the copy exists, any other path to it is caught as well.
        for (const auto& image : {std::make_pair(ppmLabel, ppmPath), std::make_pair("IMAGE_FILE", IMAGE_FILE)}) {
            if (sameFile(image.second, OUTPUT_FILE)) {
                throw std::runtime_error(std::string("ERROR: ") + image.first + " \"" + image.second +
                                         "\" is the same file as OUTPUT_FILE \"" + OUTPUT_FILE +
                                         "\"; refusing to overwrite it");
            }
        }
    }

    const int width = dataset->GetRasterXSize();
    const int height = dataset->GetRasterYSize();
    const int numBands = dataset->GetRasterCount();
    printDatasetDescription(dataset.get());

    double gt[6];
    readSquareGeoTransform(dataset.get(), gt, "ERROR: getting GEO Transform");

    TransformPtr transform = transformToGeographic(dataset->GetProjectionRef());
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
        transform->Transform(1, &c.x, &c.y, &z);
    }
    const Corner& ul = corners[0];
    const Corner& ll = corners[1];
    const Corner& ur = corners[2];
    const Corner& lr = corners[3];
    const double resLon = (std::min(lr.x, ur.x) - std::max(ll.x, ul.x)) / width;
    const double resLat = (std::min(ur.y, ul.y) - std::max(lr.y, ll.y)) / height;
    const double resLonLat = std::min(resLon, resLat);
    if (VERBOSE) {
        for (const auto& c : corners) {
            std::cout << c.label << " LONLAT: " << c.x << " " << c.y << std::endl;
        }
        std::cout << "RES_LON = " << resLon << std::endl;
        std::cout << "RES_LAT = " << resLat << std::endl;
        std::cout << "RES_LONLAT = " << resLonLat << std::endl;
    }

    std::cout << "NUMBER RASTER BANDS: " << numBands << std::endl;
    if (numBands != 1) {
        throw std::runtime_error("ERROR numRasterBand must be 1");
    }
    GDALRasterBand* band = dataset->GetRasterBand(1);  // owned by the dataset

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
        GDALComputeRasterMinMax(GDALRasterBand::ToHandle(band), TRUE, minMax);
    }
    std::printf("Min=%.3f\nMax=%.3f\n", minMax[0], minMax[1]);
    if (band->GetOverviewCount() > 0) {
        std::printf("Band has %d overviews.\n", band->GetOverviewCount());
    }
    if (band->GetColorTable() != nullptr) {  // owned by the band
        std::printf("Band has a color table with %d entries.\n", band->GetColorTable()->GetColorEntryCount());
    }

    int hasNodata = FALSE;
    const double origNodata = band->GetNoDataValue(&hasNodata);
    if (hasNodata) {
        std::cout << "ORIG NODATA: " << origNodata << std::endl;
        std::cout << "ORIG NODATA (float): " << static_cast<double>(toFloat(origNodata)) << std::endl;
    } else {
        std::cout << "ORIG NODATA undefined" << std::endl;
    }

    setBandNodata(band, NODATA_VAL);

    if (VERBOSE) {
        std::cout << "nXSize: " << width << std::endl;
        std::cout << "nYSize: " << height << std::endl;
        printFloatSizeLines();
    }

    std::vector<float> row(static_cast<size_t>(width));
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

    const int cellSize = cellSizeFor(IMAGE_LON_LAT_RES / resLonLat);
    CoverageImageClass image;
    CellRowClass cellRow(drawImage ? width : 0, height, cellSize, -1);
    if (drawImage) {
        image.open(ppmPath, cellRow.numCells(), cellRow.numRows());
    }

    const RepairRule rule = {hasNodata != 0, toFloat(origNodata), CLAMP_MIN, CLAMP_MAX, MIN_MAG, toFloat(NODATA_VAL)};
    RepairCounts counts;
    // Without an image the whole row is one run; with one, a run per cell gives its flags.
    const int runLength = drawImage ? cellSize : width;
    ProgressLine progress("fixRaster", "rows", height);
    ErrorRecorder errors;
    for (int i = 0; i < height; ++i) {
        progress.step();
        if (band->RasterIO(GF_Read, 0, i, width, 1, row.data(), width, 1, GDT_Float32, 0, 0, nullptr) != CE_None ||
            errors.failed()) {
            std::ostringstream errStr;
            errStr << "ERROR: unable to read row " << i << " of \"" << OUTPUT_FILE << "\"";
            throw std::runtime_error(errStr.str());
        }
        for (int begin = 0, cell = 0; begin < width; begin += runLength, ++cell) {
            const int end = std::min(width, begin + runLength);
            const int seen = repairRun(row.data(), begin, end, rule, counts);
            if (drawImage) {
                if (seen & 1) {
                    cellRow.mergeCell(cell, 0);
                }
                if (seen & 2) {
                    cellRow.mergeCell(cell, 1);
                }
            }
        }
        if (drawImage && cellRow.isDue(i)) {
            cellRow.emit(image, rasterPalette());
        }
        if (band->RasterIO(GF_Write, 0, i, width, 1, row.data(), width, 1, GDT_Float32, 0, 0, nullptr) != CE_None ||
            errors.failed()) {
            std::ostringstream errStr;
            errStr << "ERROR: unable to write row " << i << " of \"" << OUTPUT_FILE << "\"";
            throw std::runtime_error(errStr.str());
        }
    }
    progress.finish();
    if (drawImage) {
        image.close();
    }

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

    std::vector<float>().swap(row);
    double stats[4] = {0.0, 0.0, 0.0, 0.0};
    bool computed = false;
    if (counts.valid != 0) {
        // Fails when no valid pixel is left for the library (all equal NODATA_VAL, or NaN).
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        computed =
            band->ComputeStatistics(FALSE, &stats[0], &stats[1], &stats[2], &stats[3], nullptr, nullptr) == CE_None;
        if (!computed) {
            std::fill(stats, stats + 4, 0.0);
        }
    }
    band->SetStatistics(stats[0], stats[1], stats[2], stats[3]);
    if (!computed) {
        // The copy carries the source's statistics items; those that the zeros do not replace
        // would still describe the source's pixels.
        band->SetMetadataItem("STATISTICS_VALID_PERCENT", "0");
        band->SetMetadataItem("STATISTICS_APPROXIMATE", nullptr);
    }
    if (band->FlushCache() != CE_None) {
        throw std::runtime_error("ERROR: unable to write output raster file \"" + OUTPUT_FILE + "\"");
    }
    dataset.reset();

    if (drawImage) {
        convertImage(ppmPath, IMAGE_FILE);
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
        CoverageImageClass image;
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
    if (sameFile(IMAGE_FILE, "/tmp/image_2.ppm")) {
        throw std::runtime_error(
            "ERROR: IMAGE_FILE \"" + IMAGE_FILE +
            "\" is the same file as coverage image \"/tmp/image_2.ppm\"; refusing to overwrite it");
    }
    convertImage("/tmp/image_1.ppm", IMAGE_FILE);
    convertImage("/tmp/image_2.ppm", IMAGE_FILE_2);
}
