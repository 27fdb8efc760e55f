// GdalDataModel: one OGR vector data source of building footprints with exactly one layer,
// its height field, and transformations between WGS84 and the layer's coordinates.
#ifndef BLDPREP_GDAL_DATA_MODEL_H
#define BLDPREP_GDAL_DATA_MODEL_H

#include "support/GdalHelpers.h"

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <map>
#include <memory>
#include <string>

class GdalDataModel {
public:
    // Opens `dataFile`; `heightFieldName` empty means the source has no height field.
    GdalDataModel(const std::string& dataFile, const std::string& heightFieldName);
    ~GdalDataModel();

    GdalDataModel(const GdalDataModel&) = delete;
    GdalDataModel& operator=(const GdalDataModel&) = delete;

    // FID to height of every plain polygon under the WGS84 position (latitude, longitude).
    std::map<long, double> getBuildingsAtPoint(double lat, double lon) const;

    // The largest height at the position; a quiet NaN when no building stands there.
    double getMaxBuildingHeightAtPoint(double lat, double lon) const;

    // The feature's height; 0 without a height field, as the library gives for an invalid
    // index, but without its complaint about the index for every feature.
    double heightOf(const OGRFeature& feature) const;

    // Diagnostic report along the RLAN-FS path across the layer's buildings.
    void printDebugInfo() const;

    OGRSpatialReference* wgs84Srs;              // owned
    OGRSpatialReference* layerSrs;              // owned by the data source; may be null
    OGRCoordinateTransformation* wgs84ToLayer;  // owned; null when it could not be made
    OGRCoordinateTransformation* layerToWgs84;  // owned; null when it could not be made
    int heightFieldIndex;                       // -1 when no height field was named
    GDALDataset* dataSource;                    // owned
    OGRLayer* layer;                            // owned by the data source

    // A copy of layerSrs that keeps x = easting whatever the source's axis order; the
    // transformations are made with it. Null when the layer has no spatial reference.
    std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter> layerSrsGisOrder;
};

#endif
