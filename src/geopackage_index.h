// The spatial index of a GeoPackage layer written as a packed R-tree: the envelopes gathered
// while the features were written go straight into SQLite's R*Tree tables, tile by tile.
#ifndef BLDPREP_GEOPACKAGE_INDEX_H
#define BLDPREP_GEOPACKAGE_INDEX_H

#include <ogr_core.h>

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

// Whether the running GDAL writes a GeoPackage's index in the form that writeGeoPackageRtree
// writes it (GDAL 3.6, whose own build inserts one entry at a time); any other version builds
// its index itself.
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

#endif
