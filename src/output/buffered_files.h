// A GDAL virtual file system over the plain files whose writes gather in a large buffer that a
// seek does not write out: a shapefile's writer seeks before every record of each of its three
// files, which through the plain file system costs system calls for every record. Every write,
// truncation and close of the plain files is checked, and its failure kept for the writer to
// ask about: the drivers leave some of them unchecked, a close's among them.
#ifndef BLDPREP_BUFFERED_FILES_H
#define BLDPREP_BUFFERED_FILES_H

#include <string>

namespace BufferedFiles {

// The name under which GDAL reaches the plain file (or folder) `path` through the buffered file
// system, installed on the first call.
std::string routed(const std::string& path);

// The same under a name that the drivers take for a plain file's (none beginning with /vsi):
// a FlatGeobuf's writer goes back to rewrite its header with the feature count only in such a
// file.
std::string routedAsPlainFile(const std::string& path);

// Whether a write, flush, truncation or close of a buffered file has failed since the last
// call; the first failure goes into `reason`, naming the file: `closing "/d/.o.shp.AbC123.tmp.dbf":
// Input/output error`.
bool takeFailure(std::string& reason);

}  // namespace BufferedFiles

#endif
