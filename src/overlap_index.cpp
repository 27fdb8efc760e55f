// The overlap index of combine3D2D: a packed in-memory R-tree of the 3D features' envelopes,
// whose candidates are put to the same test that OGR's spatial filter applies.
#include "overlap_index.h"

#include "GdalHelpers.h"

#include <ogr_api.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace {

using FeaturePtr = std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter>;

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
        if (!indexed) {
            return;
        }
        // A feature without FID cannot be fetched again; FIDs out of order may repeat, and a
        // repeated FID cannot fetch its feature again either.
        if (fid == OGRNullFID || (seenAny && fid <= lastFid)) {
            indexed = false;
            leaves = std::vector<Leaf>();
            return;
        }
        seenAny = true;
        lastFid = fid;
        // Features without geometry, or with an empty one, never pass a spatial filter.
        if (geometry == nullptr || geometry->IsEmpty()) {
            return;
        }
        OGREnvelope envelope;
        geometry->getEnvelope(&envelope);
        if (std::isnan(envelope.MinX) || std::isnan(envelope.MinY) || std::isnan(envelope.MaxX) ||
            std::isnan(envelope.MaxY)) {
            // No envelope test rules such a feature out, and it cannot be sorted into the tree.
            unordered.push_back(fid);
            return;
        }
        leaves.push_back({{envelope.MinX, envelope.MinY, envelope.MaxX, envelope.MaxY}, fid});
    }

    // Packs the index once the 3D pass is over.
    void build()
    {
        if (!indexed) {
            leaves = std::vector<Leaf>();
            unordered = std::vector<GIntBig>();
            return;
        }
        if (leaves.capacity() > leaves.size() + leaves.size() / 8) {
            leaves.shrink_to_fit();
        }
        const auto leafBox = [](const Leaf& l) -> const Box& { return l.box; };
        const auto nodeBox = [](const Box& b) -> const Box& { return b; };
        strOrder(leaves, leafBox);
        levels.push_back(grouped(leaves, leafBox));
        while (levels.back().size() > 1) {
            levels.push_back(grouped(levels.back(), nodeBox));
        }
    }

    bool overlapsAny(const OGRGeometry& building)
    {
        if (!indexed) {
            layer->SetSpatialFilter(const_cast<OGRGeometry*>(&building));  // the layer takes a copy
            layer->ResetReading();
            return FeaturePtr(layer->GetNextFeature()) != nullptr;
        }
        FilterTest test(building);
        for (const GIntBig fid : unordered) {
            if (testFid(test, fid)) {
                return true;
            }
        }
        if (leaves.empty()) {
            return false;
        }
        const size_t top = levels.size() - 1;
        for (size_t node = 0; node < levels[top].size(); ++node) {
            if (levels[top][node].meets(test.bounds()) && searchNode(test, top, node)) {
                return true;
            }
        }
        return false;
    }

private:
    static constexpr size_t nodeSize = 16;

    struct Box {
        double minX, minY, maxX, maxY;
        bool meets(const OGREnvelope& e) const
        {
            return !(maxX < e.MinX || maxY < e.MinY || e.MaxX < minX || e.MaxY < minY);
        }
    };
    struct Leaf {
        Box box;
        GIntBig fid;
    };

    // OGR's test of one geometry against an installed spatial filter, step for step: the
    // envelopes, the short cuts taken when the filter is an axis-aligned rectangle, then GEOS's
    // intersects with the filter prepared. Kept identical so the decision cannot change.
    class FilterTest {
    public:
        explicit FilterTest(const OGRGeometry& filter) : filter(filter), isRectangle(isEnvelope(filter))
        {
            filter.getEnvelope(&envelope);
        }
        FilterTest(const FilterTest&) = delete;
        FilterTest& operator=(const FilterTest&) = delete;

        const OGREnvelope& bounds() const { return envelope; }

        bool hits(const OGRGeometry* geometry)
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
                if (g.MinX >= envelope.MinX && g.MinY >= envelope.MinY && g.MaxX <= envelope.MaxX &&
                    g.MaxY <= envelope.MaxY) {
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
                return OGRPreparedGeometryIntersects(prepared.get(),
                                                     OGRGeometry::ToHandle(const_cast<OGRGeometry*>(geometry)));
            }
            return filter.Intersects(geometry);
        }

    private:
        // A polygon without holes whose ring is its own envelope (first side along x or y).
        static bool isEnvelope(const OGRGeometry& geometry)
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
        bool anyVertexInside(const OGRGeometry& geometry) const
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

        const OGRGeometry& filter;
        const bool isRectangle;
        OGREnvelope envelope;
        bool preparedTried = false;
        OGRPreparedGeometryUniquePtr prepared;
    };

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

    static double centreX(const Box& b) { return b.minX / 2 + b.maxX / 2; }
    static double centreY(const Box& b) { return b.minY / 2 + b.maxY / 2; }

    // Sort-tile-recursive order: vertical slices by centre x, each slice sorted by centre y,
    // so that consecutive runs of nodeSize entries are compact.
    template <typename T, typename BoxOf>
    static void strOrder(std::vector<T>& items, BoxOf boxOf)
    {
        const size_t nodes = (items.size() + nodeSize - 1) / nodeSize;
        const size_t slices = static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(nodes))));
        const size_t perSlice = slices == 0 ? items.size() : ((nodes + slices - 1) / slices) * nodeSize;
        std::sort(items.begin(), items.end(),
                  [&](const T& a, const T& b) { return centreX(boxOf(a)) < centreX(boxOf(b)); });
        for (size_t start = 0; start < items.size(); start += perSlice) {
            const auto first = items.begin() + static_cast<std::ptrdiff_t>(start);
            const auto last = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), start + perSlice));
            std::sort(first, last, [&](const T& a, const T& b) { return centreY(boxOf(a)) < centreY(boxOf(b)); });
        }
    }

    // The next level up. The children are not reordered, so each level's groups stay in
    // place: parent i covers children [i * nodeSize, (i + 1) * nodeSize).
    template <typename T, typename BoxOf>
    static std::vector<Box> grouped(const std::vector<T>& children, BoxOf boxOf)
    {
        std::vector<Box> parents;
        parents.reserve((children.size() + nodeSize - 1) / nodeSize);
        for (size_t start = 0; start < children.size(); start += nodeSize) {
            Box b = boxOf(children[start]);
            for (size_t i = start + 1; i < std::min(children.size(), start + nodeSize); ++i) {
                const Box& c = boxOf(children[i]);
                b.minX = std::min(b.minX, c.minX);
                b.minY = std::min(b.minY, c.minY);
                b.maxX = std::max(b.maxX, c.maxX);
                b.maxY = std::max(b.maxY, c.maxY);
            }
            parents.push_back(b);
        }
        return parents;
    }

    // Visits the children of node `node` of `levels[level]` (leaves below level 0), and
    // stops at the first feature that passes the filter test.
    bool searchNode(FilterTest& test, size_t level, size_t node)
    {
        const size_t childCount = level == 0 ? leaves.size() : levels[level - 1].size();
        const size_t begin = node * nodeSize;
        const size_t end = std::min(childCount, begin + nodeSize);
        for (size_t child = begin; child < end; ++child) {
            if (level == 0) {
                if (leaves[child].box.meets(test.bounds()) && testLeaf(test, child)) {
                    return true;
                }
            } else if (levels[level - 1][child].meets(test.bounds()) && searchNode(test, level - 1, child)) {
                return true;
            }
        }
        return false;
    }

    bool testLeaf(FilterTest& test, size_t position) { return testFid(test, leaves[position].fid); }

    bool testFid(FilterTest& test, GIntBig fid)
    {
        const FeaturePtr candidate(layer->GetFeature(fid));
        return candidate && test.hits(candidate->GetGeometryRef());
    }

    OGRLayer* layer;  // owned by the 3D model's data source
    bool indexed;
    bool seenAny = false;
    GIntBig lastFid = 0;
    std::vector<Leaf> leaves;
    std::vector<GIntBig> unordered;        // features whose envelope holds NaN
    std::vector<std::vector<Box>> levels;  // levels[0] groups the leaves; the last level is the top
};

OverlapIndexClass::OverlapIndexClass(GDALDataset& dataSource, OGRLayer* layer)
    : impl(std::make_unique<Impl>(dataSource, layer))
{
}

OverlapIndexClass::~OverlapIndexClass() = default;

void OverlapIndexClass::add(const OGRGeometry* geometry, GIntBig fid)
{
    impl->add(geometry, fid);
}

void OverlapIndexClass::build()
{
    impl->build();
}

bool OverlapIndexClass::overlapsAny(const OGRGeometry& building)
{
    return impl->overlapsAny(building);
}

bool OverlapIndexClass::isIndexed() const
{
    return impl->isIndexed();
}
