// Benchmark data: writes a striped Float32 GeoTIFF of W x H height pixels in EPSG:4326 (bands
// interleaved by band, or by pixel) with nodata (-9999), below-range (-500) and above-range
// (9000) pixels scattered among valid heights.
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct CslDeleter {
    void operator()(char** list) const { CSLDestroy(list); }
};

// A fixed hash of the pixel position, so that every run writes the same raster.
uint32_t mix(uint32_t i, uint32_t j, uint32_t band)
{
    uint32_t h = i * 0x9E3779B1u ^ (j + 0x7F4A7C15u) * 0x85EBCA77u ^ band * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

float pixel(uint32_t i, uint32_t j, uint32_t band)
{
    const uint32_t h = mix(i, j, band) % 1000u;
    if (h < 50) {
        return -9999.0f;  // 5 % nodata
    }
    if (h < 60) {
        return -500.0f;  // 1 % below the lowest accepted height
    }
    if (h < 70) {
        return 9000.0f;  // 1 % above the highest
    }
    return static_cast<float>(mix(j, i, band) % 3000u) / 10.0f;  // 0 to 300 m
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s OUTPUT.tif WIDTH HEIGHT BANDS [BAND|PIXEL]\n", argv[0]);
        return 2;
    }
    const std::string interleave = argc == 6 ? argv[5] : "BAND";
    if (interleave != "BAND" && interleave != "PIXEL") {
        std::fprintf(stderr, "%s: the interleave is BAND or PIXEL\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    const int bands = std::atoi(argv[4]);
    if (width < 1 || height < 1 || bands < 1) {
        std::fprintf(stderr, "%s: WIDTH, HEIGHT and BANDS must be positive\n", argv[0]);
        return 2;
    }
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");  // owned by the driver manager
    if (driver == nullptr) {
        std::fprintf(stderr, "%s: no GTiff driver\n", argv[0]);
        return 1;
    }
    std::unique_ptr<char*, CslDeleter> options(CSLSetNameValue(nullptr, "INTERLEAVE", interleave.c_str()));
    options.reset(CSLSetNameValue(options.release(), "BIGTIFF", "IF_SAFER"));
    GDALDatasetUniquePtr ds(driver->Create(path.c_str(), width, height, bands, GDT_Float32, options.get()));
    if (!ds) {
        std::fprintf(stderr, "%s: cannot create %s\n", argv[0], path.c_str());
        return 1;
    }
    double gt[6] = {10.0, 1e-5, 0.0, 50.0, 0.0, -1e-5};
    ds->SetGeoTransform(gt);
    OGRSpatialReference srs;
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    srs.importFromEPSG(4326);
    ds->SetSpatialRef(&srs);

    const int chunk = 64;
    std::vector<float> rows(static_cast<size_t>(width) * chunk);
    for (int b = 1; b <= bands; ++b) {
        GDALRasterBand* band = ds->GetRasterBand(b);  // owned by the dataset
        band->SetNoDataValue(-9999.0);
        for (int top = 0; top < height; top += chunk) {
            const int n = std::min(chunk, height - top);
            for (int r = 0; r < n; ++r) {
                for (int j = 0; j < width; ++j) {
                    rows[static_cast<size_t>(r) * width + j] = pixel(top + r, j, b);
                }
            }
            if (band->RasterIO(GF_Write, 0, top, width, n, rows.data(), width, n, GDT_Float32, 0, 0, nullptr) !=
                CE_None) {
                std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
                return 1;
            }
        }
    }
    return 0;
}
