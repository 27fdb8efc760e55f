// Records [first, first + count) of a shapefile read as a shapefile of their own, through a
// GDAL virtual file system whose .shx holds only their entries (the .shp's own offsets) and
// whose .dbf only their rows; the .shp and every other file are the source's own, read as
// they are. The shapefile driver reads the whole .shx of a data source into memory when it
// opens it, so a reader that opens each block of a large layer as a window pays for the
// block's entries only, where a data source of the whole layer per reader costs 8 bytes a
// record and limits how many readers the layer can have.
#ifndef BLDPREP_SHAPEFILE_WINDOW_H
#define BLDPREP_SHAPEFILE_WINDOW_H

#include <gdal_priv.h>

#include <string>

namespace ShapefileWindow {

// Whether the shapefile at `shp` (its .shp) can be read in windows: its .shx and .dbf agree on
// the number of records, `records`.
bool fits(const std::string& shp, GIntBig records);

// The window's data source, read-only; null where it cannot be opened. Its features are
// numbered from 0: the source's record first + n is the window's feature n.
GDALDatasetUniquePtr open(const std::string& shp, GIntBig first, GIntBig count);

}  // namespace ShapefileWindow

#endif
