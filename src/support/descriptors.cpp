// Descriptor and clock helpers.
#include "support/descriptors.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

bool writeAllTo(int fd, const std::string& text)
{
    return writeAllTo(fd, text.data(), text.size());
}

bool writeAllTo(int fd, const char* data, size_t size)
{
    size_t off = 0;
    // A write may take only part: after 3 of 10 bytes, the next round offers 7 from data + 3.
    while (off < size) {
        const ssize_t n = ::write(fd, data + off, size - off);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A zero return sets no errno, so a stale value would mislead the caller.
            if (n == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

size_t readAllAt(int fd, void* data, size_t size, off_t offset)
{
    size_t got = 0;
    while (got < size) {
        // pread leaves the descriptor's own position alone, so the offset must advance with got:
        // 40 bytes read from 100 continue at 140.
        const ssize_t n = ::pread(fd, static_cast<char*>(data) + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = 0;
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

double monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 500000000 ns give 2.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
