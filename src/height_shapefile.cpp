// The height output: the format by extension, create, write one building, close; and the
// guard that keeps an output from ever being written over one of the inputs.
#include "height_shapefile.h"

#include "GdalHelpers.h"
#include "run_outcome.h"

#include <cpl_error.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

// The absolute path with every symbolic link of its existing part resolved.
fs::path resolved(const std::string& path)
{
    std::error_code ec;
    fs::path result = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::absolute(path).lexically_normal() : result;
}

std::string lowerExtension(const fs::path& path)
{
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// The files of one shapefile share their stem; these are the ones the driver reads or writes.
bool isShapefileMember(const fs::path& path)
{
    static const char* const extensions[] = {".shp", ".shx", ".dbf", ".prj", ".cpg", ".qix", ".sbn", ".sbx"};
    const std::string ext = lowerExtension(path);
    return std::any_of(std::begin(extensions), std::end(extensions), [&](const char* e) { return ext == e; });
}

// Whether `inner` is `outer` itself or lies somewhere below it.
bool isWithin(const fs::path& inner, const fs::path& outer)
{
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

bool samePath(const fs::path& a, const fs::path& b)
{
    return a == b || sameExistingFile(a.string(), b.string());
}

// The files that a driver writes or removes beside a single-file output: a GeoPackage's
// journals, a FlatGeobuf's scratch copy (removed when the file is closed, indexed or not).
std::vector<fs::path> scratchFiles(const fs::path& output, OutputFormat format)
{
    switch (format) {
        case OutputFormat::GeoPackage:
            return {output.string() + "-journal", output.string() + "-wal", output.string() + "-shm"};
        case OutputFormat::FlatGeobuf:
            return {output.parent_path() / (output.stem().string() + "_temp.fgb")};
        case OutputFormat::Shapefile:
            break;
    }
    return {};
}

bool wouldOverwrite(const fs::path& output, OutputFormat format, const fs::path& input)
{
    if (samePath(output, input)) {
        return true;
    }
    const std::vector<fs::path> scratch = scratchFiles(output, format);
    if (std::any_of(scratch.begin(), scratch.end(), [&](const fs::path& file) { return samePath(file, input); })) {
        return true;
    }
    const std::string outExt = lowerExtension(output);
    const bool singleFile = format != OutputFormat::Shapefile || outExt == ".shp" || outExt == ".dbf";
    // A single-file shapefile output (name.shp, name.dbf) writes every member file of that stem.
    if (format == OutputFormat::Shapefile && singleFile && isShapefileMember(input)) {
        fs::path outStem = output;
        fs::path inStem = input;
        if (outStem.replace_extension() == inStem.replace_extension()) {
            return true;
        }
    }
    // Any other shapefile output is a directory that receives the layer's files: it must not
    // be, or contain, an input. An output inside an input directory would add a layer to it.
    if (!singleFile && isWithin(input, output)) {
        return true;
    }
    std::error_code ec;
    return fs::is_directory(input, ec) && isWithin(output, input);
}

[[noreturn]] void failOutput(const std::string& line)
{
    std::cout << line << std::flush;
    exitRunAfterFailure(line);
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

}  // namespace

OutputFormat outputFormatFor(const std::string& outputFile)
{
    const std::string ext = lowerExtension(fs::path(outputFile));
    if (ext == ".gpkg") {
        return OutputFormat::GeoPackage;
    }
    if (ext == ".fgb") {
        return OutputFormat::FlatGeobuf;
    }
    return OutputFormat::Shapefile;
}

const char* driverNameOf(OutputFormat format)
{
    switch (format) {
        case OutputFormat::GeoPackage:
            return "GPKG";
        case OutputFormat::FlatGeobuf:
            return "FlatGeobuf";
        case OutputFormat::Shapefile:
            break;
    }
    return "ESRI Shapefile";
}

void throwWouldOverwrite(const std::string& keyword, const std::string& path, const std::string& target,
                         const std::string& choice)
{
    std::ostringstream msg;
    msg << "ERROR: " << keyword << " " << path << " would overwrite " << target << "; choose another " << choice << ".";
    throw std::runtime_error(msg.str());
}

bool sameExistingFile(const std::string& a, const std::string& b)
{
    struct stat sa;
    struct stat sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void refuseOutputOverInput(const std::string& outputFile, const std::vector<std::string>& inputs)
{
    if (outputFile.empty()) {
        return;  // names nothing; the driver refuses to create it
    }
    const fs::path output = resolved(outputFile);
    const OutputFormat format = outputFormatFor(outputFile);
    for (const std::string& input : inputs) {
        if (input.empty()) {
            continue;
        }
        if (wouldOverwrite(output, format, resolved(input))) {
            throwWouldOverwrite("OUTPUT_FILE", outputFile, "the input " + input, "output path");
        }
    }
}

void refuseWriteOver(const std::string& keyword, const std::string& path, const std::string& otherKeyword,
                     const std::string& otherPath)
{
    if (path.empty() || otherPath.empty()) {
        return;
    }
    const fs::path output = resolved(path);
    const fs::path other = resolved(otherPath);
    fs::path outStem = output;
    fs::path otherStem = other;
    // Any member of a shapefile, written over, spoils the whole data source.
    const bool sameShapefile = isShapefileMember(output) && isShapefileMember(other) &&
                               outStem.replace_extension() == otherStem.replace_extension();
    if (sameShapefile || wouldOverwrite(output, outputFormatFor(path), other)) {
        throwWouldOverwrite(keyword, path, otherKeyword + " " + otherPath, "path");
    }
}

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

HeightShapefileClass::HeightShapefileClass(const std::string& outputFile, const std::string& layerName,
                                           const std::string& heightFieldName, const OGRSpatialReference* srs,
                                           bool spatialIndex)
    : path(outputFile), format(outputFormatFor(outputFile)), layer(nullptr), heightFieldIndex(-1)
{
    GDALDriver* driver = requireDriver(driverNameOf(format));
    dataSource.reset(driver->Create(outputFile.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!dataSource) {
        failOutput("Creation of output file failed.\n");
    }

    // CreateLayer wants a mutable reference; it only clones it.
    std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter> layerSrs(srs != nullptr ? srs->Clone() : nullptr);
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
    layer = dataSource->CreateLayer(layerNameFor(layerName, outputFile, format).c_str(), layerSrs.get(), wkbPolygon,
                                    const_cast<char**>(options));
    if (layer == nullptr) {
        failOutput("Layer creation failed.\n");
    }

    OGRFieldDefn field(heightFieldName.c_str(), OFTReal);
    field.SetWidth(12);
    field.SetPrecision(2);
    if (layer->CreateField(&field, TRUE) != OGRERR_NONE) {
        failOutput("Creating " + heightFieldName + " field failed.\n");
    }

    createdLayerName = layer->GetName();
    if (packedIndex) {
        tableName = layer->GetName();
        geometryColumn = layer->GetGeometryColumn();
        fidColumn = layer->GetFIDColumn();
    }

    heightFieldIndex = layer->FindFieldIndex(heightFieldName.c_str(), TRUE);
    if (heightFieldIndex == -1) {
        // The driver shortened a long name to what its attribute table keeps; the field just
        // created is the last one, so the heights go there under the shortened name.
        heightFieldIndex = layer->GetLayerDefn()->GetFieldCount() - 1;
    }

    transactions = dataSource->TestCapability(ODsCTransactions) != 0;
    if (transactions) {
        startTransaction();
    }
}

HeightShapefileClass::~HeightShapefileClass()
{
    close();
}

void HeightShapefileClass::startTransaction()
{
    if (dataSource->StartTransaction() != OGRERR_NONE) {
        failOutput("Failed to create feature in shapefile.\n");
    }
    pending = 0;
}

void HeightShapefileClass::commitTransaction()
{
    // The features are stored by the commit; one that fails has stored none of them.
    if (dataSource->CommitTransaction() != OGRERR_NONE) {
        failOutput("Failed to create feature in shapefile.\n");
    }
    pending = 0;
}

void HeightShapefileClass::writeBuilding(const OGRGeometry* polygon, double height)
{
    std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter> feature(OGRFeature::CreateFeature(layer->GetLayerDefn()));
    feature->SetField(heightFieldIndex, height);
    feature->SetGeometry(polygon);  // the feature takes a copy
    if (layer->CreateFeature(feature.get()) != OGRERR_NONE) {
        failOutput("Failed to create feature in shapefile.\n");
    }
    // The FID that the driver gave it and the geometry as stored, as GDAL's own index takes them.
    const OGRGeometry* stored = feature->GetGeometryRef();
    if (packedIndex && stored != nullptr && !stored->IsEmpty()) {
        OGREnvelope envelope;
        stored->getEnvelope(&envelope);
        RtreeEntry entry;
        entry.id = feature->GetFID();
        entry.box = rtreeBoxOf(envelope);
        indexEntries.push_back(entry);
    }
    if (transactions && ++pending == FEATURES_PER_TRANSACTION) {
        commitTransaction();
        startTransaction();
    }
}

void HeightShapefileClass::close()
{
    if (dataSource && transactions) {
        commitTransaction();
        transactions = false;
    }
    layer = nullptr;
    dataSource.reset();  // GDALClose, which writes the files out
    if (packedIndex) {
        packedIndex = false;
        std::string reason;
        if (!writeGeoPackageRtree(path, tableName, geometryColumn, fidColumn, std::move(indexEntries), reason)) {
            // SQLite's reason goes where GDAL's own messages go; a GeoPackage without its index
            // is not left to pass for the result.
            CPLError(CE_Failure, CPLE_AppDefined, "%s: %s", path.c_str(), reason.c_str());
            std::error_code ec;
            fs::remove(path, ec);
            failOutput("Spatial index creation failed.\n");
        }
    }
}

void HeightShapefileClass::discard()
{
    if (!dataSource) {
        return;
    }
    // What the library says while the output is taken apart is of no use: it goes either way
    // (a GeoPackage's table made in the rolled-back transaction is gone when it is closed).
    CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
    packedIndex = false;
    indexEntries.clear();
    if (transactions) {
        // result deliberately not checked: the output is removed either way
        dataSource->RollbackTransaction();
        transactions = false;
    }
    if (format == OutputFormat::Shapefile) {
        // Only this layer's files: a directory output may hold other shapefiles of the user's.
        for (int i = 0; i < dataSource->GetLayerCount(); ++i) {
            if (dataSource->GetLayer(i) == layer) {
                dataSource->DeleteLayer(i);  // result deliberately not checked: nothing else to try
                break;
            }
        }
        layer = nullptr;
        dataSource.reset();
        return;
    }
    layer = nullptr;
    dataSource.reset();
    // The file was made by this run (the driver removed whatever stood at the path before).
    std::error_code ec;
    fs::remove(path, ec);
}
