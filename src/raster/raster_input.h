// The opening, checks and description lines of a source raster that fixRaster and
// mbRasterCvg share (their refusals to write over it are output/overwrite_refusal's).
#ifndef BLDPREP_RASTER_INPUT_H
#define BLDPREP_RASTER_INPUT_H

#include <gdal_priv.h>

#include <string>
#include <vector>

// Registers the drivers and prints the GTiff capabilities; without GTiff the process ends.
GDALDriver* gtiffDriver();

// Throws "ERROR: Unable to open raster file ..." when the raster cannot be opened.
GDALDatasetUniquePtr openRasterReadOnly(const std::string& path);

// The files a source raster is read from: its own path first, then what the library lists
// for it (sidecar files, the sources of a VRT).
std::vector<std::string> sourceFiles(const std::string& source, GDALDataset* dataset);

// Bounds GDAL's block cache to `tileRows` rows of 256-pixel tiles of every band (16 MB at least).
void boundBlockCache(GDALDataset* dataset, int tileRows);

// Whether the library reports the bands' pixels stored side by side (INTERLEAVE=PIXEL).
bool isPixelInterleaved(GDALDataset* dataset);

// The "Driver:", "Size is" and "Projection is" lines.
void printDatasetDescription(GDALDataset* dataset);

// Reads and prints origin and pixel size, then insists on square north-up pixels.
void readSquareGeoTransform(GDALDataset* dataset, double gt[6], const char* missingMessage);

// Throws `message` (the run's bare line) when the raster at `path` has not `needed` bands, as
// an ExplainedError that says how many it has and what `function` needs.
void requireBandCount(const std::string& path, int count, int needed, const char* function, const char* message);

// The VERBOSE lines on the pixel type that the rows are exchanged in.
void printFloatSizeLines();

#endif
