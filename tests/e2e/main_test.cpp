// End-to-end tests of the driver: command line, banner, listing, seeding, dispatch, the
// reader's messages as a run prints them, closing lines and the exit status.
#include <gtest/gtest.h>

#include "testlib/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// A library preloaded into an address-sanitized program would come before the sanitizer's
// runtime, which refuses to start then.
#if defined(__SANITIZE_ADDRESS__)
#define BLDPREP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces the sanitizer through __has_feature instead of GCC's macro. The test is nested
// because a preprocessor without __has_feature could not parse the call if both conditions stood
// in one #elif.
#define BLDPREP_ASAN 1
#endif
#endif

using testsupport::defaultListing;
using testsupport::expectSameLines;
using testsupport::maskedLines;
using testsupport::runBldprep;
using testsupport::runFooter;
using testsupport::runHeader;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

using Lines = std::vector<std::string>;

// The opening lines of a run that ends inside the command line.
const Lines banner = {"Running on <HOST> USER = <USER>", "<TIME> : Beginning ANALYSIS."};

// The usage block that ends each refusal on standard error. It opens with two newlines of its own,
// so after a message ending in " \n" two empty lines come before "usage:".
std::string usageText()
{
    return "\n\nusage:\n" + testsupport::bldprepExe() + " [ -option value] [ -h ]\n\n";
}

// A run whose template fails to read: header, the message lines, footer.
Lines failedRead(const std::string& path, const Lines& message)
{
    // The message stands between the header, which names the template path, and the footer. An
    // empty line before the footer belongs to `message`: most callers pass a trailing "", while
    // the two-line parser messages have none.
    return testsupport::joinLines({runHeader(path), message, runFooter()});
}

// The default listing with some lines replaced, as {line index, text}.
Lines listingWith(const std::vector<std::pair<int, std::string>>& changes)
{
    // The changes go into a copy, so each caller starts again from the defaults. An index is the
    // zero-based line of the listing and is not checked: it must be below the size of
    // defaultListing(), and a new line in the listing shifts the indices after it in every caller.
    Lines listing = defaultListing();
    for (const auto& change : changes) {
        listing[change.first] = change.second;
    }
    return listing;
}

// The masked form, to be compared with output that went through maskedLines(). It is expected when
// the template gives no SEED or gives 0.
const std::string seedLine = "SEED GENERATED FROM clock_gettime() = <SEED>";

}  // namespace

// Without arguments the template path stays empty and the run goes on to open "", so the result is
// a failed read with header and footer, not a usage text. The message goes to standard output.
TEST(Driver, NoArguments)
{
    TempDir dir;
    const auto result = runBldprep({}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    expectSameLines(failedRead("", {"ERROR: Unable to open template file \"\" for reading.", ""}),
                    maskedLines(result.out));
}

// Options are taken from left to right and -h ends the run at once: in the last row "x" and "-bad"
// are never reached, so they are not refused. Help also exits with 1.
TEST(Driver, HelpInAnyOptionPosition)
{
    // Help follows the banner directly, with no template line and no closing lines. The last line
    // expected is a single blank, not an empty line.
    const Lines help = testsupport::joinLines(
        {banner,
         {"", "", "usage:", testsupport::bldprepExe() + " [ -option value] [ -h ]", "",
          " -templ     --file    parameter template file", " -h         --help    print this help message", " "}});
    TempDir dir;
    for (const Lines& args : {Lines{"-h"}, Lines{"-templ", "a.txt", "-h"}, Lines{"-h", "x", "-bad", "y"}}) {
        // The rows have 1, 3 and 4 arguments, so the count is enough to tell which one failed.
        SCOPED_TRACE(args.size());
        const auto result = runBldprep(args, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        expectSameLines(help, maskedLines(result.out));
    }
}

// Option names must match exactly: the long names shown by the help are refused too, as are
// another letter case and a missing dash.
TEST(Driver, InvalidOptionsGoToStandardError)
{
    struct Case {
        Lines args;
        std::string option;
    };
    // The "-x" row puts a valid pair first. Its a.txt does not exist, yet the refusal is all that
    // is reported, so the whole command line is checked before a template is opened.
    const std::vector<Case> cases = {
        {{"--help"}, "--help"},          {{"--file", "a.txt"}, "--file"}, {{"-templ", "a.txt", "-x", "b"}, "-x"},
        {{"-TEMPL", "a.txt"}, "-TEMPL"}, {{"templ", "a.txt"}, "templ"},
    };
    TempDir dir;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.option);
        const auto result = runBldprep(row.args, dir.path());
        EXPECT_EQ(result.status, 1);
        // For "-x" this is two empty lines, then the program's path, " Invalid Option: -x " with
        // its closing blank, and the usage block.
        EXPECT_EQ(result.err,
                  "\n\n" + testsupport::bldprepExe() + " Invalid Option: " + row.option + " \n" + usageText());
        // Standard output holds the two banner lines and nothing else: a refused command line ends
        // the run before the template line and prints no closing lines.
        expectSameLines(banner, maskedLines(result.out));
    }
}

// The second row shows that a complete earlier -templ does not make up for a later one without its
// value.
TEST(Driver, TemplAsLastArgumentIsRefused)
{
    TempDir dir;
    for (const Lines& args : {Lines{"-templ"}, Lines{"-templ", "a.txt", "-templ"}}) {
        SCOPED_TRACE(args.size());
        const auto result = runBldprep(args, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "\n\n" + testsupport::bldprepExe() + " Missing value for option: -templ \n" + usageText());
        expectSameLines(banner, maskedLines(result.out));
    }
}

// The word after -templ is taken as the path whatever it looks like, so "-h" asks for no help
// here. The working directory is new and empty, so opening a file of that name fails.
TEST(Driver, ValuePositionIsNeverAnOption)
{
    TempDir dir;
    const auto result = runBldprep({"-templ", "-h"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    expectSameLines(failedRead("-h", {"ERROR: Unable to open template file \"-h\" for reading.", ""}),
                    maskedLines(result.out));
}

// No missing.templ exists in the directory, so a run that opened the earlier path would end with
// the open error instead of a listing.
TEST(Driver, LaterTemplReplacesEarlierOne)
{
    TempDir dir;
    const std::string path = testsupport::writeTemplate(dir.file("t.templ"), {{"FUNCTION", "\"none\""}});
    const auto result = runBldprep({"-templ", "missing.templ", "-templ", path}, dir.path());
    EXPECT_EQ(result.status, 1);
    // "none" is no known function, which stops the run right after the listing. Other tests use
    // the same stop to see the listing and seed line without any processing; that is why a
    // well-read template still exits with 1.
    expectSameLines(testsupport::joinLines({runHeader(path),
                                            listingWith({{1, "FUNCTION: none"}}),
                                            {seedLine, "ERROR: function set to unrecognized value: none"},
                                            runFooter()}),
                    maskedLines(result.out));
}

// A count of 0 with no parameter lines is a valid template, so every value listed is a default.
TEST(Driver, DefaultListingFromAnEmptyTemplate)
{
    TempDir dir;
    const std::string path = dir.file("t.templ");
    testsupport::writeFile(path, "FORMAT: 1_0\nNUM_PARAM: 0\n");
    const auto result = runBldprep({"-templ", path}, dir.path());
    EXPECT_EQ(result.status, 1);
    // The default function runs next; what it reports is its own affair, the frame is ours.
    const Lines out = maskedLines(result.out);
    // The unmasked path is in the header, and the seed line follows the listing because no SEED
    // was given. Whatever the default function prints comes after these lines.
    const Lines opening = testsupport::joinLines({runHeader(path), defaultListing(), {seedLine}});
    // This has to be an ASSERT: the iterator ranges below would run outside `out` if the output
    // were shorter than the opening and the footer together.
    ASSERT_GE(out.size(), opening.size() + runFooter().size());
    expectSameLines(opening, Lines(out.begin(), out.begin() + static_cast<long>(opening.size())));
    // The 2 is the number of lines in runFooter(), the completion line and the elapsed line; it
    // must change with the footer.
    expectSameLines(runFooter(), Lines(out.end() - 2, out.end()));
}

// NUM_PARAM counts the PARAM lines only, so the comment between PARAM_1 and PARAM_2 neither uses
// up an index nor breaks the sequence.
TEST(Driver, ListingOfTheValuesRead)
{
    TempDir dir;
    const std::string path = dir.file("t.templ");
    testsupport::writeFile(path,
                           "# repair of a height raster\n"
                           "FORMAT: 1_0\n"
                           "NUM_PARAM: 6\n"
                           "PARAM_0: NAME \"raster repair\"\n"
                           "PARAM_1: FUNCTION \"noFunction\"\n"
                           "# input and output\n"
                           "PARAM_2: SRC_FILE_RASTER \"/data/in.tif\"\n"
                           "PARAM_3: OUTPUT_FILE \"/data/out.tif\"\n"
                           "PARAM_4: CLAMP_MAX 800\n"
                           "PARAM_5: VERBOSE 1\n");
    const auto result = runBldprep({"-templ", path}, dir.path());
    EXPECT_EQ(result.status, 1);
    // Strings are listed without their quotes and lengths in scientific notation with ten
    // decimals: CLAMP_MAX 800 becomes 8.0000000000e+02. Lines not named here must still show their
    // defaults, so a value stored under the wrong keyword fails too.
    expectSameLines(testsupport::joinLines({runHeader(path),
                                            listingWith({{0, "NAME: raster repair"},
                                                         {1, "FUNCTION: noFunction"},
                                                         {4, "SRC_FILE_RASTER: /data/in.tif"},
                                                         {10, "OUTPUT_FILE: /data/out.tif"},
                                                         {14, "CLAMP_MAX (m): 8.0000000000e+02"},
                                                         {20, "VERBOSE: 1"}}),
                                            {seedLine, "ERROR: function set to unrecognized value: noFunction"},
                                            runFooter()}),
                    maskedLines(result.out));
}

// Only 0 asks for a seed from the clock. A negative seed counts as given, so "-3" is listed as it
// is and prints no seed line.
TEST(Driver, SeedLineOnlyForSeedZero)
{
    TempDir dir;
    const std::string path = dir.file("t.templ");
    struct Case {
        const char* seed;
        Lines afterListing;
    };
    const std::vector<Case> cases = {
        {"0", {seedLine, "ERROR: function set to unrecognized value: none"}},
        {"12345", {"ERROR: function set to unrecognized value: none"}},
        {"-3", {"ERROR: function set to unrecognized value: none"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.seed);
        // Each row overwrites the same template, which keeps the path in the expected header the
        // same.
        testsupport::writeTemplate(path, {{"FUNCTION", "\"none\""}, {"SEED", row.seed}});
        const auto result = runBldprep({"-templ", path}, dir.path());
        EXPECT_EQ(result.status, 1);
        expectSameLines(
            testsupport::joinLines({runHeader(path),
                                    listingWith({{1, "FUNCTION: none"}, {21, std::string("SEED: ") + row.seed}}),
                                    row.afterListing, runFooter()}),
            maskedLines(result.out));
    }
}

// This test reads the raw output, since maskedLines() would replace the very digits it checks.
TEST(Driver, ClockSeedIsAnUnsignedNumber)
{
    TempDir dir;
    const std::string path = testsupport::writeTemplate(dir.file("t.templ"), {{"FUNCTION", "\"none\""}});
    const auto result = runBldprep({"-templ", path}, dir.path());
    const std::string head = "SEED GENERATED FROM clock_gettime() = ";
    bool found = false;
    for (const auto& line : testsupport::splitLines(result.out)) {
        if (line.compare(0, head.size(), head) == 0) {
            found = true;
            const std::string digits = line.substr(head.size());
            // std::stoull throws on an empty string, so an empty number must end the test here.
            ASSERT_FALSE(digits.empty());
            EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << line;
            // The largest value of an unsigned 32-bit number, 2^32 - 1. A negative seed printed as
            // signed already fails the digits check above because of its minus sign.
            EXPECT_LE(std::stoull(digits), 4294967295ULL);
        }
    }
    // Without this flag the test would pass when the seed line is missing altogether, as the loop
    // would then check nothing.
    EXPECT_TRUE(found);
}

TEST(Driver, ClosingLinesShowTheElapsedBreakdown)
{
    TempDir dir;
    const auto result = runBldprep({}, dir.path());
    const Lines lines = testsupport::splitLines(result.out);
    // Guards lines.back() and the index size() - 2 below.
    ASSERT_GE(lines.size(), 2u);
    // A run this short takes no minute; the total is one second at most.
    const std::string& elapsed = lines.back();
    // Whole seconds are subtracted, so even a very short run shows 1 when the clock ticks over
    // between its start and its end.
    EXPECT_TRUE(elapsed == "Elapsed time = 0 sec = 0 days 0 hours 0 min 0 sec." ||
                elapsed == "Elapsed time = 1 sec = 0 days 0 hours 0 min 1 sec.")
        << elapsed;
    // The date differs from run to run, so only the length is compared: ctime's text has 24
    // characters for any four-digit year, and the rest of the line is fixed.
    const std::string& completed = lines[lines.size() - 2];
    // ctime's text without its newline: "Www Mmm dd hh:mm:ss yyyy".
    ASSERT_EQ(completed.size(), std::string("Tue Dec 22 06:02:47 2026 : Completed ANALYSIS.").size()) << completed;
}

TEST(Driver, BannerNamesHostAndUser)
{
    // The run has the same host and the same (possibly missing) controlling terminal as the test.
    char host[64] = "";
    // Both buffers start empty and are emptied again when their call fails, so a missing name is
    // expected as an empty one.
    char login[256] = "";
    if (gethostname(host, sizeof(host)) != 0) {
        host[0] = '\0';
    }
    // A truncated host name need not be terminated by gethostname(), so the last byte is set by
    // hand before the buffer is used as a string.
    host[sizeof(host) - 1] = '\0';
    // getlogin_r() fails where there is no controlling terminal, as in many containers and build
    // services. The banner is then expected to end in "USER = " with nothing after it.
    if (getlogin_r(login, sizeof(login)) != 0) {
        login[0] = '\0';
    }
    login[sizeof(login) - 1] = '\0';
    TempDir dir;
    const auto result = runBldprep({}, dir.path());
    const Lines lines = testsupport::splitLines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], std::string("Running on ") + host + " USER = " + login);
}

// The clock lines exactly, with time() answering a fixed start and the given elapsed seconds.
TEST(Driver, ClockLinesAndElapsedBreakdown)
{
#ifdef BLDPREP_ASAN
    // GTEST_SKIP returns from the test, so in a sanitized build the rest is compiled but not run.
    GTEST_SKIP() << "a preloaded library cannot run under the address sanitizer";
#endif
    // `elapsed` is text because it is handed over in an environment variable. `completed` must be
    // the fixed start plus that many seconds, in UTC.
    struct Case {
        const char* name;
        const char* elapsed;
        std::string completed;
        std::string elapsedLine;
    };
    // 93784 = 86400 + 2 * 3600 + 3 * 60 + 4, hence 1 day, 2 hours, 3 minutes and 4 seconds. In the
    // last row 4294967357 - 2^32 = 61, hence 1 minute and 1 second, while the total and the
    // completion date still use the full value.
    const std::vector<Case> cases = {
        {"no time at all", "0", "Sun Sep  9 01:46:40 2001", "Elapsed time = 0 sec = 0 days 0 hours 0 min 0 sec."},
        {"under a minute", "59", "Sun Sep  9 01:47:39 2001", "Elapsed time = 59 sec = 0 days 0 hours 0 min 59 sec."},
        {"a day, two hours, three minutes and four seconds", "93784", "Mon Sep 10 03:49:44 2001",
         "Elapsed time = 93784 sec = 1 days 2 hours 3 min 4 sec."},
        // The total is 64-bit; the breakdown works on its low 32 bits.
        {"beyond 32 bits", "4294967357", "Wed Oct 16 08:15:57 2137",
         "Elapsed time = 4294967357 sec = 0 days 0 hours 1 min 1 sec."},
    };
    TempDir dir;
    // The loader reads LD_PRELOAD when a program starts, so this reaches the runs started below
    // and not the test itself, which is already loaded.
    const ScopedEnv preload("LD_PRELOAD", BLDPREP_TIME_SHIM);
    // The clock lines are in local time; a fixed zone makes the expected dates hold on any
    // machine.
    const ScopedEnv zone("TZ", "UTC");
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const ScopedEnv elapsed("BLDPREP_TEST_ELAPSED", row.elapsed);
        const auto result = runBldprep({}, dir.path());
        EXPECT_EQ(result.status, 1);
        Lines lines = testsupport::splitLines(result.out);
        ASSERT_FALSE(lines.empty());
        // Only the host and user line is masked. Masking the whole output would also replace the
        // clock times, which are what this test compares.
        lines[0] = maskedLines(lines[0] + "\n")[0];
        expectSameLines({"Running on <HOST> USER = <USER>", "Sun Sep  9 01:46:40 2001 : Beginning ANALYSIS.",
                         "TEMPLATE FILE = ", "ERROR: Unable to open template file \"\" for reading.", "",
                         row.completed + " : Completed ANALYSIS.", row.elapsedLine},
                        lines);
    }
}

// The name is compared whole: another letter case or a trailing blank makes it unknown, and an
// empty name is not replaced by the default function.
TEST(Driver, UnrecognisedFunctionIsCaseSensitive)
{
    TempDir dir;
    const std::string path = dir.file("t.templ");
    for (const char* function : {"FixRaster", "fixraster", "fixRaster ", "", "combine3d2d"}) {
        SCOPED_TRACE(function);
        // A seed other than 0 keeps the seed line out, so the error follows the listing directly.
        testsupport::writeTemplate(path, {{"FUNCTION", testsupport::quoted(function)}, {"SEED", "1"}});
        const auto result = runBldprep({"-templ", path}, dir.path());
        EXPECT_EQ(result.status, 1);
        // An empty name is listed as "FUNCTION: NONE", but the error shows the value itself and so
        // ends right after the blank that follows its colon.
        const std::string listed = *function == '\0' ? "NONE" : function;
        expectSameLines(testsupport::joinLines({runHeader(path),
                                                listingWith({{1, "FUNCTION: " + listed}, {21, "SEED: 1"}}),
                                                {std::string("ERROR: function set to unrecognized value: ") + function},
                                                runFooter()}),
                        maskedLines(result.out));
    }
}

// The template names no input raster, so a known function starts and then fails on the empty path.
// The driver lines it prints first must stay ahead of the error, and the footer must still follow.
TEST(Driver, ProcessingErrorIsPrintedBeforeTheClosingLines)
{
    TempDir dir;
    const std::string path =
        testsupport::writeTemplate(dir.file("t.templ"), {{"FUNCTION", "\"mbRasterCvg\""}, {"SEED", "1"}});
    const auto result = runBldprep({"-templ", path}, dir.path());
    EXPECT_EQ(result.status, 1);
    expectSameLines(
        testsupport::joinLines({runHeader(path),
                                listingWith({{1, "FUNCTION: mbRasterCvg"}, {21, "SEED: 1"}}),
                                {"Driver GTiff supports Create() method.", "Driver GTiff supports CreateCopy() method.",
                                 "ERROR: Unable to open raster file \"\" for reading."},
                                runFooter()}),
        maskedLines(result.out));
}

// One template per message of the reader, as the run prints it.
TEST(TemplateMessages, EachMessageAsPrinted)
{
    TempDir dir;
    const std::string path = dir.file("t.templ");
    // The line number follows the colon directly, as in `...":3, invalid parameter name`.
    const std::string invalid = "ERROR: Invalid template file \"" + path + "\":";
    // This prefix stops before the closing quote because here the line number stands inside the
    // quotes, as in `path(2)"`. These messages take two lines and have no empty line after them.
    const std::string parser = "ERROR: Invalid Template File file \"" + path;
    const std::string head = "FORMAT: 1_0\n";
    struct Case {
        const char* name;
        std::string text;
        Lines message;
    };
    const std::vector<Case> cases = {
        {"empty file", "", {invalid + "0 premature end of file encountered", ""}},
        {"comments only", "# a\n\n   # b\n", {invalid + "3 premature end of file encountered", ""}},
        {"end after the format line", "# a\nFORMAT: 1_0\n", {invalid + "2 premature end of file encountered", ""}},
        {"end before the last parameter line",
         head + "NUM_PARAM: 2\nPARAM_0: SEED 1\n",
         {invalid + "3 premature end of file encountered", ""}},
        {"format without blank", "FORMAT:1_0\n", {invalid + "1 expecting \"FORMAT:\" NOT \"FORMAT:1_0\"", ""}},
        {"blank before the colon", "\nFORMAT : 1_0\n", {invalid + "2 expecting \"FORMAT:\" NOT \"FORMAT\"", ""}},
        {"other first line", "NUM_PARAM: 0\n", {invalid + "1 expecting \"FORMAT:\" NOT \"NUM_PARAM:\"", ""}},
        {"version 1_1",
         "FORMAT: 1_1\n",
         {"ERROR: Invalid template file \"" + path + "\" format set to illegal value \"1_1\"", ""}},
        {"version with a letter",
         "FORMAT: 1_0a\nNUM_PARAM: 0\n",
         {"ERROR: Invalid template file \"" + path + "\" format set to illegal value \"1_0a\"", ""}},
        {"no version", "FORMAT:\n", {invalid + "1 no format version given after \"FORMAT:\"", ""}},
        {"skipped parameter index",
         head + "NUM_PARAM: 3\nPARAM_0: SEED 1\nPARAM_2: SEED 2\n",
         {"ERROR: Invalid file \"" + path + "\":4 expecting \"PARAM_1\" NOT \"PARAM_2\"", ""}},
        {"leading zero in the index",
         head + "NUM_PARAM: 1\nPARAM_00: SEED 1\n",
         {"ERROR: Invalid file \"" + path + "\":3 expecting \"PARAM_0\" NOT \"PARAM_00\"", ""}},
        {"keyword with colon",
         head + "NUM_PARAM: 1\nPARAM_0: NAME: \"x\"\n",
         {invalid + "3, invalid parameter name \"NAME:\"", ""}},
        {"unknown keyword",
         head + "NUM_PARAM: 1\nPARAM_0: COLOUR \"red\"\n",
         {invalid + "3, invalid parameter name \"COLOUR\"", ""}},
        {"no keyword",
         head + "NUM_PARAM: 1\nPARAM_0:   \n",
         {invalid + "3, no parameter name given after \"PARAM_0\"", ""}},
        {"line after count 0",
         head + "NUM_PARAM: 0\nPARAM_0: SEED 1\n",
         {invalid + "3, invalid state encountered.", ""}},
        {"line after the last parameter",
         head + "NUM_PARAM: 1\nPARAM_0: SEED 1\n\n# end\nPARAM_1: SEED 2\n",
         {invalid + "6, invalid state encountered.", ""}},
        {"count line misnamed",
         head + "NUM_PARAMS: 0\n",
         {parser + "(2)\"", "Expecting \"NUM_PARAM\" NOT \"NUM_PARAMS\""}},
        {"empty count", head + "NUM_PARAM:   \n", {parser + "(2)\"", "No \"NUM_PARAM\" specified"}},
        {"empty number",
         head + "NUM_PARAM: 1\nPARAM_0: CLAMP_MAX   \n",
         {parser + "(3)\"", "No \"CLAMP_MAX\" specified"}},
        {"unquoted function",
         head + "NUM_PARAM: 1\nPARAM_0: FUNCTION fixRaster\n",
         {parser + "(3)\"", "Invalid double-quoted string specified for FUNCTION"}},
        {"comment after a quoted string",
         head + "NUM_PARAM: 1\nPARAM_0: NAME \"x\" # the name\n",
         {parser + "(3)\"", "Invalid double-quoted string specified for NAME"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        testsupport::writeFile(path, row.text);
        const auto result = runBldprep({"-templ", path}, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        // The path in the header and in the message is the same string, so both must show it
        // unchanged.
        expectSameLines(failedRead(path, row.message), maskedLines(result.out));
    }
}

TEST(TemplateMessages, MissingFile)
{
    TempDir dir;
    // The blank in the name shows that the path is taken as one argument and printed whole.
    const std::string path = dir.file("no such.templ");
    const auto result = runBldprep({"-templ", path}, dir.path());
    EXPECT_EQ(result.status, 1);
    expectSameLines(failedRead(path, {"ERROR: Unable to open template file \"" + path + "\" for reading.", ""}),
                    maskedLines(result.out));
}

// VERBOSE without a value stands on the tenth line. Only four of the ten lines carry content, so a
// reader that skipped comments or blank lines in its count would report a smaller number.
TEST(TemplateMessages, CommentsAndBlankLinesCountInLineNumbers)
{
    TempDir dir;
    const std::string path = dir.file("t.templ");
    testsupport::writeFile(path,
                           "# first\n"
                           "\n"
                           " \t \n"
                           "FORMAT: 1_0   # a comment after the version\n"
                           "# count next\n"
                           "NUM_PARAM: 2\n"
                           "\n"
                           "PARAM_0: SEED 5\n"
                           "    # indented comment\n"
                           "PARAM_1: VERBOSE\n");
    const auto result = runBldprep({"-templ", path}, dir.path());
    EXPECT_EQ(result.status, 1);
    expectSameLines(
        failedRead(path, {"ERROR: Invalid Template File file \"" + path + "(10)\"", "No \"VERBOSE\" specified"}),
        maskedLines(result.out));
}

// A carriage return kept by the reader would show up in several places: after a closing quote,
// where extra text is refused, in the version, and on the blank line, which would no longer be
// blank.
TEST(TemplateMessages, CrlfLineEndsReadLikeLf)
{
    TempDir dir;
    const std::string text =
        "# crlf\n"
        "FORMAT: 1_0\n"
        "NUM_PARAM: 3\n"
        "PARAM_0: NAME \"with crlf\"\n"
        "\n"
        "PARAM_1: FUNCTION \"none\"\n"
        "PARAM_2: MIN_MAG 0.25\n";
    std::string crlf;
    for (char c : text) {
        crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
    }
    const std::string lfPath = dir.file("lf.templ");
    const std::string crlfPath = dir.file("crlf.templ");
    testsupport::writeFile(lfPath, text);
    testsupport::writeFile(crlfPath, crlf);
    // Everything after the header is the same for both files; only the path in the header differs.
    const Lines expectedTail = testsupport::joinLines(
        {listingWith({{0, "NAME: with crlf"}, {1, "FUNCTION: none"}, {15, "MIN_MAG (m): 2.5000000000e-01"}}),
         {seedLine, "ERROR: function set to unrecognized value: none"},
         runFooter()});
    for (const auto& path : {lfPath, crlfPath}) {
        SCOPED_TRACE(path);
        const auto result = runBldprep({"-templ", path}, dir.path());
        EXPECT_EQ(result.status, 1);
        expectSameLines(testsupport::joinLines({runHeader(path), expectedTail}), maskedLines(result.out));
    }

    // Line numbers of a CRLF file count the same way.
    testsupport::writeFile(crlfPath, "FORMAT: 1_0\r\n\r\nNUM_PARAM: 1\r\nPARAM_1: SEED 1\r\n");
    const auto result = runBldprep({"-templ", crlfPath}, dir.path());
    expectSameLines(
        failedRead(crlfPath, {"ERROR: Invalid file \"" + crlfPath + "\":4 expecting \"PARAM_0\" NOT \"PARAM_1\"", ""}),
        maskedLines(result.out));
}

// On Linux a directory can be opened for reading and fails only when it is read, so this case has
// a message of its own, different from the one for a file that cannot be opened.
TEST(TemplateMessages, DirectoryAsTemplate)
{
    TempDir dir;
    const auto result = runBldprep({"-templ", dir.path()}, dir.path());
    EXPECT_EQ(result.status, 1);
    expectSameLines(
        failedRead(dir.path(), {"ERROR: Unable to read template file \"" + dir.path() + "\": it is a directory.", ""}),
        maskedLines(result.out));
}

TEST(TemplateMessages, BinaryGarbage)
{
    TempDir dir;
    const std::string path = dir.file("garbage.templ");
    // Pseudo-random bytes of every value, from a fixed linear congruential sequence.
    std::string bytes;
    // Unsigned, so that the multiplication wraps modulo 2^32 as the language defines; a signed
    // overflow would be undefined and the bytes might differ between builds.
    unsigned int state = 12345;
    for (int k = 0; k < 50000; ++k) {
        state = state * 1103515245U + 12345U;
        // Bits 16 to 23 are taken because the low bits of such a sequence repeat after a short
        // period.
        bytes += static_cast<char>((state >> 16) & 0xff);
    }
    testsupport::writeFile(path, bytes);
    const auto result = runBldprep({"-templ", path}, dir.path());
    EXPECT_EQ(result.status, 1);
    const Lines out = maskedLines(result.out);
    // The message line and the empty line after it make the 2. The check also guards the index
    // below.
    ASSERT_EQ(out.size(), runHeader(path).size() + 2 + runFooter().size());
    const std::string& message = out[runHeader(path).size()];
    // The prefix ends before the line number, which is left open because it depends on where the
    // reader first meets a byte it refuses.
    const std::string head = "ERROR: Invalid template file \"" + path + "\":";
    EXPECT_EQ(message.compare(0, head.size(), head), 0) << message;
    EXPECT_NE(message.find(" binary data encountered, not a text file"), std::string::npos) << message;

    // Garbage after a valid start is caught on its own line.
    testsupport::writeFile(path, "FORMAT: 1_0\nNUM_PARAM: 1\n" + bytes);
    const auto second = runBldprep({"-templ", path}, dir.path());
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.out.find(head), std::string::npos) << second.out;
    EXPECT_NE(second.out.find(" binary data encountered, not a text file"), std::string::npos) << second.out;
}

TEST(TemplateMessages, LineLongerThanTheBuffer)
{
    TempDir dir;
    const std::string path = dir.file("t.templ");
    // The third line has 15 characters up to the opening quote, 12000 letters and a closing quote:
    // 12016 in all, well over the limit of 9998. It must be refused as a whole, not cut and read
    // as a shorter name.
    testsupport::writeFile(path, "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: NAME \"" + std::string(12000, 'n') + "\"\n");
    const auto result = runBldprep({"-templ", path}, dir.path());
    EXPECT_EQ(result.status, 1);
    expectSameLines(
        failedRead(path,
                   {"ERROR: Invalid template file \"" + path + "\":3 line too long, the limit is 9998 characters", ""}),
        maskedLines(result.out));
}

TEST(Driver, ACrashSaysSoAsTheRunEnds)
{
    // The run waits on a template that is a named pipe with no writer, then crashes (a signal
    // sent to it stands for a crash or an abort inside the library, which may abort without
    // being able to say why itself).
    const std::vector<std::pair<int, std::string>> cases = {
        {SIGSEGV, "ERROR: the run crashed (segmentation fault)"},
        {SIGABRT, "ERROR: the run crashed (aborted)"},
    };
    for (const auto& [sig, line] : cases) {
        SCOPED_TRACE(line);
        TempDir dir;
        const std::string pipe = dir.file("run.templ");
        // Opening a named pipe for reading blocks until a writer opens it, and none does, so the
        // run stays at a known point until the signal arrives.
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        const std::string out = dir.file("run.out");
        // In the script $0 is the program, $1 the pipe and $2 the output file. The loop waits for
        // the template line before sending the signal, for at most 600 * 0.05 = 30 seconds, so
        // that the run has started properly. `wait` comes before `echo`, which puts the status
        // after everything the run wrote.
        const auto run = testsupport::runProgram(
            "/bin/sh",
            {"-c",
             "\"$0\" -templ \"$1\" >\"$2\" 2>&1 & pid=$!\n"
             "i=0; while ! grep -q 'TEMPLATE FILE' \"$2\" && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done\n"
             "kill -" +
                 std::to_string(sig) + " $pid; wait $pid; echo \"status $?\" >>\"$2\"",
             testsupport::bldprepExe(), pipe, out},
            "", 60);
        // This is the status of the shell, whose last command is the echo; the status of the
        // crashed run is in the output file.
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> lines = testsupport::splitLines(testsupport::readFile(out));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], line);
        // A shell reports a death by signal as 128 plus its number, so 139 for SIGSEGV and 134 for
        // SIGABRT on Linux. Reporting the crash must therefore not turn it into an ordinary exit
        // with 1.
        EXPECT_EQ(lines.back(), "status " + std::to_string(128 + sig));
    }
}
