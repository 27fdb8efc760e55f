// The features of a GeoPackage layer stored straight through SQLite: the geometry blob made on
// any thread, the rows appended by one, the layer's count and extent written at the end.
#ifndef BLDPREP_GEOPACKAGE_ROWS_H
#define BLDPREP_GEOPACKAGE_ROWS_H

#include "output/sqlite_database.h"

#include <ogr_core.h>
#include <ogr_geometry.h>

#include <cstdint>
#include <string>
#include <vector>

// `geometry` as a GeoPackage geometry blob into `blob`: the standard header in little-endian
// order with the srs id and the x/y envelope, then the geometry's ISO WKB, as GDAL stores a
// non-empty geometry. Needs no connection, so any thread may make one. Returns whether the
// geometry has an envelope (it is not empty), which is then also put in `envelope`.
bool geoPackageBlob(const OGRGeometry& geometry, std::int32_t srsId, std::vector<unsigned char>& blob,
                    OGREnvelope& envelope);

// Drops the triggers of `table` and returns their SQL, to be executed again once the rows are in
// (each would otherwise run for every row). Throws Sqlite::SqliteError.
std::vector<std::string> setAsideTriggers(sqlite3* db, const std::string& table);

// Writes the feature count of `table` (into gpkg_ogr_contents, where the file has it) and its
// extent (into gpkg_contents, when `extent` is set), as GDAL does on closing a layer. Throws
// Sqlite::SqliteError.
void writeLayerSummary(sqlite3* db, const std::string& table, std::int64_t count, const OGREnvelope& extent);

// A feature table of a GeoPackage as the file lists it in gpkg_geometry_columns, with its FID
// column (its integer primary key) and its other columns as the table has them.
struct GeoPackageFeatureTable {
    std::string name;
    std::string geometryColumn;
    std::int64_t srsId = 0;
    std::string fidColumn;                  // empty when the table has none
    std::vector<std::string> otherColumns;  // neither the FID nor the geometry, in their order
};

// The feature tables of the GeoPackage that the connection has as `schema` ("main" for its own
// file, or the name given to an ATTACHed one), in the order gpkg_geometry_columns lists them;
// only the one named `table`, in any case of its letters, when that is given. Throws
// Sqlite::SqliteError.
std::vector<GeoPackageFeatureTable> geoPackageFeatureTables(sqlite3* db, const std::string& schema,
                                                            const std::string& table = "");

// The extent that gpkg_contents of `schema` holds for `table` into `extent`; false when it
// holds none. Throws Sqlite::SqliteError.
bool geoPackageExtent(sqlite3* db, const std::string& schema, const std::string& table, OGREnvelope& extent);

// Whether the rows of `table` end at FID `last`: its largest FID (`fidColumn`) is `last`, or
// `last` is 0 and the table is empty. Rows appended one by one to an empty table are numbered
// 1, 2, ... so, which the R-tree entries made beside them assume. `countRows` checks as well
// that the table holds `last` rows, for a file written by another process, whose rows could
// leave gaps. Throws Sqlite::SqliteError.
bool rowsEndAtFid(sqlite3* db, const std::string& table, const std::string& fidColumn, std::int64_t last,
                  bool countRows = false);

class GeoPackageRows {
public:
    // Opens the GeoPackage at `path`, closed by GDAL with its one feature table `table` still
    // empty (geometry column `geometryColumn`, real column `heightColumn`), for appending. The
    // table's triggers are set aside until close(). Throws Sqlite::SqliteError with SQLite's
    // reason.
    GeoPackageRows(const std::string& path, const std::string& table, const std::string& geometryColumn,
                   const std::string& heightColumn);
    ~GeoPackageRows();  // an unclosed store is left as it is, for the caller to remove
    GeoPackageRows(const GeoPackageRows&) = delete;
    GeoPackageRows& operator=(const GeoPackageRows&) = delete;

    // The srs id of the table's geometry column, for its blobs.
    std::int32_t srsId() const { return srs; }

    // Appends one feature (`blob` made by geoPackageBlob with `envelope` its geometry's) and
    // returns its FID: 1, 2, ... in the order appended. Throws Sqlite::SqliteError.
    std::int64_t append(const std::vector<unsigned char>& blob, const OGREnvelope& envelope, double height);

    // Commits the rows, puts the triggers back, writes the feature count and the extent, checks
    // that the table holds the features appended and closes the file. Throws Sqlite::SqliteError.
    void close();

private:
    void insertPending(sqlite3_stmt* statement, size_t rows);

    Sqlite::Database db;
    Sqlite::Statement insert;
    Sqlite::Statement insertMany;        // ROWS_AT_ONCE rows: one statement's start for many rows
    std::vector<unsigned char> pending;  // the blobs not yet inserted, back to back
    std::vector<size_t> pendingEnds;
    std::vector<double> pendingHeights;
    std::string table;
    std::string fidColumn;
    std::vector<std::string> triggers;  // the table's, as SQL
    std::int32_t srs = 0;
    std::int64_t appended = 0;
    OGREnvelope extent;
};

#endif
