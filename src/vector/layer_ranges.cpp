// The ranges of a layer: where the driver lets a read start, and how each range is read.
#include "vector/layer_ranges.h"

#include "output/sqlite_database.h"
#include "support/GdalHelpers.h"

#include <cpl_error.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace {

using GdalHelpers::FeaturePtr;

// The first and last FID of a GeoPackage table; false for an empty table or on any failure.
bool fidSpan(GDALDataset& dataSource, OGRLayer& layer, const std::string& fidColumn, GIntBig& first, GIntBig& last)
{
    const std::string sql = "SELECT MIN(" + Sqlite::quotedName(fidColumn) + "), MAX(" + Sqlite::quotedName(fidColumn) +
                            ") FROM " + Sqlite::quotedName(layer.GetName());
    CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
    OGRLayer* result = dataSource.ExecuteSQL(sql.c_str(), nullptr, nullptr);
    if (result == nullptr) {
        return false;
    }
    bool found = false;
    if (const FeaturePtr row{result->GetNextFeature()}) {
        if (row->GetFieldCount() == 2 && row->IsFieldSetAndNotNull(0) && row->IsFieldSetAndNotNull(1)) {
            first = row->GetFieldAsInteger64(0);
            last = row->GetFieldAsInteger64(1);
            found = first <= last;
        }
    }
    dataSource.ReleaseResultSet(result);
    return found;
}

}  // namespace

LayerRanges::LayerRanges(GDALDataset& dataSource, OGRLayer& layer, int wanted, GIntBig leastFeatures)
    : source(dataSource.GetDescription())
{
    GDALDriver* driver = dataSource.GetDriver();
    const std::string driverName = driver != nullptr ? driver->GetDescription() : "";
    GIntBig first = 0;
    GIntBig last = -1;
    if (wanted > 1 && driverName == "ESRI Shapefile" && layer.TestCapability(OLCFastSetNextByIndex)) {
        // A shapefile's FIDs are its record numbers, from 0.
        cut = Cut::Record;
        last = layer.GetFeatureCount(TRUE) - 1;
    } else if (wanted > 1 && driverName == "GPKG" && layer.GetFIDColumn() != nullptr &&
               layer.GetFIDColumn()[0] != '\0') {
        fidColumn = layer.GetFIDColumn();
        if (fidSpan(dataSource, layer, fidColumn, first, last)) {
            cut = Cut::Fid;
        }
    }
    // Ranges too small are not worth a dataset each.
    const GIntBig span = last - first + 1;
    const GIntBig ranges =
        cut == Cut::None ? 1 : std::clamp<GIntBig>(span / std::max<GIntBig>(1, leastFeatures), 1, wanted);
    if (ranges <= 1) {
        cut = Cut::None;
        bounds.emplace_back(0, -1);
        return;
    }
    for (GIntBig r = 0; r < ranges; ++r) {
        const GIntBig begin = first + span * r / ranges;
        const GIntBig end = r + 1 == ranges ? -1 : first + span * (r + 1) / ranges;
        bounds.emplace_back(r == 0 && cut == Cut::Record ? 0 : begin, end);
    }
    if (cut == Cut::Fid) {
        bounds.front().first = -1;  // from the first, whatever comes before `first`
    }
}

bool LayerRanges::read(int range, OGRLayer& layer, const std::function<void(OGRFeature&)>& visit) const
{
    return take(range, layer, [&](FeaturePtr feature) { visit(*feature); });
}

bool LayerRanges::take(int range, OGRLayer& layer, const std::function<void(FeaturePtr)>& keep) const
{
    const auto [begin, end] = bounds[static_cast<size_t>(range)];
    const bool last = range + 1 == count();
    CPLErrorReset();
    layer.ResetReading();
    if (cut == Cut::Record) {
        if (begin > 0 && layer.SetNextByIndex(begin) != OGRERR_NONE) {
            throw GdalHelpers::readFailure(source, "cannot start at record " + std::to_string(begin));
        }
    } else if (cut == Cut::Fid) {
        std::string filter;
        if (begin >= 0) {
            filter = Sqlite::quotedName(fidColumn) + " >= " + std::to_string(begin);
        }
        if (end >= 0) {
            filter += (filter.empty() ? "" : " AND ") + Sqlite::quotedName(fidColumn) + " < " + std::to_string(end);
        }
        if (layer.SetAttributeFilter(filter.c_str()) != OGRERR_NONE) {
            throw GdalHelpers::readFailure(source, "cannot start at " + filter);
        }
        layer.ResetReading();
    }
    for (FeaturePtr feature = GdalHelpers::nextFeature(layer, source); feature;
         feature = GdalHelpers::nextFeature(layer, source)) {
        if (cut == Cut::Record && end >= 0 && feature->GetFID() >= end) {
            return true;
        }
        keep(std::move(feature));
    }
    // The filtered table ends where the range does; records end early only in a layer that
    // has fewer than it counted.
    return last || cut == Cut::Fid;
}
