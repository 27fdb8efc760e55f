// Tests of the GdalHelpers unit.
#include <gtest/gtest.h>

// ---- Geometry creation and collection merge ----

#include "GdalHelpers.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using GdalHelpers::GeometryDeleter;
using GeometryPtr = std::unique_ptr<OGRGeometry, GeometryDeleter>;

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
    EXPECT_EQ(sizeof(std::unique_ptr<void, GdalHelpers::OgrFreer>), sizeof(void*));
    EXPECT_EQ(sizeof(std::unique_ptr<OGRGeometry, GeometryDeleter>), sizeof(void*));
    EXPECT_EQ(sizeof(std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter>), sizeof(void*));
    EXPECT_EQ(sizeof(std::unique_ptr<OGRSpatialReference, GdalHelpers::SrsDeleter>), sizeof(void*));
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
    ASSERT_EQ(srs->exportToWkt(&wkt), OGRERR_NONE);
    std::unique_ptr<char, GdalHelpers::OgrFreer> text(wkt);
    EXPECT_NE(std::string(text.get()).find("WGS 84"), std::string::npos);

    OGRFeatureDefn* definition = new OGRFeatureDefn("d");
    definition->Reference();
    {
        std::unique_ptr<OGRFeature, GdalHelpers::FeatureDeleter> feature(OGRFeature::CreateFeature(definition));
        feature->SetGeometryDirectly(GdalHelpers::createGeometry<OGRPoint>());
        EXPECT_EQ(definition->GetReferenceCount(), 2);
    }
    EXPECT_EQ(definition->GetReferenceCount(), 1);
    definition->Release();
}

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
    geometry.release();
    return std::unique_ptr<T, GeometryDeleter>(collection);
}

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
    EXPECT_EQ(collection->getNumGeometries(), 3);

    OGRGeometryCollection empty;
    EXPECT_TRUE(memberWkts(empty).empty());
}

TEST(MultiGeometryIterable, NullMemberThrows)
{
    CollectionWithNull collection;
    collection.addGeometryDirectly(fromWkt("POINT (1 2)").release());
    collection.addGeometryDirectly(fromWkt("POINT (3 4)").release());
    collection.blankMember(1);
    GdalHelpers::MultiGeometryIterable range(collection);
    auto it = range.begin();
    EXPECT_STREQ((*it)->getGeometryName(), "POINT");
    ++it;
    try {
        (void)*it;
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
        auto target = collectionFromWkt<OGRGeometryCollection>(row.target);
        auto source = collectionFromWkt<OGRGeometryCollection>(row.source);
        GdalHelpers::coalesce(target.get(), source.get());
        EXPECT_EQ(source->getNumGeometries(), 0);
        EXPECT_EQ(memberWkts(*target), row.expected);
        // Both are destroyed here; a member owned twice would be freed twice (caught by ASan/valgrind).
    }
}

TEST(Coalesce, RefusedMemberStaysWithTheSourceAndIsReported)
{
    auto target = collectionFromWkt<OGRMultiPolygon>("MULTIPOLYGON EMPTY");
    auto source = collectionFromWkt<OGRGeometryCollection>(
        "GEOMETRYCOLLECTION (POLYGON ((0 0,1 0,1 1,0 0)),LINESTRING (0 0,1 1),POLYGON ((2 2,3 2,3 3,2 2)))");
    try {
        GdalHelpers::coalesce(target.get(), source.get());
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(),
                     "coalesce: the target collection refused 1 of 3 member(s); they stay in the source collection");
    }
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
    source.blankMember(1);
    try {
        GdalHelpers::coalesce(target.get(), &source);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "MultiGeometryIterable null dereference");
    }
    EXPECT_EQ(target->getNumGeometries(), 1);
    EXPECT_EQ(source.getNumGeometries(), 3);
}

TEST(Coalesce, SameCollectionOrNullIsHandled)
{
    auto collection = collectionFromWkt<OGRGeometryCollection>("GEOMETRYCOLLECTION (POINT (9 9))");
    GdalHelpers::coalesce(collection.get(), collection.get());
    EXPECT_EQ(collection->getNumGeometries(), 1);
    EXPECT_THROW(GdalHelpers::coalesce(nullptr, collection.get()), std::logic_error);
    EXPECT_THROW(GdalHelpers::coalesce(collection.get(), nullptr), std::logic_error);
}

}  // namespace

// ---- Text conversions ----
