// GdalDataModel: opening the building source, point queries, and the path report.
#include "GdalDataModel.h"

#include "GdalHelpers.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

GdalDataModel::GdalDataModel(const std::string&, const std::string&)
    : wgs84Srs(nullptr),
      layerSrs(nullptr),
      wgs84ToLayer(nullptr),
      layerToWgs84(nullptr),
      heightFieldIndex(-1),
      dataSource(nullptr),
      layer(nullptr)
{
    throw std::runtime_error("ERROR: GdalDataModel is not available in this build");
}

GdalDataModel::~GdalDataModel() = default;

std::map<long, double> GdalDataModel::getBuildingsAtPoint(double, double) const
{
    throw std::runtime_error("ERROR: getBuildingsAtPoint is not available in this build");
}

double GdalDataModel::getMaxBuildingHeightAtPoint(double, double) const
{
    throw std::runtime_error("ERROR: getMaxBuildingHeightAtPoint is not available in this build");
}

// ---- Path debug report ----

namespace {

const char* const notPolygonText =
    "GdalDataModel::getBuildingsAtPoint(): Can't find polygon geometries in current feature";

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
        toWgs84.Transform(1, &lon, &lat);
        std::cout << "    POINT " << i << " : " << x << " " << y << " " << lon << " " << lat << std::endl;
        lonLat.emplace_back(lon, lat);
    }
    return lonLat;
}

}  // namespace

void GdalDataModel::printDebugInfo() const
{
    // Both end points and every vertex need a transformation; refuse before printing anything.
    if (layerSrs == nullptr) {
        throw std::runtime_error(
            "GdalDataModel::printDebugInfo(): ERROR: the layer has no spatial reference, so its coordinates "
            "cannot be related to WGS84");
    }
    if (wgs84ToLayer == nullptr || layerToWgs84 == nullptr) {
        throw std::runtime_error(
            "GdalDataModel::printDebugInfo(): ERROR: no transformation between WGS84 and the layer's spatial "
            "reference");
    }
    using FeaturePtr = std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter>;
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
            const double height = heightFieldIndex == -1 ? 0.0 : feature->GetFieldAsDouble(heightFieldIndex);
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
        wgs84ToLayer->Transform(1, &rlanX, &rlanY);
        wgs84ToLayer->Transform(1, &fsX, &fsY);
        std::cout << "RLAN "
                  << " : " << rlanX << " " << rlanY << " " << rlanLon << " " << rlanLat << std::endl;
        std::cout << "FS   "
                  << " : " << fsX << " " << fsY << " " << fsLon << " " << fsLat << std::endl;

        PointPtr rlanPoint(GdalHelpers::createGeometry<OGRPoint>());
        PointPtr fsPoint(GdalHelpers::createGeometry<OGRPoint>());
        LinePtr path(GdalHelpers::createGeometry<OGRLineString>());
        if (rlanPoint == nullptr || fsPoint == nullptr || path == nullptr) {
            throw std::runtime_error("GdalDataModel::printDebugInfo(): ERROR: unable to create the path geometries");
        }
        rlanPoint->setX(rlanX);
        rlanPoint->setY(rlanY);
        fsPoint->setX(fsX);
        fsPoint->setY(fsY);
        path->addPoint(rlanX, rlanY);
        path->addPoint(fsX, fsY);
        layer->SetSpatialFilter(path.get());  // the layer keeps its own copy
        layer->ResetReading();

        // Second pass: the buildings along the path.
        for (feature.reset(layer->GetNextFeature()); feature != nullptr; feature.reset(layer->GetNextFeature())) {
            std::cout.precision(25);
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
