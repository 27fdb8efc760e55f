// Tests of the worker_pool unit: every task runs once, batch after batch, with and without
// worker threads, also when some threads cannot be started, and the core count stays within
// its limits.
#include "support/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// What std::thread throws when the system has no thread to give.
[[noreturn]] void refuseThread()
{
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "injected thread-start failure");
}

TEST(WorkerPool, EveryTaskRunsExactlyOnce)
{
    for (const int threads : {0, 1, 7}) {
        SCOPED_TRACE(threads);
        WorkerPoolClass pool(threads);
        EXPECT_EQ(pool.size(), threads + 1);
        for (const int count : {0, 1, 2, 3, 64, 1000}) {
            SCOPED_TRACE(count);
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
    EXPECT_GE(WorkerPoolClass::availableCores(16), 1);
    EXPECT_LE(WorkerPoolClass::availableCores(16), 16);
    EXPECT_EQ(WorkerPoolClass::availableCores(1), 1);
    EXPECT_EQ(WorkerPoolClass::availableCores(0), 1);  // never none
}

TEST(WorkerPool, AThreadThatCannotStartLeavesThePoolWithThoseThatDid)
{
    // The failure at every position, the first thread included: the pool must neither hang
    // nor throw, run every task, and end cleanly with the threads started before it.
    const int threads = 6;
    for (int failing = 0; failing <= threads; ++failing) {
        SCOPED_TRACE(failing);
        int attempts = 0;
        const WorkerPoolClass::ThreadStarter start = [&](std::function<void()> body) {
            if (attempts++ == failing) {
                refuseThread();
            }
            return std::thread(std::move(body));
        };
        {
            WorkerPoolClass pool(threads, start);
            EXPECT_EQ(pool.size(), failing + 1);
            EXPECT_EQ(attempts, std::min(threads, failing + 1));
            for (int round = 0; round < 5; ++round) {
                std::vector<std::atomic<int>> runs(100);
                pool.run(100, [&](int k) { runs[static_cast<size_t>(k)].fetch_add(1); });
                for (const auto& r : runs) {
                    ASSERT_EQ(r.load(), 1);
                }
            }
        }
    }
}

TEST(WorkerPool, AStarterThatGivesNoThreadIsStoppedAt)
{
    int attempts = 0;
    WorkerPoolClass pool(
        4, [&](std::function<void()> body) { return ++attempts == 3 ? std::thread() : std::thread(std::move(body)); });
    EXPECT_EQ(pool.size(), 3);
    std::atomic<int> sum{0};
    pool.run(10, [&](int k) { sum.fetch_add(k); });
    EXPECT_EQ(sum.load(), 45);
}

// A job runs once: on its thread, or on the caller's in wait() where no thread could be had;
// one that never started and is not waited for is not done.
TEST(BackgroundJob, RunsOnceOnItsThreadOrInWait)
{
    struct Row {
        const char* name;
        WorkerPoolClass::ThreadStarter start;
        bool ownThread;
    };
    const std::vector<Row> rows = {
        {"a thread", [](std::function<void()> body) { return std::thread(std::move(body)); }, true},
        {"a thread that cannot start", [](std::function<void()>) -> std::thread { refuseThread(); }, false},
        {"no thread given", [](std::function<void()>) { return std::thread(); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const bool waited : {true, false}) {
            std::atomic<int> runs{0};
            std::thread::id ranOn;
            {
                BackgroundJob job(
                    [&] {
                        ranOn = std::this_thread::get_id();
                        runs.fetch_add(1);
                    },
                    row.start);
                if (waited) {
                    job.wait();
                    EXPECT_EQ(runs.load(), 1);
                    job.wait();
                }
            }
            EXPECT_EQ(runs.load(), waited || row.ownThread ? 1 : 0);
            if (runs.load() == 1) {
                EXPECT_EQ(ranOn == std::this_thread::get_id(), !row.ownThread);
            }
        }
    }
}
