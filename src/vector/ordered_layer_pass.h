// One pass over a layer on several threads whose results reach a single consumer in the
// layer's order: readers read and work on blocks of features, the caller takes each block.
#ifndef BLDPREP_ORDERED_LAYER_PASS_H
#define BLDPREP_ORDERED_LAYER_PASS_H

#include "support/GdalHelpers.h"
#include "vector/layer_ranges.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class OrderedLayerPass {
public:
    // Work on one feature, on reader `reader`, into slot `slot`; it may throw.
    using Produce = std::function<void(int reader, int slot, GdalHelpers::FeaturePtr feature)>;
    // The results of one block, taken by the caller's thread from slot `slot`, which it empties.
    using Deliver = std::function<void(int slot)>;

    // A pass over `layer`, the one layer of `dataSource` opened from `path`, on at most
    // `threads` threads besides the caller. With fewer than one, a layer that cannot be cut
    // or whose copies cannot be opened, the caller reads it alone through `layer`. A shapefile
    // is read a window a block (vector/shapefile_window), which costs no copy of its own.
    OrderedLayerPass(const std::string& path, GDALDataset& dataSource, OGRLayer& layer, int threads);
    ~OrderedLayerPass();
    OrderedLayerPass(const OrderedLayerPass&) = delete;
    OrderedLayerPass& operator=(const OrderedLayerPass&) = delete;

    // The readers (at least one): the `reader` of produce() is below this.
    int readers() const { return readerCount; }
    // The slots (at least one): at most this many blocks are held at once.
    int slots() const;

    // Runs produce() for each feature in the layer's order within each block, and deliver()
    // for each block in the layer's order, on the calling thread, once its features are done.
    // What the blocks give, taken in order, is what one GetNextFeature loop over the layer
    // gives. A reading that fails throws nextFeature's error, as does an exception of
    // produce(), here, once the block's features before it have been delivered.
    void run(const Produce& produce, const Deliver& deliver);

private:
    void runAlone(const Produce& produce, const Deliver& deliver);
    void runThreaded(const Produce& produce, const Deliver& deliver);
    // Block `block` read by reader `reader`: whether it was read to its end.
    bool readBlock(int block, int reader, const std::function<void(GdalHelpers::FeaturePtr)>& keep) const;

    OGRLayer& layer;
    std::string source;  // the path, for a reading's failure
    std::unique_ptr<LayerRanges> ranges;
    std::vector<GDALDatasetUniquePtr> copies;  // one data source per reader, unless in windows
    std::string windowSource;                  // a shapefile read a window a block, or empty
    GIntBig records = 0;                       // of the windowed shapefile
    int readerCount = 1;
};

// The threads a vector pass may use besides the caller: the cores of the process less one.
int vectorPassThreads();

// What one more data source of `layer` (of `dataSource`) takes in memory: for a shapefile the
// driver's copy of its whole record index, 8 bytes a record; little for any other.
long long layerCopyCost(GDALDataset& dataSource, OGRLayer& layer);

// How many of `wanted` copies (at least one) fit the memory set aside for a pass's readers
// (400 MB), each taking `costEach` bytes.
int copiesWithinMemory(long long costEach, int wanted);

// Up to `count` data sources of one layer each opened read-only from `path`, for threads of
// their own: as many as open (none where the first does not).
std::vector<GDALDatasetUniquePtr> openLayerCopies(const std::string& path, int count);

#endif
