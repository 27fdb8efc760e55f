// What combine3D2D takes for a building, and how 2D buildings are brought into the 3D
// source's coordinate system.
#ifndef BLDPREP_COMBINE_BUILDINGS_H
#define BLDPREP_COMBINE_BUILDINGS_H

#include "support/GdalHelpers.h"
#include "vector/GdalDataModel.h"

#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include <memory>
#include <string>

using CombineTransformPtr = std::unique_ptr<OGRCoordinateTransformation, GdalHelpers::TransformDeleter>;

// The buildings of one feature: its geometry when that is exactly a plain polygon, each
// member in order when it is exactly a multipolygon, none for any other geometry. An empty
// polygon (or member) has no footprint and is no building, in every output format alike
// (a FlatGeobuf cannot hold it).
template <typename Visit>
void forEachBuilding(const OGRGeometry* geometry, Visit visit)
{
    if (geometry == nullptr) {
        return;
    }
    if (geometry->getGeometryType() == wkbPolygon) {
        if (!geometry->IsEmpty()) {
            visit(*geometry);
        }
    } else if (geometry->getGeometryType() == wkbMultiPolygon) {
        for (const OGRGeometry* member : GdalHelpers::MultiGeometryIterable(*geometry->toMultiPolygon())) {
            if (!member->IsEmpty()) {
                visit(*member);
            }
        }
    }
}

// The transformation of the 2D buildings into the 3D source's coordinates: null when they
// need none (either source has no coordinate system, or both have the same one).
CombineTransformPtr transformInto3D(const GdalDataModel& model2D, const std::string& src2D,
                                    const GdalDataModel& model3D, const std::string& src3D);

// A copy of `member`, a building of feature `fid` of the 2D source `src2D`, in the coordinates
// of the 3D source `src3D`. Throws std::runtime_error naming the feature when it cannot be
// transformed (the library says why on standard error).
std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter> transformedInto3D(const OGRGeometry& member,
                                                                             OGRCoordinateTransformation& to3D,
                                                                             GIntBig fid, const std::string& src2D,
                                                                             const std::string& src3D);

// The buildings of a feature of the 2D source, each in the 3D source's coordinates (through
// `to3D`, or as they are when it is null), as both the whole run and the tiles take them.
template <typename Visit>
void forEach2DBuildingIn3D(const OGRFeature& feature, OGRCoordinateTransformation* to3D, const std::string& src2D,
                           const std::string& src3D, Visit visit)
{
    forEachBuilding(feature.GetGeometryRef(), [&](const OGRGeometry& member) {
        if (to3D == nullptr) {
            visit(member);
        } else {
            visit(*transformedInto3D(member, *to3D, feature.GetFID(), src2D, src3D));
        }
    });
}

#endif
