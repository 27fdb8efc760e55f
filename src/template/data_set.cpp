// DataSetClass: the dispatch on FUNCTION to the five processing functions, each defined in
// the source file named after it.
#include "template/data_set.h"

#include <sstream>
#include <stdexcept>

DataSetClass::DataSetClass() = default;

DataSetClass::~DataSetClass() = default;

void DataSetClass::run()
{
    if (FUNCTION == "combine3D2D") {
        combine3D2D();
    } else if (FUNCTION == "fixRaster") {
        fixRaster();
    } else if (FUNCTION == "fixVector") {
        fixVector();
    } else if (FUNCTION == "vectorCvg") {
        vectorCvg();
    } else if (FUNCTION == "mbRasterCvg") {
        mbRasterCvg();
    } else {
        std::ostringstream errStr;
        errStr << "ERROR: function set to unrecognized value: " << FUNCTION;
        throw std::runtime_error(errStr.str());
    }
}
