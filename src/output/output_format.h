// The format of a vector output, told by its path's extension, and the files of a shapefile.
#ifndef BLDPREP_OUTPUT_FORMAT_H
#define BLDPREP_OUTPUT_FORMAT_H

#include <string>

// The formats of the output: ".gpkg" a GeoPackage, ".fgb" a FlatGeobuf (letter case ignored),
// any other path an ESRI Shapefile (a .shp file, or a directory that receives the layer).
enum class OutputFormat { Shapefile, GeoPackage, FlatGeobuf };
OutputFormat outputFormatFor(const std::string& outputFile);

// The GDAL driver name of a format: "ESRI Shapefile", "GPKG" or "FlatGeobuf".
const char* driverNameOf(OutputFormat format);

// The extension of `path` ("" for none), in lower case.
std::string lowerExtension(const std::string& path);

// The files of one shapefile share their stem: whether `path` is one the driver reads or
// writes (.shp, .shx, .dbf, .prj, .cpg, .qix, .sbn, .sbx, letter case ignored).
bool isShapefileMember(const std::string& path);

#endif
