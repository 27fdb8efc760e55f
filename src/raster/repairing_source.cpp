// The repairing source and its band, which read the source and repair what they read; the
// source in the copy's blocks.
#include "raster/repairing_source.h"

#include <algorithm>
#include <vector>

namespace {

// The pixels of a block within the band (the last blocks of a row or column hold fewer),
// and the length of a block row in bytes.
struct BlockWindow {
    // x0 and y0 are the block's top left pixel in the band; w and h are what is left of the block
    // after clipping at the band's right and bottom edges.
    int x0, y0, w, h;
    GSpacing line;
};

// In a band 600 pixels wide with blocks of 256, blockX 2 starts at x0 = 512 and has w = min(256,
// 600 - 512) = 88. The block indices must lie within the band, or w or h would come out zero or
// negative.
BlockWindow blockWindow(int blockX, int blockY, int blockW, int blockH, int width, int height, GDALDataType type)
{
    const int x0 = blockX * blockW;
    const int y0 = blockY * blockH;
    // The row length uses the full block width, not the clipped w, because the library's block
    // buffer keeps its full shape at the edges: a Float32 block of 256 has rows 1024 bytes apart
    // even when only 88 pixels are read.
    return {x0, y0, std::min(blockW, width - x0), std::min(blockH, height - y0),
            static_cast<GSpacing>(blockW) * GDALGetDataTypeSizeBytes(type)};
}

// Only the clipped window is filled; the part of an edge block beyond the band keeps whatever the
// buffer held.
CPLErr readBlockWindow(GDALRasterBand* source, const BlockWindow& b, void* data, GDALDataType type)
{
    return source->RasterIO(GF_Read, b.x0, b.y0, b.w, b.h, data, b.w, b.h, type, GDALGetDataTypeSizeBytes(type), b.line,
                            nullptr);
}

}  // namespace

class RepairingBandClass : public GDALRasterBand {
public:
    // Taking over the source's type and block size lets a block here match one block of the
    // source, and lets the repair work on the type the source stores.
    RepairingBandClass(RepairingSourceClass* dataset, GDALRasterBand* sourceBand) : source(sourceBand), owner(dataset)
    {
        poDS = dataset;
        nBand = 1;
        eDataType = sourceBand->GetRasterDataType();
        nRasterXSize = sourceBand->GetXSize();
        nRasterYSize = sourceBand->GetYSize();
        sourceBand->GetBlockSize(&nBlockXSize, &nBlockYSize);
        SetDescription(sourceBand->GetDescription());
    }

    // The nodata value is reported as present even when the source has none, because the repaired
    // pixels carry this one and a copy must declare it.
    double GetNoDataValue(int* success) override
    {
        if (success != nullptr) {
            *success = TRUE;
        }
        return nodataVal();
    }
    int64_t GetNoDataValueAsInt64(int* success) override
    {
        if (success != nullptr) {
            *success = TRUE;
        }
        // The cast needs a value within the int64_t range, which has to be checked before this
        // band is used for a 64-bit copy.
        return static_cast<int64_t>(nodataVal());
    }
    uint64_t GetNoDataValueAsUInt64(int* success) override
    {
        if (success != nullptr) {
            *success = TRUE;
        }
        return static_cast<uint64_t>(nodataVal());
    }
    GDALColorInterp GetColorInterpretation() override { return source->GetColorInterpretation(); }
    GDALColorTable* GetColorTable() override { return source->GetColorTable(); }
    double GetOffset(int* success) override { return source->GetOffset(success); }
    double GetScale(int* success) override { return source->GetScale(success); }
    const char* GetUnitType() override { return source->GetUnitType(); }
    char** GetCategoryNames() override { return source->GetCategoryNames(); }
    GDALRasterAttributeTable* GetDefaultRAT() override { return source->GetDefaultRAT(); }
    char** GetMetadataDomainList() override { return source->GetMetadataDomainList(); }
    char** GetMetadata(const char* domain) override { return source->GetMetadata(domain); }
    const char* GetMetadataItem(const char* name, const char* domain) override
    {
        return source->GetMetadataItem(name, domain);
    }
    // The flags and the mask band are forwarded as a pair, so that the flags describe the mask
    // that is handed out.
    int GetMaskFlags() override { return source->GetMaskFlags(); }
    GDALRasterBand* GetMaskBand() override { return source->GetMaskBand(); }

protected:
    CPLErr IReadBlock(int blockX, int blockY, void* data) override
    {
        const BlockWindow b =
            blockWindow(blockX, blockY, nBlockXSize, nBlockYSize, nRasterXSize, nRasterYSize, eDataType);
        if (readBlockWindow(source, b, data, eDataType) != CE_None) {
            // The failure is only recorded here and the block is still repaired and returned, so
            // whoever runs the copy must ask sourceReadFailed() afterwards.
            owner->sourceFailed = true;
        }
        return repair(data, b.x0, b.y0, b.w, b.h, b.line);
    }

    CPLErr IRasterIO(GDALRWFlag flag, int x0, int y0, int w, int h, void* data, int bufW, int bufH,
                     GDALDataType bufType, GSpacing pixelSpace, GSpacing lineSpace,
                     GDALRasterIOExtraArg* extra) override
    {
        // The band is a read-only view: a write is refused before it could reach the source.
        if (flag != GF_Read) {
            return CE_Failure;
        }
        if (bufW != w || bufH != h) {
            // A resampled read goes through whole blocks, each repaired as it is read.
            return GDALRasterBand::IRasterIO(flag, x0, y0, w, h, data, bufW, bufH, bufType, pixelSpace, lineSpace,
                                             extra);
        }
        // The lambda captures by reference, which holds because readRepaired calls it before
        // returning and does not keep it.
        return owner->readRepaired(x0, y0, w, h, data, bufType, pixelSpace, lineSpace,
                                   [&](void* into, GDALDataType type, GSpacing pixel, GSpacing line) {
                                       return source->RasterIO(GF_Read, x0, y0, w, h, into, w, h, type, pixel, line,
                                                               extra);
                                   });
    }

private:
    double nodataVal() const { return owner->nodataValue; }

    CPLErr repair(void* data, int x0, int y0, int w, int h, GSpacing line)
    {
        return owner->repairWindow(data, x0, y0, w, h, line);
    }

    GDALRasterBand* source;  // owned by the source dataset
    // The dataset that owns this band; its flags, nodata value and pass are shared by the band and
    // dataset read paths.
    RepairingSourceClass* owner;
};

RepairingSourceClass::RepairingSourceClass(GDALDataset* sourceDataset, RepairPassClass& repairPass, double nodataVal)
    : source(sourceDataset), pass(repairPass), nodataValue(nodataVal)
{
    nRasterXSize = source->GetRasterXSize();
    nRasterYSize = source->GetRasterYSize();
    SetDescription(source->GetDescription());
    // SetBand hands the new band to the dataset, which deletes it. The band keeps a pointer to the
    // source's band 1, so the source must outlive this object.
    SetBand(1, new RepairingBandClass(this, source->GetRasterBand(1)));
}

RepairingSourceClass::~RepairingSourceClass() = default;

CPLErr RepairingSourceClass::repairWindow(void* data, int x0, int y0, int w, int h, GSpacing lineBytes)
{
    // After one failure each later window is refused, so the first exception is the one kept and
    // the pass does no more work.
    if (failed) {
        return CE_Failure;
    }
    try {
        pass.process(data, x0, y0, w, h, static_cast<long long>(lineBytes));
    } catch (...) {
        failed = std::current_exception();
        return CE_Failure;
    }
    return CE_None;
}

CPLErr RepairingSourceClass::IRasterIO(GDALRWFlag flag, int x0, int y0, int w, int h, void* data, int bufW, int bufH,
                                       GDALDataType bufType, int bandCount, int* bandMap, GSpacing pixelSpace,
                                       GSpacing lineSpace, GSpacing bandSpace, GDALRasterIOExtraArg* extra)
{
    // Writes, resampling and unusual band lists take the library's general route, which ends in
    // the band's own methods, so pixels read that way are repaired as well.
    if (flag != GF_Read || bandCount != 1 || bandMap == nullptr || bandMap[0] != 1 || bufW != w || bufH != h) {
        return GDALDataset::IRasterIO(flag, x0, y0, w, h, data, bufW, bufH, bufType, bandCount, bandMap, pixelSpace,
                                      lineSpace, bandSpace, extra);
    }
    return readRepaired(x0, y0, w, h, data, bufType, pixelSpace, lineSpace,
                        [&](void* into, GDALDataType type, GSpacing pixel, GSpacing line) {
                            // The band list was checked above to be just band 1, so the band
                            // spacing of line * h separates nothing and only completes the call.
                            return source->RasterIO(GF_Read, x0, y0, w, h, into, w, h, type, 1, bandMap, pixel, line,
                                                    line * h, extra);
                        });
}

CPLErr RepairingSourceClass::readRepaired(int x0, int y0, int w, int h, void* data, GDALDataType bufType,
                                          GSpacing pixelSpace, GSpacing lineSpace, const SourceRead& read)
{
    const GDALDataType type = pass.dataType();
    const int size = GDALGetDataTypeSizeBytes(type);
    // The pass is told a row length but no pixel spacing, so its pixels must be packed. A Float32
    // buffer with a spacing of 4 is repaired where it is; one with a spacing of 8 goes through the
    // packed buffer below.
    if (bufType == type && pixelSpace == size) {
        // The library's own buffer in the band's type: read straight into it, repair in place.
        if (read(data, type, pixelSpace, lineSpace) != CE_None) {
            sourceFailed = true;
        }
        return repairWindow(data, x0, y0, w, h, lineSpace);
    }
    // Any other layout: repaired in the band's own type, then converted into it.
    std::vector<unsigned char> native;
    try {
        // Widening w first keeps the product out of int: 50000 x 50000 pixels is 2.5 billion,
        // above the int limit of 2147483647. A failed allocation is kept like a failed repair, as
        // no exception may cross the library.
        native.resize(static_cast<size_t>(w) * h * size);
    } catch (...) {
        failed = std::current_exception();
        return CE_Failure;
    }
    const GSpacing nativeLine = static_cast<GSpacing>(w) * size;
    if (read(native.data(), type, size, nativeLine) != CE_None) {
        sourceFailed = true;
    }
    // On failure the caller's buffer has not been touched, since the conversion comes after the
    // repair.
    if (repairWindow(native.data(), x0, y0, w, h, nativeLine) != CE_None) {
        return CE_Failure;
    }
    for (int r = 0; r < h; ++r) {
        // Rows are converted one by one because lineSpace may leave gaps between the caller's
        // rows, while the packed rows follow each other directly.
        GDALCopyWords64(native.data() + nativeLine * r, type, size, static_cast<unsigned char*>(data) + lineSpace * r,
                        bufType, static_cast<int>(pixelSpace), w);
    }
    return CE_None;
}

CPLErr RepairingSourceClass::GetGeoTransform(double* gt)
{
    return source->GetGeoTransform(gt);
}

const OGRSpatialReference* RepairingSourceClass::GetSpatialRef() const
{
    return source->GetSpatialRef();
}

int RepairingSourceClass::GetGCPCount()
{
    return source->GetGCPCount();
}

const OGRSpatialReference* RepairingSourceClass::GetGCPSpatialRef() const
{
    return source->GetGCPSpatialRef();
}

// The returned array still belongs to the source, as do the spatial references and metadata lists
// forwarded here, so callers must not free them.
const GDAL_GCP* RepairingSourceClass::GetGCPs()
{
    return source->GetGCPs();
}

char** RepairingSourceClass::GetMetadataDomainList()
{
    return source->GetMetadataDomainList();
}

char** RepairingSourceClass::GetMetadata(const char* domain)
{
    return source->GetMetadata(domain);
}

const char* RepairingSourceClass::GetMetadataItem(const char* name, const char* domain)
{
    return source->GetMetadataItem(name, domain);
}

// ---- The source in the copy's blocks ----

namespace {

// Unlike the repairing band, this one hands out the source's pixels unchanged.
class CopyBlocksBandClass : public GDALRasterBand {
public:
    CopyBlocksBandClass(GDALDataset* dataset, GDALRasterBand* sourceBand) : source(sourceBand)
    {
        poDS = dataset;
        nBand = 1;
        eDataType = sourceBand->GetRasterDataType();
        nRasterXSize = sourceBand->GetXSize();
        nRasterYSize = sourceBand->GetYSize();
        // The library's approximate minimum and maximum sample whole blocks, so another block size
        // would pick other pixels and could give other figures than the copy.
        nBlockXSize = 256;
        nBlockYSize = 256;
    }
    // The source's own nodata value is passed on, so the pixels left out of the minimum and
    // maximum are those the source marks, not those the repair would replace.
    double GetNoDataValue(int* success) override { return source->GetNoDataValue(success); }
    int64_t GetNoDataValueAsInt64(int* success) override { return source->GetNoDataValueAsInt64(success); }
    uint64_t GetNoDataValueAsUInt64(int* success) override { return source->GetNoDataValueAsUInt64(success); }
    char** GetMetadata(const char* domain) override { return source->GetMetadata(domain); }
    const char* GetMetadataItem(const char* name, const char* domain) override
    {
        return source->GetMetadataItem(name, domain);
    }

protected:
    CPLErr IReadBlock(int blockX, int blockY, void* data) override
    {
        const BlockWindow b =
            blockWindow(blockX, blockY, nBlockXSize, nBlockYSize, nRasterXSize, nRasterYSize, eDataType);
        // A failed read is returned to the library here, not just noted as in the repairing band.
        return readBlockWindow(source, b, data, eDataType);
    }

private:
    GDALRasterBand* source;  // owned by the source dataset
};

}  // namespace

CopyBlocksClass::CopyBlocksClass(GDALRasterBand* sourceBand)
{
    nRasterXSize = sourceBand->GetXSize();
    nRasterYSize = sourceBand->GetYSize();
    // The band reads through sourceBand, whose dataset must stay open as long as this one is used.
    SetBand(1, new CopyBlocksBandClass(this, sourceBand));
}
