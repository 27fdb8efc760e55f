// Tests of the geopackage_index unit: boxes rounded as SQLite rounds them, the packed tree
// against the tree SQLite builds itself from the same boxes, and failures that leave the file
// as it was.
#include <gtest/gtest.h>

#include "output/geopackage_index.h"
#include "testlib/test_support.h"

#include <sqlite3.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using testsupport::envelope;
using testsupport::sqliteRows;
using testsupport::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// Runs `sql` (statements separated by semicolons) on the database at `path`, created if need be.
void execute(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << sql << ": " << message;
    sqlite3_free(message);
    sqlite3_close(db);
}

std::string number(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

TEST(RtreeBox, RoundedAsSqliteStoresTheDouble)
{
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  0.1,
                                  -0.1,
                                  500000.1,
                                  -5000000.3,
                                  16777217.0,  // 2^24 + 1, between two floats
                                  -16777217.0,
                                  1e-40,   // a subnormal float
                                  -1e-46,  // below every float
                                  FLT_MAX,
                                  3.4028235677973366e38,  // just above the largest float
                                  1e39,
                                  -1e39,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::nan("")};
    std::mt19937_64 random(14);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-60, 60);
    for (int i = 0; i < 3000; ++i) {
        values.push_back(std::ldexp(mantissa(random), exponent(random)));
    }

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "CREATE VIRTUAL TABLE r USING rtree(id, minx, maxx, miny, maxy)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO r VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr), SQLITE_OK);
    for (std::size_t i = 0; i < values.size(); ++i) {
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
        for (int column = 2; column <= 5; ++column) {
            sqlite3_bind_double(insert, column, values[i]);  // a NaN goes in as NULL
        }
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE) << values[i];
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);

    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id, minx, maxx, miny, maxy FROM r ORDER BY id", -1, &query, nullptr),
              SQLITE_OK);
    int wrong = 0;
    while (sqlite3_step(query) == SQLITE_ROW) {
        const double value = values[static_cast<std::size_t>(sqlite3_column_int64(query, 0))];
        const RtreeBox box = rtreeBoxOf(envelope(value, value, value, value));
        const bool same = sqlite3_column_double(query, 1) == box.minX && sqlite3_column_double(query, 2) == box.maxX &&
                          sqlite3_column_double(query, 3) == box.minY && sqlite3_column_double(query, 4) == box.maxY;
        if (!same && ++wrong <= 5) {
            ADD_FAILURE() << number(value) << ": SQLite " << number(sqlite3_column_double(query, 1)) << " "
                          << number(sqlite3_column_double(query, 2)) << ", here " << number(box.minX) << " "
                          << number(box.maxX);
        }
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    EXPECT_EQ(wrong, 0);
}

// Squares on a grid whose coordinates no float holds, FIDs with gaps.
std::vector<OGREnvelope> gridSquares(std::size_t count)
{
    std::vector<OGREnvelope> squares;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = 500000.1 + 7.3 * static_cast<double>(i % 53);
        const double y = 4000000.7 + 6.1 * static_cast<double>(i / 53);
        squares.push_back(envelope(x, x + 5.05, y, y + 5.05));
    }
    return squares;
}

// The FIDs of the features: every third number, or as far apart as a test sets.
std::int64_t fidSpacing = 3;

std::int64_t fidOf(std::size_t i)
{
    return fidSpacing * static_cast<std::int64_t>(i) + 1;
}

std::vector<RtreeEntry> entriesOf(const std::vector<OGREnvelope>& squares)
{
    std::vector<RtreeEntry> entries;
    for (std::size_t i = 0; i < squares.size(); ++i) {
        RtreeEntry entry;
        entry.id = fidOf(i);
        entry.box = rtreeBoxOf(squares[i]);
        entries.push_back(entry);
    }
    return entries;
}

std::string windowQuery(const std::string& rtree, const OGREnvelope& w)
{
    return "SELECT id FROM " + rtree + " WHERE minx <= " + number(w.MaxX) + " AND maxx >= " + number(w.MinX) +
           " AND miny <= " + number(w.MaxY) + " AND maxy >= " + number(w.MinY) + " ORDER BY id";
}

// The tree that SQLite builds by inserting each box, beside the packed one, in the same file.
TEST(GeoPackageRtree, AnswersAsTheTreeSqliteBuildsItself)
{
    TempDir dir;
    struct Row {
        std::size_t count;
        const char* depth;  // the root's first two bytes and its cell count, in hexadecimal
    };
    // One leaf holds 51 cells in a node of 1228 bytes, SQLite's size for pages of 4096 bytes.
    const std::vector<Row> rows = {
        {0, "00000000"},     // the empty root as SQLite made it
        {1, "00000001"},     // one feature
        {51, "00000033"},    // one full leaf
        {52, "00010002"},    // just past it: two leaves
        {2601, "00010033"},  // 51 full leaves
        {2602, "00020002"},  // just past: a third level
    };
    // FIDs close together and far apart: the rowid table is put in order two ways.
    for (const std::int64_t spacing : {1, 3, 7}) {
        fidSpacing = spacing;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::to_string(row.count) + " features " + std::to_string(spacing) + " FIDs apart");
            const std::string path =
                dir.file("index" + std::to_string(row.count) + "-" + std::to_string(spacing) + ".sqlite");
            const std::vector<OGREnvelope> squares = gridSquares(row.count);
            execute(path,
                    "PRAGMA page_size = 4096; CREATE TABLE t (fid INTEGER PRIMARY KEY, geom BLOB);"
                    "CREATE VIRTUAL TABLE own USING rtree(id, minx, maxx, miny, maxy)");
            std::string inserts = "BEGIN;";
            for (std::size_t i = 0; i < squares.size(); ++i) {
                const OGREnvelope& e = squares[i];
                inserts += "INSERT INTO own VALUES (" + std::to_string(fidOf(i)) + "," + number(e.MinX) + "," +
                           number(e.MaxX) + "," + number(e.MinY) + "," + number(e.MaxY) + ");";
            }
            execute(path, inserts + "COMMIT");

            std::string reason;
            ASSERT_TRUE(writeGeoPackageRtree(path, "t", "geom", "fid", entriesOf(squares), reason)) << reason;
            EXPECT_EQ(sqliteRows(path, "SELECT rtreecheck('rtree_t_geom')"), (Rows{{"ok"}}));
            EXPECT_EQ(sqliteRows(path, "SELECT * FROM rtree_t_geom ORDER BY id"),
                      sqliteRows(path, "SELECT * FROM own ORDER BY id"));
            EXPECT_EQ(sqliteRows(path, "SELECT length(data) FROM rtree_t_geom_node WHERE nodeno = 1"),
                      sqliteRows(path, "SELECT length(data) FROM own_node WHERE nodeno = 1"));
            EXPECT_EQ(sqliteRows(path, "SELECT hex(substr(data, 1, 4)) FROM rtree_t_geom_node WHERE nodeno = 1"),
                      (Rows{{row.depth}}));
            std::vector<OGREnvelope> windows = {envelope(500000.0, 500100.0, 4000000.0, 4000100.0),
                                                envelope(0.0, 1.0, 0.0, 1.0)};
            for (std::size_t i = 0; i < squares.size(); i += 97) {
                windows.push_back(squares[i]);  // touching its neighbours' edges too
            }
            for (const OGREnvelope& w : windows) {
                EXPECT_EQ(sqliteRows(path, windowQuery("rtree_t_geom", w)), sqliteRows(path, windowQuery("own", w)));
            }

            // SQLite's own edits on the packed tree: most entries deleted (nodes merged away), new ones
            // inserted (nodes split).
            std::string edits = "BEGIN;";
            for (const char* rtree : {"rtree_t_geom", "own"}) {
                edits += std::string("DELETE FROM ") + rtree + " WHERE id % 5 != 1;";
                for (int i = 0; i < 300; ++i) {
                    const std::string x = number(500001.3 + 1.7 * i);
                    edits += std::string("INSERT INTO ") + rtree + " VALUES (" + std::to_string(1000000 + i) + "," + x +
                             "," + x + ",4000000.5,4000003.25);";
                }
            }
            execute(path, edits + "COMMIT");
            EXPECT_EQ(sqliteRows(path, "SELECT rtreecheck('rtree_t_geom')"), (Rows{{"ok"}}));
            EXPECT_EQ(sqliteRows(path, "SELECT * FROM rtree_t_geom ORDER BY id"),
                      sqliteRows(path, "SELECT * FROM own ORDER BY id"));
        }
    }
    fidSpacing = 3;
}

// More boxes than the tool's smallest GDAL block cache (16 MB) holds.
TEST(GeoPackageRtree, IndexLargerThanTheBlockCache)
{
    TempDir dir;
    const std::string path = dir.file("large.sqlite");
    execute(path, "CREATE TABLE t (fid INTEGER PRIMARY KEY, geom BLOB)");
    const std::size_t count = 750000;
    const std::vector<OGREnvelope> squares = gridSquares(count);
    std::vector<RtreeEntry> entries = entriesOf(squares);
    ASSERT_GT(entries.size() * sizeof(RtreeEntry), 16u << 20);
    std::string reason;
    ASSERT_TRUE(writeGeoPackageRtree(path, "t", "geom", "fid", entries, reason)) << reason;
    EXPECT_EQ(sqliteRows(path, "SELECT rtreecheck('rtree_t_geom')"), (Rows{{"ok"}}));
    EXPECT_EQ(sqliteRows(path, "SELECT count(*), min(id), max(id) FROM rtree_t_geom"),
              (Rows{{std::to_string(count), "1", std::to_string(fidOf(count - 1))}}));
    for (std::size_t i = 0; i < count; i += count / 7) {
        const OGREnvelope& w = squares[i];
        Rows expected;
        for (const RtreeEntry& e : entries) {
            if (e.box.minX <= w.MaxX && e.box.maxX >= w.MinX && e.box.minY <= w.MaxY && e.box.maxY >= w.MinY) {
                expected.push_back({std::to_string(e.id)});
            }
        }
        EXPECT_EQ(sqliteRows(path, windowQuery("rtree_t_geom", w)), expected) << i;
    }
}

// A plan made ahead (as the merge makes it during its copy) writes the tree the entries give,
// for the node size of each page size; a plan for another node size is made again.
TEST(GeoPackageRtree, PlannedAheadWritesTheSameTree)
{
    TempDir dir;
    const std::vector<RtreeEntry> entries = entriesOf(gridSquares(6000));
    const auto shadows = [](const std::string& path) {
        Rows all;
        for (const char* table : {"node", "rowid", "parent"}) {
            const Rows rows = sqliteRows(path, std::string("SELECT * FROM rtree_t_geom_") + table + " ORDER BY 1");
            all.insert(all.end(), rows.begin(), rows.end());
        }
        return all;
    };
    for (const int pageSize : {1024, 4096, 65536}) {
        Rows expected;
        for (const char* way : {"entries", "planned", "planned for 7 cells"}) {
            SCOPED_TRACE(std::to_string(pageSize) + " " + way);
            const std::string path = dir.file(std::to_string(pageSize) + way + ".sqlite");
            execute(path, "PRAGMA page_size = " + std::to_string(pageSize) +
                              "; CREATE TABLE t (fid INTEGER PRIMARY KEY, geom BLOB)");
            std::string reason;
            const std::string which = way;
            if (which == "entries") {
                ASSERT_TRUE(writeGeoPackageRtree(path, "t", "geom", "fid", entries, reason)) << reason;
                expected = shadows(path);
                EXPECT_EQ(sqliteRows(path, "SELECT rtreecheck('rtree_t_geom')"), (Rows{{"ok"}}));
                // The node size that SQLite chose, in cells.
                EXPECT_EQ(sqliteRows(path, "SELECT (length(data) - 4) / 24 FROM rtree_t_geom_node WHERE nodeno = 1"),
                          (Rows{{std::to_string(rtreeNodeCapacity(pageSize))}}));
                continue;
            }
            PackedRtreePlan plan =
                which == "planned" ? planGeoPackageRtree(entries, pageSize) : planGeoPackageRtreeNodes(entries, 7);
            EXPECT_EQ(plan.capacity, which == "planned" ? rtreeNodeCapacity(pageSize) : 7u);
            ASSERT_TRUE(writeGeoPackageRtree(path, "t", "geom", "fid", std::move(plan), reason)) << reason;
            EXPECT_EQ(shadows(path), expected);
        }
    }
}

// The groups of one level of a sort-tile-recursive packing into nodes of `capacity` cells,
// written out plainly: by the centres' x (ties by id) into vertical slices of whole nodes, each
// slice by the centres' y into nodes; the first count % nodes nodes hold one more cell.
std::vector<std::vector<RtreeEntry>> packedGroups(std::vector<RtreeEntry> cells, std::size_t capacity)
{
    const auto split = [](std::size_t total, std::size_t parts, std::size_t k) {
        return total / parts * k + std::min(k, total % parts);
    };
    const auto centre = [](float low, float high) { return static_cast<double>(low) + static_cast<double>(high); };
    const std::size_t count = cells.size();
    const std::size_t nodes = (count + capacity - 1) / capacity;
    std::size_t slices = 1;
    while (slices * slices < nodes) {
        ++slices;
    }
    std::sort(cells.begin(), cells.end(), [&](const RtreeEntry& a, const RtreeEntry& b) {
        const double ca = centre(a.box.minX, a.box.maxX);
        const double cb = centre(b.box.minX, b.box.maxX);
        return ca < cb || (ca == cb && a.id < b.id);
    });
    for (std::size_t s = 0; s < slices; ++s) {
        std::sort(cells.begin() + static_cast<std::ptrdiff_t>(split(count, nodes, split(nodes, slices, s))),
                  cells.begin() + static_cast<std::ptrdiff_t>(split(count, nodes, split(nodes, slices, s + 1))),
                  [&](const RtreeEntry& a, const RtreeEntry& b) {
                      const double ca = centre(a.box.minY, a.box.maxY);
                      const double cb = centre(b.box.minY, b.box.maxY);
                      return ca < cb || (ca == cb && a.id < b.id);
                  });
    }
    std::vector<std::vector<RtreeEntry>> groups;
    for (std::size_t k = 0; k < nodes; ++k) {
        groups.emplace_back(cells.begin() + static_cast<std::ptrdiff_t>(split(count, nodes, k)),
                            cells.begin() + static_cast<std::ptrdiff_t>(split(count, nodes, k + 1)));
    }
    return groups;
}

// The two lower levels of a tree large enough to be sorted on several threads hold exactly the
// groups of the plain packing (so that the index's bytes do not depend on the threads), the
// cells of each node in the order of their ids.
TEST(GeoPackageRtree, NodesHoldThePlainPackingsGroups)
{
    TempDir dir;
    const std::string path = dir.file("packed.sqlite");
    execute(path, "PRAGMA page_size = 4096; CREATE TABLE t (fid INTEGER PRIMARY KEY, geom BLOB)");
    const std::size_t count = 200000;  // 3922 leaves under 77 nodes under the root
    std::vector<RtreeEntry> entries = entriesOf(gridSquares(count));
    std::shuffle(entries.begin(), entries.end(), std::mt19937(7));
    std::string reason;
    ASSERT_TRUE(writeGeoPackageRtree(path, "t", "geom", "fid", entries, reason)) << reason;
    EXPECT_EQ(sqliteRows(path, "SELECT rtreecheck('rtree_t_geom')"), (Rows{{"ok"}}));

    std::map<std::string, std::string> leafOf;    // cell id -> node number
    std::map<std::string, std::string> parentOf;  // node number -> node number
    for (const auto& row : sqliteRows(path, "SELECT rowid, nodeno FROM rtree_t_geom_rowid")) {
        leafOf[row[0]] = row[1];
    }
    for (const auto& row : sqliteRows(path, "SELECT nodeno, parentnode FROM rtree_t_geom_parent")) {
        parentOf[row[0]] = row[1];
    }
    std::map<std::string, std::string> nodeData;  // node number -> its bytes in hexadecimal
    for (const auto& row : sqliteRows(path, "SELECT nodeno, hex(data) FROM rtree_t_geom_node")) {
        nodeData[row[0]] = row[1];
    }
    std::vector<RtreeEntry> level = entries;
    for (int depth = 0; depth < 2; ++depth) {
        SCOPED_TRACE(depth);
        std::map<std::string, std::string>& nodeOf = depth == 0 ? leafOf : parentOf;
        std::vector<RtreeEntry> above;
        std::set<std::string> seen;
        for (const auto& group : packedGroups(level, 51)) {
            const std::string node = nodeOf[std::to_string(group[0].id)];
            ASSERT_TRUE(seen.insert(node).second) << "node " << node << " holds two groups";
            RtreeEntry box = group[0];
            std::vector<std::string> ids;
            for (const RtreeEntry& cell : group) {
                EXPECT_EQ(nodeOf[std::to_string(cell.id)], node) << cell.id;
                box.box.minX = std::min(box.box.minX, cell.box.minX);
                box.box.maxX = std::max(box.box.maxX, cell.box.maxX);
                box.box.minY = std::min(box.box.minY, cell.box.minY);
                box.box.maxY = std::max(box.box.maxY, cell.box.maxY);
                ids.push_back(std::to_string(cell.id));
            }
            std::sort(ids.begin(), ids.end(),
                      [](const std::string& a, const std::string& b) { return std::stoll(a) < std::stoll(b); });
            // The node's cells: the 8-byte big-endian ids at 4 + 24 k.
            const std::string& data = nodeData[node];
            std::vector<std::string> stored;
            for (std::size_t k = 0; k < group.size() && data.size() >= 2 * (4 + 24 * k + 8); ++k) {
                stored.push_back(std::to_string(std::stoull(data.substr(2 * (4 + 24 * k), 16), nullptr, 16)));
            }
            EXPECT_EQ(stored, ids) << "node " << node;
            box.id = std::stoll(node);
            above.push_back(box);
        }
        level = above;
    }
}

TEST(GeoPackageRtree, FailuresLeaveTheFileAsItWas)
{
    TempDir dir;
    execute(dir.file("indexed.sqlite"),
            "CREATE TABLE t (fid INTEGER PRIMARY KEY, geom BLOB);"
            "CREATE VIRTUAL TABLE rtree_t_geom USING rtree(id, minx, maxx, miny, maxy)");
    execute(dir.file("no_table.sqlite"), "CREATE TABLE other (fid INTEGER PRIMARY KEY, geom BLOB)");
    testsupport::writeFile(dir.file("text.gpkg"), "not a database, long enough to be taken for a header......");
    struct Row {
        const char* name;
        std::string file;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"index already there", "indexed.sqlite", "table \"rtree_t_geom\" already exists"},
        {"no feature table for the triggers", "no_table.sqlite", "no such table: main.t"},
        {"not a database", "text.gpkg", "file is not a database"},
        {"no file", "missing.gpkg", "unable to open database file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.file(row.file);
        const bool existed = testsupport::fileExists(path);
        const std::string before = existed ? testsupport::readFile(path) : "";
        std::string reason;
        EXPECT_FALSE(writeGeoPackageRtree(path, "t", "geom", "fid", entriesOf(gridSquares(100)), reason));
        EXPECT_EQ(reason, row.reason);
        ASSERT_EQ(testsupport::fileExists(path), existed);
        if (existed) {
            EXPECT_EQ(testsupport::readFile(path), before);
        }
        EXPECT_FALSE(testsupport::fileExists(path + "-journal"));
    }
}

}  // namespace
