// The ordered pass: blocks of a layer read on threads, each into a slot of a bounded window,
// handed to the caller strictly in order.
#include "vector/ordered_layer_pass.h"

#include "support/worker_pool.h"
#include "vector/shapefile_window.h"

#include <cpl_error.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace {

using GdalHelpers::FeaturePtr;
using GdalHelpers::nextFeature;

// Features per block: enough that a block pays for its start, few enough that the window
// of blocks in flight stays small beside the layer.
constexpr GIntBig BLOCK_FEATURES = 4096;
// Blocks in flight per reader.
constexpr int SLOTS_PER_READER = 2;
// The memory that the readers' own data sources may take in all.
constexpr long long COPY_MEMORY = 400LL << 20;
// Features the lone reader works on before it delivers them.
constexpr int ALONE_BLOCK_FEATURES = 256;

}  // namespace

int vectorPassThreads()
{
    return WorkerPoolClass::availableCores(16) - 1;
}

long long layerCopyCost(GDALDataset& dataSource, OGRLayer& layer)
{
    const GDALDriver* driver = dataSource.GetDriver();
    if (driver != nullptr && std::string(driver->GetDescription()) == "ESRI Shapefile") {
        // The driver holds the whole record index of the .shx: an offset and a size a record.
        return 8 * std::max<GIntBig>(0, layer.GetFeatureCount(FALSE)) + (1 << 20);
    }
    return 1 << 20;
}

int copiesWithinMemory(long long costEach, int wanted)
{
    return static_cast<int>(std::clamp<long long>(COPY_MEMORY / std::max(1LL, costEach), 1, std::max(1, wanted)));
}

std::vector<GDALDatasetUniquePtr> openLayerCopies(const std::string& path, int count)
{
    std::vector<GDALDatasetUniquePtr> copies;
    for (int i = 0; i < count; ++i) {
        GDALDatasetUniquePtr copy(GDALDataset::FromHandle(
            GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr)));
        if (!copy || copy->GetLayerCount() != 1) {
            break;  // the threads opened so far do the work
        }
        copies.push_back(std::move(copy));
    }
    return copies;
}

OrderedLayerPass::OrderedLayerPass(const std::string& path, GDALDataset& dataSource, OGRLayer& layer, int threads)
    : layer(layer), source(path)
{
    if (threads < 1) {
        return;
    }
    ranges = std::make_unique<LayerRanges>(dataSource, layer, 1 << 30, BLOCK_FEATURES);
    if (ranges->count() < 2) {
        ranges.reset();
        return;
    }
    if (ranges->byRecord() && path.rfind("/vsi", 0) != 0) {
        std::error_code failed;
        const std::string absolute = std::filesystem::absolute(path, failed).string();
        records = layer.GetFeatureCount(TRUE);
        if (!failed && ShapefileWindow::fits(absolute, records) && ShapefileWindow::open(absolute, 0, 1)) {
            windowSource = absolute;
            readerCount = std::min(threads, ranges->count());
            return;
        }
    }
    const int wanted = std::min(copiesWithinMemory(layerCopyCost(dataSource, layer), threads), ranges->count());
    copies = openLayerCopies(path, wanted);
    if (copies.empty()) {
        ranges.reset();
    } else {
        readerCount = static_cast<int>(copies.size());
    }
}

OrderedLayerPass::~OrderedLayerPass() = default;

int OrderedLayerPass::slots() const
{
    return ranges ? SLOTS_PER_READER * readerCount : 1;
}

bool OrderedLayerPass::readBlock(int block, int reader, const std::function<void(FeaturePtr)>& keep) const
{
    if (windowSource.empty()) {
        return ranges->take(block, *copies[static_cast<size_t>(reader)]->GetLayer(0), keep);
    }
    const auto [first, end] = ranges->recordsOf(block);
    const GIntBig count = (end < 0 ? records : end) - first;
    CPLErrorReset();
    const GDALDatasetUniquePtr window = ShapefileWindow::open(windowSource, first, count);
    if (!window || window->GetLayerCount() != 1) {
        // The window opened for the first block: its records cannot be read now.
        throw GdalHelpers::readFailure(source, "records " + std::to_string(first) + " to " +
                                                   std::to_string(first + count - 1) + " cannot be opened");
    }
    OGRLayer& own = *window->GetLayer(0);
    // Deleted records are skipped as in the whole layer; the numbers are the layer's own.
    for (FeaturePtr feature = nextFeature(own, source); feature; feature = nextFeature(own, source)) {
        feature->SetFID(first + feature->GetFID());
        keep(std::move(feature));
    }
    return true;
}

void OrderedLayerPass::run(const Produce& produce, const Deliver& deliver)
{
    if (!ranges) {
        runAlone(produce, deliver);
    } else {
        runThreaded(produce, deliver);
    }
}

void OrderedLayerPass::runAlone(const Produce& produce, const Deliver& deliver)
{
    layer.ResetReading();
    // A reading that fails comes, as a failure of produce() does, after what came before.
    const auto next = [&] {
        try {
            return nextFeature(layer, source);
        } catch (...) {
            deliver(0);
            throw;
        }
    };
    int pending = 0;
    for (FeaturePtr feature = next(); feature; feature = next()) {
        try {
            produce(0, 0, std::move(feature));
        } catch (...) {
            deliver(0);
            throw;
        }
        if (++pending == ALONE_BLOCK_FEATURES) {
            deliver(0);
            pending = 0;
        }
    }
    deliver(0);
}

// One function for the readers' loop and the writer's: both work on the slots under one mutex
// and its conditions, which split halves would have to hand each other.
void OrderedLayerPass::runThreaded(const Produce& produce, const Deliver& deliver)
{
    struct Slot {
        bool done = false;
        bool whole = true;  // the block was read to its end
        std::exception_ptr error;
    };
    const int blocks = ranges->count();
    const int window = slots();
    std::vector<Slot> slotState(static_cast<size_t>(window));
    std::mutex mutex;
    std::condition_variable ready;  // a block is done
    std::condition_variable room;   // a slot was emptied, or the pass stops
    int next = 0;                   // the first block not yet taken by a reader
    int delivered = 0;              // the blocks the caller has taken
    bool stopping = false;

    const auto readBlocks = [&](int reader) {
        for (;;) {
            int block = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                room.wait(lock, [&] { return stopping || next >= blocks || next < delivered + window; });
                if (stopping || next >= blocks) {
                    return;
                }
                block = next++;
            }
            const int slot = block % window;
            bool whole = false;
            std::exception_ptr error;
            try {
                whole =
                    readBlock(block, reader, [&](FeaturePtr feature) { produce(reader, slot, std::move(feature)); });
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                Slot& state = slotState[static_cast<size_t>(slot)];
                state.done = true;
                state.whole = whole;
                state.error = error;
            }
            ready.notify_one();
        }
    };

    std::vector<std::thread> threads;
    const auto stopAll = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        room.notify_all();
        for (std::thread& thread : threads) {
            thread.join();
        }
        threads.clear();
    };
    // A reader that cannot be started is done without; with none the caller reads every block.
    for (int reader = 0; reader < readerCount; ++reader) {
        try {
            threads.emplace_back(readBlocks, reader);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (threads.empty()) {
        stopAll();
        for (int block = 0; block < blocks; ++block) {
            bool whole = false;
            try {
                whole = readBlock(block, 0, [&](FeaturePtr feature) { produce(0, 0, std::move(feature)); });
            } catch (...) {
                deliver(0);
                throw;
            }
            deliver(0);
            if (!whole) {
                break;
            }
        }
        return;
    }

    try {
        for (int block = 0; block < blocks; ++block) {
            const int slot = block % window;
            Slot state;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return slotState[static_cast<size_t>(slot)].done; });
                state = slotState[static_cast<size_t>(slot)];
            }
            deliver(slot);
            if (state.error) {
                std::rethrow_exception(state.error);
            }
            if (!state.whole) {
                break;  // the layer ended, or its reading failed, within this block
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                slotState[static_cast<size_t>(slot)] = Slot();
                ++delivered;
            }
            room.notify_all();
        }
    } catch (...) {
        stopAll();
        throw;
    }
    stopAll();
}
