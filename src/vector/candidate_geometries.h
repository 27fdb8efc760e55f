// The 3D geometries of combine3D2D's index, kept in an unnamed temporary file beside the
// output: a 2D reader fetches a candidate by its number in the index with one read of its own,
// where a data source of the 3D layer per reader would cost memory (a shapefile's driver holds
// the whole record index) and so limit how many readers a large layer gets.
#ifndef BLDPREP_CANDIDATE_GEOMETRIES_H
#define BLDPREP_CANDIDATE_GEOMETRIES_H

#include "support/GdalHelpers.h"

#include <ogr_geometry.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CandidateGeometries {
public:
    using GeometryPtr = std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter>;

    // A store in `directory`; not usable() where no unnamed file can be made there.
    explicit CandidateGeometries(const std::string& directory);
    ~CandidateGeometries();
    CandidateGeometries(const CandidateGeometries&) = delete;
    CandidateGeometries& operator=(const CandidateGeometries&) = delete;

    // False once the file could not be made or a write failed: the store then holds nothing
    // to rely on, and the caller reads the layer instead.
    bool usable() const { return fd >= 0; }

    // On any thread: `geometry` added to the pending `wkb`, its size to `sizes`.
    static void encode(const OGRGeometry& geometry, std::vector<unsigned char>& wkb, std::vector<std::uint32_t>& sizes);

    // The geometries encoded into `wkb` and `sizes`, numbered on from those before.
    void append(const std::vector<unsigned char>& wkb, const std::vector<std::uint32_t>& sizes);
    std::size_t size() const { return ends.size(); }

    // Geometry `position`, read through `scratch`; on several threads at once once every
    // geometry is in. Throws std::runtime_error when the file cannot be read back.
    GeometryPtr read(std::uint32_t position, std::vector<unsigned char>& scratch) const;

private:
    void fail();

    int fd = -1;
    std::vector<std::uint64_t> ends;  // where each geometry's WKB ends in the file
};

#endif
