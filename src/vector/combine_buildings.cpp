// The transformation of combine3D2D's 2D buildings into the 3D source's coordinates.
#include "vector/combine_buildings.h"

#include <sstream>
#include <stdexcept>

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

std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter> transformedInto3D(const OGRGeometry& member,
                                                                             OGRCoordinateTransformation& to3D,
                                                                             GIntBig fid, const std::string& src2D,
                                                                             const std::string& src3D)
{
    std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter> transformed(member.clone());
    if (transformed->transform(&to3D) != OGRERR_NONE) {  // the library says why
        std::ostringstream errStr;
        errStr << "ERROR: feature " << fid << " of SRC_FILE_2D " << src2D
               << " cannot be transformed into the coordinate system of SRC_FILE_3D " << src3D;
        throw std::runtime_error(errStr.str());
    }
    return transformed;
}
