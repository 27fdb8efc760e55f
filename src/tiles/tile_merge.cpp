// The merge of a tiled combine3D2D's parts: checks every part (or waits for each while the
// tiles run beside it), copies their features into a private output (for a GeoPackage as
// SQLite's INSERT ... SELECT from each attached part, the index planned meanwhile and packed
// after; otherwise feature by feature through OGR), publishes it by renaming, and removes the
// parts and shares.
#include "tiles/tile_merge.h"

#include "output/geopackage_index.h"
#include "output/geopackage_rows.h"
#include "output/overwrite_refusal.h"
#include "output/private_output.h"
#include "output/sqlite_database.h"
#include "output/vector_output.h"
#include "support/GdalHelpers.h"
#include "support/worker_pool.h"
#include "tiles/tile_share.h"

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace Sqlite;

using GdalHelpers::FeaturePtr;
using GeometryPtr = std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter>;
using SrsPtr = std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter>;

const char* const RECORD_TABLE = "bldprep_tile_part";
const char* const HEIGHTS_TABLE = "bldprep_tile_heights";
const char* const GEOMETRIES_TABLE = "bldprep_tile_geometries";

// The one feature table of a GeoPackage written by the height output: its name, geometry
// column, coordinate system id and columns (FID, geometry, height), and its extent.
struct FeatureTable : GeoPackageFeatureTable {
    std::string heightColumn;
    bool hasExtent = false;
    OGREnvelope extent;
};

FeatureTable featureTable(sqlite3* db, const std::string& schema)
{
    std::vector<GeoPackageFeatureTable> tables = geoPackageFeatureTables(db, schema);
    if (tables.empty()) {
        throw SqliteError("no feature table");
    }
    if (tables.size() > 1) {
        throw SqliteError("more than one feature table");
    }
    FeatureTable table;
    static_cast<GeoPackageFeatureTable&>(table) = std::move(tables.front());
    if (!table.otherColumns.empty()) {
        table.heightColumn = table.otherColumns.back();
    }
    if (table.fidColumn.empty() || table.heightColumn.empty()) {
        throw SqliteError("the feature table " + table.name + " lacks its FID or height column");
    }
    table.hasExtent = geoPackageExtent(db, schema, table.name, table.extent);
    return table;
}

struct Part {
    std::string path;
    TilePartRecord record;
    FeatureTable table;
};

// The part's record and table, or the reason it is not a whole part.
Part readPart(const std::string& path)
{
    Part part;
    part.path = path;
    const Database db = openDatabase(path, SQLITE_OPEN_READONLY);
    Statement query =
        prepare(db.get(), std::string("SELECT key, buildings_3d, features, used, discarded FROM ") + RECORD_TABLE);
    if (!nextRow(db.get(), query.get())) {
        throw SqliteError("its record is empty");
    }
    part.record.key = textColumn(query.get(), 0);
    part.record.buildings3D = sqlite3_column_int64(query.get(), 1);
    part.record.features = sqlite3_column_int64(query.get(), 2);
    part.record.used = sqlite3_column_int64(query.get(), 3);
    part.record.discarded = sqlite3_column_int64(query.get(), 4);
    part.table = featureTable(db.get(), "main");
    // Written in one pass, a part numbers its features 1, 2, ... as the merge assumes.
    if (!rowsEndAtFid(db.get(), part.table.name, part.table.fidColumn, part.record.features, true)) {
        throw SqliteError("it holds other features than its record counts");
    }
    for (const char* table : {HEIGHTS_TABLE, GEOMETRIES_TABLE}) {
        Statement kept = prepare(db.get(), std::string("SELECT count(*) FROM ") + table);
        nextRow(db.get(), kept.get());
    }
    return part;
}

// A GeoPackage geometry's envelope from its header, as GDAL wrote it from the geometry; the
// geometry itself decoded where the header holds none. False for an empty geometry.
bool storedEnvelope(const unsigned char* blob, int size, OGREnvelope& envelope)
{
    if (size < 8 || blob[0] != 'G' || blob[1] != 'P') {
        return false;
    }
    const unsigned char flags = blob[3];
    if ((flags & 0x10) != 0) {
        return false;  // empty
    }
    const int indicator = (flags >> 1) & 7;
    static const int envelopeBytes[] = {0, 32, 48, 48, 64, 0, 0, 0};
    const int headerBytes = 8 + envelopeBytes[indicator];
    if (size < headerBytes) {
        return false;
    }
    if (indicator != 0) {
        const bool little = (flags & 1) != 0;
        double values[4];
        for (int i = 0; i < 4; ++i) {
            unsigned char bytes[8];
            std::memcpy(bytes, blob + 8 + 8 * i, 8);
            if (!little) {
                std::reverse(bytes, bytes + 8);
            }
            std::memcpy(&values[i], bytes, 8);
        }
        envelope.MinX = values[0];
        envelope.MaxX = values[1];
        envelope.MinY = values[2];
        envelope.MaxY = values[3];
        return true;
    }
    OGRGeometry* geometry = nullptr;
    OGRGeometryFactory::createFromWkb(blob + headerBytes, nullptr, &geometry, size - headerBytes, wkbVariantIso);
    const GeometryPtr owned(geometry);
    if (!owned || owned->IsEmpty()) {
        return false;
    }
    owned->getEnvelope(&envelope);
    return true;
}

// Part `tile` into `part`, or the reason it is not that tile's whole part of this run.
std::string readTilePart(const std::string& outputFile, const Tiling& tiling, const std::string& key, int tile,
                         Part& part)
{
    const std::string path = tilePartPath(outputFile, tiling, tile);
    const std::string named = "the part " + path + " of tile " + std::to_string(tile);
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return "ERROR: " + named + " is missing; run bldprep-batch --tiles " + tiling.text() + " --tile " +
               std::to_string(tile) + " first";
    }
    try {
        part = readPart(path);
    } catch (const SqliteError& e) {
        return "ERROR: " + named + " is incomplete (" + e.what() + "); run its tile again";
    }
    if (part.record.key != key + "tile " + std::to_string(tile) + "\n") {
        return "ERROR: " + named +
               " is not that tile's part of this run (its sources, parameters or tile differ); run its tile again";
    }
    return "";
}

// The parts of the merge. When the tiles have ended, every part is read at once, on a few
// threads (each part's check counts its rows), and the first part in tile order that is
// missing, incomplete or of another run stops the merge, named. When the tiles run beside the
// merge, each part is read once the batch tells that its tile succeeded (a part found there
// before is another run's, maybe a killed one's, whatever its record says), and the merge is
// given up when it tells of a failed tile or ends without telling of that tile.
class PartSource {
public:
    PartSource(std::string outputFile, const Tiling& tiling, std::string key, int tilesChannel)
        : outputFile(std::move(outputFile)),
          tiling(tiling),
          key(std::move(key)),
          channel(tilesChannel),
          parts(static_cast<std::size_t>(tiling.count())),
          ready(parts.size(), false),
          succeeded(parts.size(), false)
    {
        if (channel >= 0) {
            return;
        }
        std::vector<std::string> failures(parts.size());
        WorkerPoolClass pool(WorkerPoolClass::availableCores(8) - 1);
        pool.run(tiling.count(), [&](int tile) {
            const auto k = static_cast<std::size_t>(tile);
            failures[k] = readTilePart(this->outputFile, tiling, this->key, tile, parts[k]);
        });
        for (const std::string& failure : failures) {
            if (!failure.empty()) {
                throw std::runtime_error(failure);
            }
        }
        ready.assign(parts.size(), true);
    }

    int count() const { return static_cast<int>(parts.size()); }

    // Part `tile`, once whole; std::runtime_error when it cannot be had.
    const Part& get(int tile)
    {
        const auto k = static_cast<std::size_t>(tile);
        for (;;) {
            bool ended = false;
            bool look = false;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (ready[k]) {
                    return parts[k];
                }
                if (cancelled) {
                    throw std::runtime_error("ERROR: the merge has ended");
                }
                ended = tilesEnded();
                look = channel < 0 || succeeded[k];  // a tile's part is in place when it ends
                if (!look && ended) {
                    throw std::runtime_error("ERROR: the merge was given up: tile " + std::to_string(tile) + " of " +
                                             tiling.text() + " did not end");
                }
            }
            Part part;
            std::string failure;
            if (look) {
                failure = readTilePart(outputFile, tiling, key, tile, part);
                if (failure.empty()) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    if (!ready[k]) {  // another caller may have read it meanwhile, and be using it
                        parts[k] = std::move(part);
                        ready[k] = true;
                    }
                    return parts[k];
                }
                throw std::runtime_error(failure);
            }
            struct timespec pause = {0, 20000000};
            nanosleep(&pause, nullptr);
        }
    }

    // Every part, each once whole.
    const std::vector<Part>& all()
    {
        for (int tile = 0; tile < count(); ++tile) {
            get(tile);
        }
        return parts;
    }

    // Parts still waited for are given up.
    void cancel()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        cancelled = true;
    }

private:
    // Whether every tile has ended (the batch closed its end); throws when it told of a failed
    // tile. Called with the mutex held.
    bool tilesEnded()
    {
        if (!givenUp.empty()) {
            throw std::runtime_error(givenUp);  // told to another caller first
        }
        if (channel < 0 || closed) {
            return true;
        }
        pollfd watch = {channel, POLLIN, 0};
        if (::poll(&watch, 1, 0) <= 0) {
            return false;
        }
        char bytes[256];
        const ssize_t got = ::read(channel, bytes, sizeof bytes);
        if (got > 0) {
            told.append(bytes, static_cast<std::size_t>(got));
            for (std::size_t end = told.find('\n'); end != std::string::npos; end = told.find('\n')) {
                std::string line = told.substr(0, end);
                told.erase(0, end + 1);
                const bool ok = !line.empty() && line.back() == '+';
                if (!ok) {
                    givenUp = "ERROR: the merge was given up: tile " + line + " of " + tiling.text() + " failed";
                    throw std::runtime_error(givenUp);
                }
                line.pop_back();
                const long tile = std::strtol(line.c_str(), nullptr, 10);
                if (tile >= 0 && tile < count()) {
                    succeeded[static_cast<std::size_t>(tile)] = true;
                }
            }
            return false;
        }
        if (got < 0 && errno == EINTR) {
            return false;
        }
        closed = true;
        return true;
    }

    const std::string outputFile;
    const Tiling tiling;
    const std::string key;
    const int channel;
    std::vector<Part> parts;
    std::vector<bool> ready;
    std::vector<bool> succeeded;  // each tile, as the batch told
    std::mutex mutex;
    std::string told;
    std::string givenUp;  // what the batch told of a failed tile
    bool closed = false;
    bool cancelled = false;
};

// The index of the merged layer worked out from the parts on threads of their own while SQLite
// copies the features: each part's entries read as soon as it is whole, then, with every part,
// the packed tree's plan. A part's 3D features (FID <= buildings3D) take the merged FIDs after
// the 3D features of the parts before it, its 2D features those after every 3D feature and the
// 2D features before them, as the copy's order gives. The parts' FIDs run 1, 2, ... as
// written, which readPart checked.
class IndexPlanner {
public:
    IndexPlanner(PartSource& source, int pageSize)
        : source(source),
          pageSize(pageSize),
          found(static_cast<std::size_t>(source.count())),
          job(std::make_unique<BackgroundJob>([this] { plan(); }))
    {
    }
    ~IndexPlanner()
    {
        source.cancel();  // when the merge failed: no part is waited for any more
        job.reset();
    }
    IndexPlanner(const IndexPlanner&) = delete;
    IndexPlanner& operator=(const IndexPlanner&) = delete;

    // The plan; throws what a reading thread met.
    PackedRtreePlan take()
    {
        job->wait();
        if (!failure.empty()) {
            throw SqliteError(failure);
        }
        return std::move(result);
    }

private:
    void plan()
    {
        WorkerPoolClass pool(WorkerPoolClass::availableCores(4) - 1);
        pool.run(source.count(), [this](int k) {
            std::string met;
            try {
                const Part& part = source.get(k);
                try {
                    gather(part, found[static_cast<std::size_t>(k)]);
                } catch (const SqliteError& e) {
                    met = "the part " + part.path + ": " + e.what();
                }
            } catch (const std::exception& e) {
                met = e.what();  // the part cannot be had: the copy meets that as well
            }
            if (!met.empty()) {
                const std::lock_guard<std::mutex> lock(failureMutex);
                if (failure.empty() || k < failedPart) {
                    failure = met;
                    failedPart = k;
                }
            }
        });
        if (!failure.empty()) {
            return;
        }
        try {
            result = planGeoPackageRtree(inMergedOrder(), pageSize);
        } catch (const std::exception& e) {  // no thread for the sort, or no memory
            failure = std::string("the spatial index cannot be planned: ") + e.what();
        }
    }

    // A part's entries, each under its FID in the part; none for an empty geometry.
    static void gather(const Part& part, std::vector<RtreeEntry>& entries)
    {
        const Database db = openDatabase(part.path, SQLITE_OPEN_READONLY);
        Statement rows = prepare(
            db.get(), "SELECT " + quotedName(part.table.fidColumn) + ", " + quotedName(part.table.geometryColumn) +
                          " FROM " + quotedName(part.table.name) + " ORDER BY " + quotedName(part.table.fidColumn));
        entries.reserve(static_cast<std::size_t>(part.record.features));
        std::int64_t expected = 1;
        while (nextRow(db.get(), rows.get())) {
            const std::int64_t fid = sqlite3_column_int64(rows.get(), 0);
            if (fid != expected++ || fid > part.record.features) {
                throw SqliteError("it holds other features than its record counts");
            }
            OGREnvelope envelope;
            const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(rows.get(), 1));
            if (blob != nullptr && storedEnvelope(blob, sqlite3_column_bytes(rows.get(), 1), envelope)) {
                entries.push_back({fid, rtreeBoxOf(envelope)});
            }
        }
        if (expected - 1 != part.record.features) {
            throw SqliteError("it holds other features than its record counts");
        }
    }

    // Every part's entries under their merged FIDs, in that order; each part's own let go of
    // once taken.
    std::vector<RtreeEntry> inMergedOrder()
    {
        const std::vector<Part>& parts = source.all();
        std::int64_t threeD = 0;
        std::size_t count = 0;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            threeD += parts[k].record.buildings3D;
            count += found[k].size();
        }
        std::vector<RtreeEntry> entries;
        entries.reserve(count);
        std::vector<std::size_t> first2D(parts.size());  // where each part's 2D entries begin
        std::int64_t next3D = 0;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const std::vector<RtreeEntry>& own = found[k];
            std::size_t i = 0;
            for (; i < own.size() && own[i].id <= parts[k].record.buildings3D; ++i) {
                entries.push_back({next3D + own[i].id, own[i].box});
            }
            first2D[k] = i;
            next3D += parts[k].record.buildings3D;
        }
        std::int64_t next2D = threeD;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            std::vector<RtreeEntry>& own = found[k];
            const std::int64_t buildings3D = parts[k].record.buildings3D;
            for (std::size_t i = first2D[k]; i < own.size(); ++i) {
                entries.push_back({next2D + (own[i].id - buildings3D), own[i].box});
            }
            next2D += parts[k].record.features - buildings3D;
            std::vector<RtreeEntry>().swap(own);
        }
        return entries;
    }

    PartSource& source;
    const int pageSize;
    std::vector<std::vector<RtreeEntry>> found;  // each part's entries under its own FIDs
    std::mutex failureMutex;
    std::string failure;
    int failedPart = 0;
    PackedRtreePlan result;
    std::unique_ptr<BackgroundJob> job;  // last: it uses all the above
};

// The page size of a merged GeoPackage, SQLite's largest.
constexpr int MERGED_PAGE_SIZE = 65536;

// The 3D or the 2D features of a part appended to the merged table by SQLite, in one statement.
void copyPart(sqlite3* db, const FeatureTable& table, const Part& part, bool threeD)
{
    // Read-only: a part another merge has just removed fails here instead of being made anew, empty.
    execute(db, "ATTACH DATABASE " + literal(fileUri(part.path, "mode=ro")) + " AS part");
    const std::string& fid = part.table.fidColumn;
    const std::string which = quotedName(fid) + (threeD ? " <= " : " > ") + std::to_string(part.record.buildings3D);
    execute(db, "INSERT INTO main." + quotedName(table.name) + " (" + quotedName(table.geometryColumn) + ", " +
                    quotedName(table.heightColumn) + ") SELECT " + quotedName(part.table.geometryColumn) + ", " +
                    quotedName(part.table.heightColumn) + " FROM part." + quotedName(part.table.name) + " WHERE " +
                    which + " ORDER BY " + quotedName(fid));
    execute(db, "DETACH DATABASE part");
}

// The GeoPackage merge: the features of each attached part copied by SQLite in one statement
// per part and kind (the 3D ones of each part as soon as it is whole), with the table's
// triggers set aside meanwhile (the feature count is written once at the end); then the
// extent, then the packed spatial index, which other threads work out from the parts during
// the copy. `allPartsWhole` is called once every part is.
void mergeGeoPackage(const std::string& path, PartSource& source, const std::function<void()>& allPartsWhole)
{
    FeatureTable table;
    PackedRtreePlan index;
    {
        // URIs on, for the parts' read-only ATTACH; the output's own path is then one too.
        Database db = openDatabase(fileUri(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
        table = featureTable(db.get(), "main");
        // The file is published only when whole, so a crash leaves nothing to trust anyway.
        execute(db.get(), "PRAGMA synchronous = OFF");
        // Large pages: the copy then writes a sixteenth as many pages, each one a write to the
        // system and a page of its cache to find, which costs more than SQLite's own work. The
        // file, one empty layer so far, is rewritten in them at once, through memory rather
        // than a file in the system's temporary folder.
        execute(db.get(), "PRAGMA temp_store = MEMORY");
        execute(db.get(), "PRAGMA page_size = " + std::to_string(MERGED_PAGE_SIZE));
        execute(db.get(), "VACUUM");
        const std::vector<std::string> triggers = setAsideTriggers(db.get(), table.name);
        Statement pageSize = prepare(db.get(), "PRAGMA page_size");
        check(db.get(), sqlite3_step(pageSize.get()), SQLITE_ROW);
        IndexPlanner planner(source, sqlite3_column_int(pageSize.get(), 0));
        pageSize.reset();
        // The 3D buildings of each part as soon as it is whole, while later tiles may still run.
        for (int k = 0; k < source.count(); ++k) {
            const Part& part = source.get(k);
            if (part.table.srsId != table.srsId) {
                throw SqliteError("the coordinate system of the part " + part.path + " has another id");
            }
            copyPart(db.get(), table, part, true);
        }
        const std::vector<Part>& parts = source.all();
        allPartsWhole();
        std::int64_t total = 0;
        for (const Part& part : parts) {
            total += part.record.features;
        }
        for (const Part& part : parts) {
            copyPart(db.get(), table, part, false);
        }
        for (const std::string& trigger : triggers) {
            execute(db.get(), trigger);
        }
        OGREnvelope extent;
        for (const Part& part : parts) {
            if (part.table.hasExtent) {
                extent.Merge(part.table.extent);
            }
        }
        writeLayerSummary(db.get(), table.name, total, extent);
        // The copy numbers the features 1, 2, ... in its order, which the gathered entries assume.
        if (!rowsEndAtFid(db.get(), table.name, table.fidColumn, total)) {
            throw SqliteError("the merged layer holds other features than the parts");
        }
        index = planner.take();
        closeDatabase(db);
    }
    std::string reason;
    if (!writeGeoPackageRtree(path, table.name, table.geometryColumn, table.fidColumn, std::move(index), reason)) {
        throw SqliteError("the spatial index: " + reason);
    }
}

// What the part keeps beside its layer (see TilePartRecord), by FID.
struct KeptAside {
    std::unordered_map<std::int64_t, double> heights;
    std::unordered_map<std::int64_t, GeometryPtr> geometries;
};

KeptAside keptAside(const Part& part)
{
    KeptAside kept;
    try {
        const Database db = openDatabase(part.path, SQLITE_OPEN_READONLY);
        Statement heights = prepare(db.get(), std::string("SELECT fid, bits FROM ") + HEIGHTS_TABLE);
        while (nextRow(db.get(), heights.get())) {
            const auto bits = static_cast<std::uint64_t>(sqlite3_column_int64(heights.get(), 1));
            double height = 0.0;
            std::memcpy(&height, &bits, sizeof height);
            kept.heights[sqlite3_column_int64(heights.get(), 0)] = height;
        }
        Statement geometries = prepare(db.get(), std::string("SELECT fid, wkb FROM ") + GEOMETRIES_TABLE);
        while (nextRow(db.get(), geometries.get())) {
            OGRGeometry* geometry = nullptr;
            const auto* wkb = static_cast<const unsigned char*>(sqlite3_column_blob(geometries.get(), 1));
            if (OGRGeometryFactory::createFromWkb(wkb, nullptr, &geometry, sqlite3_column_bytes(geometries.get(), 1),
                                                  wkbVariantIso) != OGRERR_NONE) {
                delete geometry;
                throw SqliteError("a geometry kept beside its layer is damaged");
            }
            kept.geometries[sqlite3_column_int64(geometries.get(), 0)].reset(geometry);
        }
    } catch (const SqliteError& e) {
        throw std::runtime_error("ERROR: unable to read the part " + part.path + ": " + e.what());
    }
    return kept;
}

// Any other output: the parts' features read through OGR and written as the whole run writes.
void mergeThroughOgr(VectorOutputClass& output, const std::vector<Part>& parts)
{
    std::vector<KeptAside> kept;
    for (const Part& part : parts) {
        kept.push_back(keptAside(part));
    }
    for (const bool threeD : {true, false}) {
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const Part& part = parts[k];
            const KeptAside& aside = kept[k];
            GDALDatasetUniquePtr ds(GDALDataset::Open(part.path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
            OGRLayer* layer = ds ? ds->GetLayerByName(part.table.name.c_str()) : nullptr;  // owned by ds
            if (layer == nullptr) {
                throw std::runtime_error("ERROR: unable to read the part " + part.path);
            }
            const std::string which =
                part.table.fidColumn + (threeD ? " <= " : " > ") + std::to_string(part.record.buildings3D);
            if (layer->SetAttributeFilter(which.c_str()) != OGRERR_NONE) {
                throw std::runtime_error("ERROR: unable to read the part " + part.path);
            }
            for (FeaturePtr feature = GdalHelpers::nextFeature(*layer, part.path); feature;
                 feature = GdalHelpers::nextFeature(*layer, part.path)) {
                const auto height = aside.heights.find(feature->GetFID());
                const auto geometry = aside.geometries.find(feature->GetFID());
                output.writeBuilding(
                    geometry != aside.geometries.end() ? geometry->second.get() : feature->GetGeometryRef(),
                    height != aside.heights.end() ? height->second : feature->GetFieldAsDouble(0));
            }
        }
    }
}

// Removes every path in `paths` (files or folders) on up to eight threads; what cannot be
// removed stays.
void removeAll(const std::vector<std::string>& paths)
{
    WorkerPoolClass pool(WorkerPoolClass::availableCores(8) - 1);
    pool.run(static_cast<int>(paths.size()), [&](int k) {
        std::error_code ec;
        fs::remove_all(paths[static_cast<std::size_t>(k)], ec);
    });
}

// The removal of the share folder (and what its making left, and the lock around its making)
// on a thread of its own; done at the latest when this ends, on the calling thread where no
// thread could be started.
class SharesRemoval {
public:
    SharesRemoval(std::string folder, std::string lock)
        : folder(std::move(folder)), lock(std::move(lock)), job([this] { remove(); })
    {
    }
    ~SharesRemoval() { finish(); }
    SharesRemoval(const SharesRemoval&) = delete;
    SharesRemoval& operator=(const SharesRemoval&) = delete;

    void finish() { job.wait(); }

private:
    void remove()
    {
        // Out of the tiles' way at once, whole: a merge killed while it removes the shares then
        // leaves no folder that a later tile would take for complete.
        const std::string gone = folder + ".work-removed-" + std::to_string(::getpid());
        std::error_code ec;
        fs::remove_all(gone, ec);
        fs::rename(folder, gone, ec);
        std::vector<std::string> entries;
        for (fs::directory_iterator it(ec ? folder : gone, ec), end; !ec && it != end; it.increment(ec)) {
            entries.push_back(it->path().string());
        }
        removeAll(entries);
        fs::remove_all(gone, ec);
        removeTileShares(folder);
        fs::remove(lock, ec);
    }

    std::string folder;
    std::string lock;
    BackgroundJob job;  // after the folder, which it uses
};

}  // namespace

void removeAbandonedPrivateFiles(const std::string& path, const std::string& ext)
{
    const PathParts parts = splitPath(path);
    if (parts.name.empty() || parts.name.size() > kKeptNameLength) {
        return;
    }
    // A private name is "." NAME "." + six characters + ".tmp" + the extension.
    const std::string head = "." + parts.name + ".";
    const std::size_t outerLength = head.size() + 6 + 4 + ext.size();
    std::vector<std::string> outers;
    std::error_code ec;
    for (fs::directory_iterator it(parts.folder.empty() ? fs::path(".") : fs::path(parts.folder), ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > outerLength + 1 && name.compare(0, head.size() + 1, "." + head) == 0 &&
            name.compare(1 + head.size() + 6, 4 + ext.size(), ".tmp" + ext) == 0) {
            outers.push_back(parts.folder + name.substr(1, outerLength));
        }
    }
    std::sort(outers.begin(), outers.end());
    outers.erase(std::unique(outers.begin(), outers.end()), outers.end());
    for (const std::string& outer : outers) {
        PrivateOutput::removeAbandoned(outer);
    }
    PrivateOutput::removeAbandoned(path);
}

bool writeTilePartRecord(const std::string& path, const TilePartRecord& record, std::string& reason)
{
    try {
        Database db = openDatabase(path, SQLITE_OPEN_READWRITE);
        execute(db.get(), std::string("CREATE TABLE ") + RECORD_TABLE +
                              " (key TEXT NOT NULL, buildings_3d INTEGER NOT NULL, features INTEGER NOT NULL, "
                              "used INTEGER NOT NULL, discarded INTEGER NOT NULL)");
        Statement insert = prepare(db.get(), std::string("INSERT INTO ") + RECORD_TABLE + " VALUES (?, ?, ?, ?, ?)");
        check(db.get(), sqlite3_bind_text(insert.get(), 1, record.key.c_str(), -1, SQLITE_TRANSIENT));
        check(db.get(), sqlite3_bind_int64(insert.get(), 2, record.buildings3D));
        check(db.get(), sqlite3_bind_int64(insert.get(), 3, record.features));
        check(db.get(), sqlite3_bind_int64(insert.get(), 4, record.used));
        check(db.get(), sqlite3_bind_int64(insert.get(), 5, record.discarded));
        check(db.get(), sqlite3_step(insert.get()), SQLITE_DONE);
        insert.reset();
        execute(db.get(),
                std::string("CREATE TABLE ") + HEIGHTS_TABLE + " (fid INTEGER PRIMARY KEY, bits INTEGER NOT NULL)");
        Statement height = prepare(db.get(), std::string("INSERT INTO ") + HEIGHTS_TABLE + " VALUES (?, ?)");
        for (const auto& [fid, bits] : record.heightBits) {
            check(db.get(), sqlite3_bind_int64(height.get(), 1, fid));
            check(db.get(), sqlite3_bind_int64(height.get(), 2, static_cast<sqlite3_int64>(bits)));
            check(db.get(), sqlite3_step(height.get()), SQLITE_DONE);
            check(db.get(), sqlite3_reset(height.get()));
        }
        height.reset();
        execute(db.get(),
                std::string("CREATE TABLE ") + GEOMETRIES_TABLE + " (fid INTEGER PRIMARY KEY, wkb BLOB NOT NULL)");
        Statement geometry = prepare(db.get(), std::string("INSERT INTO ") + GEOMETRIES_TABLE + " VALUES (?, ?)");
        for (const auto& [fid, wkb] : record.geometries) {
            check(db.get(), sqlite3_bind_int64(geometry.get(), 1, fid));
            check(db.get(),
                  sqlite3_bind_blob(geometry.get(), 2, wkb.data(), static_cast<int>(wkb.size()), SQLITE_TRANSIENT));
            check(db.get(), sqlite3_step(geometry.get()), SQLITE_DONE);
            check(db.get(), sqlite3_reset(geometry.get()));
        }
        geometry.reset();
        closeDatabase(db);
    } catch (const SqliteError& e) {
        reason = e.what();
        return false;
    }
    return true;
}

std::string mergedLayerName(const ParameterTemplateClass& params)
{
    if (!params.OUTPUT_LAYER.empty() || outputFormatFor(params.OUTPUT_FILE) == OutputFormat::Shapefile) {
        return params.OUTPUT_LAYER;
    }
    return fs::path(params.OUTPUT_FILE).stem().string();
}

void mergeCombineTiles(const ParameterTemplateClass& params, const Tiling& tiling, int tilesChannel)
{
    std::cout << "MERGE OF " << tiling.count() << " TILES (" << tiling.text() << ")" << std::endl;
    const std::string key = tileRunKey(params, tiling);
    PartSource source(params.OUTPUT_FILE, tiling, key, tilesChannel);
    refuseOutputOverInput(params.OUTPUT_FILE, {params.SRC_FILE_3D, params.SRC_FILE_2D});
    // Once every part is whole no tile needs the shares again: they go while the parts are
    // copied (before the system writes out what of them it still holds), the parts only once
    // the output is in place, so that a merge that fails can be run again.
    const std::string shares = tileShareFolder(params.OUTPUT_FILE, tiling);
    std::optional<SharesRemoval> sharesRemoval;
    const auto allPartsWhole = [&] {
        if (!sharesRemoval) {
            sharesRemoval.emplace(shares, tileLockPath(params.OUTPUT_FILE, tiling));
        }
    };
    if (tilesChannel < 0) {
        allPartsWhole();
    }

    GDALAllRegister();
    SrsPtr srs;
    {
        const Part& part = source.get(0);
        GDALDatasetUniquePtr first(GDALDataset::Open(part.path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
        OGRLayer* layer = first ? first->GetLayer(0) : nullptr;  // owned by the data source
        if (layer == nullptr) {
            throw std::runtime_error("ERROR: unable to read the part " + part.path);
        }
        // Ids 0 and -1 are the GeoPackage's undefined systems, its way of having none.
        const OGRSpatialReference* partSrs = part.table.srsId > 0 ? layer->GetSpatialRef() : nullptr;
        if (partSrs != nullptr) {
            srs.reset(partSrs->Clone());
            srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        }
    }

    // The private name must not name the layer: without OUTPUT_LAYER it is OUTPUT_FILE's stem.
    const OutputFormat format = outputFormatFor(params.OUTPUT_FILE);
    const std::string layerName = mergedLayerName(params);
    if (format == OutputFormat::GeoPackage && packedGeoPackageIndexSupported()) {
        // The empty layer as the height output makes it, then filled by SQLite under a private
        // name of the merge's own, put at OUTPUT_FILE once whole.
        const std::string ext = fs::path(params.OUTPUT_FILE).extension().string();
        PrivateOutput merged;
        if (!merged.reserve(params.OUTPUT_FILE, ext, false, {params.SRC_FILE_3D, params.SRC_FILE_2D})) {
            throw std::runtime_error("ERROR: unable to write OUTPUT_FILE " + params.OUTPUT_FILE +
                                     ": cannot create a file beside it: " + std::strerror(errno));
        }
        {
            VectorOutputClass output(merged.writePath(), layerName, params.OUTPUT_HEIGHT_FIELD_NAME, srs.get(), false);
            output.close();
        }
        try {
            mergeGeoPackage(merged.writePath(), source, allPartsWhole);
        } catch (const SqliteError& e) {
            throw std::runtime_error("ERROR: unable to merge the parts into OUTPUT_FILE " + params.OUTPUT_FILE + ": " +
                                     e.what());
        }
        merged.publish({ext + "-journal", ext + "-wal", ext + "-shm"});
    } else {
        const std::vector<Part>& parts = source.all();
        allPartsWhole();
        // The height output publishes itself once closed and read back whole.
        VectorOutputClass output(params.OUTPUT_FILE, layerName, params.OUTPUT_HEIGHT_FIELD_NAME, srs.get());
        mergeThroughOgr(output, parts);
        output.close();
    }

    std::int64_t used = 0;
    std::int64_t discarded = 0;
    std::vector<std::string> leftovers;
    for (const Part& part : source.all()) {
        used += part.record.used;
        discarded += part.record.discarded;
        leftovers.push_back(part.path);
    }
    // The parts, gigabytes each, freed on a few threads at once; then what killed tiles and
    // merges left under private names.
    removeAll(leftovers);
    for (int tile = 0; tile < tiling.count(); ++tile) {
        removeAbandonedPrivateFiles(tilePartPath(params.OUTPUT_FILE, tiling, tile), ".gpkg");
    }
    removeAbandonedPrivateFiles(params.OUTPUT_FILE, fs::path(params.OUTPUT_FILE).extension().string());
    allPartsWhole();
    sharesRemoval->finish();

    std::cout << "NUM 2D POLYGONS USED: " << used << std::endl;
    std::cout << "NUM 2D POLYGONS DISCARDED: " << discarded << std::endl;
}
