// Descriptor and clock helpers below every other unit: a whole text written to a descriptor,
// and the monotonic clock for measuring intervals.
#ifndef BLDPREP_DESCRIPTORS_H
#define BLDPREP_DESCRIPTORS_H

#include <sys/types.h>

#include <cstddef>
#include <string>

// Writes all of `text` to the descriptor `fd`, going on after interruptions; false when the
// descriptor refuses part of it (a closed terminal or pipe), with errno saying why (ENOSPC
// for a write that took nothing).
bool writeAllTo(int fd, const std::string& text);
// The same for `size` bytes at `data`, allocating nothing.
bool writeAllTo(int fd, const char* data, size_t size);

// Reads `size` bytes at `offset` of the descriptor `fd` into `data`, going on after
// interruptions; returns how many it read, fewer at the file's end (errno then 0) or where a
// read failed (errno saying why).
size_t readAllAt(int fd, void* data, size_t size, off_t offset);

// Seconds of the monotonic clock, for measuring intervals.
double monotonicSeconds();

#endif
