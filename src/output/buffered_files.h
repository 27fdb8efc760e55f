// A GDAL virtual file system over the plain files whose writes gather in a large buffer that a
// seek does not write out: a shapefile's writer seeks before every record of each of its three
// files, which through the plain file system costs system calls for every record.
#ifndef BLDPREP_BUFFERED_FILES_H
#define BLDPREP_BUFFERED_FILES_H

#include <string>

namespace BufferedFiles {

// The name under which GDAL reaches the plain file (or folder) `path` through the buffered file
// system, installed on the first call.
std::string routed(const std::string& path);

// Whether a write, flush or close of a buffered file has failed since the last call; the first
// reason goes into `reason`.
bool takeFailure(std::string& reason);

}  // namespace BufferedFiles

#endif
