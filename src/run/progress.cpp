// Progress line: percentage, rate and time left of one pass, redrawn in place with "\r" on a
// terminal at most a few times a second; nothing at all when the target is not a terminal.
#include "run/progress.h"

#include "run/progress_channel.h"
#include "support/descriptors.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// A quarter of a second keeps the line readable and the redraw cost invisible.
constexpr double kDefaultInterval = 0.25;
// Records for a program that shows progress: often enough for a smooth bar, few enough to cost nothing.
constexpr double kReportInterval = 0.2;
// Clock checks are spaced so that they come roughly this often, whatever one step costs.
constexpr double kCheckLow = 0.01;
constexpr double kCheckHigh = 0.05;
constexpr long long kMaxCheckEvery = 1LL << 20;

// A terminal that refuses the line is not worth failing a run for.
void writeAll(int fd, const std::string& text)
{
    (void)writeAllTo(fd, text);  // result deliberately not checked: the run goes on either way
}

// H:MM:SS, or "--:--:--" when the time cannot be told.
std::string clockText(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > 1e9) {
        return "--:--:--";
    }
    long long s = static_cast<long long>(std::llround(seconds));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    return buf;
}

// The line being drawn, so that a run ended by exit() in mid-pass still ends it.
ProgressLine* liveLine = nullptr;

void finishLiveLine()
{
    if (liveLine != nullptr) {
        liveLine->finish();
    }
}

}  // namespace

bool ProgressLine::followed()
{
    return isatty(STDERR_FILENO) == 1 || progressChannelOpen();
}

ProgressLine::ProgressLine(std::string title, std::string unit, long long total)
    : ProgressLine(std::move(title), std::move(unit), total, Target{STDERR_FILENO, kDefaultInterval})
{
}

ProgressLine::ProgressLine(std::string title, std::string unit, long long total, Target target)
    : title(std::move(title)),
      unit(std::move(unit)),
      total(total),
      fd(target.fd),
      minInterval(target.minIntervalSec),
      active(isatty(target.fd) == 1),
      reporting(progressChannelOpen())
{
    if (active || reporting) {
        start = monotonicSeconds();
        lastCheck = start;
    }
    if (reporting) {
        lastReport = start;
        reportProgress(this->title, 0, total);
    }
    if (active) {
        static const bool registered = std::atexit(finishLiveLine) == 0;
        (void)registered;
        previousLive = liveLine;
        liveLine = this;
        draw(start);
    }
}

ProgressLine::~ProgressLine()
{
    finish();
}

void ProgressLine::finish()
{
    if (finished || !(active || reporting)) {
        return;
    }
    finished = true;
    if (reporting) {
        reportProgress(title, done, total);
    }
    if (!active) {
        return;
    }
    if (liveLine == this) {
        liveLine = previousLive;
    }
    draw(monotonicSeconds());
    writeAll(fd, "\n");
}

void ProgressLine::check()
{
    const double now = monotonicSeconds();
    const double sinceCheck = now - lastCheck;
    lastCheck = now;
    if (sinceCheck < kCheckLow && checkEvery < kMaxCheckEvery) {
        checkEvery *= 2;
    } else if (sinceCheck > kCheckHigh && checkEvery > 1) {
        checkEvery /= 2;
    }
    countdown = checkEvery;
    if (active && now - lastDraw >= minInterval) {
        draw(now);
    }
    if (reporting && now - lastReport >= kReportInterval) {
        lastReport = now;
        reportProgress(title, done, total);
    }
}

void ProgressLine::draw(double now)
{
    lastDraw = now;
    std::string line = text(now);
    // A line longer than the terminal would wrap and "\r" would no longer redraw it in place.
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && line.size() >= ws.ws_col) {
        line.resize(ws.ws_col - 1u);
    }
    const size_t width = line.size();
    // Blanks over the tail of a longer previous line, then back to the end of this one.
    if (width < lastWidth) {
        line.append(lastWidth - width, ' ');
    }
    lastWidth = width;
    writeAll(fd, "\r" + line);
}

std::string ProgressLine::text(double now) const
{
    const double elapsed = now - start;
    const double rate = elapsed > 0.0 ? static_cast<double>(done) / elapsed : 0.0;
    char buf[256];
    std::string out = title + ": ";
    if (total >= 0) {
        // A count that outruns its announced total (a layer's count can be an estimate) shows 100%.
        const double fraction = total > done ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
        std::snprintf(buf, sizeof buf, "%5.1f%% (%lld/%lld %s)", fraction * 100.0, done, total, unit.c_str());
    } else {
        std::snprintf(buf, sizeof buf, "%lld %s", done, unit.c_str());
    }
    out += buf;
    if (rate > 0.0) {
        std::snprintf(buf, sizeof buf, ", %.0f %s/s", rate, unit.c_str());
        out += buf;
    } else {
        out += ", -- " + unit + "/s";
    }
    if (total >= 0) {
        const long long left = total > done ? total - done : 0;
        const double secondsLeft = left == 0 ? 0.0 : (rate > 0.0 ? static_cast<double>(left) / rate : NAN);
        out += ", " + clockText(secondsLeft) + " left";
    }
    return out;
}
