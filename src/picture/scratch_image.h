// The scratch file of a coverage image: written privately beside its shared path (such as
// /tmp/image_1.ppm) and put at that path only under the path's lock, together with its
// conversion, so that runs side by side never convert each other's pictures.
#ifndef BLDPREP_SCRATCH_IMAGE_H
#define BLDPREP_SCRATCH_IMAGE_H

#include "output/private_output.h"
#include "support/explained_error.h"

#include <functional>
#include <string>

// A path that cannot take the picture: its message is the bare "ERROR" that the run prints,
// its explanation names the path and `reason` (the system's reason, or what stands there).
class ImageRefusal : public ExplainedError {
public:
    ImageRefusal(const std::string& path, const std::string& why)
        : ExplainedError("ERROR", "unable to write the coverage image \"" + path + "\": " + why), why(why)
    {
    }
    const std::string& reason() const { return why; }

private:
    std::string why;
};

class ScratchImageFile {
public:
    ScratchImageFile() = default;
    // Removes the private file when it was never put in place, and closes the lock file.
    ~ScratchImageFile();
    ScratchImageFile(const ScratchImageFile&) = delete;
    ScratchImageFile& operator=(const ScratchImageFile&) = delete;

    // Creates the private file beside `path` (exclusively, never through a link, locked while
    // it lives: see PrivateOutput, which also removes the private files that killed runs left
    // there) and opens the lock file of `path`; returns a descriptor of the private file, open
    // for writing, which the caller owns. Throws ImageRefusal when `path` could not be written:
    // its folder is missing, or a link, a folder, a FIFO or a file not open to writing
    // stands there, or its lock file cannot be opened.
    int create(const std::string& path);

    // Holding the exclusive lock of the path, puts the private file in place, then calls
    // `whilePlaced` (the conversion); the lock is released when it returns or throws. Throws
    // std::runtime_error when the lock cannot be taken or the file cannot be put in place.
    // The file that stood at the path is let go of when `whilePlaced` calls
    // letGoOfReplaced(), or when it returns: the system frees a replaced file's space when
    // its last link and handle go, which can take longer than a conversion's start, so it
    // need not happen in the rename.
    void placeAndRun(const std::function<void()>& whilePlaced);

    // Within placeAndRun: lets go of the file that the private file replaced.
    void letGoOfReplaced();

    // Removes the private file, if there is one that was not put in place.
    void discard();

    bool isPending() const { return privateFile.isReserved(); }
    const std::string& pendingPath() const { return privateFile.privatePath(); }

    // The lock file of a path: beside it, its name followed by ".lock" (shortened with a
    // hash when that would be too long a name).
    static std::string lockPathFor(const std::string& path);

private:
    void close();

    PrivateOutput privateFile;
    int lockFd = -1;
    int replacedFd = -1;  // O_PATH: holds what stood at the path without opening it
};

#endif
