// Tests of the progress line: drawn on a pseudo-terminal, silent on a pipe, and, end to end,
// standard output of every processing function the same whether standard error is a terminal.
#include "run/progress.h"

#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Its mbRasterCvg run writes /tmp/image_1.ppm and /tmp/image_2.ppm: hold the machine-wide lock on the fixed image
// paths.
::testing::Environment* const fixedImagesLock = ::testing::AddGlobalTestEnvironment(new testsupport::FixedImagesLock);

using testsupport::RunResult;
using testsupport::TempDir;

using testsupport::drain;
using testsupport::Pty;
using testsupport::runWithTerminalStderr;

// Counting "\r" gives the number of drawings, and counting "\n" the number of finished lines.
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
    // Each "\r" begins a drawing that reaches to the next one or to the end; what stands before
    // the first is dropped. "\ra\rbb\n" gives "a" and "bb".
    while ((pos = body.find('\r', pos)) != std::string::npos) {
        size_t next = body.find('\r', pos + 1);
        parts.push_back(body.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
        pos = pos + 1;
    }
    return parts;
}

// True when `text`, trailing blanks aside, has the shape of `pattern`: in the pattern "#"
// stands for one or more digits and a blank for one or more blanks; all else is literal.
bool like(std::string text, const std::string& pattern)
{
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    size_t t = 0;
    for (char c : pattern) {
        // If the position has not moved after a pattern character, nothing matched; this one check
        // covers a wrong literal as well as a missing digit or blank.
        const size_t from = t;
        // Takes all the digits there are and never gives one back, so a pattern must not put a
        // literal digit right after "#": "#0" would not match "10".
        if (c == '#') {
            while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
        } else if (c == ' ') {
            while (t < text.size() && text[t] == ' ') ++t;
        } else if (t < text.size() && text[t] == c) {
            ++t;
        }
        if (t == from) {
            return false;
        }
    }
    // Text left over after the pattern is a mismatch too.
    return t == text.size();
}

TEST(ProgressLine, DrawsPercentageRateAndTimeLeftOnATerminal)
{
    Pty pty;
    {
        // The braces hold the terminal's descriptor and the least number of seconds between two
        // drawings; 0 leaves the drawing unthrottled.
        ProgressLine line("scan", "rows", 10, {pty.slave, 0.0});
        for (int i = 0; i < 10; ++i) {
            // Some time has to pass between steps, or there would be no measurable rate to show.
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
    // Before the first step there is nothing to compute a rate from, so rate and time left are
    // dashes.
    EXPECT_EQ("scan:   0.0% (0/10 rows), -- rows/s, --:--:-- left", parts.front());
    EXPECT_TRUE(like(parts.back(), "scan: 100.0% (10/10 rows), # rows/s, 0:00:00 left")) << parts.back();
    // Some state in between shows a partial count with a time left.
    bool middle = false;
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
        // "#" also matches the 10 of a full count, hence the extra search for "(10/10"; the first
        // and last drawings are left out by the loop.
        middle = middle || (like(parts[i], "scan: #.#% (#/10 rows), # rows/s, #:#:# left") &&
                            parts[i].find("(10/10") == std::string::npos);
    }
    EXPECT_TRUE(middle) << out;
}

TEST(ProgressLine, WritesNothingToAPipe)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // Should a write end still be open somewhere, the read below then returns -1 at once instead
    // of waiting for ever.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    {
        ProgressLine line("scan", "features", 1000, {fds[1], 0.0});
        for (int i = 0; i < 1000; ++i) {
            line.step();
        }
        // Counting goes on although nothing is drawn.
        EXPECT_EQ(1000, line.count());
    }
    // Only with the write end closed does an empty pipe read as end of file, that is 0.
    close(fds[1]);
    char buf[16];
    EXPECT_EQ(0, read(fds[0], buf, sizeof buf));  // end of file: not one byte was written
    close(fds[0]);
}

TEST(ProgressLine, RedrawsAtMostAsOftenAsItsInterval)
{
    Pty pty;
    const double interval = 0.1;
    // Taken before the line is made, and read again after it has ended, so the measured time
    // covers each drawing and the bound below is not too tight.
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
    const size_t draws = countOf(out, '\r');
    // The first state, one per interval, the final state.
    EXPECT_LE(draws, static_cast<size_t>(seconds / interval) + 2) << out;
    // The first state, at least one redraw in the 450 ms, and the final state. For a run of just
    // 0.45 s the upper bound above is 4 + 2 = 6.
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
    // A total of -1 drops percentage and time left. Zero of zero counts as complete, without a
    // rate, and a count past its total stays at 100% while showing the true 4/2.
    const Row rows[] = {
        {"unknown total", -1, 5, "scan: 5 features, # features/s"},
        {"empty pass", 0, 0, "scan: 100.0% (0/0 features), -- features/s, 0:00:00 left"},
        {"count beyond total", 2, 4, "scan: 100.0% (4/2 features), # features/s, 0:00:00 left"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Pty pty;
        {
            // finish() is not called here, so the final state and the newline have to come from
            // the destructor at the end of this block.
            ProgressLine line("scan", "features", row.total, {pty.slave, 0.0});
            for (int i = 0; i < row.steps; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                line.step();
            }
        }
        const std::string out = drain(pty.master);
        const auto parts = drawings(out);
        ASSERT_FALSE(parts.empty());
        EXPECT_TRUE(like(parts.back(), row.finalPattern)) << parts.back();
        EXPECT_EQ(1u, countOf(out, '\n'));
    }
}

TEST(ProgressLine, LeftByAnExceptionStillEndsTheLineOnce)
{
    Pty pty;
    try {
        ProgressLine line("scan", "rows", 10, {pty.slave, 0.0});
        line.step();
        line.finish();
        // A second finish(), and then the destructor as the exception leaves the block, must not
        // add further newlines.
        line.finish();
        throw std::runtime_error("ERROR");
    } catch (const std::runtime_error&) {
    }
    const std::string out = drain(pty.master);
    EXPECT_EQ(1u, countOf(out, '\n')) << out;
    EXPECT_EQ('\n', out.back());
    // The line ends at the count really reached and is not completed to 10/10.
    EXPECT_NE(std::string::npos, drawings(out).back().find("(1/10 rows)"));
}

TEST(ProgressLine, EndedByExitStillEndsTheLine)
{
    Pty pty;
    // Output still buffered at the fork would exist in both processes, and the child's exit would
    // write it a second time.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The shapefile output ends a run this way, in mid-pass.
        ProgressLine line("scan", "features", 10, {pty.slave, 0.0});
        line.step();
        // std::exit does not destroy local objects, so the newline cannot come from the line's
        // destructor and has to be written by something that runs at exit.
        std::exit(1);
    }
    int status = 0;
    // Waiting first makes sure that the child has written all it will write before the terminal is
    // drained.
    waitpid(pid, &status, 0);
    const std::string out = drain(pty.master);
    EXPECT_EQ(1u, countOf(out, '\n')) << out;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ('\n', out.back());
}

TEST(ProgressLine, StaysWithinTheTerminalWidth)
{
    Pty pty(30);
    {
        ProgressLine line("a rather long title", "features", 123456789, {pty.slave, 0.0});
        line.step();
    }
    for (const auto& p : drawings(drain(pty.master))) {
        // One column less than the 30 of the terminal. "\r" goes back only to the start of the
        // current row, so a line that wrapped would leave its upper part on the screen at each
        // redraw.
        EXPECT_LE(p.size(), 29u) << p;
    }
}

// ---- end to end ----

// One processing function with its fixtures, written into a run directory, and the passes
// it is expected to show: each title with the number of items it counts.
struct EndToEnd {
    const char* name;
    std::vector<std::pair<std::string, std::string>> params;
    // Writes the input files into the directory it is given, under the names that `params` uses as
    // relative paths.
    void (*fixtures)(const std::string& dir);
    std::vector<std::pair<std::string, std::string>> passes;  // title, "done/total unit"
};

void rasterOneBand(const std::string& dir)
{
    testsupport::RasterFixture fixture;
    fixture.width = 6;
    fixture.height = 40;
    fixture.bands = {std::vector<double>(240, 12.5)};
    // Pixel 7 is row 1, column 1, the only one that differs. The raster has 40 rows, the total its
    // pass must show.
    fixture.bands[0][7] = -500.0;
    fixture.nodata = {-9999.0};
    testsupport::writeGeoTiff(dir + "/in.tif", fixture);
}

void rasterTwoBands(const std::string& dir)
{
    testsupport::RasterFixture fixture;
    fixture.width = 5;
    fixture.height = 30;
    // The first band has data throughout; the second equals its nodata value except in the last
    // column of the first row.
    fixture.bands = {std::vector<double>(150, 3.0), std::vector<double>(150, -1.0)};
    fixture.bands[1][4] = 8.0;
    fixture.nodata = {-1.0, -1.0};
    testsupport::writeGeoTiff(dir + "/in.tif", fixture);
}

// The ring ends with its first corner, as WKT requires. The stream prints six significant digits:
// 500020 comes out whole, but from a million on, or with a fraction at this size, corners would be
// rounded.
std::string square(double x, double y)
{
    std::ostringstream wkt;
    wkt << "POLYGON ((" << x << " " << y << ", " << x + 8 << " " << y << ", " << x + 8 << " " << y + 8 << ", " << x
        << " " << y + 8 << ", " << x << " " << y << "))";
    return wkt.str();
}

// The squares are 8 wide and begin 20 apart, so those of one layer never touch; their heights are
// 10, 11, 12 and so on.
void footprints(const std::string& path, int count, double x0)
{
    testsupport::VectorFixture fixture;
    for (int i = 0; i < count; ++i) {
        fixture.features.push_back({square(x0 + 20.0 * i, 100.0), 10.0 + i});
    }
    testsupport::writeVector(path, fixture);
}

void oneLayer(const std::string& dir)
{
    footprints(dir + "/in.shp", 7, 500000.0);
}

void twoLayers(const std::string& dir)
{
    footprints(dir + "/b3d.shp", 3, 500000.0);
    // Shifted by 4, half a square: the first three lie half over those of the 3D layer, and the
    // last two stand alone. The differing numbers, 3 and 5, tell the two passes apart.
    footprints(dir + "/b2d.shp", 5, 500004.0);
}

const EndToEnd& endToEndRun(const std::string& name)
{
    using testsupport::quoted;
    // Static, so that the reference handed out stays valid after the call.
    static const EndToEnd rows[] = {
        {"fixRaster",
         {{"FUNCTION", quoted("fixRaster")},
          {"SRC_FILE_RASTER", quoted("in.tif")},
          {"OUTPUT_FILE", quoted("out.tif")},
          {"TMP_IMAGE_FILE", quoted("cvg.ppm")},
          {"IMAGE_FILE", quoted("cvg.png")},
          {"IMAGE_LON_LAT_RES", "0.002"},
          {"SEED", "5"}},
         rasterOneBand,
         {{"fixRaster", "40/40 rows"}}},
        {"mbRasterCvg",
         {{"FUNCTION", quoted("mbRasterCvg")},
          {"SRC_FILE_RASTER", quoted("in.tif")},
          {"IMAGE_FILE", quoted("band1.png")},
          {"IMAGE_FILE_2", quoted("band2.png")},
          {"IMAGE_LON_LAT_RES", "0.002"},
          {"SEED", "5"}},
         rasterTwoBands,
         {{"mbRasterCvg", "30/30 rows"}}},
        {"combine3D2D",
         {{"FUNCTION", quoted("combine3D2D")},
          {"SRC_FILE_3D", quoted("b3d.shp")},
          {"HEIGHT_FIELD_NAME_3D", quoted("HEIGHT")},
          {"SRC_FILE_2D", quoted("b2d.shp")},
          {"HEIGHT_FIELD_NAME_2D", quoted("HEIGHT")},
          {"OUTPUT_FILE", quoted("out.shp")},
          {"OUTPUT_LAYER", quoted("out")},
          {"OUTPUT_HEIGHT_FIELD_NAME", quoted("HEIGHT")},
          {"SEED", "5"}},
         twoLayers,
         {{"combine3D2D 3D", "3/3 features"}, {"combine3D2D 2D", "5/5 features"}}},
        {"fixVector",
         {{"FUNCTION", quoted("fixVector")},
          {"SRC_FILE_VECTOR", quoted("in.shp")},
          {"SRC_HEIGHT_FIELD_NAME", quoted("HEIGHT")},
          {"OUTPUT_FILE", quoted("out.shp")},
          {"OUTPUT_LAYER", quoted("out")},
          {"OUTPUT_HEIGHT_FIELD_NAME", quoted("HEIGHT")},
          {"TMP_IMAGE_FILE", quoted("cvg.ppm")},
          {"IMAGE_FILE", quoted("cvg.png")},
          {"IMAGE_LON_LAT_RES", "10"},
          {"SEED", "5"}},
         oneLayer,
         {{"fixVector", "7/7 features"}}},
        {"vectorCvg",
         {{"FUNCTION", quoted("vectorCvg")},
          {"SRC_FILE_VECTOR", quoted("in.shp")},
          {"TMP_IMAGE_FILE", quoted("cvg.ppm")},
          {"IMAGE_FILE", quoted("cvg.png")},
          {"IMAGE_LON_LAT_RES", "10"},
          {"SEED", "5"}},
         oneLayer,
         {{"vectorCvg", "7/7 features"}}},
    };
    for (const auto& row : rows) {
        if (name == row.name) {
            return row;
        }
    }
    // A misspelt name ends the test with this message instead of running some other row.
    throw std::logic_error("no end-to-end run named " + name);
}

// Standard output is the same whether standard error is a terminal or not; on a terminal
// every pass shows its line, finished at the full count; elsewhere nothing at all.
void checkEndToEnd(const EndToEnd& row)
{
    {
        // Two runs in directories of their own, with relative paths, so that both print the same.
        TempDir plainDir;
        TempDir ttyDir;
        for (const TempDir* dir : {&plainDir, &ttyDir}) {
            // Both directories get the same inputs and the same template, SEED included, so the
            // terminal is the only difference between the runs.
            row.fixtures(dir->path());
            testsupport::writeTemplate(dir->file("t.templ"), row.params);
        }
        const auto plain = testsupport::runBldprep({"-templ", "t.templ"}, plainDir.path());
        const auto tty = runWithTerminalStderr(testsupport::bldprepExe(), {"-templ", "t.templ"}, ttyDir.path());

        // 1 is the status expected of these runs, so it says nothing of trouble; the search for
        // "ERROR" below does that.
        EXPECT_EQ(1, plain.status);
        EXPECT_EQ(1, tty.status);
        EXPECT_EQ("", plain.err);  // not a terminal: not one byte of progress
        testsupport::expectSameLines(testsupport::maskedLines(plain.out), testsupport::maskedLines(tty.out));
        EXPECT_EQ(std::string::npos, plain.out.find("ERROR")) << plain.out;
        // Progress belongs on standard error only; a carriage return here would mean that a
        // drawing had got into standard output.
        EXPECT_EQ(std::string::npos, plain.out.find('\r'));

        // On the terminal: one finished line per pass, in order, each ending at its full count.
        EXPECT_EQ(row.passes.size(), countOf(tty.err, '\n')) << tty.err;
        size_t from = 0;
        for (const auto& pass : row.passes) {
            // The search begins where the previous pass ended, so passes shown in the wrong order
            // are not found.
            const size_t start = tty.err.find("\r" + pass.first + ": ", from);
            ASSERT_NE(std::string::npos, start) << pass.first << " in " << tty.err;
            const size_t end = tty.err.find('\n', start);
            ASSERT_NE(std::string::npos, end);
            // The piece runs from the "\r" before the title through the newline, the form that
            // drawings() takes apart.
            const auto parts = drawings(tty.err.substr(start, end + 1 - start));
            EXPECT_NE(std::string::npos, parts.back().find("100.0% (" + pass.second + ")")) << parts.back();
            from = end;
        }
    }
}

TEST(ProgressEndToEnd, FixRaster)
{
    checkEndToEnd(endToEndRun("fixRaster"));
}
// Two bands are read, yet the total is 30 rows and not 60: a row counts once for both.
TEST(ProgressEndToEnd, MbRasterCvg)
{
    checkEndToEnd(endToEndRun("mbRasterCvg"));
}
// The only row with two passes, so the only one to test their order and that each has a line of
// its own.
TEST(ProgressEndToEnd, Combine3D2D)
{
    checkEndToEnd(endToEndRun("combine3D2D"));
}
TEST(ProgressEndToEnd, FixVector)
{
    checkEndToEnd(endToEndRun("fixVector"));
}
// Its template names no vector output, only an image, and the pass over the 7 squares must show
// its line all the same.
TEST(ProgressEndToEnd, VectorCvg)
{
    checkEndToEnd(endToEndRun("vectorCvg"));
}

}  // namespace
