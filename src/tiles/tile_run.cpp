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

#include <gdal_priv.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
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

using GeometryPtr = std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter>;
using SrsPtr = std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter>;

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
// kept as WKB, their envelopes in the overlap tests' index, decoded only when a building's
// envelope meets theirs.
class Candidates {
public:
    explicit Candidates(std::string shareName) : share(std::move(shareName)) {}

    void add(const std::string& wkb)
    {
        const GeometryPtr geometry = fromWkb(wkb, share);
        OGREnvelope envelope;
        geometry->getEnvelope(&envelope);
        index.add(envelope);
        offsets.emplace_back(store.size(), wkb.size());
        store += wkb;
    }

    void build() { index.build(); }

    // As the whole run decides: true when a 3D feature passes OGR's filter test by `building`.
    bool overlapsAny(const OGRGeometry& building)
    {
        SpatialFilterTest test(building);
        return index.anyCandidate(test.bounds(), [&](EnvelopeIndexClass::Position position) {
            const auto& [offset, size] = offsets[position];
            const GeometryPtr geometry = fromWkb(store.data() + offset, size, share);
            return test.hits(geometry.get());
        });
    }

private:
    std::string share;
    std::string store;
    std::vector<std::pair<size_t, size_t>> offsets;
    EnvelopeIndexClass index;
};

// The shares of every tile, made by this run or by others, and their header read back.
TileShareHeader tileShares(const ParameterTemplateClass& params, const Tiling& tiling, const std::string& key,
                           const std::string& folder)
{
    // Every tile that comes takes part in making the shares of all tiles.
    if (makeTileShares(params, tiling, key, folder)) {
        std::cout << "TILE SHARES WRITTEN: " << folder << std::endl;
    }
    TileShareHeader header;
    if (!readTileShareHeader(folder, header) || header.key != key) {
        throw std::runtime_error("ERROR: the tile shares " + folder + " cannot be read back");
    }
    return header;
}

// The output's coordinate system as the shares' header holds it; none when it holds none.
SrsPtr shareSrs(const TileShareHeader& header, const std::string& folder)
{
    SrsPtr srs;
    if (!header.outputSrs.empty()) {
        srs.reset(new OGRSpatialReference());
        srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        if (srs->importFromWkt(header.outputSrs.c_str()) != OGRERR_NONE) {
            throw std::runtime_error("ERROR: the coordinate system in the tile shares " + folder + " is damaged");
        }
    }
    return srs;
}

// Writes a tile's buildings into its part, numbered 1, 2, ... as written; with `keepAside`,
// what the part's GeoPackage cannot keep goes into the part's record too.
struct PartWriter {
    VectorOutputClass& output;
    TilePartRecord& record;
    const bool keepAside;
    std::int64_t fid = 0;

    void write(const TileShareRecord& share, const OGRGeometry& building)
    {
        ++fid;
        if (keepAside && (std::isnan(share.height) || (share.height == 0.0 && std::signbit(share.height)))) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &share.height, sizeof bits);
            record.heightBits.emplace_back(fid, bits);
        }
        OGREnvelope envelope;
        building.getEnvelope(&envelope);
        if (keepAside && !(std::isfinite(envelope.MinX) && std::isfinite(envelope.MaxX) &&
                           std::isfinite(envelope.MinY) && std::isfinite(envelope.MaxY))) {
            record.geometries.emplace_back(fid, share.wkb);
            const OGRPolygon empty;
            output.writeBuilding(&empty, share.height);
        } else {
            output.writeBuilding(&building, share.height);
        }
    }
};

// The tile's 3D buildings written and the 3D features that may meet its 2D ones indexed, then
// each 2D building written unless one of them meets it, counted in the writer's record. A
// share that cannot be read stops the run, and the output discards itself as it goes; the
// candidates are freed before the part is closed.
void writeTileBuildings(const std::string& folder, const TileShareHeader& header, int tile, PartWriter& writer)
{
    TilePartRecord& record = writer.record;
    TileShareRecord share;
    Candidates candidates(folder + "/" + std::to_string(tile) + ".3d");
    TileShareReader reader3D(folder, header, tile, true);
    while (reader3D.next(share)) {
        if (share.building) {
            const GeometryPtr building = fromWkb(share.wkb, folder);
            writer.write(share, *building);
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
            writer.write(share, *building);
            ++record.used;
        }
    }
}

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
    const TileShareHeader header = tileShares(params, tiling, key, folder);
    const std::string part = tilePartPath(params.OUTPUT_FILE, tiling, tile);
    refuseOutputOverInput(part, {params.SRC_FILE_3D, params.SRC_FILE_2D});
    const SrsPtr srs = shareSrs(header, folder);

    GDALAllRegister();
    // The part is complete only with its record, added once the height output has closed it:
    // both under a private name of the tile's own, renamed into place after.
    PrivateOutput scratch;
    if (!scratch.reserve(part, ".gpkg", false, {params.SRC_FILE_3D, params.SRC_FILE_2D})) {
        throw std::runtime_error("ERROR: unable to write the part " + part +
                                 ": cannot create a file beside it: " + std::strerror(errno));
    }
    removeAbandonedPrivateFiles(part, ".gpkg");  // what this tile's killed runs left
    // The part's layer is named as the merged one will be (so that a name the format refuses
    // fails here as in the whole run), never after the part's private file; a shapefile's
    // merged layer takes its file's name, whatever the part's.
    const std::string merged = mergedLayerName(params);
    VectorOutputClass output(scratch.writePath(), merged.empty() ? std::string("buildings") : merged,
                             params.OUTPUT_HEIGHT_FIELD_NAME, srs.get(), false);
    TilePartRecord record;
    record.key = key + "tile " + std::to_string(tile) + "\n";
    // Into a GeoPackage the merge copies the part's rows as they are, which is what the whole
    // run's GeoPackage holds too; any other output takes from the part what it cannot keep.
    PartWriter writer{output, record, outputFormatFor(params.OUTPUT_FILE) != OutputFormat::GeoPackage};
    writeTileBuildings(folder, header, tile, writer);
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
