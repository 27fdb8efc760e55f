// The GDAL helper layer: geometry creation, deleters, collection merge, text conversions.
#include "GdalHelpers.h"

#include <cpl_conv.h>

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

}  // namespace GdalHelpers
