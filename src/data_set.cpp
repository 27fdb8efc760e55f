// DataSetClass: the dispatch on FUNCTION and the five processing functions.
#include "data_set.h"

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

// ---- combine3D2D ----

void DataSetClass::combine3D2D()
{
    throw std::runtime_error("ERROR: combine3D2D is not available in this build");
}

// ---- fixRaster ----

void DataSetClass::fixRaster()
{
    throw std::runtime_error("ERROR: fixRaster is not available in this build");
}

// ---- fixVector ----

void DataSetClass::fixVector()
{
    throw std::runtime_error("ERROR: fixVector is not available in this build");
}

// ---- vectorCvg ----

void DataSetClass::vectorCvg()
{
    throw std::runtime_error("ERROR: vectorCvg is not available in this build");
}

// ---- mbRasterCvg ----

void DataSetClass::mbRasterCvg()
{
    throw std::runtime_error("ERROR: mbRasterCvg is not available in this build");
}
