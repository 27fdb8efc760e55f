// Benchmark data: writes the two footprint layers of bench/vector.sh, DIR/b3.shp and DIR/b2.shp
// (shapefiles without spatial index, UTM zone 31N, a real HEIGHT field), N buildings each; with
// a third argument "gpkg", DIR/b3.gpkg and DIR/b2.gpkg instead (GeoPackages, for layers beyond a
// shapefile's 4 GB; without spatial index, which a tiled run does not read and which takes GDAL
// some 20 minutes a layer of 50 000 000).
// 3D: 10 m squares on a 20 m grid. 2D: 8 m squares, every other one shifted 5 m into its 3D
// neighbour (discarded), the others placed in the gap between the cells (kept).
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// One layer of `n` squares; `place` gives the south-west corner and side of building i.
template <typename Place>
bool writeLayer(GDALDriver* driver, const std::string& path, const char* name, long long n, Place place)
{
    GDALDatasetUniquePtr ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    // One transaction per 100 000 features where the format has them (GeoPackage).
    const bool transactions = ds && ds->TestCapability(ODsCTransactions) != 0;
    if (!ds) {
        return false;
    }
    OGRSpatialReference utm;
    utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    utm.importFromEPSG(32631);
    const char* noIndex[] = {"SPATIAL_INDEX=NO", nullptr};
    OGRLayer* layer = ds->CreateLayer(name, &utm, wkbPolygon,
                                      transactions ? const_cast<char**>(noIndex) : nullptr);  // owned by ds
    if (layer == nullptr) {
        return false;
    }
    OGRFieldDefn field("HEIGHT", OFTReal);
    field.SetWidth(12);
    field.SetPrecision(2);
    if (layer->CreateField(&field) != OGRERR_NONE) {
        return false;
    }
    OGRFeature feature(layer->GetLayerDefn());
    for (long long i = 0; i < n; ++i) {
        double x = 0.0, y = 0.0, side = 0.0, height = 0.0;
        place(i, x, y, side, height);
        OGRLinearRing* ring = new OGRLinearRing();  // owned by the polygon
        ring->addPoint(x, y);
        ring->addPoint(x, y + side);
        ring->addPoint(x + side, y + side);
        ring->addPoint(x + side, y);
        ring->addPoint(x, y);
        OGRPolygon* polygon = new OGRPolygon();  // owned by the feature
        polygon->addRingDirectly(ring);
        feature.SetGeometryDirectly(polygon);
        feature.SetField(0, height);
        feature.SetFID(OGRNullFID);
        if (transactions && i % 100000 == 0 && ds->StartTransaction() != OGRERR_NONE) {
            return false;
        }
        if (layer->CreateFeature(&feature) != OGRERR_NONE) {
            return false;
        }
        if (transactions && (i % 100000 == 99999 || i == n - 1) && ds->CommitTransaction() != OGRERR_NONE) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "gpkg")) {
        std::fprintf(stderr, "usage: %s N DIR [gpkg]\n", argv[0]);
        return 2;
    }
    const bool geoPackage = argc == 4;
    const std::string ext = geoPackage ? ".gpkg" : ".shp";
    const long long n = std::atoll(argv[1]);
    const std::string dir = argv[2];
    if (n <= 0) {
        std::fprintf(stderr, "make_footprints: N must be positive\n");
        return 2;
    }
    GDALAllRegister();
    GDALDriver* driver =
        GetGDALDriverManager()->GetDriverByName(geoPackage ? "GPKG" : "ESRI Shapefile");  // owned by the manager
    if (driver == nullptr) {
        std::fprintf(stderr, "make_footprints: no driver for the layers\n");
        return 1;
    }
    long long cols = static_cast<long long>(std::sqrt(static_cast<double>(n)));
    while (cols * cols < n) {
        ++cols;
    }
    const auto corner = [cols](long long i, double& x, double& y) {
        x = 500000.0 + 20.0 * static_cast<double>(i % cols);
        y = 5000000.0 + 20.0 * static_cast<double>(i / cols);
    };
    const bool ok3D =
        writeLayer(driver, dir + "/b3" + ext, "b3", n, [&](long long i, double& x, double& y, double& s, double& h) {
            corner(i, x, y);
            s = 10.0;
            h = 10.0 + static_cast<double>(i % 40);
        });
    const bool ok2D =
        writeLayer(driver, dir + "/b2" + ext, "b2", n, [&](long long i, double& x, double& y, double& s, double& h) {
            corner(i, x, y);
            const double shift = i % 2 == 0 ? 5.0 : 11.0;
            x += shift;
            y += shift;
            s = 8.0;
            h = 3.0 + static_cast<double>(i % 7);
        });
    if (!ok3D || !ok2D) {
        std::fprintf(stderr, "make_footprints: cannot write the layers in %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
