// Tests of the coverage_image unit: palette, PPM text, cell rows, refusal of planted links
// and the conversion through the external converter (a real one and a recording stand-in).
#include "picture/coverage_image.h"

#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using testsupport::captureStdout;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Puts `dir` first on the search path for the lifetime of the object.
class PathPrefix {
public:
    explicit PathPrefix(const std::string& dir)
    {
        // The value is copied before setenv runs, because changing the variable may invalidate the
        // pointer that getenv returned.
        const char* old = std::getenv("PATH");
        saved = old != nullptr ? old : "";
        // The old path stays behind the new folder, so other programs are still found. The
        // environment belongs to the whole process and is inherited by the programs it starts.
        setenv("PATH", (dir + ":" + saved).c_str(), 1);
    }
    ~PathPrefix() { setenv("PATH", saved.c_str(), 1); }

private:
    std::string saved;
};

// Writes an executable stand-in for the converter that records its arguments, one per line
// in brackets, into `record`, and writes "picture" at its last argument.
void writeRecordingConverter(const std::string& dir, const std::string& record)
{
    const std::string script = dir + "/convert";
    // The empty loop leaves the last argument in the shell variable, which is how the script finds
    // its output file. The record path is put between single quotes and so must not contain one
    // itself.
    writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + record +
                          "'\nfor a in \"$@\"; do :; done; printf picture > \"$a\"\n");
    // The search along PATH needs a file with the execute bit set.
    chmod(script.c_str(), 0755);
}

// Works in `dir` for the lifetime of the object.
class InFolder {
public:
    // The old folder is saved in the initializer list, before the body changes it. An object
    // declared after its TempDir is destroyed first, so the process has left the folder by the
    // time the TempDir goes.
    explicit InFolder(const std::string& dir) : saved(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~InFolder() { std::filesystem::current_path(saved); }

private:
    std::filesystem::path saved;
};

// Draws the W = 10, H = 7, s = 4 raster whose pixel (i, j) has flag `flag(i, j)`.
std::string drawTenBySeven(const std::string& path, const std::function<int(int, int)>& flag)
{
    const int w = 10, h = 7, s = 4;
    // Partial cells at the edges count as whole ones: 10 pixels in steps of 4 give 3 cells, and 7
    // give 2 rows. The -1 marks a cell into which nothing has been merged yet.
    CellRowClass cellRow(w, h, s, -1);
    CoverageImageClass image;
    image.open(path, cellRow.numCells(), cellRow.numRows());
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            cellRow.merge(j, flag(i, j));
        }
        // Rows 3 and 6 are due. Emitting writes the cells as one image row and sets them back to
        // -1, so the next block of pixel rows starts afresh.
        if (cellRow.isDue(i)) {
            cellRow.emit(image, rasterPalette());
        }
    }
    // Closing checks that the image is complete, and only a closed image may be put in place;
    // until then nothing can be read at the path.
    image.close();
    image.putInPlace();
    return readFile(path);
}

}  // namespace

TEST(CoverageImage, PaletteTexts)
{
    // The order is a contract, because cells hold indices into this list. A merged cell gives 0
    // when all its pixels have flag 0, 1 when all have flag 1 and 2 when they are mixed; the
    // coverage grid's white and red follow at 3 and 4.
    const std::vector<std::string> expected = {"  0   0   0", "  0 255   0", "  0 255 255", "255 255 255",
                                               "255   0   0"};
    EXPECT_EQ(rasterPalette(), PaletteList(expected.begin(), expected.end()));
    EXPECT_STREQ(PALETTE_BLACK, "  0   0   0");
    EXPECT_STREQ(PALETTE_GREEN, "  0 255   0");
    EXPECT_STREQ(PALETTE_CYAN, "  0 255 255");
    EXPECT_STREQ(PALETTE_WHITE, "255 255 255");
    EXPECT_STREQ(PALETTE_RED, "255   0   0");
}

TEST(CoverageImage, TenBySevenWithCellSizeFour)
{
    TempDir dir;
    // Column 9 and row 6 hold replaced pixels, the rest is valid: the last column of cells
    // (pixel columns 8-9) is mixed, and so is the whole second image row (pixel rows 4-6).
    const std::string text = drawTenBySeven(dir.file("a.ppm"), [](int i, int j) { return (j == 9 || i == 6) ? 0 : 1; });
    const std::vector<std::string> lines = testsupport::splitLines(text);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "P3");
    EXPECT_EQ(lines[1], "3 2 255");
    EXPECT_EQ(lines[2], "  0 255   0   0 255   0   0 255 255");
    EXPECT_EQ(lines[3], "  0 255 255   0 255 255   0 255 255");
    // Three texts of 11 characters and two blanks between them make 35, so there is no trailing
    // blank.
    EXPECT_EQ(lines[2].size(), 35u);
    EXPECT_EQ(lines[3].size(), 35u);
    EXPECT_EQ(text.back(), '\n');

    // All replaced: black everywhere.
    const std::string black = drawTenBySeven(dir.file("b.ppm"), [](int, int) { return 0; });
    EXPECT_EQ(black, "P3\n3 2 255\n  0   0   0   0   0   0   0   0   0\n  0   0   0   0   0   0   0   0   0\n");
}

// A row is due when it completes a block or is the last of the raster. With 7 rows and size 4, row
// 3 closes the first block and row 6 closes the partial one of rows 4 to 6.
TEST(CellRow, CellsAndDueRows)
{
    CellRowClass row(10, 7, 4, -1);
    EXPECT_EQ(row.numCells(), 3);
    EXPECT_EQ(row.numRows(), 2);
    std::vector<int> due;
    for (int i = 0; i < 7; ++i) {
        if (row.isDue(i)) {
            due.push_back(i);
        }
    }
    EXPECT_EQ(due, (std::vector<int>{3, 6}));
    // Pixel columns 0-3, 4-7 and 8-9 make the three cells.
    row.set(3, 10);
    // set takes a pixel column and divides it by the cell size: 3 falls in cell 0, 4 in cell 1 and
    // 9 in cell 2.
    row.set(4, 11);
    row.set(9, 12);
    EXPECT_EQ(row.getCells(), (std::vector<int>{10, 11, 12}));

    CellRowClass ones(5, 3, 1, 3);
    EXPECT_EQ(ones.numCells(), 5);
    EXPECT_EQ(ones.numRows(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ones.isDue(i));
    }
    // A cell size below 1 is taken as 1.
    CellRowClass zero(5, 3, 0, 3);
    EXPECT_EQ(zero.numCells(), 5);
    EXPECT_EQ(zero.numRows(), 3);
    EXPECT_EQ(zero.getCellSize(), 1);
    EXPECT_TRUE(zero.isDue(0));
}

// The first flag replaces the start value, a later flag that differs turns the cell into 2, and 2
// stays whatever follows. The result therefore does not depend on the order of the pixels.
TEST(CellRow, MergeRuleAndReset)
{
    struct Row {
        const char* name;
        std::vector<int> flags;
        int expected;
    };
    const std::vector<Row> rows = {
        {"all replaced", {0, 0, 0}, 0},         {"all valid", {1, 1}, 1},
        {"valid then replaced", {1, 0}, 2},     {"replaced then valid", {0, 1, 1}, 2},
        {"mixed stays mixed", {0, 1, 0, 1}, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CellRowClass row(4, 4, 4, -1);
        for (int f : r.flags) {
            row.merge(2, f);
        }
        EXPECT_EQ(row.getCells(), (std::vector<int>{r.expected}));
    }

    TempDir dir;
    CoverageImageClass image;
    // Three pixel columns in cells of two give 2 cells, both starting at 3. Setting pixel column 2
    // changes only the second, so the row is white and then red.
    CellRowClass row(3, 2, 2, 3);
    image.open(dir.file("r.ppm"), row.numCells(), 1);
    row.set(2, 4);
    row.emit(image, rasterPalette());
    EXPECT_EQ(row.getCells(), (std::vector<int>{3, 3}));  // back at the reset value
    image.close();
    image.putInPlace();
    EXPECT_EQ(readFile(dir.file("r.ppm")), "P3\n2 1 255\n255 255 255 255   0   0\n");
}

// merge is checked against the pixel columns 0 to 9, setCell against the cells 0 to 2. Checking
// only the cell after the division would miss both bad columns: 10 / 4 is 2 and -1 / 4 truncates
// to 0, and both are existing cells.
TEST(CellRow, IndexOutsideTheRowIsRefused)
{
    CellRowClass row(10, 7, 4, -1);
    EXPECT_THROW(row.merge(10, 1), std::out_of_range);
    EXPECT_THROW(row.merge(-1, 1), std::out_of_range);
    EXPECT_THROW(row.setCell(3, 1), std::out_of_range);
    EXPECT_EQ(row.getCells(), (std::vector<int>{-1, -1, -1}));
}

// The size given to open is written in the header, so a row of the wrong length, a row too many or
// a row too few would contradict it.
TEST(CoverageImage, MisuseIsRefused)
{
    TempDir dir;
    {
        // An unmerged cell (-1) lies outside the palette.
        CoverageImageClass image;
        CellRowClass row(2, 1, 1, -1);
        image.open(dir.file("a.ppm"), 2, 1);
        EXPECT_THROW(row.emit(image, rasterPalette()), std::out_of_range);
    }
    {
        CoverageImageClass image;
        CellRowClass row(3, 1, 1, 0);
        image.open(dir.file("b.ppm"), 2, 1);
        // The cells hold 0, which is in the palette, so only their number can be at fault: 3
        // against a width of 2. out_of_range derives from logic_error, and this expectation alone
        // would accept either.
        EXPECT_THROW(row.emit(image, rasterPalette()), std::logic_error);
    }
    {
        CoverageImageClass image;
        const int values[] = {0};
        image.open(dir.file("c.ppm"), 1, 2);
        image.writeRow(values, rasterPalette());
        EXPECT_THROW(image.close(), std::logic_error);  // one of two rows
    }
    {
        CoverageImageClass image;
        const int values[] = {0};
        image.open(dir.file("d.ppm"), 1, 1);
        image.writeRow(values, rasterPalette());
        EXPECT_THROW(image.writeRow(values, rasterPalette()), std::logic_error);
    }
}

TEST(CoverageImage, RowsOfPaletteTextsOfAnyLength)
{
    // Each cell's text, one blank between cells, a newline after the last; a value outside
    // the palette writes nothing of its row.
    TempDir dir;
    const PaletteList palette = {"a", "bb", "ccc"};
    CoverageImageClass image;
    image.open(dir.file("p.ppm"), 3, 2);
    const int first[] = {0, 1, 2}, bad[] = {1, 3, 0}, second[] = {2, 2, 0};
    image.writeRow(first, palette);
    // The bad row begins with a valid value, so this shows that the values are checked before any
    // text goes out. The refused row is not counted either: the next one completes the two rows
    // and close succeeds.
    EXPECT_THROW(image.writeRow(bad, palette), std::out_of_range);
    image.writeRow(second, palette);
    image.close();
    image.putInPlace();
    EXPECT_EQ(readFile(dir.file("p.ppm")), "P3\n3 2 255\na bb ccc\nccc ccc a\n");
}

TEST(CoverageImage, OpenFailuresThrowError)
{
    TempDir dir;
    const std::string victim = dir.file("victim.txt");
    writeFile(victim, "keep me\n");
    const std::string link = dir.file("planted.ppm");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    const std::string dangling = dir.file("dangling.ppm");
    // An ordinary creating open would follow this link and make the missing target, which is why
    // its absence is checked at the end.
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
    const std::string fifo = dir.file("fifo.ppm");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct Row {
        const char* name;
        std::string path;
    };
    const std::vector<Row> rows = {
        {"link to a file", link},
        {"dangling link", dangling},
        {"missing directory", dir.file("no/such/dir.ppm")},
        {"a directory", dir.path()},
        {"a FIFO without a reader", fifo},  // would block the run for good
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CoverageImageClass image;
        try {
            image.open(r.path, 1, 1);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // The causes are not told apart in the message: each of them gives the same bare word.
            EXPECT_STREQ(e.what(), "ERROR");
        }
    }
    EXPECT_EQ(readFile(victim), "keep me\n");
    EXPECT_FALSE(testsupport::fileExists(dir.file("nowhere")));
}

TEST(CoverageImage, ReplacesAnExistingFileOnlyWhenPutInPlace)
{
    TempDir dir;
    const std::string path = dir.file("old.ppm");
    // The old content is much longer than the new image, so writing over it without truncation
    // would leave a visible tail.
    const std::string old(1000, 'x');
    writeFile(path, old);
    CoverageImageClass image;
    const int values[] = {1};
    image.open(path, 1, 1);
    image.writeRow(values, rasterPalette());
    image.close();
    EXPECT_EQ(readFile(path), old);  // written beside it, privately
    // The new content waits in exactly one scratch file in the same folder, and putting it in
    // place uses that file up.
    EXPECT_EQ(testsupport::scratchFilesBeside(path).size(), 1u);
    image.putInPlace();
    EXPECT_EQ(readFile(path), "P3\n1 1 255\n  0 255   0\n");
    EXPECT_EQ(testsupport::scratchFilesBeside(path), std::vector<std::string>{});
    EXPECT_THROW(image.putInPlace(), std::logic_error);  // once only
}

// The blocks end the lives of three images: one complete but not put in place, one short of a row,
// and one still open without any row. In each case the destructor has to remove the scratch file
// and leave the old content alone.
TEST(CoverageImage, ImageNeverPutInPlaceLeavesThePathAlone)
{
    TempDir dir;
    const std::string path = dir.file("kept.ppm");
    writeFile(path, "kept\n");
    const int values[] = {1};
    {
        CoverageImageClass complete;
        complete.open(path, 1, 1);
        complete.writeRow(values, rasterPalette());
        complete.close();
    }
    {
        CoverageImageClass incomplete;
        incomplete.open(path, 1, 2);
        incomplete.writeRow(values, rasterPalette());
        EXPECT_THROW(incomplete.close(), std::logic_error);
        EXPECT_THROW(incomplete.putInPlace(), std::logic_error);  // never converted
    }
    {
        CoverageImageClass open;
        open.open(path, 1, 1);
    }
    EXPECT_EQ(readFile(path), "kept\n");
    EXPECT_EQ(testsupport::scratchFilesBeside(path), std::vector<std::string>{});
}

TEST(CoverageImage, CreatedWithTheModeFopenGives)
{
    TempDir dir;
    for (const mode_t mask : {mode_t(022), mode_t(002), mode_t(077), mode_t(0)}) {
        SCOPED_TRACE(mask);
        // The mask is part of the name so that each round creates new files. fopen leaves the mode
        // of an existing file as it is, and the comparison would then say nothing about the
        // current mask.
        const std::string ours = dir.file("ours" + std::to_string(mask) + ".ppm");
        const std::string theirs = dir.file("fopen" + std::to_string(mask) + ".ppm");
        const mode_t saved = umask(mask);
        {
            CoverageImageClass image;
            const int values[] = {1};
            image.open(ours, 1, 1);
            image.writeRow(values, rasterPalette());
            image.close();
            image.putInPlace();
        }
        std::fclose(std::fopen(theirs.c_str(), "wb"));
        // The mask belongs to the whole process, so it is restored before the assertions, which
        // may leave the function early.
        umask(saved);
        struct stat oursStat, theirsStat;
        ASSERT_EQ(stat(ours.c_str(), &oursStat), 0);
        ASSERT_EQ(stat(theirs.c_str(), &theirsStat), 0);
        EXPECT_EQ(oursStat.st_mode & 07777, theirsStat.st_mode & 07777);
        // For mask 022 this is 0644. The octal 07777 drops the file type bits and keeps the
        // permission and special bits.
        EXPECT_EQ(oursStat.st_mode & 07777, 0666 & ~mask);
    }
}

TEST(CoverageImage, WriteFailureIsReported)
{
    // A file size limit of a few bytes stands for a full disk: the header fits, the row not.
    TempDir dir;
    const std::string path = dir.file("full.ppm");
    CoverageImageClass image;
    const int values[] = {1};
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write fails
    // with an error that the class can report.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // The header takes 11 bytes and the row another 12, so the limit is passed within the row.
    // Only the soft limit is lowered, because a process without privileges can raise it again up
    // to the hard one.
    small.rlim_cur = 12;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    // Output may be buffered, so the failure can show up in writeRow or only in close; the test
    // accepts either.
    try {
        image.open(path, 1, 1);
        image.writeRow(values, rasterPalette());
        image.close();
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    // The limit holds for every file the process writes, so it is lifted before the checks.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(message, "ERROR: unable to write coverage image \"" + path + "\"");
    EXPECT_THROW(image.putInPlace(), std::logic_error);  // a half-written image is never used
    EXPECT_FALSE(testsupport::fileExists(path));
    EXPECT_EQ(testsupport::scratchFilesBeside(path), std::vector<std::string>{});
}

TEST(ConvertImage, MakesARealPng)
{
    TempDir dir;
    const std::string ppm = dir.file("cov.ppm");
    drawTenBySeven(ppm, [](int i, int) { return i < 4 ? 1 : 0; });
    const std::string png = dir.file("with blank.png");
    int calls = 0;
    const std::string out = captureStdout([&] { convertImage(ppm, png, [&] { ++calls; }); });
    EXPECT_EQ(out, "COMMAND: convert " + ppm + " " + png + "\n");
    EXPECT_EQ(calls, 1);  // once the converter has started
    const std::string picture = readFile(png);
    ASSERT_GE(picture.size(), 8u);
    // These are the eight signature bytes of a PNG file; they show that the content was converted
    // and not just given the name.
    EXPECT_EQ(picture.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_TRUE(testsupport::fileExists(ppm));  // the PPM file stays
}

// The converter gets the PPM path and a private name beside the picture with the picture's
// extension, each as one argument; the picture is then renamed into place.
TEST(ConvertImage, PassesExactlyTwoArgumentsWithoutAShell)
{
    TempDir dir;
    const std::string record = dir.file("args.txt");
    writeRecordingConverter(dir.path(), record);
    PathPrefix prefix(dir.path());
    InFolder inDir(dir.path());
    // Two of the picture names in the table lie in folders with these odd names, which must exist
    // before the converter writes there.
    std::filesystem::create_directory("-d");
    std::filesystem::create_directory("|touch pwned");

    struct Row {
        const char* name;
        std::string ppm;
        std::string image;
        // A path that begins with a dash or a pipe is given a leading ./ so that the converter
        // takes it as a file and not as an option or a command. One with these characters further
        // on is passed unchanged.
        std::string ppmArg;
        // The private name is a dot, the picture's file name, another dot, a part the test leaves
        // open, and the extension again. The extension is repeated because the converter chooses
        // the format by it.
        std::string privateHead;  // how the second argument begins; it ends with the image's extension
        std::string extension;
        std::string command;
    };
    const std::string odd = dir.file("a b; touch $(echo pwned) `x` 'q'.png");
    const std::vector<Row> rows = {
        {"blanks and shell characters", "/tmp/x y.ppm", odd, "/tmp/x y.ppm",
         dir.file(".a b; touch $(echo pwned) `x` 'q'.png."), ".png", "COMMAND: convert /tmp/x y.ppm " + odd + "\n"},
        {"leading dash", "-in.ppm", "-d/o.gif", "./-in.ppm", "./-d/.o.gif.", ".gif",
         "COMMAND: convert ./-in.ppm ./-d/o.gif\n"},
        {"leading pipe", "|in.ppm", "|touch pwned/o", "./|in.ppm", "./|touch pwned/.o.", "",
         "COMMAND: convert ./|in.ppm ./|touch pwned/o\n"},
        {"pipe or dash later in the path", "a|b.ppm", "x-|y.png", "a|b.ppm", ".x-|y.png.", ".png",
         "COMMAND: convert a|b.ppm x-|y.png\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Without this, a run that starts no converter could pass on the record of the previous
        // row.
        std::remove(record.c_str());
        const std::string out = captureStdout([&] { convertImage(r.ppm, r.image); });
        EXPECT_EQ(out, r.command);
        const std::string args = readFile(record);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the comparison below it is the matching suffix test.
        EXPECT_EQ(args.rfind("[" + r.ppmArg + "]\n[" + r.privateHead, 0), 0u) << args;
        const std::string tail = r.extension + "]\n";
        EXPECT_EQ(args.compare(args.size() - tail.size(), tail.size(), tail), 0) << args;
        EXPECT_EQ(std::count(args.begin(), args.end(), '\n'), 2);
        EXPECT_EQ(readFile(r.image), "picture");
        EXPECT_EQ(testsupport::scratchFilesBeside(r.image), std::vector<std::string>{});
    }
    // A shell that interpreted one of the names would have created this file.
    EXPECT_FALSE(testsupport::fileExists(dir.file("pwned")));
    EXPECT_FALSE(testsupport::fileExists("pwned"));
}

// An empty picture name starts no converter (one would write the picture into the report),
// prints the line as ever and notes the run's failure.
TEST(ConvertImage, EmptyPictureNameStartsNoConverter)
{
    TempDir dir;
    const std::string record = dir.file("args.txt");
    writeRecordingConverter(dir.path(), record);
    PathPrefix prefix(dir.path());
    int calls = 0;
    const std::string out = captureStdout([&] { convertImage("/tmp/image.ppm", "", [&] { ++calls; }); });
    EXPECT_EQ(out, "COMMAND: convert /tmp/image.ppm \n");
    // The callback runs although nothing was started, unlike a converter that cannot be started,
    // where it is not called and an exception is thrown.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(testsupport::fileExists(record));
}

// What the converter prints never reaches standard output, where the report goes.
TEST(ConvertImage, ConvertersOutputGoesToStandardError)
{
    TempDir dir;
    writeFile(dir.file("convert"), "#!/bin/sh\necho to-stdout\nfor a in \"$@\"; do :; done; printf p > \"$a\"\n");
    chmod(dir.file("convert").c_str(), 0755);
    PathPrefix prefix(dir.path());
    const std::string png = dir.file("a.png");
    const std::string out = captureStdout([&] { convertImage(dir.file("a.ppm"), png); });
    EXPECT_EQ(out, "COMMAND: convert " + dir.file("a.ppm") + " " + png + "\n");
    EXPECT_EQ(readFile(png), "p");
}

// A picture is put in place whole: a failed conversion leaves the previous picture, a link at
// the path is replaced and its target left alone.
TEST(ConvertImage, PictureIsPutInPlaceByRenameOnly)
{
    TempDir dir;
    const std::string ppm = dir.file("cov.ppm");
    drawTenBySeven(ppm, [](int i, int) { return i < 4 ? 1 : 0; });
    const std::string png = dir.file("c.png");
    writeFile(png, "previous");
    {
        TempDir bin;
        writeFile(bin.file("convert"), "#!/bin/sh\nfor a in \"$@\"; do :; done; printf half > \"$a\"; exit 1\n");
        chmod(bin.file("convert").c_str(), 0755);
        // PATH is replaced here and not extended, so the real converter cannot be found. The
        // script still runs, since its interpreter has an absolute path and it needs only commands
        // built into the shell.
        const testsupport::ScopedEnv path("PATH", bin.path());
        captureStdout([&] { EXPECT_THROW(convertImage(ppm, png), std::runtime_error); });
    }
    EXPECT_EQ(readFile(png), "previous");
    EXPECT_EQ(testsupport::scratchFilesBeside(png), std::vector<std::string>{});

    const std::string outside = dir.file("outside.png");
    writeFile(outside, "keep");
    std::remove(png.c_str());
    ASSERT_EQ(symlink(outside.c_str(), png.c_str()), 0);
    captureStdout([&] { convertImage(ppm, png); });
    EXPECT_EQ(readFile(outside), "keep");
    struct stat st;
    // lstat looks at the path itself; stat would follow a remaining link and report a regular file
    // in either case.
    ASSERT_EQ(lstat(png.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(png).substr(0, 4), "\x89PNG");
}

TEST(ConvertImage, EveryFailureOfTheConverterIsReported)
{
    TempDir dir;
    const std::string ppm = dir.file("a.ppm");
    const std::string png = dir.file("a.png");
    writeFile(ppm, "P3\n1 1 255\n  0 255   0\n");
    const std::string head = "ERROR: unable to convert \"" + ppm + "\" into the picture \"" + png + "\": ";
    struct Row {
        const char* name;
        std::string script;  // the stand-in converter; empty: none on the search path
        // A script whose interpreter does not exist fails to start with the same system error as a
        // missing program, so the first and last rows expect the same text.
        std::string message;
        int whileConverting;  // calls of what is done while it runs: only once it has started
    };
    const std::vector<Row> rows = {
        {"not on the search path", "", head + "convert could not be started (No such file or directory)", 0},
        {"non-zero exit status", "#!/bin/sh\nexit 3\n", head + "convert ended with exit status 3", 1},
        {"killed by a signal", "#!/bin/sh\nkill -KILL $$\n", head + "convert was killed by signal 9 (Killed)", 1},
        {"not executable", "#!/no/such/interpreter\n",
         head + "convert could not be started (No such file or directory)", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir bin;
        if (!r.script.empty()) {
            writeFile(bin.file("convert"), r.script);
            chmod(bin.file("convert").c_str(), 0755);
        }
        const testsupport::ScopedEnv path("PATH", bin.path());
        std::string message;
        int calls = 0;
        const std::string out = captureStdout([&] {
            // The exception is caught inside the captured function, so the output printed before
            // it can still be returned and compared.
            try {
                convertImage(ppm, png, [&] { ++calls; });
            } catch (const std::runtime_error& e) {
                message = e.what();
            }
        });
        EXPECT_EQ(out, "COMMAND: convert " + ppm + " " + png + "\n");  // the line comes first
        EXPECT_EQ(message, r.message);
        EXPECT_EQ(calls, r.whileConverting);
    }
}
