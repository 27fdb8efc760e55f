// GeoPackage rows through SQLite: the blob as GDAL stores it, the rows in one transaction
// with the table's triggers set aside, then the count and the extent.
#include "output/geopackage_rows.h"

#include <cmath>
#include <cstring>
#include <utility>

using namespace Sqlite;

namespace {

// Rows inserted by one statement: each statement's run costs about as much as a row's.
constexpr size_t ROWS_AT_ONCE = 64;

void putLittle(std::vector<unsigned char>& out, size_t at, const void* value, size_t size)
{
    // The machines this builds for are little-endian; the blob says so in its flags.
    std::memcpy(out.data() + at, value, size);
}

}  // namespace

bool geoPackageBlob(const OGRGeometry& geometry, std::int32_t srsId, std::vector<unsigned char>& blob,
                    OGREnvelope& envelope)
{
    static_assert(sizeof(double) == 8, "IEEE doubles");
    // An empty geometry is flagged so and has no envelope.
    const bool empty = geometry.IsEmpty();
    const size_t header = empty ? 8 : 8 + 32;
    const size_t wkbSize = geometry.WkbSize();
    blob.resize(header + wkbSize);
    blob[0] = 'G';
    blob[1] = 'P';
    blob[2] = 0;                                    // version 1
    blob[3] = empty ? 0x01 | 0x10 : 0x01 | 1 << 1;  // little-endian; empty, or envelope [minx, maxx, miny, maxy]
    putLittle(blob, 4, &srsId, 4);
    if (!empty) {
        geometry.getEnvelope(&envelope);
        const double values[4] = {envelope.MinX, envelope.MaxX, envelope.MinY, envelope.MaxY};
        putLittle(blob, 8, values, 32);
    }
    geometry.exportToWkb(wkbNDR, blob.data() + header, wkbVariantIso);
    return !empty;
}

std::vector<std::string> setAsideTriggers(sqlite3* db, const std::string& table)
{
    std::vector<std::string> triggers;
    Statement saved = prepare(db,
                              "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND "
                              "lower(tbl_name) = lower(?)");
    check(db, sqlite3_bind_text(saved.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT));
    std::vector<std::string> names;
    while (nextRow(db, saved.get())) {
        names.push_back(textColumn(saved.get(), 0));
        triggers.push_back(textColumn(saved.get(), 1));
    }
    saved.reset();
    for (const std::string& name : names) {
        execute(db, "DROP TRIGGER " + quotedName(name));
    }
    return triggers;
}

void writeLayerSummary(sqlite3* db, const std::string& table, std::int64_t count, const OGREnvelope& extent)
{
    if (tableExists(db, "gpkg_ogr_contents")) {
        execute(db, "UPDATE gpkg_ogr_contents SET feature_count = " + std::to_string(count) +
                        " WHERE lower(table_name) = lower(" + literal(table) + ")");
    }
    if (extent.IsInit()) {
        Statement update = prepare(db,
                                   "UPDATE gpkg_contents SET min_x = ?, min_y = ?, max_x = ?, max_y = ? WHERE "
                                   "lower(table_name) = lower(?)");
        check(db, sqlite3_bind_double(update.get(), 1, extent.MinX));
        check(db, sqlite3_bind_double(update.get(), 2, extent.MinY));
        check(db, sqlite3_bind_double(update.get(), 3, extent.MaxX));
        check(db, sqlite3_bind_double(update.get(), 4, extent.MaxY));
        check(db, sqlite3_bind_text(update.get(), 5, table.c_str(), -1, SQLITE_TRANSIENT));
        check(db, sqlite3_step(update.get()), SQLITE_DONE);
    }
}

std::vector<GeoPackageFeatureTable> geoPackageFeatureTables(sqlite3* db, const std::string& schema,
                                                            const std::string& table)
{
    std::vector<GeoPackageFeatureTable> tables;
    Statement columns =
        prepare(db, "SELECT table_name, column_name, srs_id FROM " + quotedName(schema) + ".gpkg_geometry_columns" +
                        (table.empty() ? "" : " WHERE lower(table_name) = lower(?)"));
    if (!table.empty()) {
        check(db, sqlite3_bind_text(columns.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT));
    }
    while (nextRow(db, columns.get())) {
        GeoPackageFeatureTable found;
        found.name = textColumn(columns.get(), 0);
        found.geometryColumn = textColumn(columns.get(), 1);
        found.srsId = sqlite3_column_int64(columns.get(), 2);
        tables.push_back(std::move(found));
    }
    columns.reset();
    for (GeoPackageFeatureTable& found : tables) {
        Statement info = prepare(db, "PRAGMA " + quotedName(schema) + ".table_info(" + quotedName(found.name) + ")");
        while (nextRow(db, info.get())) {
            const std::string column = textColumn(info.get(), 1);
            if (sqlite3_column_int(info.get(), 5) != 0) {
                found.fidColumn = column;
            } else if (column != found.geometryColumn) {
                found.otherColumns.push_back(column);
            }
        }
    }
    return tables;
}

bool geoPackageExtent(sqlite3* db, const std::string& schema, const std::string& table, OGREnvelope& extent)
{
    Statement read = prepare(db, "SELECT min_x, max_x, min_y, max_y FROM " + quotedName(schema) +
                                     ".gpkg_contents WHERE lower(table_name) = lower(?)");
    check(db, sqlite3_bind_text(read.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT));
    if (!nextRow(db, read.get()) || sqlite3_column_type(read.get(), 0) == SQLITE_NULL) {
        return false;
    }
    extent.MinX = sqlite3_column_double(read.get(), 0);
    extent.MaxX = sqlite3_column_double(read.get(), 1);
    extent.MinY = sqlite3_column_double(read.get(), 2);
    extent.MaxY = sqlite3_column_double(read.get(), 3);
    return true;
}

bool rowsEndAtFid(sqlite3* db, const std::string& table, const std::string& fidColumn, std::int64_t last,
                  bool countRows)
{
    Statement read = prepare(db, "SELECT coalesce(max(" + quotedName(fidColumn) + "), 0)" +
                                     (countRows ? ", count(*)" : "") + " FROM " + quotedName(table));
    return nextRow(db, read.get()) && sqlite3_column_int64(read.get(), 0) == last &&
           (!countRows || sqlite3_column_int64(read.get(), 1) == last);
}

GeoPackageRows::GeoPackageRows(const std::string& path, const std::string& tableName, const std::string& geometryColumn,
                               const std::string& heightColumn)
    : table(tableName)
{
    // One thread writes through the connection: SQLite's own locking of it is not needed.
    db = openDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    // The file is published only when whole, so a crash leaves nothing to trust anyway.
    execute(db.get(), "PRAGMA synchronous = OFF");
    // GDAL's own page size is kept, so the file is laid out as GDAL lays it out.
    execute(db.get(), "PRAGMA cache_size = -16384");  // 16 MB: the rows only grow at the end
    const std::vector<GeoPackageFeatureTable> tables = geoPackageFeatureTables(db.get(), "main", table);
    if (tables.empty()) {
        throw SqliteError("no geometry column of " + table);
    }
    srs = static_cast<std::int32_t>(tables.front().srsId);
    fidColumn = tables.front().fidColumn;
    if (fidColumn.empty()) {
        throw SqliteError("no FID column in " + table);
    }
    execute(db.get(), "BEGIN");
    triggers = setAsideTriggers(db.get(), table);
    const std::string into =
        "INSERT INTO " + quotedName(table) + " (" + quotedName(geometryColumn) + ", " + quotedName(heightColumn) + ")";
    insert = prepare(db.get(), into + " VALUES (?, ?)");
    std::string many = into + " VALUES (?, ?)";
    for (size_t i = 1; i < ROWS_AT_ONCE; ++i) {
        many += ", (?, ?)";  // inserted in this order, so numbered in it
    }
    insertMany = prepare(db.get(), many);
    pendingEnds.reserve(ROWS_AT_ONCE);
    pendingHeights.reserve(ROWS_AT_ONCE);
}

GeoPackageRows::~GeoPackageRows() = default;

std::int64_t GeoPackageRows::append(const std::vector<unsigned char>& blob, const OGREnvelope& envelope, double height)
{
    pending.insert(pending.end(), blob.begin(), blob.end());
    pendingEnds.push_back(pending.size());
    pendingHeights.push_back(height);
    if (pendingEnds.size() == ROWS_AT_ONCE) {
        insertPending(insertMany.get(), ROWS_AT_ONCE);
    }
    extent.Merge(envelope);
    return ++appended;
}

// The first `rows` pending rows through `statement`, which takes that many; the rest one by one.
void GeoPackageRows::insertPending(sqlite3_stmt* statement, size_t rows)
{
    size_t begin = 0;
    int parameter = 0;
    for (size_t i = 0; i < pendingEnds.size(); ++i) {
        if (i == rows) {
            statement = insert.get();
            parameter = 0;
        }
        // A feature without geometry has no blob: NULL, as GDAL writes it.
        const auto size = static_cast<int>(pendingEnds[i] - begin);
        check(db.get(), size == 0
                            ? sqlite3_bind_null(statement, ++parameter)
                            : sqlite3_bind_blob(statement, ++parameter, pending.data() + begin, size, SQLITE_STATIC));
        check(db.get(), sqlite3_bind_double(statement, ++parameter, pendingHeights[i]));
        begin = pendingEnds[i];
        if (i + 1 >= rows) {
            check(db.get(), sqlite3_step(statement), SQLITE_DONE);
            check(db.get(), sqlite3_reset(statement));
            parameter = 0;
        }
    }
    pending.clear();
    pendingEnds.clear();
    pendingHeights.clear();
}

void GeoPackageRows::close()
{
    insertPending(insertMany.get(), 0);
    insert.reset();
    insertMany.reset();
    // GDAL writes no layer whose extent reaches an infinite or NaN coordinate, so neither does
    // this: the output is the same either way.
    if (extent.IsInit() && !(std::isfinite(extent.MinX) && std::isfinite(extent.MinY) && std::isfinite(extent.MaxX) &&
                             std::isfinite(extent.MaxY))) {
        throw SqliteError("the layer's extent is not finite, which a GeoPackage cannot hold");
    }
    for (const std::string& trigger : triggers) {
        execute(db.get(), trigger);
    }
    writeLayerSummary(db.get(), table, appended, extent);
    if (!rowsEndAtFid(db.get(), table, fidColumn, appended)) {
        throw SqliteError("the table holds other features than were written");
    }
    execute(db.get(), "COMMIT");
    closeDatabase(db);
}
