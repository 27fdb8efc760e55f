// fixVector: a footprint layer as plain polygons with a named height field, and its
// coverage picture.
#include "template/data_set.h"

#include "output/overwrite_refusal.h"
#include "output/vector_output.h"
#include "picture/coverage_grid.h"
#include "run/progress.h"
#include "support/GdalHelpers.h"
#include "vector/GdalDataModel.h"
#include "vector/vector_input.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>

#include <iostream>
#include <memory>
#include <string>

void DataSetClass::fixVector()
{
    // Checked before anything is opened or written.
    requireOutputHeightFieldName(OUTPUT_HEIGHT_FIELD_NAME);
    GDALAllRegister();
    auto model = std::make_unique<GdalDataModel>(SRC_FILE_VECTOR, SRC_HEIGHT_FIELD_NAME);
    OGRLayer* srcLayer = model->layer;  // owned by the model's data source

    const bool drawImage = !IMAGE_FILE.empty();
    const std::string ppmPath = coverageImagePath(TMP_IMAGE_FILE);
    refuseOutputOverInput(OUTPUT_FILE, {SRC_FILE_VECTOR});
    if (drawImage) {
        refuseCoverageImagesOverInput(ppmPath, IMAGE_FILE, model->dataSource, SRC_FILE_VECTOR);
        // Nor may they replace the shapefile that this run writes.
        refuseWriteOver("TMP_IMAGE_FILE", ppmPath, "OUTPUT_FILE", OUTPUT_FILE);
        refuseWriteOver("IMAGE_FILE", IMAGE_FILE, "OUTPUT_FILE", OUTPUT_FILE);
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
    VectorOutputClass output(OUTPUT_FILE, OUTPUT_LAYER, OUTPUT_HEIGHT_FIELD_NAME, model->layerSrsGisOrder.get());

    int numUnrecognized = 0;
    int numNull = 0;
    int numPolygon = 0;
    ProgressLine progress("fixVector", "features", progressFeatureTotal(srcLayer));
    srcLayer->ResetReading();
    GdalHelpers::FeaturePtr feature;
    for (feature.reset(srcLayer->GetNextFeature()); feature; feature.reset(srcLayer->GetNextFeature())) {
        progress.step();
        const OGRGeometry* geometry = feature->GetGeometryRef();  // owned by the feature
        if (geometry == nullptr) {
            ++numNull;
            continue;
        }
        const OGRwkbGeometryType type = geometry->getGeometryType();
        if (type == wkbPolygon) {
            // An empty polygon, plain or a member, has no footprint: it is left out and counted
            // nowhere, as an empty multipolygon always was, so that every output format holds
            // what the counters say (a FlatGeobuf cannot hold an empty polygon).
            if (geometry->IsEmpty()) {
                continue;
            }
            output.writeBuilding(geometry, model->heightOf(*feature));
            ++numPolygon;
        } else if (type == wkbMultiPolygon) {
            const double height = model->heightOf(*feature);
            for (const OGRGeometry* member : GdalHelpers::MultiGeometryIterable(*geometry->toMultiPolygon())) {
                if (!member->IsEmpty()) {
                    output.writeBuilding(member, height);
                    ++numPolygon;
                }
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
