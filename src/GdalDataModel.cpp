// GdalDataModel: opening the building source, point queries, and the path report.
#include "GdalDataModel.h"

#include <stdexcept>

GdalDataModel::GdalDataModel(const std::string&, const std::string&)
    : wgs84Srs(nullptr),
      layerSrs(nullptr),
      wgs84ToLayer(nullptr),
      layerToWgs84(nullptr),
      heightFieldIndex(-1),
      dataSource(nullptr),
      layer(nullptr)
{
    throw std::runtime_error("ERROR: GdalDataModel is not available in this build");
}

GdalDataModel::~GdalDataModel() = default;

std::map<long, double> GdalDataModel::getBuildingsAtPoint(double, double) const
{
    throw std::runtime_error("ERROR: getBuildingsAtPoint is not available in this build");
}

double GdalDataModel::getMaxBuildingHeightAtPoint(double, double) const
{
    throw std::runtime_error("ERROR: getMaxBuildingHeightAtPoint is not available in this build");
}

// ---- Path debug report ----

void GdalDataModel::printDebugInfo() const
{
    throw std::runtime_error("ERROR: printDebugInfo is not available in this build");
}
