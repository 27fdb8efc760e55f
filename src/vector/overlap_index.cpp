// The overlap index of combine3D2D: Boost.Geometry's R-tree of the 3D features' envelopes,
// packed by bulk loading, whose candidates are put to the same test that OGR's spatial
// filter applies.
#include "vector/overlap_index.h"

#include "support/GdalHelpers.h"

#include <ogr_api.h>

#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <boost/iterator/counting_iterator.hpp>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

using GdalHelpers::FeaturePtr;
using Point = bg::model::point<double, 2, bg::cs::cartesian>;
using Box = bg::model::box<Point>;

// A 3D feature's envelope and FID.
struct Leaf {
    Box box;
    GIntBig fid;
};

// The tree holds positions in the list of leaves (4 bytes each) rather than copies of them,
// which keeps the index at about 50 bytes a feature (some 75 while the tree is being packed).
using LeafPosition = std::uint32_t;
class LeafBox {
public:
    using result_type = const Box&;
    LeafBox() = default;
    explicit LeafBox(const std::vector<Leaf>& leaves) : leaves(&leaves) {}
    result_type operator()(LeafPosition position) const { return (*leaves)[position].box; }

private:
    const std::vector<Leaf>* leaves = nullptr;
};
// At most 16 entries a node; packing fills the nodes, so the insertion algorithm plays no part.
// With the node size given at run time each node holds only the entries it has, where the
// fixed size would give every leaf the room of an inner node (40 bytes an entry).
using Tree = bgi::rtree<LeafPosition, bgi::dynamic_quadratic, LeafBox>;

Box boxOf(const OGREnvelope& e)
{
    return Box(Point(e.MinX, e.MinY), Point(e.MaxX, e.MaxY));
}

}  // namespace

class OverlapIndexClass::Impl {
public:
    bool isIndexed() const { return indexed; }

    Impl(GDALDataset& dataSource, OGRLayer* layer)
        : layer(layer), indexed(usesGenericFilter(dataSource) && layer->TestCapability(OLCRandomRead))
    {
        const GIntBig count = indexed ? layer->GetFeatureCount(FALSE) : -1;
        if (count > 0) {
            leaves.reserve(static_cast<size_t>(count));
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
            leaves.size() == std::numeric_limits<LeafPosition>::max()) {
            indexed = false;
            leaves = std::vector<Leaf>();
            unordered = std::vector<GIntBig>();
            return;
        }
        seenAny = true;
        lastFid = fid;
        if (envelope == nullptr) {
            return;
        }
        if (envelopeHasNan(*envelope)) {
            // No envelope test rules such a feature out, and it cannot be sorted into the tree.
            unordered.push_back(fid);
            return;
        }
        leaves.push_back({boxOf(*envelope), fid});
    }

    // Packs the index once the 3D pass is over.
    void build()
    {
        if (!indexed) {
            leaves = std::vector<Leaf>();
            return;
        }
        if (leaves.capacity() > leaves.size() + leaves.size() / 8) {
            leaves.shrink_to_fit();
        }
        // Bulk loading: the packing constructor, over the positions 0 .. size - 1.
        const auto count = static_cast<LeafPosition>(leaves.size());
        tree = Tree(boost::counting_iterator<LeafPosition>(0), boost::counting_iterator<LeafPosition>(count),
                    bgi::dynamic_quadratic(16), LeafBox(leaves));
    }

    bool overlapsAny(const OGRGeometry& building, OGRLayer& through, std::vector<LeafPosition>& found) const
    {
        if (!indexed) {
            through.SetSpatialFilter(const_cast<OGRGeometry*>(&building));  // the layer takes a copy
            through.ResetReading();
            return FeaturePtr(through.GetNextFeature()) != nullptr;
        }
        SpatialFilterTest test(building);
        for (const GIntBig fid : unordered) {
            if (testFid(test, fid, through)) {
                return true;
            }
        }
        // No envelope rules anything out for a building whose own envelope holds NaN, as in
        // OGR's envelope test: every feature is a candidate then.
        if (envelopeHasNan(test.bounds())) {
            return anyCandidateHits(test, bgi::satisfies([](LeafPosition) { return true; }), through, found);
        }
        return anyCandidateHits(test, bgi::intersects(boxOf(test.bounds())), through, found);
    }

    OGRLayer* layer;                       // owned by the 3D model's data source
    std::vector<LeafPosition> candidates;  // of the building being tested on the owner's thread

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

    // The candidates are few, so they are gathered whole (into a list kept for the next
    // building) and then fetched one by one until the first that passes the test.
    template <typename Predicate>
    bool anyCandidateHits(SpatialFilterTest& test, const Predicate& predicate, OGRLayer& through,
                          std::vector<LeafPosition>& found) const
    {
        found.clear();
        tree.query(predicate, std::back_inserter(found));
        for (const LeafPosition position : found) {
            if (testFid(test, leaves[position].fid, through)) {
                return true;
            }
        }
        return false;
    }

    static bool testFid(SpatialFilterTest& test, GIntBig fid, OGRLayer& through)
    {
        const FeaturePtr candidate(through.GetFeature(fid));
        return candidate && test.hits(candidate->GetGeometryRef());
    }

    bool indexed;
    bool seenAny = false;
    GIntBig lastFid = 0;
    std::vector<Leaf> leaves;        // gathered in the 3D pass; the tree's entries point into it
    std::vector<GIntBig> unordered;  // features whose envelope holds NaN
    Tree tree{bgi::dynamic_quadratic(16)};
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

bool OverlapIndexClass::overlapsAny(const OGRGeometry& building)
{
    return impl->overlapsAny(building, *impl->layer, impl->candidates);
}

bool OverlapIndexClass::overlapsAny(const OGRGeometry& building, OGRLayer& layer,
                                    std::vector<std::uint32_t>& candidates) const
{
    return impl->overlapsAny(building, layer, candidates);
}

bool OverlapIndexClass::isIndexed() const
{
    return impl->isIndexed();
}
