// Tests of the GdalHelpers unit: typed geometry creation, the member range, the merge of
// collections and the text conversions.
#include <gtest/gtest.h>

// ---- Geometry creation and collection merge ----

#include "support/GdalHelpers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using GdalHelpers::GeometryDeleter;
using GeometryPtr = std::unique_ptr<OGRGeometry, GeometryDeleter>;

// Checks one class through the typed pointer that createGeometry returns, without a cast. The
// function returns void because ASSERT_NE needs that; a null result leaves this helper, and the
// caller goes on with the next class.
template <typename T>
void expectCreated(const char* expectedName, OGRwkbGeometryType expectedType)
{
    std::unique_ptr<T, GeometryDeleter> geometry(GdalHelpers::createGeometry<T>());
    ASSERT_NE(geometry, nullptr);
    EXPECT_STREQ(geometry->getGeometryName(), expectedName);
    EXPECT_EQ(geometry->getGeometryType(), expectedType);
    EXPECT_TRUE(geometry->IsEmpty());
}

TEST(CreateGeometry, EachClassGetsItsOwnEmptyGeometry)
{
    expectCreated<OGRPoint>("POINT", wkbPoint);
    expectCreated<OGRLineString>("LINESTRING", wkbLineString);
    expectCreated<OGRPolygon>("POLYGON", wkbPolygon);
    expectCreated<OGRMultiPoint>("MULTIPOINT", wkbMultiPoint);
    expectCreated<OGRMultiLineString>("MULTILINESTRING", wkbMultiLineString);
    expectCreated<OGRMultiPolygon>("MULTIPOLYGON", wkbMultiPolygon);
    expectCreated<OGRGeometryCollection>("GEOMETRYCOLLECTION", wkbGeometryCollection);
    // A ring reports the line string type, but it must be a real ring, not a line string.
    expectCreated<OGRLinearRing>("LINEARRING", wkbLineString);
}

TEST(Deleters, AreAsSmallAsAPointerAndTakeNull)
{
    // A deleter without data members takes no room in a unique_ptr, whereas a function pointer as
    // deleter would double its size. Adding a member to one of these structs breaks the
    // expectation.
    EXPECT_EQ(sizeof(std::unique_ptr<void, GdalHelpers::OgrFreer>), sizeof(void*));
    EXPECT_EQ(sizeof(std::unique_ptr<OGRGeometry, GeometryDeleter>), sizeof(void*));
    EXPECT_EQ(sizeof(std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter>), sizeof(void*));
    EXPECT_EQ(sizeof(std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter>), sizeof(void*));
    // The deleters are called directly here because unique_ptr does not call its deleter for a
    // null pointer, so that way would not test the null case.
    GdalHelpers::OgrFreer()(nullptr);
    GeometryDeleter()(nullptr);
    GdalHelpers::FeatureDeleter()(nullptr);
    GdalHelpers::SrsDeleter()(nullptr);
}

TEST(Deleters, ReleaseWhatGdalHandsOut)
{
    std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter> srs(new OGRSpatialReference());
    ASSERT_EQ(srs->SetWellKnownGeogCS("WGS84"), OGRERR_NONE);
    char* wkt = nullptr;
    // exportToWkt allocates the text with the library's own allocator and leaves it to the caller,
    // so it has to go back through the library's free function, not delete.
    ASSERT_EQ(srs->exportToWkt(&wkt), OGRERR_NONE);
    std::unique_ptr<char, GdalHelpers::OgrFreer> text(wkt);
    EXPECT_NE(std::string(text.get()).find("WGS 84"), std::string::npos);

    // The reference count shows whether the feature is really destroyed. A new definition starts
    // at 0, the Reference() below makes it 1, the feature raises it to 2, and destroying the
    // feature brings it back to 1.
    OGRFeatureDefn* definition = new OGRFeatureDefn("d");
    definition->Reference();
    {
        std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter> feature(OGRFeature::CreateFeature(definition));
        // The feature takes ownership of the point, so the point needs no deleter of its own.
        feature->SetGeometryDirectly(GdalHelpers::createGeometry<OGRPoint>());
        EXPECT_EQ(definition->GetReferenceCount(), 2);
    }
    EXPECT_EQ(definition->GetReferenceCount(), 1);
    // Drops the test's own reference, the last one, and with it the definition is deleted.
    definition->Release();
}

// Parses with OGR directly rather than with importWkt, so the tests of the range and the merge do
// not depend on the text conversions. A parse error is recorded as a test failure and the pointer
// stays null.
GeometryPtr fromWkt(const std::string& wkt)
{
    OGRGeometry* geometry = nullptr;
    EXPECT_EQ(OGRGeometryFactory::createFromWkt(wkt.c_str(), nullptr, &geometry), OGRERR_NONE) << wkt;
    return GeometryPtr(geometry);
}

template <typename T>
std::unique_ptr<T, GeometryDeleter> collectionFromWkt(const std::string& wkt)
{
    GeometryPtr geometry = fromWkt(wkt);
    T* collection = dynamic_cast<T*>(geometry.get());
    EXPECT_NE(collection, nullptr) << wkt;
    // Ownership passes from the base class pointer to the typed one. The first owner lets go
    // before the second is built, so the geometry never has two.
    geometry.release();
    return std::unique_ptr<T, GeometryDeleter>(collection);
}

// Lists the members by way of MultiGeometryIterable, so the tests that compare these texts
// exercise the range as well. A null member would make this throw.
std::vector<std::string> memberWkts(const OGRGeometryCollection& collection)
{
    std::vector<std::string> wkts;
    for (const OGRGeometry* member : GdalHelpers::MultiGeometryIterable(collection)) {
        wkts.push_back(member->exportToWkt());
    }
    return wkts;
}

// A collection with a hole in its member list, which OGR's own operations never make.
class CollectionWithNull : public OGRGeometryCollection {
public:
    // Deletes the member but leaves the member count as it is, so the collection still counts the
    // empty slot. The index must be that of an existing member, as nothing checks it.
    void blankMember(int index)
    {
        delete papoGeoms[index];
        papoGeoms[index] = nullptr;
    }
};

TEST(MultiGeometryIterable, YieldsMembersInOrderWithoutOwningThem)
{
    auto collection =
        collectionFromWkt<OGRGeometryCollection>("GEOMETRYCOLLECTION (POINT (1 2),LINESTRING (0 0,1 1),POLYGON EMPTY)");
    EXPECT_EQ(memberWkts(*collection),
              (std::vector<std::string>{"POINT (1 2)", "LINESTRING (0 0,1 1)", "POLYGON EMPTY"}));
    // The range has been walked and destroyed by now, and the collection still holds its three
    // members.
    EXPECT_EQ(collection->getNumGeometries(), 3);

    OGRGeometryCollection empty;
    EXPECT_TRUE(memberWkts(empty).empty());
}

TEST(MultiGeometryIterable, NullMemberThrows)
{
    CollectionWithNull collection;
    // addGeometryDirectly takes over the pointer, hence the release(); keeping the unique_ptr's
    // hold on it would free the point twice.
    collection.addGeometryDirectly(fromWkt("POINT (1 2)").release());
    collection.addGeometryDirectly(fromWkt("POINT (3 4)").release());
    collection.blankMember(1);
    // Neither building the range nor stepping onto the null member may throw: only the dereference
    // of the second position does, and the first member stays readable.
    GdalHelpers::MultiGeometryIterable range(collection);
    auto it = range.begin();
    EXPECT_STREQ((*it)->getGeometryName(), "POINT");
    ++it;
    try {
        (void)*it;
        // FAIL() records the failure and returns; it throws nothing, so the handler below sees
        // only exceptions from the dereference.
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "MultiGeometryIterable null dereference");
    }
}

TEST(Coalesce, MovesEveryMemberBehindTheTargetsOwn)
{
    struct Row {
        const char* name;
        const char* target;
        const char* source;
        std::vector<std::string> expected;
    };
    // The expected lists begin with the target's own members, followed by those of the source in
    // their order. Empty polygons are members like others: in the row with empty members, one own
    // member and three moved ones give four.
    const std::vector<Row> rows = {
        {"empty source", "MULTIPOLYGON (((0 0,1 0,1 1,0 0)))", "MULTIPOLYGON EMPTY", {"POLYGON ((0 0,1 0,1 1,0 0))"}},
        {"empty target",
         "MULTIPOLYGON EMPTY",
         "MULTIPOLYGON (((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5)))",
         {"POLYGON ((0 0,1 0,1 1,0 0))", "POLYGON ((5 5,6 5,6 6,5 5))"}},
        {"order kept",
         "MULTIPOLYGON (((0 0,1 0,1 1,0 0)))",
         "MULTIPOLYGON (((2 2,3 2,3 3,2 2)),((5 5,6 5,6 6,5 5)))",
         {"POLYGON ((0 0,1 0,1 1,0 0))", "POLYGON ((2 2,3 2,3 3,2 2))", "POLYGON ((5 5,6 5,6 6,5 5))"}},
        {"empty members",
         "MULTIPOLYGON (((0 0,1 0,1 1,0 0)))",
         "MULTIPOLYGON (EMPTY,((2 2,3 2,3 3,2 2)),EMPTY)",
         {"POLYGON ((0 0,1 0,1 1,0 0))", "POLYGON EMPTY", "POLYGON ((2 2,3 2,3 3,2 2))", "POLYGON EMPTY"}},
        {"mixed collection",
         "GEOMETRYCOLLECTION (POINT (9 9))",
         "GEOMETRYCOLLECTION (LINESTRING (0 0,1 1),POLYGON ((0 0,1 0,1 1,0 0)))",
         {"POINT (9 9)", "LINESTRING (0 0,1 1)", "POLYGON ((0 0,1 0,1 1,0 0))"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both are held as the common base class, so the same code serves the multipolygon rows
        // and the mixed collection.
        auto target = collectionFromWkt<OGRGeometryCollection>(row.target);
        auto source = collectionFromWkt<OGRGeometryCollection>(row.source);
        GdalHelpers::coalesce(target.get(), source.get());
        // The source gives up its members but stays a valid, empty collection that its owner still
        // destroys.
        EXPECT_EQ(source->getNumGeometries(), 0);
        EXPECT_EQ(memberWkts(*target), row.expected);
        // Both are destroyed here; a member owned twice would be freed twice (caught by ASan/valgrind).
    }
}

TEST(Coalesce, RefusedMemberStaysWithTheSourceAndIsReported)
{
    auto target = collectionFromWkt<OGRMultiPolygon>("MULTIPOLYGON EMPTY");
    // A multipolygon takes polygons only, so the line string in the middle is refused. It stands
    // between two polygons to show that a refusal does not end the merge.
    auto source = collectionFromWkt<OGRGeometryCollection>(
        "GEOMETRYCOLLECTION (POLYGON ((0 0,1 0,1 1,0 0)),LINESTRING (0 0,1 1),POLYGON ((2 2,3 2,3 3,2 2)))");
    try {
        GdalHelpers::coalesce(target.get(), source.get());
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(),
                     "coalesce: the target collection refused 1 of 3 member(s); they stay in the source collection");
    }
    // The polygon behind the refused member has moved too, although the call ended with an
    // exception. The caller is left with two valid collections and each member in exactly one of
    // them.
    EXPECT_EQ(memberWkts(*target),
              (std::vector<std::string>{"POLYGON ((0 0,1 0,1 1,0 0))", "POLYGON ((2 2,3 2,3 3,2 2))"}));
    EXPECT_EQ(memberWkts(*source), (std::vector<std::string>{"LINESTRING (0 0,1 1)"}));
}

TEST(Coalesce, NullMemberStopsBeforeAnythingMoves)
{
    auto target = collectionFromWkt<OGRGeometryCollection>("GEOMETRYCOLLECTION (POINT (9 9))");
    CollectionWithNull source;
    source.addGeometryDirectly(fromWkt("POINT (1 1)").release());
    source.addGeometryDirectly(fromWkt("POINT (2 2)").release());
    source.addGeometryDirectly(fromWkt("POINT (3 3)").release());
    // The hole is in the second place, behind a valid member. A merge that moved members while it
    // looked for nulls would already have moved POINT (1 1) when it threw.
    source.blankMember(1);
    try {
        GdalHelpers::coalesce(target.get(), &source);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "MultiGeometryIterable null dereference");
    }
    // Both counts are as before the call, with the null slot included in the three of the source.
    // Unlike a refused member, a null one leaves the two collections untouched.
    EXPECT_EQ(target->getNumGeometries(), 1);
    EXPECT_EQ(source.getNumGeometries(), 3);
}

TEST(Coalesce, SameCollectionOrNullIsHandled)
{
    auto collection = collectionFromWkt<OGRGeometryCollection>("GEOMETRYCOLLECTION (POINT (9 9))");
    // Merging a collection into itself must change nothing: its one member is neither added again
    // nor lost.
    GdalHelpers::coalesce(collection.get(), collection.get());
    EXPECT_EQ(collection->getNumGeometries(), 1);
    // A null argument on either side is reported as a logic_error, the type also used for null and
    // refused members, while failed text conversions throw runtime_error.
    EXPECT_THROW(GdalHelpers::coalesce(nullptr, collection.get()), std::logic_error);
    EXPECT_THROW(GdalHelpers::coalesce(collection.get(), nullptr), std::logic_error);
}

}  // namespace

// ---- Text conversions ----

#include "support/GdalHelpers.h"

#include <ogr_core.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include <functional>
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
    // Only runtime_error is caught. An exception of another type leaves the function and fails the
    // test, so a returned message also confirms the type.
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
    // Empty text stands for no geometry and is not an error, whereas text made of blanks alone is
    // rejected, as RejectedTextThrowsWithGdalCode shows.
    EXPECT_NO_THROW(geometry = GdalHelpers::importWkt(""));
    EXPECT_EQ(geometry, nullptr);
}

TEST(ImportWkt, RoundTrips)
{
    struct Row {
        const char* wkt;
        OGRwkbGeometryType type;
    };
    // The texts are compared with the export character by character, so a new row must be spelled
    // as GDAL writes it: no blank after a comma, and a third coordinate without a Z.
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
        GeometryPtr geometry(GdalHelpers::importWkt(row.wkt));
        ASSERT_NE(geometry, nullptr);
        EXPECT_EQ(geometry->getGeometryType(), row.type);
        // Text carries no reference system, and the import must not attach one by itself.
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
    // The two codes mark two stages: a text without a known geometry name at its start is an
    // unsupported type, while a known name followed by broken or unfinished coordinates is corrupt
    // data.
    const Row rows[] = {
        {"PIONT (1 2)", OGRERR_UNSUPPORTED_GEOMETRY_TYPE},
        {"   ", OGRERR_UNSUPPORTED_GEOMETRY_TYPE},
        {"POLYGON ((0 0,1 1", OGRERR_CORRUPT_DATA},
        {"POINT (1 x)", OGRERR_CORRUPT_DATA},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.wkt);
        // The result goes into a GeometryPtr, so a text that is accepted after all fails the
        // comparison without leaking its geometry.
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
        // EPSG:4326 puts latitude first by its own definition, so the import has to set the
        // longitude-first order explicitly for x to be the longitude.
        EXPECT_EQ(srs->GetAxisMappingStrategy(), OAMS_TRADITIONAL_GIS_ORDER);
    }
}

TEST(ImportWellKnownGcs, TraditionalOrderKeepsLongitudeFirst)
{
    // Checks the axis order by its effect. The point at 3 degrees east on the equator lies on the
    // central meridian of UTM zone 31, where the easting is 500000 and the northing 0; with
    // swapped axes, 3 would be taken as the latitude and both results would differ.
    SrsPtr wgs84(GdalHelpers::importWellKnownGcs("WGS84"));
    SrsPtr utm(new OGRSpatialReference());
    utm->importFromEPSG(32631);
    // importFromEPSG leaves the axis order that the authority defines, so the target gets the same
    // strategy as the source.
    utm->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(wgs84.get(), utm.get()));
    ASSERT_NE(ct, nullptr);
    double x = 3.0;  // longitude of the zone's central meridian
    double y = 0.0;
    ASSERT_TRUE(ct->Transform(1, &x, &y));
    EXPECT_NEAR(x, 500000.0, 1e-6);
    EXPECT_NEAR(y, 0.0, 1e-6);
}

TEST(ImportWellKnownGcs, UnknownNameThrows)
{
    // The empty name fails like an unknown one; here it does not mean "none", as the empty text
    // does for importWkt.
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
    // rfind with position 0 can match only at the very start, so this is a test for a prefix. The
    // rest of the text may differ between library releases and is not compared.
    EXPECT_EQ(wkt.rfind("GEOGCS[\"WGS 84\"", 0), 0u) << wkt;

    // A reference system without any definition has nothing to export. That is an error, unlike
    // the null pointer in NullArgumentsGiveEmptyText.
    OGRSpatialReference empty;
    EXPECT_EQ(thrownMessage([&] { GdalHelpers::exportWkt(&empty); }),
              "Failed to export WKT: code " + std::to_string(OGRERR_FAILURE));
}

TEST(ExportWkt, GeometryInOldOgcVariant)
{
    OGRPoint point(1.5, -2.0, 3.0);
    // Whole numbers lose their decimals, and the third coordinate follows without the Z that the
    // ISO form would put after the name.
    EXPECT_EQ(GdalHelpers::exportWkt(static_cast<const OGRGeometry*>(&point)), "POINT (1.5 -2 3)");
}

TEST(TextExports, NullArgumentsGiveEmptyText)
{
    // The casts choose the overload, since a bare nullptr would fit both the geometry and the
    // spatial reference version of exportWkt.
    EXPECT_EQ(GdalHelpers::exportWkt(static_cast<const OGRGeometry*>(nullptr)), "");
    EXPECT_EQ(GdalHelpers::exportWkt(static_cast<const OGRSpatialReference*>(nullptr)), "");
    EXPECT_EQ(GdalHelpers::exportProj4(nullptr), "");
}

TEST(ExportWkb, BigEndianOldOgc)
{
    struct Row {
        const char* name;
        std::string wkt;
        std::string expected;
    };
    // The binary texts contain zero bytes, so they are built with explicit lengths; from a plain
    // literal, std::string would stop at the first zero.
    const std::string zeros8(8, '\0');
    // Each expected text is a header of 5 bytes followed by 8 bytes for each coordinate, which
    // gives 21 bytes for the 2D points and 29 for the 3D one.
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
        // The size is compared on its own because a result cut at a zero byte shows up more
        // clearly as a wrong length than as a difference between unprintable texts.
        EXPECT_EQ(wkb.size(), row.expected.size());
        EXPECT_EQ(wkb, row.expected);
    }
}

TEST(ExportWkb, PolygonSizeAndMarker)
{
    GeometryPtr polygon(GdalHelpers::importWkt("POLYGON ((0 0,0 1,1 1,0 0))"));
    const std::string wkb = GdalHelpers::exportWkb(*polygon);
    // Byte order, geometry type, ring count and point count, then four points of two 8-byte
    // numbers: 1 + 4 + 4 + 4 + 64 = 77 bytes. The closing point of the ring is stored and counted
    // like the others.
    EXPECT_EQ(wkb.size(), 1u + 4u + 4u + 4u + 4u * 16u);
    EXPECT_EQ(wkb[0], '\0');
    EXPECT_EQ(wkb.substr(1, 4), std::string("\0\0\0\3", 4));
}

TEST(ExportProj4, Definitions)
{
    SrsPtr wgs84(GdalHelpers::importWellKnownGcs("WGS84"));
    // The whole text is compared, so a blank left at either end would fail as well.
    EXPECT_EQ(GdalHelpers::exportProj4(wgs84.get()), "+proj=longlat +datum=WGS84 +no_defs");

    OGRSpatialReference empty;
    EXPECT_EQ(thrownMessage([&] { GdalHelpers::exportProj4(&empty); }),
              "Failed to export Proj.4: code " + std::to_string(OGRERR_FAILURE));
}

// A circular string of two points is no curve: GDAL refuses to export it in either form.
TEST(TextExports, GeometryThatGdalRefusesThrowsWithItsCode)
{
    // The rows below hold this arc by reference, so it has to be declared before them and outlive
    // them.
    OGRCircularString arc;
    arc.addPoint(0.0, 0.0);
    arc.addPoint(1.0, 1.0);
    struct Row {
        const char* name;
        std::function<void()> body;
        std::string expected;
    };
    const Row rows[] = {
        {"WKB", [&] { GdalHelpers::exportWkb(arc); }, "Failed to export WKB: code " + std::to_string(OGRERR_FAILURE)},
        {"WKT", [&] { GdalHelpers::exportWkt(static_cast<const OGRGeometry*>(&arc)); },
         "Failed to export WKT: code " + std::to_string(OGRERR_FAILURE)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Capturing starts before the call and ends right after it in each row, as gtest allows
        // only one capture of a stream at a time. thrownMessage catches the expected exception, so
        // the capture is ended even though the export throws.
        testing::internal::CaptureStderr();
        const std::string message = thrownMessage(row.body);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // GDAL's own complaint is silenced
        EXPECT_EQ(message, row.expected);
    }
}

namespace {

// What `body`, run in a child process with standard output and error on pipes, printed on
// each, and whether it ended by SIGABRT.
struct ChildRun {
    std::string out;
    std::string err;
    bool aborted = false;
};
// Runs the body in a child because a fatal library error aborts the whole process, which would
// take the test program with it.
ChildRun inChild(const std::function<void()>& body)
{
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The pipes replace descriptors 1 and 2 themselves, so output is caught whether it comes
        // from the handler, from the library or from stdio.
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        body();
        // _exit() does not flush stdio buffers, so a body that returns has to flush what it wants
        // to be seen.
        _exit(0);
    }
    // As long as the parent holds these write ends open, the reads below would never come to an
    // end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    ChildRun run;
    const auto drain = [](int fd, std::string& into) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            into.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
    };
    drain(outPipe[0], run.out);
    drain(errPipe[0], run.err);
    int status = 0;
    waitpid(pid, &status, 0);
    // Both conditions are needed: WTERMSIG means something only for a child ended by a signal, and
    // another signal, such as that of a crash, must not pass for an abort.
    run.aborted = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
    return run;
}

}  // namespace

// A fatal error of the library under a quiet handler (as the worker threads read) still
// leaves the report a line that says why before the process aborts.
TEST(GdalHelpers, FatalErrorsAreReportedUnderEveryHandler)
{
    struct Row {
        const char* name;
        std::function<void()> quietly;
    };
    // Nothing takes these handlers off again. The recorder is made with new so that it outlives
    // the lambda and is still in place when the error is raised; both changes end with the child
    // process.
    const std::vector<Row> handlers = {
        {"quiet handler", [] { CPLPushErrorHandler(GdalHelpers::quietErrorHandler); }},
        {"recorder that does not echo", [] { new GdalHelpers::ErrorRecorder(false); }},
    };
    for (const auto& h : handlers) {
        SCOPED_TRACE(h.name);
        // Each of the three runs is a new child that installs the handler afresh, so no run sees
        // what another one left behind.
        const ChildRun memory = inChild([&] {
            h.quietly();
            CPLError(CE_Fatal, CPLE_OutOfMemory, "CPLMalloc(): Out of memory allocating 12 bytes.");
        });
        EXPECT_TRUE(memory.aborted);
        // For lack of memory, standard output gets a fixed short line and the library's own text
        // goes to standard error. Other fatal errors, as in the next run, put the library's
        // message itself behind "ERROR: ".
        EXPECT_EQ(memory.out, "ERROR: out of memory\n");
        EXPECT_NE(memory.err.find("Out of memory allocating 12 bytes."), std::string::npos) << memory.err;
        const ChildRun other = inChild([&] {
            h.quietly();
            CPLError(CE_Fatal, CPLE_AppDefined, "the library cannot go on");
        });
        EXPECT_TRUE(other.aborted);
        EXPECT_EQ(other.out, "ERROR: the library cannot go on\n");
        // Anything less than fatal stays quiet.
        const ChildRun failure = inChild([&] {
            h.quietly();
            CPLError(CE_Failure, CPLE_AppDefined, "a failure");
        });
        EXPECT_FALSE(failure.aborted);
        // Joining the two texts checks both streams at once, as the sum is empty only if each of
        // them is.
        EXPECT_EQ(failure.out + failure.err, "");
    }
}
