// The coverage of the bands of a raster: which pixels hold their band's nodata value or a NaN,
// counted and drawn for every band in one pass over the rows, spread over the cores.
#ifndef BLDPREP_BAND_COVERAGE_H
#define BLDPREP_BAND_COVERAGE_H

#include "picture/coverage_rows.h"
#include "support/worker_pool.h"

#include <vector>

// One band's test and what it gathers.
struct BandCoverage {
    bool hasNodata = false;
    float nodata = 0.0f;  // a pixel is nodata when its float value equals this or is a NaN
    CoverageRowsClass* image = nullptr;
    long long nodataCount = 0;
    long long dataCount = 0;
};

// What a window of pixels showed for one band: gathered apart from the other windows', so
// that windows can be counted on any thread and added to their band afterwards, in order.
struct WindowCoverage {
    long long nodata = 0;
    TaskCells cells;  // filled only for a band with an image
};

// Counts the window of `w` x `h` pixels whose top left pixel is (`x0`, `y0`), for `count`
// bands (1 or 2) whose values of a pixel lie side by side at `pixels` (`w` * `count` floats
// per row), into `out[0]` ... `out[count - 1]`. Reads only the bands' tests and image sizes:
// windows may be counted on several threads at once.
void countWindow(BandCoverage* const* bands, int count, const float* pixels, int x0, int w, int y0, int h,
                 WindowCoverage* out);

// Adds a window counted by countWindow to `band`: its counts, its cells, and the image rows
// that are complete with it.
void addWindow(BandCoverage& band, const WindowCoverage& window, int w, int y0, int h);

// How a raster of `width` x `height` pixels, stored in blocks of `blockWidth` x `blockHeight`,
// is read for two bands of floats: windows of whole blocks, about 1 MB each, so that a window
// is counted while it is still in the cache of the core that read it, by at most `threads`
// threads (each reading through a handle of its own) whose windows together stay within
// 32 MB. Blocks too large for that are read in windows of whole rows, 32 MB of them, by one
// thread, whose block cache then serves the rows of a block. Never more threads than windows.
// The windows are read in batches of whole rows of windows: a few windows for every thread,
// 64 MB at most unless a single row of windows is larger.
struct WindowPlan {
    int width;
    int height;
    int lanes;     // threads
    int rowBands;  // rows of windows in a batch
};
WindowPlan planWindows(int width, int height, int blockWidth, int blockHeight, int threads);

class CoveragePassClass {
public:
    CoveragePassClass(int width, WorkerPoolClass& pool);

    // Counts and draws rows [y0, y0 + h) of `band`, held as floats at `rows`, `width` per row.
    void process(BandCoverage& band, const float* rows, int y0, int h);

private:
    int width;
    WorkerPoolClass& pool;
};

#endif
