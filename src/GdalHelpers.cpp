// The GDAL helper layer: geometry creation, deleters, collection merge, text conversions.
#include "GdalHelpers.h"

#include <cpl_conv.h>
#include <cpl_error.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace GdalHelpers {

void OgrFreer::operator()(void* ptr) const
{
    if (ptr != nullptr) {
        CPLFree(ptr);  // what the deprecated OGRFree does
    }
}

void GeometryDeleter::operator()(OGRGeometry* ptr) const
{
    OGRGeometryFactory::destroyGeometry(ptr);
}

void FeatureDeleter::operator()(OGRFeature* ptr)
{
    OGRFeature::DestroyFeature(ptr);
}

void SrsDeleter::operator()(OGRSpatialReference* ptr)
{
    OGRSpatialReference::DestroySpatialReference(ptr);
}

// ---- Geometry creation and collection merge ----

// ---- Text conversions ----

namespace {

// A GDAL text buffer, released through OgrFreer however the export ends.
using OgrText = std::unique_ptr<char, OgrFreer>;

[[noreturn]] void throwGdalError(const char* what, OGRErr code)
{
    std::ostringstream msg;
    msg << what << static_cast<int>(code);
    throw std::runtime_error(msg.str());
}

}  // namespace

OGRGeometry* importWkt(const std::string& wkt)
{
    if (wkt.empty()) {
        return nullptr;
    }
    // The parser moves the cursor; it works on a private copy of the text.
    std::vector<char> text(wkt.begin(), wkt.end());
    text.push_back('\0');
    const char* cursor = text.data();
    OGRGeometry* raw = nullptr;
    OGRErr err;
    {
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        err = OGRGeometryFactory::createFromWkt(&cursor, nullptr, &raw);
    }
    std::unique_ptr<OGRGeometry, GeometryDeleter> geometry(raw);
    if (err != OGRERR_NONE) {
        throwGdalError("Failed to import WKT: code ", err);
    }
    return geometry.release();
}

OGRSpatialReference* importWellKnownGcs(const std::string& name)
{
    std::unique_ptr<OGRSpatialReference, SrsDeleter> srs(new OGRSpatialReference());
    OGRErr err;
    {
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        err = srs->SetWellKnownGeogCS(name.c_str());
    }
    if (err != OGRERR_NONE) {
        throwGdalError("Failed to import well-known GCS: code ", err);
    }
    // x stays longitude whatever axis order the library would default to.
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs.release();
}

std::string exportWkt(const OGRSpatialReference* srs)
{
    if (srs == nullptr) {
        return std::string();
    }
    char* raw = nullptr;
    OGRErr err;
    {
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        err = srs->exportToWkt(&raw);
    }
    const OgrText text(raw);  // GDAL may hand out a buffer even when it fails
    if (err != OGRERR_NONE) {
        throwGdalError("Failed to export WKT: code ", err);
    }
    return text != nullptr ? std::string(text.get()) : std::string();
}

std::string exportWkt(const OGRGeometry* geometry)
{
    if (geometry == nullptr) {
        return std::string();
    }
    char* raw = nullptr;
    OGRErr err;
    {
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        err = geometry->exportToWkt(&raw, wkbVariantOldOgc);
    }
    const OgrText text(raw);
    if (err != OGRERR_NONE) {
        throwGdalError("Failed to export WKT: code ", err);
    }
    return text != nullptr ? std::string(text.get()) : std::string();
}

// Big-endian WKB in the old OGC variant, as a byte string that may hold zero bytes.
std::string exportWkb(const OGRGeometry& geometry)
{
    std::string bytes(geometry.WkbSize(), '\0');
    OGRErr err;
    {
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        err = geometry.exportToWkb(wkbXDR, reinterpret_cast<unsigned char*>(&bytes[0]), wkbVariantOldOgc);
    }
    if (err != OGRERR_NONE) {
        throwGdalError("Failed to export WKB: code ", err);
    }
    return bytes;
}

std::string exportProj4(const OGRSpatialReference* srs)
{
    if (srs == nullptr) {
        return std::string();
    }
    char* raw = nullptr;
    OGRErr err;
    {
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        err = srs->exportToProj4(&raw);
    }
    const OgrText text(raw);
    if (err != OGRERR_NONE) {
        throwGdalError("Failed to export Proj.4: code ", err);
    }
    return text != nullptr ? std::string(text.get()) : std::string();
}

}  // namespace GdalHelpers
