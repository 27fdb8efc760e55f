// A tile's run of a tiled combine3D2D: the shares made once under a lock, then the tile's
// buildings from its share into its part, the 2D ones put to the same overlap test as in
// the whole run against every 3D feature that can meet them.
#include "tiles/tile_run.h"

#include "output/overwrite_refusal.h"
#include "output/private_output.h"
#include "output/vector_output.h"
#include "support/GdalHelpers.h"
#include "tiles/tile_merge.h"
#include "tiles/tile_share.h"
#include "vector/overlap_index.h"

#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>
// From Boost 1.83 on, the R-tree header no longer brings the cartesian strategies that its
// intersects query needs; older Boost has no such header.
#if __has_include(<boost/geometry/strategies/relate/cartesian.hpp>)
#include <boost/geometry/strategies/relate/cartesian.hpp>
#endif

#include <gdal_priv.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

using GeometryPtr = std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter>;
using SrsPtr = std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter>;
using Point = bg::model::point<double, 2, bg::cs::cartesian>;
using Box = bg::model::box<Point>;

GeometryPtr fromWkb(const char* wkb, size_t size, const std::string& what)
{
    OGRGeometry* geometry = nullptr;
    const OGRErr err = OGRGeometryFactory::createFromWkb(reinterpret_cast<const unsigned char*>(wkb), nullptr,
                                                         &geometry, size, wkbVariantIso);
    GeometryPtr owned(geometry);
    if (err != OGRERR_NONE || !owned) {
        throw std::runtime_error("ERROR: a geometry of the tile share " + what + " is damaged");
    }
    return owned;
}

GeometryPtr fromWkb(const std::string& wkb, const std::string& what)
{
    return fromWkb(wkb.data(), wkb.size(), what);
}

// The 3D features of the tile's share that may discard its 2D buildings: their geometries
// kept as WKB, their envelopes packed into an R-tree, decoded only when a building's
// envelope meets theirs.
class Candidates {
public:
    explicit Candidates(std::string shareName) : share(std::move(shareName)) {}

    void add(const std::string& wkb)
    {
        const GeometryPtr geometry = fromWkb(wkb, share);
        OGREnvelope envelope;
        geometry->getEnvelope(&envelope);
        const auto position = static_cast<std::uint32_t>(offsets.size());
        offsets.emplace_back(store.size(), wkb.size());
        store += wkb;
        if (envelopeHasNan(envelope)) {
            unordered.push_back(position);
        } else {
            boxes.emplace_back(Box(Point(envelope.MinX, envelope.MinY), Point(envelope.MaxX, envelope.MaxY)), position);
        }
    }

    void build()
    {
        tree = Tree(boxes.begin(), boxes.end());
        boxes = std::vector<Entry>();
    }

    // As the whole run decides: true when a 3D feature passes OGR's filter test by `building`.
    bool overlapsAny(const OGRGeometry& building)
    {
        SpatialFilterTest test(building);
        for (const std::uint32_t position : unordered) {
            if (hits(test, position)) {
                return true;
            }
        }
        found.clear();
        const OGREnvelope& b = test.bounds();
        if (envelopeHasNan(b)) {
            tree.query(bgi::satisfies([](const Entry&) { return true; }), std::back_inserter(found));
        } else {
            tree.query(bgi::intersects(Box(Point(b.MinX, b.MinY), Point(b.MaxX, b.MaxY))), std::back_inserter(found));
        }
        for (const Entry& entry : found) {
            if (hits(test, entry.second)) {
                return true;
            }
        }
        return false;
    }

private:
    using Entry = std::pair<Box, std::uint32_t>;
    using Tree = bgi::rtree<Entry, bgi::quadratic<16>>;

    bool hits(SpatialFilterTest& test, std::uint32_t position)
    {
        const auto& [offset, size] = offsets[position];
        const GeometryPtr geometry = fromWkb(store.data() + offset, size, share);
        return test.hits(geometry.get());
    }

    std::string share;
    std::string store;
    std::vector<std::pair<size_t, size_t>> offsets;
    std::vector<Entry> boxes;
    std::vector<std::uint32_t> unordered;
    Tree tree;
    std::vector<Entry> found;
};

}  // namespace

void runTileTask(const ParameterTemplateClass& params, const std::string& function, const TileTask& task)
{
    if (function != "combine3D2D") {
        throw std::runtime_error("ERROR: --tiles splits combine3D2D runs only, and this template's FUNCTION is " +
                                 (function.empty() ? std::string("not set") : function));
    }
    // Checked before anything is opened or written, as the whole run checks it.
    requireOutputHeightFieldName(params.OUTPUT_HEIGHT_FIELD_NAME);
    if (task.step == TileStep::Tile) {
        runCombineTile(params, task.tiling, task.tile);
    } else if (task.step == TileStep::Merge) {
        mergeCombineTiles(params, task.tiling, task.tilesChannel);
    }
}

void runCombineTile(const ParameterTemplateClass& params, const Tiling& tiling, int tile)
{
    std::cout << "TILE " << tile << " OF " << tiling.text() << std::endl;
    const std::string key = tileRunKey(params, tiling);
    const std::string folder = tileShareFolder(params.OUTPUT_FILE, tiling);
    // Every tile that comes takes part in making the shares of all tiles.
    if (makeTileShares(params, tiling, key, folder)) {
        std::cout << "TILE SHARES WRITTEN: " << folder << std::endl;
    }
    TileShareHeader header;
    if (!readTileShareHeader(folder, header) || header.key != key) {
        throw std::runtime_error("ERROR: the tile shares " + folder + " cannot be read back");
    }
    const std::string part = tilePartPath(params.OUTPUT_FILE, tiling, tile);
    refuseOutputOverInput(part, {params.SRC_FILE_3D, params.SRC_FILE_2D});

    SrsPtr srs;
    if (!header.outputSrs.empty()) {
        srs.reset(new OGRSpatialReference());
        srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        if (srs->importFromWkt(header.outputSrs.c_str()) != OGRERR_NONE) {
            throw std::runtime_error("ERROR: the coordinate system in the tile shares " + folder + " is damaged");
        }
    }

    GDALAllRegister();
    // The part is complete only with its record, added once the height output has closed it:
    // both under a private name of the tile's own, renamed into place after.
    PrivateOutput scratch;
    if (!scratch.reserve(part, ".gpkg", false, {params.SRC_FILE_3D, params.SRC_FILE_2D})) {
        throw std::runtime_error("ERROR: unable to write the part " + part +
                                 ": cannot create a file beside it: " + std::strerror(errno));
    }
    VectorOutputClass output(scratch.writePath(), params.OUTPUT_LAYER, params.OUTPUT_HEIGHT_FIELD_NAME, srs.get(),
                             false);
    TilePartRecord record;
    record.key = key + "tile " + std::to_string(tile) + "\n";
    // A share that cannot be read stops the run, and the output discards itself as it goes;
    // the candidates are freed before the part is closed.
    {
        TileShareRecord share;
        Candidates candidates(folder + "/" + std::to_string(tile) + ".3d");
        TileShareReader reader3D(folder, header, tile, true);
        while (reader3D.next(share)) {
            if (share.building) {
                const GeometryPtr building = fromWkb(share.wkb, folder);
                output.writeBuilding(building.get(), share.height);
                ++record.buildings3D;
            }
            if (share.candidate) {
                candidates.add(share.wkb);
            }
        }
        candidates.build();

        TileShareReader reader2D(folder, header, tile, false);
        while (reader2D.next(share)) {
            const GeometryPtr building = fromWkb(share.wkb, folder);
            if (candidates.overlapsAny(*building)) {
                ++record.discarded;
            } else {
                output.writeBuilding(building.get(), share.height);
                ++record.used;
            }
        }
    }
    output.close();
    record.features = record.buildings3D + record.used;
    std::string reason;
    if (!writeTilePartRecord(scratch.writePath(), record, reason)) {
        throw std::runtime_error("ERROR: unable to complete the part " + part + ": " + reason);
    }
    scratch.publish({".gpkg-journal", ".gpkg-wal", ".gpkg-shm"}, "the part");

    std::cout << "NUM 2D POLYGONS USED: " << record.used << std::endl;
    std::cout << "NUM 2D POLYGONS DISCARDED: " << record.discarded << std::endl;
}
