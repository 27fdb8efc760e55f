// One repair pass over a band: blocks of pixels classified and repaired in place by the
// pixel rule, spread over the cores, each pixel counted once however often it comes by.
#ifndef BLDPREP_REPAIR_PASS_H
#define BLDPREP_REPAIR_PASS_H

#include "picture/coverage_rows.h"
#include "raster/repair_rule.h"
#include "run/progress.h"
#include "support/worker_pool.h"

#include <gdal_priv.h>

#include <memory>

// One repair over a band of `width` x `height` pixels of data type `type`: classifies and
// repairs blocks of pixels in place, counts every pixel once however often it comes by,
// gathers the statistics of the valid pixels and the coverage image's cells.
class RepairPassClass {
public:
    // `image` (may be null) receives the coverage cells; `progress` (may be null) a step for
    // every row of pixels counted.
    RepairPassClass(GDALDataType type, bool signedByte, int width, int height, const RepairRule& rule,
                    CoverageRowsClass* image, WorkerPoolClass& pool, ProgressLine* progress);
    ~RepairPassClass();
    RepairPassClass(const RepairPassClass&) = delete;
    RepairPassClass& operator=(const RepairPassClass&) = delete;

    // Repairs window (x0, y0, w, h) of the band held at `data` in the band's own type, rows
    // `lineBytes` apart. Throws what the image throws when one of its rows cannot be written.
    void process(void* data, int x0, int y0, int w, int h, long long lineBytes);

    const RepairCounts& counts() const { return totals; }
    const ValidStatistics& statistics() const { return stats; }
    // True when every pixel of the band has been counted.
    bool complete() const { return countedPixels == static_cast<long long>(width) * height; }
    GDALDataType dataType() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    int width;
    int height;
    RepairCounts totals;
    ValidStatistics stats;
    long long countedPixels = 0;
    ProgressLine* progress;
    long long rowsStepped = 0;
};

#endif
