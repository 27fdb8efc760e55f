// Tests of the overlap index: the same decisions as the 3D layer's own spatial filter, on
// every driver the index serves and on one it leaves to the layer.
#include "vector/overlap_index.h"

#include "support/GdalHelpers.h"
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using testsupport::TempDir;
using testsupport::VectorFeature;
using testsupport::VectorFixture;

namespace {

using FeaturePtr = std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter>;
using GeometryPtr = std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter>;

// Text that does not parse throws, which fails the test.
GeometryPtr geometryFromWkt(const std::string& wkt)
{
    return GeometryPtr(GdalHelpers::importWkt(wkt));
}

// 3D features of every kind that matters: a plain square, a polygon with Z values, a line,
// a multipolygon, an empty polygon (its envelope would sit at the origin) and no geometry.
std::vector<VectorFeature> features3D(bool withLine)
{
    std::vector<VectorFeature> f = {
        {"POLYGON ((100 100,100 110,110 110,110 100,100 100))", 1},
        {"POLYGON Z ((200 100 5,200 110 5,210 110 5,200 100 5))", 2},
        {"MULTIPOLYGON (((300 100,300 104,304 104,300 100)),((306 106,306 110,310 110,306 106)))", 3},
        {"", 4},
        {"POLYGON EMPTY", 5},
    };
    if (withLine) {
        f.push_back({"LINESTRING (400 100,410 110)", 6});
    }
    return f;
}

struct Candidate {
    const char* name;
    const char* wkt;
};

const std::vector<Candidate> candidates = {
    {"inside the square", "POLYGON ((102 102,102 108,108 108,108 102,102 102))"},
    {"touching the square's edge", "POLYGON ((110 100,110 110,120 110,120 100,110 100))"},
    {"touching a corner only", "POLYGON ((110 110,110 120,120 120,120 110,110 110))"},
    {"clear of the square", "POLYGON ((111 100,111 110,120 110,120 100,111 100))"},
    {"over the triangle with Z values", "POLYGON ((204 101,204 103,206 103,206 101,204 101))"},
    {"in the triangle's envelope only", "POLYGON ((201 108,201 109.5,202 109.5,202 108,201 108))"},
    {"between the multipolygon's members", "POLYGON ((301 106,301 109,304 109,304 106,301 106))"},
    {"on a multipolygon member", "POLYGON ((307 108,307 109,309 109,309 108,307 108))"},
    {"around the origin", "POLYGON ((-5 -5,-5 5,5 5,5 -5,-5 -5))"},
    {"crossed by the line", "POLYGON ((403 407,403 409,409 409,409 403,403 407))"},
    {"beside the line", "POLYGON ((400 105,400 110,404 110,400 105))"},
};

// The plain decision: the layer with the building as its spatial filter yields a feature.
bool plainDecision(OGRLayer* layer, const OGRGeometry& building)
{
    layer->SetSpatialFilter(const_cast<OGRGeometry*>(&building));
    layer->ResetReading();
    const bool hit = FeaturePtr(layer->GetNextFeature()) != nullptr;
    layer->SetSpatialFilter(nullptr);
    return hit;
}

void expectSameDecisions(const std::string& path, bool expectIndexed)
{
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(ds);
    OGRLayer* layer = ds->GetLayer(0);
    OverlapIndexClass index(*ds, layer);
    layer->ResetReading();
    for (FeaturePtr f(layer->GetNextFeature()); f; f.reset(layer->GetNextFeature())) {
        index.add(f->GetGeometryRef(), f->GetFID());
    }
    index.build();
    EXPECT_EQ(index.isIndexed(), expectIndexed);
    int hits = 0;
    std::vector<std::uint32_t> scratch;
    for (const Candidate& c : candidates) {
        SCOPED_TRACE(c.name);
        const GeometryPtr building = geometryFromWkt(c.wkt);
        const bool expected = plainDecision(layer, *building);
        EXPECT_EQ(index.overlapsAny(*building, *layer, scratch), expected);
        hits += expected ? 1 : 0;
    }
    // Both outcomes occur, so that the comparison means something.
    EXPECT_GT(hits, 2);
    EXPECT_LT(hits, static_cast<int>(candidates.size()) - 2);
}

}  // namespace

TEST(OverlapIndex, DecidesAsTheLayersOwnFilter)
{
    GDALAllRegister();
    struct Row {
        const char* driver;
        const char* file;
        bool indexed;
    };
    const std::vector<Row> rows = {
        {"GeoJSON", "3d.geojson", true},
        {"GPKG", "3d.gpkg", true},
        {"ESRI Shapefile", "3d.shp", true},
        {"FlatGeobuf", "3d.fgb", false},  // filters by itself: asked through its own filter
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.driver);
        TempDir dir;
        VectorFixture fixture;
        fixture.driver = row.driver;
        const bool shapefile = std::string(row.driver) == "ESRI Shapefile";
        // A shapefile holds one geometry type: polygons (with Z) only.
        fixture.geometryType = shapefile ? static_cast<int>(wkbPolygon25D) : static_cast<int>(wkbUnknown);
        fixture.features = features3D(!shapefile);
        testsupport::dropUnindexedOfFlatGeobuf(fixture);
        const std::string path = dir.file(row.file);
        testsupport::writeVector(path, fixture);
        expectSameDecisions(path, row.indexed);
    }
}

TEST(OverlapIndex, FidsOutOfOrderFallBackToTheFilter)
{
    GDALAllRegister();
    TempDir dir;
    // Explicit ids in descending order: a repeated FID could not fetch its feature again.
    std::string text = "{\"type\": \"FeatureCollection\", \"features\": [";
    int id = 100;
    bool first = true;
    for (const VectorFeature& f : features3D(true)) {
        if (f.wkt.empty() || f.wkt == "POLYGON EMPTY") {
            continue;
        }
        const GeometryPtr g = geometryFromWkt(f.wkt);
        char* json = g->exportToJson();
        text += std::string(first ? "" : ",") + "{\"type\": \"Feature\", \"id\": " + std::to_string(id) +
                ", \"properties\": {}, \"geometry\": " + json + "}";
        CPLFree(json);
        first = false;
        id -= 10;
    }
    text += "]}";
    const std::string path = dir.file("descending.geojson");
    testsupport::writeFile(path, text);
    expectSameDecisions(path, false);
}
