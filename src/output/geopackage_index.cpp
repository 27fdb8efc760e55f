// The packed spatial index of a GeoPackage layer: sort-tile-recursive packing of the
// features' boxes into the node, parent and rowid tables of SQLite's R*Tree module.
#include "output/geopackage_index.h"

#include "output/sqlite_database.h"

#include <gdal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

using namespace Sqlite;

// SQLite rounds a double to the nearest float and, when that lies on the wrong side, to the
// float nearest the double moved outward by one part in 2^23.
constexpr double TOWARD_ZERO = 1.0 - 1.0 / 8388608.0;
constexpr double AWAY_FROM_ZERO = 1.0 + 1.0 / 8388608.0;

float roundedDown(double d)
{
    if (std::isnan(d)) {
        d = 0.0;
    }
    float f = static_cast<float>(d);
    if (f > d) {
        f = static_cast<float>(d * (d < 0 ? AWAY_FROM_ZERO : TOWARD_ZERO));
    }
    return f;
}

float roundedUp(double d)
{
    if (std::isnan(d)) {
        d = 0.0;
    }
    float f = static_cast<float>(d);
    if (f < d) {
        f = static_cast<float>(d * (d < 0 ? TOWARD_ZERO : AWAY_FROM_ZERO));
    }
    return f;
}

// The bytes of one cell: the 64-bit id, then minX, maxX, minY, maxY, all big-endian.
constexpr std::size_t CELL_BYTES = 8 + 4 * 4;
constexpr std::size_t NODE_HEADER_BYTES = 4;  // the tree's depth (root only), the cell count

void putBigEndian(unsigned char* at, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        at[i] = static_cast<unsigned char>(value & 0xffu);
        value >>= 8;
    }
}

void putFloat(unsigned char* at, float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    putBigEndian(at, bits, 4);
}

// Twice the centre, which orders the same; a box from -inf to +inf sits at 0.
double doubleCentre(float low, float high)
{
    const double sum = static_cast<double>(low) + static_cast<double>(high);
    return std::isnan(sum) ? 0.0 : sum;
}

bool byCentreX(const RtreeEntry& a, const RtreeEntry& b)
{
    const double ca = doubleCentre(a.box.minX, a.box.maxX);
    const double cb = doubleCentre(b.box.minX, b.box.maxX);
    return ca < cb || (ca == cb && a.id < b.id);
}

bool byCentreY(const RtreeEntry& a, const RtreeEntry& b)
{
    const double ca = doubleCentre(a.box.minY, a.box.maxY);
    const double cb = doubleCentre(b.box.minY, b.box.maxY);
    return ca < cb || (ca == cb && a.id < b.id);
}

bool byId(const RtreeEntry& a, const RtreeEntry& b)
{
    return a.id < b.id;
}

// Where part `k` of `total` items split into `parts` nearly equal parts begins (the first
// total % parts parts hold one more).
std::size_t splitPoint(std::size_t total, std::size_t parts, std::size_t k)
{
    return total / parts * k + std::min(k, total % parts);
}

std::size_t ceilSqrt(std::size_t n)
{
    auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(n)));
    while (root * root < n) {
        ++root;
    }
    while (root > 1 && (root - 1) * (root - 1) >= n) {
        --root;
    }
    return root;
}

// Sorts [begin, end) on up to `threads` threads: pieces sorted apart, then merged pairwise.
// The orders used are total (ties broken by the id), so the result is the one std::sort gives.
template <typename Iterator, typename Less>
void parallelSort(Iterator begin, Iterator end, Less less, unsigned threads)
{
    const auto count = static_cast<std::size_t>(end - begin);
    if (threads < 2 || count < 65536) {
        std::sort(begin, end, less);
        return;
    }
    const auto middle = begin + static_cast<std::ptrdiff_t>(count / 2);
    std::thread left([&] { parallelSort(begin, middle, less, threads / 2); });
    parallelSort(middle, end, less, threads - threads / 2);
    left.join();
    std::inplace_merge(begin, middle, end, less);
}

unsigned sortThreads()
{
    return std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
}

// Orders `cells` so that each run of splitPoint(cells.size(), nodes, k) ... (k + 1) is one node's:
// vertical slices of whole nodes by the centres' x, each slice cut into nodes by the centres' y.
void tile(std::vector<RtreeEntry>& cells, std::size_t nodes)
{
    const std::size_t count = cells.size();
    const unsigned threads = sortThreads();
    parallelSort(cells.begin(), cells.end(), byCentreX, threads);
    const std::size_t slices = ceilSqrt(nodes);
    // The slices are apart: each of `step` threads sorts every step-th of them.
    auto sortSlices = [&](unsigned first, unsigned step) {
        for (std::size_t s = first; s < slices; s += step) {
            const std::size_t begin = splitPoint(count, nodes, splitPoint(nodes, slices, s));
            const std::size_t end = splitPoint(count, nodes, splitPoint(nodes, slices, s + 1));
            std::sort(cells.begin() + static_cast<std::ptrdiff_t>(begin),
                      cells.begin() + static_cast<std::ptrdiff_t>(end), byCentreY);
        }
    };
    if (threads < 2 || count < 65536) {
        sortSlices(0, 1);
        return;
    }
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) {
        workers.emplace_back(sortSlices, t, threads);
    }
    sortSlices(0, threads);
    for (std::thread& worker : workers) {
        worker.join();
    }
}

// The cells a node of `bytes` bytes holds.
std::size_t cellsIn(std::size_t bytes)
{
    return bytes < NODE_HEADER_BYTES ? 0 : (bytes - NODE_HEADER_BYTES) / CELL_BYTES;
}

RtreeBox unionOf(const RtreeEntry* cells, std::size_t count)
{
    RtreeBox box = cells[0].box;
    for (std::size_t i = 1; i < count; ++i) {
        box.minX = std::min(box.minX, cells[i].box.minX);
        box.maxX = std::max(box.maxX, cells[i].box.maxX);
        box.minY = std::min(box.minY, cells[i].box.minY);
        box.maxY = std::max(box.maxY, cells[i].box.maxY);
    }
    return box;
}

void stepToEnd(sqlite3* db, sqlite3_stmt* statement)
{
    check(db, sqlite3_step(statement), SQLITE_DONE);
    check(db, sqlite3_reset(statement));
}

// GDAL's own statements for the index of a layer, word for word.
const char* const EXTENSIONS_TABLE_SQL =
    "CREATE TABLE gpkg_extensions (table_name TEXT,column_name TEXT,extension_name TEXT NOT NULL,"
    "definition TEXT NOT NULL,scope TEXT NOT NULL,CONSTRAINT ge_tce UNIQUE (table_name, column_name, "
    "extension_name))";

std::vector<std::string> triggerStatements(const std::string& rtree, const std::string& table, const std::string& geom,
                                           const std::string& fid)
{
    const std::string t = quotedName(table);
    const std::string g = quotedName(geom);
    const std::string f = quotedName(fid);
    const std::string r = quotedName(rtree);
    const std::string notEmpty = "NOTNULL AND NOT ST_IsEmpty(NEW." + g + "))";
    const std::string emptied = "ISNULL OR ST_IsEmpty(NEW." + g + "))";
    const std::string insert = "INSERT OR REPLACE INTO " + r + " VALUES (NEW." + f + ",ST_MinX(NEW." + g +
                               "), ST_MaxX(NEW." + g + "),ST_MinY(NEW." + g + "), ST_MaxY(NEW." + g + ")); ";
    const std::string sameFid = " WHEN OLD." + f + " = NEW." + f + " AND (NEW." + g + " ";
    const std::string newFid = " WHEN OLD." + f + " != NEW." + f + " AND (NEW." + g + " ";
    return {
        "CREATE TRIGGER " + quotedName(rtree + "_insert") + " AFTER INSERT ON " + t + " WHEN (new." + g +
            " NOT NULL AND NOT ST_IsEmpty(NEW." + g + ")) BEGIN " + insert + "END",
        "CREATE TRIGGER " + quotedName(rtree + "_update1") + " AFTER UPDATE OF " + g + " ON " + t + sameFid + notEmpty +
            " BEGIN " + insert + "END",
        "CREATE TRIGGER " + quotedName(rtree + "_update2") + " AFTER UPDATE OF " + g + " ON " + t + sameFid + emptied +
            " BEGIN DELETE FROM " + r + " WHERE id = OLD." + f + "; END",
        "CREATE TRIGGER " + quotedName(rtree + "_update3") + " AFTER UPDATE ON " + t + newFid + notEmpty +
            " BEGIN DELETE FROM " + r + " WHERE id = OLD." + f + "; " + insert + "END",
        "CREATE TRIGGER " + quotedName(rtree + "_update4") + " AFTER UPDATE ON " + t + newFid + emptied +
            " BEGIN DELETE FROM " + r + " WHERE id IN (OLD." + f + ", NEW." + f + "); END",
        "CREATE TRIGGER " + quotedName(rtree + "_delete") + " AFTER DELETE ON " + t + " WHEN old." + g +
            " NOT NULL BEGIN DELETE FROM " + r + " WHERE id = OLD." + f + "; END",
    };
}

// A table-valued source of rows (id, node) that `produce` yields in order, read by one
// INSERT ... SELECT: SQLite's per-statement work is paid once, not once a row.
const char* const ROW_SOURCE = "bldprep_packed_rows";

struct RowSource {
    std::function<bool(std::int64_t&, std::int64_t&)> produce;
};

struct RowCursor {
    sqlite3_vtab_cursor base;  // first, as SQLite requires
    RowSource* source;
    std::int64_t id;
    std::int64_t node;
    std::int64_t row;
    bool atEnd;
};

struct RowTable {
    sqlite3_vtab base;  // first, as SQLite requires
    RowSource* source;
};

int rowConnect(sqlite3* db, void* source, int, const char* const*, sqlite3_vtab** table, char**)
{
    const int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(id INTEGER, node INTEGER)");
    if (rc != SQLITE_OK) {
        return rc;
    }
    auto* created = static_cast<RowTable*>(sqlite3_malloc(sizeof(RowTable)));
    if (created == nullptr) {
        return SQLITE_NOMEM;
    }
    std::memset(created, 0, sizeof(RowTable));
    created->source = static_cast<RowSource*>(source);
    *table = &created->base;
    return SQLITE_OK;
}

int rowDisconnect(sqlite3_vtab* table)
{
    sqlite3_free(table);
    return SQLITE_OK;
}

int rowBestIndex(sqlite3_vtab*, sqlite3_index_info* info)
{
    // Yielded in the order of the ids, so an ORDER BY id costs nothing.
    if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == 0 && info->aOrderBy[0].desc == 0) {
        info->orderByConsumed = 1;
    }
    info->estimatedCost = 1e6;
    return SQLITE_OK;
}

int rowOpen(sqlite3_vtab* table, sqlite3_vtab_cursor** cursor)
{
    auto* opened = static_cast<RowCursor*>(sqlite3_malloc(sizeof(RowCursor)));
    if (opened == nullptr) {
        return SQLITE_NOMEM;
    }
    std::memset(opened, 0, sizeof(RowCursor));
    opened->source = reinterpret_cast<RowTable*>(table)->source;
    opened->atEnd = true;
    *cursor = &opened->base;
    return SQLITE_OK;
}

int rowClose(sqlite3_vtab_cursor* cursor)
{
    sqlite3_free(cursor);
    return SQLITE_OK;
}

int rowNext(sqlite3_vtab_cursor* base)
{
    auto* cursor = reinterpret_cast<RowCursor*>(base);
    cursor->atEnd = !cursor->source->produce || !cursor->source->produce(cursor->id, cursor->node);
    ++cursor->row;
    return SQLITE_OK;
}

int rowFilter(sqlite3_vtab_cursor* base, int, const char*, int, sqlite3_value**)
{
    auto* cursor = reinterpret_cast<RowCursor*>(base);
    cursor->row = 0;
    return rowNext(base);
}

int rowEof(sqlite3_vtab_cursor* cursor)
{
    return reinterpret_cast<RowCursor*>(cursor)->atEnd ? 1 : 0;
}

int rowColumn(sqlite3_vtab_cursor* base, sqlite3_context* context, int column)
{
    const auto* cursor = reinterpret_cast<RowCursor*>(base);
    sqlite3_result_int64(context, column == 0 ? cursor->id : cursor->node);
    return SQLITE_OK;
}

int rowRowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid)
{
    *rowid = reinterpret_cast<RowCursor*>(base)->row;
    return SQLITE_OK;
}

sqlite3_module makeRowSourceModule()
{
    sqlite3_module module;
    std::memset(&module, 0, sizeof module);
    module.xConnect = rowConnect;  // no xCreate: the table exists by its name alone
    module.xBestIndex = rowBestIndex;
    module.xDisconnect = rowDisconnect;
    module.xOpen = rowOpen;
    module.xClose = rowClose;
    module.xFilter = rowFilter;
    module.xNext = rowNext;
    module.xEof = rowEof;
    module.xColumn = rowColumn;
    module.xRowid = rowRowid;
    return module;
}

const sqlite3_module rowSourceModule = makeRowSourceModule();

// Writes the packed tree into the shadow tables of an R*Tree just created, whose empty root
// node (number 1) SQLite has sized.
class PackedTreeWriter {
public:
    PackedTreeWriter(sqlite3* database, const std::string& rtree) : db(database), rtreeName(rtree)
    {
        Statement rootSize =
            prepare(db, "SELECT length(data) FROM " + quotedName(rtree + "_node") + " WHERE nodeno = 1");
        check(db, sqlite3_step(rootSize.get()), SQLITE_ROW);
        nodeBytes = static_cast<std::size_t>(std::max(0, sqlite3_column_int(rootSize.get(), 0)));
        capacity = cellsIn(nodeBytes);
        if (capacity < 2) {
            throw SqliteError("the R*Tree's root node of " + std::to_string(nodeBytes) + " bytes holds too few cells");
        }
        blob.resize(nodeBytes);
        insertNode = prepare(db, "INSERT INTO " + quotedName(rtree + "_node") + " (nodeno, data) VALUES (?, ?)");
        updateRoot = prepare(db, "UPDATE " + quotedName(rtree + "_node") + " SET data = ? WHERE nodeno = 1");
        check(db, sqlite3_create_module_v2(db, ROW_SOURCE, &rowSourceModule, &rows, nullptr));
    }

    // Every level of the plan from the leaves up, each node the run of its cells. Nothing is
    // written for no cells: the empty root stays. A plan for nodes of another size than this
    // tree's is made again from its leaves.
    void write(PackedRtreePlan plan)
    {
        if (plan.capacity != capacity && !plan.levels.empty() && !plan.levels.front().cells.empty()) {
            plan = planGeoPackageRtreeNodes(std::move(plan.levels.front().cells), capacity);
        }
        for (std::size_t depth = 0; depth < plan.levels.size(); ++depth) {
            const PackedRtreePlan::Level& level = plan.levels[depth];
            const std::size_t count = level.cells.size();
            if (count == 0) {
                break;
            }
            const std::size_t nodes = (count + capacity - 1) / capacity;
            for (std::size_t k = 0; k < nodes; ++k) {
                const std::size_t begin = splitPoint(count, nodes, k);
                writeNode(level.number(k), nodes == 1 ? static_cast<int>(depth) : 0, &level.cells[begin],
                          splitPoint(count, nodes, k + 1) - begin);
            }
            if (depth == 0) {
                writeMapping(rtreeName + "_rowid", "rowid", level, nodes);
            } else {
                writeMapping(rtreeName + "_parent", "nodeno", level, nodes);
            }
        }
    }

private:
    void writeNode(std::int64_t number, int depth, const RtreeEntry* cells, std::size_t count)
    {
        std::fill(blob.begin(), blob.end(), 0);
        putBigEndian(&blob[0], static_cast<std::uint64_t>(depth), 2);
        putBigEndian(&blob[2], count, 2);
        for (std::size_t i = 0; i < count; ++i) {
            unsigned char* cell = &blob[NODE_HEADER_BYTES + i * CELL_BYTES];
            putBigEndian(cell, static_cast<std::uint64_t>(cells[i].id), 8);
            putFloat(cell + 8, cells[i].box.minX);
            putFloat(cell + 12, cells[i].box.maxX);
            putFloat(cell + 16, cells[i].box.minY);
            putFloat(cell + 20, cells[i].box.maxY);
        }
        const int size = static_cast<int>(nodeBytes);
        if (number == 1) {
            check(db, sqlite3_bind_blob(updateRoot.get(), 1, blob.data(), size, SQLITE_STATIC));
            stepToEnd(db, updateRoot.get());
        } else {
            check(db, sqlite3_bind_int64(insertNode.get(), 1, number));
            check(db, sqlite3_bind_blob(insertNode.get(), 2, blob.data(), size, SQLITE_STATIC));
            stepToEnd(db, insertNode.get());
        }
    }

    // The rows "cell id -> node number" of a level in the order of the ids, so that SQLite
    // appends them to the table's B-tree: a merge of the nodes' runs, each sorted by id, fed
    // to one INSERT ... SELECT through the row source, which spares a statement a row.
    void writeMapping(const std::string& table, const char* column, const PackedRtreePlan::Level& level,
                      std::size_t nodeCount)
    {
        const std::vector<RtreeEntry>& cells = level.cells;
        const std::size_t count = cells.size();
        // Ids that lie close together (a layer's FIDs, the node numbers) are put in order by
        // their place in a table of the node each one is in: linear, where the merge below
        // costs a heap step a row.
        std::int64_t lowest = cells.front().id;
        std::int64_t highest = lowest;
        for (const RtreeEntry& cell : cells) {
            lowest = std::min(lowest, cell.id);
            highest = std::max(highest, cell.id);
        }
        std::vector<std::uint32_t> nodeAt;  // at id - lowest: the node's index + 1; 0 for no cell
        const auto span = static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(lowest);
        if (span < 4 * static_cast<std::uint64_t>(count) && nodeCount < UINT32_MAX) {
            nodeAt.assign(static_cast<std::size_t>(span) + 1, 0);
            for (std::size_t k = 0; k < nodeCount && !nodeAt.empty(); ++k) {
                for (std::size_t i = splitPoint(count, nodeCount, k); i < splitPoint(count, nodeCount, k + 1); ++i) {
                    std::uint32_t& slot = nodeAt[static_cast<std::size_t>(cells[i].id - lowest)];
                    if (slot != 0) {
                        nodeAt.clear();  // an id twice: left to the merge, whose insert refuses it
                        break;
                    }
                    slot = static_cast<std::uint32_t>(k + 1);
                }
            }
        }
        if (!nodeAt.empty()) {
            std::size_t at = 0;
            rows.produce = [&](std::int64_t& id, std::int64_t& node) {
                while (at < nodeAt.size() && nodeAt[at] == 0) {
                    ++at;
                }
                if (at == nodeAt.size()) {
                    return false;
                }
                id = lowest + static_cast<std::int64_t>(at);
                node = level.number(nodeAt[at] - 1);
                ++at;
                return true;
            };
            insertRows(table, column);
            return;
        }
        using Head = std::pair<std::int64_t, std::size_t>;  // the next id of a node's run, the node
        std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
        std::vector<std::size_t> next(nodeCount);
        for (std::size_t k = 0; k < nodeCount; ++k) {
            next[k] = splitPoint(count, nodeCount, k);
            heads.push({cells[next[k]].id, k});
        }
        rows.produce = [&](std::int64_t& id, std::int64_t& node) {
            if (heads.empty()) {
                return false;
            }
            const Head head = heads.top();
            heads.pop();
            id = head.first;
            node = level.number(head.second);
            const std::size_t k = head.second;
            if (++next[k] < splitPoint(count, nodeCount, k + 1)) {
                heads.push({cells[next[k]].id, k});
            }
            return true;
        };
        insertRows(table, column);
    }

    // The rows that rows.produce yields, in one statement.
    void insertRows(const std::string& table, const char* column)
    {
        const std::string sql = "INSERT INTO " + quotedName(table) + " (" + column + ", " +
                                (std::string(column) == "rowid" ? "nodeno" : "parentnode") + ") SELECT id, node FROM " +
                                ROW_SOURCE + " ORDER BY id";
        try {
            execute(db, sql);
        } catch (...) {
            rows.produce = nullptr;
            throw;
        }
        rows.produce = nullptr;
    }

    sqlite3* db;
    std::string rtreeName;
    std::size_t nodeBytes = 0;
    std::size_t capacity = 0;
    std::vector<unsigned char> blob;
    Statement insertNode;
    Statement updateRoot;
    RowSource rows;
};

void writeIndex(sqlite3* db, const std::string& table, const std::string& geometryColumn, const std::string& fidColumn,
                PackedRtreePlan plan)
{
    // The shadow tables are written directly, which SQLite's defensive mode would refuse.
    check(db, sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 0, static_cast<int*>(nullptr)));
    execute(db, "BEGIN IMMEDIATE");
    if (!tableExists(db, "gpkg_extensions")) {
        execute(db, EXTENSIONS_TABLE_SQL);
    }
    const std::string rtree = "rtree_" + table + "_" + geometryColumn;
    execute(db, "CREATE VIRTUAL TABLE " + quotedName(rtree) + " USING rtree(id, minx, maxx, miny, maxy)");
    PackedTreeWriter(db, rtree).write(std::move(plan));
    for (const std::string& trigger : triggerStatements(rtree, table, geometryColumn, fidColumn)) {
        execute(db, trigger);
    }
    Statement extension = prepare(
        db,
        "INSERT INTO gpkg_extensions (table_name, column_name, extension_name, definition, scope) "
        "VALUES (?, ?, 'gpkg_rtree_index', 'http://www.geopackage.org/spec120/#extension_rtree', 'write-only')");
    check(db, sqlite3_bind_text(extension.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT));
    check(db, sqlite3_bind_text(extension.get(), 2, geometryColumn.c_str(), -1, SQLITE_TRANSIENT));
    stepToEnd(db, extension.get());
    execute(db, "COMMIT");
}

}  // namespace

RtreeBox rtreeBoxOf(const OGREnvelope& envelope)
{
    RtreeBox box;
    box.minX = roundedDown(envelope.MinX);
    box.maxX = roundedUp(envelope.MaxX);
    box.minY = roundedDown(envelope.MinY);
    box.maxY = roundedUp(envelope.MaxY);
    return box;
}

bool packedGeoPackageIndexSupported()
{
    // The versions whose index, triggers and extension row have been compared with these, and
    // whose later edits through the triggers were seen to keep the packed tree right: 3.6 and
    // 3.10 (both write the same six triggers). Any other version builds its index itself,
    // slower but surely in its own form, until it is tried the same way.
    const int version = std::atoi(GDALVersionInfo("VERSION_NUM"));
    const auto within = [version](int minor) {
        return version >= GDAL_COMPUTE_VERSION(3, minor, 0) && version < GDAL_COMPUTE_VERSION(3, minor + 1, 0);
    };
    return within(6) || within(10);
}

std::int64_t PackedRtreePlan::Level::number(std::size_t node) const
{
    return root ? 1 : firstNumber + static_cast<std::int64_t>(node);
}

std::size_t rtreeNodeCapacity(int pageSize)
{
    // SQLite's R*Tree sizes a node to fit a page with room to spare, at most 51 cells.
    const std::size_t bytes = pageSize > 64 ? static_cast<std::size_t>(pageSize) - 64 : 0;
    return std::max<std::size_t>(2, std::min<std::size_t>(51, cellsIn(bytes)));
}

PackedRtreePlan planGeoPackageRtreeNodes(std::vector<RtreeEntry> entries, std::size_t capacity)
{
    PackedRtreePlan plan;
    plan.capacity = std::max<std::size_t>(2, capacity);
    std::int64_t nextNumber = 2;
    std::vector<RtreeEntry> level = std::move(entries);
    while (!level.empty()) {
        const std::size_t count = level.size();
        const std::size_t nodes = (count + plan.capacity - 1) / plan.capacity;
        tile(level, nodes);
        std::vector<RtreeEntry> above(nodes);
        PackedRtreePlan::Level planned;
        planned.root = nodes == 1;
        planned.firstNumber = nextNumber;
        for (std::size_t k = 0; k < nodes; ++k) {
            const std::size_t begin = splitPoint(count, nodes, k);
            const std::size_t end = splitPoint(count, nodes, k + 1);
            // By id within the node, as the cells are stored.
            std::sort(level.begin() + static_cast<std::ptrdiff_t>(begin),
                      level.begin() + static_cast<std::ptrdiff_t>(end), byId);
            above[k].id = planned.number(k);
            above[k].box = unionOf(&level[begin], end - begin);
        }
        if (!planned.root) {
            nextNumber += static_cast<std::int64_t>(nodes);
        }
        planned.cells = std::move(level);
        plan.levels.push_back(std::move(planned));
        if (nodes == 1) {
            break;
        }
        level = std::move(above);
    }
    return plan;
}

PackedRtreePlan planGeoPackageRtree(std::vector<RtreeEntry> entries, int pageSize)
{
    return planGeoPackageRtreeNodes(std::move(entries), rtreeNodeCapacity(pageSize));
}

bool writeGeoPackageRtree(const std::string& path, const std::string& table, const std::string& geometryColumn,
                          const std::string& fidColumn, std::vector<RtreeEntry> entries, std::string& reason)
{
    // Planned by the writer, once it knows the tree's node size.
    PackedRtreePlan unplanned;
    unplanned.levels.emplace_back();
    unplanned.levels.front().cells = std::move(entries);
    return writeGeoPackageRtree(path, table, geometryColumn, fidColumn, std::move(unplanned), reason);
}

bool writeGeoPackageRtree(const std::string& path, const std::string& table, const std::string& geometryColumn,
                          const std::string& fidColumn, PackedRtreePlan plan, std::string& reason)
{
    Database db;  // closed however this ends; closing rolls back what is not committed
    try {
        db = openDatabase(path, SQLITE_OPEN_READWRITE);
        writeIndex(db.get(), table, geometryColumn, fidColumn, std::move(plan));
        closeDatabase(db);
    } catch (const SqliteError& e) {
        reason = e.what();
        if (db && sqlite3_get_autocommit(db.get()) == 0) {
            // result deliberately not checked: closing the connection rolls back all the same
            sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        }
        return false;
    }
    return true;
}
