// A file that one process writes through its descriptor (bldprep-batch's logs) under a
// private name beside its path, put at that path by rename only once it is whole, so that the
// path holds the previous file or the new one, never a part. The private file is locked while
// it is written: what a killed writer left, nobody holds, and the next writer removes it.
// Unlike PrivateOutput it registers nothing for exit(): the batch's runs are forked children
// that end through exit(), and they must never remove the batch's files.
#ifndef BLDPREP_PRIVATE_FILE_H
#define BLDPREP_PRIVATE_FILE_H

#include <string>
#include <vector>

class PrivateFile {
public:
    PrivateFile() = default;
    // Removes the private file when it was never published.
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    // Creates the private file ".NAME.XXXXXX.tmp" beside `path` (exclusively, never through a
    // link), locked, after removing the private files of `path` that nobody holds. A folder
    // at `path` is refused, since no file can replace it. Returns false with `error` set to the
    // system's reason.
    bool create(const std::string& path, std::string& error);

    // Appends `text`; false with `error` set when it cannot be written whole.
    bool write(const std::string& text, std::string& error);

    // Flushes the file to the disk, closes it and renames it to its path, each step checked;
    // false with `error` set (and the private file removed) when one fails.
    bool publish(std::string& error);

    // Removes the private file, if there is one that was not published.
    void discard();

    const std::string& pendingPath() const { return privatePath; }
    // The descriptors it holds open (for a forked child to close: it must not hold the lock).
    std::vector<int> descriptors() const { return {fd, lockFd}; }

    // The private files of `path` that are there now, whoever holds them, by name.
    static std::vector<std::string> leftoversOf(const std::string& path);

private:
    void closeAll();

    std::string finalPath;
    std::string privatePath;
    int fd = -1;      // open for writing
    int lockFd = -1;  // the same open file: holds the lock until the rename is done
};

#endif
