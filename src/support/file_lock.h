// The exclusive file locks (flock) that runs side by side take on a shared path: a tile's
// range, a coverage image's path while it is put in place, a private output's lock entry.
// The system releases a lock when its descriptor closes, also in a process that was killed.
#ifndef BLDPREP_FILE_LOCK_H
#define BLDPREP_FILE_LOCK_H

#include <string>

// Takes the exclusive lock of `fd`, going on after interruptions; waits for it when `wait`,
// otherwise gives up at once. False with errno set when not taken (EWOULDBLOCK: another
// holds it).
bool lockExclusive(int fd, bool wait);

// Lets the lock of `fd` go, the descriptor staying open.
void unlockFile(int fd);

// Takes the lock of `fd`, opened at `path`, without waiting, and tells whether `fd` is still
// the entry at `path` then: one removed or replaced between the open and the lock (by a run
// that took it for abandoned) is no longer, and holding its lock protects nothing.
bool lockEntryAt(int fd, const std::string& path);

#endif
