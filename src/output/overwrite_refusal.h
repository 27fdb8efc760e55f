// Every refusal to write over an input or another output, checked before anything is written
// (or, for a path that only the written file can be compared with, as soon as it exists).
// The vector functions' and the tiles' refusals say "ERROR: KEYWORD PATH would overwrite
// TARGET; choose another ...", the raster functions' "ERROR: LABEL "PATH" is the same file as
// ...; refusing to overwrite it".
#ifndef BLDPREP_OVERWRITE_REFUSAL_H
#define BLDPREP_OVERWRITE_REFUSAL_H

#include <gdal_priv.h>

#include <string>
#include <vector>

// Whether `a` and `b` both exist and are the same file, by device and inode, so that any
// other path to it (a link, a relative form) counts as well.
bool sameExistingFile(const std::string& a, const std::string& b);

// The same path, or the same existing file by device and inode.
bool sameFile(const std::string& a, const std::string& b);

// Whether `a` and `b` name the same file, also one that does not exist yet.
bool sameFileOrPlace(const std::string& a, const std::string& b);

// The absolute path with the symbolic links of its existing part resolved (normalised only,
// where they cannot be).
std::string resolvedPath(const std::string& path);

// The one refusal of every write over a file that must stay: throws std::runtime_error
// "ERROR: <keyword> <path> would overwrite <target>; choose another <choice>.".
[[noreturn]] void throwWouldOverwrite(const std::string& keyword, const std::string& path, const std::string& target,
                                      const std::string& choice);

// Throws std::runtime_error, before anything is created, when `outputFile` names the same
// data source as one of `inputs` (the same file, a shapefile whose .shp is one of theirs, or
// a file that the output's driver writes beside it: a GeoPackage's journal, a FlatGeobuf's
// scratch file), so that an output can never overwrite the user's input.
void refuseOutputOverInput(const std::string& outputFile, const std::vector<std::string>& inputs);

// Throws std::runtime_error naming both parameters when writing the single file `path` (an
// image) would replace `otherPath` or, for a shapefile, one of its member files.
void refuseWriteOver(const std::string& keyword, const std::string& path, const std::string& otherKeyword,
                     const std::string& otherPath);

// Throws std::runtime_error when `imagePath` (the value of the parameter `keyword`) names an
// existing file of the data source `input` (opened from `inputName`), so that an image can
// never replace the source it shows. An empty path is no file and passes.
void refuseImageOverInput(const std::string& keyword, const std::string& imagePath, GDALDataset* input,
                          const std::string& inputName);

// The image files that a coverage grid writes (TMP_IMAGE_FILE `ppmPath`, IMAGE_FILE
// `imageFile`) must never replace the vector source `input`, opened from `source`.
void refuseCoverageImagesOverInput(const std::string& ppmPath, const std::string& imageFile, GDALDataset* input,
                                   const std::string& source);

// Refuses, before anything is written, a path that a raster function would write (`label`
// names it) when it is one of the source's `files` (its own path first, SRC_FILE_RASTER).
void refuseOverSource(const std::string& label, const std::string& written, const std::vector<std::string>& files);

// A source file under one of the private names of `outputFile`'s copy would be taken for a
// killed run's: refused as OUTPUT_FILE over that input.
void refusePrivateNameOverSource(const std::string& outputFile, const std::vector<std::string>& files);

// Throws "ERROR: <label> "<path>" is the same file as <otherLabel> "<otherPath>"; refusing to
// overwrite it" when the two are one file or one place (a file not yet there).
void refuseSameFileOrPlace(const std::string& label, const std::string& path, const std::string& otherLabel,
                           const std::string& otherPath);

#endif
