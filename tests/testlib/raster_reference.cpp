// The reference classification of the raster tests: one pixel at a time, no shortcuts, so
// that it can be trusted against the tool's own passes.
#include "testlib/raster_reference.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

namespace testsupport {

// Works out, pixel by pixel, what a raster repair or a coverage picture should contain.
// referenceRepair classifies each pixel, counts the classes, replaces the pixels that are not
// valid and merges the results into square cells; referenceCoverage only separates data from
// nodata. The cell numbers are what ppmText turns into colours, and the counts are what the
// reportLines methods turn into text. Comparisons with nodata and the limits use the pixel
// narrowed to float.
double doubleWithBits(uint64_t bits)
{
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Any NaN matches any other, but everything else is compared by its bits, so 0.0 and -0.0 count as
// different.
bool samePixel(double expected, double actual)
{
    return std::isnan(expected) ? std::isnan(actual) : std::memcmp(&expected, &actual, sizeof(double)) == 0;
}

float asFloat32(double value)
{
    // Past the largest float, 0x1.fffffep127, the library's conversion gives an infinity,
    // even below the half step up to which rounding to nearest would still give that float.
    const double largest = 0x1.fffffep127;
    // NaN and infinities skip this branch and convert directly; 1e39 becomes infinity and -1e39
    // negative infinity.
    if (std::isfinite(value) && std::fabs(value) > largest) {
        return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

double storedAs(GDALDataType type, double value)
{
    if (type == GDT_Float32 || type == GDT_CFloat32) {
        return static_cast<double>(asFloat32(value));
    }
    if (type == GDT_Float64 || type == GDT_CFloat64) {
        return value;
    }
    // Adding 0.0 turns -0.0 into 0.0, which matters because samePixel compares bits. Nothing is
    // rounded or limited here.
    return value + 0.0;  // an integer type has no -0
}

PixelClass classifyPixel(double stored, const RepairSettings& settings)
{
    const float pixel = asFloat32(stored);
    // NaN has to be caught first, since every comparison below is false for it and it would end up
    // as valid.
    if (std::isnan(pixel) || (settings.sourceNodata && pixel == asFloat32(*settings.sourceNodata))) {
        return CLASS_NODATA;
    }
    // The limits stay double: with clampMax 0.1, a pixel of 0.1 is about 0.1000000015 as a float
    // and counts as above. A pixel equal to a limit is kept.
    const double value = pixel;
    if (value < settings.clampMin) {
        return CLASS_BELOW_MIN;
    }
    if (value > settings.clampMax) {
        return CLASS_ABOVE_MAX;
    }
    if (settings.minMag > static_cast<double>(std::fabs(pixel))) {
        return CLASS_SMALL_MAG;
    }
    return CLASS_VALID;
}

std::string ppmText(int columns, int rows, const std::vector<int>& cells)
{
    // The index is the cell number: 0 no valid pixel, 1 only valid ones, 2 mixed, 3 and 4 without
    // and with data in a band other than 1.
    static const char* const palette[] = {"  0   0   0", "  0 255   0", "  0 255 255", "255 255 255", "255   0   0"};
    std::string text = "P3\n" + std::to_string(columns) + " " + std::to_string(rows) + " 255\n";
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            text += palette[cells[static_cast<size_t>(r) * columns + c]];
            text += c + 1 < columns ? " " : "\n";
        }
    }
    return text;
}

namespace {

std::string countLine(const std::string& head, long long count, double total)
{
    std::ostringstream line;
    // The stream's six digits apply, so 1 of 3 gives 33.3333%. The total must not be 0.
    line << head << count << " (" << count * 100.0 / total << "%)";
    return line.str();
}

std::string withValue(const std::string& head, double value)
{
    std::ostringstream text;
    text << head << value << ": ";
    return text.str();
}

}  // namespace

std::vector<std::string> RepairReference::reportLines(const RepairSettings& settings) const
{
    const double total = static_cast<double>(pixels.size());
    // Nodata pixels are left out of this sum, although referenceRepair writes the replacement to
    // them as well.
    const long long modified = counts[CLASS_BELOW_MIN] + counts[CLASS_ABOVE_MAX] + counts[CLASS_SMALL_MAG];
    return {
        countLine("Num NODATA values ", counts[CLASS_NODATA], total),
        countLine(withValue("Num values below min clamp ", settings.clampMin), counts[CLASS_BELOW_MIN], total),
        countLine(withValue("Num values above max clamp ", settings.clampMax), counts[CLASS_ABOVE_MAX], total),
        countLine(withValue("Num values with fabs() below minMag ", settings.minMag), counts[CLASS_SMALL_MAG], total),
        countLine("Num VALID  values ", counts[CLASS_VALID], total),
        countLine("Num values modified: ", modified, total),
        countLine("Num DATA values: ", counts[CLASS_VALID], total),
    };
}

RepairReference referenceRepair(int width, int height, const std::vector<double>& pixels,
                                const RepairSettings& settings)
{
    RepairReference ref;
    const int s = settings.cellSize;
    // Rounds up, so a width of 10 with cells of 4 gives 3 columns, the last one covering 2 pixels.
    // Width and cell size must be at least 1.
    ref.columns = (width - 1) / s + 1;
    ref.rows = (height - 1) / s + 1;
    ref.cells.assign(static_cast<size_t>(ref.columns) * ref.rows, -1);
    ref.pixels = pixels;
    const double replacement = storedAs(settings.type, settings.nodataVal);
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            const size_t k = static_cast<size_t>(i) * width + j;
            const PixelClass c = classifyPixel(pixels[k], settings);
            ++ref.counts[c];
            const int flag = c == CLASS_VALID ? 1 : 0;
            if (!flag) {
                ref.pixels[k] = replacement;
            }
            int& cell = ref.cells[static_cast<size_t>(i / s) * ref.columns + j / s];
            // -1 means not yet seen. The flags 1, 1, 0, 1 take a cell through 1, 1, 2, 2; once
            // mixed it stays mixed, because no flag equals 2.
            cell = (cell == -1 || cell == flag) ? flag : 2;
        }
    }
    return ref;
}

std::vector<std::string> CoverageReference::reportLines() const
{
    const double total = static_cast<double>(nodata + data);
    return {countLine("Num NODATA values ", nodata, total), countLine("Num VALID  values ", data, total)};
}

CoverageReference referenceCoverage(int width, int height, const std::vector<double>& pixels,
                                    std::optional<double> nodata, int cellSize, int band)
{
    CoverageReference ref;
    const int s = cellSize;
    ref.columns = (width - 1) / s + 1;
    ref.rows = (height - 1) / s + 1;
    // Band 1 starts unseen and merges as in referenceRepair. Another band starts at 3, and a
    // single data pixel turns the cell to 4 for good.
    ref.cells.assign(static_cast<size_t>(ref.columns) * ref.rows, band == 1 ? -1 : 3);
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            const float pixel = asFloat32(pixels[static_cast<size_t>(i) * width + j]);
            const bool isNodata = std::isnan(pixel) || (nodata && pixel == asFloat32(*nodata));
            ++(isNodata ? ref.nodata : ref.data);
            int& cell = ref.cells[static_cast<size_t>(i / s) * ref.columns + j / s];
            if (band == 1) {
                const int flag = isNodata ? 0 : 1;
                cell = (cell == -1 || cell == flag) ? flag : 2;
            } else if (!isNodata) {
                cell = 4;
            }
        }
    }
    return ref;
}

}  // namespace testsupport
