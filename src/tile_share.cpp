// The tile shares: the split pass over both sources and the reader of one tile's share.
#include "tile_share.h"

#include "GdalDataModel.h"
#include "GdalHelpers.h"
#include "combine_buildings.h"
#include "global_fn.h"
#include "height_shapefile.h"
#include "overlap_index.h"

#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>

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

// Splits two building sources into one 3D and one 2D file per tile and reads such files back.
// writeTileShares reads the 2D source first, because the envelope of each tile's 2D buildings
// decides which 3D features the second pass copies to that tile. Records gather in ShareWriter's
// buffers and are appended to files in a PrivateFolder, which takes its final name only once the
// header is written. TileShareReader relies on the exact record layout of appendRecord, so the two
// must change together.
constexpr unsigned char BUILDING = 1;
constexpr unsigned char CANDIDATE = 2;
// readTileShareHeader refuses a folder whose header starts with any other text, so a change of the
// record or header layout needs a new value here.
const char* const HEADER_MAGIC = "bldprep tile shares 1";

// Tile 7 has the shares "7.3d" and "7.2d"; writer and reader both take the name from here.
std::string shareName(int tile, bool threeD)
{
    return std::to_string(tile) + (threeD ? ".3d" : ".2d");
}

// Identifies a source by absolute path, size and modification time to the nanosecond, so rewriting
// the file changes the stamp without its contents being read. A path that cannot be examined gives
// "missing" instead of an error.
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

// Copies the bytes as they lie in memory, so numbers in a share have the byte order of the machine
// that wrote it.
void appendRaw(std::string& to, const void* bytes, size_t size)
{
    to.append(static_cast<const char*>(bytes), size);
}

// Record layout: a flag byte (3D shares only), the height as a double, the WKB length in 32 bits,
// then the WKB. With an 8-byte double, a 93-byte polygon takes 1 + 8 + 4 + 93 = 106 bytes in a 3D
// share and 105 in a 2D one.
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

// The string is given its full size first because exportToWkb writes straight into it without
// being told a length. The ISO variant carries Z and M in the type code.
std::string isoWkb(const OGRGeometry& geometry)
{
    std::string wkb(static_cast<size_t>(geometry.WkbSize()), '\0');
    if (geometry.exportToWkb(wkbNDR, reinterpret_cast<unsigned char*>(&wkb[0]), wkbVariantIso) != OGRERR_NONE) {
        throw std::runtime_error("ERROR: a building's geometry cannot be written into a tile share");
    }
    return wkb;
}

// The shares of all tiles being written: each tile's bytes gathered in memory and appended
// to its file when enough have come, so that thousands of tiles need no open file each.
class ShareWriter {
public:
    ShareWriter(std::string folder, int tiles)
        : folder(std::move(folder)),
          pending3D(static_cast<size_t>(tiles)),
          pending2D(static_cast<size_t>(tiles)),
          flushAt(std::clamp<size_t>((size_t{64} << 20) / static_cast<size_t>(tiles), 16 << 10, 1 << 20))
    {
    }

    // The reference is for appending one whole record; call written() with the same tile and kind
    // afterwards, or the buffer grows without limit until flushAll.
    std::string& buffer(int tile, bool threeD) { return (threeD ? pending3D : pending2D)[static_cast<size_t>(tile)]; }

    void written(int tile, bool threeD)
    {
        if (buffer(tile, threeD).size() >= flushAt) {
            flush(tile, threeD);
        }
    }

    // Every file, the empty ones too, so that a tile finds both of its shares.
    void flushAll()
    {
        for (int tile = 0; tile < static_cast<int>(pending3D.size()); ++tile) {
            flush(tile, true);
            flush(tile, false);
        }
    }

private:
    // Appends, so a tile's later flushes follow its earlier ones and records keep the order in
    // which they were added. This needs a folder that starts out empty: bytes already in a file
    // would stay in front of the new ones.
    void flush(int tile, bool threeD)
    {
        std::string& bytes = buffer(tile, threeD);
        const std::string path = folder + "/" + shareName(tile, threeD);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0) {
            throw std::runtime_error("ERROR: unable to write the tile share " + path + ": " + std::strerror(errno));
        }
        if (!writeAllTo(fd, bytes)) {
            // Saved first, because close may overwrite errno before the message is built.
            const int err = errno;
            ::close(fd);  // result deliberately not checked: the write has failed already
            throw std::runtime_error("ERROR: unable to write the tile share " + path + ": " + std::strerror(err));
        }
        // Some file systems report a failed write only at close, so this result decides whether
        // the share is complete.
        if (::close(fd) != 0) {
            throw std::runtime_error("ERROR: unable to write the tile share " + path + ": " + std::strerror(errno));
        }
        // Without this the next flush would append the same records again.
        bytes.clear();
    }

    std::string folder;
    std::vector<std::string> pending3D;
    std::vector<std::string> pending2D;
    // Bytes at which a buffer is written out: 64 MiB divided by the number of tiles, held between
    // 16 KiB and 1 MiB. Up to 64 tiles get 1 MiB, 1000 tiles get 67108 bytes, and 4096 or more get
    // 16 KiB. The number of tiles must not be zero, as it is the divisor.
    size_t flushAt;
};

// The folder being written; removed unless it was published.
class PrivateFolder {
public:
    explicit PrivateFolder(std::string path) : path(std::move(path))
    {
        std::error_code ec;
        // The error is ignored here because a folder that could not be removed makes
        // create_directories return false, which throws below.
        fs::remove_all(this->path, ec);
        if (!fs::create_directories(this->path, ec) || ec) {
            throw std::runtime_error("ERROR: unable to make the tile share folder " + this->path + ": " + ec.message());
        }
    }
    // Runs on every exception after construction too, so a failed split leaves no half-written
    // folder behind as far as removal succeeds. The error_code form keeps the destructor from
    // throwing.
    ~PrivateFolder()
    {
        if (!published) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
    // A copy would remove the same folder a second time, possibly after it is no longer wanted
    // gone.
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // Renaming gives the finished folder its name in one step, so no partly written shares ever
    // appear under it. Between the removal and the rename there is briefly no folder of that name.
    void publishAs(const std::string& folder)
    {
        std::error_code ec;
        fs::remove_all(folder, ec);  // shares of another run, whose key did not match
        fs::rename(path, folder, ec);
        if (ec) {
            throw std::runtime_error("ERROR: unable to publish the tile shares " + folder + ": " + ec.message());
        }
        // Set only after the rename has succeeded; on failure the destructor still removes the
        // private folder.
        published = true;
    }

    const std::string path;

private:
    bool published = false;
};

// The length goes first, so a value may itself hold newlines, as the run key does. "ab" is written
// as 2, newline, ab, newline.
void writeField(std::ostream& out, const std::string& value)
{
    out << value.size() << "\n" << value << "\n";
}

bool readField(std::istream& in, std::string& value)
{
    size_t size = 0;
    // Exactly one newline is taken after the length, since the value may begin with white space of
    // its own. The limit of 16 MiB keeps a damaged length from causing a huge allocation.
    if (!(in >> size) || in.get() != '\n' || size > (size_t{1} << 24)) {
        return false;
    }
    value.assign(size, '\0');
    return static_cast<bool>(in.read(&value[0], static_cast<std::streamsize>(size))) && in.get() == '\n';
}

// The order is MinX, MaxX, MinY, MaxY, which readTileShareHeader repeats. Seventeen significant
// digits bring back the same double, so a grid built from the header's extent starts from
// identical numbers.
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
    // TRUE lets the layer be scanned when its extent is not at hand. A layer that yields no extent
    // is left out of the merge.
    if (layer3D->GetExtent(&e3, TRUE) == OGRERR_NONE) {
        extent.Merge(e3);
    }
    OGREnvelope e2;
    if (layer2D->GetExtent(&e2, TRUE) == OGRERR_NONE) {
        // Without a transformation the 2D coordinates are used as they are.
        if (to3D == nullptr) {
            extent.Merge(e2);
        } else {
            double minX = 0, minY = 0, maxX = 0, maxY = 0;
            // Straight sides can become curved in the other system, so 21 extra points along each
            // side are transformed as well as the corners.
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

// Names what the shares depend on: the tiling, both sources with their height fields, and the
// output layer and field names. OUTPUT_FILE and the clamp limits are not in it, so runs that
// differ only in those get the same key.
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

// Leaves a complete folder under the given name or throws. The 2D pass must finish before the 3D
// pass starts, as every tile's reach has to be final before a 3D feature is tested against it.
void writeTileShares(const ParameterTemplateClass& params, const Tiling& tiling, const std::string& key,
                     const std::string& folder)
{
    GDALAllRegister();
    const auto model3D = std::make_unique<GdalDataModel>(params.SRC_FILE_3D, params.HEIGHT_FIELD_NAME_3D);
    const auto model2D = std::make_unique<GdalDataModel>(params.SRC_FILE_2D, params.HEIGHT_FIELD_NAME_2D);
    refuseOutputOverInput(params.OUTPUT_FILE, {params.SRC_FILE_3D, params.SRC_FILE_2D});
    const CombineTransformPtr to3D = transformInto3D(*model2D, params.SRC_FILE_2D, *model3D, params.SRC_FILE_3D);
    // The 3D source's coordinate system wins, with the 2D one as fallback; null when neither has
    // one.
    const OGRSpatialReference* outputSrs =
        model3D->layerSrsGisOrder ? model3D->layerSrsGisOrder.get() : model2D->layerSrsGisOrder.get();

    OGRLayer* layer3D = model3D->layer;
    OGRLayer* layer2D = model2D->layer;
    const TileGridClass grid(tiling, gridExtent(layer3D, layer2D, to3D.get()));
    const int tiles = tiling.count();

    // The process id keeps two runs from writing into one folder, and the place beside the final
    // folder lets publishAs finish with a plain rename.
    PrivateFolder scratch(folder + ".writing-" + std::to_string(::getpid()));
    ShareWriter shares(scratch.path, tiles);

    // 2D pass: each building to its owner; each tile's reach, the envelope of its buildings,
    // which a 3D feature must meet to discard any of them.
    std::vector<OGREnvelope> reach(static_cast<size_t>(tiles));
    std::vector<bool> hasBuildings(static_cast<size_t>(tiles), false);
    // Kept apart from reach because comparisons with NaN are false, so such an envelope merged
    // into the others would give a box that cannot be relied on.
    std::vector<bool> reachesAll(static_cast<size_t>(tiles), false);  // a building whose envelope holds NaN
    FeaturePtr feature;
    layer2D->ResetReading();
    for (feature.reset(layer2D->GetNextFeature()); feature; feature.reset(layer2D->GetNextFeature())) {
        const double height = model2D->heightOf(*feature);
        forEach2DBuildingIn3D(*feature, to3D.get(), params.SRC_FILE_2D, params.SRC_FILE_3D,
                              [&](const OGRGeometry& building) {
                                  OGREnvelope envelope;
                                  building.getEnvelope(&envelope);
                                  // The envelope is in the 3D source's coordinates, the same as
                                  // the grid's extent. Each building has one owner, even where it
                                  // crosses a tile border.
                                  const int owner = grid.ownerOf(envelope);
                                  const auto at = static_cast<size_t>(owner);
                                  hasBuildings[at] = true;
                                  if (envelopeHasNan(envelope)) {
                                      reachesAll[at] = true;
                                  } else {
                                      reach[at].Merge(envelope);
                                  }
                                  // Null flags leave the flag byte out; the reader knows from its
                                  // threeD argument not to expect one.
                                  appendRecord(shares.buffer(owner, false), nullptr, height, isoWkb(building));
                                  shares.written(owner, false);
                              });
    }

    // The tiles by their reach, and those that every 3D feature may meet.
    using Reach = std::pair<Box, int>;
    std::vector<Reach> reaches;
    std::vector<int> everyFeature;
    std::vector<int> withBuildings;
    for (int tile = 0; tile < tiles; ++tile) {
        const auto at = static_cast<size_t>(tile);
        // A tile without 2D buildings has nothing a 3D feature could discard, so it never receives
        // candidates.
        if (!hasBuildings[at]) {
            continue;
        }
        withBuildings.push_back(tile);
        if (reachesAll[at]) {
            // Such a tile goes into everyFeature and not into reaches, so the two lists share no
            // tile and no feature is added twice to one.
            everyFeature.push_back(tile);
        } else if (reach[at].IsInit()) {
            const OGREnvelope& r = reach[at];
            reaches.emplace_back(Box(Point(r.MinX, r.MinY), Point(r.MaxX, r.MaxY)), tile);
        }
    }
    const bgi::rtree<Reach, bgi::quadratic<16>> reachIndex(reaches.begin(), reaches.end());

    // 3D pass: each building to its owner, each feature to the tiles it may reach.
    std::vector<int> candidateOf;
    std::vector<Reach> found;
    layer3D->ResetReading();
    for (feature.reset(layer3D->GetNextFeature()); feature; feature.reset(layer3D->GetNextFeature())) {
        const OGRGeometry* geometry = feature->GetGeometryRef();
        candidateOf.clear();
        // Features without geometry, or with an empty one, never pass a spatial filter.
        if (geometry != nullptr && !geometry->IsEmpty()) {
            OGREnvelope envelope;
            geometry->getEnvelope(&envelope);
            if (envelopeHasNan(envelope)) {
                candidateOf = withBuildings;  // no envelope test rules it out
            } else {
                found.clear();
                // Boxes that merely touch count as intersecting. A reach spans all of a tile's
                // buildings, so a feature lying in a gap between them is still copied: the test
                // may pick too many tiles, but not too few.
                reachIndex.query(
                    bgi::intersects(Box(Point(envelope.MinX, envelope.MinY), Point(envelope.MaxX, envelope.MaxY))),
                    std::back_inserter(found));
                for (const Reach& r : found) {
                    candidateOf.push_back(r.second);
                }
                candidateOf.insert(candidateOf.end(), everyFeature.begin(), everyFeature.end());
            }
        }
        const double height = model3D->heightOf(*feature);
        std::string whole;  // the feature's geometry, for the tiles it may reach
        // A non-empty list also proves that geometry is not null, since it is filled only under
        // that check.
        if (!candidateOf.empty()) {
            whole = isoWkb(*geometry);
        }
        // A plain polygon is one record where it is both its tile's building and candidate.
        int alsoBuildingOf = -1;
        // Only the plain 2D type matches; a polygon with Z has another type code and goes through
        // forEachBuilding below.
        if (geometry != nullptr && geometry->getGeometryType() == wkbPolygon) {
            OGREnvelope envelope;
            geometry->getEnvelope(&envelope);
            alsoBuildingOf = grid.ownerOf(envelope);
            const auto it = std::find(candidateOf.begin(), candidateOf.end(), alsoBuildingOf);
            if (it == candidateOf.end()) {
                alsoBuildingOf = -1;
            } else {
                // Taken off the list so that this tile gets the single combined record and not a
                // candidate record besides. With candidates 3, 5 and 8 and owner 5, tiles 3 and 8
                // get candidate records and tile 5 gets the combined one.
                candidateOf.erase(it);
            }
        }
        for (const int tile : candidateOf) {
            // The height is 0.0 because only records flagged BUILDING carry the feature's height.
            appendRecord(shares.buffer(tile, true), &CANDIDATE, 0.0, whole);
            shares.written(tile, true);
        }
        if (alsoBuildingOf >= 0) {
            static const unsigned char both = BUILDING | CANDIDATE;
            appendRecord(shares.buffer(alsoBuildingOf, true), &both, height, whole);
            shares.written(alsoBuildingOf, true);
            // Going on to forEachBuilding would write the same polygon a second time as a
            // building.
            continue;
        }
        forEachBuilding(geometry, [&](const OGRGeometry& building) {
            OGREnvelope envelope;
            building.getEnvelope(&envelope);
            const int owner = grid.ownerOf(envelope);
            // A feature of several parts can put buildings into different tiles; each part carries
            // the height of the whole feature.
            appendRecord(shares.buffer(owner, true), &BUILDING, height, isoWkb(building));
            shares.written(owner, true);
        });
    }
    feature.reset();
    // Must come before publishing: buffers below flushAt are still only in memory, and ShareWriter
    // has no destructor that writes them.
    shares.flushAll();

    std::string srsWkt;
    if (outputSrs != nullptr) {
        char* wkt = nullptr;
        const char* const options[] = {"FORMAT=WKT2_2018", nullptr};
        if (outputSrs->exportToWkt(&wkt, options) == OGRERR_NONE && wkt != nullptr) {
            srsWkt = wkt;
        }
        CPLFree(wkt);
        // An empty text in the header means that there is no coordinate system, so a failed export
        // must not be stored as one.
        if (srsWkt.empty()) {
            throw std::runtime_error(
                "ERROR: the coordinate system of the output cannot be written into the tile shares");
        }
    }
    const std::string headerPath = scratch.path + "/header";
    {
        std::ofstream header(headerPath, std::ios::binary | std::ios::trunc);
        writeField(header, HEADER_MAGIC);
        writeField(header, key);
        writeField(header, envelopeText(grid.extent()));
        writeField(header, srsWkt);
        // Closing before the test pushes out the buffered bytes, so a full disk shows up in the
        // stream state while the folder is still private.
        header.close();
        if (!header) {
            throw std::runtime_error("ERROR: unable to write the tile share header " + headerPath);
        }
    }
    scratch.publishAs(folder);
}

// Reads the fields in the order writeTileShares writes them. Returns false for an absent, foreign
// or damaged header instead of throwing; the header argument may then be partly filled. Comparing
// the key is left to the caller.
bool readTileShareHeader(const std::string& folder, TileShareHeader& header)
{
    std::ifstream in(folder + "/header", std::ios::binary);
    std::string magic;
    std::string extent;
    if (!in || !readField(in, magic) || magic != HEADER_MAGIC || !readField(in, header.key) || !readField(in, extent) ||
        !readField(in, header.outputSrs)) {
        return false;
    }
    header.extent = OGREnvelope();
    return std::sscanf(extent.c_str(), "%lf %lf %lf %lf", &header.extent.MinX, &header.extent.MaxX, &header.extent.MinY,
                       &header.extent.MaxY) == 4;
}

TileShareReader::TileShareReader(const std::string& folder, int tile, bool threeD)
    : path(folder + "/" + shareName(tile, threeD)), threeD(threeD)
{
    file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        throw std::runtime_error("ERROR: unable to read the tile share " + path + ": " + std::strerror(errno));
    }
    // Must precede the first read; the 1 MiB buffer keeps the many small reads per record from
    // each reaching the system.
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
}

TileShareReader::~TileShareReader()
{
    std::fclose(file);  // result deliberately not checked: read only
}

// For the inside of a record, where the end of the file is an error. Zero bytes are accepted with
// a null target, which next() uses for an empty WKB.
void TileShareReader::readExactly(void* into, size_t bytes)
{
    if (bytes > 0 && std::fread(into, 1, bytes, file) != bytes) {
        throw std::runtime_error("ERROR: the tile share " + path + " is cut short or unreadable");
    }
}

// Returns false only when the file ends exactly between two records; an end anywhere inside one
// throws. The record is overwritten by each call, so its WKB must be used or copied before the
// next.
bool TileShareReader::next(TileShareRecord& record)
{
    const int first = std::fgetc(file);
    if (first == EOF) {
        if (std::ferror(file)) {
            throw std::runtime_error("ERROR: the tile share " + path + " is unreadable");
        }
        return false;
    }
    if (threeD) {
        record.building = (first & BUILDING) != 0;
        record.candidate = (first & CANDIDATE) != 0;
        readExactly(&record.height, sizeof record.height);
    } else {
        record.building = true;
        record.candidate = false;
        // In a 2D share the byte read to detect the end is already the first byte of the height,
        // so it goes back; one pushed-back byte is what the C library guarantees.
        std::ungetc(first, file);
        readExactly(&record.height, sizeof record.height);
    }
    std::uint32_t size = 0;
    readExactly(&size, sizeof size);
    record.wkb.resize(size);
    readExactly(record.wkb.empty() ? nullptr : &record.wkb[0], size);
    return true;
}
