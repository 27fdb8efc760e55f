// DataSetClass carries one run: the parameter record plus the dispatch to the one
// processing function that the template's FUNCTION names.
#ifndef BLDPREP_DATA_SET_H
#define BLDPREP_DATA_SET_H

#include "template/parameter_template.h"

class DataSetClass : public ParameterTemplateClass {
public:
    DataSetClass();
    ~DataSetClass();

    // Calls the processing member that FUNCTION names; throws for any other value.
    void run();

    void combine3D2D();
    void fixRaster();
    void fixVector();
    void vectorCvg();
    void mbRasterCvg();
};

#endif
