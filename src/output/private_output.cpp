// Private outputs: the exclusive lock entry beside the final path, its members, the renames
// that publish them, and the clean-up of what killed runs left behind.
#include "output/private_output.h"

#include "support/descriptors.h"
#include "support/file_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

PathParts splitPath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {"", path};
    }
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

namespace {

constexpr size_t kSuffixLength = 6;

// "." + the final name + ".": what every private name of that path begins with.
std::string privateHead(const std::string& name)
{
    return "." + name.substr(0, kKeptNameLength) + ".";
}

// Six letters or digits that no other run is likely to draw.
std::string randomSuffix()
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

// Whether `name`, which begins with `head`, is a private name made from it: a lock entry
// (head + suffix + ".tmp") or one of its members (the same followed by more).
bool isPrivateNameOf(const std::string& name, const std::string& head)
{
    return name.size() >= head.size() + kSuffixLength + 4 && name.compare(head.size() + kSuffixLength, 4, ".tmp") == 0;
}

bool sameInode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names in `folder` (empty: the current one) that begin with `head`, sorted.
std::vector<std::string> namesBeginningWith(const std::string& folder, const std::string& head)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, head.size(), head) == 0) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The private names of the final name `name` in `folder` (empty: the current one), sorted.
std::vector<std::string> privateNamesIn(const std::string& folder, const std::string& name)
{
    const std::string head = privateHead(name);
    std::vector<std::string> names = namesBeginningWith(folder, head);
    names.erase(
        std::remove_if(names.begin(), names.end(), [&](const std::string& n) { return !isPrivateNameOf(n, head); }),
        names.end());
    return names;
}

// Whether any of `names` (in `folder`) is, or for a directory holds, one of `keep`.
bool holdsAny(const std::string& folder, const std::vector<std::string>& names, const std::vector<std::string>& keep)
{
    for (const std::string& k : keep) {
        struct stat ks;
        if (k.empty() || ::stat(k.c_str(), &ks) != 0) {
            continue;
        }
        std::error_code ec;
        const std::filesystem::path keptPath = std::filesystem::weakly_canonical(std::filesystem::absolute(k), ec);
        for (const std::string& name : names) {
            const std::string path = folder + name;
            struct stat ms;
            if (::lstat(path.c_str(), &ms) != 0) {
                continue;
            }
            if (sameInode(ms, ks)) {
                return true;
            }
            if (S_ISDIR(ms.st_mode)) {
                const std::filesystem::path dirPath =
                    std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
                const std::string d = dirPath.string() + "/";
                if (keptPath.string().compare(0, d.size(), d) == 0) {
                    return true;
                }
            }
        }
    }
    return false;
}

void removeEntry(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);  // result deliberately not checked: nothing else to try
    } else {
        ::unlink(path.c_str());
    }
}

// Flushes the file or folder at `path` to the disk; false with errno set when that fails.
bool syncToDisk(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    const bool closed = ::close(fd) == 0;
    errno = synced ? errno : error;
    return synced && closed;
}

// The folder that holds `path` ("." for a bare name).
std::string folderOf(const std::string& path)
{
    const std::string folder = splitPath(path).folder;
    return folder.empty() ? "." : folder;
}

// Flushes every file below the folder `path`, then the folder itself; the first failure's
// path in `failed`.
bool syncTree(const std::string& path, std::string& failed)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
        const std::string p = entry.path().string();
        if (!entry.is_symlink(ec) && !syncToDisk(p)) {
            failed = p;
            return false;
        }
    }
    if (!syncToDisk(path)) {
        failed = path;
        return false;
    }
    return true;
}

// The outputs not yet published, discarded when the process ends through exit() (a failed
// output ends the run that way), since no destructor runs then. A forked child inherits the
// list; discard() leaves the files of another process alone. Never freed, so that it
// outlives every other static object.
// Held while the list of live outputs changes, while an output is discarded and while its
// renames run: a stop signal's clean-up (another thread) then never removes files that a
// publish has moved, nor meets a list half changed. Never freed, as the list.
std::recursive_mutex& outputsMutex()
{
    static std::recursive_mutex* mutex = new std::recursive_mutex();
    return *mutex;
}

std::vector<PrivateOutput*>& liveOutputs()
{
    static std::vector<PrivateOutput*>* outputs = [] {
        std::atexit([] { PrivateOutput::discardAll(); });
        return new std::vector<PrivateOutput*>();
    }();
    return *outputs;
}

void forget(PrivateOutput* output)
{
    const std::lock_guard<std::recursive_mutex> lock(outputsMutex());
    auto& outputs = liveOutputs();
    outputs.erase(std::remove(outputs.begin(), outputs.end(), output), outputs.end());
}

// The suffixes of the files at `stem` that a publication replaces: for a set of several
// files, its main file and each member, then the stale files named, each once and only
// where a file (not a folder) is there.
std::vector<std::string> replacedSuffixes(const std::string& stem, const std::string& ext,
                                          const std::vector<std::string>& suffixes,
                                          const std::vector<std::string>& staleSuffixes)
{
    std::vector<std::string> replaced;
    const auto replaces = [&](const std::string& suffix) {
        if (std::find(replaced.begin(), replaced.end(), suffix) != replaced.end()) {
            return;
        }
        struct stat st;
        if (::lstat((stem + suffix).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            replaced.push_back(suffix);
        }
    };
    if (!suffixes.empty()) {
        replaces(ext);
        for (const std::string& suffix : suffixes) {
            replaces(suffix);
        }
    }
    for (const std::string& stale : staleSuffixes) {
        if (stale != ext || !suffixes.empty()) {
            replaces(stale);
        }
    }
    return replaced;
}

// The renames that put a set of files from `lockPath` in at `stem`, the files replaced moved
// aside first, and what undoes them.
struct FileSetSwap {
    const std::string& stem;
    const std::string& lockPath;
    std::vector<std::string> movedAside;
    std::vector<std::string> placed;

    std::string asideOf(const std::string& suffix) const { return lockPath + ".old" + suffix; }

    // False, with the error and the suffix that failed, at the first file that cannot be moved aside.
    bool moveAside(const std::vector<std::string>& replaced, std::string& failed, int& error)
    {
        for (const std::string& suffix : replaced) {
            if (::rename((stem + suffix).c_str(), asideOf(suffix).c_str()) != 0) {
                error = errno;
                failed = suffix;
                return false;
            }
            movedAside.push_back(suffix);
        }
        return true;
    }

    // False, with the error and the suffix that failed, at the first file that cannot be renamed in.
    bool renameIn(const std::vector<std::string>& suffixes, std::string& failed, int& error)
    {
        for (const std::string& suffix : suffixes) {
            if (::rename((lockPath + suffix).c_str(), (stem + suffix).c_str()) != 0) {
                error = errno;
                failed = suffix;
                return false;
            }
            placed.push_back(suffix);
        }
        return true;
    }

    void putBack() const
    {
        for (auto s = placed.rbegin(); s != placed.rend(); ++s) {
            if (std::find(movedAside.begin(), movedAside.end(), *s) == movedAside.end()) {
                ::unlink((stem + *s).c_str());  // result deliberately not checked: it is the new output's
            }
        }
        // In the reverse order of their moves: the main file, moved first, comes back last.
        for (auto s = movedAside.rbegin(); s != movedAside.rend(); ++s) {
            // result deliberately not checked: the failure already reported is the run's
            (void)::rename(asideOf(*s).c_str(), (stem + *s).c_str());
        }
    }

    void dropAside() const
    {
        for (const std::string& suffix : movedAside) {
            ::unlink(asideOf(suffix).c_str());  // result deliberately not checked: a leftover is cleaned later
        }
    }
};

// Held while the files of a set move at a folder, and while a set's publish that a killed run
// left half done is undone or finished there: one run's renames never interleave with
// another's. An exclusive flock on the folder itself, which goes with the process; a folder
// that cannot be locked (a file system without flock) goes unlocked, as before.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder)
        : fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY))
    {
        if (fd >= 0 && !lockExclusive(fd, true)) {
            ::close(fd);
            fd = -1;
        }
    }
    ~FolderLock()
    {
        if (fd >= 0) {
            ::close(fd);  // result deliberately not checked: a folder opened for its lock only
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd;
};

// What a set's publish is about to do, kept in its lock entry while its files move: the files
// it replaces and those it puts in, each by its inode, which a rename keeps. A run that finds
// the publish killed half way tells from it the previous set from the new one, wherever each
// file then is.
struct SwapRecord {
    std::string name;  // the final name
    std::string ext;
    std::vector<std::pair<std::string, ino_t>> previous;  // in the order moved aside
    std::vector<std::pair<std::string, ino_t>> next;      // in the order renamed in, the main file last

    static constexpr const char* kHead = "bldprep set publish 1\n";

    std::string text() const
    {
        std::string t = kHead;
        const auto field = [&](const std::string& tag, const std::string& value, ino_t inode) {
            t += tag + " " + std::to_string(static_cast<unsigned long long>(inode)) + " " +
                 std::to_string(value.size()) + ":" + value + "\n";
        };
        field("name", name, 0);
        field("ext", ext, 0);
        for (const auto& p : previous) {
            field("old", p.first, p.second);
        }
        for (const auto& n : next) {
            field("new", n.first, n.second);
        }
        return t + "end\n";
    }

    // False for a text that is not a whole record (cut by a kill while it was written).
    bool parse(const std::string& t)
    {
        const size_t head = std::strlen(kHead);
        if (t.compare(0, head, kHead) != 0) {
            return false;
        }
        size_t at = head;
        while (at < t.size()) {
            if (t.compare(at, std::string::npos, "end\n") == 0) {
                return true;
            }
            const size_t tagEnd = t.find(' ', at);
            const size_t inodeEnd = tagEnd == std::string::npos ? tagEnd : t.find(' ', tagEnd + 1);
            const size_t lengthEnd = inodeEnd == std::string::npos ? inodeEnd : t.find(':', inodeEnd + 1);
            if (lengthEnd == std::string::npos) {
                return false;
            }
            const std::string tag = t.substr(at, tagEnd - at);
            char* end = nullptr;
            const unsigned long long inode = std::strtoull(t.c_str() + tagEnd + 1, &end, 10);
            const unsigned long long length = std::strtoull(t.c_str() + inodeEnd + 1, &end, 10);
            if (end != t.c_str() + lengthEnd || length > t.size() - lengthEnd - 1 ||
                t.compare(lengthEnd + 1 + length, 1, "\n") != 0) {
                return false;
            }
            const std::string value = t.substr(lengthEnd + 1, length);
            if (tag == "name") {
                name = value;
            } else if (tag == "ext") {
                ext = value;
            } else if (tag == "old") {
                previous.emplace_back(value, static_cast<ino_t>(inode));
            } else if (tag == "new") {
                next.emplace_back(value, static_cast<ino_t>(inode));
            } else {
                return false;
            }
            at = lengthEnd + 1 + length + 1;
        }
        return false;
    }
};

// The inode of the entry at `path`, 0 when there is none.
ino_t inodeAt(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Renames `from` to `to` unless something is at `to` (then false with EEXIST).
bool renameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return false;
    }
    // A file system without the flag: the folder's lock keeps other runs away meanwhile.
    if (inodeAt(to) != 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Brings the files at `stem` of a publish that a killed run left half done (its record in
// `record`, its moved-aside files at `lockEntry`.old<X>) to one whole set. The new set, when
// every one of its files is in place, stays (its predecessor's files, still aside, go with the
// killed run's other leftovers). Otherwise the new files that made it in are taken out, and
// the previous set goes back when every file of it is still there, aside or in place, and
// nothing else has taken the place of one moved aside; a set that the user changed meanwhile
// (a file removed, or another put at its name) is left as the user left it. False when a file
// could not be put back: the rest of the group then stays for a later run to put back. A run
// killed while it recovers leaves a state that the next one recovers the same way.
bool recoverSwap(const std::string& stem, const std::string& lockEntry, const SwapRecord& record)
{
    const auto aside = [&](const std::string& suffix) { return lockEntry + ".old" + suffix; };
    const auto nextIn = [&](const std::pair<std::string, ino_t>& n) { return inodeAt(stem + n.first) == n.second; };
    if (!record.next.empty() && record.next.back().first == record.ext &&
        std::all_of(record.next.begin(), record.next.end(), nextIn)) {
        return true;
    }
    // The main file, renamed in last, first: without it no set stands there.
    for (auto n = record.next.rbegin(); n != record.next.rend(); ++n) {
        if (nextIn(*n)) {
            ::unlink((stem + n->first).c_str());  // result deliberately not checked: a file left fails the restore
        }
    }
    for (const auto& p : record.previous) {
        const bool isAside = inodeAt(aside(p.first)) == p.second;
        if ((isAside && inodeAt(stem + p.first) != 0) || (!isAside && inodeAt(stem + p.first) != p.second)) {
            return true;
        }
    }
    // In the reverse order of their moves: the main file, moved first, comes back last.
    for (auto p = record.previous.rbegin(); p != record.previous.rend(); ++p) {
        if (inodeAt(aside(p->first)) == p->second && !renameNoReplace(aside(p->first), stem + p->first)) {
            return false;
        }
    }
    return true;
}

// The record in the lock entry open at `fd`, when it holds a whole one.
bool readSwapRecord(int fd, SwapRecord& record)
{
    std::string text(1u << 20, '\0');  // far more than any set's record
    text.resize(readAllAt(fd, text.data(), text.size(), 0));
    return record.parse(text);
}

// A killed run's group of the final path `parts`, its lock entry `lockName` open and locked
// at `fd`: a publish that it began is undone or finished (recoverSwap) before the group is
// removed; false when the group must stay (see there).
bool recoverKilledPublish(const PathParts& parts, const std::string& lockName, int fd)
{
    SwapRecord record;
    // A record of another final name that shares the kept part of this one is that one's.
    if (!readSwapRecord(fd, record) || record.name != parts.name) {
        return true;
    }
    const bool endsWithExt =
        parts.name.size() >= record.ext.size() &&
        parts.name.compare(parts.name.size() - record.ext.size(), record.ext.size(), record.ext) == 0;
    const std::string stem =
        parts.folder + (endsWithExt ? parts.name.substr(0, parts.name.size() - record.ext.size()) : parts.name);
    const FolderLock folder(folderOf(parts.folder + parts.name));
    return recoverSwap(stem, parts.folder + lockName, record);
}

}  // namespace

PrivateOutput::~PrivateOutput()
{
    discard();
}

std::vector<std::string> PrivateOutput::privateFilesOf(const std::string& finalPath)
{
    std::vector<std::string> found;
    const PathParts parts = splitPath(finalPath);
    if (parts.name.empty()) {
        return found;
    }
    for (const std::string& name : privateNamesIn(parts.folder, parts.name)) {
        found.push_back(parts.folder + name);
    }
    return found;
}

int PrivateOutput::removeAbandoned(const std::string& finalPath, const std::vector<std::string>& keep)
{
    const PathParts parts = splitPath(finalPath);
    if (parts.name.empty()) {
        return 0;
    }
    const size_t groupLength = privateHead(parts.name).size() + kSuffixLength + 4;
    std::map<std::string, std::vector<std::string>> groups;  // lock entry name -> every name of the group
    for (const std::string& name : privateNamesIn(parts.folder, parts.name)) {
        groups[name.substr(0, groupLength)].push_back(name);
    }
    // Held as a publish holds it: a stop signal's clean-up waits for a recovery under way.
    const std::lock_guard<std::recursive_mutex> listed(outputsMutex());
    int removed = 0;
    for (const auto& group : groups) {
        const std::string lockEntry = parts.folder + group.first;
        int fd = -1;
        struct stat before;
        if (::lstat(lockEntry.c_str(), &before) == 0) {
            if (!S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) {
                continue;  // not one of ours
            }
            fd = ::open(lockEntry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (fd < 0) {
                continue;
            }
            // A run that holds the lock is writing; one whose lock entry changed under us is new.
            if (!lockEntryAt(fd, lockEntry)) {
                ::close(fd);
                continue;
            }
        }
        // Without a lock entry the group is what a run killed while publishing or discarding left.
        if (!holdsAny(parts.folder, group.second, keep) && (fd < 0 || recoverKilledPublish(parts, group.first, fd))) {
            for (const std::string& name : group.second) {
                if (name != group.first) {
                    removeEntry(parts.folder + name);
                }
            }
            removeEntry(lockEntry);
            ++removed;
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return removed;
}

bool PrivateOutput::isPrivatePathOf(const std::string& finalPath, const std::string& path)
{
    const PathParts final = splitPath(finalPath);
    const std::string head = privateHead(final.name);
    for (PathParts p = splitPath(path); !p.name.empty(); p = splitPath(p.folder.substr(0, p.folder.size() - 1))) {
        if (p.folder == final.folder) {
            return p.name.compare(0, head.size(), head) == 0 && isPrivateNameOf(p.name, head);
        }
        if (p.folder.empty()) {
            break;
        }
    }
    return false;
}

bool PrivateOutput::reserve(const std::string& finalPath, const std::string& extension, bool directory,
                            const std::vector<std::string>& keep)
{
    discard();
    const PathParts parts = splitPath(finalPath);
    if (parts.name.empty()) {
        return false;
    }
    // Held from before the file is made until it is on the list: a stop signal's clean-up
    // then either finds it there or runs before it exists, and never leaves it behind.
    const std::lock_guard<std::recursive_mutex> listed(outputsMutex());
    removeAbandoned(finalPath, keep);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = parts.folder + privateHead(parts.name) + randomSuffix() + ".tmp";
        struct stat st;
        if (!extension.empty() && ::lstat((candidate + extension).c_str(), &st) == 0) {
            continue;
        }
        int fd = -1;
        if (directory) {
            if (::mkdir(candidate.c_str(), 0777) != 0) {
                if (errno == EEXIST) {
                    continue;
                }
                return false;
            }
            fd = ::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                ::rmdir(candidate.c_str());  // result deliberately not checked: it was made empty just now
                errno = error;
                return false;
            }
        } else {
            // Mode 0666 less the umask, as a file the writer creates would get.
            fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd < 0 && errno == EEXIST) {
                continue;
            }
        }
        if (fd < 0) {
            return false;
        }
        // Between its creation and the lock another run may have taken it for abandoned and
        // removed it: then it is no longer at its name, and another name is drawn.
        if (!lockEntryAt(fd, candidate)) {
            ::close(fd);
            continue;
        }
        target = finalPath;
        lockPath = candidate;
        ext = extension;
        isDirectory = directory;
        lockFd = fd;
        owner = ::getpid();
        liveOutputs().push_back(this);
        return true;
    }
    return false;
}

std::vector<std::string> PrivateOutput::members() const
{
    std::vector<std::string> result;
    if (!isReserved() || isDirectory) {
        return result;
    }
    const PathParts parts = splitPath(lockPath);
    for (const std::string& name : namesBeginningWith(parts.folder, parts.name)) {
        if (name != parts.name) {
            result.push_back(parts.folder + name);
        }
    }
    return result;
}

void PrivateOutput::publish(const std::vector<std::string>& staleSuffixes, const std::string& what)
{
    Failure failure;
    if (!tryPublish(staleSuffixes, what, failure)) {
        throw std::runtime_error(failure.message);
    }
}

bool PrivateOutput::tryPublish(const std::vector<std::string>& staleSuffixes, const std::string& what, Failure& failure)
{
    if (!isReserved()) {
        throw std::logic_error("PrivateOutput::publish: nothing reserved for " + target);
    }
    const auto fail = [&](const std::string& message, int error) {
        failure = {message, error};
        discard();
        return false;
    };
    const auto failedRename = [&](const std::string& from, const std::string& to, int error) {
        return fail(
            "ERROR: unable to put " + what + " \"" + from + "\" in place at \"" + to + "\": " + std::strerror(error),
            error);
    };
    // Each file is on the disk before its rename, and the folder after the renames, so that a
    // power cut leaves the previous output or the whole new one at the path.
    const auto failedSync = [&](const std::string& file, int error) {
        return fail("ERROR: unable to write " + what + " \"" + file + "\" to the disk: " + std::strerror(error), error);
    };
    const auto syncFolder = [&] {
        if (!syncToDisk(folderOf(target))) {
            const int error = errno;
            failure = {"ERROR: unable to write the folder \"" + folderOf(target) + "\" of " + what + " at \"" + target +
                           "\" to the disk: " + std::strerror(error),
                       error};
            return false;
        }
        return true;
    };
    if (isDirectory) {
        std::string failed;
        if (!syncTree(lockPath, failed)) {
            return failedSync(failed, errno);
        }
        {
            const std::lock_guard<std::recursive_mutex> lock(outputsMutex());
            if (::rename(lockPath.c_str(), target.c_str()) != 0) {
                return failedRename(lockPath, target, errno);
            }
            release();
        }
        return syncFolder();
    }
    const bool endsWithExt =
        target.size() >= ext.size() && target.compare(target.size() - ext.size(), ext.size(), ext) == 0;
    const std::string stem = endsWithExt ? target.substr(0, target.size() - ext.size()) : target;
    const std::string main = writePath();
    std::vector<std::string> suffixes;
    for (const std::string& member : members()) {
        if (member != main) {
            suffixes.push_back(member.substr(lockPath.size()));
        }
        if (!syncToDisk(member)) {
            return failedSync(member, errno);
        }
    }
    if (main == lockPath && !syncToDisk(main)) {
        return failedSync(main, errno);
    }

    // The files of the output replaced are moved aside, not overwritten one by one, so that a
    // failure can put them back. An output of several files (a shapefile) first loses its main
    // file: a reader then finds the previous set whole, no set, or the new set whole, never a
    // mix. A single file replaces its predecessor in one rename; only what must not outlive
    // it (a journal) goes aside first.
    std::unique_lock<std::recursive_mutex> lock(outputsMutex());
    std::unique_ptr<FolderLock> folderLock = std::make_unique<FolderLock>(folderOf(target));
    const std::vector<std::string> replaced = replacedSuffixes(stem, ext, suffixes, staleSuffixes);
    suffixes.push_back(ext);  // the main member last
    // A kill from here on leaves the record for the next run to undo or finish the moves by;
    // a single file that replaces nothing but itself goes in by one rename, and needs none.
    if ((!replaced.empty() || suffixes.size() > 1) && main != lockPath) {
        SwapRecord record{splitPath(target).name, ext, {}, {}};
        // A file gone meanwhile fails its rename below, and has no place in the record.
        for (const std::string& suffix : replaced) {
            if (const ino_t inode = inodeAt(stem + suffix)) {
                record.previous.emplace_back(suffix, inode);
            }
        }
        for (const std::string& suffix : suffixes) {
            if (const ino_t inode = inodeAt(lockPath + suffix)) {
                record.next.emplace_back(suffix, inode);
            }
        }
        if (!writeAllTo(lockFd, record.text()) || ::fsync(lockFd) != 0) {
            const int writeError = errno;
            folderLock.reset();
            lock.unlock();
            return failedSync(lockPath, writeError);
        }
    }
    FileSetSwap swap{stem, lockPath, {}, {}};
    std::string failed;
    int error = 0;
    if (!swap.moveAside(replaced, failed, error)) {
        swap.putBack();
        return fail("ERROR: unable to remove \"" + stem + failed + "\", which " + what + " at \"" + target +
                        "\" replaces: " + std::strerror(error),
                    error);
    }
    if (!swap.renameIn(suffixes, failed, error)) {
        swap.putBack();
        return failedRename(lockPath + failed, stem + failed, error);
    }
    swap.dropAside();
    if (main != lockPath) {
        ::unlink(lockPath.c_str());  // result deliberately not checked: an empty entry nobody holds is cleaned later
    }
    release();
    folderLock.reset();
    lock.unlock();
    return syncFolder();
}

void PrivateOutput::freeze()
{
    outputsMutex().lock();  // never unlocked: the process ends next
}

void PrivateOutput::discardAll()
{
    const std::lock_guard<std::recursive_mutex> lock(outputsMutex());
    // discard() takes itself off the list.
    while (!liveOutputs().empty()) {
        liveOutputs().back()->discard();
    }
}

void PrivateOutput::discard()
{
    const std::lock_guard<std::recursive_mutex> lock(outputsMutex());
    if (!isReserved()) {
        return;
    }
    if (owner != ::getpid()) {
        // A forked child's copy: the files are its parent's. The descriptor is left alone too,
        // since the child may have closed it and reused its number.
        lockFd = -1;
        release();
        return;
    }
    if (isDirectory) {
        removeEntry(lockPath);
    } else {
        for (const std::string& member : members()) {
            removeEntry(member);
        }
        ::unlink(lockPath.c_str());
    }
    release();
}

void PrivateOutput::release()
{
    if (lockFd >= 0) {
        ::close(lockFd);
        lockFd = -1;
    }
    forget(this);
    lockPath.clear();
    ext.clear();
    isDirectory = false;
}

bool PrivateLog::create(const std::string& path, std::string& error)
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
    errno = 0;
    if (!output.reserve(path, "")) {
        // Only names drawn already taken (or taken from under it) leave EEXIST or nothing.
        error = errno != 0 && errno != EEXIST ? std::strerror(errno) : "no private name beside it could be created";
        return false;
    }
    fd = ::fcntl(output.lockDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        output.discard();
        return false;
    }
    return true;
}

bool PrivateLog::write(const std::string& text, std::string& error)
{
    if (fd < 0) {
        error = "the file is not open";
        return false;
    }
    if (!writeAllTo(fd, text)) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

bool PrivateLog::publish(std::string& error)
{
    if (fd < 0 || !output.isReserved()) {
        error = "the file is not open";
        return false;
    }
    // The writing descriptor's close reports what the flush could not; the lock stays with the
    // output's own descriptor until the file is in place.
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
    PrivateOutput::Failure failure;
    if (!output.tryPublish({}, "the log", failure)) {
        error = std::strerror(failure.error);
        return false;
    }
    return true;
}

void PrivateLog::discard()
{
    closeWriter();
    output.discard();
}

void PrivateLog::closeWriter()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}
