// The vector functions' shared pieces around their source layer.
#include "vector/vector_input.h"

#include "picture/coverage_grid.h"
#include "run/progress.h"

#include <stdexcept>

long long progressFeatureTotal(OGRLayer* layer)
{
    return ProgressLine::followed() ? static_cast<long long>(layer->GetFeatureCount()) : -1;
}

void refuseCoverageImagesOverInput(const std::string& ppmPath, const std::string& imageFile, const GdalDataModel& model,
                                   const std::string& source)
{
    refuseImageOverInput("TMP_IMAGE_FILE", ppmPath, model.dataSource, source);
    refuseImageOverInput("IMAGE_FILE", imageFile, model.dataSource, source);
}

void requireOutputHeightFieldName(const std::string& outputHeightFieldName)
{
    if (outputHeightFieldName.empty()) {
        throw std::runtime_error(
            "ERROR: OUTPUT_HEIGHT_FIELD_NAME is empty; set it to the name of the output's height field, such as "
            "OUTPUT_HEIGHT_FIELD_NAME \"HEIGHT\".");
    }
}
