// The raster repair's machinery: the pixel classes and their counters, the statistics of the
// valid pixels, the repair pass over blocks of pixels, and the repairing source, a dataset
// over the source raster that hands out repaired pixels, so that the library's copy writes
// the repaired output in one pass. Also the checks and description lines that only the
// repair uses.
#ifndef BLDPREP_REPAIRING_SOURCE_H
#define BLDPREP_REPAIRING_SOURCE_H

#include "GdalHelpers.h"
#include "coverage_rows.h"
#include "progress.h"
#include "worker_pool.h"

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The double rounded to a 32-bit float; a finite value beyond the float range becomes an
// infinity by rule rather than by an out-of-range conversion.
float toFloat(double value);

// GDAL 3.6 has no signed 8-bit type: such a band is a Byte band marked as signed.
bool isSignedByte(GDALRasterBand* band);

// "" when the band's data type holds `value` exactly, otherwise the reason it does not.
std::string nodataUnfitFor(double value, GDALRasterBand* band);

// Sets the band's nodata value, through the 64-bit integer interface where the band needs it.
void setBandNodata(GDALRasterBand* band, double value);

using GeographicTransformPtr = std::unique_ptr<OGRCoordinateTransformation, GdalHelpers::TransformDeleter>;

// The transformation from the projection text to its geographic system in degrees, x being
// the longitude; throws "ERROR: unable to create coordinate transform" when there is none.
GeographicTransformPtr transformToGeographic(const char* projection);

// What a pixel is tested against; every test is made on the pixel's 32-bit float value.
struct RepairRule {
    bool hasNodata = false;
    float nodata = 0.0f;  // the source's nodata value as a float
    double clampMin = 0.0;
    double clampMax = 0.0;
    double minMag = 0.0;
    double nodataVal = 0.0;  // the replacement, as the band's type stores it
};

struct RepairCounts {
    long long nodata = 0;
    long long belowMin = 0;
    long long aboveMax = 0;
    long long smallMag = 0;
    long long valid = 0;
    void add(const RepairCounts& other);
};

// Minimum, maximum, mean and spread of the valid pixels that hold a number (NaN has no
// value to add), gathered in parts and merged without losing precision.
struct ValidStatistics {
    long long count = 0;
    double min = 0.0;
    double max = 0.0;
    long double mean = 0.0L;
    long double m2 = 0.0L;  // sum of squared differences from the mean
    void merge(const ValidStatistics& other);
    double stddev() const;  // of the population
};

// One repair over a band of `width` x `height` pixels of data type `type`: classifies and
// repairs blocks of pixels in place, counts every pixel once however often it comes by,
// gathers the statistics of the valid pixels and the coverage image's cells.
class RepairPassClass {
public:
    // `image` (may be null) receives the coverage cells; `progress` (may be null) a step for
    // every row of pixels counted.
    RepairPassClass(GDALDataType type, bool signedByte, int width, int height, const RepairRule& rule,
                    CoverageRowsClass* image, WorkerPoolClass& pool, ProgressLine* progress);
    ~RepairPassClass();
    RepairPassClass(const RepairPassClass&) = delete;
    RepairPassClass& operator=(const RepairPassClass&) = delete;

    // Repairs window (x0, y0, w, h) of the band held at `data` in the band's own type, rows
    // `lineBytes` apart. Throws what the image throws when one of its rows cannot be written.
    void process(void* data, int x0, int y0, int w, int h, long long lineBytes);

    const RepairCounts& counts() const { return totals; }
    const ValidStatistics& statistics() const { return stats; }
    // True when every pixel of the band has been counted.
    bool complete() const { return countedPixels == static_cast<long long>(width) * height; }
    GDALDataType dataType() const { return type; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    GDALDataType type;
    int width;
    int height;
    RepairCounts totals;
    ValidStatistics stats;
    long long countedPixels = 0;
    ProgressLine* progress;
    long long rowsStepped = 0;
};

// A one-band dataset over `source` whose pixels are the source's, repaired by `pass` as the
// library reads them; everything else (georeferencing, metadata, colour table, ...) is the
// source's, and its nodata value is `nodataVal`. A copy of it is the repaired
// copy of the source.
class RepairingSourceClass : public GDALDataset {
public:
    RepairingSourceClass(GDALDataset* source, RepairPassClass& pass, double nodataVal);
    ~RepairingSourceClass() override;

    // What a read failed on inside the library's copy (an image row that could not be
    // written, ...), to be thrown once the copy has given up; null when nothing failed.
    std::exception_ptr failure() const { return failed; }
    // True when a read of the source failed: what the copy holds then is no result, though
    // the copy goes on (as it does over the source itself, which the library may read as
    // zeros while it reports the failure).
    bool sourceReadFailed() const { return sourceFailed; }

    CPLErr GetGeoTransform(double* gt) override;
    const OGRSpatialReference* GetSpatialRef() const override;
    int GetGCPCount() override;
    const OGRSpatialReference* GetGCPSpatialRef() const override;
    const GDAL_GCP* GetGCPs() override;
    char** GetMetadataDomainList() override;
    char** GetMetadata(const char* domain = "") override;
    const char* GetMetadataItem(const char* name, const char* domain = "") override;

protected:
    // Reads go to the source dataset as the library's copy of the source would make them (so
    // that a failure the source reports only through the error handler goes by alike), then
    // the pixels are repaired.
    CPLErr IRasterIO(GDALRWFlag flag, int x0, int y0, int w, int h, void* data, int bufW, int bufH,
                     GDALDataType bufType, int bandCount, int* bandMap, GSpacing pixelSpace, GSpacing lineSpace,
                     GSpacing bandSpace, GDALRasterIOExtraArg* extra) override;

private:
    friend class RepairingBandClass;
    // Repairs the window held at `data` in the band's own type, keeping what fails for the
    // caller of the copy: nothing may be thrown through the library.
    CPLErr repairWindow(void* data, int x0, int y0, int w, int h, GSpacing lineBytes);

    // A read of the window from the source into a buffer of the given type and spacing.
    using SourceRead = std::function<CPLErr(void* into, GDALDataType type, GSpacing pixelSpace, GSpacing lineSpace)>;
    // The window (x0, y0, w, h), read by `read` and repaired, into the caller's buffer of
    // `bufType`: straight into it when it is in the band's own type, else through a buffer of
    // that type. Whichever way the library reads, band or dataset, it is this one path.
    CPLErr readRepaired(int x0, int y0, int w, int h, void* data, GDALDataType bufType, GSpacing pixelSpace,
                        GSpacing lineSpace, const SourceRead& read);

    GDALDataset* source;  // owned by the caller
    RepairPassClass& pass;
    double nodataValue;  // NODATA_VAL, the copy's nodata value
    std::exception_ptr failed;
    bool sourceFailed = false;
};

// A one-band dataset over the source band in blocks of 256 x 256 pixels, as the tiled copy
// holds them, so that the library's approximate minimum and maximum of the copy can be
// taken from the source before anything is repaired.
class CopyBlocksClass : public GDALDataset {
public:
    explicit CopyBlocksClass(GDALRasterBand* sourceBand);
};

// ---- The steps of the repair ----

// The geographic resolution of the raster from its four corners: RES_LON, RES_LAT and the
// smaller of the two; prints the corner and resolution lines when `verbose` is set.
struct GeographicResolution {
    double lon = 0.0;
    double lat = 0.0;
    double lonLat = 0.0;
};
GeographicResolution geographicResolution(OGRCoordinateTransformation& transform, const double gt[6], int width,
                                          int height, bool verbose);

// Whether the repair can be made while the copy is written: every check that the steps make
// on the copy passes already on the source, so that a copy of the repairing source is the
// repaired copy. The cell size of the coverage image comes with it.
struct OneCopyPlan {
    bool ok = false;
    int cellSize = 1;
};
OneCopyPlan planOneCopy(GDALDriver* gtiff, GDALDataset* source, double nodataVal, double imageLonLatRes);

// The tiled GeoTIFF copy of `from` at `path`, with the library's progress count; throws what
// `repairing` (may be null) failed on, or the message of a copy that cannot be made. The copy
// is open for update.
GDALDatasetUniquePtr copyToGeoTiff(GDALDriver* driver, GDALDataset* from, const std::string& path,
                                   const RepairingSourceClass* repairing);

// Prints the band's metadata, block, type and colour lines and its minimum and maximum as
// copied; `copyBlocks` gives the pixels as the copy held them before any repair.
void printBandDescription(GDALRasterBand* band, GDALRasterBand* copyBlocks);

// Repairs the copy in place, a few rows at a time, in the band's own data type: the way when
// the copy could not be repaired as it was made.
void repairInPlace(GDALRasterBand* band, RepairPassClass& pass, const std::string& outputFile);

// Stores the statistics of the valid pixels that hold a number, with their share of the band
// as the library states it; zeros when there are none.
void storeStatistics(GDALRasterBand* band, const ValidStatistics& stats, double total);

#endif
