// The ranges of a layer: read one after another they give what one loop over the layer gives,
// and the reading of all ranges keeps only what such a loop would read.
#include "vector/layer_ranges.h"

#include "support/GdalHelpers.h"
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <string>
#include <vector>

namespace {

using namespace testsupport;
using GdalHelpers::FeaturePtr;

// The FIDs of one plain loop over the layer.
std::vector<GIntBig> loopFids(const std::string& path)
{
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
    OGRLayer* layer = ds->GetLayer(0);
    std::vector<GIntBig> fids;
    for (FeaturePtr f(layer->GetNextFeature()); f; f.reset(layer->GetNextFeature())) {
        fids.push_back(f->GetFID());
    }
    return fids;
}

// The FIDs of every range, each read through a dataset of its own, one after another.
std::vector<GIntBig> rangeFids(const std::string& path, int wanted, int& ranges)
{
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
    const LayerRanges cut(*ds, *ds->GetLayer(0), wanted);
    ranges = cut.count();
    std::vector<GIntBig> fids;
    for (int r = 0; r < cut.count(); ++r) {
        GDALDatasetUniquePtr own(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
        EXPECT_TRUE(cut.read(r, *own->GetLayer(0), [&](OGRFeature& f) { fids.push_back(f.GetFID()); }));
    }
    return fids;
}

void writeSquares(const std::string& path, const std::string& driver, long long count)
{
    VectorFixture layout;
    layout.driver = driver;
    writeGeneratedVector(path, layout, count, [](long long i, OGRFeature& f) {
        f.SetGeometryDirectly(squarePolygon(static_cast<double>(i % 100), static_cast<double>(i / 100), 0.5));
        f.SetField("HEIGHT", static_cast<double>(i));
    });
}

// Removes every FID in `fids` from the layer at `path`.
void deleteFeatures(const std::string& path, const std::vector<GIntBig>& fids)
{
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
    OGRLayer* layer = ds->GetLayer(0);
    for (const GIntBig fid : fids) {
        ASSERT_EQ(layer->DeleteFeature(fid), OGRERR_NONE) << fid;
    }
}

TEST(LayerRanges, RangesInOrderAreOneLoopOverTheLayer)
{
    TempDir dir;
    struct Case {
        std::string name;
        std::string driver;
        long long count;
        std::vector<GIntBig> deleted;
        int wanted;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"plain.shp", "ESRI Shapefile", 50000, {}, 8, true},
        // Deleted records at a range's start and end, and the last records.
        {"holes.shp", "ESRI Shapefile", 50000, {0, 6249, 6250, 6251, 12500, 49998, 49999}, 8, true},
        {"plain.gpkg", "GPKG", 50000, {}, 8, true},
        // FIDs with gaps, none at the start, more at the end.
        {"holes.gpkg", "GPKG", 50000, {1, 2, 3, 6250, 6251, 25000, 50000}, 7, true},
        {"one.gpkg", "GPKG", 50000, {}, 1, false},
        {"small.shp", "ESRI Shapefile", 5000, {}, 8, false},
        {"plain.geojson", "GeoJSON", 20000, {}, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/" + c.name;
        writeSquares(path, c.driver, c.count);
        deleteFeatures(path, c.deleted);
        int ranges = 0;
        const std::vector<GIntBig> whole = loopFids(path);
        EXPECT_EQ(static_cast<long long>(whole.size()), c.count - static_cast<long long>(c.deleted.size()));
        EXPECT_EQ(rangeFids(path, c.wanted, ranges), whole);
        if (c.cut) {
            EXPECT_EQ(ranges, c.wanted);
        } else {
            EXPECT_EQ(ranges, 1);
        }
    }
}

TEST(LayerRanges, AnEmptyGeoPackageTableIsOneRange)
{
    TempDir dir;
    const std::string path = dir.path() + "/empty.gpkg";
    writeSquares(path, "GPKG", 0);
    int ranges = 0;
    EXPECT_TRUE(rangeFids(path, 8, ranges).empty());
    EXPECT_EQ(ranges, 1);
}

// A range read on its own, through a layer that has read other ranges before.
TEST(LayerRanges, ARangeAloneIsItsFeaturesOnly)
{
    TempDir dir;
    const std::string path = dir.path() + "/a.shp";
    writeSquares(path, "ESRI Shapefile", 20000);
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
    const LayerRanges cut(*ds, *ds->GetLayer(0), 4);
    ASSERT_EQ(cut.count(), 4);
    for (const int range : {2, 1}) {
        SCOPED_TRACE(range);
        std::vector<GIntBig> fids;
        EXPECT_TRUE(cut.read(range, *ds->GetLayer(0), [&](OGRFeature& f) { fids.push_back(f.GetFID()); }));
        ASSERT_EQ(fids.size(), 5000u);
        EXPECT_EQ(fids.front(), 5000 * range);
        EXPECT_EQ(fids.back(), 5000 * range + 4999);
    }
}

}  // namespace
