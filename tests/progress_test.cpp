// Tests of the progress line: drawn on a pseudo-terminal, silent on a pipe, and, end to end,
// standard output of every processing function the same whether standard error is a terminal.
#include "progress.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::RunResult;
using testsupport::TempDir;

// A pseudo-terminal whose slave side passes bytes unchanged (no "\n" to "\r\n").
struct Pty {
    // Both descriptors start at -1 so that the destructor can tell an open one from one that was
    // not opened.
    int master = -1;
    int slave = -1;
    explicit Pty(unsigned short columns = 0)
    {
        winsize ws{};
        ws.ws_col = columns;
        // Columns and rows are both 0 for the default argument, which stands for a terminal that
        // reports no size. A given width comes with 24 rows.
        ws.ws_row = columns == 0 ? 0 : 24;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
            throw std::runtime_error("openpty failed");
        }
        termios tio{};
        tcgetattr(slave, &tio);
        // Raw mode switches output processing off. Without it the terminal would turn "\n" into
        // "\r\n", and the extra "\r" would be counted as one more drawing.
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    ~Pty()
    {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
};

// Everything readable on `fd` now, waiting at most `waitMs` for each further piece.
std::string drain(int fd, int waitMs = 50)
{
    std::string text;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The slave stays open while a test drains the master, so no end of file marks the end of
        // the text; a wait of `waitMs` without input does. An error of poll ends the loop in the
        // same way.
        if (poll(&p, 1, waitMs) <= 0 || (p.revents & POLLIN) == 0) {
            return text;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            return text;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

size_t countOf(const std::string& text, char c)
{
    size_t n = 0;
    for (char x : text) {
        n += x == c ? 1 : 0;
    }
    return n;
}

// The drawn states of one line: the texts between the "\r"s, the final "\n" cut off.
std::vector<std::string> drawings(const std::string& text)
{
    std::vector<std::string> parts;
    std::string body = text;
    if (!body.empty() && body.back() == '\n') {
        body.pop_back();
    }
    size_t pos = 0;
    // Text before the first "\r" is dropped. For example "\rab\rcd\n" loses its newline above and
    // gives "ab" and "cd".
    while ((pos = body.find('\r', pos)) != std::string::npos) {
        size_t next = body.find('\r', pos + 1);
        parts.push_back(body.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
        // The search goes on right behind this "\r", not behind the next one, so two "\r" in a row
        // still give an empty drawing.
        pos = pos + 1;
    }
    return parts;
}

TEST(ProgressLine, DrawsPercentageRateAndTimeLeftOnATerminal)
{
    Pty pty;
    {
        // An interval of 0 lets the short loop show states between the first and the last, which
        // the test looks for below.
        ProgressLine line("scan", "rows", 10, {pty.slave, 0.0});
        for (int i = 0; i < 10; ++i) {
            // The pause lets measurable time pass between steps, so that a rate and a time left
            // can be worked out.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            line.step();
        }
        line.finish();
    }
    const std::string out = drain(pty.master);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ('\r', out.front());
    EXPECT_EQ(1u, countOf(out, '\n')) << out;
    EXPECT_EQ('\n', out.back());
    const auto parts = drawings(out);
    ASSERT_GE(parts.size(), 2u);
    // Before the first step there is nothing to derive a rate from, so dashes stand for the rate
    // and the time left.
    EXPECT_EQ("scan:   0.0% (0/10 rows), -- rows/s, --:--:-- left", parts.front());
    EXPECT_TRUE(
        std::regex_match(parts.back(), std::regex(R"(scan: 100\.0% \(10/10 rows\), \d+ rows/s, 0:00:00 left *)")))
        << parts.back();
    // Some state in between shows a partial count with a time left.
    bool middle = false;
    // The pattern takes counts from 1 to 9, so neither the first state (0/10) nor the final one
    // (10/10) can satisfy it.
    for (const auto& p : parts) {
        middle = middle || std::regex_match(
                               p, std::regex(R"(scan: +\d+\.\d% \([1-9]/10 rows\), \d+ rows/s, \d+:\d\d:\d\d left *)"));
    }
    EXPECT_TRUE(middle) << out;
}

TEST(ProgressLine, WritesNothingToAPipe)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // With a blocking read end, a write end left open by mistake would hang the test;
    // non-blocking, the read returns -1 and the check fails.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    {
        ProgressLine line("scan", "features", 1000, {fds[1], 0.0});
        for (int i = 0; i < 1000; ++i) {
            line.step();
        }
        // Steps are counted even where nothing is drawn.
        EXPECT_EQ(1000, line.count());
    }
    // The write end must be closed before the read, because a pipe reports end of file once its
    // last writer has gone.
    close(fds[1]);
    char buf[16];
    EXPECT_EQ(0, read(fds[0], buf, sizeof buf));  // end of file: not one byte was written
    close(fds[0]);
}

TEST(ProgressLine, RedrawsAtMostAsOftenAsItsInterval)
{
    Pty pty;
    const double interval = 0.1;
    // Taken before the line is made and read again after its destructor, so the measured time
    // covers the line's whole life and the limit on the draws is not set too low.
    const auto begin = std::chrono::steady_clock::now();
    {
        ProgressLine line("scan", "rows", 100000, {pty.slave, interval});
        while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(450)) {
            for (int i = 0; i < 100; ++i) {
                line.step();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const std::string out = drain(pty.master);
    // Each drawing begins with one "\r", so their number is the number of draws. After 0.45 s at
    // an interval of 0.1 s at most 4 + 2 = 6 are allowed.
    const size_t draws = countOf(out, '\r');
    // The first state, one per interval, the final state.
    EXPECT_LE(draws, static_cast<size_t>(seconds / interval) + 2) << out;
    EXPECT_GE(draws, 3u) << out;
}

TEST(ProgressLine, EdgeTotals)
{
    struct Row {
        const char* name;
        long long total;
        int steps;
        const char* finalPattern;
    };
    // A total of -1 means unknown and leaves out percentage and time left. With 4 steps of 2 the
    // count goes on, but the percentage stays at 100.0.
    const Row rows[] = {
        {"unknown total", -1, 5, R"(scan: 5 features, \d+ features/s *)"},
        {"empty pass", 0, 0, R"(scan: 100\.0% \(0/0 features\), -- features/s, 0:00:00 left *)"},
        {"count beyond total", 2, 4, R"(scan: 100\.0% \(4/2 features\), \d+ features/s, 0:00:00 left *)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Pty pty;
        {
            // No finish() is called here: leaving the scope must draw the final state and end the
            // line before the terminal is drained.
            ProgressLine line("scan", "features", row.total, {pty.slave, 0.0});
            for (int i = 0; i < row.steps; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                line.step();
            }
        }
        const std::string out = drain(pty.master);
        const auto parts = drawings(out);
        ASSERT_FALSE(parts.empty());
        EXPECT_TRUE(std::regex_match(parts.back(), std::regex(row.finalPattern))) << parts.back();
        EXPECT_EQ(1u, countOf(out, '\n'));
    }
}

TEST(ProgressLine, LeftByAnExceptionStillEndsTheLineOnce)
{
    Pty pty;
    // Two calls of finish() and then the destructor, run while the exception unwinds, must give a
    // single newline together.
    try {
        ProgressLine line("scan", "rows", 10, {pty.slave, 0.0});
        line.step();
        line.finish();
        line.finish();
        throw std::runtime_error("ERROR");
    } catch (const std::runtime_error&) {
    }
    const std::string out = drain(pty.master);
    EXPECT_EQ(1u, countOf(out, '\n')) << out;
    EXPECT_EQ('\n', out.back());
    EXPECT_NE(std::string::npos, drawings(out).back().find("(1/10 rows)"));
}

TEST(ProgressLine, StaysWithinTheTerminalWidth)
{
    Pty pty(30);
    {
        // Title, unit and nine-digit total together are far longer than 30 columns, so the text
        // has to be cut.
        ProgressLine line("a rather long title", "features", 123456789, {pty.slave, 0.0});
        line.step();
    }
    for (const auto& p : drawings(drain(pty.master))) {
        // One less than the 30 columns: the last column stays free.
        EXPECT_LE(p.size(), 29u) << p;
    }
}

}  // namespace
