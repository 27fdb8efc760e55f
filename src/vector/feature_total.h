// The feature total of the vector functions' progress line.
#ifndef BLDPREP_FEATURE_TOTAL_H
#define BLDPREP_FEATURE_TOTAL_H

#include <ogrsf_frmts.h>

// The number of features a pass over `layer` will read, for the progress line; counted only
// when progress is shown or reported, since some drivers count by reading the whole layer.
long long progressFeatureTotal(OGRLayer* layer);

#endif
