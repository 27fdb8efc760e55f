// Tests of the file locks: one holder at a time across descriptors, a lock that waits, and a
// lock entry that was replaced between its open and its lock.
#include "support/file_lock.h"

#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// Each call makes an open file description of its own, so two results for one path compete for the
// lock even inside one process. O_CREAT makes the entry on the first open, and a second open then
// reaches that same file.
int openLock(const std::string& path)
{
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

TEST(FileLock, OneHolderAtATime)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("run.lock");
    const int first = openLock(path);
    const int second = openLock(path);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(lockExclusive(first, false));
    // Cleared so that the EWOULDBLOCK checked below must come from the refused call.
    errno = 0;
    EXPECT_FALSE(lockExclusive(second, false));
    EXPECT_EQ(errno, EWOULDBLOCK);
    unlockFile(first);
    EXPECT_TRUE(lockExclusive(second, true));  // free again: no wait
    ::close(second);                           // closing lets go as well
    EXPECT_TRUE(lockExclusive(first, false));
    ::close(first);
}

TEST(FileLock, ABadDescriptorIsNoLock)
{
    errno = 0;
    // Waiting is allowed here, yet a bad descriptor must fail at once instead of blocking.
    EXPECT_FALSE(lockExclusive(-1, true));
    EXPECT_EQ(errno, EBADF);
}

TEST(FileLock, LockEntryAtItsPathOnly)
{
    testsupport::TempDir dir;
    const std::string path = dir.file(".out.shp.ABCDEF.tmp");
    struct Row {
        const char* name;
        bool replaced;
        bool removed;
        bool heldElsewhere;
        bool locked;
    };
    const Row rows[] = {
        {"still there", false, false, false, true},
        {"replaced by another entry", true, false, false, false},
        {"removed", false, true, false, false},
        {"held by another run", false, false, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int fd = openLock(path);
        ASSERT_GE(fd, 0);
        int other = -1;
        if (row.replaced) {
            // Removing the name leaves fd open on the old file. Writing then creates a different
            // file under the same path, so a lock on fd would no longer guard what the path names.
            ASSERT_EQ(std::remove(path.c_str()), 0);
            testsupport::writeFile(path, "new");
        } else if (row.removed) {
            ASSERT_EQ(std::remove(path.c_str()), 0);
        } else if (row.heldElsewhere) {
            other = openLock(path);
            ASSERT_TRUE(lockExclusive(other, false));
        }
        EXPECT_EQ(lockEntryAt(fd, path), row.locked);
        ::close(fd);
        if (other >= 0) {
            ::close(other);
        }
        // The next row must start from a fresh entry; in the removed row there is nothing left and
        // the result is ignored.
        std::remove(path.c_str());
    }
}
