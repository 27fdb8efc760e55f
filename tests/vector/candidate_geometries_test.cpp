// Tests of the candidate store: what is read back is the geometry put in, bit for bit, in
// blocks appended one after another; a store that cannot be made says so.
#include "vector/candidate_geometries.h"

#include "support/GdalHelpers.h"
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using testsupport::TempDir;

namespace {

using GeometryPtr = CandidateGeometries::GeometryPtr;

std::vector<unsigned char> wkbOf(const OGRGeometry& geometry)
{
    std::vector<unsigned char> wkb(geometry.WkbSize());
    geometry.exportToWkb(wkbNDR, wkb.data(), wkbVariantIso);
    return wkb;
}

}  // namespace

TEST(CandidateGeometries, ReadsBackEachGeometryAsPutIn)
{
    // Every kind a 3D source's indexed feature may be, NaN and the measures included.
    const std::vector<std::string> wkts = {
        "POLYGON ((100 100,100 110,110 110,110 100,100 100))",
        "POLYGON Z ((200 100 5,200 110 5,210 110 5,200 100 5))",
        "MULTIPOLYGON (((300 100,300 104,304 104,300 100)),((306 106,306 110,310 110,306 106)))",
        "POLYGON ((0 0,0 10,10 10,10 0,0 0),(2 2,2 8,8 8,8 2,2 2))",
        "POLYGON ZM ((1 1 1 7,1 2 1 7,2 2 1 7,1 1 1 7))",
        "POLYGON ((9 0,0 1,1 1,9 0))",  // its first x made NaN below
        "LINESTRING (0 0,5 5)",
    };
    std::vector<GeometryPtr> geometries;
    for (const std::string& wkt : wkts) {
        geometries.emplace_back(GdalHelpers::importWkt(wkt));
    }
    OGRLinearRing* ring = geometries[5]->toPolygon()->getExteriorRing();
    ring->setPoint(0, std::nan(""), 0.0);
    ring->setPoint(3, std::nan(""), 0.0);
    TempDir dir;
    CandidateGeometries store(dir.path());
    ASSERT_TRUE(store.usable());
    // Two blocks, the second one empty, then the rest: the numbers run on across them.
    for (const auto& [from, to] : {std::pair<size_t, size_t>{0, 3}, {3, 3}, {3, wkts.size()}}) {
        std::vector<unsigned char> wkb;
        std::vector<std::uint32_t> sizes;
        for (size_t i = from; i < to; ++i) {
            CandidateGeometries::encode(*geometries[i], wkb, sizes);
        }
        store.append(wkb, sizes);
    }
    ASSERT_EQ(store.size(), wkts.size());
    std::vector<unsigned char> scratch;
    for (const std::uint32_t position : {6u, 0u, 3u, 1u, 5u, 2u, 4u}) {
        SCOPED_TRACE(wkts[position]);
        const GeometryPtr back = store.read(position, scratch);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->getGeometryType(), geometries[position]->getGeometryType());
        EXPECT_TRUE(wkbOf(*back) == wkbOf(*geometries[position]));
    }
    // The file has no name: the directory holds nothing.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CandidateGeometries, NoStoreWhereNoFileCanBeMade)
{
    TempDir dir;
    CandidateGeometries store(dir.file("missing"));
    EXPECT_FALSE(store.usable());
    std::vector<unsigned char> wkb;
    std::vector<std::uint32_t> sizes;
    const GeometryPtr square(GdalHelpers::importWkt("POLYGON ((0 0,0 1,1 1,0 0))"));
    CandidateGeometries::encode(*square, wkb, sizes);
    store.append(wkb, sizes);  // kept nowhere, and no failure
    EXPECT_FALSE(store.usable());
    EXPECT_EQ(store.size(), 0u);
}
