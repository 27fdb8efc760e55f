// The value a band's pixel holds as the raster functions test it: a 32-bit float by the one
// conversion that the library's reading into a Float32 buffer makes, and for a signed-byte
// band the signed value of its byte.
#ifndef BLDPREP_PIXEL_VALUE_H
#define BLDPREP_PIXEL_VALUE_H

#include <gdal_priv.h>

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <limits>

// The double as a 32-bit float, as the library converts it: a finite value beyond the float
// range becomes an infinity (3.4028235e38 too, which rounding to nearest would make FLT_MAX);
// every other value is rounded to nearest.
inline float toFloat(double value)
{
    if (value > static_cast<double>(FLT_MAX)) {
        return std::numeric_limits<float>::infinity();
    }
    if (value < -static_cast<double>(FLT_MAX)) {
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

// The pixel's 32-bit float value; a complex pixel's is its real part's. The integer types,
// 64-bit ones included, are rounded to nearest, as the library does.
template <typename T>
inline float pixelFloat(T value)
{
    return static_cast<float>(value);
}
template <>
inline float pixelFloat<double>(double value)
{
    return toFloat(value);
}

// GDAL before 3.7 has no signed 8-bit type: such a band is a Byte band marked as signed. Its
// pixels and its nodata value are the signed values -128..127 that its bytes hold, as the
// library's own statistics take them; the library reads the bytes as 0..255 all the same.
// (GDAL 3.7 on reads such a file as an Int8 band, whose values the library converts itself;
// the old form can still come from a driver or a VRT that sets the mark.)
bool isSignedByte(GDALRasterBand* band);

// The signed 8-bit type of GDAL 3.7 on; never true before, where no such type exists.
bool isInt8(GDALDataType type);

// A data type's name as the reports give it: the signed 8-bit type is "Byte", as GDAL names a
// signed-byte band before 3.7, so that a report does not depend on the version.
const char* reportedTypeName(GDALDataType type);

// Turns `n` bytes of a signed-byte band, read as floats (0..255), into their signed values.
void signedByteFloats(float* values, size_t n);

#endif
