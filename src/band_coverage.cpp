// The coverage pass: per task the counts and the cells of its rows, merged in row order.
#include "band_coverage.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

constexpr int rowsPerTask = 8;

struct TaskResult {
    long long nodata = 0;
    TaskCells cells;
};

// The nodata pixels among `n` floats at `p`: those equal to `nodata` and every NaN, which
// holds no value (a NaN `nodata` equals nothing, so a band without a nodata value passes one).
inline int countNodata(const float* p, int n, float nodata)
{
    int count = 0;
    for (int j = 0; j < n; ++j) {
        count += (p[j] == nodata) | (p[j] != p[j]);
    }
    return count;
}

}  // namespace

CoveragePassClass::CoveragePassClass(int w, WorkerPoolClass& workers) : width(w), pool(workers) {}

void CoveragePassClass::process(BandCoverage& band, const float* rows, int y0, int h)
{
    CoverageRowsClass* image = band.image;
    const int cellSize = image != nullptr ? image->getCellSize() : width;
    const int cells = image != nullptr ? image->numCells() : 0;
    const int tasks = (h + rowsPerTask - 1) / rowsPerTask;
    const float noValue = band.hasNodata ? band.nodata : std::numeric_limits<float>::quiet_NaN();
    std::vector<TaskResult> results(static_cast<size_t>(tasks));
    pool.run(tasks, [&](int t) {
        TaskResult& result = results[static_cast<size_t>(t)];
        const int rowBegin = t * rowsPerTask;
        const int rowEnd = std::min(h, rowBegin + rowsPerTask);
        if (image != nullptr) {
            result.cells.cover(cellSize, y0 + rowBegin, y0 + rowEnd, 0, cells);
        }
        for (int r = rowBegin; r < rowEnd; ++r) {
            const float* row = rows + static_cast<size_t>(r) * width;
            uint8_t* seen = image != nullptr ? result.cells.rowOf(y0 + r) : nullptr;
            for (int begin = 0, cell = 0; begin < width; begin += cellSize, ++cell) {
                const int n = std::min(width, begin + cellSize) - begin;
                const int nodata = countNodata(row + begin, n, noValue);
                result.nodata += nodata;
                if (seen != nullptr) {
                    seen[cell] |= static_cast<uint8_t>((nodata != 0 ? SEEN_OFF : 0) | (nodata != n ? SEEN_ON : 0));
                }
            }
        }
    });
    long long nodata = 0;
    for (const TaskResult& result : results) {
        nodata += result.nodata;
        if (image != nullptr) {
            result.cells.mergeInto(*image);
        }
    }
    band.nodataCount += nodata;
    band.dataCount += static_cast<long long>(width) * h - nodata;
    if (image != nullptr) {
        for (int r = 0; r < h; ++r) {
            image->addPixels((y0 + r) / cellSize, width);
        }
        image->flush();
    }
}
