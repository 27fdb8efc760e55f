// A plain reference of what the raster functions must produce, written independently of the
// tool's code: the pixel classes, counters, repaired pixels and coverage image cells.
#ifndef BLDPREP_RASTER_REFERENCE_H
#define BLDPREP_RASTER_REFERENCE_H

#include <gdal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The double whose bits are `bits`: a NaN of a chosen sign and payload.
double doubleWithBits(uint64_t bits);

// Whether an output pixel is the one expected: bit for bit (a -0.0 is no 0.0), any NaN for a NaN.
bool samePixel(double expected, double actual);

// The 32-bit float that a pixel value is tested as: an infinity beyond the largest float,
// otherwise rounded to nearest.
float asFloat32(double value);

// The value as a band of `type` stores it (a Float32 band rounds to float; integer types are
// given values they hold).
double storedAs(GDALDataType type, double value);

struct RepairSettings {
    GDALDataType type = GDT_Float32;
    std::optional<double> sourceNodata;
    double nodataVal = 1e30;
    double clampMin = -100.0;
    double clampMax = 5000.0;
    double minMag = 0.0;
    int cellSize = 1;  // pixels per image cell
};

// Classes in the order of the tests: nodata, below min clamp, above max clamp, small magnitude, valid.
enum PixelClass { CLASS_NODATA = 0, CLASS_BELOW_MIN, CLASS_ABOVE_MAX, CLASS_SMALL_MAG, CLASS_VALID };

// A NaN pixel is nodata, whatever the source's nodata value (or none).
PixelClass classifyPixel(double stored, const RepairSettings& settings);

// A plain text PPM of `columns` x `rows` cells, each an index into black, green, cyan, white, red.
std::string ppmText(int columns, int rows, const std::vector<int>& cells);

struct RepairReference {
    long long counts[5] = {0, 0, 0, 0, 0};  // by PixelClass
    std::vector<double> pixels;             // the repaired band, row-major
    int columns = 0;
    int rows = 0;
    std::vector<int> cells;  // 0 all replaced, 1 all valid, 2 both; row-major

    // The seven report lines of the repair, from "Num NODATA values" to "Num DATA values: ".
    std::vector<std::string> reportLines(const RepairSettings& settings) const;
};

// The repair of a `width` x `height` band of stored values `pixels` (row-major).
RepairReference referenceRepair(int width, int height, const std::vector<double>& pixels,
                                const RepairSettings& settings);

struct CoverageReference {
    long long nodata = 0;
    long long data = 0;
    int columns = 0;
    int rows = 0;
    std::vector<int> cells;  // band 1 rule: 0 all nodata, 1 all data, 2 both; band 2 rule: 3 no data, 4 data

    // The band's two report lines, "Num NODATA values " and "Num VALID  values ".
    std::vector<std::string> reportLines() const;
};

// The coverage of one band as the two-band coverage reports and draws it; `band` is 1 or 2.
// A NaN pixel is nodata.
CoverageReference referenceCoverage(int width, int height, const std::vector<double>& pixels,
                                    std::optional<double> nodata, int cellSize, int band);

}  // namespace testsupport

#endif
