// The vector functions' feature total.
#include "vector/feature_total.h"

#include "run/progress.h"

long long progressFeatureTotal(OGRLayer* layer)
{
    return ProgressLine::followed() ? static_cast<long long>(layer->GetFeatureCount()) : -1;
}
