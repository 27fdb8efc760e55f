// The coverage of the bands of a raster: which pixels hold their band's nodata value or a NaN,
// counted and drawn for every band in one pass over the rows, spread over the cores.
#ifndef BLDPREP_BAND_COVERAGE_H
#define BLDPREP_BAND_COVERAGE_H

#include "coverage_rows.h"
#include "worker_pool.h"

#include <vector>

// One band's test and what it gathers.
struct BandCoverage {
    bool hasNodata = false;
    float nodata = 0.0f;  // a pixel is nodata when its float value equals this or is a NaN
    CoverageRowsClass* image = nullptr;
    long long nodataCount = 0;
    long long dataCount = 0;
};

class CoveragePassClass {
public:
    CoveragePassClass(int width, WorkerPoolClass& pool);

    // Counts and draws rows [y0, y0 + h) of `band`, held as floats at `rows`, `width` per row.
    void process(BandCoverage& band, const float* rows, int y0, int h);

    // The same for two bands whose pixels lie side by side at `rows` (band 1's, band 2's, ...;
    // 2 * `width` floats per row), both counted in one sweep over them.
    void processPair(BandCoverage& first, BandCoverage& second, const float* rows, int y0, int h);

private:
    template <int bands>
    void sweep(BandCoverage* const (&band)[bands], const float* rows, int y0, int h);

    int width;
    WorkerPoolClass& pool;
};

#endif
