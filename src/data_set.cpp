// DataSetClass: the dispatch on FUNCTION and the five processing functions.
#include "data_set.h"

#include "GdalDataModel.h"
#include "GdalHelpers.h"
#include "coverage_grid.h"
#include "height_shapefile.h"
#include "progress.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

DataSetClass::DataSetClass() = default;

DataSetClass::~DataSetClass() = default;

// ---- progress ----

namespace {

// The number of features a pass over `layer` will read, for the progress line; counted only
// when the line is shown, since some drivers count by reading the whole layer.
long long progressFeatureTotal(OGRLayer* layer)
{
    return ProgressLine::onTerminal() ? static_cast<long long>(layer->GetFeatureCount()) : -1;
}

}  // namespace

void DataSetClass::run()
{
    if (FUNCTION == "combine3D2D") {
        combine3D2D();
    } else if (FUNCTION == "fixRaster") {
        fixRaster();
    } else if (FUNCTION == "fixVector") {
        fixVector();
    } else if (FUNCTION == "vectorCvg") {
        vectorCvg();
    } else if (FUNCTION == "mbRasterCvg") {
        mbRasterCvg();
    } else {
        std::ostringstream errStr;
        errStr << "ERROR: function set to unrecognized value: " << FUNCTION;
        throw std::runtime_error(errStr.str());
    }
}

// ---- combine3D2D ----

void DataSetClass::combine3D2D()
{
    throw std::runtime_error("ERROR: combine3D2D is not available in this build");
}

// ---- fixRaster ----

void DataSetClass::fixRaster()
{
    throw std::runtime_error("ERROR: fixRaster is not available in this build");
}

// ---- fixVector ----

namespace {

// The height of a source building; a source without a height field gives 0, as the
// library does for an invalid index, without its error for every feature.
double repairHeight(const OGRFeature& feature, int heightFieldIndex)
{
    return heightFieldIndex < 0 ? 0.0 : feature.GetFieldAsDouble(heightFieldIndex);
}

// The image files that a coverage grid writes must never replace the source.
void refuseCoverageImagesOverInput(const std::string& ppmPath, const std::string& imageFile, const std::string& source)
{
    refuseOutputOverInput(ppmPath, {source});
    if (!imageFile.empty()) {
        refuseOutputOverInput(imageFile, {source});
    }
}

}  // namespace

void DataSetClass::fixVector()
{
    GDALAllRegister();
    auto model = std::make_unique<GdalDataModel>(SRC_FILE_VECTOR, SRC_HEIGHT_FIELD_NAME);
    OGRLayer* srcLayer = model->layer;  // owned by the model's data source

    const bool drawImage = !IMAGE_FILE.empty();
    const std::string ppmPath = coverageImagePath(TMP_IMAGE_FILE);
    refuseOutputOverInput(OUTPUT_FILE, {SRC_FILE_VECTOR});
    if (drawImage) {
        refuseCoverageImagesOverInput(ppmPath, IMAGE_FILE, SRC_FILE_VECTOR);
    }

    // The extent serves only the extent lines and the grid; a layer without one is refused
    // when a grid is to be drawn, and only noted when the lines alone were asked for.
    std::unique_ptr<CoverageGridClass> grid;
    if (drawImage) {
        const CoverageExtent extent = readLayerExtent(srcLayer);
        if (VERBOSE != 0) {
            printExtentLines(extent, std::cout);
        }
        grid = std::make_unique<CoverageGridClass>(extent, IMAGE_LON_LAT_RES);
        grid->openImage(ppmPath);
    } else if (VERBOSE != 0) {
        CoverageExtent extent;
        if (tryReadLayerExtent(srcLayer, extent)) {
            printExtentLines(extent, std::cout);
        } else {
            std::cout << "WARNING: " << layerExtentFailure(srcLayer) << std::endl;
        }
    }

    // The output keeps the source's coordinate system, with x as easting or longitude.
    std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter> outputSrs;
    if (const OGRSpatialReference* srcSrs = srcLayer->GetSpatialRef()) {  // owned by the layer
        outputSrs.reset(srcSrs->Clone());
        outputSrs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    }
    HeightShapefileClass output(OUTPUT_FILE, OUTPUT_LAYER, OUTPUT_HEIGHT_FIELD_NAME, outputSrs.get());

    int numUnrecognized = 0;
    int numNull = 0;
    int numPolygon = 0;
    ProgressLine progress("fixVector", "features", progressFeatureTotal(srcLayer));
    srcLayer->ResetReading();
    std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter> feature;
    for (feature.reset(srcLayer->GetNextFeature()); feature; feature.reset(srcLayer->GetNextFeature())) {
        progress.step();
        const OGRGeometry* geometry = feature->GetGeometryRef();  // owned by the feature
        if (geometry == nullptr) {
            ++numNull;
            continue;
        }
        const OGRwkbGeometryType type = geometry->getGeometryType();
        if (type == wkbPolygon) {
            output.writeBuilding(geometry, repairHeight(*feature, model->heightFieldIndex));
            ++numPolygon;
        } else if (type == wkbMultiPolygon) {
            const double height = repairHeight(*feature, model->heightFieldIndex);
            const OGRMultiPolygon* members = geometry->toMultiPolygon();
            for (int i = 0; i < members->getNumGeometries(); ++i) {
                output.writeBuilding(members->getGeometryRef(i), height);
                ++numPolygon;
            }
        } else {
            std::cout << "WARNING: Unrecognized Geometry Type: " << OGRGeometryTypeToName(type) << std::endl;
            ++numUnrecognized;
            continue;
        }
        if (grid) {
            grid->markGeometry(*geometry);  // a multipolygon by its whole bounding box
        }
    }
    feature.reset();
    progress.finish();

    std::cout << "NUM_UNRECOGNIZED_GEOMETRY: " << numUnrecognized << std::endl;
    std::cout << "NUM_NULL_GEOMETRY: " << numNull << std::endl;
    std::cout << "NUM_POLYGON: " << numPolygon << std::endl;

    if (grid) {
        grid->writeImage();
        grid->convertTo(IMAGE_FILE);
    }
    output.close();
}

// ---- vectorCvg ----

void DataSetClass::vectorCvg()
{
    GDALAllRegister();
    auto model = std::make_unique<GdalDataModel>(SRC_FILE_VECTOR, std::string());
    OGRLayer* srcLayer = model->layer;  // owned by the model's data source

    const std::string ppmPath = coverageImagePath(TMP_IMAGE_FILE);
    refuseCoverageImagesOverInput(ppmPath, IMAGE_FILE, SRC_FILE_VECTOR);

    const CoverageExtent extent = readLayerExtent(srcLayer);
    printExtentLines(extent, std::cout);
    CoverageGridClass grid(extent, IMAGE_LON_LAT_RES);
    grid.openImage(ppmPath);

    const char* const driverName = "ESRI Shapefile";
    if (GetGDALDriverManager()->GetDriverByName(driverName) == nullptr) {
        std::printf("%s driver not available.\n", driverName);
        std::exit(1);
    }

    ProgressLine progress("vectorCvg", "features", progressFeatureTotal(srcLayer));
    srcLayer->ResetReading();
    std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter> feature;
    for (feature.reset(srcLayer->GetNextFeature()); feature; feature.reset(srcLayer->GetNextFeature())) {
        progress.step();
        const OGRGeometry* geometry = feature->GetGeometryRef();  // owned by the feature
        if (geometry == nullptr) {
            continue;
        }
        const OGRwkbGeometryType type = geometry->getGeometryType();
        if (type == wkbPolygon) {
            grid.markGeometry(*geometry);
        } else {
            std::cout << "Contains features of type: " << OGRGeometryTypeToName(type) << std::endl;
        }
    }
    feature.reset();
    progress.finish();

    grid.writeImage();
    grid.convertTo(IMAGE_FILE);
}

// ---- mbRasterCvg ----

void DataSetClass::mbRasterCvg()
{
    throw std::runtime_error("ERROR: mbRasterCvg is not available in this build");
}
