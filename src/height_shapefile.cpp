// The height shapefile output: create, write one building, close; and the guard that keeps
// an output from ever being written over one of the inputs.
#include "height_shapefile.h"

#include "GdalHelpers.h"
#include "run_outcome.h"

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

bool wouldOverwrite(const fs::path& output, const fs::path& input)
{
    if (output == input || sameExistingFile(output.string(), input.string())) {
        return true;
    }
    // A single-file output (name.shp, name.dbf) writes every member file of that stem.
    const std::string outExt = lowerExtension(output);
    if ((outExt == ".shp" || outExt == ".dbf") && isShapefileMember(input)) {
        fs::path outStem = output;
        fs::path inStem = input;
        if (outStem.replace_extension() == inStem.replace_extension()) {
            return true;
        }
    }
    // Any other output name is a directory that receives the layer's files: it must not be,
    // or contain, an input. An output inside an input directory would add a layer to it.
    if (outExt != ".shp" && outExt != ".dbf" && isWithin(input, output)) {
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

}  // namespace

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
    for (const std::string& input : inputs) {
        if (input.empty()) {
            continue;
        }
        if (wouldOverwrite(output, resolved(input))) {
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
    if (sameShapefile || wouldOverwrite(output, other)) {
        throwWouldOverwrite(keyword, path, otherKeyword + " " + otherPath, "path");
    }
}

GDALDriver* requireShapefileDriver()
{
    const char* driverName = "ESRI Shapefile";
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driverName);  // owned by the manager
    if (driver == nullptr) {
        std::fflush(stdout);
        std::printf("%s driver not available.\n", driverName);
        std::fflush(stdout);
        exitRunAfterFailure(std::string(driverName) + " driver not available.");
    }
    return driver;
}

HeightShapefileClass::HeightShapefileClass(const std::string& outputFile, const std::string& layerName,
                                           const std::string& heightFieldName, const OGRSpatialReference* srs)
    : layer(nullptr), heightFieldIndex(-1)
{
    GDALDriver* driver = requireShapefileDriver();
    dataSource.reset(driver->Create(outputFile.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!dataSource) {
        failOutput("Creation of output file failed.\n");
    }

    // CreateLayer wants a mutable reference; it only clones it.
    std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter> layerSrs(srs != nullptr ? srs->Clone() : nullptr);
    if (layerSrs) {
        layerSrs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    }
    layer = dataSource->CreateLayer(layerName.c_str(), layerSrs.get(), wkbPolygon, nullptr);
    if (layer == nullptr) {
        failOutput("Layer creation failed.\n");
    }

    OGRFieldDefn field(heightFieldName.c_str(), OFTReal);
    field.SetWidth(12);
    field.SetPrecision(2);
    if (layer->CreateField(&field, TRUE) != OGRERR_NONE) {
        failOutput("Creating " + heightFieldName + " field failed.\n");
    }

    heightFieldIndex = layer->FindFieldIndex(heightFieldName.c_str(), TRUE);
    if (heightFieldIndex == -1) {
        // The driver shortened a long name to what its attribute table keeps; the field just
        // created is the last one, so the heights go there under the shortened name.
        heightFieldIndex = layer->GetLayerDefn()->GetFieldCount() - 1;
    }
}

HeightShapefileClass::~HeightShapefileClass()
{
    close();
}

void HeightShapefileClass::writeBuilding(const OGRGeometry* polygon, double height)
{
    std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter> feature(OGRFeature::CreateFeature(layer->GetLayerDefn()));
    feature->SetField(heightFieldIndex, height);
    feature->SetGeometry(polygon);  // the feature takes a copy
    if (layer->CreateFeature(feature.get()) != OGRERR_NONE) {
        failOutput("Failed to create feature in shapefile.\n");
    }
}

void HeightShapefileClass::close()
{
    layer = nullptr;
    dataSource.reset();  // GDALClose, which writes the files out
}
