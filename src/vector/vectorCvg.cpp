// vectorCvg: the extent of a footprint layer and its coverage picture.
#include "template/data_set.h"

#include "output/overwrite_refusal.h"
#include "output/vector_output.h"
#include "picture/coverage_grid.h"
#include "run/progress.h"
#include "support/GdalHelpers.h"
#include "vector/GdalDataModel.h"
#include "vector/feature_total.h"
#include "vector/ordered_layer_pass.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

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

    // The envelopes are worked out on the cores; the grid is marked, and the other types
    // named, on this thread in the layer's order.
    ProgressLine progress("vectorCvg", "features", progressFeatureTotal(srcLayer));
    struct Item {
        OGRwkbGeometryType type = wkbNone;  // wkbNone: no geometry
        bool marks = false;
        OGREnvelope envelope;
    };
    OrderedLayerPass pass(SRC_FILE_VECTOR, *model->dataSource, *srcLayer, vectorPassThreads());
    std::vector<std::vector<Item>> blocks(static_cast<size_t>(pass.slots()));
    pass.run(
        [&](int, int slot, GdalHelpers::FeaturePtr feature) {
            Item item;
            const OGRGeometry* geometry = feature->GetGeometryRef();  // owned by the feature
            if (geometry != nullptr) {
                item.type = geometry->getGeometryType();
                // An empty polygon has no bounding box and marks nothing.
                if (item.type == wkbPolygon && !geometry->IsEmpty()) {
                    item.marks = true;
                    geometry->getEnvelope(&item.envelope);
                }
            }
            blocks[static_cast<size_t>(slot)].push_back(item);
        },
        [&](int slot) {
            std::vector<Item>& block = blocks[static_cast<size_t>(slot)];
            for (const Item& item : block) {
                progress.step();
                if (item.marks) {
                    grid.markEnvelope(item.envelope);
                } else if (item.type != wkbNone && item.type != wkbPolygon) {
                    std::cout << "Contains features of type: " << OGRGeometryTypeToName(item.type) << std::endl;
                }
            }
            block.clear();
        });
    progress.finish();

    grid.writeImage();
    grid.convertTo(IMAGE_FILE);
}
