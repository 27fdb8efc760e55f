// Pieces that the vector functions share around their source layer: the feature total of
// the progress line, the refusal of coverage images over the source, the output field's name.
#ifndef BLDPREP_VECTOR_INPUT_H
#define BLDPREP_VECTOR_INPUT_H

#include "vector/GdalDataModel.h"

#include <ogrsf_frmts.h>

#include <string>

// The number of features a pass over `layer` will read, for the progress line; counted only
// when progress is shown or reported, since some drivers count by reading the whole layer.
long long progressFeatureTotal(OGRLayer* layer);

// An output height field needs a name that readers can address: throws std::runtime_error
// naming OUTPUT_HEIGHT_FIELD_NAME and what to set when `outputHeightFieldName` is empty.
void requireOutputHeightFieldName(const std::string& outputHeightFieldName);

// The image files that a coverage grid writes must never replace the source.
void refuseCoverageImagesOverInput(const std::string& ppmPath, const std::string& imageFile, const GdalDataModel& model,
                                   const std::string& source);

#endif
