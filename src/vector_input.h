// Pieces that the vector functions share around their source layer: the feature total of
// the progress line, the refusal of coverage images over the source.
#ifndef BLDPREP_VECTOR_INPUT_H
#define BLDPREP_VECTOR_INPUT_H

#include "GdalDataModel.h"

#include <ogrsf_frmts.h>

#include <string>

// The number of features a pass over `layer` will read, for the progress line; counted only
// when progress is shown or reported, since some drivers count by reading the whole layer.
long long progressFeatureTotal(OGRLayer* layer);

// The image files that a coverage grid writes must never replace the source.
void refuseCoverageImagesOverInput(const std::string& ppmPath, const std::string& imageFile, const GdalDataModel& model,
                                   const std::string& source);

#endif
