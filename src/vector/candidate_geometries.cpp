// The candidate store: WKB back to back in an unnamed file, the end of each in memory.
#include "vector/candidate_geometries.h"

#include "support/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// Keeps geometries as WKB in one scratch file and finds them again by number. Callers encode into
// buffers of their own, append writes those buffers at the end of the file and records where each
// geometry stops, and read turns a number back into a byte range. Numbers follow the order of the
// append calls. A failed open or write leaves fd at -1, which usable() reports.
CandidateGeometries::CandidateGeometries(const std::string& directory)
{
    // Unnamed: the file goes with the process however the run ends.
    fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
}

CandidateGeometries::~CandidateGeometries()
{
    if (fd >= 0) {
        ::close(fd);  // a scratch file read back already: nothing to lose on a failed close
    }
}

void CandidateGeometries::fail()
{
    ::close(fd);
    // Marks the store unusable and keeps the destructor from closing the descriptor again.
    fd = -1;
    ends = std::vector<std::uint64_t>();
}

void CandidateGeometries::encode(const OGRGeometry& geometry, std::vector<unsigned char>& wkb,
                                 std::vector<std::uint32_t>& sizes)
{
    // An offset, not a pointer, since the resize may move the buffer.
    const std::size_t at = wkb.size();
    const std::size_t size = geometry.WkbSize();
    wkb.resize(at + size);
    geometry.exportToWkb(wkbNDR, wkb.data() + at, wkbVariantIso);
    sizes.push_back(static_cast<std::uint32_t>(size));
}

void CandidateGeometries::append(const std::vector<unsigned char>& wkb, const std::vector<std::uint32_t>& sizes)
{
    if (!usable()) {
        return;
    }
    // Written before the ends are recorded, so no end covers bytes that failed to be written.
    if (!writeAllTo(fd, reinterpret_cast<const char*>(wkb.data()), wkb.size())) {
        fail();
        return;
    }
    // Sizes become running ends: after an end of 200, sizes 100 and 50 add 300 and 350.
    std::uint64_t end = ends.empty() ? 0 : ends.back();
    for (const std::uint32_t size : sizes) {
        end += size;
        ends.push_back(end);
    }
}

CandidateGeometries::GeometryPtr CandidateGeometries::read(std::uint32_t position,
                                                           std::vector<unsigned char>& scratch) const
{
    // With ends 100 and 150, position 1 is the 50 bytes from offset 100.
    const std::uint64_t begin = position == 0 ? 0 : ends[position - 1];
    const std::size_t size = static_cast<std::size_t>(ends[position] - begin);
    scratch.resize(size);
    if (readAllAt(fd, scratch.data(), size, static_cast<off_t>(begin)) < size) {
        throw std::runtime_error(
            std::string("ERROR: the 3D geometries kept in a temporary file cannot be read back: ") +
            (errno != 0 ? std::strerror(errno) : "the file is shorter than written"));
    }
    OGRGeometry* geometry = nullptr;
    if (OGRGeometryFactory::createFromWkb(scratch.data(), nullptr, &geometry, size, wkbVariantIso) != OGRERR_NONE) {
        throw std::runtime_error(
            "ERROR: the 3D geometries kept in a temporary file cannot be read back: not as written");
    }
    return GeometryPtr(geometry);
}
