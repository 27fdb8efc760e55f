// The tile shares: what ties them to one run, what each tile's two shares hold (the buildings
// it owns, in source order, and the 3D features owned elsewhere that can meet its 2D
// buildings), the header, and the refusals of a share that is gone or cut short.
#include <gtest/gtest.h>

#include "template/parameter_template.h"
#include "testlib/test_support.h"
#include "tiles/tile_grid.h"
#include "tiles/tile_share.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using testsupport::squareWkt;
using testsupport::TempDir;
using testsupport::VectorFixture;
using testsupport::writeVector;

namespace {

namespace fs = std::filesystem;

// 3D buildings at the south-west and north-east corners (10, 20) and one (30) whose centre
// is on the border x = 50 of a 2 x 1 grid over [0, 100] x [0, 100]; 2D buildings on either
// side (5, 9 west; 6, 4 east, 4 centred on the border), 9 crossing into the middle 3D one.
ParameterTemplateClass cornerRun(const TempDir& dir)
{
    return testsupport::combineRunOver(
        dir, {{squareWkt(0, 0, 10), 10}, {squareWkt(90, 90, 10), 20}, {squareWkt(45, 60, 10), 30}},
        {{squareWkt(12, 12, 5), 5}, {squareWkt(70, 12, 5), 6}, {squareWkt(38, 62, 9), 9}, {squareWkt(48, 40, 4), 4}},
        "out.gpkg", "combined");
}

struct ShareRecord {
    bool building;
    bool candidate;
    double height;
    bool operator==(const ShareRecord& o) const
    {
        return building == o.building && candidate == o.candidate && height == o.height;
    }
};

std::ostream& operator<<(std::ostream& os, const ShareRecord& r)
{
    return os << (r.building ? "building " : "") << (r.candidate ? "candidate " : "") << r.height;
}

std::vector<ShareRecord> readShare(const std::string& folder, const TileShareHeader& header, int tile, bool threeD)
{
    std::vector<ShareRecord> records;
    TileShareReader reader(folder, header, tile, threeD);
    TileShareRecord record;
    while (reader.next(record)) {
        EXPECT_FALSE(record.wkb.empty());
        records.push_back({record.building, record.candidate, record.height});
    }
    return records;
}

}  // namespace

TEST(TileShares, EachTileHoldsWhatItOwnsAndTheCandidatesThatMeetItsBuildings)
{
    TempDir dir;
    const ParameterTemplateClass params = cornerRun(dir);
    const Tiling tiling{2, 1};
    const std::string key = tileRunKey(params, tiling);
    const std::string folder = tileShareFolder(params.OUTPUT_FILE, tiling);
    EXPECT_TRUE(makeTileShares(params, tiling, key, folder));
    // Complete already: the next tile makes nothing.
    EXPECT_FALSE(makeTileShares(params, tiling, key, folder));
    EXPECT_FALSE(fs::exists(tileShareWorkFolder(folder, key)));

    TileShareHeader header;
    ASSERT_TRUE(readTileShareHeader(folder, header));
    EXPECT_EQ(header.key, key);
    EXPECT_DOUBLE_EQ(header.extent.MinX, 0);
    EXPECT_DOUBLE_EQ(header.extent.MaxX, 100);
    EXPECT_DOUBLE_EQ(header.extent.MinY, 0);
    EXPECT_DOUBLE_EQ(header.extent.MaxY, 100);
    EXPECT_FALSE(header.outputSrs.empty());

    using Records = std::vector<ShareRecord>;
    EXPECT_EQ(readShare(folder, header, 0, false), (Records{{true, false, 5}, {true, false, 9}}));
    EXPECT_EQ(readShare(folder, header, 1, false), (Records{{true, false, 6}, {true, false, 4}}));
    const Records west = readShare(folder, header, 0, true);
    const Records east = readShare(folder, header, 1, true);
    // The middle 3D building, centred on the border, is the east tile's; it reaches the west
    // tile's building 9, so that tile reads it too (after its own), as a candidate only.
    ASSERT_EQ(west.size(), 2u);
    EXPECT_TRUE(west[0].building);
    EXPECT_EQ(west[0].height, 10);
    EXPECT_FALSE(west[1].building);  // a candidate carries no height
    EXPECT_TRUE(west[1].candidate);
    ASSERT_EQ(east.size(), 2u);
    EXPECT_TRUE(east[0].building && east[1].building);
    EXPECT_EQ(east[0].height, 20);
    EXPECT_EQ(east[1].height, 30);

    removeTileShares(folder);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(readTileShareHeader(folder, header));
}

TEST(TileShares, TheRunKeyChangesWithWhatTheSharesDependOn)
{
    TempDir dir;
    const ParameterTemplateClass params = cornerRun(dir);
    const Tiling tiling{2, 1};
    const std::string key = tileRunKey(params, tiling);
    EXPECT_EQ(tileRunKey(params, tiling), key);
    ParameterTemplateClass otherOutput = params;
    otherOutput.OUTPUT_FILE = dir.file("elsewhere.gpkg");
    EXPECT_EQ(tileRunKey(otherOutput, tiling), key);

    struct Row {
        const char* name;
        std::function<void(ParameterTemplateClass&, Tiling&)> change;
    };
    const std::vector<Row> rows = {
        {"another grid",
         [](ParameterTemplateClass&, Tiling& t) {
             t = Tiling{1, 2};
         }},
        {"another 3D height field", [](ParameterTemplateClass& p, Tiling&) { p.HEIGHT_FIELD_NAME_3D = "H3"; }},
        {"another 2D height field", [](ParameterTemplateClass& p, Tiling&) { p.HEIGHT_FIELD_NAME_2D = "H2"; }},
        {"another output layer", [](ParameterTemplateClass& p, Tiling&) { p.OUTPUT_LAYER = "other"; }},
        {"another output field", [](ParameterTemplateClass& p, Tiling&) { p.OUTPUT_HEIGHT_FIELD_NAME = "Z"; }},
        {"another 2D source", [&](ParameterTemplateClass& p, Tiling&) { p.SRC_FILE_2D = dir.file("b3.shp"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ParameterTemplateClass changed = params;
        Tiling changedTiling = tiling;
        row.change(changed, changedTiling);
        EXPECT_NE(tileRunKey(changed, changedTiling), key);
    }

    // The same path, rewritten with other buildings: another run.
    VectorFixture twoD;
    twoD.driver = "GPKG";
    twoD.features = {{squareWkt(12, 12, 5), 5}};
    fs::remove(params.SRC_FILE_2D);
    writeVector(params.SRC_FILE_2D, twoD);
    EXPECT_NE(tileRunKey(params, tiling), key);
}

TEST(TileShares, AShareGoneOrCutShortIsRefusedByName)
{
    TempDir dir;
    const ParameterTemplateClass params = cornerRun(dir);
    const Tiling tiling{2, 1};
    const std::string folder = tileShareFolder(params.OUTPUT_FILE, tiling);
    ASSERT_TRUE(makeTileShares(params, tiling, tileRunKey(params, tiling), folder));
    TileShareHeader header;
    ASSERT_TRUE(readTileShareHeader(folder, header));
    ASSERT_EQ(header.pieces3D, 1);

    const std::string share = folder + "/3d.0/1";
    ASSERT_TRUE(fs::exists(share));
    fs::resize_file(share, fs::file_size(share) - 3);
    try {
        readShare(folder, header, 1, true);
        ADD_FAILURE() << "a share cut short was read";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "ERROR: the tile share " + share + " is cut short or unreadable");
    }
    fs::remove(share);
    try {
        TileShareReader reader(folder, header, 1, true);
        ADD_FAILURE() << "a missing share was opened";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ERROR: unable to read the tile share " + share + ": No such file or directory");
    }

    // A header that is not one: no shares.
    testsupport::writeFile(folder + "/header", "not a header\n");
    EXPECT_FALSE(readTileShareHeader(folder, header));
}
