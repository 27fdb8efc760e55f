// The height output: create, write one building, close.
#include "output/vector_output.h"

#include "output/buffered_files.h"
#include "support/GdalHelpers.h"
#include "support/descriptors.h"
#include "support/run_exit.h"

#include <cpl_error.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void failOutput(const std::string& line)
{
    std::cout << line << std::flush;
    exitRunAfterFailure(line);
}

// The driver's `line`, then on standard error the file that could not be written and why
// ("bldprep: unable to write OUTPUT_FILE "<path>": <reason>"), which the run's report takes too.
[[noreturn]] void failNamingTheFile(const std::string& line, const std::string& path, const std::string& reason)
{
    const std::string explanation = "unable to write OUTPUT_FILE \"" + path + "\": " + reason;
    std::cout << line << std::flush;
    // result deliberately not checked: the run fails either way
    (void)writeAllTo(STDERR_FILENO, "bldprep: " + explanation + "\n");
    exitRunAfterFailure("ERROR: " + explanation);
}

// A feature or a commit refused: the driver's line, with the file named where one could not
// be written (the buffered file system's failure, else `writeFailure`: SQLite's reason for a
// GeoPackage).
[[noreturn]] void failFeature(const std::string& path, const std::string& writeFailure = "")
{
    const std::string line = "Failed to create feature in shapefile.\n";
    std::string reason;
    if (!BufferedFiles::takeFailure(reason)) {
        reason = writeFailure;
    }
    if (reason.empty()) {
        failOutput(line);
    }
    failNamingTheFile(line, path, reason);
}

// The layer name of a GeoPackage or FlatGeobuf without OUTPUT_LAYER: the file's stem, as a
// shapefile named by its .shp path has.
std::string layerNameFor(const std::string& layerName, const std::string& outputFile, OutputFormat format)
{
    if (!layerName.empty() || format == OutputFormat::Shapefile) {
        return layerName;
    }
    return fs::path(outputFile).stem().string();
}

// A GeoPackage or FlatGeobuf output replaces a data source at its path, as the driver did
// when it wrote there itself, but never a file that is none (nor a directory): the run stops
// as the driver stopped it. An empty file is replaced too (earlier versions wrote a
// FlatGeobuf without features as one).
void refuseForeignFileAt(const std::string& outputFile, OutputFormat format)
{
    struct stat st;
    if (format == OutputFormat::Shapefile || ::stat(outputFile.c_str(), &st) != 0) {
        return;
    }
    bool replaceable = S_ISREG(st.st_mode) && st.st_size == 0;
    if (S_ISREG(st.st_mode) && !replaceable) {
        CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
        replaceable =
            GDALIdentifyDriverEx(outputFile.c_str(), GDAL_OF_VECTOR | GDAL_OF_RASTER, nullptr, nullptr) != nullptr;
    }
    if (!replaceable) {
        CPLError(CE_Failure, CPLE_FileIO, "%s exists and is not a data source that this output may replace",
                 outputFile.c_str());
        failOutput("Creation of output file failed.\n");
    }
}

// The files beside an output that belonged to the data source it replaces and must not
// outlive it (as suffixes of the path without its extension): a shapefile's optional members
// and indexes, a GeoPackage's journals, which SQLite would otherwise play into the new file.
std::vector<std::string> staleFilesReplacedBy(const std::string& outputFile, OutputFormat format)
{
    const std::string ext = fs::path(outputFile).extension().string();
    switch (format) {
        case OutputFormat::GeoPackage:
            return {ext + "-journal", ext + "-wal", ext + "-shm"};
        case OutputFormat::FlatGeobuf:
            return {};
        case OutputFormat::Shapefile:
            break;
    }
    // In the letter case of the output's extension, as the driver names the members.
    const bool upper =
        !ext.empty() && std::all_of(ext.begin() + 1, ext.end(), [](unsigned char c) { return std::isupper(c) != 0; });
    std::vector<std::string> stale;
    for (std::string member : {".shp", ".shx", ".dbf", ".prj", ".cpg", ".qix", ".sbn", ".sbx", ".shp.xml"}) {
        if (upper) {
            std::transform(member.begin(), member.end(), member.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        }
        stale.push_back(member);
    }
    return stale;
}

}  // namespace

GDALDriver* requireDriver(const char* driverName)
{
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driverName);  // owned by the manager
    if (driver == nullptr) {
        std::fflush(stdout);
        std::printf("%s driver not available.\n", driverName);
        std::fflush(stdout);
        exitRunAfterFailure(std::string(driverName) + " driver not available.");
    }
    return driver;
}

GDALDriver* requireShapefileDriver()
{
    return requireDriver(driverNameOf(OutputFormat::Shapefile));
}

void requireOutputHeightFieldName(const std::string& outputHeightFieldName)
{
    if (outputHeightFieldName.empty()) {
        throw std::runtime_error(
            "ERROR: OUTPUT_HEIGHT_FIELD_NAME is empty; set it to the name of the output's height field, such as "
            "OUTPUT_HEIGHT_FIELD_NAME \"HEIGHT\".");
    }
}

VectorOutputClass::VectorOutputClass(const std::string& outputFile, const std::string& layerNameParam,
                                     const std::string& heightField, const OGRSpatialReference* srs, bool spatialIndex)
    : path(outputFile),
      format(outputFormatFor(outputFile)),
      layerName(layerNameFor(layerNameParam, outputFile, format)),
      heightFieldName(heightField),
      layer(nullptr),
      heightFieldIndex(-1)
{
    driver = requireDriver(driverNameOf(format));
    refuseForeignFileAt(outputFile, format);
    reservePrivatePath();

    // CreateLayer wants a mutable reference; it only clones it.
    layerSrs.reset(srs != nullptr ? srs->Clone() : nullptr);
    if (layerSrs) {
        layerSrs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    }
    // The shapefile is created exactly as it always was. A GeoPackage gets its spatial index:
    // packed here once GDAL has closed the file, where this GDAL version writes the index in the
    // form packed here, else built by GDAL itself. A FlatGeobuf gets none, since its index would
    // store the features sorted along a curve instead of in the order written.
    packedIndex = format == OutputFormat::GeoPackage && spatialIndex && packedGeoPackageIndexSupported();
    const char* const geoPackageOptions[] = {"SPATIAL_INDEX=YES", nullptr};
    const char* const noIndexOptions[] = {"SPATIAL_INDEX=NO", nullptr};
    CSLConstList options = nullptr;
    if (format == OutputFormat::GeoPackage) {
        options = packedIndex || !spatialIndex ? noIndexOptions : geoPackageOptions;
    } else if (format == OutputFormat::FlatGeobuf) {
        options = noIndexOptions;
    }
    {
        // A GeoPackage whose layer GDAL made without being able to commit it fails only later,
        // at the first transaction, often with no message of its own: this is then its reason.
        GdalHelpers::ErrorRecorder recorder;
        createDataSource(options);
        creationFailure = recorder.firstFailure();
    }

    if (packedIndex) {
        tableName = layer->GetName();
        geometryColumn = layer->GetGeometryColumn();
        fidColumn = layer->GetFIDColumn();
        const std::string heightColumn = featureDefinition->GetFieldDefn(heightFieldIndex)->GetNameRef();
        closeDataSource();
        featureDefinition = nullptr;
        try {
            rows = std::make_unique<GeoPackageRows>(writePath, tableName, geometryColumn, heightColumn);
        } catch (const Sqlite::SqliteError& e) {
            failWrite(e.what());
        }
        srsId = rows->srsId();
        return;
    }

    transactions = dataSource->TestCapability(ODsCTransactions) != 0;
    if (transactions) {
        startTransaction();
    }
}

VectorOutputClass::~VectorOutputClass()
{
    discard();
}

void VectorOutputClass::reservePrivatePath()
{
    const std::string ext = fs::path(path).extension().string();
    const std::string outExt = lowerExtension(path);
    const bool singleFile = format != OutputFormat::Shapefile || outExt == ".shp" || outExt == ".dbf";
    std::error_code ec;
    bool reserved = false;
    if (singleFile && format == OutputFormat::Shapefile) {
        // The driver names a shapefile's files with lower-case extensions whatever the case
        // asked for, and readers look for ".shp" or ".SHP" only: the set is written in lower
        // case and published in upper case for an extension all in capitals ("out.SHP"), in
        // lower case for any other ("out.Shp" becomes out.shp).
        upperCaseMembers = std::all_of(ext.begin() + 1, ext.end(), [](unsigned char c) { return std::isupper(c); });
        std::string finalExt = outExt;
        if (upperCaseMembers) {
            std::transform(finalExt.begin(), finalExt.end(), finalExt.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        }
        reserved = privateOutput.reserve(path.substr(0, path.size() - ext.size()) + finalExt, finalExt);
        writePath = dataPath = privateOutput.privatePath() + outExt;
    } else if (singleFile) {
        reserved = privateOutput.reserve(path, ext);
        writePath = dataPath = privateOutput.writePath();
    } else if (fs::is_directory(path, ec)) {
        // A directory that stands there receives the layer as a shapefile of its own; one of
        // that name there already is refused by the driver, as it always was.
        {
            GDALDatasetUniquePtr existing(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
            if (!existing) {
                failOutput("Creation of output file failed.\n");
            }
            if (existing->GetLayerByName(layerName.c_str()) != nullptr) {
                failOutput("Layer creation failed.\n");
            }
        }
        reserved = privateOutput.reserve((fs::path(path) / (layerName + ".shp")).string(), ".shp");
        writePath = dataPath = privateOutput.writePath();
    } else {
        // A new directory is written whole under a private name and renamed into place.
        std::string folder = path;
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        reserved = privateOutput.reserve(folder, "", true);
        writePath = privateOutput.privatePath();
        dataPath = writePath + "/" + layerName + ".shp";
    }
    if (!reserved) {
        // The reason goes where GDAL's messages go; the line is the one that the driver gives
        // for a folder it cannot write in (a .shp path fails at the layer step).
        CPLError(CE_Failure, CPLE_FileIO, "%s: cannot create a file beside it: %s", path.c_str(), std::strerror(errno));
        failOutput(singleFile && format == OutputFormat::Shapefile ? "Layer creation failed.\n"
                                                                   : "Creation of output file failed.\n");
    }
}

void VectorOutputClass::createDataSource(CSLConstList options)
{
    // A shapefile's writer seeks before each record of its three files: its writes go through
    // buffers that a seek does not write out. A FlatGeobuf's go there too, for the checks of
    // every write and close that its driver leaves unchecked (a GeoPackage is SQLite's, which
    // checks its writes and flushes the file at each commit).
    std::string driverPath = writePath;
    if (format == OutputFormat::Shapefile) {
        driverPath = BufferedFiles::routed(writePath);
    } else if (format == OutputFormat::FlatGeobuf) {
        driverPath = BufferedFiles::routedAsPlainFile(writePath);
    }
    std::string stale;
    BufferedFiles::takeFailure(stale);  // a failure of an earlier output is not this one's
    dataSource.reset(driver->Create(driverPath.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!dataSource) {
        failOutput("Creation of output file failed.\n");
    }
    layer = dataSource->CreateLayer(layerName.c_str(), layerSrs.get(), wkbPolygon, const_cast<char**>(options));
    if (layer == nullptr) {
        failOutput("Layer creation failed.\n");
    }

    OGRFieldDefn field(heightFieldName.c_str(), OFTReal);
    field.SetWidth(12);
    field.SetPrecision(2);
    if (layer->CreateField(&field, TRUE) != OGRERR_NONE) {
        failOutput("Creating " + heightFieldName + " field failed.\n");
    }

    featureDefinition = layer->GetLayerDefn();
    heightFieldIndex = layer->FindFieldIndex(heightFieldName.c_str(), TRUE);
    if (heightFieldIndex == -1) {
        // The driver shortened a long name to what its attribute table keeps; the field just
        // created is the last one, so the heights go there under the shortened name.
        heightFieldIndex = layer->GetLayerDefn()->GetFieldCount() - 1;
    }
}

void VectorOutputClass::startTransaction()
{
    if (dataSource->StartTransaction() != OGRERR_NONE) {
        failFeature(path, libraryWriteFailure());
    }
    pending = 0;
}

void VectorOutputClass::commitTransaction()
{
    // The features are stored by the commit; one that fails has stored none of them.
    if (dataSource->CommitTransaction() != OGRERR_NONE) {
        failFeature(path, libraryWriteFailure());
    }
    pending = 0;
}

std::string VectorOutputClass::libraryWriteFailure()
{
    // A GeoPackage's file is SQLite's, whose failure is the library's (the other drivers' files
    // are the buffered file system's, which keeps its own): the one met while the data source
    // was made, else the library's last message, else the one that closing the data source
    // shows (GDAL 3.10 may refuse a transaction without a message and report why only then).
    if (format != OutputFormat::GeoPackage) {
        return "";
    }
    if (!creationFailure.empty()) {
        return creationFailure;
    }
    const std::string last = CPLGetLastErrorMsg();
    if (!last.empty() || !dataSource) {
        return last;
    }
    GdalHelpers::ErrorRecorder recorder;
    layer = nullptr;
    transactions = false;
    dataSource.reset();
    return recorder.firstFailure();
}

void VectorOutputClass::writeBuilding(const OGRGeometry* polygon, double height)
{
    PreparedBuilding building = prepareBuilding(polygon, height);
    writePrepared(building);
}

PreparedBuilding VectorOutputClass::prepareBuilding(const OGRGeometry* polygon, double height) const
{
    PreparedBuilding building;
    building.height = height;
    if (rows) {
        if (polygon != nullptr) {
            building.indexed = geoPackageBlob(*polygon, srsId, building.blob, building.envelope);
        }
        return building;
    }
    // The definition's reference count is atomic, so features may be made on several threads.
    building.feature.reset(OGRFeature::CreateFeature(featureDefinition));
    building.feature->SetField(heightFieldIndex, height);
    building.feature->SetGeometry(polygon);  // the feature takes a copy
    return building;
}

void VectorOutputClass::writePrepared(PreparedBuilding& building)
{
    if (rows) {
        std::int64_t fid = 0;
        try {
            fid = rows->append(building.blob, building.envelope, building.height);
        } catch (const Sqlite::SqliteError& e) {
            failFeature(path, e.what());
        }
        ++written;
        if (building.indexed) {
            RtreeEntry entry;
            entry.id = fid;
            entry.box = rtreeBoxOf(building.envelope);
            indexEntries.push_back(entry);
        }
        return;
    }
    OGRFeature& feature = *building.feature;
    const OGRGeometry* polygon = feature.GetGeometryRef();
    const bool hasFootprint = polygon != nullptr && !polygon->IsEmpty();
    if (layer->CreateFeature(&feature) != OGRERR_NONE) {
        failFeature(path, libraryWriteFailure());
    }
    // What the check after closing expects to read back: this GDAL's FlatGeobuf writer stores
    // no feature without a geometry or with an empty one (the functions write none such).
    if (format != OutputFormat::FlatGeobuf || hasFootprint) {
        ++written;
    }
    // The FID that the driver gave it and the geometry as stored, as GDAL's own index takes them.
    const OGRGeometry* stored = feature.GetGeometryRef();
    if (packedIndex && stored != nullptr && !stored->IsEmpty()) {
        OGREnvelope envelope;
        stored->getEnvelope(&envelope);
        RtreeEntry entry;
        entry.id = feature.GetFID();
        entry.box = rtreeBoxOf(envelope);
        indexEntries.push_back(entry);
    }
    if (transactions && ++pending == FEATURES_PER_TRANSACTION) {
        commitTransaction();
        startTransaction();
    }
}

void VectorOutputClass::failWrite(const std::string& reason)
{
    failOutput("ERROR: unable to write OUTPUT_FILE \"" + path + "\": " + reason + "\n");
}

void VectorOutputClass::closeDataSource()
{
    GdalHelpers::ErrorRecorder recorder;
    layer = nullptr;
    dataSource.reset();  // GDALClose, which writes the files out; it returns no result
    // The file system's reason names the file, which the library's may not.
    std::string reason;
    if (BufferedFiles::takeFailure(reason)) {
        failWrite(reason);
    }
    if (recorder.failed()) {
        failWrite(recorder.firstFailure());
    }
}

void VectorOutputClass::rewriteEmptyFlatGeobuf()
{
    // This GDAL writes a FlatGeobuf without features as an empty file that no reader opens,
    // unless the file gets a spatial index: with none to sort, the features' order is safe.
    ::unlink(writePath.c_str());
    const char* const indexOptions[] = {"SPATIAL_INDEX=YES", nullptr};
    createDataSource(indexOptions);
    closeDataSource();
}

void VectorOutputClass::verifyWritten()
{
    GdalHelpers::ErrorRecorder recorder;
    const char* const drivers[] = {driverNameOf(format), nullptr};
    GDALDatasetUniquePtr check(GDALDataset::Open(dataPath.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers));
    if (!check || check->GetLayerCount() != 1) {
        failWrite(recorder.failed() ? recorder.firstFailure() : "the file written cannot be read back");
    }
    OGRLayer* readBack = check->GetLayer(0);  // owned by the data source
    long long count = 0;
    if (format == OutputFormat::GeoPackage) {
        // SQLite checks every write of its own; the count comes from the table.
        count = readBack->GetFeatureCount(TRUE);
    } else {
        // These drivers leave some of their writes unchecked: a short file shows only on reading.
        readBack->ResetReading();
        for (std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter> f(readBack->GetNextFeature()); f;
             f.reset(readBack->GetNextFeature())) {
            ++count;
        }
    }
    if (recorder.failed()) {
        failWrite(recorder.firstFailure());
    }
    if (count != written) {
        failWrite("the file holds " + std::to_string(count) + " of the " + std::to_string(written) +
                  " features written");
    }
    // A FlatGeobuf's header, rewritten with the count once the features are in, is a write of
    // its own that the driver leaves unchecked; readers trust it.
    if (format == OutputFormat::FlatGeobuf) {
        const long long declared = readBack->GetFeatureCount(FALSE);
        if (declared >= 0 && declared != written) {
            failWrite("its header counts " + std::to_string(declared) + " features, not the " +
                      std::to_string(written) + " written");
        }
    }
}

void VectorOutputClass::close()
{
    if (!dataSource && !rows) {
        return;
    }
    if (transactions) {
        commitTransaction();
        transactions = false;
    }
    if (rows) {
        try {
            rows->close();
        } catch (const Sqlite::SqliteError& e) {
            failWrite(e.what());
        }
        rows.reset();
    } else {
        closeDataSource();
    }
    if (packedIndex) {
        packedIndex = false;
        std::string reason;
        if (!writeGeoPackageRtree(writePath, tableName, geometryColumn, fidColumn, std::move(indexEntries), reason)) {
            // A GeoPackage without its index is not left to pass for the result.
            privateOutput.discard();
            failNamingTheFile("Spatial index creation failed.\n", path, reason);
        }
    }
    if (format == OutputFormat::FlatGeobuf && written == 0) {
        rewriteEmptyFlatGeobuf();
    }
    verifyWritten();
    if (upperCaseMembers) {
        // Still under their private names: the set takes the case of the extension asked for.
        for (const std::string& member : privateOutput.members()) {
            std::string renamed = member;
            std::transform(renamed.begin() + static_cast<long>(privateOutput.privatePath().size()), renamed.end(),
                           renamed.begin() + static_cast<long>(privateOutput.privatePath().size()),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            if (renamed != member && ::rename(member.c_str(), renamed.c_str()) != 0) {
                failWrite(std::strerror(errno));
            }
        }
    }
    try {
        privateOutput.publish(staleFilesReplacedBy(path, format));
    } catch (const std::runtime_error& e) {
        failOutput(std::string(e.what()) + "\n");
    }
}

void VectorOutputClass::discard()
{
    rows.reset();  // what it appended is rolled back with the connection
    if (dataSource) {
        // What the library says while the output is taken apart is of no use: it goes either way.
        CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
        packedIndex = false;
        indexEntries.clear();
        if (transactions) {
            // result deliberately not checked: the output is removed either way
            dataSource->RollbackTransaction();
            transactions = false;
        }
        layer = nullptr;
        dataSource.reset();
    }
    privateOutput.discard();  // a published output is no longer reserved: nothing to remove
}
