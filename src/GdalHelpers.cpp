// The GDAL helper layer: geometry creation, deleters, collection merge, text conversions.
#include "GdalHelpers.h"

#include <cpl_conv.h>

namespace GdalHelpers {

void OgrFreer::operator()(void* ptr) const
{
    if (ptr != nullptr) {
        CPLFree(ptr);  // what the deprecated OGRFree does
    }
}

void GeometryDeleter::operator()(OGRGeometry* ptr) const { OGRGeometryFactory::destroyGeometry(ptr); }

void FeatureDeleter::operator()(OGRFeature* ptr) { OGRFeature::DestroyFeature(ptr); }

void SrsDeleter::operator()(OGRSpatialReference* ptr) { OGRSpatialReference::DestroySpatialReference(ptr); }

// ---- Geometry creation and collection merge ----

// ---- Text conversions ----

}  // namespace GdalHelpers
