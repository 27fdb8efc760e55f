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

// Whether `v` is a nodata pixel: equal to `nodata` or a NaN, which holds no value (a NaN
// `nodata` equals nothing, so a band without a nodata value passes one).
inline int isNodata(float v, float nodata)
{
    return (v == nodata) | (v != v);
}

// The nodata pixels of each of `bands` bands among `n` pixels at `p`, the bands' values of a
// pixel side by side.
template <int bands>
inline void countNodata(const float* p, int n, const float (&nodata)[bands], int (&count)[bands])
{
    if constexpr (bands == 1) {
        int c = 0;
        for (int j = 0; j < n; ++j) {
            c += isNodata(p[j], nodata[0]);
        }
        count[0] = c;
    } else {
        int c0 = 0, c1 = 0;
        for (int j = 0; j < n; ++j) {
            c0 += isNodata(p[2 * j], nodata[0]);
            c1 += isNodata(p[2 * j + 1], nodata[1]);
        }
        count[0] = c0;
        count[1] = c1;
    }
}

}  // namespace

CoveragePassClass::CoveragePassClass(int w, WorkerPoolClass& workers) : width(w), pool(workers) {}

void CoveragePassClass::process(BandCoverage& band, const float* rows, int y0, int h)
{
    BandCoverage* const bands[1] = {&band};
    sweep(bands, rows, y0, h);
}

void CoveragePassClass::processPair(BandCoverage& first, BandCoverage& second, const float* rows, int y0, int h)
{
    BandCoverage* const bands[2] = {&first, &second};
    sweep(bands, rows, y0, h);
}

template <int bands>
void CoveragePassClass::sweep(BandCoverage* const (&band)[bands], const float* rows, int y0, int h)
{
    // One cell size for all: the bands' images cover the same raster at the same resolution.
    int cellSize = width;
    float noValue[bands];
    for (int b = 0; b < bands; ++b) {
        if (band[b]->image != nullptr) {
            cellSize = band[b]->image->getCellSize();
        }
        noValue[b] = band[b]->hasNodata ? band[b]->nodata : std::numeric_limits<float>::quiet_NaN();
    }
    const int tasks = (h + rowsPerTask - 1) / rowsPerTask;
    std::vector<TaskResult> results(static_cast<size_t>(tasks) * bands);
    pool.run(tasks, [&](int t) {
        TaskResult* result = &results[static_cast<size_t>(t) * bands];
        const int rowBegin = t * rowsPerTask;
        const int rowEnd = std::min(h, rowBegin + rowsPerTask);
        for (int b = 0; b < bands; ++b) {
            if (band[b]->image != nullptr) {
                result[b].cells.cover(cellSize, y0 + rowBegin, y0 + rowEnd, 0, band[b]->image->numCells());
            }
        }
        for (int r = rowBegin; r < rowEnd; ++r) {
            const float* row = rows + static_cast<size_t>(r) * width * bands;
            uint8_t* seen[bands];
            for (int b = 0; b < bands; ++b) {
                seen[b] = band[b]->image != nullptr ? result[b].cells.rowOf(y0 + r) : nullptr;
            }
            for (int begin = 0, cell = 0; begin < width; begin += cellSize, ++cell) {
                const int n = std::min(width, begin + cellSize) - begin;
                int nodata[bands];
                countNodata<bands>(row + static_cast<size_t>(begin) * bands, n, noValue, nodata);
                for (int b = 0; b < bands; ++b) {
                    result[b].nodata += nodata[b];
                    if (seen[b] != nullptr) {
                        seen[b][cell] |=
                            static_cast<uint8_t>((nodata[b] != 0 ? SEEN_OFF : 0) | (nodata[b] != n ? SEEN_ON : 0));
                    }
                }
            }
        }
    });
    for (int b = 0; b < bands; ++b) {
        CoverageRowsClass* image = band[b]->image;
        long long nodata = 0;
        for (int t = 0; t < tasks; ++t) {
            const TaskResult& result = results[static_cast<size_t>(t) * bands + b];
            nodata += result.nodata;
            if (image != nullptr) {
                result.cells.mergeInto(*image);
            }
        }
        band[b]->nodataCount += nodata;
        band[b]->dataCount += static_cast<long long>(width) * h - nodata;
        if (image != nullptr) {
            for (int r = 0; r < h; ++r) {
                image->addPixels((y0 + r) / cellSize, width);
            }
            image->flush();
        }
    }
}
