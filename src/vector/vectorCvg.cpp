// vectorCvg: the extent of a footprint layer and its coverage picture.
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

void DataSetClass::vectorCvg()
{
    GDALAllRegister();
    auto model = std::make_unique<GdalDataModel>(SRC_FILE_VECTOR, std::string());
    OGRLayer* srcLayer = model->layer;  // owned by the model's data source

    const std::string ppmPath = coverageImagePath(TMP_IMAGE_FILE);
    refuseCoverageImagesOverInput(ppmPath, IMAGE_FILE, model->dataSource, SRC_FILE_VECTOR);

    const CoverageExtent extent = readLayerExtent(srcLayer);
    printExtentLines(extent, std::cout);
    CoverageGridClass grid(extent, IMAGE_LON_LAT_RES);
    grid.openImage(ppmPath);

    requireShapefileDriver();  // only its presence is asked for

    ProgressLine progress("vectorCvg", "features", progressFeatureTotal(srcLayer));
    srcLayer->ResetReading();
    GdalHelpers::FeaturePtr feature;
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
