// The opening, checks and description lines of a source raster that fixRaster and
// mbRasterCvg share, with the refusals that keep either from writing over its source.
#ifndef BLDPREP_RASTER_INPUT_H
#define BLDPREP_RASTER_INPUT_H

#include <gdal_priv.h>

#include <string>
#include <vector>

// Registers the drivers and prints the GTiff capabilities; without GTiff the process ends.
GDALDriver* gtiffDriver();

// Throws "ERROR: Unable to open raster file ..." when the raster cannot be opened.
GDALDatasetUniquePtr openRasterReadOnly(const std::string& path);

// The same path, or the same existing file by device and inode.
bool sameFile(const std::string& a, const std::string& b);

// The files a source raster is read from: its own path first, then what the library lists
// for it (sidecar files, the sources of a VRT).
std::vector<std::string> sourceFiles(const std::string& source, GDALDataset* dataset);

// Refuses, before anything is written, a path that the function would write (`label` names
// it) when it is one of the source's `files`.
void refuseOverSource(const std::string& label, const std::string& written, const std::vector<std::string>& files);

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

double percentOf(long long count, double total);

// Whether `a` and `b` name the same file, also one that does not exist yet.
bool sameFileOrPlace(const std::string& a, const std::string& b);

#endif
