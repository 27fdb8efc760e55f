// Progress line of the long passes over raster rows and vector features: drawn on standard
// error only when it is a terminal, so that standard output, scripts and logs stay untouched;
// reported as records on the progress channel when a batch runner asked for them.
#ifndef BLDPREP_PROGRESS_H
#define BLDPREP_PROGRESS_H

#include <string>

class ProgressLine {
public:
    // What the line is drawn to, and how often at most.
    struct Target {
        int fd;                 // the descriptor written to; the line is drawn only when it is a terminal
        double minIntervalSec;  // shortest time between two redraws
    };

    // True when a pass is followed at all: drawn (standard error is a terminal) or reported on
    // the progress channel. Lets a caller skip work that only progress needs (counting features).
    static bool followed();

    // A pass over `total` items (rows, features) named `title`, counted in `unit`; a total
    // below 0 means unknown (no percentage, no time left). Draws on standard error.
    ProgressLine(std::string title, std::string unit, long long total);
    ProgressLine(std::string title, std::string unit, long long total, Target target);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // One item done. Cheap enough for every row or feature: the clock is read only every
    // so many calls, tuned to the pace of the pass.
    void step()
    {
        ++done;
        if ((active || reporting) && --countdown <= 0) {
            check();
        }
    }

    // Draws the final state and ends the line with a newline (once; the destructor calls it
    // too, so a pass left by an exception still leaves a finished line, and so does exit()).
    void finish();

    long long count() const { return done; }

private:
    void check();
    void draw(double now);
    std::string text(double now) const;

    std::string title;
    std::string unit;
    long long total;
    int fd;
    double minInterval;
    bool active;
    bool reporting;
    bool finished = false;
    ProgressLine* previousLive = nullptr;
    long long done = 0;
    long long countdown = 1;
    long long checkEvery = 1;
    double start = 0.0;
    double lastCheck = 0.0;
    double lastDraw = 0.0;
    double lastReport = 0.0;
    size_t lastWidth = 0;
};

#endif
