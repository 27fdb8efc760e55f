// Exclusive file locks through flock.
#include "support/file_lock.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

bool lockExclusive(int fd, bool wait)
{
    while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

void unlockFile(int fd)
{
    ::flock(fd, LOCK_UN);
}

bool lockEntryAt(int fd, const std::string& path)
{
    struct stat held;
    struct stat now;
    // The lock comes first, so a swap made before it shows up as another inode. lstat compares a
    // symbolic link itself, not its target. On false the lock may still be held.
    return lockExclusive(fd, false) && ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 &&
           held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}
