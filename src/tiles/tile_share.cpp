// The tile shares: the split of both sources, range by range among the tiles that come, and
// the reader of one tile's share.
#include "tiles/tile_share.h"

#include "output/overwrite_refusal.h"
#include "output/private_output.h"
#include "output/vector_output.h"
#include "support/GdalHelpers.h"
#include "support/descriptors.h"
#include "support/file_lock.h"
#include "vector/GdalDataModel.h"
#include "vector/combine_buildings.h"
#include "vector/layer_ranges.h"
#include "vector/overlap_index.h"

#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>
// From Boost 1.83 on, the R-tree header no longer brings the cartesian strategies that its
// intersects query needs; older Boost has no such header.
#if __has_include(<boost/geometry/strategies/relate/cartesian.hpp>)
#include <boost/geometry/strategies/relate/cartesian.hpp>
#endif

#include <cpl_conv.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

using GdalHelpers::FeaturePtr;
using Point = bg::model::point<double, 2, bg::cs::cartesian>;
using Box = bg::model::box<Point>;

constexpr unsigned char BUILDING = 1;
constexpr unsigned char CANDIDATE = 2;
const char* const HEADER_MAGIC = "bldprep tile shares 2";
const char* const RANGE_MAGIC = "bldprep tile share range 1";

// The folder of one range's pieces: one file a tile.
std::string rangeName(bool threeD, int range)
{
    return std::string(threeD ? "3d." : "2d.") + std::to_string(range);
}

std::string sourceStamp(const std::string& path)
{
    struct stat st;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    std::ostringstream text;
    text << (ec ? path : absolute.lexically_normal().string()) << "\n";
    if (::stat(path.c_str(), &st) == 0) {
        text << st.st_size << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << "\n";
    } else {
        text << "missing\n";
    }
    return text.str();
}

void appendRaw(std::string& to, const void* bytes, size_t size)
{
    to.append(static_cast<const char*>(bytes), size);
}

void appendRecord(std::string& to, const unsigned char* flags, double height, const std::string& wkb)
{
    if (flags != nullptr) {
        appendRaw(to, flags, 1);
    }
    appendRaw(to, &height, sizeof height);
    const auto size = static_cast<std::uint32_t>(wkb.size());
    appendRaw(to, &size, sizeof size);
    to += wkb;
}

// The geometry's ISO WKB appended to `to`.
void appendIsoWkb(std::string& to, const OGRGeometry& geometry)
{
    const size_t at = to.size();
    to.resize(at + static_cast<size_t>(geometry.WkbSize()));
    if (geometry.exportToWkb(wkbNDR, reinterpret_cast<unsigned char*>(&to[at]), wkbVariantIso) != OGRERR_NONE) {
        to.resize(at);
        throw std::runtime_error("ERROR: a building's geometry cannot be written into a tile share");
    }
}

std::string isoWkb(const OGRGeometry& geometry)
{
    std::string wkb;
    appendIsoWkb(wkb, geometry);
    return wkb;
}

// The same record, the geometry exported straight into `to` (a building goes to one tile only).
void appendRecord(std::string& to, const unsigned char* flags, double height, const OGRGeometry& geometry)
{
    if (flags != nullptr) {
        appendRaw(to, flags, 1);
    }
    appendRaw(to, &height, sizeof height);
    const auto size = static_cast<std::uint32_t>(geometry.WkbSize());
    appendRaw(to, &size, sizeof size);
    appendIsoWkb(to, geometry);
}

// One range's pieces of all tiles' shares being written: each tile's bytes gathered in memory
// and appended to its file when enough have come, so that thousands of tiles need no open
// file each.
class ShareWriter {
public:
    ShareWriter(std::string folder, int tiles)
        : folder(std::move(folder)),
          pending(static_cast<size_t>(tiles)),
          flushAt(std::clamp<size_t>((size_t{64} << 20) / static_cast<size_t>(tiles), 16 << 10, 1 << 20))
    {
    }

    std::string& buffer(int tile) { return pending[static_cast<size_t>(tile)]; }

    void written(int tile)
    {
        if (buffer(tile).size() >= flushAt) {
            flush(tile);
        }
    }

    // Every file, the empty ones too, so that a tile finds each piece of its share.
    void flushAll()
    {
        for (int tile = 0; tile < static_cast<int>(pending.size()); ++tile) {
            flush(tile);
        }
    }

private:
    void flush(int tile)
    {
        std::string& bytes = buffer(tile);
        const std::string path = folder + "/" + std::to_string(tile);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0) {
            throw std::runtime_error("ERROR: unable to write the tile share " + path + ": " + std::strerror(errno));
        }
        if (!writeAllTo(fd, bytes)) {
            const int err = errno;
            ::close(fd);  // result deliberately not checked: the write has failed already
            throw std::runtime_error("ERROR: unable to write the tile share " + path + ": " + std::strerror(err));
        }
        if (::close(fd) != 0) {
            throw std::runtime_error("ERROR: unable to write the tile share " + path + ": " + std::strerror(errno));
        }
        bytes.clear();
    }

    std::string folder;
    std::vector<std::string> pending;
    size_t flushAt;
};

// An exclusive lock on a file, held for as long as this lives; released by the system when
// the process ends in any way, so a range whose tile was killed is taken up by another.
class FileLock {
public:
    // Waits for the lock when `wait`; otherwise gives up at once when another holds it.
    static std::optional<FileLock> take(const std::string& path, bool wait)
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            throw std::runtime_error("ERROR: unable to open the tile lock " + path + ": " + std::strerror(errno));
        }
        if (!lockExclusive(fd, wait)) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) {
                return std::nullopt;
            }
            throw std::runtime_error("ERROR: unable to lock " + path + ": " + std::strerror(err));
        }
        return FileLock(fd);
    }
    FileLock(FileLock&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    ~FileLock()
    {
        if (fd >= 0) {
            ::close(fd);  // releases the lock
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock& operator=(FileLock&& other) noexcept
    {
        if (this != &other) {
            if (fd >= 0) {
                ::close(fd);
            }
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }

private:
    explicit FileLock(int fd) : fd(fd) {}
    int fd;
};

// Writes `bytes` to `path` whole, as a private file put in place once written.
void writeWhole(const std::string& path, const std::string& bytes, const std::string& what)
{
    PrivateLog file;
    std::string error;
    if (!file.create(path, error) || !file.write(bytes, error) || !file.publish(error)) {
        throw std::runtime_error("ERROR: unable to write " + what + " " + path + ": " + error);
    }
}

// What a range of the 2D source found: whether the layer ended in it, and for each tile
// whether it has buildings there, whether one of them has an envelope holding NaN, and the
// envelope of the others.
struct RangeReach {
    bool endedLayer = false;
    std::vector<char> hasBuildings;
    std::vector<char> reachesAll;
    std::vector<OGREnvelope> reach;

    explicit RangeReach(int tiles)
        : hasBuildings(static_cast<size_t>(tiles), 0),
          reachesAll(static_cast<size_t>(tiles), 0),
          reach(static_cast<size_t>(tiles))
    {
    }
};

// A range's record, written once its pieces are complete: the run's key, whether the layer
// ended in the range, and for a 2D range its reach, in native byte order as the pieces are.
std::string rangeRecord(const std::string& key, const RangeReach& found, bool threeD)
{
    std::string bytes = std::string(RANGE_MAGIC) + "\n" + std::to_string(key.size()) + "\n" + key;
    bytes += found.endedLayer ? '1' : '0';
    if (!threeD) {
        for (size_t t = 0; t < found.reach.size(); ++t) {
            bytes += found.hasBuildings[t] != 0 ? '1' : '0';
            bytes += found.reachesAll[t] != 0 ? '1' : '0';
            const OGREnvelope& e = found.reach[t];
            const double values[4] = {e.MinX, e.MaxX, e.MinY, e.MaxY};
            appendRaw(bytes, values, sizeof values);
        }
    }
    return bytes;
}

// The record of a range at `path`: false when there is none, or one of another run.
bool readRangeRecord(const std::string& path, const std::string& key, bool threeD, RangeReach& found)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string head = std::string(RANGE_MAGIC) + "\n" + std::to_string(key.size()) + "\n" + key;
    const size_t tiles = found.reach.size();
    const size_t perTile = 2 + 4 * sizeof(double);
    if (!in.eof() && in.fail()) {
        return false;
    }
    if (bytes.size() != head.size() + 1 + (threeD ? 0 : tiles * perTile) || bytes.compare(0, head.size(), head) != 0) {
        return false;
    }
    size_t at = head.size();
    found.endedLayer = bytes[at++] == '1';
    if (!threeD) {
        for (size_t t = 0; t < tiles; ++t, at += perTile) {
            found.hasBuildings[t] = bytes[at] == '1' ? 1 : 0;
            found.reachesAll[t] = bytes[at + 1] == '1' ? 1 : 0;
            double values[4];
            std::memcpy(values, &bytes[at + 2], sizeof values);
            OGREnvelope& e = found.reach[t];
            e.MinX = values[0];
            e.MaxX = values[1];
            e.MinY = values[2];
            e.MaxY = values[3];
        }
    }
    return true;
}

// 64-bit FNV-1a: the name of a run's work folder, the same in every process.
std::string keyHash(const std::string& key)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : key) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

void writeField(std::ostream& out, const std::string& value)
{
    out << value.size() << "\n" << value << "\n";
}

bool readField(std::istream& in, std::string& value)
{
    size_t size = 0;
    if (!(in >> size) || in.get() != '\n' || size > (size_t{1} << 24)) {
        return false;
    }
    value.assign(size, '\0');
    return static_cast<bool>(in.read(&value[0], static_cast<std::streamsize>(size))) && in.get() == '\n';
}

std::string envelopeText(const OGREnvelope& e)
{
    char text[160];
    std::snprintf(text, sizeof text, "%.17g %.17g %.17g %.17g", e.MinX, e.MaxX, e.MinY, e.MaxY);
    return text;
}

// Both sources' extent in the 3D source's coordinates; the 2D source's corners and sides
// brought over as the buildings are. Nothing is lost where this falls short: a centre
// outside the grid belongs to the nearest cell.
OGREnvelope gridExtent(OGRLayer* layer3D, OGRLayer* layer2D, OGRCoordinateTransformation* to3D)
{
    OGREnvelope extent;
    OGREnvelope e3;
    if (layer3D->GetExtent(&e3, TRUE) == OGRERR_NONE) {
        extent.Merge(e3);
    }
    OGREnvelope e2;
    if (layer2D->GetExtent(&e2, TRUE) == OGRERR_NONE) {
        if (to3D == nullptr) {
            extent.Merge(e2);
        } else {
            double minX = 0, minY = 0, maxX = 0, maxY = 0;
            if (to3D->TransformBounds(e2.MinX, e2.MinY, e2.MaxX, e2.MaxY, &minX, &minY, &maxX, &maxY, 21)) {
                OGREnvelope t;
                t.MinX = minX;
                t.MinY = minY;
                t.MaxX = maxX;
                t.MaxY = maxY;
                extent.Merge(t);
            }
        }
    }
    return extent;
}

}  // namespace

std::string tileRunKey(const ParameterTemplateClass& params, const Tiling& tiling)
{
    std::ostringstream key;
    key << "tiles " << tiling.text() << "\n"
        << sourceStamp(params.SRC_FILE_3D) << params.HEIGHT_FIELD_NAME_3D << "\n"
        << sourceStamp(params.SRC_FILE_2D) << params.HEIGHT_FIELD_NAME_2D << "\n"
        << params.OUTPUT_LAYER << "\n"
        << params.OUTPUT_HEIGHT_FIELD_NAME << "\n";
    return key.str();
}

namespace {

// What every tile derives alike from the sources before the split, and the split's work
// folder, which the tiles that come share until it is complete.
class Split {
public:
    Split(const ParameterTemplateClass& params, const Tiling& tiling, std::string key, std::string folder)
        : params(params), tiling(tiling), key(std::move(key)), folder(std::move(folder)), tiles(tiling.count())
    {
        const auto model3D = std::make_unique<GdalDataModel>(params.SRC_FILE_3D, params.HEIGHT_FIELD_NAME_3D);
        const auto model2D = std::make_unique<GdalDataModel>(params.SRC_FILE_2D, params.HEIGHT_FIELD_NAME_2D);
        refuseOutputOverInput(params.OUTPUT_FILE, {params.SRC_FILE_3D, params.SRC_FILE_2D});
        to3D = transformInto3D(*model2D, params.SRC_FILE_2D, *model3D, params.SRC_FILE_3D);
        const OGRSpatialReference* outputSrs =
            model3D->layerSrsGisOrder ? model3D->layerSrsGisOrder.get() : model2D->layerSrsGisOrder.get();
        if (outputSrs != nullptr) {
            char* wkt = nullptr;
            const char* const options[] = {"FORMAT=WKT2_2018", nullptr};
            if (outputSrs->exportToWkt(&wkt, options) == OGRERR_NONE && wkt != nullptr) {
                srsWkt = wkt;
            }
            CPLFree(wkt);
            if (srsWkt.empty()) {
                throw std::runtime_error(
                    "ERROR: the coordinate system of the output cannot be written into the tile shares");
            }
        }
        grid.emplace(tiling, gridExtent(model3D->layer, model2D->layer, to3D.get()));
        // Ranges of some thousands of features at the least, many enough for the tiles that
        // come together to end at about the same time (60 divides among 2, 3, 4, 5, 6, 10, 12,
        // 15 or 20 of them); fewer where there are very many tiles, so that the files of the
        // share folder (two a tile and range) stay countable.
        const int wanted = std::clamp(32768 / tiles, 1, 60);
        ranges2D.emplace(*model2D->dataSource, *model2D->layer, wanted);
        ranges3D.emplace(*model3D->dataSource, *model3D->layer, wanted);
        work = tileShareWorkFolder(this->folder, this->key);
    }

    // Takes part in the split until the share folder is complete: first every range no other
    // tile is on, then every range still missing, waiting for the tiles on them (or doing
    // those of a tile that ended without). True when this tile put the folder in place.
    bool run()
    {
        std::error_code ec;
        fs::create_directories(work, ec);
        if (ec) {
            throw std::runtime_error("ERROR: unable to make the tile share folder " + work + ": " + ec.message());
        }
        for (int range = 0; range < ranges2D->count(); ++range) {
            if (!takePart(false, range, false)) {
                return false;
            }
        }
        std::vector<RangeReach> found;
        const int pieces2D = complete(false, found);
        if (pieces2D < 0) {
            return false;
        }
        buildReachIndex(found, pieces2D);
        open.reset();
        for (int range = 0; range < ranges3D->count(); ++range) {
            if (!takePart(true, range, false)) {
                return false;
            }
        }
        const int pieces3D = complete(true, found);
        if (pieces3D < 0) {
            return false;
        }
        return publish(pieces2D, pieces3D);
    }

private:
    using Reach = std::pair<Box, int>;

    bool finished() const
    {
        TileShareHeader header;
        return readTileShareHeader(folder, header) && header.key == key;
    }

    // The source of the ranges this tile does, opened once for all of them (opening a
    // shapefile reads the offsets of all its records); only one source is open at a time.
    GdalDataModel& source(bool threeD)
    {
        if (!open || openThreeD != threeD) {
            open.reset();
            open = std::make_unique<GdalDataModel>(threeD ? params.SRC_FILE_3D : params.SRC_FILE_2D,
                                                   threeD ? params.HEIGHT_FIELD_NAME_3D : params.HEIGHT_FIELD_NAME_2D);
            openThreeD = threeD;
        }
        return *open;
    }

    std::string recordPath(bool threeD, int range) const { return work + "/" + rangeName(threeD, range) + ".done"; }

    // Does the range unless it is done or (without `wait`) another tile is on it. Returns
    // false when the shares were completed meanwhile.
    bool takePart(bool threeD, int range, bool wait)
    {
        const std::string name = rangeName(threeD, range);
        std::optional<FileLock> lock;
        try {
            lock = FileLock::take(work + "/" + name + ".lock", wait);
        } catch (const std::runtime_error&) {
            if (finished()) {
                return false;  // the work folder has just been put in place
            }
            throw;
        }
        if (!lock) {
            return true;
        }
        RangeReach found(tiles);
        if (readRangeRecord(recordPath(threeD, range), key, threeD, found)) {
            return true;
        }
        if (finished()) {
            return false;
        }
        const std::string pieces = work + "/" + name;
        std::error_code ec;
        fs::remove_all(pieces, ec);  // what a tile that ended without its record left
        fs::create_directories(pieces, ec);
        if (ec) {
            throw std::runtime_error("ERROR: unable to make the tile share folder " + pieces + ": " + ec.message());
        }
        if (threeD) {
            found.endedLayer = !write3D(range, pieces);
        } else {
            found.endedLayer = !write2D(range, pieces, found);
        }
        writeWhole(recordPath(threeD, range), rangeRecord(key, found, threeD), "the tile share record");
        return true;
    }

    // Every range's record in order, each range done here where it is missing: how many
    // ranges, from the first, a loop over the whole layer reads (up to the one where the layer
    // ended), or -1 when the shares were completed meanwhile. The first failure in the layer's
    // order is the one thrown.
    int complete(bool threeD, std::vector<RangeReach>& found)
    {
        const int count = (threeD ? ranges3D : ranges2D)->count();
        found.clear();
        for (int range = 0; range < count; ++range) {
            found.emplace_back(tiles);
            if (!readRangeRecord(recordPath(threeD, range), key, threeD, found.back())) {
                if (!takePart(threeD, range, true)) {
                    return -1;
                }
                if (!readRangeRecord(recordPath(threeD, range), key, threeD, found.back())) {
                    if (finished()) {
                        return -1;
                    }
                    throw std::runtime_error("ERROR: the tile share record " + recordPath(threeD, range) +
                                             " cannot be read back");
                }
            }
            if (found.back().endedLayer) {
                return range + 1;
            }
        }
        return count;
    }

    // 2D range: each building to its owner; each tile's reach, the envelope of its buildings,
    // which a 3D feature must meet to discard any of them. False when the layer ended early.
    bool write2D(int range, const std::string& pieces, RangeReach& found)
    {
        GdalDataModel& model = source(false);
        CombineTransformPtr transform(to3D ? to3D->Clone() : nullptr);
        if (to3D && !transform) {
            throw std::runtime_error("ERROR: the coordinate transformation into SRC_FILE_3D cannot be copied");
        }
        ShareWriter shares(pieces, tiles);
        const bool whole = ranges2D->read(range, *model.layer, [&](OGRFeature& feature) {
            const double height = model.heightOf(feature);
            forEach2DBuildingIn3D(feature, transform.get(), params.SRC_FILE_2D, params.SRC_FILE_3D,
                                  [&](const OGRGeometry& building) {
                                      OGREnvelope envelope;
                                      building.getEnvelope(&envelope);
                                      const int owner = grid->ownerOf(envelope);
                                      const auto at = static_cast<size_t>(owner);
                                      found.hasBuildings[at] = 1;
                                      if (envelopeHasNan(envelope)) {
                                          found.reachesAll[at] = 1;
                                      } else {
                                          found.reach[at].Merge(envelope);
                                      }
                                      appendRecord(shares.buffer(owner), nullptr, height, building);
                                      shares.written(owner);
                                  });
        });
        shares.flushAll();
        return whole;
    }

    // The tiles by their reach, and those that every 3D feature may meet, over the 2D ranges read.
    void buildReachIndex(const std::vector<RangeReach>& found, int pieces2D)
    {
        std::vector<Reach> reaches;
        for (int tile = 0; tile < tiles; ++tile) {
            const auto at = static_cast<size_t>(tile);
            bool has = false;
            bool all = false;
            OGREnvelope reach;
            for (int range = 0; range < pieces2D; ++range) {
                const RangeReach& r = found[static_cast<size_t>(range)];
                has = has || r.hasBuildings[at] != 0;
                all = all || r.reachesAll[at] != 0;
                if (r.reach[at].IsInit()) {
                    reach.Merge(r.reach[at]);
                }
            }
            if (!has) {
                continue;
            }
            withBuildings.push_back(tile);
            if (all) {
                everyFeature.push_back(tile);
            } else if (reach.IsInit()) {
                reaches.emplace_back(Box(Point(reach.MinX, reach.MinY), Point(reach.MaxX, reach.MaxY)), tile);
            }
        }
        reachIndex = bgi::rtree<Reach, bgi::quadratic<16>>(reaches.begin(), reaches.end());
    }

    // 3D range: each building to its owner, each feature to the tiles it may reach. False when
    // the layer ended early.
    bool write3D(int range, const std::string& pieces)
    {
        GdalDataModel& model = source(true);
        ShareWriter shares(pieces, tiles);
        std::vector<int> candidateOf;
        std::vector<Reach> found;
        const bool whole = ranges3D->read(range, *model.layer, [&](OGRFeature& feature) {
            const OGRGeometry* geometry = feature.GetGeometryRef();
            OGREnvelope envelope;
            if (geometry != nullptr) {
                geometry->getEnvelope(&envelope);
            }
            candidateOf.clear();
            // Features without geometry, or with an empty one, never pass a spatial filter.
            if (geometry != nullptr && !geometry->IsEmpty()) {
                if (envelopeHasNan(envelope)) {
                    candidateOf = withBuildings;  // no envelope test rules it out
                } else {
                    found.clear();
                    reachIndex.query(
                        bgi::intersects(Box(Point(envelope.MinX, envelope.MinY), Point(envelope.MaxX, envelope.MaxY))),
                        std::back_inserter(found));
                    for (const Reach& r : found) {
                        candidateOf.push_back(r.second);
                    }
                    candidateOf.insert(candidateOf.end(), everyFeature.begin(), everyFeature.end());
                }
            }
            const double height = model.heightOf(feature);
            std::string whole;  // the feature's geometry, for the tiles it may reach
            if (!candidateOf.empty()) {
                whole = isoWkb(*geometry);
            }
            // A plain polygon is one record where it is both its tile's building and candidate.
            int alsoBuildingOf = -1;
            if (geometry != nullptr && geometry->getGeometryType() == wkbPolygon) {
                alsoBuildingOf = grid->ownerOf(envelope);
                const auto it = std::find(candidateOf.begin(), candidateOf.end(), alsoBuildingOf);
                if (it == candidateOf.end()) {
                    alsoBuildingOf = -1;
                } else {
                    candidateOf.erase(it);
                }
            }
            for (const int tile : candidateOf) {
                appendRecord(shares.buffer(tile), &CANDIDATE, 0.0, whole);
                shares.written(tile);
            }
            if (alsoBuildingOf >= 0) {
                static const unsigned char both = BUILDING | CANDIDATE;
                appendRecord(shares.buffer(alsoBuildingOf), &both, height, whole);
                shares.written(alsoBuildingOf);
                return;
            }
            forEachBuilding(geometry, [&](const OGRGeometry& building) {
                OGREnvelope envelope;
                building.getEnvelope(&envelope);
                const int owner = grid->ownerOf(envelope);
                appendRecord(shares.buffer(owner), &BUILDING, height, building);
                shares.written(owner);
            });
        });
        shares.flushAll();
        return whole;
    }

    // The work folder, with its header, put at the share folder's path by the first tile to
    // come here; the ranges past the layer's end go first, they hold nothing to read.
    bool publish(int pieces2D, int pieces3D)
    {
        const FileLock lock = *FileLock::take(tileLockPath(params.OUTPUT_FILE, tiling), true);
        if (finished()) {
            return false;
        }
        std::error_code ec;
        for (int range = pieces2D; range < ranges2D->count(); ++range) {
            fs::remove_all(work + "/" + rangeName(false, range), ec);
        }
        for (int range = pieces3D; range < ranges3D->count(); ++range) {
            fs::remove_all(work + "/" + rangeName(true, range), ec);
        }
        std::ostringstream header;
        writeField(header, HEADER_MAGIC);
        writeField(header, key);
        writeField(header, envelopeText(grid->extent()));
        writeField(header, srsWkt);
        writeField(header, std::to_string(pieces2D) + " " + std::to_string(pieces3D));
        writeWhole(work + "/header", header.str(), "the tile share header");
        fs::remove_all(folder, ec);  // shares of another run, whose key did not match
        fs::rename(work, folder, ec);
        if (ec) {
            throw std::runtime_error("ERROR: unable to publish the tile shares " + folder + ": " + ec.message());
        }
        return true;
    }

    const ParameterTemplateClass& params;
    const Tiling& tiling;
    const std::string key;
    const std::string folder;
    const int tiles;
    std::string work;
    CombineTransformPtr to3D;
    std::string srsWkt;
    std::optional<TileGridClass> grid;
    std::optional<LayerRanges> ranges2D;
    std::optional<LayerRanges> ranges3D;
    std::vector<int> withBuildings;
    std::vector<int> everyFeature;
    bgi::rtree<Reach, bgi::quadratic<16>> reachIndex;
    std::unique_ptr<GdalDataModel> open;
    bool openThreeD = false;
};

}  // namespace

bool makeTileShares(const ParameterTemplateClass& params, const Tiling& tiling, const std::string& key,
                    const std::string& folder)
{
    GDALAllRegister();
    TileShareHeader header;
    if (readTileShareHeader(folder, header) && header.key == key) {
        return false;
    }
    return Split(params, tiling, key, folder).run();
}

std::string tileShareWorkFolder(const std::string& folder, const std::string& key)
{
    return folder + ".work-" + keyHash(key);
}

void removeTileShares(const std::string& folder)
{
    std::error_code ec;
    fs::remove_all(folder, ec);
    const fs::path path(folder);
    const std::string prefix = path.filename().string() + ".work-";
    for (fs::directory_iterator it(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().compare(0, prefix.size(), prefix) == 0) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

bool readTileShareHeader(const std::string& folder, TileShareHeader& header)
{
    std::ifstream in(folder + "/header", std::ios::binary);
    std::string magic;
    std::string extent;
    std::string pieces;
    if (!in || !readField(in, magic) || magic != HEADER_MAGIC || !readField(in, header.key) || !readField(in, extent) ||
        !readField(in, header.outputSrs) || !readField(in, pieces)) {
        return false;
    }
    header.extent = OGREnvelope();
    return std::sscanf(extent.c_str(), "%lf %lf %lf %lf", &header.extent.MinX, &header.extent.MaxX, &header.extent.MinY,
                       &header.extent.MaxY) == 4 &&
           std::sscanf(pieces.c_str(), "%d %d", &header.pieces2D, &header.pieces3D) == 2 && header.pieces2D >= 1 &&
           header.pieces3D >= 1;
}

TileShareReader::TileShareReader(const std::string& folder, const TileShareHeader& header, int tile, bool threeD)
    : folder(folder), tile(tile), threeD(threeD), pieces(threeD ? header.pieces3D : header.pieces2D)
{
    open(0);
}

TileShareReader::~TileShareReader()
{
    if (file != nullptr) {
        std::fclose(file);  // result deliberately not checked: read only
    }
}

void TileShareReader::open(int range)
{
    if (file != nullptr) {
        std::fclose(file);  // result deliberately not checked: read only
        file = nullptr;
    }
    piece = range;
    path = folder + "/" + rangeName(threeD, range) + "/" + std::to_string(tile);
    file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        throw std::runtime_error("ERROR: unable to read the tile share " + path + ": " + std::strerror(errno));
    }
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
}

void TileShareReader::readExactly(void* into, size_t bytes)
{
    if (bytes > 0 && std::fread(into, 1, bytes, file) != bytes) {
        throw std::runtime_error("ERROR: the tile share " + path + " is cut short or unreadable");
    }
}

bool TileShareReader::next(TileShareRecord& record)
{
    int first = std::fgetc(file);
    while (first == EOF) {
        if (std::ferror(file)) {
            throw std::runtime_error("ERROR: the tile share " + path + " is unreadable");
        }
        if (piece + 1 >= pieces) {
            return false;
        }
        open(piece + 1);
        first = std::fgetc(file);
    }
    if (threeD) {
        record.building = (first & BUILDING) != 0;
        record.candidate = (first & CANDIDATE) != 0;
        readExactly(&record.height, sizeof record.height);
    } else {
        record.building = true;
        record.candidate = false;
        std::ungetc(first, file);
        readExactly(&record.height, sizeof record.height);
    }
    std::uint32_t size = 0;
    readExactly(&size, sizeof size);
    record.wkb.resize(size);
    readExactly(record.wkb.empty() ? nullptr : &record.wkb[0], size);
    return true;
}
