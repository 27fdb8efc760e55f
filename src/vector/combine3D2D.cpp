// combine3D2D: the buildings of the 3D source, then the 2D buildings that no 3D feature
// touches or overlaps, into one height layer.
#include "template/data_set.h"

#include "output/overwrite_refusal.h"
#include "output/vector_output.h"
#include "run/progress.h"
#include "support/GdalHelpers.h"
#include "vector/GdalDataModel.h"
#include "vector/candidate_geometries.h"
#include "vector/combine_buildings.h"
#include "vector/feature_total.h"
#include "vector/ordered_layer_pass.h"
#include "vector/overlap_index.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using GdalHelpers::FeaturePtr;

// What the index takes of a 3D feature: its FID and the envelope of a non-empty geometry.
struct Indexed3D {
    GIntBig fid;
    bool hasEnvelope;
    OGREnvelope envelope;
};

struct Block3D {
    std::vector<Indexed3D> sources;
    std::vector<PreparedBuilding> buildings;  // made ready for the output
    bool taken = false;                       // its buildings were written; a reader frees them
    std::vector<unsigned char> wkb;           // the indexed geometries, for the candidate store
    std::vector<std::uint32_t> wkbSizes;
};

// On a reader: the feature's buildings made ready for the output, and what the index takes of
// it (into the candidate store too, where there is one).
void prepare3DFeature(Block3D& block, const OGRFeature& feature, const GdalDataModel& model3D,
                      const VectorOutputClass& output, const CandidateGeometries* store)
{
    if (block.taken) {
        block.buildings.clear();
        block.taken = false;
    }
    const double height = model3D.heightOf(feature);
    const OGRGeometry* geometry = feature.GetGeometryRef();
    forEachBuilding(geometry, [&](const OGRGeometry& building) {
        block.buildings.push_back(output.prepareBuilding(&building, height));
    });
    Indexed3D indexed{feature.GetFID(), geometry != nullptr && !geometry->IsEmpty(), OGREnvelope()};
    if (indexed.hasEnvelope) {
        geometry->getEnvelope(&indexed.envelope);
        if (store != nullptr) {
            CandidateGeometries::encode(*geometry, block.wkb, block.wkbSizes);
        }
    }
    block.sources.push_back(indexed);
}

// In the layer's order: the block's features into the index, its buildings into the output.
void take3DBlock(Block3D& block, ProgressLine& progress, OverlapIndexClass& overlap, CandidateGeometries* store,
                 VectorOutputClass& output)
{
    if (block.taken) {
        return;  // a block without features: nothing new since the last
    }
    for (const Indexed3D& indexed : block.sources) {
        progress.step();
        overlap.add(indexed.hasEnvelope ? &indexed.envelope : nullptr, indexed.fid);
    }
    if (store != nullptr) {
        store->append(block.wkb, block.wkbSizes);
        block.wkb.clear();
        block.wkbSizes.clear();
    }
    for (PreparedBuilding& building : block.buildings) {
        output.writePrepared(building);
    }
    block.sources.clear();
    block.taken = true;
}

// 3D pass: every building is written; every feature, building or not, may discard 2D ones.
// The features are read on the cores; the index, the candidate store (if any) and the output
// take them in order.
void write3DAndIndex(const std::string& src3D, const GdalDataModel& model3D, int threads, OverlapIndexClass& overlap,
                     CandidateGeometries* store, VectorOutputClass& output)
{
    OGRLayer* layer3D = model3D.layer;
    ProgressLine progress3D("combine3D2D 3D", "features", progressFeatureTotal(layer3D));
    OrderedLayerPass pass3D(src3D, *model3D.dataSource, *layer3D, threads);
    std::vector<Block3D> blocks(static_cast<size_t>(pass3D.slots()));
    pass3D.run(
        [&](int, int slot, FeaturePtr feature) {
            prepare3DFeature(blocks[static_cast<size_t>(slot)], *feature, model3D, output, store);
        },
        [&](int slot) { take3DBlock(blocks[static_cast<size_t>(slot)], progress3D, overlap, store, output); });
    progress3D.finish();
}

struct Reader2D {
    OGRLayer* layer3D;  // owned by its data source
    CombineTransformPtr to3D;
    std::vector<std::uint32_t> candidates;
    std::vector<unsigned char> wkb;  // a candidate read back from the store
};

// Each 2D reader asks the index through a 3D layer and a transform of its own.
std::vector<Reader2D> make2DReaders(int count, const std::vector<GDALDatasetUniquePtr>& sources3D, OGRLayer* layer3D,
                                    const CombineTransformPtr& to3D)
{
    std::vector<Reader2D> readers(static_cast<size_t>(count));
    for (size_t i = 0; i < readers.size(); ++i) {
        readers[i].layer3D = sources3D.empty() ? layer3D : sources3D[i]->GetLayer(0);
        if (to3D) {
            readers[i].to3D.reset(to3D->Clone());
        }
    }
    return readers;
}

struct Block2D {
    int features = 0;
    int discarded = 0;
    std::vector<PreparedBuilding> kept;  // made ready for the output
    bool taken = false;                  // its buildings were written; a reader frees them
};

// What the 2D pass counts of the 2D buildings.
struct Counts2D {
    int used = 0;
    int discarded = 0;
};

// The source names, for the message of a building that cannot be transformed.
struct SourceNames {
    const std::string& src2D;
    const std::string& src3D;
};

// On a reader: each building of the 2D feature kept, or discarded where a 3D feature meets it.
void judge2DFeature(Reader2D& reader, Block2D& block, const OGRFeature& feature, const GdalDataModel& model2D,
                    const OverlapIndexClass& overlap, const CandidateGeometries* store, const VectorOutputClass& output,
                    const SourceNames& names)
{
    if (block.taken) {
        block.kept.clear();
        block.taken = false;
    }
    ++block.features;
    const double height = model2D.heightOf(feature);
    // A building that cannot be transformed stops the run, and the output discards
    // itself: nothing half-combined is left behind to pass for a result.
    forEach2DBuildingIn3D(feature, reader.to3D.get(), names.src2D, names.src3D, [&](const OGRGeometry& building) {
        const bool overlaps =
            store != nullptr ? overlap.overlapsAny(
                                   building, [&](std::uint32_t position) { return store->read(position, reader.wkb); },
                                   reader.candidates)
                             : overlap.overlapsAny(building, *reader.layer3D, reader.candidates);
        if (overlaps) {
            ++block.discarded;
        } else {
            block.kept.push_back(output.prepareBuilding(&building, height));
        }
    });
}

// In the 2D source's order: the block's kept buildings into the output, and its counts.
void take2DBlock(Block2D& block, ProgressLine& progress, VectorOutputClass& output, Counts2D& counts)
{
    if (block.taken) {
        return;  // a block without features: nothing new since the last
    }
    for (int i = 0; i < block.features; ++i) {
        progress.step();
    }
    for (PreparedBuilding& building : block.kept) {
        output.writePrepared(building);
    }
    counts.used += static_cast<int>(block.kept.size());
    counts.discarded += block.discarded;
    block.features = 0;
    block.discarded = 0;
    block.taken = true;
}

// 2D pass: a 2D building is kept only where no 3D feature meets it. The decisions are made
// on the cores, each reader asking the one index for candidates read back from the store, or
// else through a 3D source of its own; the kept buildings are written in the 2D source's order.
Counts2D keep2DBuildings(const SourceNames& names, const GdalDataModel& model2D, const GdalDataModel& model3D,
                         int threads, const CombineTransformPtr& to3D, const OverlapIndexClass& overlap,
                         const CandidateGeometries* store, VectorOutputClass& output)
{
    OGRLayer* layer2D = model2D.layer;
    OGRLayer* layer3D = model3D.layer;
    ProgressLine progress2D("combine3D2D 2D", "features", progressFeatureTotal(layer2D));
    // Without the store each reader has its own 3D source beside its own 2D one.
    std::vector<GDALDatasetUniquePtr> sources3D;
    int threads2D = threads;
    if (store == nullptr) {
        const int copies = copiesWithinMemory(
            layerCopyCost(*model3D.dataSource, *layer3D) + layerCopyCost(*model2D.dataSource, *layer2D), threads);
        sources3D = openLayerCopies(names.src3D, std::min(threads, copies));
        threads2D = static_cast<int>(sources3D.size());
    }
    OrderedLayerPass pass2D(names.src2D, *model2D.dataSource, *layer2D, threads2D);
    std::vector<Reader2D> readers = make2DReaders(pass2D.readers(), sources3D, layer3D, to3D);
    std::vector<Block2D> blocks(static_cast<size_t>(pass2D.slots()));
    Counts2D counts;
    pass2D.run(
        [&](int r, int slot, FeaturePtr feature) {
            judge2DFeature(readers[static_cast<size_t>(r)], blocks[static_cast<size_t>(slot)], *feature, model2D,
                           overlap, store, output, names);
        },
        [&](int slot) { take2DBlock(blocks[static_cast<size_t>(slot)], progress2D, output, counts); });
    progress2D.finish();
    return counts;
}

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

    // The index, the readers and their sources are let go before the output is closed, which
    // then packs its own spatial index.
    Counts2D counts;
    {
        OverlapIndexClass overlap(*model3D->dataSource, model3D->layer);
        const int threads = vectorPassThreads();
        // On several cores the 3D geometries are kept beside the output for the 2D readers.
        std::unique_ptr<CandidateGeometries> store;
        if (threads > 0 && overlap.isIndexed()) {
            store = std::make_unique<CandidateGeometries>(std::filesystem::path(OUTPUT_FILE).parent_path().string());
            if (!store->usable()) {
                store.reset();  // no unnamed file there: the readers read the 3D layer
            }
        }
        write3DAndIndex(SRC_FILE_3D, *model3D, threads, overlap, store.get(), output);
        overlap.build();
        if (store && !(store->usable() && overlap.isIndexed())) {
            store.reset();  // a failed write, or an index given up: the readers read the 3D layer
        }
        counts = keep2DBuildings({SRC_FILE_2D, SRC_FILE_3D}, *model2D, *model3D, threads, to3D, overlap, store.get(),
                                 output);
    }
    output.close();

    std::cout << "NUM 2D POLYGONS USED: " << counts.used << std::endl;
    std::cout << "NUM 2D POLYGONS DISCARDED: " << counts.discarded << std::endl;
}
