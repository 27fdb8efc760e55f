// The vector functions' feature total.
#include "vector/vector_input.h"

#include "run/progress.h"

long long progressFeatureTotal(OGRLayer* layer)
{
    return ProgressLine::followed() ? static_cast<long long>(layer->GetFeatureCount()) : -1;
}
