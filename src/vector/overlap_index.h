// The overlap index of combine3D2D: decides whether a 2D building meets any feature of the
// 3D layer exactly as the 3D layer's spatial filter would, without a filtered read each time.
#ifndef BLDPREP_OVERLAP_INDEX_H
#define BLDPREP_OVERLAP_INDEX_H

#include "support/GdalHelpers.h"

#include <gdal_priv.h>
#include <ogr_api.h>
#include <ogr_geometry.h>
#include <ogrsf_frmts.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Whether an envelope holds a NaN: no envelope test rules such a geometry out (or in), and
// no R-tree can sort it, so the overlap tests set it apart.
bool envelopeHasNan(const OGREnvelope& envelope);

// OGR's test of one geometry against an installed spatial filter, step for step: the
// envelopes, the short cuts taken when the filter is an axis-aligned rectangle, then GEOS's
// intersects with the filter prepared. Kept identical so the decision cannot change; the
// tiles of combine3D2D decide with it as well.
class SpatialFilterTest {
public:
    explicit SpatialFilterTest(const OGRGeometry& filter);  // `filter` must outlive the test
    ~SpatialFilterTest();
    SpatialFilterTest(const SpatialFilterTest&) = delete;
    SpatialFilterTest& operator=(const SpatialFilterTest&) = delete;

    const OGREnvelope& bounds() const { return envelope; }

    // Whether the layer, filtered by the filter geometry, would yield a feature of `geometry`.
    bool hits(const OGRGeometry* geometry);

private:
    static bool isEnvelope(const OGRGeometry& geometry);
    bool anyVertexInside(const OGRGeometry& geometry) const;

    const OGRGeometry& filter;
    const bool isRectangle;
    OGREnvelope envelope;
    bool preparedTried = false;
    OGRPreparedGeometryUniquePtr prepared;
};

// Decides whether the 3D layer, with a 2D building installed as its spatial filter, would
// yield any feature at all. Reading the 3D layer once per 2D building costs a scan of the
// whole layer each time when the source has no spatial index, so for the drivers whose
// filtering is OGR's generic geometry test, the 3D pass records every feature's envelope and
// FID, build() packs them into Boost.Geometry's R-tree held in memory (bulk loading), and the
// candidates of a 2D building are fetched by FID and put to the same test that OGR's filter
// applies. Every other source is asked through its own spatial filter.
// Envelopes numbered 0, 1, ... as they are added, packed into an R-tree once all are in: the
// entries whose envelope a building's envelope may meet. An envelope holding NaN is set apart
// and is a candidate for every building. The one R-tree of the overlap tests, the whole run's
// (OverlapIndexClass) and a tile's.
class EnvelopeIndexClass {
public:
    using Position = std::uint32_t;

    EnvelopeIndexClass();
    ~EnvelopeIndexClass();
    EnvelopeIndexClass(const EnvelopeIndexClass&) = delete;
    EnvelopeIndexClass& operator=(const EnvelopeIndexClass&) = delete;

    void reserve(std::size_t count);
    // Adds the next entry; returns its number.
    Position add(const OGREnvelope& envelope);
    std::size_t size() const;
    // Packs the tree once every entry is in.
    void build();
    // Frees everything; the index is empty again.
    void clear();

    // Calls `hits` on the candidates for `bounds`, the entries set apart first, until one
    // returns true; true then, false when none did.
    bool anyCandidate(const OGREnvelope& bounds, const std::function<bool(Position)>& hits);
    // The same for one of several threads asking at once once the tree is packed, gathering the
    // candidates into its own list `found`.
    bool anyCandidate(const OGREnvelope& bounds, const std::function<bool(Position)>& hits,
                      std::vector<Position>& found) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

class OverlapIndexClass {
public:
    // `layer` belongs to `dataSource`; the index reads candidates back from it by FID.
    OverlapIndexClass(GDALDataset& dataSource, OGRLayer* layer);
    ~OverlapIndexClass();

    OverlapIndexClass(const OverlapIndexClass&) = delete;
    OverlapIndexClass& operator=(const OverlapIndexClass&) = delete;

    // Records one feature of the 3D pass; called for every feature, in read order.
    void add(const OGRGeometry* geometry, GIntBig fid);
    // The same from the geometry's envelope, worked out elsewhere: null for a feature without
    // geometry or with an empty one.
    void add(const OGREnvelope* envelope, GIntBig fid);

    // Packs the index once the 3D pass is over.
    void build();

    // Once build() is done, true when `layer` (the 3D layer, of a data source opened for the
    // asking thread alone), filtered by `building`, would yield a feature; `candidates` is that
    // thread's own scratch list.
    bool overlapsAny(const OGRGeometry& building, OGRLayer& layer, std::vector<std::uint32_t>& candidates) const;

    // The same, each candidate's geometry got from `candidate` by its number in the index (the
    // features with a non-empty geometry, numbered from 0 in the order they were added), which
    // may return null for none. Only for an index that isIndexed().
    using CandidateGeometry = std::function<std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter>(std::uint32_t)>;
    bool overlapsAny(const OGRGeometry& building, const CandidateGeometry& candidate,
                     std::vector<std::uint32_t>& candidates) const;

    // False when the decisions are left to the layer's own spatial filter (a driver that
    // filters by itself, a layer without random reads, FIDs out of order).
    bool isIndexed() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

#endif
