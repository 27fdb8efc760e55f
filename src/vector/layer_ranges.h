// A layer read in ranges, each range through a dataset of its own, so that the processes of a
// tiled run can share one pass over a large source. Taken one after another, the ranges give the
// features that one GetNextFeature loop over the layer gives, in the same order. Only layers
// whose driver can start a read in the middle at no cost are cut: shapefiles by record,
// GeoPackage tables by FID; any other layer is a single range.
#ifndef BLDPREP_LAYER_RANGES_H
#define BLDPREP_LAYER_RANGES_H

#include "support/GdalHelpers.h"

#include <gdal_priv.h>
#include <ogr_feature.h>
#include <ogrsf_frmts.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class LayerRanges {
public:
    // At most `wanted` ranges of `layer`, the one layer of `dataSource`, each of about
    // `leastFeatures` features or more.
    LayerRanges(GDALDataset& dataSource, OGRLayer& layer, int wanted, GIntBig leastFeatures = 4096);

    int count() const { return static_cast<int>(bounds.size()); }

    // Calls visit(feature) for each feature of range `range`, in order, reading through
    // `layer`: the same source's layer opened anew for this range alone (its read position
    // and filter are changed). Returns false when the layer ended before the range's end (it
    // holds fewer records than it counted): a loop over the whole layer stops there, so the
    // ranges after this one must not be used. A reading that fails throws, as
    // GdalHelpers::nextFeature does.
    bool read(int range, OGRLayer& layer, const std::function<void(OGRFeature&)>& visit) const;

    // The same, handing each feature over to `keep`.
    bool take(int range, OGRLayer& layer, const std::function<void(GdalHelpers::FeaturePtr)>& keep) const;

    // Whether the ranges are runs of a shapefile's records; then range `range` holds records
    // [first, end) of `records` in all (end -1: to the last).
    bool byRecord() const { return cut == Cut::Record; }
    std::pair<GIntBig, GIntBig> recordsOf(int range) const { return bounds[static_cast<size_t>(range)]; }

private:
    enum class Cut { None, Record, Fid };

    std::string source;  // the data source's name, for a reading's failure
    Cut cut = Cut::None;
    std::string fidColumn;
    std::vector<std::pair<GIntBig, GIntBig>> bounds;  // [first, end) of each range; end -1: to the last
};

#endif
