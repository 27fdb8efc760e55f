// Tests of the private_output unit: members published under the final stem, stale files of
// the replaced output removed, discard and exit leaving nothing, the clean-up of what killed
// runs left (and only that), a new directory published whole, a failed rename naming the path;
// a log written through its descriptor, never through a link, every failure to write or
// publish it reported; a forked child's exit leaving its parent's private files alone.
#include "output/private_output.h"

#include "support/descriptors.h"
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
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

// A reservation that cannot open its lock entry (no descriptor left) reserves nothing and
// leaves nothing beside the path, a directory's included.
TEST(PrivateOutput, FailedReservationLeavesNothing)
{
    TempDir dir;
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory);
        const std::string path = dir.file(directory ? "layers" : "out.shp");
        EXPECT_EQ(inChild([&] {
                      // Every descriptor below the lowest free one is taken: no new one can open.
                      const int lowestFree = ::dup(0);
                      ::close(lowestFree);
                      const struct rlimit limit = {static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
                      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                          _exit(3);
                      }
                      PrivateOutput output;
                      _exit(output.reserve(path, directory ? "" : ".shp", directory) ? 4 : 0);
                  }),
                  0);
        EXPECT_EQ(scratchFilesBeside(path), std::vector<std::string>{});
    }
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

// A set whose publish fails part-way (a folder where its .shx goes) leaves the previous set
// whole at its path, never the new .dbf beside the old .shp.
TEST(PrivateOutput, FailedPublishOfASetPutsThePreviousSetBack)
{
    TempDir dir;
    const std::string path = dir.file("out.shp");
    for (const char* old : {"out.shp", "out.dbf", "out.prj", "out.cpg"}) {
        writeFile(dir.file(old), std::string("old ") + old);
    }
    std::filesystem::create_directory(dir.file("out.shx"));
    PrivateOutput output;
    ASSERT_TRUE(output.reserve(path, ".shp"));
    for (const char* member : {".shp", ".shx", ".dbf", ".prj"}) {
        writeFile(output.privatePath() + member, std::string("new ") + member);
    }
    const std::string shx = output.privatePath() + ".shx";
    try {
        output.publish({".shx", ".dbf", ".prj", ".cpg"});
        FAIL() << "published over a folder";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "ERROR: unable to put the output \"" + shx + "\" in place at \"" +
                                             dir.file("out.shx") + "\": Is a directory");
    }
    for (const char* old : {"out.shp", "out.dbf", "out.prj", "out.cpg"}) {
        EXPECT_EQ(readFile(dir.file(old)), std::string("old ") + old);
    }
    EXPECT_EQ(scratchFilesBeside(path), std::vector<std::string>{});
}

// A first publish that fails leaves no member of the new set at the path.
TEST(PrivateOutput, FailedFirstPublishOfASetLeavesNoMember)
{
    TempDir dir;
    const std::string path = dir.file("out.shp");
    std::filesystem::create_directory(dir.file("out.shp"));  // where the main member goes, last
    PrivateOutput output;
    ASSERT_TRUE(output.reserve(path, ".shp"));
    for (const char* member : {".shp", ".shx", ".dbf"}) {
        writeFile(output.privatePath() + member, "new");
    }
    EXPECT_THROW(output.publish({".prj"}), std::runtime_error);
    EXPECT_FALSE(fileExists(dir.file("out.shx")));
    EXPECT_FALSE(fileExists(dir.file("out.dbf")));
    EXPECT_EQ(scratchFilesBeside(path), std::vector<std::string>{});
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

namespace {

// Starts a child that creates a private log of `path`, writes "partial" and then, when
// `die` is set, ends by SIGKILL, else waits until it is killed. Returns the child's id once
// `path` has `files` private files.
pid_t writerThat(const std::string& path, bool die, size_t files)
{
    const pid_t pid = fork();
    if (pid == 0) {
        PrivateLog file;
        std::string error;
        if (!file.create(path, error) || !file.write("partial", error)) {
            _exit(2);
        }
        if (die) {
            raise(SIGKILL);
        }
        for (;;) {
            pause();
        }
    }
    for (int i = 0; i < 500 && PrivateOutput::privateFilesOf(path).size() != files; ++i) {
        usleep(10000);
    }
    return pid;
}

void reap(pid_t pid)
{
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

TEST(PrivateLog, NothingAtThePathUntilPublishedWhole)
{
    TempDir dir;
    const std::string path = dir.file("run.templ.log");
    writeFile(path, "previous\n");
    {
        PrivateLog file;
        std::string error;
        ASSERT_TRUE(file.create(path, error)) << error;
        ASSERT_TRUE(file.write("first\n", error)) << error;
        ASSERT_TRUE(file.write("second\n", error)) << error;
        EXPECT_EQ(readFile(path), "previous\n");
        ASSERT_EQ(PrivateOutput::privateFilesOf(path), std::vector<std::string>{file.pendingPath()});
        EXPECT_EQ(file.pendingPath().rfind(dir.file(".run.templ.log."), 0), 0u) << file.pendingPath();
        ASSERT_TRUE(file.publish(error)) << error;
    }
    EXPECT_EQ(readFile(path), "first\nsecond\n");
    EXPECT_EQ(PrivateOutput::privateFilesOf(path), std::vector<std::string>{});

    // Never published: the path keeps what it had, and the private file goes.
    {
        PrivateLog file;
        std::string error;
        ASSERT_TRUE(file.create(path, error)) << error;
        ASSERT_TRUE(file.write("never\n", error)) << error;
    }
    EXPECT_EQ(readFile(path), "first\nsecond\n");
    EXPECT_EQ(PrivateOutput::privateFilesOf(path), std::vector<std::string>{});
}

TEST(PrivateLog, LinkIsReplacedAndFolderRefused)
{
    TempDir dir;
    const std::string victim = dir.file("source.tif");
    writeFile(victim, "keep me\n");
    const std::string path = dir.file("run.templ.log");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    PrivateLog file;
    std::string error;
    ASSERT_TRUE(file.create(path, error)) << error;
    ASSERT_TRUE(file.write("log\n", error)) << error;
    ASSERT_TRUE(file.publish(error)) << error;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(path), "log\n");
    EXPECT_EQ(readFile(victim), "keep me\n");

    for (const std::string& folder : {dir.path(), dir.path() + "/", dir.file("..")}) {
        SCOPED_TRACE(folder);
        PrivateLog refused;
        EXPECT_FALSE(refused.create(folder, error));
        EXPECT_EQ(error, "Is a directory");
    }
    PrivateLog missing;
    EXPECT_FALSE(missing.create(dir.file("no/such/run.templ.log"), error));
    EXPECT_EQ(error, "No such file or directory");
}

TEST(PrivateLog, WhatAKilledWriterLeftIsRemovedByTheNextOne)
{
    TempDir dir;
    const std::string path = dir.file("run.templ.log");
    const pid_t living = writerThat(path, false, 1);
    reap(writerThat(path, true, 2));  // which found the living writer's file held, and kept it
    ASSERT_EQ(PrivateOutput::privateFilesOf(path).size(), 2u);
    // A file of the same pattern for another path is none of its business.
    writeFile(dir.file(".other.log.AAAAAA.tmp"), "");
    {
        PrivateLog file;
        std::string error;
        ASSERT_TRUE(file.create(path, error)) << error;
        // The killed writer's file is gone; the living writer's and its own remain.
        EXPECT_EQ(PrivateOutput::privateFilesOf(path).size(), 2u);
        ASSERT_TRUE(file.publish(error)) << error;
    }
    EXPECT_EQ(PrivateOutput::privateFilesOf(path).size(), 1u);
    reap(living);
    PrivateLog next;
    std::string error;
    ASSERT_TRUE(next.create(path, error)) << error;
    next.discard();
    EXPECT_EQ(PrivateOutput::privateFilesOf(path), std::vector<std::string>{});
    EXPECT_TRUE(fileExists(dir.file(".other.log.AAAAAA.tmp")));
}

TEST(PrivateLog, FailuresToWriteOrPublishAreReported)
{
    TempDir dir;
    // A write beyond the file-size limit is refused (EFBIG), as a full disk refuses it.
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        PrivateLog file;
        std::string error;
        if (!file.create(dir.file("big.log"), error)) {
            _exit(2);
        }
        const bool written = file.write(std::string(1000, 'x'), error);
        file.discard();
        _exit(!written && error == "File too large" ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fileExists(dir.file("big.log")));
    EXPECT_EQ(PrivateOutput::privateFilesOf(dir.file("big.log")), std::vector<std::string>{});

    // The folder removed before the rename: the publish fails and names the reason.
    const std::string folder = dir.file("gone");
    std::filesystem::create_directories(folder);
    PrivateLog file;
    std::string error;
    ASSERT_TRUE(file.create(folder + "/run.templ.log", error)) << error;
    ASSERT_TRUE(file.write("log\n", error)) << error;
    std::filesystem::remove_all(folder);
    EXPECT_FALSE(file.publish(error));
    EXPECT_EQ(error, "No such file or directory");
}

// A forked child inherits the list of the outputs its parent has not published; its end
// through exit() must leave them to the parent, as bldprep-batch's runs leave its logs.
TEST(PrivateOutput, ForkedChildsExitLeavesTheParentsFilesAndRemovesOnlyItsOwn)
{
    TempDir dir;
    const std::string logPath = dir.file("run.templ.log");
    const std::string outPath = dir.file("out.tif");
    PrivateLog log;
    std::string error;
    ASSERT_TRUE(log.create(logPath, error)) << error;
    PrivateOutput output;
    ASSERT_TRUE(output.reserve(outPath, ".tif"));
    writeFile(output.writePath(), "parent's");
    std::string childsOwn;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        static PrivateOutput own;  // static: the exit hook, not a destructor, must remove it
        if (!own.reserve(outPath, ".tif")) {
            _exit(3);
        }
        writeFile(own.writePath(), "child's");
        const std::string name = own.writePath();
        (void)!::write(fds[1], name.data(), name.size());
        ::close(fds[1]);
        std::exit(0);
    }
    ::close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        childsOwn.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_FALSE(childsOwn.empty());
    EXPECT_FALSE(fileExists(childsOwn));  // the child's own unpublished output went with its exit
    EXPECT_TRUE(fileExists(log.pendingPath()));
    EXPECT_EQ(readFile(output.writePath()), "parent's");
    EXPECT_EQ(PrivateOutput::privateFilesOf(logPath), std::vector<std::string>{log.pendingPath()});

    ASSERT_TRUE(log.write("whole\n", error)) << error;
    ASSERT_TRUE(log.publish(error)) << error;
    EXPECT_EQ(readFile(logPath), "whole\n");
    output.publish();
    EXPECT_EQ(readFile(outPath), "parent's");
}

TEST(PrivateLog, ExitRemovesAnUnpublishedLog)
{
    TempDir dir;
    const std::string path = dir.file("run.templ.log");
    writeFile(path, "previous\n");
    EXPECT_EQ(inChild([&] {
                  static PrivateLog log;  // static: only the exit hook can remove it
                  std::string error;
                  if (!log.create(path, error) || !log.write("never\n", error)) {
                      _exit(3);
                  }
                  std::exit(0);
              }),
              0);
    EXPECT_EQ(readFile(path), "previous\n");
    EXPECT_EQ(PrivateOutput::privateFilesOf(path), std::vector<std::string>{});
}

namespace {

// The folder where the publish below, run alone by the test after it in a process of its own,
// replaces a shapefile set.
const char* const kKillTrialFolder = "BLDPREP_KILL_TRIAL_FOLDER";

const std::vector<std::string> kSetMembers = {".shp", ".shx", ".dbf", ".prj"};

// The set at `stem`: each member's content, "" for one that is not there.
std::vector<std::string> setAt(const std::string& stem)
{
    std::vector<std::string> set;
    for (const std::string& m : kSetMembers) {
        set.push_back(fileExists(stem + m) ? readFile(stem + m) : "");
    }
    return set;
}

std::vector<std::string> setOf(const std::string& generation)
{
    std::vector<std::string> set;
    for (const std::string& m : kSetMembers) {
        set.push_back(generation + m);
    }
    return set;
}

}  // namespace

// Run only by the test below, under strace, in a process of its own.
TEST(PrivateOutput, DISABLED_PublishOfASetToBeKilled)
{
    const char* folder = std::getenv(kKillTrialFolder);
    ASSERT_NE(folder, nullptr);
    PrivateOutput output;
    ASSERT_TRUE(output.reserve(std::string(folder) + "/out.shp", ".shp"));
    for (const std::string& m : kSetMembers) {
        writeFile(output.privatePath() + m, "new" + m);
    }
    output.publish();
}

// A publish of a set killed at each of its renames and removals: the next reservation of the
// path leaves the previous set whole, or the new one when all of it was in place, never a mix;
// after the user removed the files at the path, the previous set whole or none; a file that
// the user put at the main file's name stays, with no member of either set beside it that
// the killed run had moved. Nothing private stays.
TEST(PrivateOutput, KilledPublishOfASetIsPutRightByTheNextReservation)
{
    ASSERT_NE(testsupport::onPath("strace"), "") << "strace is needed (make deps)";
    enum class User { Nothing, RemovesTheFiles, PutsAFileAtTheMainName };
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    int previousKept = 0;
    int newKept = 0;
    for (const std::string calls : {"rename,renameat,renameat2", "unlink,unlinkat"}) {
        for (const User user : {User::Nothing, User::RemovesTheFiles, User::PutsAFileAtTheMainName}) {
            for (int k = 1;; ++k) {
                SCOPED_TRACE(calls + " " + std::to_string(k) + ", user " + std::to_string(static_cast<int>(user)));
                ASSERT_LT(k, 30);
                TempDir dir;
                const std::string stem = dir.file("out");
                for (const std::string& m : kSetMembers) {
                    writeFile(stem + m, "old" + m);
                }
                std::vector<std::string> args = {"-f", "-qq",
                                                 "-o", "/dev/null",
                                                 "-e", "trace=" + calls,
                                                 "-e", "inject=" + calls + ":signal=KILL:when=" + std::to_string(k)};
                if (const char* asan = std::getenv("ASAN_OPTIONS")) {
                    args.insert(args.end(), {"-E", std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0"});
                }
                args.insert(args.end(), {"-E", std::string(kKillTrialFolder) + "=" + dir.path(), self.string(),
                                         "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=PrivateOutput.DISABLED_PublishOfASetToBeKilled"});
                const auto run = testsupport::runProgram(testsupport::onPath("strace"), args);
                if (run.status == 0) {
                    EXPECT_EQ(setAt(stem), setOf("new"));
                    break;  // past the publish's last such call
                }
                ASSERT_EQ(run.status, 128 + SIGKILL) << run.out << run.err;
                if (user == User::RemovesTheFiles) {
                    for (const std::string& m : kSetMembers) {
                        std::filesystem::remove(stem + m);
                    }
                }
                const bool userPuts = user == User::PutsAFileAtTheMainName && !fileExists(stem + ".shp");
                if (userPuts) {
                    writeFile(stem + ".shp", "the user's");
                }
                PrivateOutput next;
                ASSERT_TRUE(next.reserve(stem + ".shp", ".shp"));
                next.discard();
                const std::vector<std::string> now = setAt(stem);
                if (userPuts) {
                    EXPECT_EQ(now[0], "the user's");
                    for (size_t i = 1; i < now.size(); ++i) {
                        EXPECT_NE(now[i], "new" + kSetMembers[i]);
                    }
                } else if (user == User::RemovesTheFiles) {
                    EXPECT_TRUE(now == setOf("old") || now[0].empty()) << now[0] << now[1] << now[2] << now[3];
                } else if (user == User::Nothing && now == setOf("old")) {
                    ++previousKept;
                } else if (user == User::Nothing) {
                    EXPECT_EQ(now, setOf("new"));
                    ++newKept;
                }
                EXPECT_EQ(scratchFilesBeside(stem + ".shp"), std::vector<std::string>{});
            }
        }
    }
    EXPECT_GT(previousKept, 0);
    EXPECT_GT(newKept, 0);
}

// A set's files move only under the folder's lock, which another run's publish or recovery of
// a killed one holds while it moves its own: a publish waits for it, and nothing at the path
// changes meanwhile.
TEST(PrivateOutput, SetsMoveOnlyUnderTheFoldersLock)
{
    TempDir dir;
    const std::string stem = dir.file("out");
    for (const std::string& m : kSetMembers) {
        writeFile(stem + m, "old" + m);
    }
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    struct stat st;
    ASSERT_EQ(::fstat(folder, &st), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(folder);
        PrivateOutput output;
        if (!output.reserve(stem + ".shp", ".shp")) {
            _exit(3);
        }
        for (const std::string& m : kSetMembers) {
            writeFile(output.privatePath() + m, "new" + m);
        }
        output.publish();
        _exit(0);
    }
    // Until the system lists the child as waiting for the folder's lock.
    const std::string waiter = " " + std::to_string(pid) + " ";
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    bool waiting = false;
    for (int i = 0; i < 6000 && !waiting; ++i) {
        for (const std::string& line : testsupport::splitLines(readFile("/proc/locks"))) {
            waiting = waiting || (line.find("-> FLOCK") != std::string::npos &&
                                  line.find(waiter) != std::string::npos && line.find(inode) != std::string::npos);
        }
        if (!waiting) {
            ::usleep(10000);
        }
    }
    EXPECT_TRUE(waiting);
    EXPECT_EQ(setAt(stem), setOf("old"));
    ASSERT_EQ(::flock(folder, LOCK_UN), 0);
    ::close(folder);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(setAt(stem), setOf("new"));
    EXPECT_EQ(scratchFilesBeside(stem + ".shp"), std::vector<std::string>{});
}
