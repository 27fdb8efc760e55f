// Tests of the GdalHelpers unit.
#include <gtest/gtest.h>

#include "GdalHelpers.h"

#include <ogr_core.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include <memory>
#include <stdexcept>
#include <string>

// ======== Text conversions ========

namespace {

using GeometryPtr = std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter>;
using SrsPtr = std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter>;

// The message of the runtime_error that `f` throws, or a note that it threw none.
template <typename F>
std::string thrownMessage(F f)
{
    // Catches runtime_error and what derives from it; an exception of another type passes through
    // and fails the test.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace

TEST(ImportWkt, EmptyTextGivesNull)
{
    OGRGeometry* geometry = nullptr;
    // The pointer starts as null, so a throw would leave it looking like the expected result; the
    // no-throw check tells the two apart.
    EXPECT_NO_THROW(geometry = GdalHelpers::importWkt(""));
    EXPECT_EQ(geometry, nullptr);
}

TEST(ImportWkt, RoundTrips)
{
    struct Row {
        const char* wkt;
        OGRwkbGeometryType type;
    };
    // The text must come back unchanged, so the rows are written the way GDAL prints them. A third
    // coordinate gives the 25D type and, in the old notation, no Z after the keyword.
    const Row rows[] = {
        {"POINT (1 2)", wkbPoint},
        {"LINESTRING (0 0,1 1,2 0)", wkbLineString},
        {"POLYGON ((0 0,0 1,1 1,1 0,0 0))", wkbPolygon},
        {"MULTIPOLYGON (((0 0,0 1,1 1,0 0)),((5 5,5 6,6 6,5 5)))", wkbMultiPolygon},
        {"POINT (1 2 3)", wkbPoint25D},
        {"POLYGON EMPTY", wkbPolygon},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.wkt);
        // importWkt() hands over a geometry that the caller has to free, which the pointer's
        // deleter does.
        GeometryPtr geometry(GdalHelpers::importWkt(row.wkt));
        ASSERT_NE(geometry, nullptr);
        EXPECT_EQ(geometry->getGeometryType(), row.type);
        EXPECT_EQ(geometry->getSpatialReference(), nullptr);
        EXPECT_EQ(GdalHelpers::exportWkt(geometry.get()), row.wkt);
    }
}

TEST(ImportWkt, RejectedTextThrowsWithGdalCode)
{
    struct Row {
        const char* wkt;
        OGRErr code;
    };
    // An unknown keyword and a text of blanks are an unsupported type; a known keyword with broken
    // coordinates is corrupt data. Three blanks are thus an error, while the empty text gives
    // null.
    const Row rows[] = {
        {"PIONT (1 2)", OGRERR_UNSUPPORTED_GEOMETRY_TYPE},
        {"   ", OGRERR_UNSUPPORTED_GEOMETRY_TYPE},
        {"POLYGON ((0 0,1 1", OGRERR_CORRUPT_DATA},
        {"POINT (1 x)", OGRERR_CORRUPT_DATA},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.wkt);
        EXPECT_EQ(thrownMessage([&] { GeometryPtr g(GdalHelpers::importWkt(row.wkt)); }),
                  "Failed to import WKT: code " + std::to_string(row.code));
    }
}

TEST(ImportWellKnownGcs, KnownNames)
{
    for (const char* name : {"WGS84", "NAD27", "EPSG:4326"}) {
        SCOPED_TRACE(name);
        SrsPtr srs(GdalHelpers::importWellKnownGcs(name));
        ASSERT_NE(srs, nullptr);
        EXPECT_TRUE(srs->IsGeographic());
        // Matters most for EPSG:4326, whose own definition puts latitude first; callers hand over
        // x as longitude.
        EXPECT_EQ(srs->GetAxisMappingStrategy(), OAMS_TRADITIONAL_GIS_ORDER);
    }
}

TEST(ImportWellKnownGcs, TraditionalOrderKeepsLongitudeFirst)
{
    SrsPtr wgs84(GdalHelpers::importWellKnownGcs("WGS84"));
    SrsPtr utm(new OGRSpatialReference());
    utm->importFromEPSG(32631);
    utm->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(wgs84.get(), utm.get()));
    ASSERT_NE(ct, nullptr);
    double x = 3.0;  // longitude of the zone's central meridian
    double y = 0.0;
    // Longitude 3 on the equator is easting 500000 and northing 0. Read as latitude 3, longitude
    // 0, it would miss both.
    ASSERT_TRUE(ct->Transform(1, &x, &y));
    EXPECT_NEAR(x, 500000.0, 1e-6);
    EXPECT_NEAR(y, 0.0, 1e-6);
}

TEST(ImportWellKnownGcs, UnknownNameThrows)
{
    // Unlike importWkt(), which gives null for an empty text, this import treats an empty name as
    // an error.
    for (const char* name : {"NOPE", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(thrownMessage([&] { SrsPtr srs(GdalHelpers::importWellKnownGcs(name)); }),
                  "Failed to import well-known GCS: code " + std::to_string(OGRERR_FAILURE));
    }
}

TEST(ExportWkt, SpatialReference)
{
    SrsPtr srs(GdalHelpers::importWellKnownGcs("WGS84"));
    const std::string wkt = GdalHelpers::exportWkt(srs.get());
    // rfind() with position 0 tests the start of the text only. GEOGCS is the keyword of WKT 1;
    // WKT 2 uses another.
    EXPECT_EQ(wkt.rfind("GEOGCS[\"WGS 84\"", 0), 0u) << wkt;

    // A reference that exists but defines nothing throws, whereas a null pointer gives an empty
    // text.
    OGRSpatialReference empty;
    EXPECT_EQ(thrownMessage([&] { GdalHelpers::exportWkt(&empty); }),
              "Failed to export WKT: code " + std::to_string(OGRERR_FAILURE));
}

TEST(ExportWkt, GeometryInOldOgcVariant)
{
    OGRPoint point(1.5, -2.0, 3.0);
    // The ISO notation would print POINT Z for the same point.
    EXPECT_EQ(GdalHelpers::exportWkt(static_cast<const OGRGeometry*>(&point)), "POINT (1.5 -2 3)");
}

TEST(TextExports, NullArgumentsGiveEmptyText)
{
    // The casts choose the overload: a bare nullptr would fit both pointer types and not compile.
    EXPECT_EQ(GdalHelpers::exportWkt(static_cast<const OGRGeometry*>(nullptr)), "");
    EXPECT_EQ(GdalHelpers::exportWkt(static_cast<const OGRSpatialReference*>(nullptr)), "");
    EXPECT_EQ(GdalHelpers::exportProj4(nullptr), "");
}

TEST(ExportWkb, BigEndianOldOgc)
{
    struct Row {
        const char* name;
        // A std::string and no char pointer, because the expected bytes include zeros and a C
        // string would end at the first one. The literals below give their length for the same
        // reason.
        std::string wkt;
        std::string expected;
    };
    const std::string zeros8(8, '\0');
    const Row rows[] = {
        {"point at the origin keeps its zero bytes", "POINT (0 0)", std::string("\0\0\0\0\1", 5) + zeros8 + zeros8},
        {"point", "POINT (1 2)",
         std::string("\0\0\0\0\1", 5) + std::string("\x3F\xF0\0\0\0\0\0\0", 8) + std::string("\x40\0\0\0\0\0\0\0", 8)},
        {"3D point has the old 25D flag", "POINT (0 0 0)", std::string("\0\x80\0\0\1", 5) + zeros8 + zeros8 + zeros8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GeometryPtr geometry(GdalHelpers::importWkt(row.wkt));
        ASSERT_NE(geometry, nullptr);
        const std::string wkb = GdalHelpers::exportWkb(*geometry);
        // Checked apart from the content, so that an export cut off at a zero byte shows up as a
        // plain difference in length.
        EXPECT_EQ(wkb.size(), row.expected.size());
        EXPECT_EQ(wkb, row.expected);
    }
}

TEST(ExportWkb, PolygonSizeAndMarker)
{
    GeometryPtr polygon(GdalHelpers::importWkt("POLYGON ((0 0,0 1,1 1,0 0))"));
    const std::string wkb = GdalHelpers::exportWkb(*polygon);
    // One byte for the byte order, four each for the type, the ring count and the point count,
    // then four points of two 8-byte doubles: 77 in all. The closing point is stored too.
    EXPECT_EQ(wkb.size(), 1u + 4u + 4u + 4u + 4u * 16u);
    EXPECT_EQ(wkb[0], '\0');
    EXPECT_EQ(wkb.substr(1, 4), std::string("\0\0\0\3", 4));
}

TEST(ExportProj4, Definitions)
{
    SrsPtr wgs84(GdalHelpers::importWellKnownGcs("WGS84"));
    // Compared whole, so a blank left at the end would fail the test.
    EXPECT_EQ(GdalHelpers::exportProj4(wgs84.get()), "+proj=longlat +datum=WGS84 +no_defs");

    OGRSpatialReference empty;
    EXPECT_EQ(thrownMessage([&] { GdalHelpers::exportProj4(&empty); }),
              "Failed to export Proj.4: code " + std::to_string(OGRERR_FAILURE));
}
