// The GDAL helper layer: typed creation of OGR geometries, deleters through which owning
// pointers release GDAL objects, the merge of collections, and text conversions.
#ifndef BLDPREP_GDAL_HELPERS_H
#define BLDPREP_GDAL_HELPERS_H

#include <cpl_error.h>
#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

class OGRLayer;

namespace GdalHelpers {

// A new, empty geometry of class T, owned by the caller (release with GeometryDeleter).
// Provided for OGRPoint, OGRLineString, OGRPolygon, OGRMultiPoint, OGRMultiLineString,
// OGRMultiPolygon, OGRGeometryCollection and OGRLinearRing.
template <typename T>
T* createGeometry();

struct OgrFreer {
    void operator()(void* ptr) const;
};

struct GeometryDeleter {
    void operator()(OGRGeometry* ptr) const;
};

struct FeatureDeleter {
    void operator()(OGRFeature* ptr);
};

// A feature read from a layer, released when the next one is read.
using FeaturePtr = std::unique_ptr<OGRFeature, FeatureDeleter>;

// The layer's next feature, null at its end. A failure that the library reports while
// reading it (a damaged or unreadable source: a short file, a malformed database page, an
// I/O error) throws std::runtime_error "ERROR: unable to read the features of "`source`":
// <the library's message>", since a loop would otherwise end early or go on with a feature
// read in part, and a shorter layer would pass for the whole.
FeaturePtr nextFeature(OGRLayer& layer, const std::string& source);
// Feature `fid` of the layer, null where it has none; a failure as nextFeature's.
FeaturePtr featureAt(OGRLayer& layer, GIntBig fid, const std::string& source);
// That error for `source`: "ERROR: unable to read the features of "`source`": " followed by
// `detail` and the library's last failure message, where either is there.
std::runtime_error readFailure(const std::string& source, const std::string& detail);

struct SrsDeleter {
    void operator()(OGRSpatialReference* ptr);
};

// Coordinate transformations are released through the library's own destroy call.
struct TransformDeleter {
    void operator()(OGRCoordinateTransformation* ptr) const;
};

// The library's fatal errors (an allocation that failed, in a worker thread too) end the
// process with abort() right after their handler returns. Whatever handler is in force, the
// run's report then ends with a line that says why: "ERROR: out of memory" for an allocation,
// else "ERROR: " and the library's message; standard error gets the library's own line.
void reportFatalError(CPLErrorNum number, const char* message);
// Whether a fatal error's line has been written, so that the abort which follows it needs no
// other; safe to read in a signal handler.
bool fatalErrorReported();
void markFatalErrorReported();
// Writes a fatal error's `line` to the report after what it holds so far (flushed first),
// allocating nothing, and marks it written.
void writeFatalLine(const char* line);

// CPLQuietErrorHandler, but for the fatal errors, which reportFatalError reports.
void CPL_STDCALL quietErrorHandler(CPLErr level, CPLErrorNum number, const char* message);

// Records the library's errors while in scope, still showing them as the library would:
// some read failures come only this way (a VRT whose source file has gone reads as zeros or
// nodata with a successful return), and a copy or a row made of them is no result.
class ErrorRecorder {
public:
    // `echo`: the failures are also passed on to the library's default handler (standard
    // error), as an unwatched call would show them.
    explicit ErrorRecorder(bool echo = true) : echo(echo), pusher(&ErrorRecorder::record, this) {}
    bool failed() const { return failures != 0; }
    // The message of the first failure ("" when there was none).
    const std::string& firstFailure() const { return first; }

private:
    static void CPL_STDCALL record(CPLErr level, CPLErrorNum number, const char* message)
    {
        auto* self = static_cast<ErrorRecorder*>(CPLGetErrorHandlerUserData());
        if (level == CE_Failure || level == CE_Fatal) {
            if (self->failures++ == 0) {
                self->first = message != nullptr && *message != '\0' ? message : "the library reported a failure";
            }
        }
        if (self->echo) {
            CPLDefaultErrorHandler(level, number, message);
        } else if (level == CE_Fatal) {
            reportFatalError(number, message);
        }
    }

    bool echo;
    int failures = 0;
    std::string first;
    CPLErrorHandlerPusher pusher;
};

// Read-only range over the members of a collection; neither copies nor owns them.
class MultiGeometryIterable {
public:
    explicit MultiGeometryIterable(const OGRGeometryCollection& collection);

    class const_iterator {
    public:
        const_iterator(const OGRGeometryCollection& collection, int index);
        const OGRGeometry* operator*() const;  // throws std::logic_error on a null member
        const_iterator& operator++();
        bool operator!=(const const_iterator& other) const;

    private:
        const OGRGeometryCollection* collection;
        int index;
    };

    const_iterator begin() const;
    const_iterator end() const;

private:
    const OGRGeometryCollection& collection;
    int count;  // read once, when the range is made
};

// Moves every member of `source` to the end of `target`; `source` is left empty.
void coalesce(OGRGeometryCollection* target, OGRGeometryCollection* source);

OGRGeometry* importWkt(const std::string& wkt);
OGRSpatialReference* importWellKnownGcs(const std::string& name);
std::string exportWkt(const OGRSpatialReference* srs);
std::string exportWkt(const OGRGeometry* geometry);
std::string exportWkb(const OGRGeometry& geometry);
std::string exportProj4(const OGRSpatialReference* srs);

}  // namespace GdalHelpers

#endif
