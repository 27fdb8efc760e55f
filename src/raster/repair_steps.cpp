// The steps around fixRaster's repair: NODATA_VAL's checks, the corners and resolution, the
// plan of the one-pass copy, the copy, the description lines, the repair in place and the
// statistics.
#include "raster/repair_steps.h"

#include "picture/coverage_rows.h"
#include "raster/pixel_value.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

// "" when the band's data type holds `value` exactly, otherwise the reason it does not.
// Float32 bands take any value in float range, since the library matches their pixels with
// the nodata value as a float.
std::string nodataUnfitFor(double value, GDALRasterBand* band)
{
    const GDALDataType type = GDALGetNonComplexDataType(band->GetRasterDataType());
    const std::string unfit = std::string("not exactly representable in data type ") + reportedTypeName(type);
    if (type == GDT_Float32 || type == GDT_Float64) {
        return "";
    }
    double low = 0.0, high = 0.0;
    switch (isInt8(type) ? GDT_Byte : type) {
        case GDT_Byte:
            // A signed byte (Int8, or a Byte band marked signed) stores -128 to 127; a marked
            // band's replaced pixels get that bit pattern.
            low = isInt8(type) || isSignedByte(band) ? -128.0 : 0.0;
            high = isInt8(type) || isSignedByte(band) ? 127.0 : 255.0;
            break;
        case GDT_UInt16:
            high = 65535.0;
            break;
        case GDT_Int16:
            low = -32768.0;
            high = 32767.0;
            break;
        case GDT_UInt32:
            high = 4294967295.0;
            break;
        case GDT_Int32:
            low = -2147483648.0;
            high = 2147483647.0;
            break;
        case GDT_UInt64:
            high = 18446744073709549568.0;  // the largest double below 2^64
            break;
        case GDT_Int64:
            low = -9223372036854775808.0;
            high = 9223372036854774784.0;  // the largest double below 2^63
            break;
        default:
            return unfit;
    }
    // A NaN fails every comparison, so it is refused here as well.
    if (!(value >= low && value <= high) || value != std::floor(value)) {
        return unfit;
    }
    return "";
}

}  // namespace

std::string nodataValRefusal(double value, GDALRasterBand* band)
{
    std::ostringstream errStr;
    if (std::fabs(value) > FLT_MAX) {
        errStr << "ERROR: nodataVal set to illegal value: " << value << ", max value for float is " << FLT_MAX;
        return errStr.str();
    }
    const std::string unfit = nodataUnfitFor(value, band);
    if (!unfit.empty()) {
        errStr << "ERROR: nodataVal set to illegal value: " << value << ", " << unfit;
    }
    return errStr.str();
}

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

GeographicTransformPtr transformToGeographic(const char* projection)
{
    using SrsPtr = std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter>;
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
    GeographicTransformPtr transform;
    {
        CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
        transform.reset(OGRCreateCoordinateTransformation(srs.get(), geographic.get()));
    }
    if (!transform) {
        throw std::runtime_error(failure);
    }
    return transform;
}

namespace {

// Every tile is written as it comes: left to the writer, a tile whose pixels all compare
// equal to the nodata value is left out and filled with that value's bits at the end, which
// turns a valid -0.0 under NODATA_VAL 0 into +0.0.
const char* const copyOptions[] = {"TILED=YES", "BLOCKXSIZE=256", "@WRITE_EMPTY_TILES_SYNCHRONOUSLY=YES", nullptr};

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
    static int probes = 0;  // /vsimem is the process's own: a counter keeps the names apart
    const std::string path = "/vsimem/bldprep_georeferencing_" + std::to_string(++probes) + ".tif";
    CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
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

}  // namespace

// The geographic resolution of the raster from its four corners: RES_LON, RES_LAT and the
// smaller of the two; prints the corner and resolution lines when `verbose` is set.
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

OneCopyPlan planOneCopy(GDALDriver* gtiff, GDALDataset* source, double nodataVal, double imageLonLatRes)
{
    OneCopyPlan plan;
    if (source->GetRasterCount() != 1) {
        return plan;
    }
    GDALRasterBand* band = source->GetRasterBand(1);  // owned by the source
    if (!nodataValRefusal(nodataVal, band).empty()) {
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
    plan.cellSize = cellSizeFor(imageLonLatRes / res.lonLat);
    plan.ok = true;
    return plan;
}

// The GeoTIFF copy of `from` at `path`; throws what a repairing source failed on, or the
// message of a copy that cannot be made.
GDALDatasetUniquePtr copyToGeoTiff(GDALDriver* driver, GDALDataset* from, const std::string& path,
                                   const std::string& shownPath, const RepairingSourceClass* repairing)
{
    CopyProgress progress;
    GdalHelpers::ErrorRecorder errors;
    GDALDatasetUniquePtr dataset(
        driver->CreateCopy(path.c_str(), from, FALSE, const_cast<char**>(copyOptions), copyProgress, &progress));
    if (!dataset || errors.failed() || (repairing != nullptr && repairing->sourceReadFailed())) {
        if (progress.lineOpen) {
            std::printf("\n");
        }
        if (repairing != nullptr && repairing->failure()) {
            std::rethrow_exception(repairing->failure());
        }
        if (repairing != nullptr && repairing->sourceReadFailed()) {
            // Standard output keeps its line; this one says that the source is to blame. The
            // source's failure is the first that the copy met.
            const std::string reason = errors.failed() ? errors.firstFailure() : "a read of its pixels failed";
            std::fflush(stdout);
            std::fprintf(stderr, "ERROR: unable to read the source raster \"%s\": %s\n", from->GetDescription(),
                         reason.c_str());
        }
        throw std::runtime_error("ERROR: Unable to create output raster file \"" + shownPath + "\".");
    }
    if (dataset->GetAccess() != GA_Update) {
        dataset.reset();
        dataset.reset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
        if (!dataset) {
            throw std::runtime_error("ERROR: Unable to create output raster file \"" + shownPath + "\".");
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
    std::printf("Block=%dx%d Type=%s, ColorInterp=%s\n", blockX, blockY, reportedTypeName(band->GetRasterDataType()),
                GDALGetColorInterpretationName(band->GetColorInterpretation()));

    int gotMin = FALSE, gotMax = FALSE;
    double minMax[2] = {band->GetMinimum(&gotMin), band->GetMaximum(&gotMax)};
    if (!gotMin || !gotMax) {
        std::cout << "calling GDALComputeRasterMinMax()" << std::endl;
        minMax[0] = minMax[1] = 0.0;
        CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);  // a band without data pixels has no min/max
        GDALComputeRasterMinMax(GDALRasterBand::ToHandle(copyBlocks), TRUE, minMax);
    }
    // A zero is printed without its sign: which of -0.0 and +0.0 comes back, where the pixels
    // hold both, depends on the order in which the library's version compares them (3.10's
    // vector loops differ from 3.6's), and the two are the same value.
    for (double& value : minMax) {
        if (value == 0.0) {
            value = 0.0;
        }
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
    std::vector<unsigned char> row(static_cast<size_t>(width) * size);
    GdalHelpers::ErrorRecorder errors;
    for (int i = 0; i < height; ++i) {
        // One row at a time, so that a failure names its row.
        const auto transfer = [&](GDALRWFlag flag, const char* verb) {
            if (band->RasterIO(flag, 0, i, width, 1, row.data(), width, 1, pass.dataType(), 0, 0, nullptr) != CE_None ||
                errors.failed()) {
                std::ostringstream errStr;
                errStr << "ERROR: unable to " << verb << " row " << i << " of \"" << outputFile << "\"";
                throw std::runtime_error(errStr.str());
            }
        };
        transfer(GF_Read, "read");
        pass.process(row.data(), 0, i, width, 1, static_cast<long long>(width) * size);
        transfer(GF_Write, "write");
    }
}

// Stores the statistics of the valid pixels, with their share of the band as the library
// states it; zeros when there are none.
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
