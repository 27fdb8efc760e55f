// The source raster's opening, checks and description lines shared by the raster functions.
#include "raster/raster_input.h"

#include "support/explained_error.h"
#include "support/run_exit.h"

#include <cpl_string.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

struct CslDeleter {
    void operator()(char** list) const { CSLDestroy(list); }
};
using CslPtr = std::unique_ptr<char*, CslDeleter>;

}  // namespace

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

bool isPixelInterleaved(GDALDataset* dataset)
{
    const char* interleave = dataset->GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
    return interleave != nullptr && EQUAL(interleave, "PIXEL");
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

void requireBandCount(const std::string& path, int count, int needed, const char* function, const char* message)
{
    if (count == needed) {
        return;
    }
    const auto bands = [](int n) { return std::to_string(n) + (n == 1 ? " band" : " bands"); };
    throw ExplainedError(message, "the raster \"" + path + "\" has " + bands(count) + "; " + function +
                                      " needs a raster of " + bands(needed));
}
