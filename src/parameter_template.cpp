// The parameter record: defaults, listing, and the reader of template files.
#include "parameter_template.h"

ParameterTemplateClass::ParameterTemplateClass()
    : NAME("test"),
      FUNCTION("combine3D2D"),
      NODATA_VAL(1.0e30),
      CLAMP_MIN(-100.0),
      CLAMP_MAX(5000.0),
      MIN_MAG(0.0),
      IMAGE_LON_LAT_RES(0.0001),
      VERBOSE(0),
      SEED(0)
{
}

ParameterTemplateClass::~ParameterTemplateClass() = default;
