// The coverage pass: per task the counts and the cells of its rows, merged in row order.
#include "raster/band_coverage.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

constexpr int rowsPerTask = 8;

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

// countWindow for a fixed number of bands.
template <int bands>
void countWindowOf(BandCoverage* const* band, const float* pixels, int x0, int w, int y0, int h, WindowCoverage* out)
{
    // One cell size for all: the bands' images cover the same raster at the same resolution.
    // Without any image, each window row is one run of pixels.
    long long cellSize = w;
    float noValue[bands];
    for (int b = 0; b < bands; ++b) {
        if (band[b]->image != nullptr) {
            cellSize = band[b]->image->getCellSize();
        }
        noValue[b] = band[b]->hasNodata ? band[b]->nodata : std::numeric_limits<float>::quiet_NaN();
    }
    const int firstCell = static_cast<int>(x0 / cellSize);
    const int lastCell = static_cast<int>((static_cast<long long>(x0) + w - 1) / cellSize);
    for (int b = 0; b < bands; ++b) {
        out[b].nodata = 0;
        if (band[b]->image != nullptr) {
            out[b].cells.cover(static_cast<int>(cellSize), y0, y0 + h, firstCell, lastCell - firstCell + 1);
        }
    }
    for (int r = 0; r < h; ++r) {
        const float* row = pixels + static_cast<size_t>(r) * w * bands;
        uint8_t* seen[bands];
        for (int b = 0; b < bands; ++b) {
            seen[b] = band[b]->image != nullptr ? out[b].cells.rowOf(y0 + r) : nullptr;
        }
        // Runs of pixels cut at the cells' borders; a window may begin inside a cell.
        for (long long begin = x0, cell = 0; begin < x0 + w; ++cell) {
            const long long end = std::min<long long>(x0 + w, (begin / cellSize + 1) * cellSize);
            const int n = static_cast<int>(end - begin);
            int nodata[bands];
            countNodata<bands>(row + static_cast<size_t>(begin - x0) * bands, n, noValue, nodata);
            for (int b = 0; b < bands; ++b) {
                out[b].nodata += nodata[b];
                if (seen[b] != nullptr) {
                    seen[b][cell] |=
                        static_cast<uint8_t>((nodata[b] != 0 ? SEEN_OFF : 0) | (nodata[b] != n ? SEEN_ON : 0));
                }
            }
            begin = end;
        }
    }
}

}  // namespace

WindowPlan planWindows(int width, int height, int blockWidth, int blockHeight, int threads)
{
    constexpr long long target = 1 << 20;
    constexpr long long budget = 32 << 20;
    constexpr long long batchBudget = 64 << 20;
    constexpr long long pixelBytes = 2 * sizeof(float);
    const long long w = std::max(width, 1), h = std::max(height, 1);
    const long long bw = std::clamp<long long>(blockWidth, 1, w), bh = std::clamp<long long>(blockHeight, 1, h);
    long long ww = bw >= w ? w : std::min(w, bw * std::max(1LL, target / (bw * bh * pixelBytes)));
    long long wh = std::min(h, bh * std::max(1LL, target / (ww * bh * pixelBytes)));
    long long lanes = 1;
    if (ww * wh * pixelBytes > budget) {
        // Rows of the whole budget: a block is then decoded again only every so many rows.
        ww = w;
        wh = std::clamp(budget / (w * pixelBytes), 1LL, h);
    } else {
        const long long windows = ((w + ww - 1) / ww) * ((h + wh - 1) / wh);
        lanes = std::max(1LL, std::min({static_cast<long long>(threads), budget / (ww * wh * pixelBytes), windows}));
    }
    const long long windowsPerRowBand = (w + ww - 1) / ww;
    const long long rowBands = std::clamp((4 * lanes + windowsPerRowBand - 1) / windowsPerRowBand, 1LL,
                                          std::max(1LL, batchBudget / (w * wh * pixelBytes)));
    return WindowPlan{static_cast<int>(ww), static_cast<int>(wh), static_cast<int>(lanes), static_cast<int>(rowBands)};
}

void countWindow(BandCoverage* const* bands, int count, const float* pixels, int x0, int w, int y0, int h,
                 WindowCoverage* out)
{
    if (count == 2) {
        countWindowOf<2>(bands, pixels, x0, w, y0, h, out);
    } else {
        countWindowOf<1>(bands, pixels, x0, w, y0, h, out);
    }
}

void addWindow(BandCoverage& band, const WindowCoverage& window, int w, int y0, int h)
{
    band.nodataCount += window.nodata;
    band.dataCount += static_cast<long long>(w) * h - window.nodata;
    CoverageRowsClass* image = band.image;
    if (image == nullptr) {
        return;
    }
    window.cells.mergeInto(*image);
    const int cellSize = image->getCellSize();
    for (int r = 0; r < h;) {
        // The window's rows in one image row at a time.
        const int imageRow = (y0 + r) / cellSize;
        const int rows = std::min(h - r, (imageRow + 1) * cellSize - (y0 + r));
        image->addPixels(imageRow, static_cast<long long>(w) * rows);
        r += rows;
    }
    image->flush();
}

CoveragePassClass::CoveragePassClass(int w, WorkerPoolClass& workers) : width(w), pool(workers) {}

void CoveragePassClass::process(BandCoverage& band, const float* rows, int y0, int h)
{
    BandCoverage* const bands[1] = {&band};
    const int tasks = (h + rowsPerTask - 1) / rowsPerTask;
    std::vector<WindowCoverage> results(static_cast<size_t>(tasks));
    pool.run(tasks, [&](int t) {
        const int rowBegin = t * rowsPerTask;
        const int n = std::min(h, rowBegin + rowsPerTask) - rowBegin;
        countWindowOf<1>(bands, rows + static_cast<size_t>(rowBegin) * width, 0, width, y0 + rowBegin, n,
                         &results[static_cast<size_t>(t)]);
    });
    for (int t = 0; t < tasks; ++t) {
        const int rowBegin = t * rowsPerTask;
        addWindow(band, results[static_cast<size_t>(t)], width, y0 + rowBegin,
                  std::min(h, rowBegin + rowsPerTask) - rowBegin);
    }
}
