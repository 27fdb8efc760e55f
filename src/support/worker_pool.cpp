// The worker pool: threads started once, woken for each batch of tasks, stopped at the end.
#include "support/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <utility>

WorkerPoolClass::WorkerPoolClass(int threads, const ThreadStarter& start)
{
    // Every failure is caught here: a constructor that threw would destroy the condition
    // variables that the workers already started are waiting on.
    try {
        workers.reserve(static_cast<size_t>(std::max(threads, 0)));
    } catch (const std::exception&) {
        return;  // no room even for the list: the caller works alone
    }
    for (int k = 0; k < threads; ++k) {
        try {
            const auto body = [this] { work(); };
            std::thread worker = start ? start(body) : std::thread(body);
            if (!worker.joinable()) {
                break;
            }
            workers.push_back(std::move(worker));  // within the reserved room: cannot throw
        } catch (const std::exception&) {
            break;  // the next ones would fail alike
        }
    }
}

WorkerPoolClass::~WorkerPoolClass()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

int WorkerPoolClass::availableCores(int limit)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = 0;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        cores = CPU_COUNT(&set);
    }
    if (cores <= 0) {
        cores = static_cast<int>(std::thread::hardware_concurrency());
    }
    return std::clamp(cores, 1, std::max(1, limit));
}

bool WorkerPoolClass::takeTask(int& index)
{
    if (current == nullptr || next >= count) {
        return false;
    }
    index = next++;
    return true;
}

void WorkerPoolClass::run(int taskCount, const std::function<void(int)>& task)
{
    if (taskCount <= 0) {
        return;
    }
    if (workers.empty() || taskCount == 1) {
        for (int k = 0; k < taskCount; ++k) {
            task(k);
        }
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    current = &task;
    next = 0;
    count = taskCount;
    unfinished = taskCount;
    ++generation;
    wake.notify_all();
    int index = 0;
    while (takeTask(index)) {
        lock.unlock();
        task(index);
        lock.lock();
        --unfinished;
    }
    done.wait(lock, [this] { return unfinished == 0; });
    current = nullptr;
}

void WorkerPoolClass::work()
{
    std::unique_lock<std::mutex> lock(mutex);
    unsigned long seen = generation;
    for (;;) {
        wake.wait(lock, [&] { return stopping || (generation != seen && current != nullptr); });
        if (stopping) {
            return;
        }
        seen = generation;
        int index = 0;
        while (takeTask(index)) {
            const std::function<void(int)>& task = *current;
            lock.unlock();
            task(index);
            lock.lock();
            if (--unfinished == 0) {
                done.notify_all();
            }
        }
    }
}

BackgroundJob::BackgroundJob(std::function<void()> job, const WorkerPoolClass::ThreadStarter& start)
    : job(std::move(job))
{
    try {
        const auto body = [this] { this->job(); };
        worker = start ? start(body) : std::thread(body);
    } catch (const std::exception&) {
        // Done by wait() instead.
    }
}

BackgroundJob::~BackgroundJob()
{
    if (worker.joinable()) {
        worker.join();
    }
}

void BackgroundJob::wait()
{
    if (worker.joinable()) {
        worker.join();
        done = true;
    } else if (!done) {
        done = true;
        job();
    }
}
