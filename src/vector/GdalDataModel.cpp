// GdalDataModel: opening the building source, point queries, and the path report along the
// RLAN-FS line; the layer's read position and filter are shared with its other users.
#include "vector/GdalDataModel.h"

#include "support/GdalHelpers.h"

#include <cpl_error.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

const char* const notPolygonText =
    "GdalDataModel::getBuildingsAtPoint(): Can't find polygon geometries in current feature";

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
    GDALDatasetUniquePtr source(
        GDALDataset::FromHandle(GDALOpenEx(dataFile.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr)));
    if (!source) {
        throw std::runtime_error("Failed to open OGR data source at " + dataFile);
    }
    if (source->GetLayerCount() != 1) {
        throw std::runtime_error(
            "GdalDataModel::GdalDataModel(): There may be undefined behavior if data source contains more than 1 "
            "layer");
    }
    OGRLayer* sourceLayer = source->GetLayer(0);  // owned by the data source

    std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter> wgs84(GdalHelpers::importWellKnownGcs("WGS84"));

    OGRSpatialReference* sourceSrs = sourceLayer->GetSpatialRef();  // owned by the layer; may be null
    std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter> sourceSrsGisOrder(
        sourceSrs != nullptr ? sourceSrs->Clone() : nullptr);
    std::unique_ptr<OGRCoordinateTransformation, GdalHelpers::TransformDeleter> toLayer;
    std::unique_ptr<OGRCoordinateTransformation, GdalHelpers::TransformDeleter> toWgs84;
    if (sourceSrsGisOrder) {
        sourceSrsGisOrder->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        // A transformation that cannot be made is left null; the point query reports it.
        CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
        toLayer.reset(OGRCreateCoordinateTransformation(wgs84.get(), sourceSrsGisOrder.get()));
        toWgs84.reset(OGRCreateCoordinateTransformation(sourceSrsGisOrder.get(), wgs84.get()));
    }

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
    GdalHelpers::SrsDeleter()(wgs84Srs);
    OGRCoordinateTransformation::DestroyCT(wgs84ToLayer);
    OGRCoordinateTransformation::DestroyCT(layerToWgs84);
    GDALClose(dataSource);
}

std::map<long, double> GdalDataModel::getBuildingsAtPoint(double lat, double lon) const
{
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

    double x = lon;
    double y = lat;
    {
        // A position that does not transform is caught by the validity test below.
        CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
        wgs84ToLayer->Transform(1, &x, &y, nullptr, nullptr, nullptr);
    }

    std::unique_ptr<OGRPoint, GdalHelpers::GeometryDeleter> testPoint(GdalHelpers::createGeometry<OGRPoint>());
    testPoint->setX(x);
    testPoint->setY(y);
    bool valid = false;
    {
        CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
        valid = testPoint->IsValid();
    }
    if (!valid) {
        throw std::runtime_error("GdalDataModel::getBuildingsAtPoint(): OGRPoint testPoint returned invalid.");
    }

    layer->SetSpatialFilter(testPoint.get());  // the layer keeps a copy, and keeps it installed

    std::map<long, double> buildings;
    std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter> feature;
    for (feature.reset(layer->GetNextFeature()); feature; feature.reset(layer->GetNextFeature())) {
        const OGRGeometry* geometry = feature->GetGeometryRef();
        if (geometry != nullptr && geometry->getGeometryType() == wkbPolygon) {
            const double height = heightOf(*feature);
            buildings.emplace(static_cast<long>(feature->GetFID()), height);  // a repeated FID keeps its first
        } else {
            std::cout << notPolygonText << std::flush;
        }
    }
    return buildings;
}

double GdalDataModel::heightOf(const OGRFeature& feature) const
{
    return heightFieldIndex < 0 ? 0.0 : feature.GetFieldAsDouble(heightFieldIndex);
}

double GdalDataModel::getMaxBuildingHeightAtPoint(double lat, double lon) const
{
    const std::map<long, double> buildings = getBuildingsAtPoint(lat, lon);
    if (buildings.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    double maxHeight = buildings.begin()->second;
    for (const auto& entry : buildings) {
        if (entry.second > maxHeight) {
            maxHeight = entry.second;
        }
    }
    return maxHeight;
}

// ---- Path debug report ----

namespace {

// The feature's geometry when it is a plain 2D polygon, else null; owned by the feature.
const OGRPolygon* buildingPolygon(const OGRFeature& feature)
{
    const OGRGeometry* geometry = feature.GetGeometryRef();
    if (geometry == nullptr || geometry->getGeometryType() != wkbPolygon) {
        return nullptr;
    }
    return geometry->toPolygon();
}

// Prints every exterior-ring vertex in layer and WGS84 coordinates and returns the ring's
// vertices in WGS84; an empty polygon has no ring and prints nothing.
std::vector<std::pair<double, double>> printRingPoints(const OGRPolygon& polygon, OGRCoordinateTransformation& toWgs84)
{
    std::vector<std::pair<double, double>> lonLat;
    const OGRLinearRing* ring = polygon.getExteriorRing();
    const int numPoints = ring != nullptr ? ring->getNumPoints() : 0;
    for (int i = 0; i < numPoints; ++i) {
        const double x = ring->getX(i);
        const double y = ring->getY(i);
        double lon = x;
        double lat = y;
        {
            CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);  // a vertex that fails shows in its numbers
            toWgs84.Transform(1, &lon, &lat);
        }
        std::cout << "    POINT " << i << " : " << x << " " << y << " " << lon << " " << lat << std::endl;
        lonLat.emplace_back(lon, lat);
    }
    return lonLat;
}

}  // namespace

// One straight run of the report's lines in the order they are printed; it stays whole so that
// the order can be read off the code, each computation beside the line that shows it.
void GdalDataModel::printDebugInfo() const
{
    // Both end points and every vertex need a transformation; refuse before printing anything.
    if (layerSrs == nullptr) {
        throw std::runtime_error(
            "GdalDataModel::printDebugInfo(): the layer has no spatial reference, so its buildings cannot be placed "
            "in WGS84.");
    }
    if (wgs84ToLayer == nullptr || layerToWgs84 == nullptr) {
        throw std::runtime_error(
            "GdalDataModel::printDebugInfo(): no coordinate transformation between WGS84 and the layer's spatial "
            "reference could be made.");
    }
    using GdalHelpers::FeaturePtr;
    using PointPtr = std::unique_ptr<OGRPoint, GdalHelpers::GeometryDeleter>;
    using LinePtr = std::unique_ptr<OGRLineString, GdalHelpers::GeometryDeleter>;

    layer->ResetReading();
    OGREnvelope extent;
    if (layer->GetExtent(&extent, TRUE) == OGRERR_NONE) {
        std::printf("Extent: (%f, %f) - (%f, %f)\n", extent.MinX, extent.MinY, extent.MaxX, extent.MaxY);
        std::fflush(stdout);
    }
    layer->ResetReading();

    // First pass: every building, and the WGS84 box around all their vertices.
    int numPolygon = 0;
    bool haveBox = false;
    double minLon = 0.0, maxLon = 0.0, minLat = 0.0, maxLat = 0.0;
    FeaturePtr feature;
    for (feature.reset(layer->GetNextFeature()); feature != nullptr; feature.reset(layer->GetNextFeature())) {
        std::cout.precision(25);
        if (const OGRPolygon* polygon = buildingPolygon(*feature)) {
            const double height = heightOf(*feature);
            std::cout << "POLYGON: " << numPolygon << std::endl;
            std::cout << "FEATURE ID: " << feature->GetFID() << std::endl;
            std::cout << GdalHelpers::exportWkt(static_cast<const OGRGeometry*>(polygon)) << std::endl;
            std::cout << "POLYGON_HEIGHT = " << height << std::endl;
            std::cout << std::endl;
            const int numField = feature->GetFieldCount();
            std::cout << "NUM_FIELD: " << numField << std::endl;
            for (int i = 0; i < numField; ++i) {
                std::cout << "    FIELD_" << i << ": " << feature->GetFieldDefnRef(i)->GetNameRef() << " = "
                          << feature->GetFieldAsDouble(i) << std::endl;
            }
            for (const auto& point : printRingPoints(*polygon, *layerToWgs84)) {
                if (!haveBox) {
                    minLon = maxLon = point.first;
                    minLat = maxLat = point.second;
                    haveBox = true;
                }
                minLon = std::min(minLon, point.first);
                maxLon = std::max(maxLon, point.first);
                minLat = std::min(minLat, point.second);
                maxLat = std::max(maxLat, point.second);
            }
            OGREnvelope envelope;
            polygon->getEnvelope(&envelope);
            std::cout << "    MIN_X " << envelope.MinX << std::endl;
            std::cout << "    MAX_X " << envelope.MaxX << std::endl;
            std::cout << "    MIN_Y " << envelope.MinY << std::endl;
            std::cout << "    MAX_Y " << envelope.MaxY << std::endl;
            std::cout << std::endl;
        } else {
            std::cout << notPolygonText << std::flush;
        }
        ++numPolygon;
    }
    std::cout << "NUM_POLYGON = " << numPolygon << std::endl;

    // Without a single building vertex there is no box, hence no end points and no path.
    int numInPath = 0;
    int numNotContainEndpts = 0;
    if (haveBox) {
        std::cout << "MIN_LON = " << minLon << std::endl;
        std::cout << "MAX_LON = " << maxLon << std::endl;
        std::cout << "MIN_LAT = " << minLat << std::endl;
        std::cout << "MAX_LAT = " << maxLat << std::endl;
        std::cout << std::endl;

        const double rlanLon = 0.75 * minLon + 0.25 * maxLon;
        const double rlanLat = 0.75 * minLat + 0.25 * maxLat;
        const double fsLon = 0.25 * minLon + 0.75 * maxLon;
        const double fsLat = 0.25 * minLat + 0.75 * maxLat;
        double rlanX = rlanLon, rlanY = rlanLat;
        double fsX = fsLon, fsY = fsLat;
        {
            CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
            wgs84ToLayer->Transform(1, &rlanX, &rlanY);
            wgs84ToLayer->Transform(1, &fsX, &fsY);
        }
        std::cout << "RLAN "
                  << " : " << rlanX << " " << rlanY << " " << rlanLon << " " << rlanLat << std::endl;
        std::cout << "FS   "
                  << " : " << fsX << " " << fsY << " " << fsLon << " " << fsLat << std::endl;

        PointPtr rlanPoint(GdalHelpers::createGeometry<OGRPoint>());
        PointPtr fsPoint(GdalHelpers::createGeometry<OGRPoint>());
        LinePtr path(GdalHelpers::createGeometry<OGRLineString>());
        if (rlanPoint == nullptr || fsPoint == nullptr || path == nullptr) {
            throw std::runtime_error("GdalDataModel::printDebugInfo(): the path geometries could not be created.");
        }
        rlanPoint->setX(rlanX);
        rlanPoint->setY(rlanY);
        fsPoint->setX(fsX);
        fsPoint->setY(fsY);
        path->addPoint(rlanX, rlanY);
        path->addPoint(fsX, fsY);
        layer->SetSpatialFilter(path.get());  // the layer keeps its own copy
        layer->ResetReading();

        // Second pass: the buildings along the path (the first pass has set the precision).
        for (feature.reset(layer->GetNextFeature()); feature != nullptr; feature.reset(layer->GetNextFeature())) {
            if (const OGRPolygon* polygon = buildingPolygon(*feature)) {
                const OGRLinearRing* ring = polygon->getExteriorRing();
                std::cout << "POLYGON: " << numInPath << std::endl;
                std::cout << "FEATURE ID: " << feature->GetFID() << std::endl;
                std::cout << "NUM_POINTS = " << (ring != nullptr ? ring->getNumPoints() : 0) << std::endl;
                std::cout << std::endl;
                printRingPoints(*polygon, *layerToWgs84);
                const bool containsRlan = polygon->Contains(rlanPoint.get());
                const bool containsFs = polygon->Contains(fsPoint.get());
                if (containsRlan) {
                    std::cout << "CONTAINS RLAN" << std::endl;
                }
                if (containsFs) {
                    std::cout << "CONTAINS FS" << std::endl;
                }
                if (!containsRlan && !containsFs) {
                    ++numNotContainEndpts;
                }
                std::cout << std::endl;
            } else {
                std::cout << notPolygonText << std::flush;
            }
            ++numInPath;
        }
    }
    std::cout << "NUM_POLYGON_IN_PATH = " << numInPath << std::endl;
    std::cout << "NUM_POLYGON_NOT_CONTAIN_ENDPTS = " << numNotContainEndpts << std::endl;
}
