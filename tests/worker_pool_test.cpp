// Tests of the worker_pool unit: every task runs once, batch after batch, with and without
// worker threads, and the core count stays within its limits.
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

// With 0 threads the size is still 1: the calling thread counts as a worker, and run must finish
// the batch without help.
TEST(WorkerPool, EveryTaskRunsExactlyOnce)
{
    for (const int threads : {0, 1, 7}) {
        SCOPED_TRACE(threads);
        WorkerPoolClass pool(threads);
        EXPECT_EQ(pool.size(), threads + 1);
        for (const int count : {0, 1, 2, 3, 64, 1000}) {
            SCOPED_TRACE(count);
            // One counter per task, atomic because tasks run concurrently. For a count of 0 there
            // are no counters, so any call would index outside the vector.
            std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
            for (int round = 0; round < 20; ++round) {
                pool.run(count, [&](int k) { runs[static_cast<size_t>(k)].fetch_add(1); });
            }
            for (const auto& r : runs) {
                EXPECT_EQ(r.load(), 20);
            }
        }
    }
}

TEST(WorkerPool, RunReturnsOnlyWhenEveryTaskHasEnded)
{
    WorkerPoolClass pool(4);
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> finished{0};
        // The volatile loop keeps each task busy for a while, so a run that returned early would
        // leave finished below 9.
        pool.run(9, [&](int) {
            volatile double x = 0;
            for (int i = 0; i < 20000; ++i) {
                x = x + i;
            }
            finished.fetch_add(1);
        });
        ASSERT_EQ(finished.load(), 9) << "round " << round;
    }
}

TEST(WorkerPool, AvailableCoresWithinTheLimit)
{
    // The argument is an upper limit; the result depends on the machine, so only its bounds are
    // checked.
    EXPECT_GE(WorkerPoolClass::availableCores(16), 1);
    EXPECT_LE(WorkerPoolClass::availableCores(16), 16);
    EXPECT_EQ(WorkerPoolClass::availableCores(1), 1);
    EXPECT_EQ(WorkerPoolClass::availableCores(0), 1);  // never none
}
