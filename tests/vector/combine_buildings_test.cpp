// Tests of what combine3D2D takes for a building: a table of geometries and the buildings each
// gives, and the 2D buildings brought into the 3D source's coordinates.
#include "vector/combine_buildings.h"

#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using GeometryPtr = std::unique_ptr<OGRGeometry, GdalHelpers::GeometryDeleter>;

// EXPECT_EQ records a parse failure without ending the test, so the caller carries on with
// whatever pointer the factory left. No spatial reference is attached.
GeometryPtr fromWkt(const std::string& wkt)
{
    OGRGeometry* geometry = nullptr;
    const char* text = wkt.c_str();
    EXPECT_EQ(OGRGeometryFactory::createFromWkt(&text, nullptr, &geometry), OGRERR_NONE) << wkt;
    return GeometryPtr(geometry);
}

std::string wktOf(const OGRGeometry& geometry)
{
    char* text = nullptr;
    geometry.exportToWkt(&text, wkbVariantIso);
    const std::string wkt = text != nullptr ? text : "";
    // GDAL allocated the text, so it is released with CPLFree, after the std::string has taken its
    // own copy.
    CPLFree(text);
    return wkt;
}

}  // namespace

TEST(CombineBuildings, WhatEachGeometryGives)
{
    struct Row {
        std::string wkt;  // empty: no geometry
        std::vector<std::string> buildings;
    };
    const std::vector<Row> rows = {
        {"POLYGON ((0 0,1 0,1 1,0 0))", {"POLYGON ((0 0,1 0,1 1,0 0))"}},
        {"MULTIPOLYGON (((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5)))",
         {"POLYGON ((0 0,1 0,1 1,0 0))", "POLYGON ((5 5,6 5,6 6,5 5))"}},
        {"MULTIPOLYGON (EMPTY,((5 5,6 5,6 6,5 5)))", {"POLYGON ((5 5,6 5,6 6,5 5))"}},
        {"POLYGON EMPTY", {}},
        {"MULTIPOLYGON EMPTY", {}},
        {"POLYGON Z ((0 0 1,1 0 1,1 1 1,0 0 1))", {}},  // exactly a plain polygon only
        {"LINESTRING (0 0,1 1)", {}},
        {"GEOMETRYCOLLECTION (POLYGON ((0 0,1 0,1 1,0 0)))", {}},
        {"", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.wkt);
        // An empty text becomes a null pointer, for which forEachBuilding must not call back at
        // all.
        const GeometryPtr geometry = row.wkt.empty() ? nullptr : fromWkt(row.wkt);
        std::vector<std::string> buildings;
        forEachBuilding(geometry.get(), [&](const OGRGeometry& building) { buildings.push_back(wktOf(building)); });
        EXPECT_EQ(buildings, row.buildings);
    }
}

TEST(CombineBuildings, TransformedIntoThe3DCoordinates)
{
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    // EPSG:4326 puts latitude first, and GDAL follows that unless told otherwise. With the
    // traditional order x is longitude and y latitude. Without it the second polygon's 95 would be
    // read as a longitude, which is valid, and the expected exception would not come.
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRSpatialReference mercator;
    mercator.importFromEPSG(3857);
    mercator.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const CombineTransformPtr to3D(OGRCreateCoordinateTransformation(&wgs84, &mercator));
    ASSERT_TRUE(to3D);
    const GeometryPtr member = fromWkt("POLYGON ((0 0,1 0,1 1,0 0))");
    // The feature number and the two paths serve the error message checked further down.
    const GeometryPtr moved = transformedInto3D(*member, *to3D, 7, "a.shp", "b.shp");
    OGREnvelope e;
    moved->getEnvelope(&e);
    // Web Mercator uses a sphere of radius 6378137 m, so one degree is 6378137 * pi / 180 =
    // 111319.49 m.
    EXPECT_NEAR(e.MaxX, 111319.49, 0.01);                      // one degree of longitude at the equator
    EXPECT_EQ(wktOf(*member), "POLYGON ((0 0,1 0,1 1,0 0))");  // a copy is moved, not the member

    // No latitude beyond the pole can be projected.
    const GeometryPtr beyond = fromWkt("POLYGON ((0 95,1 95,1 96,0 95))");
    // The libraries may report the failed projection on stderr. The capture keeps that out of the
    // test log and has to be ended by GetCapturedStderr below.
    testing::internal::CaptureStderr();
    try {
        (void)transformedInto3D(*beyond, *to3D, 7, "a.shp", "b.shp");
        // ADD_FAILURE does not return, so the capture is still ended when nothing is thrown.
        ADD_FAILURE() << "transformed a polygon beyond the pole";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ERROR: feature 7 of SRC_FILE_2D a.shp cannot be transformed into the coordinate system of "
                  "SRC_FILE_3D b.shp");
    }
    testing::internal::GetCapturedStderr();
}
