// The window file system: a file is the bytes of a header made here followed by a range of the
// source file, or, for any file but the .shx and the .dbf, the source file itself.
#include "vector/shapefile_window.h"

#include <cpl_vsi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

// A window's path is this prefix, the range, then the source's absolute path: records 200 to 299
// of /data/a.shp are /vsibldprep_window/200_100/data/a.shp. A sibling with another extension keeps
// the same range in its name.
const char* const PREFIX = "/vsibldprep_window/";

using RealFile = std::unique_ptr<VSILFILE, decltype(&VSIFCloseL)>;

RealFile openReal(const std::string& path)
{
    return RealFile(VSIFOpenL(path.c_str(), "rb"), &VSIFCloseL);
}

// A short read counts as failure, so callers never parse a partly filled buffer.
bool readAt(VSILFILE* file, vsi_l_offset at, void* data, size_t size)
{
    return VSIFSeekL(file, at, SEEK_SET) == 0 && VSIFReadL(data, 1, size, file) == size;
}

std::uint32_t bigEndian32(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

std::uint32_t littleEndian32(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[3]) << 24 | static_cast<std::uint32_t>(bytes[2]) << 16 |
           static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[0];
}

// The records a .shx holds, from its header's file length (in 16-bit words); -1 if unreadable.
GIntBig shxRecords(VSILFILE* shx, unsigned char (&header)[100])
{
    if (!readAt(shx, 0, header, sizeof header)) {
        return -1;
    }
    // The stored length includes the 100-byte header: 3 records take 124 bytes, stored as 62
    // words, and (124 - 100) / 8 gives 3 again. Widening before doubling keeps a large length from
    // wrapping in 32 bits.
    const GIntBig bytes = 2 * static_cast<GIntBig>(bigEndian32(header + 24));
    return bytes < 100 ? -1 : (bytes - 100) / 8;
}

struct DbfLayout {
    // Stays -1 when the header cannot be read, which openWindow() tests for.
    GIntBig records = -1;
    vsi_l_offset headerBytes = 0;
    vsi_l_offset recordBytes = 0;
};

DbfLayout dbfLayout(VSILFILE* dbf)
{
    unsigned char start[32];
    DbfLayout layout;
    if (readAt(dbf, 0, start, sizeof start)) {
        // Little-endian, unlike the length in the .shx header.
        layout.records = littleEndian32(start + 4);
        layout.headerBytes = static_cast<vsi_l_offset>(start[8] | start[9] << 8);
        layout.recordBytes = static_cast<vsi_l_offset>(start[10] | start[11] << 8);
    }
    return layout;
}

// A window's file: `head`, then `bodySize` bytes of `real` from `bodyStart`.
struct Handle {
    // Each handle opens the source for itself, so seeks through one window do not move another's.
    RealFile real{nullptr, &VSIFCloseL};
    std::string head;
    vsi_l_offset bodyStart = 0;
    vsi_l_offset bodySize = 0;
    // Counted in the window's own bytes, head included, not in the source's; readFile() translates
    // it.
    vsi_l_offset position = 0;
    bool atEnd = false;

    vsi_l_offset size() const { return head.size() + bodySize; }
};

struct Name {
    GIntBig first = 0;
    GIntBig count = 0;
    std::string real;
};

// "<first>_<count>/<real path without its leading '/'>", as the handler hands it over.
bool parse(const char* name, Name& parsed)
{
    const std::string text = name;
    const auto underscore = text.find('_');
    const auto slash = text.find('/');
    // Only the first underscore and first slash count, so "0_5/my_dir/a.shp" parses, while
    // "05/my_dir/a.shp" is refused because its underscore belongs to the path.
    if (underscore == std::string::npos || slash == std::string::npos || underscore > slash) {
        return false;
    }
    // std::stoll throws on missing digits or an out-of-range number; the exception is turned into
    // a plain failure here because the callers are callbacks run by GDAL.
    try {
        parsed.first = std::stoll(text.substr(0, underscore));
        parsed.count = std::stoll(text.substr(underscore + 1, slash - underscore - 1));
    } catch (const std::exception&) {
        return false;
    }
    parsed.real = text.substr(slash);
    return parsed.first >= 0 && parsed.count >= 0;
}

std::string extensionOf(const std::string& path)
{
    const auto dot = path.rfind('.');
    std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

std::unique_ptr<Handle> openWindow(const Name& name)
{
    auto handle = std::make_unique<Handle>();
    handle->real = openReal(name.real);
    if (!handle->real) {
        return nullptr;
    }
    const std::string extension = extensionOf(name.real);
    if (extension == "shx") {
        unsigned char header[100];
        const GIntBig records = shxRecords(handle->real.get(), header);
        // The range may end exactly at the last record: of 10 records, 8_2 opens and 8_3 does not.
        if (records < 0 || name.first + name.count > records) {
            return nullptr;
        }
        // The header must state the window's length, since the record count is derived from it:
        // 100 entries give 900 bytes, so 450 words, written back big-endian at the offset
        // shxRecords() reads.
        const auto words = static_cast<std::uint32_t>((100 + 8 * name.count) / 2);
        const unsigned char length[4] = {static_cast<unsigned char>(words >> 24),
                                         static_cast<unsigned char>(words >> 16),
                                         static_cast<unsigned char>(words >> 8), static_cast<unsigned char>(words)};
        std::memcpy(header + 24, length, 4);
        handle->head.assign(reinterpret_cast<const char*>(header), sizeof header);
        // For 200_100 the body is 800 bytes from byte 1700. The entries are passed on unchanged,
        // so their offsets still point into the whole .shp.
        handle->bodyStart = 100 + 8 * static_cast<vsi_l_offset>(name.first);
        handle->bodySize = 8 * static_cast<vsi_l_offset>(name.count);
    } else if (extension == "dbf") {
        const DbfLayout layout = dbfLayout(handle->real.get());
        // The count is patched into bytes 4 to 7 of the copied header, so a header shorter than
        // its fixed 32 bytes is refused.
        if (layout.records < 0 || layout.headerBytes < 32 || name.first + name.count > layout.records) {
            return nullptr;
        }
        handle->head.resize(static_cast<size_t>(layout.headerBytes));
        if (!readAt(handle->real.get(), 0, handle->head.data(), handle->head.size())) {
            return nullptr;
        }
        const auto count = static_cast<std::uint32_t>(name.count);
        // Low byte first: a count of 300 is stored as 2C 01 00 00.
        for (int i = 0; i < 4; ++i) {
            handle->head[static_cast<size_t>(4 + i)] = static_cast<char>(count >> (8 * i));
        }
        // Rows have a fixed length, so the first one is found by multiplication: with a 97-byte
        // header and 50-byte rows, row 200 starts at 97 + 10000 = 10097.
        handle->bodyStart = layout.headerBytes + layout.recordBytes * static_cast<vsi_l_offset>(name.first);
        handle->bodySize = layout.recordBytes * static_cast<vsi_l_offset>(name.count);
    } else {
        // The .shp and everything else: the source's own file, whole.
        if (VSIFSeekL(handle->real.get(), 0, SEEK_END) != 0) {
            return nullptr;
        }
        // The head stays empty and the body starts at 0, so window positions equal source
        // positions.
        handle->bodySize = VSIFTellL(handle->real.get());
    }
    return handle;
}

void* openFile(void*, const char* name, const char* access)
{
    Name parsed;
    if (std::strpbrk(access, "wa+") != nullptr || !parse(name, parsed)) {
        return nullptr;  // windows are read, never written
    }
    // Ownership passes to GDAL as a bare pointer until closeFile() deletes it.
    return openWindow(parsed).release();
}

vsi_l_offset tellFile(void* file)
{
    return static_cast<Handle*>(file)->position;
}

int seekFile(void* file, vsi_l_offset offset, int whence)
{
    auto* handle = static_cast<Handle*>(file);
    handle->atEnd = false;
    if (whence == SEEK_SET) {
        handle->position = offset;
    } else if (whence == SEEK_CUR) {
        handle->position += offset;
    } else {
        // Offsets are unsigned, so a backward move arrives as a wrapped value and the addition
        // wraps back to the right place. A position past the end is accepted; the next read then
        // yields nothing.
        handle->position = handle->size() + offset;
    }
    return 0;
}

size_t readFile(void* file, void* data, size_t size, size_t count)
{
    auto* handle = static_cast<Handle*>(file);
    if (size == 0 || count == 0) {
        return 0;
    }
    const vsi_l_offset end = handle->size();
    const size_t wanted = size * count;
    size_t got = 0;
    auto* out = static_cast<char*>(data);
    // One read may span both parts: with a 100-byte head, position 90 and 30 bytes wanted, 10 come
    // from the head and 20 from the start of the body.
    if (handle->position < handle->head.size()) {
        got = std::min(wanted, static_cast<size_t>(handle->head.size() - handle->position));
        std::memcpy(out, handle->head.data() + handle->position, got);
    }
    const vsi_l_offset at = handle->position + got;
    // Testing at < end first also keeps the unsigned end - at below from wrapping.
    if (got < wanted && at < end) {
        const size_t part = static_cast<size_t>(std::min<vsi_l_offset>(wanted - got, end - at));
        if (VSIFSeekL(handle->real.get(), handle->bodyStart + (at - handle->head.size()), SEEK_SET) == 0) {
            got += VSIFReadL(out + got, 1, part, handle->real.get());
        }
    }
    handle->position += got;
    // The end is flagged only by a read that comes up short, as with feof(); one that stops
    // exactly at the end leaves it unset.
    if (got < wanted) {
        handle->atEnd = true;
    }
    // Only whole items are reported, though the position moves by every byte read: 12 bytes left
    // for two 8-byte items return 1.
    return got / size;
}

int eofFile(void* file)
{
    return static_cast<Handle*>(file)->atEnd ? 1 : 0;
}

int closeFile(void* file)
{
    delete static_cast<Handle*>(file);
    return 0;
}

int statFile(void*, const char* name, VSIStatBufL* stat, int flags)
{
    Name parsed;
    if (!parse(name, parsed)) {
        return -1;
    }
    const std::string extension = extensionOf(parsed.real);
    if (extension != "shx" && extension != "dbf") {
        return VSIStatExL(parsed.real.c_str(), stat, flags);
    }
    if (VSIStatExL(parsed.real.c_str(), stat, flags) != 0) {
        return -1;
    }
    // The size comes from building the window itself, so a range that cannot be opened is also
    // reported as not existing.
    const std::unique_ptr<Handle> window = openWindow(parsed);
    if (!window) {
        return -1;
    }
    stat->st_size = static_cast<decltype(stat->st_size)>(window->size());
    return 0;
}

char** readDir(void*, const char* name, int maxFiles)
{
    Name parsed;
    // Lists the source's real directory, so the names returned carry no range.
    return parse(name, parsed) ? VSIReadDirEx(parsed.real.c_str(), maxFiles) : nullptr;
}

void install()
{
    VSIFilesystemPluginCallbacksStruct* callbacks = VSIAllocFilesystemPluginCallbacksStruct();
    callbacks->open = openFile;
    callbacks->tell = tellFile;
    callbacks->seek = seekFile;
    callbacks->read = readFile;
    callbacks->eof = eofFile;
    callbacks->close = closeFile;
    callbacks->stat = statFile;
    callbacks->read_dir = readDir;
    VSIInstallPluginHandler(PREFIX, callbacks);         // fails only for a bad prefix
    VSIFreeFilesystemPluginCallbacksStruct(callbacks);  // the handler keeps a copy
}

std::string windowPath(const std::string& shp, GIntBig first, GIntBig count)
{
    static std::once_flag installed;
    // The handler must exist before GDAL sees the first window path, and call_once keeps
    // concurrent first calls from installing it twice.
    std::call_once(installed, install);
    return std::string(PREFIX) + std::to_string(first) + "_" + std::to_string(count) + shp;
}

}  // namespace

namespace ShapefileWindow {

bool fits(const std::string& shp, GIntBig records)
{
    // A plain absolute path, so that the window's name holds it as it is.
    if (shp.empty() || shp[0] != '/' || shp.rfind("/vsi", 0) == 0 || extensionOf(shp) != "shp") {
        return false;
    }
    // The extension test above guarantees that the last four characters are ".shp", in whatever
    // letter case.
    const std::string base = shp.substr(0, shp.size() - 4);
    RealFile shx = openReal(base + ".shx");
    RealFile dbf = openReal(base + ".dbf");
    if (!shx || !dbf) {
        return false;
    }
    unsigned char header[100];
    // Both counts must match because one range selects the entries of the .shx and the rows of the
    // .dbf; an unreadable header gives -1.
    return shxRecords(shx.get(), header) == records && dbfLayout(dbf.get()).records == records;
}

GDALDatasetUniquePtr open(const std::string& shp, GIntBig first, GIntBig count)
{
    // Restricts the opening to this one driver, so no other is tried on the window's path.
    const char* const drivers[] = {"ESRI Shapefile", nullptr};
    return GDALDatasetUniquePtr(GDALDataset::FromHandle(GDALOpenEx(
        windowPath(shp, first, count).c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers, nullptr, nullptr)));
}

}  // namespace ShapefileWindow
