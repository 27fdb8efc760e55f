// The mark of a signed-byte band and the signed values of its bytes.
#include "raster/pixel_value.h"

#include <cpl_string.h>

bool isSignedByte(GDALRasterBand* band)
{
    const char* pixelType = band->GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
    // The mark counts only on a Byte band; a band without it gives null, which must be ruled out
    // before EQUAL compares, ignoring case.
    return band->GetRasterDataType() == GDT_Byte && pixelType != nullptr && EQUAL(pixelType, "SIGNEDBYTE");
}

bool isInt8(GDALDataType type)
{
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 7, 0)
    return type == GDT_Int8;
#else
    (void)type;
    return false;
#endif
}

const char* reportedTypeName(GDALDataType type)
{
    return isInt8(type) ? GDALGetDataTypeName(GDT_Byte) : GDALGetDataTypeName(type);
}

void signedByteFloats(float* values, size_t n)
{
    for (size_t k = 0; k < n; ++k) {
        // 127 stays, 128 becomes -128 and 255 becomes -1; no result reaches 128, so a second call
        // changes nothing.
        values[k] = values[k] >= 128.0f ? values[k] - 256.0f : values[k];
    }
}
