// The spatial index of a GeoPackage layer written as a packed R-tree: the envelopes gathered
// while the features were written go straight into SQLite's R*Tree tables, tile by tile.
#ifndef BLDPREP_GEOPACKAGE_INDEX_H
#define BLDPREP_GEOPACKAGE_INDEX_H

#include <ogr_core.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A box as SQLite's R*Tree module stores it: single precision, each minimum rounded down and
// each maximum up exactly as the module rounds the doubles handed to it (a NaN, which SQLite
// takes for NULL, counts as 0).
struct RtreeBox {
    float minX = 0.0f;
    float maxX = 0.0f;
    float minY = 0.0f;
    float maxY = 0.0f;
};
RtreeBox rtreeBoxOf(const OGREnvelope& envelope);

// One cell of the index: a feature's FID and its box.
struct RtreeEntry {
    std::int64_t id = 0;
    RtreeBox box;
};

// The packed tree worked out ahead of its writing, for nodes of `capacity` cells: each level
// from the leaves up, its cells in the order of its nodes (each node's run sorted by id) and
// the number of its first node (the root is number 1).
struct PackedRtreePlan {
    struct Level {
        std::vector<RtreeEntry> cells;
        std::int64_t firstNumber = 2;
        bool root = false;
        // The number of the level's node `node` (0, 1, ...).
        std::int64_t number(std::size_t node) const;
    };
    std::size_t capacity = 0;
    std::vector<Level> levels;
};

// The cells of a node of SQLite's R*Tree in a database of pages of `pageSize` bytes.
std::size_t rtreeNodeCapacity(int pageSize);

// The sort-tile-recursive plan of the tree over `entries` (one per feature with a non-empty
// geometry) for nodes of `capacity` cells, or for the nodes of a database of pages of
// `pageSize` bytes. Pure work, so it can be done while the features are still being written.
PackedRtreePlan planGeoPackageRtreeNodes(std::vector<RtreeEntry> entries, std::size_t capacity);
PackedRtreePlan planGeoPackageRtree(std::vector<RtreeEntry> entries, int pageSize);

// Whether the running GDAL is one known to write a GeoPackage's index in the form that
// writeGeoPackageRtree writes it (GDAL 3.6 and 3.10); any other version builds its index itself.
bool packedGeoPackageIndexSupported();

// Adds the spatial index of the geometry column `geometryColumn` of the feature table `table`
// (FID column `fidColumn`) to the GeoPackage at `path`, closed by GDAL: the R*Tree virtual table
// `rtree_<table>_<geometryColumn>`, its shadow tables filled with a sort-tile-recursive packing
// of `entries` (one per feature with a non-empty geometry), the triggers through which GDAL keeps
// the index up to date and the row of gpkg_extensions, exactly as GDAL itself writes them, all
// in one transaction. Returns false with SQLite's reason in `reason` when any step fails; the file
// is then as it was.
bool writeGeoPackageRtree(const std::string& path, const std::string& table, const std::string& geometryColumn,
                          const std::string& fidColumn, std::vector<RtreeEntry> entries, std::string& reason);
// The same from a plan; one made for another node size than the tree's is made again.
bool writeGeoPackageRtree(const std::string& path, const std::string& table, const std::string& geometryColumn,
                          const std::string& fidColumn, PackedRtreePlan plan, std::string& reason);

#endif
