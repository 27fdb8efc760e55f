// fixRaster's rule for each pixel: the tests on its 32-bit float value (NaN and source
// nodata, clamps, smallest magnitude), the replacement of a pixel that fails one, the count
// of each class and the statistics of the valid pixels.
#ifndef BLDPREP_REPAIR_RULE_H
#define BLDPREP_REPAIR_RULE_H

#include <gdal_priv.h>

#include <cstdint>

// What a pixel is tested against; every test is made on the pixel's 32-bit float value (a
// signed-byte band's pixel: its signed value). A NaN pixel is nodata whatever the rule.
struct RepairRule {
    bool hasNodata = false;
    float nodata = 0.0f;  // the source's nodata value as a float
    double clampMin = 0.0;
    double clampMax = 0.0;
    double minMag = 0.0;
    double nodataVal = 0.0;  // the replacement, as the band's type stores it
};

struct RepairCounts {
    long long nodata = 0;
    long long belowMin = 0;
    long long aboveMax = 0;
    long long smallMag = 0;
    long long valid = 0;
    void add(const RepairCounts& other);
};

// Minimum, maximum, mean and spread of the valid pixels (never a NaN), gathered in parts
// and merged without losing precision.
struct ValidStatistics {
    long long count = 0;
    double min = 0.0;
    double max = 0.0;
    long double mean = 0.0L;
    long double m2 = 0.0L;  // sum of squared differences from the mean
    void merge(const ValidStatistics& other);
    double stddev() const;  // of the population
};

// What the runs of one part of a band gather.
struct RepairTally {
    RepairCounts counts;
    ValidStatistics stats;
};

// The rule applied to runs of pixels of one band of data type `type`.
class PixelRuleClass {
public:
    static constexpr int runLimit = 1024;  // pixels per run: its valid mask stays on the stack

    // Throws std::logic_error for a data type it cannot repair.
    PixelRuleClass(GDALDataType type, bool signedByte, const RepairRule& rule);

    // Classifies and repairs the `n` (at most runLimit) pixels at `pixels`, held in the band's
    // type (complex pixels are tested on their real part). When `count` is set the pixels are
    // counted in `tally`, and the returned bits say whether a replaced (SEEN_OFF) and a valid
    // (SEEN_ON) pixel was seen; 0 otherwise.
    uint8_t repairRun(void* pixels, int n, bool count, RepairTally& tally) const;

    GDALDataType dataType() const { return type; }
    // The bytes of one pixel in the band's type.
    int pixelBytes() const { return GDALGetDataTypeSizeBytes(type); }

    // The tests of a pixel, all on its 32-bit float value f, with thresholds rounded once so
    // that each compares two floats: (double)f < clampMin exactly when f < below, and so on.
    struct FloatTests {
        bool hasNodata;
        float nodata;
        float below;      // the smallest float not below CLAMP_MIN
        float above;      // the largest float not above CLAMP_MAX
        float magnitude;  // the smallest float not below MIN_MAG
    };

private:
    GDALDataType type;
    bool signedByte;
    FloatTests tests;
    double nodataVal;
};

#endif
