// mbRasterCvg's reading of its two bands: windows of rows spread over the worker pool, each read
// and counted by one thread through a handle of its own on the source, the counts added in row
// order; a window that fails is read again row by row, to find the first unreadable row.
#ifndef BLDPREP_BAND_WINDOWS_H
#define BLDPREP_BAND_WINDOWS_H

#include "raster/band_coverage.h"
#include "support/worker_pool.h"

#include <gdal_priv.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>

class BandWindowReaderClass {
public:
    // Reads the two bands of `dataset`, opened from `path`, into `coverage` (their images set);
    // opens the further handles on `path` that the pool's threads read through (fewer where
    // no more can be opened, or memory runs short), so that it is made where the function's
    // steps had it. Throws std::bad_alloc when even the source's own caches find no room.
    // `band2Failure` is what stops the run once band 1 is done: set already when band 2's image
    // could not be opened, and set here when a row of band 2 cannot be read.
    BandWindowReaderClass(GDALDataset& dataset, const std::string& path, BandCoverage (&coverage)[2],
                          std::exception_ptr& band2Failure);
    ~BandWindowReaderClass();
    BandWindowReaderClass(const BandWindowReaderClass&) = delete;
    BandWindowReaderClass& operator=(const BandWindowReaderClass&) = delete;

    // Reads and counts every row; `rowDone` is called once for each row counted, in row
    // order. Throws "ERROR in mbRasterCvg(), unable to read row R of band 1" at band 1's
    // first unreadable row.
    void readAll(const std::function<void()>& rowDone);

    // Closes the further handles.
    void closeHandles();

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

#endif
