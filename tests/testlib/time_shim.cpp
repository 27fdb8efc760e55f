// Test aid preloaded into a run of bldprep: time() answers a fixed clock, so that the start,
// end and elapsed-time lines of a run can be compared exactly.
#include <cstdlib>
#include <ctime>

// The first call gives the start; every later one the start plus BLDPREP_TEST_ELAPSED seconds.
extern "C" time_t time(time_t* result) noexcept
{
    static bool started = false;
    time_t now = 1000000000;
    if (started) {
        const char* elapsed = getenv("BLDPREP_TEST_ELAPSED");
        now += (elapsed != nullptr) ? static_cast<time_t>(strtoll(elapsed, nullptr, 10)) : 0;
    }
    started = true;
    if (result != nullptr) {
        *result = now;
    }
    return now;
}
