// The buffered file system: a handle is a descriptor, its position, and the bytes written at
// the position's end not yet handed to the system; any read, or a write elsewhere, writes them
// out first.
#include "output/buffered_files.h"

#include "support/descriptors.h"

#include <cpl_vsi.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

const char* const PREFIX = "/vsibldprep_buffered/";
// The same file system under a name outside /vsi, which the drivers take for a plain file's.
const char* const PLAIN_PREFIX = "/.bldprep_buffered/";
constexpr size_t BUFFER_BYTES = 1 << 20;

std::mutex failureMutex;
bool failed = false;
std::string failureReason;

// `doing` is what failed ("writing", "closing", ...), `error` its errno.
void noteFailure(const char* doing, const std::string& path, int error)
{
    const std::lock_guard<std::mutex> lock(failureMutex);
    if (!failed) {
        failed = true;
        failureReason = std::string(doing) + " \"" + path + "\": " + std::strerror(error);
    }
}

// The handler hands the callbacks the name without its prefix: the plain path, whole.
std::string plainPath(const char* name)
{
    return name[0] == '/' ? std::string(name) : std::string("/") + name;
}

struct Handle {
    int fd = -1;
    std::string path;  // the plain file's, for the failure's reason
    vsi_l_offset position = 0;
    vsi_l_offset bufferStart = 0;
    std::vector<char> buffer;
    bool atEnd = false;
    bool broken = false;  // a write failed: every later one fails too

    bool writeAt(const char* data, size_t size, vsi_l_offset at)
    {
        while (size > 0) {
            const ssize_t done = ::pwrite(fd, data, size, static_cast<off_t>(at));
            if (done < 0 && errno == EINTR) {
                continue;
            }
            if (done <= 0) {
                noteFailure("writing", path, done == 0 ? EIO : errno);
                broken = true;
                return false;
            }
            data += done;
            size -= static_cast<size_t>(done);
            at += static_cast<vsi_l_offset>(done);
        }
        return true;
    }

    bool flushBuffer()
    {
        if (buffer.empty()) {
            return !broken;
        }
        const bool ok = writeAt(buffer.data(), buffer.size(), bufferStart);
        buffer.clear();
        return ok && !broken;
    }
};

void* openFile(void*, const char* name, const char* access)
{
    const std::string mode = access;
    int flags = O_RDONLY;
    if (mode.find('w') != std::string::npos) {
        flags = O_RDWR | O_CREAT | O_TRUNC;
    } else if (mode.find('a') != std::string::npos) {
        flags = O_RDWR | O_CREAT;
    } else if (mode.find('+') != std::string::npos) {
        flags = O_RDWR;
    }
    const int fd = ::open(plainPath(name).c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    auto* handle = new Handle();
    handle->fd = fd;
    handle->path = plainPath(name);
    if (mode.find('a') != std::string::npos) {
        handle->position = static_cast<vsi_l_offset>(::lseek(fd, 0, SEEK_END));
    }
    return handle;
}

vsi_l_offset tellFile(void* file)
{
    return static_cast<Handle*>(file)->position;
}

int seekFile(void* file, vsi_l_offset offset, int whence)
{
    auto* handle = static_cast<Handle*>(file);
    handle->atEnd = false;
    if (whence == SEEK_SET) {
        handle->position = offset;
    } else if (whence == SEEK_CUR) {
        handle->position += offset;
    } else {
        struct stat st;
        if (::fstat(handle->fd, &st) != 0) {
            return -1;
        }
        const vsi_l_offset end =
            std::max(static_cast<vsi_l_offset>(st.st_size), handle->bufferStart + handle->buffer.size());
        handle->position = end + offset;
    }
    return 0;
}

size_t readFile(void* file, void* data, size_t size, size_t count)
{
    auto* handle = static_cast<Handle*>(file);
    if (size == 0 || count == 0 || !handle->flushBuffer()) {
        return 0;
    }
    const size_t wanted = size * count;
    const size_t got = readAllAt(handle->fd, data, wanted, static_cast<off_t>(handle->position));
    handle->position += got;
    if (got < wanted) {
        handle->atEnd = true;
    }
    return got / size;
}

int eofFile(void* file)
{
    return static_cast<Handle*>(file)->atEnd ? 1 : 0;
}

size_t writeFile(void* file, const void* data, size_t size, size_t count)
{
    auto* handle = static_cast<Handle*>(file);
    const size_t bytes = size * count;
    if (bytes == 0) {
        return count;
    }
    if (handle->broken) {
        return 0;
    }
    // A write that starts within the buffered bytes or right after them joins them (a table's
    // writer puts an end mark after each record and writes the next record over it).
    const vsi_l_offset bufferEnd = handle->bufferStart + handle->buffer.size();
    const bool joins =
        !handle->buffer.empty() && handle->position >= handle->bufferStart && handle->position <= bufferEnd;
    if (!handle->buffer.empty() && (!joins || handle->position - handle->bufferStart + bytes > BUFFER_BYTES)) {
        if (!handle->flushBuffer()) {
            return 0;
        }
    }
    if (bytes >= BUFFER_BYTES) {
        if (!handle->writeAt(static_cast<const char*>(data), bytes, handle->position)) {
            return 0;
        }
    } else {
        if (handle->buffer.empty()) {
            handle->bufferStart = handle->position;
            handle->buffer.reserve(BUFFER_BYTES);
        }
        const size_t at = static_cast<size_t>(handle->position - handle->bufferStart);
        if (handle->buffer.size() < at + bytes) {
            handle->buffer.resize(at + bytes);
        }
        std::memcpy(handle->buffer.data() + at, data, bytes);
    }
    handle->position += bytes;
    return count;
}

int flushFile(void* file)
{
    return static_cast<Handle*>(file)->flushBuffer() ? 0 : -1;
}

int truncateFile(void* file, vsi_l_offset size)
{
    auto* handle = static_cast<Handle*>(file);
    if (!handle->flushBuffer()) {
        return -1;
    }
    if (::ftruncate(handle->fd, static_cast<off_t>(size)) != 0) {
        noteFailure("truncating", handle->path, errno);
        return -1;
    }
    return 0;
}

int closeFile(void* file)
{
    auto* handle = static_cast<Handle*>(file);
    const bool flushed = handle->flushBuffer();
    // A close can report what the system could not write back (a network file system's
    // flush); the drivers do not pass on what this returns, so the failure is noted for the
    // writer, which asks for it once the library has closed the data source.
    const bool closed = ::close(handle->fd) == 0;
    if (!closed) {
        noteFailure("closing", handle->path, errno);
    }
    delete handle;
    return flushed && closed ? 0 : -1;
}

int statFile(void*, const char* name, VSIStatBufL* stat, int flags)
{
    return VSIStatExL(plainPath(name).c_str(), stat, flags);
}

int unlinkFile(void*, const char* name)
{
    return VSIUnlink(plainPath(name).c_str());
}

int renameFile(void*, const char* from, const char* to)
{
    return VSIRename(plainPath(from).c_str(), plainPath(to).c_str());
}

int mkdirFile(void*, const char* name, long mode)
{
    return VSIMkdir(plainPath(name).c_str(), mode);
}

int rmdirFile(void*, const char* name)
{
    return VSIRmdir(plainPath(name).c_str());
}

char** readDir(void*, const char* name, int maxFiles)
{
    return VSIReadDirEx(plainPath(name).c_str(), maxFiles);
}

void install()
{
    VSIFilesystemPluginCallbacksStruct* callbacks = VSIAllocFilesystemPluginCallbacksStruct();
    callbacks->open = openFile;
    callbacks->tell = tellFile;
    callbacks->seek = seekFile;
    callbacks->read = readFile;
    callbacks->eof = eofFile;
    callbacks->write = writeFile;
    callbacks->flush = flushFile;
    callbacks->truncate = truncateFile;
    callbacks->close = closeFile;
    callbacks->stat = statFile;
    callbacks->unlink = unlinkFile;
    callbacks->rename = renameFile;
    callbacks->mkdir = mkdirFile;
    callbacks->rmdir = rmdirFile;
    callbacks->read_dir = readDir;
    // results deliberately not checked: they fail only for a bad prefix
    VSIInstallPluginHandler(PREFIX, callbacks);
    VSIInstallPluginHandler(PLAIN_PREFIX, callbacks);
    VSIFreeFilesystemPluginCallbacksStruct(callbacks);  // the handler keeps a copy
}

std::string routedUnder(const char* prefix, const std::string& path)
{
    static std::once_flag installed;
    std::call_once(installed, install);
    // The prefix is followed by the plain path whole, its leading '/' included: GDAL 3.6 hands
    // what follows the prefix to the system's unlink() instead of to the handler, which thus
    // removes the right file, not one below the working folder.
    const std::string head(prefix);
    // A relative path is taken from the working folder, as the plain file system takes it.
    if (!path.empty() && path[0] == '/') {
        return head + path;
    }
    char cwd[4096];
    const std::string base = ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string(".");
    return head + base + "/" + path;
}

}  // namespace

namespace BufferedFiles {

std::string routed(const std::string& path)
{
    return routedUnder(PREFIX, path);
}

std::string routedAsPlainFile(const std::string& path)
{
    return routedUnder(PLAIN_PREFIX, path);
}

bool takeFailure(std::string& reason)
{
    const std::lock_guard<std::mutex> lock(failureMutex);
    const bool was = failed;
    if (was) {
        reason = failureReason;
    }
    failed = false;
    failureReason.clear();
    return was;
}

}  // namespace BufferedFiles
