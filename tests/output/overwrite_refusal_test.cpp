// Tests of the raster functions' refusals to write over their source or their copy: which
// paths are refused and the exact lines. (The vector functions' refusals are tested with the
// vector output.)
#include "output/overwrite_refusal.h"

#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The message of the refusal that `refusal` throws, empty when it passes.
template <typename Refusal>
std::string refusalOf(const Refusal& refusal)
{
    try {
        refusal();
    } catch (const std::runtime_error& e) {
        // Only std::runtime_error is turned into text; an exception of another type leaves this
        // helper and fails the calling test.
        return e.what();
    }
    // Empty means that nothing was thrown, so the tests below compare with "" to expect a pass.
    return "";
}

}  // namespace

TEST(SameFileOrPlace, ThePathOrTheFileOrThePlace)
{
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("a.tif"), "a");
    // Gives one file two names. new.tif is never created, so the rows using it compare paths with
    // no file behind them.
    ASSERT_EQ(::symlink(dir.file("a.tif").c_str(), dir.file("link.tif").c_str()), 0);
    struct Row {
        const char* name;
        std::string a;
        std::string b;
        bool sameFile;
        bool sameFileOrPlace;
    };
    // The two answers differ in one row only: new.tif against /./new.tif. With no file there and
    // two spellings, sameFile says no, while the place is still the same. Identical spellings
    // count as the same file even when nothing exists, but two empty paths do not, although their
    // strings are equal.
    const std::vector<Row> rows = {
        {"one path", dir.file("a.tif"), dir.file("a.tif"), true, true},
        {"a link to it", dir.file("link.tif"), dir.file("a.tif"), true, true},
        {"the same place, not there yet", dir.file("new.tif"), dir.path() + "/./new.tif", false, true},
        {"one path, not there yet", dir.file("new.tif"), dir.file("new.tif"), true, true},
        {"two files", dir.file("a.tif"), dir.file("new.tif"), false, false},
        {"an empty path", "", dir.file("a.tif"), false, false},
        {"two empty paths", "", "", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sameFile(row.a, row.b), row.sameFile);
        EXPECT_EQ(sameFileOrPlace(row.a, row.b), row.sameFileOrPlace);
    }
}

TEST(RefuseOverSource, NamesTheSourceOrTheFileReadForIt)
{
    testsupport::TempDir dir;
    const std::string source = dir.file("src.vrt");
    const std::string member = dir.file("band.tif");
    testsupport::writeFile(source, "vrt");
    testsupport::writeFile(member, "tif");
    ASSERT_EQ(::symlink(member.c_str(), dir.file("other.tif").c_str()), 0);
    // Order matters: the source comes first, then what is read for it. A match with the first
    // entry gets the short message, a match with a later one also names the source.
    const std::vector<std::string> files = {source, member};
    struct Row {
        const char* name;
        std::string label;
        std::string written;
        std::string message;
    };
    // other.tif is a link to band.tif, so the second row matches by file, not by spelling; its
    // message quotes the written path as given and the member as listed. An empty written path is
    // accepted.
    const std::vector<Row> rows = {
        {"the source itself", "OUTPUT_FILE", source,
         "ERROR: OUTPUT_FILE \"" + source + "\" is the same file as SRC_FILE_RASTER \"" + source +
             "\"; refusing to overwrite it"},
        {"a file read for it, by another path", "IMAGE_FILE", dir.file("other.tif"),
         "ERROR: IMAGE_FILE \"" + dir.file("other.tif") + "\" is the same file as \"" + member +
             "\", read for SRC_FILE_RASTER \"" + source + "\"; refusing to overwrite it"},
        {"another file", "OUTPUT_FILE", dir.file("out.tif"), ""},
        {"no path", "IMAGE_FILE", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(refusalOf([&] { refuseOverSource(row.label, row.written, files); }), row.message);
    }
}

TEST(RefusePrivateNameOverSource, ASourceUnderAPrivateNameOfTheCopy)
{
    testsupport::TempDir dir;
    const std::string output = dir.file("out.tif");
    // Has the form of a private name of out.tif: a dot, the final name, six characters, then .tmp
    // and an extension. No such file is created, so the name alone must cause the refusal.
    const std::string hidden = dir.file(".out.tif.ABCDEF.tmp.tif");
    EXPECT_EQ(refusalOf([&] { refusePrivateNameOverSource(output, {dir.file("src.tif")}); }), "");
    // The offending path is second in the list, so checking just the first source would not be
    // enough.
    EXPECT_EQ(
        refusalOf([&] {
            refusePrivateNameOverSource(output, {dir.file("src.tif"), hidden});
        }),
        "ERROR: OUTPUT_FILE " + output + " would overwrite the input " + hidden + "; choose another output path.");
}

TEST(RefuseSameFileOrPlace, BothLabelsAndPathsInTheLine)
{
    testsupport::TempDir dir;
    EXPECT_EQ(
        refusalOf([&] { refuseSameFileOrPlace("IMAGE_FILE", dir.file("a.png"), "OUTPUT_FILE", dir.file("b.tif")); }),
        "");
    // Equal paths are refused whether or not a file exists there, and both labels appear in the
    // message as passed.
    EXPECT_EQ(refusalOf([] {
                  refuseSameFileOrPlace("IMAGE_FILE", "/tmp/image_2.ppm", "coverage image", "/tmp/image_2.ppm");
              }),
              "ERROR: IMAGE_FILE \"/tmp/image_2.ppm\" is the same file as coverage image \"/tmp/image_2.ppm\"; "
              "refusing to overwrite it");
}
