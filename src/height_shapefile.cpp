// The height shapefile output: create, write one building, close.
#include "height_shapefile.h"

#include <cstdio>
#include <cstdlib>

void refuseOutputOverInput(const std::string&, const std::vector<std::string>&) {}

HeightShapefileClass::HeightShapefileClass(const std::string&, const std::string&, const std::string&,
                                           const OGRSpatialReference*)
    : dataSource(nullptr), layer(nullptr), heightFieldIndex(-1)
{
    std::printf("height shapefile output is not available in this build\n");
    std::exit(1);
}

HeightShapefileClass::~HeightShapefileClass() { close(); }

void HeightShapefileClass::writeBuilding(const OGRGeometry*, double) {}

void HeightShapefileClass::close()
{
    if (dataSource != nullptr) {
        GDALClose(dataSource);
        dataSource = nullptr;
    }
}
