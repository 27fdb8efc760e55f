// A small pool of threads for the pixel passes: a batch of independent tasks is spread over
// the cores the process may use, and the caller waits for all of them.
#ifndef BLDPREP_WORKER_POOL_H
#define BLDPREP_WORKER_POOL_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPoolClass {
public:
    // Starts a thread running its argument; throws (std::system_error, std::bad_alloc) when
    // the thread cannot be started.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    // `threads` workers besides the caller (0: the caller does every task itself). A worker
    // that cannot be started (an address-space limit leaves no room for its stack) is done
    // without: the pool runs with those it has, at the least the caller. `start` (empty: a
    // plain std::thread) starts each worker.
    explicit WorkerPoolClass(int threads, const ThreadStarter& start = ThreadStarter());
    ~WorkerPoolClass();
    WorkerPoolClass(const WorkerPoolClass&) = delete;
    WorkerPoolClass& operator=(const WorkerPoolClass&) = delete;

    // Runs task(0) ... task(count - 1), the caller taking its share, and returns when all
    // have ended. The tasks must not throw.
    void run(int count, const std::function<void(int)>& task);

    // The number of threads a run may use, caller included.
    int size() const { return static_cast<int>(workers.size()) + 1; }

    // The processors this process may run on (its CPU affinity, which a batch scheduler sets),
    // at most `limit`.
    static int availableCores(int limit);

private:
    void work();
    bool takeTask(int& index);

    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    const std::function<void(int)>* current = nullptr;
    int next = 0;
    int count = 0;
    int unfinished = 0;
    unsigned long generation = 0;
    bool stopping = false;
};

// One job on a thread of its own, for work the caller does not wait for at once; where no
// thread can be started, wait() does the job on the calling thread.
class BackgroundJob {
public:
    explicit BackgroundJob(std::function<void()> job,
                           const WorkerPoolClass::ThreadStarter& start = WorkerPoolClass::ThreadStarter());
    // Waits for a job that is running; one that never started is not done.
    ~BackgroundJob();
    BackgroundJob(const BackgroundJob&) = delete;
    BackgroundJob& operator=(const BackgroundJob&) = delete;

    // Returns once the job has been done, here if it had no thread.
    void wait();

private:
    std::function<void()> job;
    bool done = false;
    std::thread worker;
};

#endif
