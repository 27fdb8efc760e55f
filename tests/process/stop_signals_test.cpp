// Tests of the stop signals: each one caught and told through the descriptor, the first one
// kept, the previous handlers back afterwards, the default actions in a child, and the names.
#include "process/stop_signals.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

bool readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

TEST(StopSignals, EachIsCaughtAndWakesThePoll)
{
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(stopSignalName(sig));
        const StopSignals stops;
        ASSERT_GE(stops.fd(), 0);
        EXPECT_EQ(stops.received(), 0);
        EXPECT_FALSE(readable(stops.fd()));
        ASSERT_EQ(::raise(sig), 0);  // caught: the test goes on
        EXPECT_EQ(stops.received(), sig);
        EXPECT_TRUE(readable(stops.fd()));
    }
}

TEST(StopSignals, TheFirstSignalIsTheOneKept)
{
    const StopSignals stops;
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(stops.received(), SIGHUP);
}

TEST(StopSignals, ThePreviousHandlersComeBack)
{
    struct sigaction before;
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
    {
        const StopSignals stops;
        struct sigaction during;
        ASSERT_EQ(::sigaction(SIGTERM, nullptr, &during), 0);
        EXPECT_NE(during.sa_handler, before.sa_handler);
    }
    struct sigaction after;
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(StopSignals, AChildGetsTheDefaultActionsBack)
{
    const StopSignals stops;
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);  // blocked when the child starts, as a batch may have it
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &blocked, nullptr), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StopSignals::resetInChild();
        ::raise(SIGTERM);  // ends the child as the default action does
        _exit(0);
    }
    ASSERT_EQ(::sigprocmask(SIG_UNBLOCK, &blocked, nullptr), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(stops.received(), 0);  // the child's signal is not the batch's
}

TEST(StopSignals, Names)
{
    struct Row {
        int sig;
        std::string name;
    };
    const std::vector<Row> rows = {
        {SIGTERM, "SIGTERM"},
        {SIGINT, "SIGINT"},
        {SIGHUP, "SIGHUP"},
        {SIGKILL, "SIGKILL"},
        {SIGRTMIN + 1, "signal " + std::to_string(SIGRTMIN + 1)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(stopSignalName(row.sig), row.name);
    }
}
