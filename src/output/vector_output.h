// The height output shared by combine3D2D and fixVector: one polygon layer whose only
// attribute is a real-valued height, in the format that the output path's extension names.
#ifndef BLDPREP_HEIGHT_SHAPEFILE_H
#define BLDPREP_HEIGHT_SHAPEFILE_H

#include "output/geopackage_index.h"
#include "output/geopackage_rows.h"
#include "output/output_format.h"
#include "output/private_output.h"
#include "support/GdalHelpers.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <memory>
#include <string>
#include <vector>

// The named driver (owned by the driver manager); without it the line "<name> driver not
// available." is printed and the process ends with exit status 1.
GDALDriver* requireDriver(const char* driverName);
GDALDriver* requireShapefileDriver();

// An output height field needs a name that readers can address: throws std::runtime_error
// naming OUTPUT_HEIGHT_FIELD_NAME and what to set when `outputHeightFieldName` is empty.
void requireOutputHeightFieldName(const std::string& outputHeightFieldName);

// Features stored per transaction where the driver has transactions (GeoPackage): one
// transaction per feature would cost a disk synchronisation each.
constexpr int FEATURES_PER_TRANSACTION = 100000;

// A building made ready for the output: a feature for GDAL's driver, or for a GeoPackage
// stored straight through SQLite its geometry blob (empty for no geometry) and envelope.
struct PreparedBuilding {
    GdalHelpers::FeaturePtr feature;
    std::vector<unsigned char> blob;
    OGREnvelope envelope;
    bool indexed = false;  // a non-empty geometry, which the spatial index holds
    double height = 0.0;
};

class VectorOutputClass {
public:
    // Creates the data source in the format of `outputFile`, the layer (with `srs`, which may be
    // null; a GeoPackage or FlatGeobuf layer without a name takes the file's stem) and the height
    // field. Everything is written under a private name beside `outputFile` (see PrivateOutput)
    // and put at that path only by close(), so that until then the path keeps what it held; a
    // data source that stands there is then replaced whole, as ogr2ogr does without -update, and
    // a file there that is none of the format's data sources makes the run fail here. Every
    // failure prints its line and ends the process with exit status 1. Without `spatialIndex` a
    // GeoPackage gets no index (a tile's part, which only the merge reads, whole).
    VectorOutputClass(const std::string& outputFile, const std::string& layerName, const std::string& heightFieldName,
                      const OGRSpatialReference* srs, bool spatialIndex = true);
    ~VectorOutputClass();  // discards the output unless close() published it

    VectorOutputClass(const VectorOutputClass&) = delete;
    VectorOutputClass& operator=(const VectorOutputClass&) = delete;

    // Writes one building; the feature takes a copy of `polygon`. A refused feature (or a
    // transaction that cannot be committed) prints "Failed to create feature in shapefile."
    // and ends the process with exit status 1; where a file of the output could not be
    // written (a full disk, a file-size limit), standard error then says "bldprep: unable to
    // write OUTPUT_FILE "<path>": writing "<file>": <reason>", and the run's report "ERROR: "
    // and the same.
    void writeBuilding(const OGRGeometry* polygon, double height);

    // What writeBuilding() would store, made ready on any thread (several at once) so that the
    // writer's thread only stores it; writePrepared() stores it as writeBuilding() would, with
    // the same failure.
    PreparedBuilding prepareBuilding(const OGRGeometry* polygon, double height) const;
    void writePrepared(PreparedBuilding& building);

    // Commits what is pending and closes the data source, which writes it out; a GeoPackage then
    // gets its spatial index. The closed output is read back (it must hold every feature
    // written, without an error of the library) and then put at its path. An index that cannot
    // be written prints "Spatial index creation failed." (standard error and the run's report
    // name the file and SQLite's reason, as for a feature); any other failure of the library while
    // writing or closing (a file's close included), or of the check, prints "ERROR: unable to
    // write OUTPUT_FILE "<path>": <reason>"; a failed rename prints "ERROR: unable to put the
    // output "<private>" in place at "<path>": <reason>". Each ends the process with exit
    // status 1, leaving the path as it was.
    void close();

    // Closes and removes what this output wrote, for a run that stops with an error once
    // writing has begun; the path keeps what it held.
    void discard();

    OutputFormat getFormat() const { return format; }
    int getHeightFieldIndex() const { return heightFieldIndex; }

private:
    void reservePrivatePath();
    void createDataSource(CSLConstList options);
    void rewriteEmptyFlatGeobuf();
    void startTransaction();
    void commitTransaction();
    void closeDataSource();
    void verifyWritten();
    [[noreturn]] void failWrite(const std::string& reason);
    std::string libraryWriteFailure();

    std::string path;
    OutputFormat format;
    PrivateOutput privateOutput;
    std::string writePath;          // what the driver is given: the private file, or private directory
    std::string dataPath;           // the private file that holds the layer, read back by the check
    bool upperCaseMembers = false;  // a shapefile named "*.SHP": its files are published as .SHX, .DBF, ...
    GDALDriver* driver = nullptr;   // owned by the driver manager
    std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter> layerSrs;
    std::string layerName;
    std::string heightFieldName;
    std::string creationFailure;                  // the library's first failure while the data source was made
    GDALDatasetUniquePtr dataSource;              // open until close()
    OGRLayer* layer;                              // owned by the data source
    OGRFeatureDefn* featureDefinition = nullptr;  // the layer's, owned by it
    int heightFieldIndex;
    bool transactions = false;  // the driver has them; one is open while writing
    int pending = 0;            // features written in the open transaction
    long long written = 0;      // features written in all

    // A GeoPackage's spatial index, packed from the boxes of the features once GDAL has
    // closed the file (GDAL's own build inserts them one at a time, which grows faster than
    // the layer): the names it needs, and one entry per feature with a non-empty geometry.
    bool packedIndex = false;
    std::string tableName;
    std::string geometryColumn;
    std::string fidColumn;
    std::vector<RtreeEntry> indexEntries;

    // With the packed index, the features go straight into the table through SQLite once GDAL
    // has written the empty layer: the blobs are made on the callers' threads, and the writer
    // only appends rows.
    std::unique_ptr<GeoPackageRows> rows;
    std::int32_t srsId = 0;
};

#endif
