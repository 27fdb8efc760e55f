// Scratch files of coverage images: a private file created exclusively beside the shared
// path (a PrivateOutput), and a lock file of that path held (flock) while the file is put in
// place and converted. The locks go with the process, so a run killed at any moment leaves
// nobody waiting, and its private file is removed by the next run that writes the path.
#include "picture/scratch_image.h"

#include "run/run_outcome.h"
#include "support/descriptors.h"
#include "support/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// Opens the lock file without following a link, truncating or writing anything, whoever
// created it: first as it is (the system may refuse to create over a file of another user
// in a shared folder), then created exclusively; a lost race to create it goes round again.
// Only a regular file will do; O_NONBLOCK keeps a FIFO planted there from blocking the open.
int openLockFile(const std::string& lockPath, std::string& why)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::open(lockPath.c_str(), flags);
        bool created = false;
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(lockPath.c_str(), flags | O_CREAT | O_EXCL, 0644);
            created = fd >= 0;
            if (fd < 0 && errno == EEXIST) {
                continue;
            }
        }
        if (fd < 0) {
            why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
            return -1;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            why = "it is not a regular file";
            ::close(fd);
            return -1;
        }
        if (created) {
            // Readable by every user whatever our umask, so that their runs can lock it too.
            (void)::fchmod(fd, 0644);  // result deliberately not checked: only other users' runs need it
        }
        return fd;
    }
    why = "it keeps being replaced";
    return -1;
}

// Why the shared path cannot take the picture, as the direct write of earlier versions
// required (absent, or a regular file open to writing, opened without truncating it); empty
// when it can.
std::string whyPathCannotBeWritten(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? "" : std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        return "it is a symbolic link, which is never written through";
    }
    if (S_ISDIR(st.st_mode)) {
        return "it is a folder";
    }
    if (!S_ISREG(st.st_mode)) {
        return "it is not a regular file";
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::strerror(errno);
    }
    ::close(fd);
    return "";
}

[[noreturn]] void refuse(const std::string& path, const std::string& reason)
{
    throw ImageRefusal(path, reason);
}

}  // namespace

ScratchImageFile::~ScratchImageFile()
{
    discard();
    close();
}

std::string ScratchImageFile::lockPathFor(const std::string& path)
{
    const PathParts parts = splitPath(path);
    if (parts.name.size() + 5 <= 255) {
        return path + ".lock";
    }
    // FNV-1a of the whole name keeps two long names that share their start apart.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : parts.name) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return parts.folder + parts.name.substr(0, kKeptNameLength) + "." + hex + ".lock";
}

int ScratchImageFile::create(const std::string& path)
{
    discard();
    close();
    const PathParts parts = splitPath(path);
    if (parts.name.empty() || parts.name == "." || parts.name == "..") {
        refuse(path, "it names a folder, not a file");
    }
    const std::string why = whyPathCannotBeWritten(path);
    if (!why.empty()) {
        refuse(path, why);
    }
    const std::string lockPath = lockPathFor(path);
    std::string lockWhy;
    lockFd = openLockFile(lockPath, lockWhy);
    if (lockFd < 0) {
        refuse(path, "its lock file \"" + lockPath + "\" cannot be opened: " + lockWhy);
    }
    // The caller's descriptor shares the private file's lock, which stays held through
    // privateFile's own descriptor after the caller has closed its one.
    const int fd = privateFile.reserve(path, "") ? ::fcntl(privateFile.lockDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
        const int err = errno;
        privateFile.discard();
        close();
        refuse(path, std::string("its private file beside it cannot be created: ") + std::strerror(err));
    }
    return fd;
}

void ScratchImageFile::placeAndRun(const std::function<void()>& whilePlaced)
{
    if (!isPending() || lockFd < 0) {
        throw std::logic_error("ScratchImageFile::placeAndRun: no private file to put in place");
    }
    const double start = monotonicSeconds();
    if (!lockExclusive(lockFd, true)) {
        throw std::runtime_error("ERROR: unable to lock \"" + lockPathFor(privateFile.finalPath()) +
                                 "\": " + std::strerror(errno));
    }
    noteLockWait(monotonicSeconds() - start);
    struct Unlock {
        int fd;
        ~Unlock() { unlockFile(fd); }
    } unlock{lockFd};

    // Whatever stands there, held without being opened: not followed if a link, no device
    // or FIFO opened. Nothing there, or nothing to hold, leaves the rename to free it.
    replacedFd = ::open(privateFile.finalPath().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct LetGo {
        ScratchImageFile& scratch;
        ~LetGo() { scratch.letGoOfReplaced(); }
    } letGo{*this};
    privateFile.publish({}, "the coverage image");
    whilePlaced();
}

void ScratchImageFile::letGoOfReplaced()
{
    if (replacedFd >= 0) {
        ::close(replacedFd);  // result deliberately not checked: a path handle has nothing to flush
        replacedFd = -1;
    }
}

void ScratchImageFile::discard()
{
    privateFile.discard();
}

void ScratchImageFile::close()
{
    if (lockFd >= 0) {
        ::close(lockFd);
        lockFd = -1;
    }
}
