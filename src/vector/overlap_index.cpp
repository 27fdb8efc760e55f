// The overlap index of combine3D2D and its tiles: Boost.Geometry's R-tree of the 3D features'
// envelopes, packed by bulk loading, whose candidates are put to the same test that OGR's
// spatial filter applies.
#include "vector/overlap_index.h"

#include "support/GdalHelpers.h"

#include <ogr_api.h>

#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>
// From Boost 1.83 on, the R-tree header no longer brings the cartesian strategies that its
// intersects query needs; older Boost has no such header.
#if __has_include(<boost/geometry/strategies/relate/cartesian.hpp>)
#include <boost/geometry/strategies/relate/cartesian.hpp>
#endif
#include <boost/iterator/counting_iterator.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

using GdalHelpers::FeaturePtr;
using Point = bg::model::point<double, 2, bg::cs::cartesian>;
using Box = bg::model::box<Point>;

// The tree holds positions in the list of boxes (4 bytes each) rather than copies of them,
// which keeps the index at about 50 bytes a feature (some 75 while the tree is being packed).
using Position = EnvelopeIndexClass::Position;
class PositionBox {
public:
    using result_type = const Box&;
    PositionBox() = default;
    explicit PositionBox(const std::vector<Box>& boxes) : boxes(&boxes) {}
    result_type operator()(Position position) const { return (*boxes)[position]; }

private:
    const std::vector<Box>* boxes = nullptr;
};
// At most 16 entries a node; packing fills the nodes, so the insertion algorithm plays no part.
// With the node size given at run time each node holds only the entries it has, where the
// fixed size would give every leaf the room of an inner node (40 bytes an entry).
using Tree = bgi::rtree<Position, bgi::dynamic_quadratic, PositionBox>;

Box boxOf(const OGREnvelope& e)
{
    return Box(Point(e.MinX, e.MinY), Point(e.MaxX, e.MaxY));
}

}  // namespace

class EnvelopeIndexClass::Impl {
public:
    std::vector<Box> boxes;           // by position; a NaN envelope's is never read
    std::vector<Position> unordered;  // the positions of envelopes holding NaN
    Tree tree{bgi::dynamic_quadratic(16)};
    std::vector<Position> found;  // the candidates of the building being tested
};

EnvelopeIndexClass::EnvelopeIndexClass() : impl(std::make_unique<Impl>()) {}

EnvelopeIndexClass::~EnvelopeIndexClass() = default;

void EnvelopeIndexClass::reserve(std::size_t count)
{
    impl->boxes.reserve(count);
}

EnvelopeIndexClass::Position EnvelopeIndexClass::add(const OGREnvelope& envelope)
{
    const auto position = static_cast<Position>(impl->boxes.size());
    if (envelopeHasNan(envelope)) {
        // No envelope test rules such an entry out, and it cannot be sorted into the tree.
        impl->unordered.push_back(position);
        impl->boxes.emplace_back();
    } else {
        impl->boxes.push_back(boxOf(envelope));
    }
    return position;
}

std::size_t EnvelopeIndexClass::size() const
{
    return impl->boxes.size();
}

void EnvelopeIndexClass::build()
{
    std::vector<Box>& boxes = impl->boxes;
    if (boxes.capacity() > boxes.size() + boxes.size() / 8) {
        boxes.shrink_to_fit();
    }
    // Bulk loading: the packing constructor, over the positions that are not set apart.
    const auto count = static_cast<Position>(boxes.size());
    if (impl->unordered.empty()) {
        impl->tree = Tree(boost::counting_iterator<Position>(0), boost::counting_iterator<Position>(count),
                          bgi::dynamic_quadratic(16), PositionBox(boxes));
        return;
    }
    std::vector<Position> ordered;
    ordered.reserve(boxes.size() - impl->unordered.size());
    auto apart = impl->unordered.begin();
    for (Position p = 0; p < count; ++p) {
        if (apart != impl->unordered.end() && *apart == p) {
            ++apart;
        } else {
            ordered.push_back(p);
        }
    }
    impl->tree = Tree(ordered.begin(), ordered.end(), bgi::dynamic_quadratic(16), PositionBox(boxes));
}

void EnvelopeIndexClass::clear()
{
    impl = std::make_unique<Impl>();
}

bool EnvelopeIndexClass::anyCandidate(const OGREnvelope& bounds, const std::function<bool(Position)>& hits)
{
    return anyCandidate(bounds, hits, impl->found);
}

bool EnvelopeIndexClass::anyCandidate(const OGREnvelope& bounds, const std::function<bool(Position)>& hits,
                                      std::vector<Position>& found) const
{
    for (const Position position : impl->unordered) {
        if (hits(position)) {
            return true;
        }
    }
    // The candidates are few, so they are gathered whole (into a list kept for the next
    // building) and then tried one by one until the first that hits. No envelope rules
    // anything out for bounds that hold NaN, as in OGR's envelope test: every entry is a
    // candidate then.
    found.clear();
    if (envelopeHasNan(bounds)) {
        impl->tree.query(bgi::satisfies([](Position) { return true; }), std::back_inserter(found));
    } else {
        impl->tree.query(bgi::intersects(boxOf(bounds)), std::back_inserter(found));
    }
    for (const Position position : found) {
        if (hits(position)) {
            return true;
        }
    }
    return false;
}

class OverlapIndexClass::Impl {
public:
    bool isIndexed() const { return indexed; }

    Impl(GDALDataset& dataSource, OGRLayer* layer)
        : source(dataSource.GetDescription()),
          indexed(usesGenericFilter(dataSource) && layer->TestCapability(OLCRandomRead))
    {
        const GIntBig count = indexed ? layer->GetFeatureCount(FALSE) : -1;
        if (count > 0) {
            fids.reserve(static_cast<size_t>(count));
            index.reserve(static_cast<size_t>(count));
        }
    }

    // Called for every feature of the 3D pass, in read order.
    void add(const OGRGeometry* geometry, GIntBig fid)
    {
        // Features without geometry, or with an empty one, never pass a spatial filter.
        if (geometry == nullptr || geometry->IsEmpty()) {
            add(static_cast<const OGREnvelope*>(nullptr), fid);
            return;
        }
        OGREnvelope envelope;
        geometry->getEnvelope(&envelope);
        add(&envelope, fid);
    }

    void add(const OGREnvelope* envelope, GIntBig fid)
    {
        if (!indexed) {
            return;
        }
        // A feature without FID cannot be fetched again; FIDs out of order may repeat, and a
        // repeated FID cannot fetch its feature again either.
        // More features than positions in the tree are left to the filter as well.
        if (fid == OGRNullFID || (seenAny && fid <= lastFid) ||
            index.size() == std::numeric_limits<EnvelopeIndexClass::Position>::max()) {
            indexed = false;
            fids = std::vector<GIntBig>();
            index.clear();
            return;
        }
        seenAny = true;
        lastFid = fid;
        if (envelope == nullptr) {
            return;
        }
        index.add(*envelope);
        fids.push_back(fid);
    }

    // Packs the index once the 3D pass is over.
    void build()
    {
        if (!indexed) {
            fids = std::vector<GIntBig>();
            index.clear();
            return;
        }
        if (fids.capacity() > fids.size() + fids.size() / 8) {
            fids.shrink_to_fit();
        }
        index.build();
    }

    bool overlapsAny(const OGRGeometry& building, OGRLayer& through,
                     std::vector<EnvelopeIndexClass::Position>& found) const
    {
        if (!indexed) {
            through.SetSpatialFilter(const_cast<OGRGeometry*>(&building));  // the layer takes a copy
            through.ResetReading();
            // Not a checked read: the filter reports the geometry engine's failures on the
            // features it leaves out (NaN coordinates) as errors, and the 3D pass has read
            // every feature of this layer, checked, already.
            return FeaturePtr(through.GetNextFeature()) != nullptr;
        }
        SpatialFilterTest test(building);
        return index.anyCandidate(
            test.bounds(),
            [&](EnvelopeIndexClass::Position position) {
                const FeaturePtr candidate = GdalHelpers::featureAt(through, fids[position], source);
                return candidate && test.hits(candidate->GetGeometryRef());
            },
            found);
    }

    bool overlapsAny(const OGRGeometry& building, const CandidateGeometry& candidate,
                     std::vector<EnvelopeIndexClass::Position>& found) const
    {
        if (!indexed) {
            throw std::logic_error("candidates by number asked of a layer that is not indexed");
        }
        SpatialFilterTest test(building);
        return index.anyCandidate(
            test.bounds(),
            [&](EnvelopeIndexClass::Position position) {
                const std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter> geometry = candidate(position);
                return test.hits(geometry.get());
            },
            found);
    }

private:
    // Generic filtering (OGRLayer's geometry test after an envelope or index preselection),
    // checked against a plain filtered read for each of these drivers.
    static bool usesGenericFilter(GDALDataset& dataSource)
    {
        const GDALDriver* driver = dataSource.GetDriver();
        if (driver == nullptr) {
            return false;
        }
        const std::string name = driver->GetDescription();
        return name == "ESRI Shapefile" || name == "GeoJSON" || name == "GPKG";
    }

    std::string source;  // the 3D source's name, for a reading's failure
    bool indexed;
    bool seenAny = false;
    GIntBig lastFid = 0;
    std::vector<GIntBig> fids;  // by position in the index, gathered in the 3D pass
    EnvelopeIndexClass index;
};

bool envelopeHasNan(const OGREnvelope& e)
{
    return std::isnan(e.MinX) || std::isnan(e.MinY) || std::isnan(e.MaxX) || std::isnan(e.MaxY);
}

SpatialFilterTest::SpatialFilterTest(const OGRGeometry& filter) : filter(filter), isRectangle(isEnvelope(filter))
{
    filter.getEnvelope(&envelope);
}

SpatialFilterTest::~SpatialFilterTest() = default;

bool SpatialFilterTest::hits(const OGRGeometry* geometry)
{
    if (geometry == nullptr || geometry->IsEmpty()) {
        return false;
    }
    OGREnvelope g;
    geometry->getEnvelope(&g);
    if (g.MaxX < envelope.MinX || g.MaxY < envelope.MinY || envelope.MaxX < g.MinX || envelope.MaxY < g.MinY) {
        return false;
    }
    if (isRectangle) {
        if (g.MinX >= envelope.MinX && g.MinY >= envelope.MinY && g.MaxX <= envelope.MaxX && g.MaxY <= envelope.MaxY) {
            return true;
        }
        if (anyVertexInside(*geometry)) {
            return true;
        }
    }
    if (!OGRGeometryFactory::haveGEOS()) {
        return true;
    }
    if (!preparedTried) {
        preparedTried = true;
        prepared.reset(OGRCreatePreparedGeometry(OGRGeometry::ToHandle(const_cast<OGRGeometry*>(&filter))));
    }
    if (prepared) {
        return OGRPreparedGeometryIntersects(prepared.get(), OGRGeometry::ToHandle(const_cast<OGRGeometry*>(geometry)));
    }
    return filter.Intersects(geometry);
}

// A polygon without holes whose ring is its own envelope (first side along x or y).
bool SpatialFilterTest::isEnvelope(const OGRGeometry& geometry)
{
    if (wkbFlatten(geometry.getGeometryType()) != wkbPolygon) {
        return false;
    }
    const OGRPolygon* polygon = geometry.toPolygon();
    if (polygon->getNumInteriorRings() != 0) {
        return false;
    }
    const OGRLinearRing* ring = polygon->getExteriorRing();
    if (ring == nullptr || ring->getNumPoints() > 5 || ring->getNumPoints() < 4) {
        return false;
    }
    if (ring->getNumPoints() == 5 && (ring->getX(0) != ring->getX(4) || ring->getY(0) != ring->getY(4))) {
        return false;
    }
    const bool firstAlongY = ring->getX(0) == ring->getX(1) && ring->getY(1) == ring->getY(2) &&
                             ring->getX(2) == ring->getX(3) && ring->getY(3) == ring->getY(0);
    const bool firstAlongX = ring->getY(0) == ring->getY(1) && ring->getX(1) == ring->getX(2) &&
                             ring->getY(2) == ring->getY(3) && ring->getX(3) == ring->getX(0);
    return firstAlongY || firstAlongX;
}

// A vertex of a line string, or of the ring of a polygon without holes, in the rectangle.
bool SpatialFilterTest::anyVertexInside(const OGRGeometry& geometry) const
{
    const OGRSimpleCurve* line = nullptr;
    const OGRwkbGeometryType type = wkbFlatten(geometry.getGeometryType());
    if (type == wkbPolygon) {
        const OGRPolygon* polygon = geometry.toPolygon();
        if (polygon->getExteriorRing() != nullptr && polygon->getNumInteriorRings() == 0) {
            line = polygon->getExteriorRing();
        }
    } else if (type == wkbLineString) {
        line = geometry.toLineString();
    }
    if (line == nullptr) {
        return false;
    }
    for (int i = 0; i < line->getNumPoints(); ++i) {
        const double x = line->getX(i);
        const double y = line->getY(i);
        if (x >= envelope.MinX && y >= envelope.MinY && x <= envelope.MaxX && y <= envelope.MaxY) {
            return true;
        }
    }
    return false;
}

OverlapIndexClass::OverlapIndexClass(GDALDataset& dataSource, OGRLayer* layer)
    : impl(std::make_unique<Impl>(dataSource, layer))
{
}

OverlapIndexClass::~OverlapIndexClass() = default;

void OverlapIndexClass::add(const OGRGeometry* geometry, GIntBig fid)
{
    impl->add(geometry, fid);
}

void OverlapIndexClass::add(const OGREnvelope* envelope, GIntBig fid)
{
    impl->add(envelope, fid);
}

void OverlapIndexClass::build()
{
    impl->build();
}

bool OverlapIndexClass::overlapsAny(const OGRGeometry& building, OGRLayer& layer,
                                    std::vector<std::uint32_t>& candidates) const
{
    return impl->overlapsAny(building, layer, candidates);
}

bool OverlapIndexClass::overlapsAny(const OGRGeometry& building, const CandidateGeometry& candidate,
                                    std::vector<std::uint32_t>& candidates) const
{
    return impl->overlapsAny(building, candidate, candidates);
}

bool OverlapIndexClass::isIndexed() const
{
    return impl->isIndexed();
}
