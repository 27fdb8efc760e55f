// The buffered file system: whatever mix of writes, seeks and reads a writer makes, the file
// and what is read back are those of the plain file system.
#include "output/buffered_files.h"

#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <cpl_vsi.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using testsupport::readFile;
using testsupport::TempDir;

// Writes, seeks and reads through GDAL's file interface on `path`; returns what the reads gave.
std::string exercise(const std::string& path)
{
    std::string reads;
    VSILFILE* file = VSIFOpenL(path.c_str(), "wb+");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return reads;
    }
    const std::string header(100, 'h');
    EXPECT_EQ(VSIFWriteL(header.data(), 1, header.size(), file), header.size());
    for (int record = 0; record < 3000; ++record) {
        // A record, an end mark after it that the next record overwrites, as a table's writer does.
        const std::string bytes(static_cast<size_t>(7 + record % 13), static_cast<char>('a' + record % 26));
        EXPECT_EQ(VSIFWriteL(bytes.data(), 1, bytes.size(), file), bytes.size());
        EXPECT_EQ(VSIFWriteL("\x1a", 1, 1, file), 1u);
        EXPECT_EQ(VSIFSeekL(file, VSIFTellL(file) - 1, SEEK_SET), 0);
        if (record % 500 == 0) {
            // A header read back and rewritten in the middle, then on to the end again.
            char start[8] = {};
            EXPECT_EQ(VSIFSeekL(file, 10, SEEK_SET), 0);
            EXPECT_EQ(VSIFReadL(start, 1, sizeof start, file), sizeof start);
            reads.append(start, sizeof start);
            EXPECT_EQ(VSIFSeekL(file, 12, SEEK_SET), 0);
            EXPECT_EQ(VSIFWriteL("HEAD", 1, 4, file), 4u);
            EXPECT_EQ(VSIFSeekL(file, 0, SEEK_END), 0);
            EXPECT_EQ(VSIFSeekL(file, VSIFTellL(file) - 1, SEEK_SET), 0);
        }
    }
    const std::string large(3 << 20, 'L');  // larger than the buffer
    EXPECT_EQ(VSIFWriteL(large.data(), 1, large.size(), file), large.size());
    EXPECT_EQ(VSIFSeekL(file, 0, SEEK_END), 0);
    reads += std::to_string(VSIFTellL(file));
    EXPECT_EQ(VSIFCloseL(file), 0);
    return reads;
}

}  // namespace

TEST(BufferedFiles, WritesAndReadsAsThePlainFiles)
{
    TempDir dir;
    const std::string plain = dir.file("plain.bin");
    const std::string buffered = dir.file("buffered.bin");
    const std::string plainReads = exercise(plain);
    const std::string bufferedReads = exercise(BufferedFiles::routed(buffered));
    EXPECT_EQ(bufferedReads, plainReads);
    EXPECT_TRUE(readFile(buffered) == readFile(plain));
    // The same under the name outside /vsi.
    const std::string asPlain = dir.file("as_plain.bin");
    EXPECT_EQ(exercise(BufferedFiles::routedAsPlainFile(asPlain)), plainReads);
    EXPECT_TRUE(readFile(asPlain) == readFile(plain));
    std::string reason;
    EXPECT_FALSE(BufferedFiles::takeFailure(reason));
}

// A folder made, a file's size and a rename reach the plain files.
TEST(BufferedFiles, FoldersStatAndRename)
{
    TempDir dir;
    const std::string folder = dir.file("sub");
    ASSERT_EQ(VSIMkdir(BufferedFiles::routed(folder).c_str(), 0755), 0);
    VSIStatBufL stat;
    ASSERT_EQ(VSIStatL(folder.c_str(), &stat), 0);
    EXPECT_TRUE(VSI_ISDIR(stat.st_mode));
    testsupport::writeFile(folder + "/a.txt", "abc");
    ASSERT_EQ(VSIStatL(BufferedFiles::routed(folder + "/a.txt").c_str(), &stat), 0);
    EXPECT_EQ(stat.st_size, 3);
    EXPECT_EQ(
        VSIRename(BufferedFiles::routed(folder + "/a.txt").c_str(), BufferedFiles::routed(folder + "/b.txt").c_str()),
        0);
    EXPECT_TRUE(testsupport::fileExists(folder + "/b.txt"));
    EXPECT_FALSE(testsupport::fileExists(folder + "/a.txt"));
}

// A write that the system refuses (a full device), even one the library never checks, is
// kept with the file's name for the writer to ask about, once.
TEST(BufferedFiles, RefusedWriteIsKeptWithTheFileName)
{
    if (!testsupport::fileExists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    std::string reason;
    BufferedFiles::takeFailure(reason);
    VSILFILE* file = VSIFOpenL(BufferedFiles::routed("/dev/full").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(VSIFWriteL("abc", 1, 3, file), 3u);  // buffered
    EXPECT_NE(VSIFCloseL(file), 0);
    ASSERT_TRUE(BufferedFiles::takeFailure(reason));
    EXPECT_EQ(reason, "writing \"/dev/full\": No space left on device");
    EXPECT_FALSE(BufferedFiles::takeFailure(reason));
}

// A file removed through either name is the one named, whatever the working folder holds
// (GDAL 3.6 takes the name after the prefix to the system's unlink() itself).
TEST(BufferedFiles, RemovesTheFileNamedWhateverTheWorkingFolder)
{
    TempDir dir;
    TempDir work;
    const std::string decoy = work.path() + dir.path() + "/a.bin";  // where a relative name would lead
    std::filesystem::create_directories(work.path() + dir.path());
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(work.path().c_str()), 0);
    for (const auto& route : {BufferedFiles::routed, BufferedFiles::routedAsPlainFile}) {
        testsupport::writeFile(dir.file("a.bin"), "a");
        testsupport::writeFile(decoy, "decoy");
        EXPECT_EQ(VSIUnlink(route(dir.file("a.bin")).c_str()), 0);
        EXPECT_FALSE(testsupport::fileExists(dir.file("a.bin")));
        EXPECT_EQ(readFile(decoy), "decoy");
    }
    ASSERT_EQ(::chdir(previous), 0);
}
