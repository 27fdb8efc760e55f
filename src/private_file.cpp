// Private files: created exclusively beside their path, locked (flock) from the moment they
// exist until they are renamed into place; the lock goes with the process, so a file that
// nobody holds was left by a writer that died, and may be removed.
#include "private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace {

// Longest part of the path's name kept in a private name, so that with its additions it stays
// within the system's limit of 255 bytes.
constexpr size_t kKeptName = 200;
constexpr size_t kSuffixLength = 6;

struct PathParts {
    std::string folder;  // with its trailing '/', empty for the current folder
    std::string name;
};

PathParts splitPath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {"", path};
    }
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string privatePrefix(const PathParts& parts)
{
    return "." + parts.name.substr(0, kKeptName) + ".";
}

bool isPrivateNameOf(const std::string& entry, const std::string& prefix)
{
    const std::string suffix = ".tmp";
    if (entry.size() != prefix.size() + kSuffixLength + suffix.size() || entry.compare(0, prefix.size(), prefix) != 0 ||
        entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    return std::all_of(entry.begin() + static_cast<long>(prefix.size()),
                       entry.begin() + static_cast<long>(prefix.size() + kSuffixLength),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

std::string folderOrDot(const PathParts& parts)
{
    return parts.folder.empty() ? "." : parts.folder;
}

// Removes `file` when nobody holds its lock and it is still the file that was opened.
void removeIfAbandoned(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    struct stat opened;
    struct stat named;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(file.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
        (void)::unlink(file.c_str());  // result deliberately not checked: another run may have removed it first
    }
    ::close(fd);
}

// Six letters or digits that no other run is likely to draw.
std::string privateNameSuffix()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kSuffixLength];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        static unsigned counter = 0;
        const uint64_t seed = static_cast<uint64_t>(getpid()) * 1000003u + static_cast<uint64_t>(time(nullptr)) +
                              static_cast<uint64_t>(++counter) * 7919u;
        for (size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] = static_cast<unsigned char>(seed >> (8 * i));
        }
    }
    std::string suffix;
    for (unsigned char b : bytes) {
        suffix += alphabet[b % (sizeof alphabet - 1)];
    }
    return suffix;
}

// Removes the private files of `path` that nobody holds.
void removeAbandonedPrivateFiles(const std::string& path)
{
    for (const auto& file : PrivateFile::leftoversOf(path)) {
        removeIfAbandoned(file);
    }
}

// Takes the lock of a private file just created on `fd`; returns a duplicate descriptor that
// holds it, or -1 when another writer removed the file first.
int holdNewPrivateFile(int fd)
{
    // Until the lock is taken, another writer may take the new file for abandoned and remove
    // it: then it is no longer linked.
    struct stat own;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &own) != 0 || own.st_nlink == 0) {
        return -1;
    }
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

PrivateFile::~PrivateFile()
{
    discard();
}

std::vector<std::string> PrivateFile::leftoversOf(const std::string& path)
{
    const PathParts parts = splitPath(path);
    const std::string prefix = privatePrefix(parts);
    std::vector<std::string> found;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folderOrDot(parts).c_str()), ::closedir);
    if (!dir) {
        return found;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        if (isPrivateNameOf(entry->d_name, prefix)) {
            found.push_back(parts.folder + entry->d_name);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool PrivateFile::create(const std::string& path, std::string& error)
{
    discard();
    const PathParts parts = splitPath(path);
    struct stat st;
    // A link is replaced by the rename, never written through; a folder cannot be replaced.
    if (parts.name.empty() || parts.name == "." || parts.name == ".." ||
        (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        error = std::strerror(EISDIR);
        return false;
    }
    removeAbandonedPrivateFiles(path);
    // Mode 0666 less the umask, as the file at the path was created before.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = parts.folder + privatePrefix(parts) + privateNameSuffix() + ".tmp";
        const int created =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        if (created < 0) {
            if (errno == EEXIST) {
                continue;
            }
            error = std::strerror(errno);
            return false;
        }
        const int lock = holdNewPrivateFile(created);
        if (lock < 0) {
            ::close(created);
            (void)::unlink(candidate.c_str());  // result deliberately not checked: it may be gone already
            continue;
        }
        finalPath = path;
        privatePath = candidate;
        fd = created;
        lockFd = lock;
        return true;
    }
    error = "no private name beside it could be created";
    return false;
}

bool PrivateFile::write(const std::string& text, std::string& error)
{
    if (fd < 0) {
        error = "the file is not open";
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool PrivateFile::publish(std::string& error)
{
    if (fd < 0 || privatePath.empty()) {
        error = "the file is not open";
        return false;
    }
    // The writing descriptor's close reports what the flush could not; the lock stays with the
    // duplicate until the file is in place.
    const bool synced = ::fsync(fd) == 0;
    const int syncError = errno;
    const bool closed = ::close(fd) == 0;
    const int closeError = errno;
    fd = -1;
    if (!synced || !closed) {
        error = std::strerror(synced ? closeError : syncError);
        discard();
        return false;
    }
    if (::rename(privatePath.c_str(), finalPath.c_str()) != 0) {
        error = std::strerror(errno);
        discard();
        return false;
    }
    privatePath.clear();
    closeAll();
    return true;
}

void PrivateFile::discard()
{
    if (!privatePath.empty()) {
        (void)::unlink(privatePath.c_str());  // result deliberately not checked: a failed run ends either way
        privatePath.clear();
    }
    closeAll();
}

void PrivateFile::closeAll()
{
    for (int* d : {&fd, &lockFd}) {
        if (*d >= 0) {
            ::close(*d);
            *d = -1;
        }
    }
}
