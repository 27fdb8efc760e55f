// The value a band's pixel holds as the raster functions test it: a 32-bit float, and for
// a signed-byte band the signed value of its byte.
#ifndef BLDPREP_PIXEL_VALUE_H
#define BLDPREP_PIXEL_VALUE_H

#include <gdal_priv.h>

// The double rounded to a 32-bit float; a finite value beyond the float range becomes an
// infinity by rule rather than by an out-of-range conversion.
float toFloat(double value);

// The pixel as the 32-bit float that the library gives for it when read as Float32 (an
// overflowing double becomes an infinity, as IEEE arithmetic rounds it).
template <typename T>
inline float pixelFloat(T value)
{
    return static_cast<float>(value);
}

// GDAL 3.6 has no signed 8-bit type: such a band is a Byte band marked as signed.
bool isSignedByte(GDALRasterBand* band);

#endif
