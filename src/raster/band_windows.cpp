// mbRasterCvg's window reader: the windows of each batch of row bands read and counted on the
// pool's threads while the previous batch's counts are added, in row order, beside them.
#include "raster/band_windows.h"

#include "raster/pixel_value.h"
#include "raster/raster_input.h"
#include "support/GdalHelpers.h"

#include <cpl_error.h>
#include <cpl_multiproc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

std::exception_ptr rowError(int row, int band)
{
    std::ostringstream errStr;
    errStr << "ERROR in mbRasterCvg(), unable to read row " << row << " of band " << band;
    return std::make_exception_ptr(std::runtime_error(errStr.str()));
}

// Pixels read with the library's errors watched: a failure it reports only through its
// error handler (a VRT whose file has gone) counts as well. A signed-byte band's pixels
// are turned into its signed values. The threads' reads keep the library's messages to
// themselves: a window that fails is read again row by row, which shows them.
template <typename Read>
bool watchedRead(bool echo, bool signedByte, float* into, size_t values, const Read& read)
{
    GdalHelpers::ErrorRecorder errors(echo);
    const bool ok = read() == CE_None && !errors.failed();
    if (ok && signedByte) {
        signedByteFloats(into, values);
    }
    return ok;
}

// Room enough, beyond what a handle itself takes, for the library's small allocations while
// it sets up a band's block cache and reads its first block.
constexpr size_t kRoomForAHandle = 8u << 20;

// Whether `bytes` could be allocated just now (and are given back at once).
bool roomFor(size_t bytes)
{
    // Volatile: the allocation is made, not optimised away with its release.
    void* volatile probe = std::malloc(bytes);
    const bool room = probe != nullptr;
    std::free(probe);
    return room;
}

// Sets up the block caches of both bands of `source` on this thread, while `kRoomForAHandle`
// is known to be free, by reading a pixel of each. The library makes a band's cache at its
// first read and does not check the locks it makes for it: one made where memory has run out
// holds none, and closing the handle then crashes inside the library. Made here, with room,
// no later read (on a pool's thread, where memory may have run out) makes one. False, with
// nothing made, when that room is not there.
bool setUpCaches(GDALDataset& source)
{
    if (!roomFor(kRoomForAHandle)) {
        return false;
    }
    CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
    for (int b = 1; b <= 2; ++b) {
        float pixel = 0;
        const CPLErr read =
            source.GetRasterBand(b)->RasterIO(GF_Read, 0, 0, 1, 1, &pixel, 1, 1, GDT_Float32, 0, 0, nullptr);
        (void)read;  // an unreadable band fails where it is read for its counts
    }
    return true;
}

// Whether the library's list of this thread's own values, which its error reports need, is
// there or can be made now. The library makes it at the thread's first need, and where memory
// has run out then it goes on without and crashes at the thread's next error report. Made
// before a thread's first read, it stays for the thread's life.
bool libraryReadyOnThisThread()
{
    int memoryError = FALSE;
    (void)CPLGetTLSEx(CTLS_ERRORCONTEXT, &memoryError);
    return memoryError == FALSE;
}

struct Window {
    int x0, y0, w, h;
    int failed;  // bit t: band t + 1 could not be read
    WindowCoverage cover[2];
};

// A batch of whole row bands, a few windows for every lane, read and counted together.
struct Batch {
    int y0 = 0;
    int end = 0;
    bool withBand2 = true;
    std::vector<Window> windows;
    size_t added = 0;  // the windows of the row bands added to the bands so far
};

}  // namespace

class BandWindowReaderClass::Impl {
public:
    Impl(GDALDataset& dataset, const std::string& path, BandCoverage (&coverage)[2], std::exception_ptr& band2Failure)
        : dataset(dataset),
          width(dataset.GetRasterXSize()),
          height(dataset.GetRasterYSize()),
          coverage(coverage),
          band2Failure(band2Failure),
          pool(WorkerPoolClass::availableCores(16) - 1),
          pass(width, pool),
          signedBytes{isSignedByte(dataset.GetRasterBand(1)), isSignedByte(dataset.GetRasterBand(2))},
          // A pixel-interleaved source holds both bands of a pixel side by side: both are read
          // at once, into a buffer of the same layout, so that the driver copies whole strips,
          // and each band is counted one float in two. Only the threads read so, quietly.
          joint(signedBytes[0] == signedBytes[1] && isPixelInterleaved(&dataset))
    {
        // Each window is read and counted by one thread, while it is still in that core's
        // cache, so that the pixels cross the memory once; each thread reads through a handle
        // of its own on the source, since the library's handles are not shared between threads.
        int blockWidth = 0, blockHeight = 0;
        dataset.GetRasterBand(1)->GetBlockSize(&blockWidth, &blockHeight);
        plan = planWindows(width, height, blockWidth, blockHeight, pool.size());
        // Every handle's caches are made here, on this thread, with room to spare (see
        // setUpCaches); a handle is opened only while there is that room.
        if (!setUpCaches(dataset)) {
            throw std::bad_alloc();
        }
        // Lane k > 0 reads through handles[k - 1]; a source that cannot be opened again is read
        // by as many lanes as it has handles.
        {
            CPLErrorHandlerPusher quiet(GdalHelpers::quietErrorHandler);
            while (static_cast<int>(handles.size()) + 1 < plan.lanes && roomFor(kRoomForAHandle)) {
                GDALDatasetUniquePtr handle(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
                if (!handle || handle->GetRasterCount() != 2 || handle->GetRasterXSize() != width ||
                    handle->GetRasterYSize() != height || !setUpCaches(*handle)) {
                    break;
                }
                handles.push_back(std::move(handle));
            }
        }
        lanes = static_cast<int>(handles.size()) + 1;
        // Not zeroed: every window is read whole before it is counted, and each thread touches
        // the pages of its own buffer first.
        for (int k = 0; k < lanes; ++k) {
            laneRows.emplace_back(new float[static_cast<size_t>(plan.width) * plan.height * 2]);
        }
        windowsPerRowBand = (width - 1) / plan.width + 1;
    }

    void readAll(const std::function<void()>& rowDone)
    {
        Batch batches[2];
        layOut(batches[0], 0);
        runBatch(batches[0], nullptr);
        for (int k = 0;; ++k) {
            Batch& batch = batches[k % 2];
            if (batch.end < height) {
                Batch& following = batches[(k + 1) % 2];
                layOut(following, batch.end);
                runBatch(following, &batch);
            }
            addRest(batch);
            for (int i = batch.y0; i < batch.end; ++i) {
                rowDone();
            }
            if (batch.end >= height) {
                break;
            }
        }
    }

    void closeHandles() { handles.clear(); }

private:
    // Band t + 1's pixels [x0, x0 + w) of rows [y0, y0 + n), read through `source`; `echo`
    // shows the library's messages.
    bool readBand(bool echo, GDALDataset* source, int t, int x0, int y0, int w, int n, float* into)
    {
        return watchedRead(echo, signedBytes[t], into, static_cast<size_t>(w) * n, [&] {
            return source->GetRasterBand(t + 1)->RasterIO(GF_Read, x0, y0, w, n, into, w, n, GDT_Float32, 0, 0,
                                                          nullptr);
        });
    }

    bool readBoth(GDALDataset* source, int x0, int y0, int w, int n, float* into)
    {
        int bandMap[2] = {1, 2};
        const GSpacing pixelSpace = 2 * sizeof(float);
        return watchedRead(false, signedBytes[0], into, static_cast<size_t>(w) * n * 2, [&] {
            return source->RasterIO(GF_Read, x0, y0, w, n, into, w, n, GDT_Float32, 2, bandMap, pixelSpace,
                                    pixelSpace * w, sizeof(float), nullptr);
        });
    }

    void layOut(Batch& batch, int y0)
    {
        batch.y0 = y0;
        batch.end = static_cast<int>(std::min<GIntBig>(height, y0 + static_cast<GIntBig>(plan.height) * plan.rowBands));
        // Band 2 is left alone once it has failed: its failure ends the run after band 1.
        batch.withBand2 = !band2Failure;
        batch.windows.clear();
        batch.added = 0;
        for (int y = y0; y < batch.end; y += std::min(plan.height, batch.end - y)) {
            const int h = std::min(plan.height, batch.end - y);
            for (int x0 = 0; x0 < width; x0 += std::min(plan.width, width - x0)) {
                batch.windows.push_back(Window{x0, y, std::min(plan.width, width - x0), h, 0, {}});
            }
        }
    }

    void readWindows(Batch& batch, int lane, std::atomic<size_t>& next)
    {
        BandCoverage* const bandOne[1] = {&coverage[0]};
        BandCoverage* const bandTwo[1] = {&coverage[1]};
        BandCoverage* const bothBands[2] = {&coverage[0], &coverage[1]};
        GDALDataset* source = lane == 0 ? &dataset : handles[static_cast<size_t>(lane - 1)].get();
        float* buffer = laneRows[static_cast<size_t>(lane)].get();
        for (size_t i; (i = next.fetch_add(1)) < batch.windows.size();) {
            Window& win = batch.windows[i];
            if (joint && batch.withBand2) {
                if (readBoth(source, win.x0, win.y0, win.w, win.h, buffer)) {
                    countWindow(bothBands, 2, buffer, win.x0, win.w, win.y0, win.h, win.cover);
                } else {
                    win.failed = 3;
                }
                continue;
            }
            for (int t = 0; t < (batch.withBand2 ? 2 : 1); ++t) {
                float* into = buffer + static_cast<size_t>(t) * win.w * win.h;
                if (readBand(false, source, t, win.x0, win.y0, win.w, win.h, into)) {
                    countWindow(t == 0 ? bandOne : bandTwo, 1, into, win.x0, win.w, win.y0, win.h, &win.cover[t]);
                } else {
                    win.failed |= 1 << t;
                }
            }
        }
    }

    // Adds the batch's row bands to the bands in row order, as if read row by row, up to the
    // first one that must be read again row by row; true when all are added.
    bool addCounted(Batch& batch)
    {
        for (; batch.added < batch.windows.size(); batch.added += static_cast<size_t>(windowsPerRowBand)) {
            const Window* band = &batch.windows[batch.added];
            const bool band2Counted = batch.withBand2 && !band2Failure;
            int failed = 0;
            for (int k = 0; k < windowsPerRowBand; ++k) {
                failed |= band[k].failed;
            }
            if ((failed & 1) != 0 || (band2Counted && (failed & 2) != 0)) {
                return false;
            }
            for (int t = 0; t < (band2Counted ? 2 : 1); ++t) {
                for (int k = 0; k < windowsPerRowBand; ++k) {
                    addWindow(coverage[t], band[k].cover[t], band[k].w, band[k].y0, band[k].h);
                }
            }
        }
        return true;
    }

    // Rows read one by one, to find the first unreadable one: band 1's stops the run at once,
    // band 2's once band 1 is done.
    void addRest(Batch& batch)
    {
        while (!addCounted(batch)) {
            const Window& band = batch.windows[batch.added];
            rowBuffer.resize(static_cast<size_t>(width));
            for (int i = band.y0; i < band.y0 + band.h; ++i) {
                if (!readBand(true, &dataset, 0, 0, i, width, 1, rowBuffer.data())) {
                    std::rethrow_exception(rowError(i, 1));
                }
                pass.process(coverage[0], rowBuffer.data(), i, 1);
                if (batch.withBand2 && !band2Failure) {
                    if (readBand(true, &dataset, 1, 0, i, width, 1, rowBuffer.data())) {
                        pass.process(coverage[1], rowBuffer.data(), i, 1);
                    } else {
                        band2Failure = rowError(i, 2);
                    }
                }
            }
            batch.added += static_cast<size_t>(windowsPerRowBand);
        }
    }

    // The lanes read `batch` while one more task adds what `previous` counted (its image rows
    // written meanwhile); what must be read again row by row waits for the main thread.
    void runBatch(Batch& batch, Batch* previous)
    {
        std::atomic<size_t> next{0};
        std::exception_ptr failure;
        std::mutex failureMutex;
        const int adders = previous != nullptr ? 1 : 0;
        pool.run(lanes + adders, [&](int task) {
            try {
                if (!libraryReadyOnThisThread()) {
                    throw std::bad_alloc();
                }
                if (task < adders) {
                    addCounted(*previous);
                } else {
                    readWindows(batch, task - adders, next);
                }
            } catch (...) {
                std::lock_guard<std::mutex> lock(failureMutex);
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        });
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    GDALDataset& dataset;
    const int width;
    const int height;
    BandCoverage (&coverage)[2];
    std::exception_ptr& band2Failure;
    WorkerPoolClass pool;
    CoveragePassClass pass;
    const bool signedBytes[2];
    const bool joint;
    WindowPlan plan{};
    int lanes = 1;
    std::vector<GDALDatasetUniquePtr> handles;
    std::vector<std::unique_ptr<float[]>> laneRows;
    int windowsPerRowBand = 1;
    std::vector<float> rowBuffer;
};

BandWindowReaderClass::BandWindowReaderClass(GDALDataset& dataset, const std::string& path, BandCoverage (&coverage)[2],
                                             std::exception_ptr& band2Failure)
    : impl(std::make_unique<Impl>(dataset, path, coverage, band2Failure))
{
}

BandWindowReaderClass::~BandWindowReaderClass() = default;

void BandWindowReaderClass::readAll(const std::function<void()>& rowDone)
{
    impl->readAll(rowDone);
}

void BandWindowReaderClass::closeHandles()
{
    impl->closeHandles();
}
