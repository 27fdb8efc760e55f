// An output written under a private name beside its path and put at that path by rename only
// once it is complete, so that a run killed or failing never leaves a partial result there.
#ifndef BLDPREP_PRIVATE_OUTPUT_H
#define BLDPREP_PRIVATE_OUTPUT_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Longest part of a final name kept in the names made from it (the private names, a lock
// file's), so that with their additions, and a driver's own such as "_temp.fgb" or
// ".aux.xml", they stay within the system's limit of 255 bytes.
constexpr size_t kKeptNameLength = 200;

struct PathParts {
    std::string folder;  // with its trailing '/', empty for the current folder
    std::string name;
};

PathParts splitPath(const std::string& path);

// How it works, for a final path DIR/NAME:
// - reserve() creates DIR/.NAME.XXXXXX.tmp exclusively (never through a link) and holds an
//   exclusive flock on it for as long as this object lives: the "lock entry". The lock goes
//   with the process, so a run killed at any moment holds nothing.
// - The writer writes at writePath(): the lock entry's name followed by the extension asked for
//   (".shp", ".gpkg", ".tif"; with no extension, the lock entry itself). Every file whose name
//   begins with the lock entry's name is a member of the output (a shapefile's .shx and .dbf,
//   a GeoTIFF's .aux.xml, a GeoPackage's -journal).
// - publish() flushes each member to the disk, renames each member DIR/.NAME.XXXXXX.tmp<X> to
//   STEM<X>, where STEM is the final path without that extension, the main member
//   (writePath()) last, removes the lock entry and flushes the folder. The files of the output
//   that it replaces are first moved aside (for an output of several files, its main file
//   first) and removed once the new one is in place, or put back when a rename fails. For an
//   output of several files, what the publish is about to move (each file by its inode) is
//   first written to the lock entry, and the moves run under an exclusive flock on the folder.
// - discard() (and the destructor, and exit() through an atexit hook) removes every member;
//   only the process that reserved the output removes its files, so that a forked child
//   ending through exit() never removes its parent's (bldprep-batch's logs).
// - reserve() first removes the private files of the same path that no live run holds: those
//   that killed runs left behind. A publish that such a run left half done is first brought
//   to one whole set, under the folder's flock: the new set stays when all of it is in
//   place, otherwise the previous set is put back whole (unless the user has changed it
//   meanwhile: a file of it removed, or another put at its name, leaves the path as is).
// With `directory` set, the lock entry is a directory (locked through its descriptor), the
// writer fills it, and publish() renames the whole directory into place.
class PrivateOutput {
public:
    PrivateOutput() = default;
    ~PrivateOutput();  // discards what was not published
    PrivateOutput(const PrivateOutput&) = delete;
    PrivateOutput& operator=(const PrivateOutput&) = delete;

    // Reserves a private name beside `finalPath`; `extension` is what writePath() appends. The
    // private files that killed runs left for this path are removed first, except those that
    // are the same file as one of `keep` (a run's inputs). Returns false, reserving nothing,
    // when the lock entry cannot be created (its folder missing or not writable, say).
    bool reserve(const std::string& finalPath, const std::string& extension, bool directory = false,
                 const std::vector<std::string>& keep = {});

    // The lock entry's descriptor (a regular file opened for reading and writing), which stays
    // open and locked until the output is published or discarded; -1 without a reservation.
    int lockDescriptor() const { return lockFd; }

    // Renames the members into place (see above). `lastSuffixes` lists member suffixes renamed
    // after all others and in that order (the main member always goes last); `staleSuffixes`
    // names files STEM<X> that the output replaces and that must not outlive it (a previous
    // shapefile's .prj when the new one has none, a GeoPackage's journal): each is removed
    // before the main member is put in place. Throws std::runtime_error "ERROR: unable to put
    // <what> "<private path>" in place at "<path>": <reason>" on the first failure; what was not
    // yet renamed is then removed, and the replaced output put back. A member that cannot be
    // flushed throws "ERROR: unable to write <what> "<private path>" to the disk: <reason>"
    // (nothing is put in place); a folder that cannot be flushed after the renames throws
    // "ERROR: unable to write the folder "<folder>" of <what> at "<path>" to the disk: <reason>".
    void publish(const std::vector<std::string>& staleSuffixes = {}, const std::string& what = "the output");

    // Removes every member and the lock entry; nothing is left of the output.
    void discard();

    // Discards every output of this process not yet published (at exit, and when a stop
    // signal ends the run); waits for a publish under way to finish its renames.
    static void discardAll();

    // From now on no other thread of this process reserves, publishes or discards an output:
    // the lock that they take is the caller's for good (a stop signal's clean-up, before the
    // process ends by the signal). Waits for a publish under way to finish its renames.
    static void freeze();

    bool isReserved() const { return !lockPath.empty(); }
    const std::string& finalPath() const { return target; }
    const std::string& privatePath() const { return lockPath; }  // the lock entry
    std::string writePath() const { return lockPath + ext; }

    // The members now on disk, as full paths (the lock entry excluded), sorted.
    std::vector<std::string> members() const;

    // Removes the private files beside `finalPath` that no live run holds (see above), sparing
    // any group that holds one of `keep`, and one whose previous set could not all be put
    // back (a rename refused), which a later run puts back. Returns how many groups were
    // removed.
    static int removeAbandoned(const std::string& finalPath, const std::vector<std::string>& keep = {});

    // The private files of `finalPath` that are there now, whoever holds them, as full
    // paths, sorted.
    static std::vector<std::string> privateFilesOf(const std::string& finalPath);

    // Whether `path` is, or lies within, a private entry of `finalPath` (both taken as given:
    // resolve them first), which removeAbandoned may remove.
    static bool isPrivatePathOf(const std::string& finalPath, const std::string& path);

private:
    friend class PrivateLog;
    struct Failure {
        std::string message;  // the whole line publish() throws
        int error = 0;        // the system's reason
    };
    // publish() without the throw: false with `failure` set, the output discarded.
    bool tryPublish(const std::vector<std::string>& staleSuffixes, const std::string& what, Failure& failure);
    void release();

    std::string target;
    std::string lockPath;
    std::string ext;
    bool isDirectory = false;
    int lockFd = -1;
    pid_t owner = 0;  // the process that reserved it, the only one that removes its files
};

// A file that one process writes through its descriptor (bldprep-batch's logs) as a private
// output with no extension, put at its path by rename once it is flushed and closed whole.
class PrivateLog {
public:
    // Reserves the private file beside `path`; a folder at `path` is refused, since no file
    // can replace it. Returns false with `error` set to the system's reason.
    bool create(const std::string& path, std::string& error);

    // Appends `text`; false with `error` set when it cannot be written whole.
    bool write(const std::string& text, std::string& error);

    // Flushes the file to the disk, closes it and renames it to its path, each step checked;
    // false with `error` set (and the private file removed) when one fails.
    bool publish(std::string& error);

    // Removes the private file, if there is one that was not published.
    void discard();

    const std::string& pendingPath() const { return output.privatePath(); }
    // The descriptors it holds open (for a forked child to close: it must not hold the lock).
    std::vector<int> descriptors() const { return {fd, output.lockDescriptor()}; }

    ~PrivateLog() { closeWriter(); }

private:
    void closeWriter();

    PrivateOutput output;
    int fd = -1;  // open for writing: its close reports what the flush could not
};

#endif
