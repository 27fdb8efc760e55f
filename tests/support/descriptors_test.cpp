// Tests of the descriptor and clock helpers.
#include <gtest/gtest.h>

#include "support/descriptors.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

TEST(WriteAllTo, WholeTextOrFalse)
{
    // More than a pipe holds at once, so the text goes out in several writes; the reader
    // takes everything until the writing end is closed.
    std::string text(1 << 20, 'x');
    for (size_t i = 0; i < text.size(); i += 4093) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    int large[2];
    ASSERT_EQ(pipe(large), 0);
    std::string received;
    std::thread reader([&] {
        char buffer[8192];
        for (ssize_t n; (n = read(large[0], buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    EXPECT_TRUE(writeAllTo(large[1], text));
    close(large[1]);
    reader.join();
    close(large[0]);
    EXPECT_TRUE(received == text) << received.size() << " of " << text.size() << " bytes, or others";

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    void (*old)(int) = signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(writeAllTo(ends[1], "nobody reads this"));  // the reading end has gone
    signal(SIGPIPE, old);
    close(ends[1]);
    EXPECT_TRUE(writeAllTo(-1, ""));  // nothing to write, nothing to refuse
    EXPECT_FALSE(writeAllTo(-1, "x"));
}

TEST(MonotonicSeconds, MeasuresSecondsAndNeverGoesBack)
{
    const double first = monotonicSeconds();
    EXPECT_GE(monotonicSeconds(), first);
    EXPECT_GT(first, 0.0);
    // An interval in seconds: a pause of 50 ms is neither shorter nor taken for minutes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double interval = monotonicSeconds() - first;
    EXPECT_GE(interval, 0.05);
    EXPECT_LT(interval, 30.0);
}
