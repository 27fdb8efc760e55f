// Tests of the global_fn unit.
#include <gtest/gtest.h>

#include "global_fn.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// ---- Line reading, fields, quotes and number conversions ----

namespace {

// A stream positioned at the start of `bytes` (NULs included).
struct MemStream {
    explicit MemStream(const std::string& bytes) : file(tmpfile())
    {
        // The length comes from the string, not from a terminator, so embedded NULs reach the
        // stream too.
        fwrite(bytes.data(), 1, bytes.size(), file);
        // C requires a repositioning call between writing and reading the same stream. It also
        // puts the first read at byte 0.
        rewind(file);
    }
    // Closing a tmpfile() stream also deletes the file behind it, so no test leaves anything on
    // disk.
    ~MemStream() { fclose(file); }
    // The destructor closes the stream, so a copy would close the same FILE twice.
    MemStream(const MemStream&) = delete;
    MemStream& operator=(const MemStream&) = delete;
    FILE* file;
};

// One row describes one stream and the successive fgetline calls made on it. A row may stop before
// the end of the stream; whatever is left is then not checked.
struct BufLineCase {
    const char* name;
    std::string input;
    int bufSize;
    std::vector<std::pair<int, std::string>> reads;  // result and buffer text, call by call
};

}  // namespace

TEST(FgetlineBuffer, NormalisesLineEndsAndGuardsTheBuffer)
{
    // The result counts the stored characters, with CRLF stored as a single newline, and -1 marks
    // a line that did not fit. A size of 5 holds 4 characters plus the terminator, so the five
    // bytes of "abc\r\n" fit as "abc\n", while "abcd\n" is cut to "abcd". A size of 1 has room for
    // the terminator only, so even a lone newline gives -1.
    const std::vector<BufLineCase> cases = {
        {"crlf", "ab\r\n", 100, {{3, "ab\n"}, {0, ""}}},
        {"lf", "ab\n", 100, {{3, "ab\n"}, {0, ""}}},
        {"lone lf", "\n", 100, {{1, "\n"}, {0, ""}}},
        {"no line end", "ab", 100, {{2, "ab"}, {0, ""}}},
        {"cr at end of stream", "ab\r", 100, {{2, "ab"}, {0, ""}}},
        {"empty stream", "", 100, {{0, ""}, {0, ""}}},
        {"inner cr stays", "a\rb\n", 100, {{4, "a\rb\n"}}},
        {"two lines", "one\r\ntwo", 100, {{4, "one\n"}, {3, "two"}, {0, ""}}},
        {"exactly fits with newline", "abc\n", 5, {{4, "abc\n"}, {0, ""}}},
        {"exactly fits with crlf", "abc\r\n", 5, {{4, "abc\n"}, {0, ""}}},
        {"exactly fits at end of stream", "abcd", 5, {{4, "abcd"}, {0, ""}}},
        {"cr dropped at end of stream fits", "abcd\r", 5, {{4, "abcd"}, {0, ""}}},
        // The rest of a long line is consumed: the next call reads the next line.
        {"too long with newline", "abcd\nxy\n", 5, {{-1, "abcd"}, {3, "xy\n"}, {0, ""}}},
        {"too long, much longer", "abcdefghij\r\nxy", 5, {{-1, "abcd"}, {2, "xy"}}},
        {"too long at end of stream", "abcde", 5, {{-1, "abcd"}, {0, ""}}},
        {"newline alone in a one-byte buffer", "\nab", 1, {{-1, ""}, {-1, ""}}},
        {"nul byte is stored", std::string("a\0b\n", 4), 100, {{4, "a"}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // All reads of a row share this stream, so what one call consumes decides what the next
        // one sees.
        MemStream in(row.input);
        for (const auto& read : row.reads) {
            // Guard bytes after the buffer must stay untouched.
            std::vector<char> buf(row.bufSize + 8, '#');
            // The buffer is new for each call, so text left by an earlier read cannot satisfy the
            // comparison below.
            EXPECT_EQ(fgetline(in.file, buf.data(), row.bufSize), read.first);
            // The comparison stops at the first NUL. For the row with a NUL byte it sees only "a",
            // and the result of 4 is what shows that the rest was counted.
            EXPECT_STREQ(buf.data(), read.second.c_str());
            for (int k = row.bufSize; k < row.bufSize + 8; ++k) {
                EXPECT_EQ(buf[k], '#') << "written past the buffer at " << k;
            }
        }
    }
}

TEST(FgetlineBuffer, KeepsEveryByteOfANulLine)
{
    // The explicit length of 5 is needed because building the string from the bare literal would
    // stop at the NUL.
    MemStream in(std::string("a\0b\r\n", 5));
    char buf[16];
    // A fatal check, because the next line takes four bytes from the buffer and they are
    // meaningful only if the call stored that many.
    ASSERT_EQ(fgetline(in.file, buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf, 4), std::string("a\0b\n", 4));
}

TEST(FgetlineString, StripsLineEndsAndCounts)
{
    struct Case {
        const char* name;
        std::string input;
        // Despite its name, the flag decides whether the newline stays in the text; the carriage
        // return of a CRLF is dropped either way.
        bool keepcr;
        // Here the count is of bytes consumed, line end included, not of the text length: "ab\r\n"
        // gives 4 for both "ab\n" and "ab". An empty line therefore gives 1, which keeps it
        // distinct from the 0 at the end of the stream.
        std::vector<std::pair<int, std::string>> reads;
    };
    const std::vector<Case> cases = {
        {"crlf with newline kept", "ab\r\n", true, {{4, "ab\n"}, {0, ""}}},
        {"crlf without newline", "ab\r\n", false, {{4, "ab"}, {0, ""}}},
        {"lf", "ab\n", false, {{3, "ab"}}},
        {"lf kept", "ab\n", true, {{3, "ab\n"}}},
        {"cr at end of stream", "ab\r", true, {{3, "ab"}, {0, ""}}},
        {"no line end", "ab", true, {{2, "ab"}, {0, ""}}},
        {"empty line", "\nx", false, {{1, ""}, {1, "x"}}},
        {"empty stream", "", true, {{0, ""}}},
        {"inner cr stays", "a\rb\n", false, {{4, "a\rb"}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        MemStream in(row.input);
        // Starting with text shows that each call replaces the string, and that reading at the end
        // of the stream empties it.
        std::string line = "old text";
        for (const auto& read : row.reads) {
            EXPECT_EQ(fgetline(in.file, line, row.keepcr), read.first);
            EXPECT_EQ(line, read.second);
        }
    }
}

TEST(GetField, WalksFieldsAndMovesThePosition)
{
    // NAME occupies indexes 2 to 5, so the position afterwards is 6, the delimiter just behind the
    // field. The quoted part splits at its space, and its last field ends at 13, the text length.
    const std::string text = "  NAME  \"x y\"";
    int posn = 0;
    EXPECT_EQ(getField(text, posn, " \t\n"), "NAME");
    EXPECT_EQ(posn, 6);
    EXPECT_EQ(getField(text, posn, " \t\n"), "\"x");
    EXPECT_EQ(posn, 10);
    EXPECT_EQ(getField(text, posn, " \t\n"), "y\"");
    EXPECT_EQ(posn, 13);
    // Position 13 is still a valid start but holds no further field, so the call returns an empty
    // string and sets -1. The call after it shows that -1 is accepted as input and stays -1.
    EXPECT_EQ(getField(text, posn, " \t\n"), "");
    EXPECT_EQ(posn, -1);
    EXPECT_EQ(getField(text, posn, " \t\n"), "");
    EXPECT_EQ(posn, -1);
}

TEST(GetField, EdgeCases)
{
    struct Case {
        const char* name;
        std::string text;
        int start;
        const char* delims;
        std::string field;
        int posn;
    };
    // Leading delimiters are skipped as a run: in "a,,;b" from index 1 the field is found at 4 and
    // the position ends at 5. When no field is found the position becomes -1, whatever the start
    // was.
    const std::vector<Case> cases = {
        {"start beyond end", "abc", 10, " ", "", -1},
        {"start at end", "abc", 3, " ", "", -1},
        {"empty text", "", 0, " ", "", -1},
        {"only delimiters", " \t\n ", 0, " \t\n", "", -1},
        {"runs of delimiters", "a,,;b", 1, ",;", "b", 5},
        {"tab and newline", "\t5\n7", 0, " \t\n", "5", 2},
        {"start mid-field", "abcdef ghi", 2, " ", "cdef", 6},
        {"quote is ordinary", "\"a b\"", 0, " ", "\"a", 2},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        int posn = row.start;
        EXPECT_EQ(getField(row.text, posn, row.delims), row.field);
        EXPECT_EQ(posn, row.posn);
    }
}

TEST(RemoveQuotes, StripsOneEnclosingPair)
{
    // Spaces around the pair and a newline after it are removed along with the quotes, but a
    // leading tab or text after the closing quote prevents stripping. Without an enclosing pair
    // the input comes back unchanged, outer spaces included. Only the outermost pair goes, so an
    // inner quote survives.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"word\"", "word"},
        {"  \"word\"  ", "word"},
        {"\"word\"\n", "word"},
        {" \"a b \" \n", "a b "},
        {"\"\"", ""},
        {"\"", "\""},
        {"\"word", "\"word"},
        {"\t\"word\"", "\t\"word\""},
        {"'word'", "'word'"},
        {"\"a\"b\"", "a\"b"},
        {"", ""},
        {"   ", "   "},
        {" word ", " word "},
        {"\"word\" # note", "\"word\" # note"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE("[" + row.first + "]");
        EXPECT_EQ(remove_quotes(row.first), row.second);
    }
}

TEST(CvtStrToVal, Double)
{
    // Conversion stops at the first character that cannot belong to the number, so "12.5abc" is
    // accepted as 12.5. Hexadecimal input is accepted as well.
    const std::vector<std::pair<const char*, double>> good = {
        {"  -3e2", -300.0}, {"12.5abc", 12.5}, {"1e30", 1e30}, {"0x10", 16.0}, {"-0.0001", -0.0001}};
    for (const auto& row : good) {
        SCOPED_TRACE(row.first);
        double val = 7.0;
        EXPECT_EQ(cvtStrToVal(row.first, val), 0);
        EXPECT_DOUBLE_EQ(val, row.second);
    }
    for (const char* bad : {"abc", "", "  ", "+"}) {
        SCOPED_TRACE(bad);
        // A start value other than zero makes the stored 0.0 visible in the check after the
        // exception.
        double val = 7.0;
        try {
            cvtStrToVal(bad, val);
            // Reached only if nothing was thrown; without it a missing exception would go
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("ERROR in cvtStrToVal() : Unable to cvt to double \"") + bad + "\"");
        }
        EXPECT_EQ(val, 0.0);  // the failed conversion is stored
    }
}

TEST(CvtStrToVal, Complex)
{
    struct Good {
        const char* text;
        double re, im;
        // Number of characters used from the start of the text, leading spaces included: " 3 4
        // rest" gives 4.
        int consumed;
    };
    // The sign of the second number is enough to separate the two, so "1.5-2" needs no space.
    const std::vector<Good> good = {
        {"1.5 -2", 1.5, -2.0, 6}, {"1.5-2", 1.5, -2.0, 5}, {" 3 4 rest", 3.0, 4.0, 4}, {"0 1e3", 0.0, 1000.0, 5}};
    for (const auto& row : good) {
        SCOPED_TRACE(row.text);
        std::complex<double> val;
        EXPECT_EQ(cvtStrToVal(row.text, val), row.consumed);
        EXPECT_DOUBLE_EQ(val.real(), row.re);
        EXPECT_DOUBLE_EQ(val.imag(), row.im);
    }
    // Both parts are required, and the parenthesised form is rejected. In "1 x" the first number
    // is readable, yet the value must still keep both old parts.
    for (const char* bad : {"1.5", "(1,2)", "", "x 1", "1 x"}) {
        SCOPED_TRACE(bad);
        std::complex<double> val(9.0, 9.0);
        try {
            cvtStrToVal(bad, val);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("ERROR in cvtStrToVal() : Unable to cvt to std::complex<double> \"") + bad + "\"");
        }
        EXPECT_EQ(val, std::complex<double>(9.0, 9.0));  // unchanged on failure
    }
}

TEST(DigitText, BitsAndHex)
{
    struct Case {
        const char* name;
        std::string written;
        std::string expected;
    };
    // The '#' filling leaves no terminator in the buffer, so the returned string ends correctly
    // only if the call writes its own, even for a count of 0.
    auto bitsInt = [](int n, int count) {
        char buf[80];
        std::memset(buf, '#', sizeof(buf));
        get_bits(buf, n, count, 1);
        return std::string(buf);
    };
    // Same as above with a long long argument, which is needed for counts beyond 32 bits.
    auto bitsLong = [](long long n, int count) {
        char buf[80];
        std::memset(buf, '#', sizeof(buf));
        get_bits(buf, n, count, 1);
        return std::string(buf);
    };
    auto hex = [](int n, int count) {
        char buf[20];
        std::memset(buf, '#', sizeof(buf));
        get_hex(buf, n, count, 1);
        return std::string(buf);
    };
    // The count selects the lowest digits, padded with zeros on the left: 0x2AF gives "02AF" in
    // four digits and "AF" in two. INT_MIN is written as a subtraction because 2147483648 does not
    // fit an int.
    const std::vector<Case> cases = {
        {"bits of 5", bitsInt(5, 4), "0101"},
        {"bits of -1", bitsInt(-1, 3), "111"},
        {"32 bits of INT_MIN", bitsInt(-2147483647 - 1, 32), "1" + std::string(31, '0')},
        {"count 0", bitsInt(5, 0), ""},
        {"long long high bit", bitsLong(1LL << 40, 41), "1" + std::string(40, '0')},
        {"64 bits of -1", bitsLong(-1LL, 64), std::string(64, '1')},
        {"hex 0x2AF in 4", hex(0x2AF, 4), "02AF"},
        {"hex 0x2AF in 2", hex(0x2AF, 2), "AF"},
        {"hex -1 in 8", hex(-1, 8), "FFFFFFFF"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.written, row.expected);
    }
}

TEST(DigitText, WithoutTerminatorWritesExactlyCount)
{
    char buf[8];
    std::memset(buf, '#', sizeof(buf));
    // With a last argument of 0 no terminator is written, so the string below is built from an
    // explicit length of 8.
    get_bits(buf, 5, 3, 0);
    EXPECT_EQ(std::string(buf, 8), "101#####");
    // Refilled so that the digits of the previous call cannot pass for those of the next.
    std::memset(buf, '#', sizeof(buf));
    get_bits(buf, 5LL, 3, 0);
    EXPECT_EQ(std::string(buf, 8), "101#####");
    std::memset(buf, '#', sizeof(buf));
    get_hex(buf, 0xAB, 2, 0);
    EXPECT_EQ(std::string(buf, 8), "AB######");
}

// ---- end of line reading, fields, quotes and number conversions ----
