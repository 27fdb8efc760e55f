// Tests of the child_runner unit: how a child's end becomes its run's result, its standard
// output put into its log, its standard error forwarded line by line, the runs refused before
// a child is started, and a stop while children run.
#include "process/child_runner.h"

#include "run/run_outcome.h"
#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using testsupport::fileExists;
using testsupport::readFile;
using testsupport::splitLines;
using testsupport::TempDir;

namespace {

// What a child does: writes `out` and `err` as they are, then ends as `end` says.
ChildRun childThat(const std::string& out, const std::string& err, const std::function<int(const RunChannels&)>& end)
{
    // The lambda copies `out`, `err` and `end`, so the run stays valid after the temporaries
    // passed in are gone. The `!` before each write uses its result, because GCC may still warn
    // when an ignored result is only cast to void.
    return [out, err, end](const std::string&, const RunChannels& channels) {
        (void)!::write(STDOUT_FILENO, out.data(), out.size());
        (void)!::write(STDERR_FILENO, err.data(), err.size());
        // Called after both writes, so an `end` that kills the child still leaves the two texts
        // written.
        return end(channels);
    };
}

// Ends nothing itself: it hands `status` back for the child's function to return. The report and
// the status are separate arguments, so a test can set each on its own.
int reportAndExit(const RunChannels& channels, bool failed, const std::string& error, int status)
{
    // Has to come before the report, since reportRunOutcome() takes no channels of its own.
    useRunChannels(channels);
    reportRunOutcome(failed, error);
    return status;
}

// The runs' results, with what the runner wrote to its standard error in `err`.
std::vector<BatchRunResult> runAll(const TempDir& dir, const std::vector<PlannedRun>& runs, int jobs, std::string& err,
                                   int* stopSignal = nullptr, bool ownFolder = false)
{
    // The runner's messages go to a file in the test's folder instead of the test's own standard
    // error, so that their exact text can be compared. No test may use the name runner.err for
    // anything else.
    const std::string errPath = dir.file("runner.err");
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(errFd, 0);
    RunnerOptions options;
    options.jobs = jobs;
    options.ownFolder = ownFolder;
    std::vector<BatchRunResult> results = runChildren(runs, options, errFd, stopSignal);
    ::close(errFd);
    // Read only after runChildren() has returned, when everything it forwarded is in the file.
    err = readFile(errPath);
    return results;
}

}  // namespace

TEST(ChildRunner, HowTheChildEndedIsTheRunsResult)
{
    // Built at run time because the words of strsignal() depend on the platform and locale; on
    // Linux in the C locale this gives "ended by signal 9 (Killed)".
    const std::string killed =
        "ended by signal " + std::to_string(SIGKILL) + " (" + std::string(strsignal(SIGKILL)) + ")";
    struct Case {
        const char* name;
        std::function<int(const RunChannels&)> end;
        bool succeeded;
        std::string failure;
    };
    // A run succeeds only when the child both reports success and ends normally. Status 0 without
    // a report is a failure, and so is a report of success followed by a signal. Of a reported
    // error of several lines, only the first becomes the failure text.
    const std::vector<Case> cases = {
        {"reported success", [](const RunChannels& c) { return reportAndExit(c, false, "", 0); }, true, ""},
        {"reported failure",
         [](const RunChannels& c) { return reportAndExit(c, true, "ERROR: the first line\nthe second", 1); }, false,
         "ERROR: the first line"},
        {"no report, status 3", [](const RunChannels&) { return 3; }, false,
         "ended without telling how the run went (exit status 3)"},
        {"no report, status 0", [](const RunChannels&) { return 0; }, false,
         "ended without telling how the run went (exit status 0)"},
        {"killed after a report of success",
         [](const RunChannels& c) {
             useRunChannels(c);
             reportRunOutcome(false, "");
             ::raise(SIGKILL);
             // Not reached, but it gives the lambda the int result that `end` needs.
             return 0;
         },
         false, killed},
        {"killed", [](const RunChannels&) { return ::raise(SIGKILL); }, false, killed},
    };
    TempDir dir;
    std::vector<PlannedRun> runs;
    // -1 marks a run whose callback was never called, which neither 0 nor 1 could show. The
    // callbacks keep a reference to this vector, so it must outlive runAll(), while each has its
    // own copy of `i`.
    std::vector<int> endedWith(cases.size(), -1);
    for (size_t i = 0; i < cases.size(); ++i) {
        runs.push_back({dir.file("t" + std::to_string(i)), dir.file("t" + std::to_string(i) + ".log"),
                        childThat("", "", cases[i].end), [&endedWith, i](bool ok) { endedWith[i] = ok ? 1 : 0; }});
    }
    std::string err;
    // Starts at a value other than the expected 0, so the check below proves that runChildren()
    // set it.
    int stopSignal = -1;
    // With two jobs for six runs, children may end in another order than they were given; the
    // checks by index below hold only if results are stored by run and not by time of ending.
    const std::vector<BatchRunResult> results = runAll(dir, runs, 2, err, &stopSignal);
    ASSERT_EQ(results.size(), cases.size());
    EXPECT_EQ(stopSignal, 0);
    EXPECT_EQ(err, "");
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(results[i].templatePath, runs[i].templatePath);  // in the order given
        EXPECT_EQ(results[i].succeeded, cases[i].succeeded);
        EXPECT_EQ(results[i].failure, cases[i].failure);
        EXPECT_EQ(endedWith[i], cases[i].succeeded ? 1 : 0);
        EXPECT_TRUE(fileExists(runs[i].logPath));  // an empty log, put in place whatever the end
    }
}

TEST(ChildRunner, OutputGoesIntoTheLogAndErrorsAreForwardedLineByLine)
{
    TempDir dir;
    const auto ok = [](const RunChannels& c) { return reportAndExit(c, false, "", 0); };
    // Two runs at once, each writing its lines in pieces: every forwarded line is whole and
    // carries its own run's template; a last line without its end gets one.
    const auto piecewise = [ok](const std::string& tag) {
        // The outer lambda fixes the tag and returns the child's function, so both runs share one
        // body but write texts that can be told apart.
        return [ok, tag](const std::string&, const RunChannels& channels) {
            for (int k = 0; k < 200; ++k) {
                const std::string piece1 = tag + " line " + std::to_string(k);
                const std::string piece2 = " ends\n";
                (void)!::write(STDERR_FILENO, piece1.data(), piece1.size());
                (void)!::write(STDERR_FILENO, piece2.data(), piece2.size());
                (void)!::write(STDOUT_FILENO, piece1.data(), piece1.size());
            }
            const std::string last = tag + " unended";
            (void)!::write(STDERR_FILENO, last.data(), last.size());
            return ok(channels);
        };
    };
    const std::vector<PlannedRun> runs = {
        {dir.file("a.txt"), dir.file("a.log"), piecewise("A"), {}},
        {dir.file("b.txt"), dir.file("b.log"), piecewise("B"), {}},
    };
    std::string err;
    const std::vector<BatchRunResult> results = runAll(dir, runs, 2, err);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].succeeded);
    EXPECT_TRUE(results[1].succeeded);
    // Stops the test here if nothing was forwarded, because back() on an empty string is
    // undefined.
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n');
    for (const std::string tag : {"A", "B"}) {
        const std::string prefix = dir.file(tag == "A" ? "a.txt" : "b.txt") + ": ";
        std::vector<std::string> expected, forwarded;
        std::string log;
        for (int k = 0; k < 200; ++k) {
            expected.push_back(prefix + tag + " line " + std::to_string(k) + " ends");
            log += tag + " line " + std::to_string(k);
        }
        expected.push_back(prefix + tag + " unended");
        // The lines of the two runs may be mixed in any order, so each run's lines are picked out
        // by their prefix; among themselves they must keep the order in which they were written.
        for (const std::string& line : splitLines(err)) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                forwarded.push_back(line);
            }
        }
        EXPECT_EQ(forwarded, expected);
        EXPECT_EQ(readFile(dir.file(tag == "A" ? "a.log" : "b.log")), log);
    }
    // Two runs with 200 full lines and one unended line each: 2 * 201 = 402. A line that carried
    // neither prefix would be missed by the loop above but is counted here.
    EXPECT_EQ(splitLines(err).size(), 402u);  // no line but these
}

TEST(ChildRunner, RunsThatCannotStartFailWithTheirReason)
{
    TempDir dir;
    const std::string marker = dir.file("started");
    // Leaves a file behind if it ever runs, which is how the test can tell from the parent that no
    // child was started.
    const ChildRun marks = [marker](const std::string&, const RunChannels& channels) {
        testsupport::writeFile(marker, "");
        return reportAndExit(channels, false, "", 0);
    };
    std::vector<int> endedWith;
    const std::vector<PlannedRun> runs = {
        {dir.file("t.txt"), dir.file("missing/t.log"), marks, [&endedWith](bool ok) { endedWith.push_back(ok); }},
    };
    std::string err;
    const std::vector<BatchRunResult> results = runAll(dir, runs, 1, err);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].succeeded);
    EXPECT_EQ(results[0].failure,
              "ERROR: unable to write the log \"" + dir.file("missing/t.log") + "\": " + std::strerror(ENOENT));
    EXPECT_FALSE(fileExists(marker));  // no child was started
    // The callback is called exactly once, with false, even for a run that never had a child.
    EXPECT_EQ(endedWith, std::vector<int>{0});
    // The missing folder of a log is not created on the way to the failure.
    EXPECT_FALSE(fileExists(dir.file("missing")));
}

TEST(ChildRunner, OwnFolderRunsInTheTemplatesFolderOrFails)
{
    TempDir dir;
    const std::string seenPath = dir.file("seen");
    // Writes down the name it was given and the folder it runs in, as the parent cannot see
    // either.
    const ChildRun tellsWhere = [seenPath](const std::string& name, const RunChannels& channels) {
        char cwd[4096] = {};
        const std::string where = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?";
        testsupport::writeFile(seenPath, name + " in " + where);
        return reportAndExit(channels, false, "", 0);
    };
    // The second template's folder does not exist, but its log lies in one that does, so the
    // change of folder is what fails and not the log.
    const std::vector<PlannedRun> runs = {
        {dir.file("t.txt"), dir.file("t.log"), tellsWhere, {}},
        {dir.file("gone/u.txt"), dir.file("u.log"), tellsWhere, {}},
    };
    std::string err;
    const std::vector<BatchRunResult> results = runAll(dir, runs, 1, err, nullptr, true);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].succeeded);
    char real[4096] = {};
    ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
    // getcwd() gives a path without symbolic links, so the temporary folder is resolved before
    // comparing. The name handed over is "t.txt" without its folder, and the second run, which
    // shares this file, has not overwritten it.
    EXPECT_EQ(readFile(seenPath), "t.txt in " + std::string(real));
    EXPECT_FALSE(results[1].succeeded);
    EXPECT_EQ(results[1].failure,
              "ERROR: unable to change to the folder \"" + dir.file("gone") + "\": " + std::strerror(ENOENT));
}

TEST(ChildRunner, AStopEndsTheRunningRunsAndStartsNoMore)
{
    TempDir dir;
    // The child stops the batch itself, then waits to be ended: nothing depends on timing.
    const ChildRun stopsTheBatch = [](const std::string&, const RunChannels&) {
        ::kill(::getppid(), SIGTERM);
        // pause() returns after a handled signal, so the loop makes sure that only a signal that
        // ends the process gets the child out of here.
        for (;;) {
            ::pause();
        }
        return 0;
    };
    // Would report success if it were started, so a failed result for it cannot come from the run
    // itself.
    const ChildRun neverRun = [](const std::string&, const RunChannels& channels) {
        return reportAndExit(channels, false, "", 0);
    };
    std::vector<int> endedWith;
    const auto ended = [&endedWith](bool ok) { endedWith.push_back(ok); };
    const std::vector<PlannedRun> runs = {
        {dir.file("a.txt"), dir.file("a.log"), stopsTheBatch, ended},
        {dir.file("b.txt"), dir.file("b.log"), neverRun, ended},
    };
    std::string err;
    int stopSignal = 0;
    // One job only, so the second run is still waiting when the first one sends the signal.
    const std::vector<BatchRunResult> results = runAll(dir, runs, 1, err, &stopSignal);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(stopSignal, SIGTERM);
    EXPECT_FALSE(results[0].succeeded);
    EXPECT_EQ(results[0].failure, "interrupted: the batch was stopped by SIGTERM");
    EXPECT_FALSE(results[1].succeeded);
    EXPECT_EQ(results[1].failure, "not started: the batch was stopped by SIGTERM");
    EXPECT_FALSE(fileExists(dir.file("b.log")));
    // Both the interrupted run and the one never started get their callback, each once and with
    // false.
    EXPECT_EQ(endedWith, (std::vector<int>{0, 0}));
    EXPECT_EQ(err, "bldprep-batch: SIGTERM received: no more runs are started; the running ones are stopped\n");
    // The runner's own handler is gone again: the test process would be ended by a SIGTERM now.
    struct sigaction now;
    // A null new action makes sigaction() only read the current one.
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}
