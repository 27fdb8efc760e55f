// Tests of the scratch_image unit: the private file beside the shared path, the refusals at
// creation, the lock file (never truncated, never followed, any owner), putting the file in
// place under the lock, and the clean-up of files never put in place.
#include "picture/scratch_image.h"

#include "support/descriptors.h"
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

using testsupport::fileExists;
using testsupport::readFile;
using testsupport::scratchFilesBeside;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Whether another process could take the lock of `path` right now.
bool lockIsFree(const std::string& path)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(ScratchImageFile::lockPathFor(path).c_str(), O_RDONLY);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The descriptors of this process that hold the file `path` named before it was replaced or
// removed (the system shows such a file as "PATH (deleted)").
int handlesOnReplaced(const std::string& path)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
        count += !ec && target.string() == path + " (deleted)";
    }
    return count;
}

}  // namespace

TEST(ScratchImage, WritesPrivatelyBesideThePathUntilPutInPlace)
{
    TempDir dir;
    const std::string path = dir.file("image.ppm");
    writeFile(path, "the last run's\n");
    ScratchImageFile scratch;
    const int fd = scratch.create(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAllTo(fd, "P3\n"));
    ::close(fd);

    const std::vector<std::string> hidden = scratchFilesBeside(path);
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(dir.file(hidden[0]), scratch.pendingPath());
    EXPECT_EQ(hidden[0].size(), std::string(".image.ppm.XXXXXX.tmp").size()) << hidden[0];
    EXPECT_EQ(readFile(path), "the last run's\n");
    EXPECT_TRUE(fileExists(path + ".lock"));

    bool heldWhilePlaced = false;
    scratch.placeAndRun([&] {
        EXPECT_EQ(readFile(path), "P3\n");
        heldWhilePlaced = !lockIsFree(path);
    });
    EXPECT_TRUE(heldWhilePlaced);
    EXPECT_TRUE(lockIsFree(path));
    EXPECT_FALSE(scratch.isPending());
    EXPECT_EQ(scratchFilesBeside(path), std::vector<std::string>{});
    EXPECT_THROW(scratch.placeAndRun([] {}), std::logic_error);
}

TEST(ScratchImage, ReplacedFileIsLetGoOfDuringOrAfterTheConversion)
{
    // The system frees a replaced image's space when its last handle goes: the file that
    // stood at the path is held through the rename and let go of on request, or at the end.
    const struct {
        const char* name;
        bool letGoWithin;
    } rows[] = {{"let go of within", true}, {"let go of at the end", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.file("image.ppm");
        writeFile(path, "the last run's\n");
        ScratchImageFile scratch;
        const int fd = scratch.create(path);
        ASSERT_TRUE(writeAllTo(fd, "P3\n"));
        ::close(fd);
        int heldAtStart = -1, heldAfterLetGo = -1;
        scratch.placeAndRun([&] {
            heldAtStart = handlesOnReplaced(path);
            if (row.letGoWithin) {
                scratch.letGoOfReplaced();
                heldAfterLetGo = handlesOnReplaced(path);
            }
        });
        EXPECT_EQ(heldAtStart, 1);
        if (row.letGoWithin) {
            EXPECT_EQ(heldAfterLetGo, 0);
        }
        EXPECT_EQ(handlesOnReplaced(path), 0);
        EXPECT_EQ(readFile(path), "P3\n");
    }
    // Nothing stood there: nothing held, nothing to let go of.
    TempDir dir;
    const std::string path = dir.file("image.ppm");
    ScratchImageFile scratch;
    ::close(scratch.create(path));
    scratch.placeAndRun([&] { scratch.letGoOfReplaced(); });
    EXPECT_TRUE(fileExists(path));
}

TEST(ScratchImage, LockIsReleasedWhenTheConversionThrows)
{
    TempDir dir;
    const std::string path = dir.file("image.ppm");
    ScratchImageFile scratch;
    ::close(scratch.create(path));
    EXPECT_THROW(scratch.placeAndRun([] { throw std::runtime_error("ERROR: converter"); }), std::runtime_error);
    EXPECT_TRUE(lockIsFree(path));
    EXPECT_TRUE(fileExists(path));  // put in place before the conversion
}

TEST(ScratchImage, FileNeverPutInPlaceIsRemoved)
{
    TempDir dir;
    const std::string path = dir.file("image.ppm");
    {
        ScratchImageFile scratch;
        ::close(scratch.create(path));
        EXPECT_EQ(scratchFilesBeside(path).size(), 1u);
    }
    EXPECT_EQ(scratchFilesBeside(path), std::vector<std::string>{});
    EXPECT_FALSE(fileExists(path));

    // A process that ends through exit() runs no destructor; its private files go all the same.
    const pid_t pid = fork();
    if (pid == 0) {
        static ScratchImageFile* leftOpen = new ScratchImageFile();
        ::close(leftOpen->create(path));
        std::exit(scratchFilesBeside(path).size() == 1 ? 1 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(scratchFilesBeside(path), std::vector<std::string>{});
}

TEST(ScratchImage, PathsThatCannotTakeThePictureAreRefused)
{
    TempDir dir;
    const std::string victim = dir.file("victim.txt");
    writeFile(victim, "keep me\n");
    ASSERT_EQ(symlink(victim.c_str(), dir.file("link.ppm").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("dangling.ppm").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.ppm").c_str(), 0600), 0);
    // Lock files that are no regular file, or a link, are refused too.
    ASSERT_EQ(mkfifo(dir.file("a.ppm.lock").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("b.ppm.lock").c_str(), 0700), 0);
    ASSERT_EQ(symlink(victim.c_str(), dir.file("c.ppm.lock").c_str()), 0);

    // Each refusal says why, for the line on standard error beside the run's bare "ERROR".
    const std::string link = "it is a symbolic link, which is never written through";
    const auto lock = [&](const std::string& name, const std::string& why) {
        return "its lock file \"" + dir.file(name) + "\" cannot be opened: " + why;
    };
    struct Row {
        const char* name;
        std::string path;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"link to a file", dir.file("link.ppm"), link},
        {"dangling link", dir.file("dangling.ppm"), link},
        {"FIFO", dir.file("fifo.ppm"), "it is not a regular file"},
        {"folder", dir.path(), "it is a folder"},
        {"folder named with a slash", dir.path() + "/", "it names a folder, not a file"},
        {"missing folder", dir.file("no/such/image.ppm"), lock("no/such/image.ppm.lock", "No such file or directory")},
        {"FIFO as lock file", dir.file("a.ppm"), lock("a.ppm.lock", "it is not a regular file")},
        {"folder as lock file", dir.file("b.ppm"), lock("b.ppm.lock", "it is not a regular file")},
        {"link as lock file", dir.file("c.ppm"), lock("c.ppm.lock", "it is a symbolic link")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ScratchImageFile scratch;
        try {
            scratch.create(r.path);
            ADD_FAILURE() << "no error";
        } catch (const ImageRefusal& e) {
            EXPECT_STREQ(e.what(), "ERROR");
            EXPECT_EQ(e.reason(), r.reason);
        }
        EXPECT_FALSE(scratch.isPending());
    }
    EXPECT_EQ(readFile(victim), "keep me\n");
    EXPECT_FALSE(fileExists(dir.file("nowhere")));
    EXPECT_EQ(scratchFilesBeside(dir.file("a.ppm")), std::vector<std::string>{});
    EXPECT_EQ(scratchFilesBeside(dir.file("link.ppm")), std::vector<std::string>{});
}

TEST(ScratchImage, ExistingLockFileIsUsedAsItIs)
{
    TempDir dir;
    const std::string path = dir.file("image.ppm");
    // Made by someone else, read-only, with contents: opened without writing or truncating.
    writeFile(path + ".lock", "not ours\n");
    ASSERT_EQ(chmod((path + ".lock").c_str(), 0444), 0);
    ScratchImageFile scratch;
    ::close(scratch.create(path));
    scratch.placeAndRun([] {});
    EXPECT_EQ(readFile(path + ".lock"), "not ours\n");
    struct stat st;
    ASSERT_EQ(stat((path + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);

    // One this run creates is readable by every user, whatever the umask.
    const std::string other = dir.file("other.ppm");
    const mode_t saved = umask(077);
    {
        ScratchImageFile created;
        ::close(created.create(other));
    }
    umask(saved);
    ASSERT_EQ(stat((other + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 0);
}

TEST(ScratchImage, LockHolderKilledLeavesNobodyWaiting)
{
    TempDir dir;
    const std::string path = dir.file("image.ppm");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = ::open((path + ".lock").c_str(), O_RDONLY | O_CREAT, 0644);
        flock(fd, LOCK_EX);
        if (::write(ready[1], "x", 1) != 1) {
            _exit(2);
        }
        pause();  // holds the lock until killed
        _exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_FALSE(lockIsFree(path));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ScratchImageFile scratch;
    ::close(scratch.create(path));
    bool placed = false;
    scratch.placeAndRun([&] { placed = true; });
    EXPECT_TRUE(placed);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(ScratchImage, LongNamesStayWithinTheNameLimit)
{
    TempDir dir;
    const std::string longName(251, 'n');  // with ".lock" one byte too many
    const std::string path = dir.file(longName);
    const std::string lock = ScratchImageFile::lockPathFor(path);
    EXPECT_NE(lock, path + ".lock");
    EXPECT_LE(lock.size() - dir.path().size() - 1, 255u);
    // Another long name with the same start has a lock file of its own.
    EXPECT_NE(lock, ScratchImageFile::lockPathFor(dir.file(std::string(250, 'n') + "m")));
    EXPECT_EQ(ScratchImageFile::lockPathFor("/tmp/image_1.ppm"), "/tmp/image_1.ppm.lock");
    EXPECT_EQ(ScratchImageFile::lockPathFor("image.ppm"), "image.ppm.lock");

    ScratchImageFile scratch;
    const int fd = scratch.create(path);
    ASSERT_TRUE(writeAllTo(fd, "P3\n"));
    ::close(fd);
    scratch.placeAndRun([] {});
    EXPECT_EQ(readFile(path), "P3\n");
}

// A run killed before its picture was converted leaves its private file; the next run that
// writes the same path removes it, and never the private file of a run still going.
TEST(ScratchImage, KilledRunsPrivateFileIsRemovedByTheNextRun)
{
    TempDir dir;
    const std::string path = dir.file("image.ppm");
    const pid_t pid = fork();
    if (pid == 0) {
        ScratchImageFile killed;
        const int fd = killed.create(path);
        (void)writeAllTo(fd, "P3\n");
        ::raise(SIGKILL);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(scratchFilesBeside(path).size(), 1u);

    ScratchImageFile live;
    ::close(live.create(path));
    EXPECT_EQ(scratchFilesBeside(path), std::vector<std::string>{live.pendingPath().substr(dir.path().size() + 1)});
    ScratchImageFile next;
    ::close(next.create(path));
    EXPECT_EQ(scratchFilesBeside(path).size(), 2u);  // the live run's file stays
}
