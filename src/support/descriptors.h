// Descriptor and clock helpers below every other unit: a whole text written to a descriptor,
// and the monotonic clock for measuring intervals.
#ifndef BLDPREP_DESCRIPTORS_H
#define BLDPREP_DESCRIPTORS_H

#include <string>

// Writes all of `text` to the descriptor `fd`, going on after interruptions; false when the
// descriptor refuses part of it (a closed terminal or pipe), with errno saying why (ENOSPC
// for a write that took nothing).
bool writeAllTo(int fd, const std::string& text);

// Seconds of the monotonic clock, for measuring intervals.
double monotonicSeconds();

#endif
