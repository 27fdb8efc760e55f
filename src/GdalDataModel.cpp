// GdalDataModel: opening the building source, point queries, and the path report.
#include "GdalDataModel.h"

#include <cpl_error.h>

#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace {

// Answers which buildings of a one-layer vector source lie at a WGS84 position, and how high the
// tallest is. The constructor opens the source, prepares the transformations and looks up the
// height field once; the maximum query then builds on the point query, which moves the position
// into layer coordinates and lets the layer's spatial filter pick the features. The queries are
// const but still move the layer's read cursor and replace its filter, so calls on one object must
// not overlap.
struct TransformDeleter {
    void operator()(OGRCoordinateTransformation* transform) const { OGRCoordinateTransformation::DestroyCT(transform); }
};

}  // namespace

GdalDataModel::GdalDataModel(const std::string& dataFile, const std::string& heightFieldName)
    : wgs84Srs(nullptr),
      layerSrs(nullptr),
      wgs84ToLayer(nullptr),
      layerToWgs84(nullptr),
      heightFieldIndex(-1),
      dataSource(nullptr),
      layer(nullptr)
{
    // Everything is built in owning pointers first and handed to the members only at the
    // end, so that a throw on the way releases what was already made.
    OGRRegisterAll();
    // Without the update flag the source opens read-only, and the drivers must already be
    // registered.
    GDALDatasetUniquePtr source(
        GDALDataset::FromHandle(GDALOpenEx(dataFile.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr)));
    if (!source) {
        throw std::runtime_error("Failed to open OGR data source at " + dataFile);
    }
    // A source with no layers is refused here too, so layer 0 exists below.
    if (source->GetLayerCount() != 1) {
        throw std::runtime_error(
            "GdalDataModel::GdalDataModel(): There may be undefined behavior if data source contains more than 1 "
            "layer");
    }
    OGRLayer* sourceLayer = source->GetLayer(0);  // owned by the data source

    std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter> wgs84(new OGRSpatialReference());
    wgs84->SetWellKnownGeogCS("WGS84");
    wgs84->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);

    OGRSpatialReference* sourceSrs = sourceLayer->GetSpatialRef();  // owned by the layer; may be null
    // The axis order is set on a clone, which leaves the layer's own reference unchanged.
    std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter> sourceSrsGisOrder(
        sourceSrs != nullptr ? sourceSrs->Clone() : nullptr);
    std::unique_ptr<OGRCoordinateTransformation, TransformDeleter> toLayer;
    std::unique_ptr<OGRCoordinateTransformation, TransformDeleter> toWgs84;
    if (sourceSrsGisOrder) {
        sourceSrsGisOrder->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        // A transformation that cannot be made is left null; the point query reports it.
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        toLayer.reset(OGRCreateCoordinateTransformation(wgs84.get(), sourceSrsGisOrder.get()));
        toWgs84.reset(OGRCreateCoordinateTransformation(sourceSrsGisOrder.get(), wgs84.get()));
    }

    // An empty field name keeps the index at -1, which the point query reads as "no heights"; a
    // name that is given but not found is an error.
    int fieldIndex = -1;
    if (!heightFieldName.empty()) {
        // The first feature's definition is the layer's; an empty layer has only the latter.
        std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter> first(sourceLayer->GetNextFeature());
        const OGRFeatureDefn* definition = first ? first->GetDefnRef() : sourceLayer->GetLayerDefn();
        fieldIndex = definition->GetFieldIndex(heightFieldName.c_str());
        if (fieldIndex == -1) {
            std::ostringstream msg;
            msg << "GdalDataModel::GdalDataModel(): ERROR: data contains no height field \"" << heightFieldName << "\"";
            throw std::runtime_error(msg.str());
        }
    }

    // Ownership passes to the members only here, after the last check that can throw. The layer
    // and layerSrs stay borrowed from the data source.
    wgs84Srs = wgs84.release();
    layerSrs = sourceSrs;
    wgs84ToLayer = toLayer.release();
    layerToWgs84 = toWgs84.release();
    heightFieldIndex = fieldIndex;
    layer = sourceLayer;
    dataSource = source.release();
    layerSrsGisOrder = std::move(sourceSrsGisOrder);
}

GdalDataModel::~GdalDataModel()
{
    // The layer and layerSrs are not released separately, because they go with the data source
    // when it is closed.
    GdalHelpers::SrsDeleter()(wgs84Srs);
    OGRCoordinateTransformation::DestroyCT(wgs84ToLayer);
    OGRCoordinateTransformation::DestroyCT(layerToWgs84);
    GDALClose(dataSource);
}

std::map<long, double> GdalDataModel::getBuildingsAtPoint(double lat, double lon) const
{
    // The constructor or an earlier query may have left the cursor past the first feature.
    layer->ResetReading();
    if (layerSrs == nullptr) {
        throw std::runtime_error(
            "GdalDataModel::getBuildingsAtPoint(): the layer has no spatial reference, so a WGS84 position cannot "
            "be placed in it.");
    }
    if (wgs84ToLayer == nullptr) {
        throw std::runtime_error(
            "GdalDataModel::getBuildingsAtPoint(): no coordinate transformation from WGS84 to the layer's spatial "
            "reference could be made.");
    }

    // Both references use the traditional GIS order, so longitude is x: latitude 45, longitude 3
    // becomes x = 3, y = 45.
    double x = lon;
    double y = lat;
    {
        // A position that does not transform is caught by the validity test below.
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        wgs84ToLayer->Transform(1, &x, &y, nullptr, nullptr, nullptr);
    }

    std::unique_ptr<OGRPoint, GdalHelpers::GeometryDeleter> testPoint(GdalHelpers::createGeometry<OGRPoint>());
    testPoint->setX(x);
    testPoint->setY(y);
    bool valid = false;
    {
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        valid = testPoint->IsValid();
    }
    if (!valid) {
        throw std::runtime_error("GdalDataModel::getBuildingsAtPoint(): OGRPoint testPoint returned invalid.");
    }

    // The loop below does no containment test of its own, so this filter alone decides which
    // features count as being at the point.
    layer->SetSpatialFilter(testPoint.get());  // the layer keeps a copy, and keeps it installed

    std::map<long, double> buildings;
    std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter> feature;
    for (feature.reset(layer->GetNextFeature()); feature; feature.reset(layer->GetNextFeature())) {
        const OGRGeometry* geometry = feature->GetGeometryRef();
        // The type must match exactly: a multipolygon, a polygon with z values or a feature
        // without geometry is reported on stdout and skipped, and the query goes on.
        if (geometry != nullptr && geometry->getGeometryType() == wkbPolygon) {
            // Without a height field a building is still listed, with height 0.
            const double height = heightFieldIndex == -1 ? 0.0 : feature->GetFieldAsDouble(heightFieldIndex);
            buildings.emplace(static_cast<long>(feature->GetFID()), height);  // a repeated FID keeps its first
        } else {
            std::cout << "GdalDataModel::getBuildingsAtPoint(): Can't find polygon geometries in current feature"
                      << std::flush;
        }
    }
    return buildings;
}

double GdalDataModel::getMaxBuildingHeightAtPoint(double lat, double lon) const
{
    const std::map<long, double> buildings = getBuildingsAtPoint(lat, lon);
    // NaN keeps "no building here" apart from a building of height 0; callers need isnan, as NaN
    // equals nothing.
    if (buildings.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // Starting from the first entry instead of 0 keeps negative heights right: -5 and -3 give -3.
    double maxHeight = buildings.begin()->second;
    for (const auto& entry : buildings) {
        if (entry.second > maxHeight) {
            maxHeight = entry.second;
        }
    }
    return maxHeight;
}

// ---- Path debug report ----

void GdalDataModel::printDebugInfo() const
{
    throw std::runtime_error("ERROR: printDebugInfo is not available in this build");
}
