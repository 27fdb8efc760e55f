// The output's format by extension.
#include "output/output_format.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>

namespace fs = std::filesystem;

std::string lowerExtension(const std::string& path)
{
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

bool isShapefileMember(const std::string& path)
{
    static const char* const extensions[] = {".shp", ".shx", ".dbf", ".prj", ".cpg", ".qix", ".sbn", ".sbx"};
    const std::string ext = lowerExtension(path);
    return std::any_of(std::begin(extensions), std::end(extensions), [&](const char* e) { return ext == e; });
}

OutputFormat outputFormatFor(const std::string& outputFile)
{
    const std::string ext = lowerExtension(outputFile);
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
