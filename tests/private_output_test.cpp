// Tests of the private_output unit: members published under the final stem, stale files of
// the replaced output removed, discard and exit leaving nothing, the clean-up of what killed
// runs left (and only that), a new directory published whole, a failed rename naming the path.
#include "private_output.h"

#include "global_fn.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using testsupport::fileExists;
using testsupport::readFile;
using testsupport::scratchFilesBeside;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The status of `body` run in a child process (128 + the signal for one that it ended by).
int inChild(const std::function<void()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A run killed while it writes a shapefile at `path`: its lock entry and two members stay.
void killedWhileWriting(const std::string& path)
{
    EXPECT_EQ(inChild([&] {
                  PrivateOutput output;
                  if (!output.reserve(path, ".shp")) {
                      _exit(3);
                  }
                  writeFile(output.writePath(), "half");
                  writeFile(output.privatePath() + ".dbf", "half");
                  ::raise(SIGKILL);
              }),
              128 + SIGKILL);
}

}  // namespace

TEST(PrivateOutput, PublishesEveryMemberUnderTheFinalStem)
{
    TempDir dir;
    const std::string path = dir.file("out.shp");
    for (const char* old : {"out.shp", "out.shx", "out.dbf", "out.prj", "out.qix"}) {
        writeFile(dir.file(old), std::string("old ") + old);
    }
    PrivateOutput output;
    ASSERT_TRUE(output.reserve(path, ".shp"));
    EXPECT_EQ(output.writePath(), output.privatePath() + ".shp");
    EXPECT_EQ(output.privatePath().rfind(dir.file(".out.shp."), 0), 0u) << output.privatePath();
    writeFile(output.writePath(), "new shp");
    writeFile(output.privatePath() + ".shx", "new shx");
    writeFile(output.privatePath() + ".dbf", "new dbf");
    EXPECT_EQ(output.members().size(), 3u);
    EXPECT_EQ(readFile(path), "old out.shp");  // nothing at the path changes before publish()

    output.publish({".prj", ".qix", ".cpg"});
    EXPECT_EQ(readFile(dir.file("out.shp")), "new shp");
    EXPECT_EQ(readFile(dir.file("out.shx")), "new shx");
    EXPECT_EQ(readFile(dir.file("out.dbf")), "new dbf");
    EXPECT_FALSE(fileExists(dir.file("out.prj")));  // the replaced shapefile's, which the new one lacks
    EXPECT_FALSE(fileExists(dir.file("out.qix")));
    EXPECT_FALSE(output.isReserved());
    EXPECT_EQ(scratchFilesBeside(path), std::vector<std::string>{});
    EXPECT_THROW(output.publish(), std::logic_error);
}

TEST(PrivateOutput, WithoutExtensionTheLockEntryIsTheFile)
{
    TempDir dir;
    const std::string path = dir.file("image.ppm");
    PrivateOutput output;
    ASSERT_TRUE(output.reserve(path, ""));
    EXPECT_EQ(output.writePath(), output.privatePath());
    ASSERT_TRUE(writeAllTo(output.lockDescriptor(), "P3\n"));
    output.publish();
    EXPECT_EQ(readFile(path), "P3\n");
    EXPECT_EQ(scratchFilesBeside(path), std::vector<std::string>{});
}

// Discarded, destroyed, or the process ended by exit(): nothing of the output is left.
TEST(PrivateOutput, UnpublishedOutputsLeaveNothing)
{
    TempDir dir;
    const std::string path = dir.file("out.gpkg");
    writeFile(path, "previous");
    {
        PrivateOutput output;
        ASSERT_TRUE(output.reserve(path, ".gpkg"));
        writeFile(output.writePath(), "x");
        writeFile(output.writePath() + "-journal", "x");
        output.discard();
        output.discard();  // a second one does nothing
    }
    {
        PrivateOutput output;
        ASSERT_TRUE(output.reserve(path, ".gpkg"));
        writeFile(output.writePath(), "x");
    }
    EXPECT_EQ(inChild([&] {
                  static PrivateOutput output;  // never destroyed before exit's hooks run
                  if (output.reserve(path, ".gpkg")) {
                      writeFile(output.writePath(), "x");
                  }
                  std::exit(1);
              }),
              1);
    EXPECT_EQ(readFile(path), "previous");
    EXPECT_EQ(scratchFilesBeside(path), std::vector<std::string>{});
}

// The next reservation of a path removes what killed runs left there, never what a live run
// holds nor a group holding one of the files to keep; other paths' files are left alone.
TEST(PrivateOutput, KilledRunsLeftoversAreRemovedByTheNextRun)
{
    TempDir dir;
    const std::string path = dir.file("out.shp");
    killedWhileWriting(path);
    killedWhileWriting(dir.file("other.shp"));
    ASSERT_EQ(scratchFilesBeside(path).size(), 3u);  // lock entry, .shp, .dbf

    PrivateOutput live;
    ASSERT_TRUE(live.reserve(path, ".shp"));
    writeFile(live.writePath(), "live");
    EXPECT_EQ(scratchFilesBeside(path).size(), 2u) << "only the live run's files stay";

    killedWhileWriting(path);
    std::vector<std::string> kept;
    for (const std::string& name : scratchFilesBeside(path)) {
        if (dir.file(name) != live.privatePath() && dir.file(name) != live.writePath()) {
            kept.push_back(dir.file(name));
        }
    }
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(PrivateOutput::removeAbandoned(path, {kept[1]}), 0);  // holds a file to keep
    EXPECT_EQ(PrivateOutput::removeAbandoned(path), 1);
    EXPECT_EQ(scratchFilesBeside(path).size(), 2u);
    EXPECT_EQ(scratchFilesBeside(dir.file("other.shp")).size(), 3u);

    // Members whose lock entry is gone (a run killed while publishing) are removed as well.
    writeFile(dir.file(".out.shp.ABCDEF.tmp.shx"), "orphan");
    EXPECT_EQ(PrivateOutput::removeAbandoned(path), 1);
    EXPECT_FALSE(fileExists(dir.file(".out.shp.ABCDEF.tmp.shx")));
    EXPECT_EQ(readFile(live.writePath()), "live");
}

TEST(PrivateOutput, NewDirectoryIsPublishedWhole)
{
    TempDir dir;
    const std::string path = dir.file("layers");
    EXPECT_EQ(inChild([&] {
                  PrivateOutput output;
                  if (output.reserve(path, "", true)) {
                      writeFile(output.privatePath() + "/half.shp", "half");
                  }
                  ::raise(SIGKILL);
              }),
              128 + SIGKILL);
    ASSERT_EQ(scratchFilesBeside(path).size(), 1u);
    PrivateOutput output;
    ASSERT_TRUE(output.reserve(path, "", true));
    EXPECT_EQ(scratchFilesBeside(path).size(), 1u);  // the killed run's directory is gone
    writeFile(output.privatePath() + "/new.shp", "new");
    EXPECT_FALSE(fileExists(path));
    output.publish();
    EXPECT_EQ(readFile(path + "/new.shp"), "new");
    EXPECT_EQ(scratchFilesBeside(path), std::vector<std::string>{});
}

TEST(PrivateOutput, FailedPublishNamesThePath)
{
    TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    const std::string path = dir.file("sub/out.fgb");
    PrivateOutput output;
    ASSERT_TRUE(output.reserve(path, ".fgb"));
    writeFile(output.writePath(), "x");
    const std::string written = output.writePath();
    std::filesystem::remove_all(dir.file("sub"));  // the folder is gone
    try {
        output.publish();
        FAIL() << "published into a folder that is gone";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "ERROR: unable to put the output \"" + written + "\" in place at \"" + path +
                                             "\": No such file or directory");
    }
    EXPECT_FALSE(output.isReserved());
}

TEST(PrivateOutput, PrivatePathsOfAnOutput)
{
    struct Row {
        const char* path;
        bool isPrivate;
    };
    const std::vector<Row> rows = {
        {"/d/.out.shp.AB12cd.tmp", true},
        {"/d/.out.shp.AB12cd.tmp.shp", true},
        {"/d/.out.shp.AB12cd.tmp.dbf", true},
        {"/d/.out.shp.AB12cd.tmp/layer.shp", true},  // within a private directory
        {"/d/out.shp", false},
        {"/d/.out.shp.AB12cd", false},
        {"/d/.out.shp.AB12.tmp", false},
        {"/e/.out.shp.AB12cd.tmp.shp", false},  // another folder
        {"/d/.other.shp.AB12cd.tmp.shp", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(PrivateOutput::isPrivatePathOf("/d/out.shp", row.path), row.isPrivate);
    }
}
