// The vector functions' shared pieces around their source layer.
#include "vector_input.h"

#include "coverage_grid.h"
#include "progress.h"

// Gives the vector functions a feature count for their progress line, or -1 when nobody follows
// it, and refuses picture paths that would land on the source being read.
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
