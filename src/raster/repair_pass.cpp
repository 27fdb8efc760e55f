// The repair pass: the columns already counted, and windows cut into tasks of rows and runs
// that end at the coverage image's cell borders.
#include "raster/repair_pass.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// One row segment [begin, end) of a window row, and whether its pixels are counted.
struct Segment {
    int begin;
    int end;
    bool count;
};

// The columns of each row already counted, as sorted disjoint intervals; the library's copy
// reads every pixel once, but a pixel read again must not be counted again.
class CountedColumns {
public:
    explicit CountedColumns(int height) : rows(static_cast<size_t>(std::max(height, 0))) {}

    // Splits [begin, end) of `row` into segments to count and segments already counted, and
    // marks the whole of it counted; returns the number of pixels newly counted.
    long long claim(int row, int begin, int end, std::vector<Segment>& out)
    {
        std::vector<std::pair<int, int>>& done = rows[static_cast<size_t>(row)];
        long long fresh = 0;
        int at = begin;
        for (const auto& interval : done) {
            if (interval.second <= at) {
                continue;
            }
            if (interval.first >= end) {
                break;
            }
            if (interval.first > at) {
                out.push_back({at, interval.first, true});
                fresh += interval.first - at;
            }
            out.push_back({std::max(at, interval.first), std::min(end, interval.second), false});
            at = std::min(end, interval.second);
        }
        if (at < end) {
            out.push_back({at, end, true});
            fresh += end - at;
        }
        // Merge [begin, end) into the intervals.
        std::vector<std::pair<int, int>> merged;
        merged.reserve(done.size() + 1);
        std::pair<int, int> add(begin, end);
        bool placed = false;
        for (const auto& interval : done) {
            if (interval.second < add.first) {
                merged.push_back(interval);
            } else if (interval.first > add.second) {
                if (!placed) {
                    merged.push_back(add);
                    placed = true;
                }
                merged.push_back(interval);
            } else {
                add.first = std::min(add.first, interval.first);
                add.second = std::max(add.second, interval.second);
            }
        }
        if (!placed) {
            merged.push_back(add);
        }
        done.swap(merged);
        return fresh;
    }

private:
    std::vector<std::vector<std::pair<int, int>>> rows;
};

constexpr int rowsPerTask = 8;  // fixed, so that the statistics do not depend on the number of cores

}  // namespace

struct RepairPassClass::Impl {
    PixelRuleClass rule;
    CoverageRowsClass* image;
    int cellSize;
    WorkerPoolClass& pool;
    CountedColumns counted;

    Impl(GDALDataType type, bool signedByte, const RepairRule& repairRule, CoverageRowsClass* img,
         WorkerPoolClass& workers, int height)
        : rule(type, signedByte, repairRule),
          image(img),
          cellSize(img != nullptr ? img->getCellSize() : 1),
          pool(workers),
          counted(height)
    {
    }

    // What one task of a window gathers.
    struct TaskResult {
        RepairTally tally;
        TaskCells cells;
    };
};

RepairPassClass::RepairPassClass(GDALDataType bandType, bool signedByte, int w, int h, const RepairRule& rule,
                                 CoverageRowsClass* image, WorkerPoolClass& pool, ProgressLine* progressLine)
    : impl(std::make_unique<Impl>(bandType, signedByte, rule, image, pool, h)),
      width(w),
      height(h),
      progress(progressLine)
{
}

RepairPassClass::~RepairPassClass() = default;

GDALDataType RepairPassClass::dataType() const
{
    return impl->rule.dataType();
}

void RepairPassClass::process(void* data, int x0, int y0, int w, int h, long long lineBytes)
{
    if (x0 < 0 || y0 < 0 || w < 0 || h < 0 || x0 + w > width || y0 + h > height) {
        throw std::logic_error("RepairPassClass: window outside the band");
    }
    CoverageRowsClass* image = impl->image;
    const int cellSize = impl->cellSize;
    // Which pixels of each row are counted now; the image learns how many of its pixels came.
    std::vector<std::vector<Segment>> segments(static_cast<size_t>(h));
    long long fresh = 0;
    for (int r = 0; r < h; ++r) {
        const long long rowFresh = impl->counted.claim(y0 + r, x0, x0 + w, segments[static_cast<size_t>(r)]);
        fresh += rowFresh;
        if (image != nullptr && rowFresh != 0) {
            image->addPixels((y0 + r) / cellSize, rowFresh);
        }
    }
    const int firstCell = x0 / cellSize;
    const int cells = w > 0 ? (x0 + w - 1) / cellSize - firstCell + 1 : 0;
    const int tasks = (h + rowsPerTask - 1) / rowsPerTask;
    const size_t pixelBytes = static_cast<size_t>(impl->rule.pixelBytes());
    std::vector<Impl::TaskResult> results(static_cast<size_t>(tasks));
    impl->pool.run(tasks, [&](int t) {
        Impl::TaskResult& result = results[static_cast<size_t>(t)];
        const int rowBegin = t * rowsPerTask;
        const int rowEnd = std::min(h, rowBegin + rowsPerTask);
        if (image != nullptr) {
            result.cells.cover(cellSize, y0 + rowBegin, y0 + rowEnd, firstCell, cells);
        }
        for (int r = rowBegin; r < rowEnd; ++r) {
            unsigned char* row = static_cast<unsigned char*>(data) + lineBytes * r;
            uint8_t* seenRow = image != nullptr ? result.cells.rowOf(y0 + r) : nullptr;
            for (const Segment& segment : segments[static_cast<size_t>(r)]) {
                // Runs end at cell borders (so that each gives one cell its bits) and at the
                // run limit.
                for (int a = segment.begin; a < segment.end;) {
                    int b = std::min(segment.end, a + PixelRuleClass::runLimit);
                    if (image != nullptr) {
                        b = std::min(b, (a / cellSize + 1) * cellSize);
                    }
                    const uint8_t bits = impl->rule.repairRun(row + static_cast<size_t>(a - x0) * pixelBytes, b - a,
                                                              segment.count, result.tally);
                    if (seenRow != nullptr) {
                        seenRow[a / cellSize - firstCell] |= bits;
                    }
                    a = b;
                }
            }
        }
    });
    for (const Impl::TaskResult& result : results) {
        totals.add(result.tally.counts);
        stats.merge(result.tally.stats);
        if (image != nullptr) {
            result.cells.mergeInto(*image);
        }
    }
    countedPixels += fresh;
    if (progress != nullptr && width > 0) {
        for (const long long rows = countedPixels / width; rowsStepped < rows; ++rowsStepped) {
            progress->step();
        }
    }
    if (image != nullptr) {
        image->flush();
    }
}
