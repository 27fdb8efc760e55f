// The GDAL helper layer: geometry creation, deleters, collection merge, text conversions;
// every GDAL error code becomes a thrown message, every GDAL buffer is released here.
#include "support/GdalHelpers.h"

#include "support/descriptors.h"
#include "support/global_fn.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <ogrsf_frmts.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace GdalHelpers {

namespace {
std::atomic<bool> fatalLineWritten{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
}  // namespace

bool fatalErrorReported()
{
    return fatalLineWritten.load();
}

void markFatalErrorReported()
{
    fatalLineWritten = true;
}

void writeFatalLine(const char* line)
{
    std::fflush(stdout);
    // Straight to the descriptor, with nothing allocated: memory may be what ran out. The
    // result is not checked: nothing is left to report a failed write to.
    (void)writeAllTo(STDOUT_FILENO, line, std::strlen(line));
    markFatalErrorReported();
}

void reportFatalError(CPLErrorNum number, const char* message)
{
    if (number == CPLE_OutOfMemory || (message != nullptr && std::strstr(message, "ut of memory") != nullptr)) {
        writeFatalLine("ERROR: out of memory\n");
    } else {
        writeFatalLine(("ERROR: " + std::string(message != nullptr ? message : "") + "\n").c_str());
    }
    CPLDefaultErrorHandler(CE_Fatal, number, message);
}

void CPL_STDCALL quietErrorHandler(CPLErr level, CPLErrorNum number, const char* message)
{
    if (level == CE_Fatal) {
        reportFatalError(number, message);
    } else {
        CPLQuietErrorHandler(level, number, message);
    }
}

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

std::runtime_error readFailure(const std::string& source, const std::string& detail)
{
    const char* message = CPLGetLastErrorType() >= CE_Failure ? CPLGetLastErrorMsg() : "";
    std::string why = detail;
    if (message != nullptr && *message != '\0') {
        why += (why.empty() ? "" : ": ") + std::string(message);
    } else if (why.empty()) {
        why = "the library reported a failure";
    }
    return std::runtime_error("ERROR: unable to read the features of \"" + source + "\": " + why);
}

namespace {

// After a read that began with CPLErrorReset(): a failure the library reported on the way.
void checkRead(const std::string& source)
{
    if (CPLGetLastErrorType() >= CE_Failure) {
        throw readFailure(source, "");
    }
}

}  // namespace

FeaturePtr nextFeature(OGRLayer& layer, const std::string& source)
{
    CPLErrorReset();
    FeaturePtr feature(layer.GetNextFeature());
    checkRead(source);
    return feature;
}

FeaturePtr featureAt(OGRLayer& layer, GIntBig fid, const std::string& source)
{
    CPLErrorReset();
    FeaturePtr feature(layer.GetFeature(fid));
    checkRead(source);
    return feature;
}

void SrsDeleter::operator()(OGRSpatialReference* ptr)
{
    OGRSpatialReference::DestroySpatialReference(ptr);
}

void TransformDeleter::operator()(OGRCoordinateTransformation* ptr) const
{
    OGRCoordinateTransformation::DestroyCT(ptr);
}

// ---- Geometry creation and collection merge ----

namespace {

// The factory's geometry type for each class that createGeometry<T> serves.
template <typename T>
struct GeometryTypeOf;
template <>
struct GeometryTypeOf<OGRPoint> {
    static constexpr OGRwkbGeometryType value = wkbPoint;
};
template <>
struct GeometryTypeOf<OGRLineString> {
    static constexpr OGRwkbGeometryType value = wkbLineString;
};
template <>
struct GeometryTypeOf<OGRPolygon> {
    static constexpr OGRwkbGeometryType value = wkbPolygon;
};
template <>
struct GeometryTypeOf<OGRMultiPoint> {
    static constexpr OGRwkbGeometryType value = wkbMultiPoint;
};
template <>
struct GeometryTypeOf<OGRMultiLineString> {
    static constexpr OGRwkbGeometryType value = wkbMultiLineString;
};
template <>
struct GeometryTypeOf<OGRMultiPolygon> {
    static constexpr OGRwkbGeometryType value = wkbMultiPolygon;
};
template <>
struct GeometryTypeOf<OGRGeometryCollection> {
    static constexpr OGRwkbGeometryType value = wkbGeometryCollection;
};
template <>
struct GeometryTypeOf<OGRLinearRing> {
    static constexpr OGRwkbGeometryType value = wkbLinearRing;
};

}  // namespace

template <typename T>
T* createGeometry()
{
    // The factory makes the class that matches the type, so the downcast needs no check.
    return static_cast<T*>(OGRGeometryFactory::createGeometry(GeometryTypeOf<T>::value));
}

template OGRPoint* createGeometry<OGRPoint>();
template OGRLineString* createGeometry<OGRLineString>();
template OGRPolygon* createGeometry<OGRPolygon>();
template OGRMultiPoint* createGeometry<OGRMultiPoint>();
template OGRMultiLineString* createGeometry<OGRMultiLineString>();
template OGRMultiPolygon* createGeometry<OGRMultiPolygon>();
template OGRGeometryCollection* createGeometry<OGRGeometryCollection>();
template OGRLinearRing* createGeometry<OGRLinearRing>();

MultiGeometryIterable::MultiGeometryIterable(const OGRGeometryCollection& collection)
    : collection(collection), count(collection.getNumGeometries())
{
}

MultiGeometryIterable::const_iterator::const_iterator(const OGRGeometryCollection& collection, int index)
    : collection(&collection), index(index)
{
}

const OGRGeometry* MultiGeometryIterable::const_iterator::operator*() const
{
    const OGRGeometry* member = collection->getGeometryRef(index);
    if (member == nullptr) {
        throw std::logic_error("MultiGeometryIterable null dereference");
    }
    return member;
}

MultiGeometryIterable::const_iterator& MultiGeometryIterable::const_iterator::operator++()
{
    ++index;
    return *this;
}

bool MultiGeometryIterable::const_iterator::operator!=(const const_iterator& other) const
{
    return index != other.index || collection != other.collection;
}

MultiGeometryIterable::const_iterator MultiGeometryIterable::begin() const
{
    return const_iterator(collection, 0);
}

MultiGeometryIterable::const_iterator MultiGeometryIterable::end() const
{
    return const_iterator(collection, count);
}

void coalesce(OGRGeometryCollection* target, OGRGeometryCollection* source)
{
    if (target == nullptr || source == nullptr) {
        throw std::logic_error("coalesce: null collection");
    }
    if (target == source) {
        return;  // every member is already where it should end up
    }

    // Walk everything first: a null member then stops the merge before anything has moved,
    // so each member still has exactly one owner when the exception leaves.
    std::vector<OGRGeometry*> members;
    for (const OGRGeometry* member : MultiGeometryIterable(*source)) {
        members.push_back(const_cast<OGRGeometry*>(member));  // the collection hands out its own members
    }

    // A member that the target refuses (a line in a multipolygon, say) stays owned by the source;
    // the caller learns of it through the exception below.
    std::vector<bool> moved(members.size(), false);
    size_t refused = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        moved[i] = target->addGeometryDirectly(members[i]) == OGRERR_NONE;
        if (!moved[i]) {
            ++refused;
        }
    }

    // Detach the moved members from the source without destroying them, from the back so that
    // the positions still to be removed stay valid.
    for (size_t i = members.size(); i-- > 0;) {
        if (moved[i]) {
            source->removeGeometry(static_cast<int>(i), FALSE);
        }
    }

    if (refused != 0) {
        std::ostringstream msg;
        msg << "coalesce: the target collection refused " << refused << " of " << members.size()
            << " member(s); they stay in the source collection";
        throw std::logic_error(msg.str());
    }
}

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

// Runs one text export with GDAL's own error printing silenced; a failure code becomes the
// thrown `what`, and the buffer is released however the export ends.
template <typename Export>
std::string exportText(const char* what, Export exportTo)
{
    char* raw = nullptr;
    OGRErr err;
    {
        CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
        err = exportTo(&raw);
    }
    const OgrText text(raw);  // GDAL may hand out a buffer even when it fails
    if (err != OGRERR_NONE) {
        throwGdalError(what, err);
    }
    return text != nullptr ? std::string(text.get()) : std::string();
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
        CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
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
        CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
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
    return exportText("Failed to export WKT: code ", [srs](char** text) { return srs->exportToWkt(text); });
}

std::string exportWkt(const OGRGeometry* geometry)
{
    if (geometry == nullptr) {
        return std::string();
    }
    return exportText("Failed to export WKT: code ",
                      [geometry](char** text) { return geometry->exportToWkt(text, wkbVariantOldOgc); });
}

// Big-endian WKB in the old OGC variant, as a byte string that may hold zero bytes.
std::string exportWkb(const OGRGeometry& geometry)
{
    std::string bytes(geometry.WkbSize(), '\0');
    OGRErr err;
    {
        CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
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
    return exportText("Failed to export Proj.4: code ", [srs](char** text) { return srs->exportToProj4(text); });
}

}  // namespace GdalHelpers
