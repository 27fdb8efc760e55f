// combine3D2D: the buildings of the 3D source, then the 2D buildings that no 3D feature
// touches or overlaps, into one height layer.
#include "template/data_set.h"

#include "output/overwrite_refusal.h"
#include "output/vector_output.h"
#include "run/progress.h"
#include "support/GdalHelpers.h"
#include "vector/GdalDataModel.h"
#include "vector/combine_buildings.h"
#include "vector/overlap_index.h"
#include "vector/vector_input.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using GdalHelpers::FeaturePtr;

}  // namespace

void DataSetClass::combine3D2D()
{
    // Checked before anything is opened or written.
    requireOutputHeightFieldName(OUTPUT_HEIGHT_FIELD_NAME);
    GDALAllRegister();
    const auto model3D = std::make_unique<GdalDataModel>(SRC_FILE_3D, HEIGHT_FIELD_NAME_3D);
    const auto model2D = std::make_unique<GdalDataModel>(SRC_FILE_2D, HEIGHT_FIELD_NAME_2D);
    refuseOutputOverInput(OUTPUT_FILE, {SRC_FILE_3D, SRC_FILE_2D});
    const CombineTransformPtr to3D = transformInto3D(*model2D, SRC_FILE_2D, *model3D, SRC_FILE_3D);
    // The output is in the 3D source's coordinates, which the 2D buildings are brought into.
    const OGRSpatialReference* outputSrs =
        model3D->layerSrsGisOrder ? model3D->layerSrsGisOrder.get() : model2D->layerSrsGisOrder.get();
    VectorOutputClass output(OUTPUT_FILE, OUTPUT_LAYER, OUTPUT_HEIGHT_FIELD_NAME, outputSrs);

    // 3D pass: every building is written; every feature, building or not, may discard 2D ones.
    OGRLayer* layer3D = model3D->layer;
    OverlapIndexClass overlap(*model3D->dataSource, layer3D);
    FeaturePtr feature;
    ProgressLine progress3D("combine3D2D 3D", "features", progressFeatureTotal(layer3D));
    layer3D->ResetReading();
    for (feature.reset(layer3D->GetNextFeature()); feature; feature.reset(layer3D->GetNextFeature())) {
        progress3D.step();
        const OGRGeometry* geometry = feature->GetGeometryRef();
        overlap.add(geometry, feature->GetFID());
        const double height = model3D->heightOf(*feature);
        forEachBuilding(geometry, [&](const OGRGeometry& building) { output.writeBuilding(&building, height); });
    }
    progress3D.finish();
    overlap.build();

    // 2D pass: a 2D building is kept only where no 3D feature meets it.
    int used = 0;
    int discarded = 0;
    OGRLayer* layer2D = model2D->layer;
    ProgressLine progress2D("combine3D2D 2D", "features", progressFeatureTotal(layer2D));
    layer2D->ResetReading();
    for (feature.reset(layer2D->GetNextFeature()); feature; feature.reset(layer2D->GetNextFeature())) {
        progress2D.step();
        const double height = model2D->heightOf(*feature);
        // A building that cannot be transformed stops the run, and the output discards itself
        // as it goes: nothing half-combined is left behind to pass for a result.
        forEach2DBuildingIn3D(*feature, to3D.get(), SRC_FILE_2D, SRC_FILE_3D, [&](const OGRGeometry& building) {
            if (overlap.overlapsAny(building)) {
                ++discarded;
            } else {
                output.writeBuilding(&building, height);
                ++used;
            }
        });
    }
    progress2D.finish();
    feature.reset();
    output.close();

    std::cout << "NUM 2D POLYGONS USED: " << used << std::endl;
    std::cout << "NUM 2D POLYGONS DISCARDED: " << discarded << std::endl;
}
