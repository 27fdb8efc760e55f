// Tests of the run_outcome unit: the record a run writes to its channel, read back as the
// batch runner reads it, for a success, a caught error, a noted failure and an exit().
#include "run/run_outcome.h"
#include "support/run_exit.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Runs `body` in a child process whose outcome channel is a pipe; returns what it wrote
// there and its exit status.
std::string outcomeOf(const std::function<void()>& body, int* exitStatus = nullptr)
{
    int ends[2];
    if (pipe(ends) != 0) {
        ADD_FAILURE() << "no pipe";
        return "";
    }
    // Buffered stdio output would be copied into the child by fork() and could be printed a second
    // time if the body ends through exit(), so it is flushed first.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(ends[0]);
        // Set in the child only, so the channel setting of the test process never changes.
        setRunOutcomeChannel(ends[1]);
        body();
        // Reached when the body returns. _exit() skips the exit handlers and static destructors
        // copied from the test process, and status 0 tells a returning body from one that ended
        // the process itself.
        _exit(0);
    }
    ::close(ends[1]);
    std::string text;
    char buffer[256];
    // read() returns 0 only once every write end is closed, which is why the parent closes its own
    // copy first. Reading before waitpid() also keeps a child with much to write from blocking on
    // a full pipe.
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is shown as -1, which no real status can
    // equal.
    if (exitStatus != nullptr) {
        *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return text;
}

}  // namespace

TEST(RunOutcome, RecordsOfEveryEnd)
{
    struct Row {
        const char* name;
        std::function<void()> body;
        bool succeeded;
        std::string firstLine;
    };
    // Each body runs in its own child, so a note or a report made by one row cannot reach the
    // next.
    const std::vector<Row> rows = {
        {"success", [] { reportRunOutcome(false, ""); }, true, ""},
        {"caught error, first line only",
         [] { reportRunOutcome(true, "ERROR: Invalid template file \"t\":3 premature end\nsecond line\n"); }, false,
         "ERROR: Invalid template file \"t\":3 premature end"},
        {"error without text", [] { reportRunOutcome(true, ""); }, false, "(an error without a message)"},
        {"noted failure, no error",
         [] {
             // The first note is the one that counts: the later one must not replace it, and the
             // run counts as failed although the report itself says there was no error.
             noteRunFailure("ERROR: no picture was written");
             noteRunFailure("a later note");
             reportRunOutcome(false, "");
         },
         false, "ERROR: no picture was written"},
        {"an error wins over a note",
         [] {
             noteRunFailure("ERROR: no picture was written");
             reportRunOutcome(true, "ERROR: unable to convert");
         },
         false, "ERROR: unable to convert"},
        {"only the first report counts",
         [] {
             reportRunOutcome(false, "");
             reportRunOutcome(true, "ERROR: too late");
         },
         true, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        RunOutcomeRecord record;
        ASSERT_TRUE(parseRunOutcome(outcomeOf(r.body), record));
        EXPECT_EQ(record.succeeded, r.succeeded);
        EXPECT_EQ(record.firstLine, r.firstLine);
    }
}

TEST(RunOutcome, ExitAfterFailureReportsThenEndsWithStatusOne)
{
    int status = -1;
    // If the call returned, the helper would end the child with status 0, so status 1 shows that
    // it ended the process itself. The newline at the end of the message is not part of the
    // recorded line.
    const std::string text = outcomeOf([] { exitRunAfterFailure("Creation of output file failed.\n"); }, &status);
    EXPECT_EQ(status, 1);
    RunOutcomeRecord record;
    ASSERT_TRUE(parseRunOutcome(text, record));
    EXPECT_FALSE(record.succeeded);
    EXPECT_EQ(record.firstLine, "Creation of output file failed.");
}

TEST(RunOutcome, LongestLockWaitTravelsWithTheRecord)
{
    RunOutcomeRecord record;
    // The largest wait stands in the middle, so keeping the last one (0.5), the first one (0.25)
    // or the sum (2.25) would fail.
    ASSERT_TRUE(parseRunOutcome(outcomeOf([] {
                                    noteLockWait(0.25);
                                    noteLockWait(1.5);
                                    noteLockWait(0.5);
                                    reportRunOutcome(false, "");
                                }),
                                record));
    EXPECT_DOUBLE_EQ(record.longestLockWait, 1.5);
}

TEST(RunOutcome, LongMessagesAreCutToOneWrite)
{
    RunOutcomeRecord record;
    ASSERT_TRUE(parseRunOutcome(outcomeOf([] { reportRunOutcome(true, std::string(100000, 'x')); }), record));
    EXPECT_FALSE(record.succeeded);
    // The bounds leave room for the exact cut: the message must keep most of what one write can
    // carry, yet stay well below the 100000 characters given.
    EXPECT_GT(record.firstLine.size(), 3000u);
    EXPECT_LT(record.firstLine.size(), 4000u);
}

TEST(RunOutcome, WithoutAChannelNothingIsWritten)
{
    // The channel is -1 unless set, as in bldprep itself: a run whose channel is taken away
    // writes nothing to the one it had, and ends as usual.
    int status = -1;
    EXPECT_EQ(outcomeOf(
                  [] {
                      setRunOutcomeChannel(-1);
                      reportRunOutcome(true, "ERROR: nobody listens");
                  },
                  &status),
              "");
    EXPECT_EQ(status, 0);
}

TEST(RunOutcome, IncompleteRecordsAreRefused)
{
    RunOutcomeRecord record;
    // In order: nothing at all, no second line, a second line without its newline, an unknown
    // first word, a wait that is not a number and an empty wait.
    for (const std::string& text : {std::string(""), std::string("OK"), std::string("OK\n12"),
                                    std::string("MAYBE\n0\n"), std::string("OK\nx\n"), std::string("OK\n\n")}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseRunOutcome(text, record));
    }
    // The message needs no newline at its end, unlike the two lines before it. The wait is written
    // as a whole number of microseconds, so 1500000 reads back as 1.5 seconds.
    ASSERT_TRUE(parseRunOutcome("FAILED\n1500000\nwhy", record));
    EXPECT_FALSE(record.succeeded);
    EXPECT_EQ(record.firstLine, "why");
    EXPECT_DOUBLE_EQ(record.longestLockWait, 1.5);
}

TEST(RunOutcome, FirstLine)
{
    EXPECT_EQ(firstLineOf("a\nb"), "a");
    EXPECT_EQ(firstLineOf("a"), "a");
    EXPECT_EQ(firstLineOf("\nb"), "");
}
