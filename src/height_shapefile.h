// The height shapefile output shared by combine3D2D and fixVector: an ESRI Shapefile with
// one polygon layer whose only attribute is a real-valued height.
#ifndef BLDPREP_HEIGHT_SHAPEFILE_H
#define BLDPREP_HEIGHT_SHAPEFILE_H

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <string>
#include <vector>

// Throws std::runtime_error, before anything is created, when `outputFile` names the same
// data source as one of `inputs` (the same file, or a shapefile whose .shp is one of theirs),
// so that an output can never overwrite the user's input.
void refuseOutputOverInput(const std::string& outputFile, const std::vector<std::string>& inputs);

// Throws std::runtime_error naming both parameters when writing the single file `path` (an
// image) would replace `otherPath` or, for a shapefile, one of its member files.
void refuseWriteOver(const std::string& keyword, const std::string& path, const std::string& otherKeyword,
                     const std::string& otherPath);

// The one refusal of every write over a file that must stay: throws std::runtime_error
// "ERROR: <keyword> <path> would overwrite <target>; choose another <choice>.".
[[noreturn]] void throwWouldOverwrite(const std::string& keyword, const std::string& path, const std::string& target,
                                      const std::string& choice);

// Whether `a` and `b` both exist and are the same file, by device and inode, so that any
// other path to it (a link, a relative form) counts as well.
bool sameExistingFile(const std::string& a, const std::string& b);

// The "ESRI Shapefile" driver (owned by the driver manager); without it the line
// "ESRI Shapefile driver not available." is printed and the process ends with exit status 1.
GDALDriver* requireShapefileDriver();

class HeightShapefileClass {
public:
    // Creates the data source, the layer (with `srs`, which may be null) and the height
    // field. Every failure prints its line and ends the process with exit status 1.
    HeightShapefileClass(const std::string& outputFile, const std::string& layerName,
                         const std::string& heightFieldName, const OGRSpatialReference* srs);
    ~HeightShapefileClass();  // closes the data source if still open

    HeightShapefileClass(const HeightShapefileClass&) = delete;
    HeightShapefileClass& operator=(const HeightShapefileClass&) = delete;

    // Writes one building; the feature takes a copy of `polygon`. A refused feature prints
    // "Failed to create feature in shapefile." and ends the process with exit status 1.
    void writeBuilding(const OGRGeometry* polygon, double height);

    // Closes the data source, which writes it out.
    void close();

    int getHeightFieldIndex() const { return heightFieldIndex; }

private:
    GDALDatasetUniquePtr dataSource;  // open until close()
    OGRLayer* layer;                  // owned by the data source
    int heightFieldIndex;
};

#endif
