// Tests of private files: nothing at the path until the file is published whole, a link at the
// path replaced and never written through, a folder refused, what a killed writer left removed
// by the next writer (and what a living one holds kept), and every failure to write or publish.
#include "private_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using testsupport::fileExists;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Starts a child that creates a private file of `path`, writes "partial" and then, when
// `die` is set, ends by SIGKILL, else waits until it is killed. Returns the child's id once
// `path` has `files` private files.
pid_t writerThat(const std::string& path, bool die, size_t files)
{
    const pid_t pid = fork();
    if (pid == 0) {
        PrivateFile file;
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
    for (int i = 0; i < 500 && PrivateFile::leftoversOf(path).size() != files; ++i) {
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

TEST(PrivateFile, NothingAtThePathUntilPublishedWhole)
{
    TempDir dir;
    const std::string path = dir.file("run.templ.log");
    writeFile(path, "previous\n");
    {
        PrivateFile file;
        std::string error;
        ASSERT_TRUE(file.create(path, error)) << error;
        ASSERT_TRUE(file.write("first\n", error)) << error;
        ASSERT_TRUE(file.write("second\n", error)) << error;
        EXPECT_EQ(readFile(path), "previous\n");
        ASSERT_EQ(PrivateFile::leftoversOf(path), std::vector<std::string>{file.pendingPath()});
        EXPECT_EQ(file.pendingPath().rfind(dir.file(".run.templ.log."), 0), 0u) << file.pendingPath();
        ASSERT_TRUE(file.publish(error)) << error;
    }
    EXPECT_EQ(readFile(path), "first\nsecond\n");
    EXPECT_EQ(PrivateFile::leftoversOf(path), std::vector<std::string>{});

    // Never published: the path keeps what it had, and the private file goes.
    {
        PrivateFile file;
        std::string error;
        ASSERT_TRUE(file.create(path, error)) << error;
        ASSERT_TRUE(file.write("never\n", error)) << error;
    }
    EXPECT_EQ(readFile(path), "first\nsecond\n");
    EXPECT_EQ(PrivateFile::leftoversOf(path), std::vector<std::string>{});
}

TEST(PrivateFile, LinkIsReplacedAndFolderRefused)
{
    TempDir dir;
    const std::string victim = dir.file("source.tif");
    writeFile(victim, "keep me\n");
    const std::string path = dir.file("run.templ.log");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    PrivateFile file;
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
        PrivateFile refused;
        EXPECT_FALSE(refused.create(folder, error));
        EXPECT_EQ(error, "Is a directory");
    }
    PrivateFile missing;
    EXPECT_FALSE(missing.create(dir.file("no/such/run.templ.log"), error));
    EXPECT_EQ(error, "No such file or directory");
}

TEST(PrivateFile, WhatAKilledWriterLeftIsRemovedByTheNextOne)
{
    TempDir dir;
    const std::string path = dir.file("run.templ.log");
    const pid_t living = writerThat(path, false, 1);
    reap(writerThat(path, true, 2));  // which found the living writer's file held, and kept it
    ASSERT_EQ(PrivateFile::leftoversOf(path).size(), 2u);
    // A file of the same pattern for another path is none of its business.
    writeFile(dir.file(".other.log.AAAAAA.tmp"), "");
    {
        PrivateFile file;
        std::string error;
        ASSERT_TRUE(file.create(path, error)) << error;
        // The killed writer's file is gone; the living writer's and its own remain.
        EXPECT_EQ(PrivateFile::leftoversOf(path).size(), 2u);
        ASSERT_TRUE(file.publish(error)) << error;
    }
    EXPECT_EQ(PrivateFile::leftoversOf(path).size(), 1u);
    reap(living);
    PrivateFile next;
    std::string error;
    ASSERT_TRUE(next.create(path, error)) << error;
    next.discard();
    EXPECT_EQ(PrivateFile::leftoversOf(path), std::vector<std::string>{});
    EXPECT_TRUE(fileExists(dir.file(".other.log.AAAAAA.tmp")));
}

TEST(PrivateFile, FailuresToWriteOrPublishAreReported)
{
    TempDir dir;
    // A write beyond the file-size limit is refused (EFBIG), as a full disk refuses it.
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        PrivateFile file;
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
    EXPECT_EQ(PrivateFile::leftoversOf(dir.file("big.log")), std::vector<std::string>{});

    // The folder removed before the rename: the publish fails and names the reason.
    const std::string folder = dir.file("gone");
    std::filesystem::create_directories(folder);
    PrivateFile file;
    std::string error;
    ASSERT_TRUE(file.create(folder + "/run.templ.log", error)) << error;
    ASSERT_TRUE(file.write("log\n", error)) << error;
    std::filesystem::remove_all(folder);
    EXPECT_FALSE(file.publish(error));
    EXPECT_EQ(error, "No such file or directory");
}
