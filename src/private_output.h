// An output written under a private name beside its path and put at that path by rename only
// once it is complete, so that a run killed or failing never leaves a partial result there.
#ifndef BLDPREP_PRIVATE_OUTPUT_H
#define BLDPREP_PRIVATE_OUTPUT_H

#include <string>
#include <vector>

// How it works, for a final path DIR/NAME:
// - reserve() creates DIR/.NAME.XXXXXX.tmp exclusively (never through a link) and holds an
//   exclusive flock on it for as long as this object lives: the "lock entry". The lock goes
//   with the process, so a run killed at any moment holds nothing.
// - The writer writes at writePath(): the lock entry's name followed by the extension asked for
//   (".shp", ".gpkg", ".tif"; with no extension, the lock entry itself). Every file whose name
//   begins with the lock entry's name is a member of the output (a shapefile's .shx and .dbf,
//   a GeoTIFF's .aux.xml, a GeoPackage's -journal).
// - publish() renames each member DIR/.NAME.XXXXXX.tmp<X> to STEM<X>, where STEM is the final
//   path without that extension, the main member (writePath()) last, and removes the lock entry.
// - discard() (and the destructor, and exit() through an atexit hook) removes every member.
// - reserve() first removes the private files of the same path that no live run holds: those
//   that killed runs left behind.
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
    // yet renamed is then removed.
    void publish(const std::vector<std::string>& staleSuffixes = {}, const std::string& what = "the output");

    // Removes every member and the lock entry; nothing is left of the output.
    void discard();

    bool isReserved() const { return !lockPath.empty(); }
    const std::string& finalPath() const { return target; }
    const std::string& privatePath() const { return lockPath; }  // the lock entry
    std::string writePath() const { return lockPath + ext; }

    // The members now on disk, as full paths (the lock entry excluded), sorted.
    std::vector<std::string> members() const;

    // Removes the private files beside `finalPath` that no live run holds (see above), sparing
    // any group that holds one of `keep`. Returns how many groups were removed.
    static int removeAbandoned(const std::string& finalPath, const std::vector<std::string>& keep = {});

    // Whether `path` is, or lies within, a private entry of `finalPath` (both taken as given:
    // resolve them first), which removeAbandoned may remove.
    static bool isPrivatePathOf(const std::string& finalPath, const std::string& path);

private:
    void release();

    std::string target;
    std::string lockPath;
    std::string ext;
    bool isDirectory = false;
    int lockFd = -1;
};

#endif
