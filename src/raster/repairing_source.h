// The repairing source: a dataset over the source raster that hands out repaired pixels as
// the library reads them, so that the library's copy writes the repaired output in one pass;
// and the source in the copy's blocks, for the minimum and maximum as copied.
#ifndef BLDPREP_REPAIRING_SOURCE_H
#define BLDPREP_REPAIRING_SOURCE_H

#include "raster/repair_pass.h"

#include <gdal_priv.h>

#include <exception>
#include <functional>

// A one-band dataset over `source` whose pixels are the source's, repaired by `pass` as the
// library reads them; everything else (description, georeferencing, metadata, colour table,
// ...) is the source's, and its nodata value is `nodataVal`. A copy of it is the repaired
// copy of the source.
class RepairingSourceClass : public GDALDataset {
public:
    RepairingSourceClass(GDALDataset* source, RepairPassClass& pass, double nodataVal);
    ~RepairingSourceClass() override;

    // What a read failed on inside the library's copy (an image row that could not be
    // written, ...), to be thrown once the copy has given up; null when nothing failed.
    std::exception_ptr failure() const { return failed; }
    // True when a read of the source failed: what the copy holds then is no result, though
    // the copy goes on (as it does over the source itself, which the library may read as
    // zeros while it reports the failure).
    bool sourceReadFailed() const { return sourceFailed; }

    CPLErr GetGeoTransform(double* gt) override;
    const OGRSpatialReference* GetSpatialRef() const override;
    int GetGCPCount() override;
    const OGRSpatialReference* GetGCPSpatialRef() const override;
    const GDAL_GCP* GetGCPs() override;
    char** GetMetadataDomainList() override;
    char** GetMetadata(const char* domain = "") override;
    const char* GetMetadataItem(const char* name, const char* domain = "") override;

protected:
    // Reads go to the source dataset as the library's copy of the source would make them (so
    // that a failure the source reports only through the error handler goes by alike), then
    // the pixels are repaired.
    CPLErr IRasterIO(GDALRWFlag flag, int x0, int y0, int w, int h, void* data, int bufW, int bufH,
                     GDALDataType bufType, int bandCount, int* bandMap, GSpacing pixelSpace, GSpacing lineSpace,
                     GSpacing bandSpace, GDALRasterIOExtraArg* extra) override;

private:
    friend class RepairingBandClass;
    // Repairs the window held at `data` in the band's own type, keeping what fails for the
    // caller of the copy: nothing may be thrown through the library.
    CPLErr repairWindow(void* data, int x0, int y0, int w, int h, GSpacing lineBytes);

    // A read of the window from the source into a buffer of the given type and spacing.
    using SourceRead = std::function<CPLErr(void* into, GDALDataType type, GSpacing pixelSpace, GSpacing lineSpace)>;
    // The window (x0, y0, w, h), read by `read` and repaired, into the caller's buffer of
    // `bufType`: straight into it when it is in the band's own type, else through a buffer of
    // that type. Whichever way the library reads, band or dataset, it is this one path.
    CPLErr readRepaired(int x0, int y0, int w, int h, void* data, GDALDataType bufType, GSpacing pixelSpace,
                        GSpacing lineSpace, const SourceRead& read);

    GDALDataset* source;  // owned by the caller
    RepairPassClass& pass;
    double nodataValue;  // NODATA_VAL, the copy's nodata value
    std::exception_ptr failed;
    bool sourceFailed = false;
};

// A one-band dataset over the source band in blocks of 256 x 256 pixels, as the tiled copy
// holds them, so that the library's approximate minimum and maximum of the copy can be
// taken from the source before anything is repaired.
class CopyBlocksClass : public GDALDataset {
public:
    explicit CopyBlocksClass(GDALRasterBand* sourceBand);
};

#endif
