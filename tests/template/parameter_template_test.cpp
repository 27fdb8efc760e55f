// Tests of the parameter_template unit: the listing through a temporary stream, and the
// template reader on files written by the tests.
#include <gtest/gtest.h>

#include "template/parameter_template.h"
#include "testlib/test_support.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using testsupport::TempDir;

namespace {

// Checks how ParameterTemplateClass prints its members and how readFile fills them from a
// template. The listing tests capture through the function below what print writes to stdout. The
// reader tests write a small file or feed a pipe, read it, and compare the error text and the
// members. A valid template has a FORMAT line, a NUM_PARAM count and then the PARAM_n lines
// numbered from 0, so the line numbers in the expected messages follow from counting the lines of
// the text. Members that a template does not set keep their defaults, such as "test" for NAME and
// 0 for SEED.
std::string listingOf(const ParameterTemplateClass& params)
{
    return testsupport::captureStdout([&] { params.print(stdout); });
}

// Every entry gets its own newline, the last one too, so a final "" in a list stands for an empty
// line at the end of the listing.
std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Reads `text` as a template file named t.templ in `dir`; returns the error ("" if none).
// What reading the template at `path` into `params` throws ("" when it reads).
std::string readError(ParameterTemplateClass& params, const std::string& path)
{
    try {
        // The caller's object is filled in place, so after an error it can still be inspected for
        // the values read before it.
        params.readFile(path.c_str());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The file name is fixed, so a test can work out the path in an expected message from
// dir.file("t.templ") before anything is read.
std::string readInto(ParameterTemplateClass& params, const TempDir& dir, const std::string& text)
{
    const std::string path = dir.file("t.templ");
    testsupport::writeFile(path, text);
    return readError(params, path);
}

// `message` with its mark "<P>", if any, replaced by `path`.
std::string withPath(std::string message, const std::string& path)
{
    // Only the first mark is replaced, and the 3 below is the length of "<P>". The message is
    // taken by value, so the table row it came from stays as it was.
    const auto at = message.find("<P>");
    return at == std::string::npos ? message : message.replace(at, 3, path);
}

}  // namespace

TEST(ParameterListing, Defaults)
{
    ParameterTemplateClass params;
    // The expected lines come from the test support library, so a changed default has to be
    // changed there as well.
    EXPECT_EQ(listingOf(params), joined(testsupport::defaultListing()));
}

TEST(ParameterListing, ValuesSignsAndNone)
{
    ParameterTemplateClass params;
    params.NAME = "raster repair";
    // An empty string is listed as NONE, just like the literal text "NONE" in the next member, so
    // the listing cannot tell the two apart.
    params.FUNCTION = "";
    params.SRC_FILE_3D = "NONE";
    params.SRC_FILE_2D = "/data/2d.shp";
    params.SRC_FILE_RASTER = "r.tif";
    params.SRC_FILE_VECTOR = "v.shp";
    params.SRC_HEIGHT_FIELD_NAME = "H";
    params.HEIGHT_FIELD_NAME_3D = "H3";
    params.HEIGHT_FIELD_NAME_2D = "H2";
    params.OUTPUT_HEIGHT_FIELD_NAME = "HOUT";
    params.OUTPUT_FILE = "out.tif";
    params.OUTPUT_LAYER = "layer";
    // Floating-point members are listed with ten decimals and an exponent, so -9999 becomes
    // -9.9990000000e+03.
    params.NODATA_VAL = -9999.0;
    params.CLAMP_MIN = -0.5;
    params.CLAMP_MAX = 123456.789;
    params.MIN_MAG = 0.01;
    params.TMP_IMAGE_FILE = "/tmp/x.ppm";
    params.IMAGE_FILE = "x.png";
    params.IMAGE_FILE_2 = "y.png";
    params.IMAGE_LON_LAT_RES = 2.5e-5;
    params.VERBOSE = -1;
    // This is the largest 32-bit int; together with the -1 above it covers the sign and the full
    // width of the integer members.
    params.SEED = 2147483647;
    // The comparison is on the whole text, so the order of the lines, the units in brackets and
    // the closing empty line all count.
    const std::vector<std::string> expected = {"NAME: raster repair",
                                               "FUNCTION: NONE",
                                               "SRC_FILE_3D: NONE",
                                               "SRC_FILE_2D: /data/2d.shp",
                                               "SRC_FILE_RASTER: r.tif",
                                               "SRC_FILE_VECTOR: v.shp",
                                               "SRC_HEIGHT_FIELD_NAME: H",
                                               "HEIGHT_FIELD_NAME_3D: H3",
                                               "HEIGHT_FIELD_NAME_2D: H2",
                                               "OUTPUT_HEIGHT_FIELD_NAME: HOUT",
                                               "OUTPUT_FILE: out.tif",
                                               "OUTPUT_LAYER: layer",
                                               "NODATA_VAL: -9.9990000000e+03",
                                               "CLAMP_MIN (m): -5.0000000000e-01",
                                               "CLAMP_MAX (m): 1.2345678900e+05",
                                               "MIN_MAG (m): 1.0000000000e-02",
                                               "TMP_IMAGE_FILE: /tmp/x.ppm",
                                               "IMAGE_FILE: x.png",
                                               "IMAGE_FILE_2: y.png",
                                               "IMAGE_LON_LAT_RES (deg): 2.5000000000e-05",
                                               "VERBOSE: -1",
                                               "SEED: 2147483647",
                                               ""};
    EXPECT_EQ(listingOf(params), joined(expected));
}

TEST(TemplateReader, NullPath)
{
    ParameterTemplateClass params;
    try {
        params.readFile(nullptr);
        // Reached only when nothing was thrown; without it a reader that accepts a null path would
        // pass the test unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ERROR: No template file specified.\n");
    }
}

TEST(TemplateReader, EveryKeywordSetsItsMember)
{
    TempDir dir;
    ParameterTemplateClass params;
    // The count of 22 matches the indexes 0 to 21. All values differ from each other, so a keyword
    // that wrote to the wrong member would be noticed.
    const std::string text =
        "FORMAT: 1_0\n"
        "NUM_PARAM: 22\n"
        "PARAM_0: NAME \"all of them\"\n"
        "PARAM_1: FUNCTION \"fixVector\"\n"
        "PARAM_2: SRC_FILE_3D \"a3.shp\"\n"
        "PARAM_3: SRC_FILE_2D \"a2.shp\"\n"
        "PARAM_4: SRC_FILE_RASTER \"r.tif\"\n"
        "PARAM_5: SRC_FILE_VECTOR \"v.gpkg\"\n"
        "PARAM_6: SRC_HEIGHT_FIELD_NAME \"hgt\"\n"
        "PARAM_7: HEIGHT_FIELD_NAME_3D \"h3\"\n"
        "PARAM_8: HEIGHT_FIELD_NAME_2D \"h2\"\n"
        "PARAM_9: OUTPUT_HEIGHT_FIELD_NAME \"height\"\n"
        "PARAM_10: OUTPUT_FILE \"out dir/o.shp\"\n"
        "PARAM_11: OUTPUT_LAYER \"bldg\"\n"
        "PARAM_12: NODATA_VAL -3.5e38\n"
        "PARAM_13: CLAMP_MIN -10\n"
        "PARAM_14: CLAMP_MAX 800\n"
        "PARAM_15: MIN_MAG 0.5\n"
        "PARAM_16: TMP_IMAGE_FILE \"/tmp/t.ppm\"\n"
        "PARAM_17: IMAGE_FILE \"i.png\"\n"
        "PARAM_18: IMAGE_FILE_2 \"j.png\"\n"
        "PARAM_19: IMAGE_LON_LAT_RES 0.001\n"
        "PARAM_20: VERBOSE 2\n"
        "PARAM_21: SEED 77\n";
    EXPECT_EQ(readInto(params, dir, text), "");
    EXPECT_EQ(params.NAME, "all of them");
    EXPECT_EQ(params.FUNCTION, "fixVector");
    EXPECT_EQ(params.SRC_FILE_3D, "a3.shp");
    EXPECT_EQ(params.SRC_FILE_2D, "a2.shp");
    EXPECT_EQ(params.SRC_FILE_RASTER, "r.tif");
    EXPECT_EQ(params.SRC_FILE_VECTOR, "v.gpkg");
    EXPECT_EQ(params.SRC_HEIGHT_FIELD_NAME, "hgt");
    EXPECT_EQ(params.HEIGHT_FIELD_NAME_3D, "h3");
    EXPECT_EQ(params.HEIGHT_FIELD_NAME_2D, "h2");
    EXPECT_EQ(params.OUTPUT_HEIGHT_FIELD_NAME, "height");
    EXPECT_EQ(params.OUTPUT_FILE, "out dir/o.shp");
    EXPECT_EQ(params.OUTPUT_LAYER, "bldg");
    // The magnitude 3.5e38 lies beyond the largest float, about 3.4e38, so this passes only if the
    // value stays a double all the way.
    EXPECT_EQ(params.NODATA_VAL, -3.5e38);
    EXPECT_EQ(params.CLAMP_MIN, -10.0);
    EXPECT_EQ(params.CLAMP_MAX, 800.0);
    EXPECT_EQ(params.MIN_MAG, 0.5);
    EXPECT_EQ(params.TMP_IMAGE_FILE, "/tmp/t.ppm");
    EXPECT_EQ(params.IMAGE_FILE, "i.png");
    EXPECT_EQ(params.IMAGE_FILE_2, "j.png");
    EXPECT_EQ(params.IMAGE_LON_LAT_RES, 0.001);
    EXPECT_EQ(params.VERBOSE, 2);
    EXPECT_EQ(params.SEED, 77);
}

TEST(TemplateReader, LineSyntaxVariants)
{
    struct Case {
        const char* name;
        std::string paramLine;  // the one parameter line after FORMAT and NUM_PARAM 1
        std::string name_;      // NAME afterwards
        int seed;               // SEED afterwards
    };
    // Blanks, tabs and colons after the parameter name act together as one separator, so ":: :" is
    // skipped as a whole. Rows that set only one of the two members expect the default in the
    // other.
    const std::vector<Case> cases = {
        {"name without colon", "PARAM_0 NAME \"a\"", "a", 0},
        {"tabs as separators", "PARAM_0:\tNAME\t\"a\"", "a", 0},
        {"blank then colon after the name", "PARAM_0 : NAME \"a\"", "a", 0},
        {"several colons", "PARAM_0:: :NAME \"a\"", "a", 0},
        {"leading blanks on the line", "   PARAM_0: SEED 5", "test", 5},
        {"number with trailing text", "PARAM_0: SEED 5 # five", "test", 5},
        {"NULL string", "PARAM_0: NAME NULL", "", 0},
        {"empty quotes", "PARAM_0: NAME \"\"", "", 0},
        {"quoted with inner blanks and hash", "PARAM_0: NAME \" a # b \"", " a # b ", 0},
        {"blanks after the closing quote", "PARAM_0: NAME \"a\"   ", "a", 0},
        {"keyword value after a tab", "PARAM_0: SEED\t\t9", "test", 9},
    };
    TempDir dir;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new object for each row keeps a value set by one row from satisfying the next.
        ParameterTemplateClass params;
        EXPECT_EQ(readInto(params, dir, "FORMAT: 1_0\nNUM_PARAM: 1\n" + row.paramLine + "\n"), "");
        EXPECT_EQ(params.NAME, row.name_);
        EXPECT_EQ(params.SEED, row.seed);
    }
}

TEST(TemplateReader, FormatLineVariants)
{
    TempDir dir;
    // Text after the version is ignored, and a carriage return at the end of the line does not
    // become part of the version. The count of 0 completes the file with no parameter lines.
    for (const char* format : {"FORMAT: 1_0", "FORMAT:\t1_0", "  FORMAT:   1_0   anything after", "FORMAT: 1_0\r"}) {
        SCOPED_TRACE(format);
        ParameterTemplateClass params;
        EXPECT_EQ(readInto(params, dir, std::string(format) + "\nNUM_PARAM: 0\n"), "");
    }
}

TEST(TemplateReader, BlankAndCommentLinesAfterTheLastParameter)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        int seed;
    };
    // In the last row the line "::" stands between the count and PARAM_0. It is skipped like a
    // blank line and does not use up the one parameter that the count allows.
    const std::vector<Case> cases = {
        {"after the last parameter", "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: SEED 6\n\n \t\n# done\n\t# indented\n", 6},
        {"after a count of 0", "FORMAT: 1_0\nNUM_PARAM: 0\n# nothing to set\n\n", 0},
        {"no newline after the last comment", "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: SEED 2\n#end", 2},
        {"colons only read as blank", "FORMAT: 1_0\nNUM_PARAM: 1\n::\nPARAM_0: SEED 4\n : \n", 4},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ParameterTemplateClass params;
        EXPECT_EQ(readInto(params, dir, row.text), "");
        EXPECT_EQ(params.SEED, row.seed);
    }
}

TEST(TemplateReader, LaterValueWinsAndErrorsKeepWhatWasRead)
{
    TempDir dir;
    // Repeating a keyword is no error as long as the PARAM_n numbers go on in order; the second
    // value replaces the first.
    ParameterTemplateClass twice;
    EXPECT_EQ(readInto(twice, dir, "FORMAT: 1_0\nNUM_PARAM: 2\nPARAM_0: NAME \"first\"\nPARAM_1: NAME \"second\"\n"),
              "");
    EXPECT_EQ(twice.NAME, "second");

    ParameterTemplateClass partial;
    const std::string path = dir.file("t.templ");
    EXPECT_EQ(
        readInto(partial, dir, "FORMAT: 1_0\nNUM_PARAM: 3\nPARAM_0: SEED 4\nPARAM_1: CLAMP_MAX 10\nPARAM_2: NAME x\n"),
        "ERROR: Invalid Template File file \"" + path + "(5)\"\nInvalid double-quoted string specified for NAME");
    EXPECT_EQ(partial.SEED, 4);
    EXPECT_EQ(partial.CLAMP_MAX, 10.0);
    EXPECT_EQ(partial.NAME, "test");
}

// Messages of the cases that this system decides for itself, and of the count edge cases.
TEST(TemplateReader, RejectedTemplates)
{
    TempDir dir;
    const std::string path = dir.file("t.templ");
    // Two forms of message occur. The reader's own puts the line number after the colon and ends
    // with a newline; the value parser's has the number in brackets after the path and no newline
    // at the end.
    const std::string invalid = "ERROR: Invalid template file \"" + path + "\":";
    const std::string parser = "ERROR: Invalid Template File file \"" + path;
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no version token", "FORMAT:\nNUM_PARAM: 0\n", invalid + "1 no format version given after \"FORMAT:\"\n"},
        {"no version token, blanks", "# c\nFORMAT:  \t\n", invalid + "2 no format version given after \"FORMAT:\"\n"},
        {"no keyword", "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0:\n",
         invalid + "3, no parameter name given after \"PARAM_0\"\n"},
        {"only blanks after the name", "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: \t \n",
         invalid + "3, no parameter name given after \"PARAM_0\"\n"},
        {"count without text", "FORMAT: 1_0\nNUM_PARAM\n", parser + "(2)\"\nNo \"NUM_PARAM\" specified"},
        {"count with colon only", "FORMAT: 1_0\nNUM_PARAM:\n", parser + "(2)\"\nNo \"NUM_PARAM\" specified"},
        {"keyword last on the line, number", "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: SEED",
         parser + "(3)\"\nNo \"SEED\" specified"},
        {"keyword and one blank, number", "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: CLAMP_MIN \n",
         parser + "(3)\"\nNo \"CLAMP_MIN\" specified"},
        {"keyword and one tab, string", "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: NAME\t\n",
         parser + "(3)\"\nInvalid double-quoted string specified for NAME"},
        {"keyword last, string", "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: OUTPUT_FILE\n",
         parser + "(3)\"\nInvalid double-quoted string specified for OUTPUT_FILE"},
        {"negative count", "FORMAT: 1_0\nNUM_PARAM: -1\nPARAM_0: SEED 1\nPARAM_1: SEED 2\n",
         invalid + "4 premature end of file encountered\n"},
        {"count given twice", "FORMAT: 1_0\nNUM_PARAM: 1\nNUM_PARAM: 1\n",
         "ERROR: Invalid file \"" + path + "\":3 expecting \"PARAM_0\" NOT \"NUM_PARAM\"\n"},
        {"tab after the keyword's delimiter, string", "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: NAME \t\"x\"\n",
         parser + "(3)\"\nInvalid double-quoted string specified for NAME"},
        {"keyword in lower case", "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: name \"x\"\n",
         invalid + "3, invalid parameter name \"name\"\n"},
        {"nul byte", "FORMAT: 1_0\nNUM_PARAM: 0\n" + std::string("# a\0b\n", 6),
         invalid + "3 binary data encountered, not a text file\n"},
        {"escape character", "FORMAT: 1_0\n\x1b[2J\n", invalid + "2 binary data encountered, not a text file\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ParameterTemplateClass params;
        // A row without an error message would expect "", so the table holds only texts that must
        // be refused.
        EXPECT_EQ(readInto(params, dir, row.text), row.message);
    }
}

TEST(TemplateReader, LineLengthLimit)
{
    TempDir dir;
    const std::string path = dir.file("t.templ");
    const std::string head = "FORMAT: 1_0\nNUM_PARAM: 1\n";
    // 9998 characters and the newline fill the 10000-byte buffer with its NUL.
    const std::string start = "PARAM_0: NAME \"";
    // The start has 15 characters, so 9998 - 15 - 1 = 9982 letters and the closing quote bring the
    // line to exactly 9998.
    const std::string fits = start + std::string(9998 - start.size() - 1, 'x') + "\"";
    // Stops the test if the arithmetic above no longer fits the start text, since the later cases
    // would then miss the limit they aim at.
    ASSERT_EQ(fits.size(), 9998u);
    {
        ParameterTemplateClass params;
        EXPECT_EQ(readInto(params, dir, head + fits + "\n"), "");
        // The value must arrive whole, with all 9982 letters, and not cut at some smaller buffer.
        EXPECT_EQ(params.NAME.size(), 9998u - start.size() - 1);
    }
    {
        // A carriage return before the newline is not counted.
        ParameterTemplateClass params;
        EXPECT_EQ(readInto(params, dir, head + fits + "\r\n"), "");
    }
    {
        // The last line without a newline may be one character longer.
        ParameterTemplateClass params;
        // "PARAM_0: SEED 3" has 15 characters, and 9984 blanks make 9999. With no newline to
        // store, that character takes its place in the buffer.
        EXPECT_EQ(readInto(params, dir, head + "PARAM_0: SEED 3" + std::string(9999 - 15, ' ')), "");
        EXPECT_EQ(params.SEED, 3);
    }
    const std::string tooLong =
        "ERROR: Invalid template file \"" + path + "\":3 line too long, the limit is 9998 characters\n";
    {
        ParameterTemplateClass params;
        // One letter more than in the fitting line: 15 + 9983 + 1 = 9999 characters, which with
        // the newline leaves no room for the NUL.
        const std::string longer = start + std::string(9998 - start.size(), 'x') + "\"";
        EXPECT_EQ(readInto(params, dir, head + longer + "\n"), tooLong);
        // The value must not be set from the part of the line that did fit.
        EXPECT_EQ(params.NAME, "test");
    }
    {
        // A comment line is limited too, and so is a line before the format line.
        ParameterTemplateClass params;
        EXPECT_EQ(readInto(params, dir, "FORMAT: 1_0\nNUM_PARAM: 0\n#" + std::string(20000, 'c') + "\n"), tooLong);
        EXPECT_EQ(readInto(params, dir, "\n\n#" + std::string(10000, 'c')),
                  "ERROR: Invalid template file \"" + path + "\":3 line too long, the limit is 9998 characters\n");
    }
}

TEST(TemplateReader, DirectoryIsRefused)
{
    TempDir dir;
    ParameterTemplateClass params;
    try {
        // On Linux a directory can be opened for reading and fails only when it is read, so it has
        // to be recognised as such to get this message instead of one about an empty file.
        params.readFile(dir.path().c_str());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ERROR: Unable to read template file \"" + dir.path() + "\": it is a directory.\n");
    }
}

TEST(TemplateReader, DeviceIsRefused)
{
    // /dev/zero would be one endless line of NUL bytes.
    ParameterTemplateClass params;
    try {
        // Refusing by file type ends the call at once, without depending on the line limit or on
        // the check for binary data.
        params.readFile("/dev/zero");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ERROR: Unable to read template file \"/dev/zero\": it is a device, not a file.\n");
    }
}

TEST(TemplateReader, PipeIsRead)
{
    TempDir dir;
    const std::string fifo = dir.file("t.fifo");
    // This assertion may leave the test early, so it has to come before the thread is started:
    // destroying a thread that was not joined ends the program.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe waits until the other end is opened too, so writing and reading need separate
    // threads. The lambda refers to the local path, which stays alive until the join.
    std::thread writer([&] { testsupport::writeFile(fifo, "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: SEED 8\n"); });
    ParameterTemplateClass params;
    // The macro catches a failure of the reader, so the join below is reached in either case.
    EXPECT_NO_THROW(params.readFile(fifo.c_str()));
    writer.join();
    EXPECT_EQ(params.SEED, 8);
}

TEST(TemplateReader, ByteOrderMarkAtTheStartIsSkipped)
{
    // These three bytes are the UTF-8 form of the byte order mark. Keeping them in a string of
    // their own also ends the last hex escape before the text that is appended.
    const std::string bom = "\xEF\xBB\xBF";
    struct Row {
        const char* name;
        std::string text;
        std::string error;  // "" when the file reads
        int seed;
    };
    const std::vector<Row> rows = {
        {"before the format line", bom + "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: SEED 8\n", "", 8},
        {"before a first comment", bom + "# heights\nFORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: SEED 9\n", "", 9},
        {"before a blank first line", bom + "\nFORMAT: 1_0\nNUM_PARAM: 0\n", "", 0},
        {"and nothing else", bom, "ERROR: Invalid template file \"<P>\":0 premature end of file encountered\n", 0},
        {"a second mark is text", bom + bom + "FORMAT: 1_0\nNUM_PARAM: 0\n",
         "ERROR: Invalid template file \"<P>\":1 expecting \"FORMAT:\" NOT \"" + bom + "FORMAT:\"\n", 0},
        {"on a later line", "FORMAT: 1_0\n" + bom + "NUM_PARAM: 0\n",
         "ERROR: Invalid Template File file \"<P>(2)\"\nExpecting \"NUM_PARAM\" NOT \"" + bom + "NUM_PARAM\"", 0},
        {"part of a mark only",
         "\xEF\xBB"
         "FORMAT: 1_0\n",
         "ERROR: Invalid template file \"<P>\":1 expecting \"FORMAT:\" NOT \"\xEF\xBB"
         "FORMAT:\"\n",
         0},
        {"one byte of it", "\xEF", "ERROR: Invalid template file \"<P>\":1 expecting \"FORMAT:\" NOT \"\xEF\"\n", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row has its own directory, so the path is unknown when the table is built and "<P>"
        // holds its place in the expected errors.
        TempDir dir;
        ParameterTemplateClass params;
        EXPECT_EQ(readInto(params, dir, r.text), withPath(r.error, dir.file("t.templ")));
        EXPECT_EQ(params.SEED, r.seed);
    }
}

TEST(TemplateReader, ByteOrderMarkThroughAPipe)
{
    // A pipe cannot be rewound: bytes that begin like a mark but are none are given back.
    struct Row {
        const char* name;
        std::string text;
        std::string error;
    };
    // The third row shows why three bytes must be examined: only the X tells that no mark is
    // there, and the message must then show all three bytes again.
    const std::vector<Row> rows = {
        {"a mark",
         "\xEF\xBB\xBF"
         "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: SEED 8\n",
         ""},
        {"no mark", "FORMAT: 1_0\nNUM_PARAM: 1\nPARAM_0: SEED 8\n", ""},
        {"two bytes of a mark", "\xEF\xBBX FORMAT: 1_0\n",
         "ERROR: Invalid template file \"<P>\":1 expecting \"FORMAT:\" NOT \"\xEF\xBBX\"\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const std::string fifo = dir.file("t.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] { testsupport::writeFile(fifo, r.text); });
        ParameterTemplateClass params;
        // readError returns the failure as text instead of letting it leave the loop, so the
        // writer is joined for the failing row too.
        const std::string error = readError(params, fifo);
        writer.join();
        EXPECT_EQ(error, withPath(r.error, fifo));
        EXPECT_EQ(params.SEED, r.error.empty() ? 8 : 0);
    }
}
