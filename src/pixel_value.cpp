// The float value of a pixel and the mark of a signed-byte band.
#include "pixel_value.h"

#include <cpl_string.h>

#include <cfloat>
#include <cmath>
#include <limits>

float toFloat(double value)
{
    const double overflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);  // FLT_MAX + half an ulp
    if (std::isfinite(value) && std::fabs(value) >= overflow) {
        return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

bool isSignedByte(GDALRasterBand* band)
{
    const char* pixelType = band->GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
    return band->GetRasterDataType() == GDT_Byte && pixelType != nullptr && EQUAL(pixelType, "SIGNEDBYTE");
}
