// fixVector: a footprint layer as plain polygons with a named height field, and its
// coverage picture.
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

namespace {

// The extent serves only the extent lines and the grid; a layer without one is refused
// when a grid is to be drawn, and only noted when the lines alone were asked for.
std::unique_ptr<CoverageGridClass> openCoverageGrid(OGRLayer* layer, bool drawImage, bool verbose, double res,
                                                    const std::string& ppmPath)
{
    std::unique_ptr<CoverageGridClass> grid;
    if (drawImage) {
        const CoverageExtent extent = readLayerExtent(layer);
        if (verbose) {
            printExtentLines(extent, std::cout);
        }
        grid = std::make_unique<CoverageGridClass>(extent, res);
        grid->openImage(ppmPath);
    } else if (verbose) {
        CoverageExtent extent;
        if (tryReadLayerExtent(layer, extent)) {
            printExtentLines(extent, std::cout);
        } else {
            std::cout << "WARNING: " << layerExtentFailure(layer) << std::endl;
        }
    }
    return grid;
}

struct Item {
    enum Kind { Null, Skipped, Buildings, Unrecognized } kind = Null;
    int buildings = 0;                  // the features of `ready` that it gave
    OGRwkbGeometryType type = wkbNone;  // of an unrecognized geometry
    bool marks = false;                 // its envelope is to be marked
    OGREnvelope envelope;
};

struct Block {
    std::vector<Item> items;
    std::vector<PreparedBuilding> ready;
    bool taken = false;  // its buildings were written; a reader frees them
};

struct Counts {
    int unrecognized = 0;
    int null = 0;
    int polygon = 0;
};

// On a reader: what the feature is, and its polygons made ready for the output.
void prepareFeature(Block& block, const OGRFeature& feature, const GdalDataModel& model,
                    const VectorOutputClass& output, bool marking)
{
    if (block.taken) {
        block.ready.clear();
        block.taken = false;
    }
    Item item;
    const OGRGeometry* geometry = feature.GetGeometryRef();  // owned by the feature
    const OGRwkbGeometryType type = geometry != nullptr ? geometry->getGeometryType() : wkbNone;
    if (geometry == nullptr) {
        item.kind = Item::Null;
    } else if (type == wkbPolygon) {
        // An empty polygon, plain or a member, has no footprint: it is left out and
        // counted nowhere, as an empty multipolygon always was, so that every output
        // format holds what the counters say (a FlatGeobuf cannot hold an empty polygon).
        if (geometry->IsEmpty()) {
            item.kind = Item::Skipped;
        } else {
            item.kind = Item::Buildings;
            block.ready.push_back(output.prepareBuilding(geometry, model.heightOf(feature)));
            item.buildings = 1;
        }
    } else if (type == wkbMultiPolygon) {
        item.kind = Item::Buildings;
        const double height = model.heightOf(feature);
        for (const OGRGeometry* member : GdalHelpers::MultiGeometryIterable(*geometry->toMultiPolygon())) {
            if (!member->IsEmpty()) {
                block.ready.push_back(output.prepareBuilding(member, height));
                ++item.buildings;
            }
        }
    } else {
        item.kind = Item::Unrecognized;
        item.type = type;
    }
    // A multipolygon is marked by its whole bounding box.
    if (marking && item.kind == Item::Buildings && !geometry->IsEmpty()) {
        item.marks = true;
        geometry->getEnvelope(&item.envelope);
    }
    block.items.push_back(item);
}

// In the layer's order: the block's polygons stored, counted, warned of and marked.
void takeBlock(Block& block, ProgressLine& progress, VectorOutputClass& output, CoverageGridClass* grid, Counts& counts)
{
    if (block.taken) {
        return;  // a block without features: nothing new since the last
    }
    size_t next = 0;
    for (const Item& item : block.items) {
        progress.step();
        switch (item.kind) {
            case Item::Null:
                ++counts.null;
                break;
            case Item::Skipped:
                break;
            case Item::Unrecognized:
                std::cout << "WARNING: Unrecognized Geometry Type: " << OGRGeometryTypeToName(item.type) << std::endl;
                ++counts.unrecognized;
                break;
            case Item::Buildings:
                for (int i = 0; i < item.buildings; ++i) {
                    output.writePrepared(block.ready[next++]);
                    ++counts.polygon;
                }
                if (item.marks) {
                    grid->markEnvelope(item.envelope);
                }
                break;
        }
    }
    block.items.clear();
    block.taken = true;
}

// The features are read, split and made ready for the output on the cores; the output's
// thread stores them, counts, warns and marks the grid in the layer's order.
Counts writePolygons(const std::string& src, const GdalDataModel& model, VectorOutputClass& output,
                     CoverageGridClass* grid)
{
    OGRLayer* layer = model.layer;
    Counts counts;
    ProgressLine progress("fixVector", "features", progressFeatureTotal(layer));
    OrderedLayerPass pass(src, *model.dataSource, *layer, vectorPassThreads());
    std::vector<Block> blocks(static_cast<size_t>(pass.slots()));
    const bool marking = grid != nullptr;
    pass.run(
        [&](int, int slot, GdalHelpers::FeaturePtr feature) {
            prepareFeature(blocks[static_cast<size_t>(slot)], *feature, model, output, marking);
        },
        [&](int slot) { takeBlock(blocks[static_cast<size_t>(slot)], progress, output, grid, counts); });
    progress.finish();
    return counts;
}

}  // namespace

void DataSetClass::fixVector()
{
    // Checked before anything is opened or written.
    requireOutputHeightFieldName(OUTPUT_HEIGHT_FIELD_NAME);
    GDALAllRegister();
    auto model = std::make_unique<GdalDataModel>(SRC_FILE_VECTOR, SRC_HEIGHT_FIELD_NAME);

    const bool drawImage = !IMAGE_FILE.empty();
    const std::string ppmPath = coverageImagePath(TMP_IMAGE_FILE);
    refuseOutputOverInput(OUTPUT_FILE, {SRC_FILE_VECTOR});
    if (drawImage) {
        refuseCoverageImagesOverInput(ppmPath, IMAGE_FILE, model->dataSource, SRC_FILE_VECTOR);
        // Nor may they replace the shapefile that this run writes.
        refuseWriteOver("TMP_IMAGE_FILE", ppmPath, "OUTPUT_FILE", OUTPUT_FILE);
        refuseWriteOver("IMAGE_FILE", IMAGE_FILE, "OUTPUT_FILE", OUTPUT_FILE);
    }
    const std::unique_ptr<CoverageGridClass> grid =
        openCoverageGrid(model->layer, drawImage, VERBOSE != 0, IMAGE_LON_LAT_RES, ppmPath);

    // The output keeps the source's coordinate system, with x as easting or longitude.
    VectorOutputClass output(OUTPUT_FILE, OUTPUT_LAYER, OUTPUT_HEIGHT_FIELD_NAME, model->layerSrsGisOrder.get());
    const Counts counts = writePolygons(SRC_FILE_VECTOR, *model, output, grid.get());

    std::cout << "NUM_UNRECOGNIZED_GEOMETRY: " << counts.unrecognized << std::endl;
    std::cout << "NUM_NULL_GEOMETRY: " << counts.null << std::endl;
    std::cout << "NUM_POLYGON: " << counts.polygon << std::endl;

    if (grid) {
        grid->writeImage();
        grid->convertTo(IMAGE_FILE);
    }
    output.close();
}
