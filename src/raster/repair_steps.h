// fixRaster's steps around the repair: the checks of NODATA_VAL against the band, the
// geographic resolution, whether the repair can be made while the copy is written, the copy
// itself, the band's description lines, the repair in place and the stored statistics.
#ifndef BLDPREP_REPAIR_STEPS_H
#define BLDPREP_REPAIR_STEPS_H

#include "raster/repair_pass.h"
#include "raster/repairing_source.h"
#include "support/GdalHelpers.h"

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <memory>
#include <string>

// The run's ERROR line when NODATA_VAL `value` cannot be the band's nodata value (beyond the
// float range, or not held exactly by the band's data type); "" when it can.
std::string nodataValRefusal(double value, GDALRasterBand* band);

// Sets the band's nodata value, through the 64-bit integer interface where the band needs it.
void setBandNodata(GDALRasterBand* band, double value);

using GeographicTransformPtr = std::unique_ptr<OGRCoordinateTransformation, GdalHelpers::TransformDeleter>;

// The transformation from the projection text to its geographic system in degrees, x being
// the longitude; throws "ERROR: unable to create coordinate transform" when there is none.
GeographicTransformPtr transformToGeographic(const char* projection);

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
// `repairing` (may be null) failed on, or the message of a copy that cannot be made, which
// names `shownPath` (the output as the user named it; `path` may be its private name). When
// `repairing` could not read its source, a line on standard error names the source (the
// description of `from`) and the library's reason. The copy is open for update.
GDALDatasetUniquePtr copyToGeoTiff(GDALDriver* driver, GDALDataset* from, const std::string& path,
                                   const std::string& shownPath, const RepairingSourceClass* repairing);

// Prints the band's metadata, block, type and colour lines and its minimum and maximum as
// copied; `copyBlocks` gives the pixels as the copy held them before any repair.
void printBandDescription(GDALRasterBand* band, GDALRasterBand* copyBlocks);

// Repairs the copy in place, a few rows at a time, in the band's own data type: the way when
// the copy could not be repaired as it was made.
void repairInPlace(GDALRasterBand* band, RepairPassClass& pass, const std::string& outputFile);

// Stores the statistics of the valid pixels, with their share of the band as the library
// states it; zeros when there are none.
void storeStatistics(GDALRasterBand* band, const ValidStatistics& stats, double total);

#endif
