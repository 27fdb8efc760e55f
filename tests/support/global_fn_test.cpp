// Tests of the global_fn unit, one block per group of utilities, as tables of cases where
// the cases share their shape.
#include <gtest/gtest.h>

#include "support/global_fn.h"
#include "testlib/test_support.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// ---- Line reading, fields, quotes and number conversions ----

namespace {

// A stream positioned at the start of `bytes` (NULs included).
struct MemStream {
    explicit MemStream(const std::string& bytes) : file(tmpfile())
    {
        // The length is passed explicitly, so NULs inside the input reach the file too. The rewind
        // that follows is also what C requires between writing and reading on one update stream.
        fwrite(bytes.data(), 1, bytes.size(), file);
        rewind(file);
    }
    ~MemStream() { fclose(file); }
    // The struct owns its FILE, so a copy would close the same stream a second time.
    MemStream(const MemStream&) = delete;
    MemStream& operator=(const MemStream&) = delete;
    FILE* file;
};

struct BufLineCase {
    const char* name;
    std::string input;
    // Counts the terminator as well: with 5 there is room for four characters, so "abc\n" fits
    // while "abcd\n" gives -1 and the stored start "abcd".
    int bufSize;
    std::vector<std::pair<int, std::string>> reads;  // result and buffer text, call by call
};

}  // namespace

// The result is the length of the stored text after the '\r' of a line end is dropped, so "ab\r\n"
// gives 3. 0 means end of stream and -1 a line that did not fit. In a one-byte buffer even a lone
// newline does not fit, yet it is consumed, and the next call goes on to "ab".
TEST(FgetlineBuffer, NormalisesLineEndsAndGuardsTheBuffer)
{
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
        MemStream in(row.input);
        for (const auto& read : row.reads) {
            // Guard bytes after the buffer must stay untouched.
            std::vector<char> buf(row.bufSize + 8, '#');
            EXPECT_EQ(fgetline(in.file, buf.data(), row.bufSize), read.first);
            // Compares up to the first NUL only, which is why the row with an embedded NUL expects
            // length 4 but the text "a". The next test looks at all its bytes.
            EXPECT_STREQ(buf.data(), read.second.c_str());
            for (int k = row.bufSize; k < row.bufSize + 8; ++k) {
                EXPECT_EQ(buf[k], '#') << "written past the buffer at " << k;
            }
        }
    }
}

TEST(FgetlineBuffer, KeepsEveryByteOfANulLine)
{
    MemStream in(std::string("a\0b\r\n", 5));
    char buf[16];
    ASSERT_EQ(fgetline(in.file, buf, sizeof(buf)), 4);
    // Built from pointer and length because a C string would end after "a". Of the five input
    // bytes four remain: 'a', NUL, 'b' and '\n'; only the '\r' is gone.
    EXPECT_EQ(std::string(buf, 4), std::string("a\0b\n", 4));
}

TEST(FgetlineString, StripsLineEndsAndCounts)
{
    struct Case {
        const char* name;
        std::string input;
        // Decides whether the line keeps its '\n'. The '\r' of a line end is dropped either way:
        // "ab\r\n" gives "ab\n" when this is true and "ab" when it is false.
        bool keepcr;
        std::vector<std::pair<int, std::string>> reads;
    };
    // Unlike the buffer form, the result counts the bytes consumed, not those stored: "ab\r\n"
    // gives 4 whichever text is kept, and "ab\r" gives 3 with the text "ab". An empty line
    // therefore gives 1 and stays distinct from the 0 at end of stream.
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
        // The old text must be gone after the first read, also when that read meets the end of the
        // stream at once and leaves the string empty.
        std::string line = "old text";
        for (const auto& read : row.reads) {
            EXPECT_EQ(fgetline(in.file, line, row.keepcr), read.first);
            EXPECT_EQ(line, read.second);
        }
    }
}

// A call skips delimiters from posn on, takes the field and leaves posn on the character just
// behind it. Here NAME occupies 2 to 5, so posn becomes 6; the last field ends at 13, the length
// of the text, which is still a valid position.
TEST(GetField, WalksFieldsAndMovesThePosition)
{
    const std::string text = "  NAME  \"x y\"";
    int posn = 0;
    EXPECT_EQ(getField(text, posn, " \t\n"), "NAME");
    EXPECT_EQ(posn, 6);
    EXPECT_EQ(getField(text, posn, " \t\n"), "\"x");
    EXPECT_EQ(posn, 10);
    EXPECT_EQ(getField(text, posn, " \t\n"), "y\"");
    EXPECT_EQ(posn, 13);
    EXPECT_EQ(getField(text, posn, " \t\n"), "");
    // With no field left the position becomes -1. This tells "no more fields" apart from a field
    // that ended exactly at the end of the text, and a further call with -1 leaves it as it is.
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
    // A start inside a field gives the rest of that field. For "a,,;b" from 1, the delimiters at 1
    // to 3 are skipped, the field is at 4 and the position ends at 5. Starting at or beyond the
    // end is no error; it gives an empty field and -1.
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

// Blanks and newlines outside the quotes go only together with a pair of quotes; without a pair
// the text comes back whole, blanks included. A tab in front of the quote prevents the match, a
// single quote is not its own partner, and text after the closing quote leaves everything as it
// was.
TEST(RemoveQuotes, StripsOneEnclosingPair)
{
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
    // Blanks in front and text behind the number are accepted, so "12.5abc" is 12.5, and
    // hexadecimal input works as well. This overload returns 0 on success, whereas the complex one
    // returns a count.
    const std::vector<std::pair<const char*, double>> good = {
        {"  -3e2", -300.0}, {"12.5abc", 12.5}, {"1e30", 1e30}, {"0x10", 16.0}, {"-0.0001", -0.0001}};
    for (const auto& row : good) {
        SCOPED_TRACE(row.first);
        // No row expects 7.0, so a call that forgot to store its result would be noticed.
        double val = 7.0;
        EXPECT_EQ(cvtStrToVal(row.first, val), 0);
        EXPECT_DOUBLE_EQ(val, row.second);
    }
    for (const char* bad : {"abc", "", "  ", "+"}) {
        SCOPED_TRACE(bad);
        double val = 7.0;
        // Caught by hand rather than with EXPECT_THROW because the exact message matters: it
        // quotes the rejected text unchanged.
        try {
            cvtStrToVal(bad, val);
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
        int consumed;
    };
    // The consumed count covers blanks in front and both numbers but nothing behind them: " 3 4
    // rest" gives 4. A sign is enough to separate the numbers, so "1.5-2" is read as 1.5 and -2
    // with 5 characters consumed.
    const std::vector<Good> good = {
        {"1.5 -2", 1.5, -2.0, 6}, {"1.5-2", 1.5, -2.0, 5}, {" 3 4 rest", 3.0, 4.0, 4}, {"0 1e3", 0.0, 1000.0, 5}};
    for (const auto& row : good) {
        SCOPED_TRACE(row.text);
        std::complex<double> val;
        EXPECT_EQ(cvtStrToVal(row.text, val), row.consumed);
        EXPECT_DOUBLE_EQ(val.real(), row.re);
        EXPECT_DOUBLE_EQ(val.imag(), row.im);
    }
    // Both parts are required, so a lone real number is an error, and so is the bracketed form
    // "(1,2)".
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
    // The lambdas fill the buffer with '#' first, so the returned text has the expected length
    // only if the terminator was written right behind the digits. The parameter type of n picks
    // the int or the long long overload, so each needs a lambda of its own.
    auto bitsInt = [](int n, int count) {
        char buf[80];
        std::memset(buf, '#', sizeof(buf));
        get_bits(buf, n, count, 1);
        return std::string(buf);
    };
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
    // The count selects the lowest digits, most significant first: 5 in four bits is "0101", and
    // 0x2AF in two hex digits loses its 2 and gives "AF". Negative values show their two's
    // complement bits. INT_MIN is written as a difference because 2147483648 does not fit an int
    // literal.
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
    // With 0 as the last argument exactly count characters are written and no terminator, so the
    // other five '#' must survive. A caller must not treat such a buffer as a C string.
    get_bits(buf, 5, 3, 0);
    EXPECT_EQ(std::string(buf, 8), "101#####");
    std::memset(buf, '#', sizeof(buf));
    // The LL suffix selects the long long overload for the same check.
    get_bits(buf, 5LL, 3, 0);
    EXPECT_EQ(std::string(buf, 8), "101#####");
    std::memset(buf, '#', sizeof(buf));
    get_hex(buf, 0xAB, 2, 0);
    EXPECT_EQ(std::string(buf, 8), "AB######");
}

TEST(CvtStrToVal, NullTextReadsAsEmpty)
{
    double d = 7.0;
    try {
        // A null pointer takes the same path as "", so the message quotes an empty text. The type
        // of the second argument selects the conversion.
        cvtStrToVal(nullptr, d);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ERROR in cvtStrToVal() : Unable to cvt to double \"\"");
    }
    std::complex<double> c(9.0, 9.0);
    try {
        cvtStrToVal(nullptr, c);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ERROR in cvtStrToVal() : Unable to cvt to std::complex<double> \"\"");
    }
    EXPECT_EQ(c, std::complex<double>(9.0, 9.0));
}

// Counts beyond the value's width give leading zeros; a negative count writes only the terminator.
TEST(DigitText, CountsOutsideTheWidth)
{
    struct Case {
        const char* name;
        // Each row writes into the buffer handed to it instead of returning text, because a
        // negative count can leave the buffer wholly untouched and the test has to see that.
        std::function<void(char*)> write;
        std::string expected;  // the buffer up to its first '#', terminator included
    };
    const std::string nul(1, '\0');
    // Digits beyond the width are zeros, not copies of the sign: 34 bits of -1 are two zeros and
    // 32 ones, and ten hex digits of -1 are "00FFFFFFFF". The terminator is spelled out in the
    // expected text so that its absence can be told apart.
    const std::vector<Case> cases = {
        {"int bits, 34 of -1", [](char* b) { get_bits(b, -1, 34, 1); }, "00" + std::string(32, '1') + nul},
        {"long long bits, 66 of 1", [](char* b) { get_bits(b, 1LL, 66, 1); }, std::string(65, '0') + "1" + nul},
        {"hex, 10 of -1", [](char* b) { get_hex(b, -1, 10, 1); }, "00FFFFFFFF" + nul},
        {"int bits, negative count", [](char* b) { get_bits(b, 5, -3, 1); }, nul},
        {"long long bits, negative count", [](char* b) { get_bits(b, 5LL, -1, 1); }, nul},
        {"hex, negative count", [](char* b) { get_hex(b, 5, -2, 1); }, nul},
        {"negative count, no terminator", [](char* b) { get_hex(b, 5, -2, 0); }, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        char buf[80];
        std::memset(buf, '#', sizeof(buf));
        row.write(buf);
        // Takes all 80 bytes, NULs included, and cuts at the first untouched '#'. A negative count
        // thus gives one NUL with a terminator and an empty string without.
        const std::string written(buf, sizeof(buf));
        EXPECT_EQ(written.substr(0, written.find('#')), row.expected);
    }
}

// ---- end of line reading, fields, quotes and number conversions ----

// ======== Text splitting and quoting ========

namespace {

using Words = std::vector<std::string>;

// A malloc copy, as the char* helpers expect their buffers.
char* mallocCopy(const std::string& text)
{
    // The caller owns the copy and must release it with free, not delete. The extra byte carries
    // the terminator along.
    char* buf = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return buf;
}

}  // namespace

// A delimiter ends a piece rather than separating two, so one at the very end opens no further
// piece: "a,b," gives two pieces and "a,," gives "a" and one empty piece. Empty text gives no
// pieces at all. splitCSV further down differs: there "a," has two fields.
TEST(Split, PiecesAsGetlineYieldsThem)
{
    struct Row {
        const char* name;
        std::string text;
        char delim;
        Words expected;
    };
    const Row rows[] = {
        {"empty text", "", ',', {}},
        {"no delimiter", "abc", ',', {"abc"}},
        {"two pieces", "a,b", ',', {"a", "b"}},
        {"adjacent delimiters", "a,,b", ',', {"a", "", "b"}},
        {"leading delimiter", ",a", ',', {"", "a"}},
        {"single trailing delimiter", "a,b,", ',', {"a", "b"}},
        {"two trailing delimiters", "a,,", ',', {"a", ""}},
        {"other delimiter", "x y", ' ', {"x", "y"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(split(row.text, row.delim), row.expected);
    }
}

TEST(Split, AppendsToTheGivenVector)
{
    Words out{"keep"};
    Words& ref = split("a,b,", ',', out);
    // The result is a reference to the caller's own vector, not a copy. The vector is not cleared,
    // so a second call adds its pieces behind the first ones.
    EXPECT_EQ(&ref, &out);
    split("a,b,", ',', out);
    EXPECT_EQ(out, (Words{"keep", "a", "b", "a", "b"}));
}

TEST(SplitOptions, WordsAndSingleQuotes)
{
    struct Row {
        const char* name;
        std::string cmd;
        Words expected;
    };
    // A single quote opens a quoted word only where a word begins: "a'b" stays one word, while in
    // "'x'y" the closing quote ends the first word and y starts another without a blank between.
    // Only blanks separate, so tabs become part of a word, and '' is the way to give an empty
    // word.
    const Row rows[] = {
        {"plain and quoted", "-a 'b c' d", {"-a", "b c", "d"}},
        {"empty quotes", "''", {""}},
        {"empty command", "", {}},
        {"blanks only", "   ", {}},
        {"tabs are text", "\t\t", {"\t\t"}},
        {"quote right after quote", "'x'y", {"x", "y"}},
        {"quote inside a plain word", "a'b", {"a'b"}},
        {"blanks around", "  ab   cd  ", {"ab", "cd"}},
        {"double quotes have no meaning", "\"a b\"", {"\"a", "b\""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(splitOptions(row.cmd), row.expected);
    }
}

TEST(SplitOptions, UnmatchedSingleQuoteThrows)
{
    // In "a 'b" the quote stands at the start of a word and is therefore an opening one that lacks
    // its partner, unlike the quote in "a'b" above, which is plain text. The message repeats the
    // whole command and ends in a newline.
    for (const std::string cmd : {"'", "'abc", "a 'b"}) {
        SCOPED_TRACE(cmd);
        try {
            splitOptions(cmd);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "ERROR: Unable to splitOptions() for command \"" + cmd + "\" unmatched single quote.\n");
        }
    }
}

TEST(SplitCsv, Fields)
{
    struct Row {
        const char* name;
        std::string line;
        Words expected;
    };
    // A comma separates, so a trailing one leaves an empty last field. An empty record has no
    // fields, yet one of blanks only has a single empty field. Within quotes everything is kept
    // and a doubled quote stands for one: in \"\"\"\" the outer two enclose the field and the
    // inner two give one quote character.
    const Row rows[] = {
        {"two fields", "a,b", {"a", "b"}},
        {"empty middle field", "a,,b", {"a", "", "b"}},
        {"lone comma", ",", {"", ""}},
        {"trailing comma", "a,", {"a", ""}},
        {"blanks trimmed", " a , b ", {"a", "b"}},
        {"quoted comma", "\"a,b\",c", {"a,b", "c"}},
        {"doubled quote", "\"a\"\"b\"", {"a\"b"}},
        {"quote inside unquoted field", "x\"y,z", {"x\"y", "z"}},
        {"empty record", "", {}},
        {"three blanks", "   ", {""}},
        {"single escaped quote", "\"\"\"\"", {"\""}},
        {"four quotes inside", "\"\"\"\"\"\"", {"\"\""}},
        {"blanks after closing quote", "\"a\"  ", {"a"}},
        {"blanks after trailing comma", "a,  ", {"a", ""}},
        {"quoted then trailing comma", "\"a\",", {"a", ""}},
        {"quoted keeps blanks and tabs", "\" a\tb \",c", {" a\tb ", "c"}},
        {"tabs and newline trimmed", "\ta\n,b", {"a", "b"}},
        {"field of blanks and tabs", "\t ,x", {"", "x"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(splitCSV(row.line), row.expected);
    }
}

TEST(SplitCsv, BadQuotesThrow)
{
    struct Row {
        std::string line;
        const char* ending;
    };
    // Two kinds of error. Behind a closing quote only blanks may come before the comma, so a
    // letter or even a tab gives "invalid quotes". In "ab"" the last two quotes read as one
    // escaped quote, so the field is still open at the end and the error is "unmatched quote".
    const Row rows[] = {
        {"\"abc\"x", "\" invalid quotes.\n"}, {"\"a\"\t,b", "\" invalid quotes.\n"},
        {"\"abc", "\" unmatched quote.\n"},   {"\"ab\"\"", "\" unmatched quote.\n"},
        {"a,\"", "\" unmatched quote.\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        try {
            splitCSV(row.line);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "ERROR: Unable to splitCSV() for command \"" + row.line + row.ending);
        }
    }
}

TEST(GetCsvField, FieldsWithoutCopying)
{
    struct Row {
        const char* name;
        const char* text;
        bool trim;
        int expectedOffset;  // of the field start from the text
        int expectedLen;
        int expectedNext;  // offset of the returned position, -1 for null
    };
    // The returned position lies just behind the separator. For " ab \t,c" with trimming the field
    // starts at 1 with length 2, the comma is at 5 and the next position is 6. After "ab," the
    // position is 3, on the terminator and not null, so one more call yields the empty last field.
    const Row rows[] = {
        {"empty first field", ",x", false, 0, 0, 1},          {"last field", "abc", false, 0, 3, -1},
        {"blanks trimmed to nothing", "   ,", true, 3, 0, 4}, {"blanks kept untrimmed", "   ,", false, 0, 3, 4},
        {"trim both ends", " ab \t,c", true, 1, 2, 6},        {"empty text", "", false, 0, 0, -1},
        {"field then comma at end", "ab,", false, 0, 2, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const char* start = nullptr;
        // Both outputs start with values no row expects, so they must be set in every case,
        // including the empty text.
        int len = -5;
        const char* next = getCSVField(row.text, start, len, row.trim, ',');
        // The field start points into the text itself. The field is not terminated there, so it is
        // usable only together with its length and only while the text lives.
        EXPECT_EQ(start - row.text, row.expectedOffset);
        EXPECT_EQ(len, row.expectedLen);
        if (row.expectedNext < 0) {
            EXPECT_EQ(next, nullptr);
        } else {
            EXPECT_EQ(next - row.text, row.expectedNext);
        }
    }
}

TEST(GetCsvField, WalksALine)
{
    const char* line = "1; two ;;3";
    std::vector<std::string> fields;
    const char* p = line;
    // Null comes back together with the last field, so the field must be stored before the loop
    // condition is tested again. The four calls give "1", "two" without its blanks, the empty
    // field between the two semicolons, and "3".
    while (p != nullptr) {
        const char* start = nullptr;
        int len = 0;
        p = getCSVField(p, start, len, true, ';');
        fields.emplace_back(start, len);
    }
    EXPECT_EQ(fields, (Words{"1", "two", "", "3"}));
}

TEST(GetCsvField, NulSeparatorStopsAtTheEnd)
{
    const char* start = nullptr;
    int len = 0;
    // The terminator must not count as a separator found, or the returned position would lie
    // beyond the end of the text.
    EXPECT_EQ(getCSVField("abc", start, len, false, '\0'), nullptr);
    EXPECT_EQ(len, 3);
}

TEST(RemoveQuotesBuffer, StripsOnePairInPlace)
{
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
        // When a pair is stripped the result is a different pointer from the argument, so whoever
        // owns the buffer must keep the original pointer for freeing it.
        bool sameStart;  // the argument itself comes back
    };
    const Row rows[] = {
        {"blanks and newline around", "  \"abc\"  \n", "abc", false},
        {"lone quote", "\"", "\"", true},
        {"opening quote only", "\"abc", "\"abc", true},
        {"empty quotes", "\"\"", "", false},
        {"no quotes, blanks kept", "  abc ", "  abc ", true},
        {"tab before quote", "\t\"a\"", "\t\"a\"", true},
        {"inner quotes stay", "\"a\"b\"", "a\"b", false},
        {"empty text", "", "", true},
        {"blanks only", "   ", "   ", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A writable copy with its own terminator is needed because the function changes the text
        // in place.
        std::vector<char> buf(row.text.begin(), row.text.end());
        buf.push_back('\0');
        char* result = remove_quotes(buf.data());
        EXPECT_EQ(std::string(result), row.expected);
        EXPECT_EQ(result == buf.data(), row.sameStart);
    }
    EXPECT_EQ(remove_quotes(static_cast<char*>(nullptr)), nullptr);
}

TEST(EscapeQuotes, BackslashBeforeEveryQuote)
{
    char* plain = mallocCopy("no quotes here");
    char* const before = plain;
    // Without quotes there is nothing to insert, and both the result and the caller's pointer must
    // still be the original buffer.
    EXPECT_EQ(escape_quotes(plain), before);
    EXPECT_EQ(plain, before);
    std::free(plain);

    struct Row {
        std::string text;
        std::string expected;
    };
    const Row rows[] = {
        {"a\"b", "a\\\"b"},
        {"\"", "\\\""},
        {"\"\"x\"", "\\\"\\\"x\\\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        char* buf = mallocCopy(row.text);
        char* result = escape_quotes(buf);
        // The text grows by one character per quote, so three quotes in four characters make
        // seven. The caller's pointer must match the result afterwards, or the free below would
        // release the wrong address.
        EXPECT_EQ(result, buf);
        EXPECT_EQ(std::string(buf), row.expected);
        std::free(buf);
    }
}

// ======== Column data files ========

namespace {

// Starting values that a reader does not return: a status of -1 means no reader stored one, and a
// count still at -7 shows that the reader refused before touching it.
struct ReadResult {
    int status = -1;
    int count = -7;
    std::vector<double> x, y, z;
    std::string out;
};

ReadResult readColumnsFrom(const std::string& path, int cols, int maxNumPts, int maxLineSize = 100)
{
    ReadResult r;
    // Limits of zero and below are tested too. Converting -3 to size_t directly would ask for a
    // huge vector, so at least one element is made while the reader still gets the original limit.
    const size_t room = maxNumPts > 0 ? static_cast<size_t>(maxNumPts) : 1;
    r.x.assign(room, -99.0);
    r.y.assign(room, -99.0);
    r.z.assign(room, -99.0);
    // The readers report errors on standard output. Capturing it for every call lets the tests
    // check the message, and also that a successful read prints nothing.
    testing::internal::CaptureStdout();
    if (cols == 2) {
        r.status = readTwoCol(r.x.data(), r.y.data(), r.count, path.c_str(), maxNumPts, maxLineSize);
    } else {
        r.status = readThreeCol(r.x.data(), r.y.data(), r.z.data(), r.count, path.c_str(), maxNumPts, maxLineSize);
    }
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// The path is chosen in here and unknown to the caller, so tests that compare a message containing
// the path make their own directory and call readColumnsFrom instead.
ReadResult readText(const std::string& text, int cols, int maxNumPts, int maxLineSize = 100)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("cols.txt");
    testsupport::writeFile(path, text);
    ReadResult r = readColumnsFrom(path, cols, maxNumPts, maxLineSize);
    return r;
}

}  // namespace

TEST(ReadTwoCol, OneLineForms)
{
    struct Row {
        const char* name;
        std::string line;
        double x, y;
    };
    // Blanks, tabs and commas separate, in any mixture, and a missing value reads as 0: "7" gives
    // 7 and 0, and ",3" gives 0 and 3. A '#' makes a comment only at the start of a line; in "1#x
    // 2" the rest of the first word is ignored and 2 is still the second value.
    const Row rows[] = {
        {"blank separated", "1 2\n", 1, 2},
        {"comma separated", "1,2\n", 1, 2},
        {"comma tab blank mix", "1 ,\t 2\n", 1, 2},
        {"leading blanks and tab", "  \t1\t2\n", 1, 2},
        {"extra column ignored", "1.5 2.5 extra\n", 1.5, 2.5},
        {"blank after last value", "1 \n", 1, 0},
        {"only one value", "7\n", 7, 0},
        {"hash inside a data line", "1#x 2\n", 1, 2},
        {"carriage return line end", "1 2\r\n", 1, 2},
        {"no line end", "3 4", 3, 4},
        {"one value without line end", "5", 5, 0},
        {"exponents and signs", "-1e2 +2.5E-1\n", -100, 0.25},
        {"leading comma", ",3\n", 0, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ReadResult r = readText(row.line, 2, 5);
        EXPECT_EQ(r.status, 1);
        ASSERT_EQ(r.count, 1);
        EXPECT_DOUBLE_EQ(r.x[0], row.x);
        EXPECT_DOUBLE_EQ(r.y[0], row.y);
        EXPECT_EQ(r.out, "");
    }
}

TEST(ReadTwoCol, CommentsAndBlankLinesAreSkipped)
{
    const std::string text =
        "# header\n"
        "\n"
        "  # indented comment\n"
        "1 10\n"
        "\t\n"
        "2 20\r\n"
        "   \r\n"
        "3 30\n"
        "  ";  // a last line of blanks only
    // The limit equals the number of data lines. It would be exceeded if comments, blank lines or
    // the final line of blanks counted as points.
    ReadResult r = readText(text, 2, 3);
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.count, 3);
    EXPECT_EQ(r.x, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(r.y, (std::vector<double>{10, 20, 30}));
    EXPECT_EQ(r.out, "");
}

TEST(ReadTwoCol, EmptyFileGivesNoPoints)
{
    ReadResult r = readText("", 2, 3);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.count, 0);
}

TEST(ReadTwoCol, TooManyPoints)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("pts.txt");
    testsupport::writeFile(path, "1 1\n# c\n2 2\n3 3\n");
    // The third data line breaks the limit of 2. The read fails, but the points already stored
    // stay valid and the count says how many there are; the comment line uses up no room.
    ReadResult r = readColumnsFrom(path, 2, 2);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.x, (std::vector<double>{1, 2}));
    EXPECT_EQ(r.out, "ERROR in routine readTwoCol()\nNumber of points in file " + path + " exceeds maxNumPts = 2\n");
}

TEST(ReadTwoCol, NoRoomAtAllIsRefused)
{
    for (int maxNumPts : {0, -3}) {
        SCOPED_TRACE(maxNumPts);
        ReadResult r = readText("1 2\n", 2, maxNumPts);
        EXPECT_EQ(r.status, 0);
        // The count is 0 here, not the -7 of a missing file: the limit is only found to be
        // exceeded once reading has begun and the count has been set.
        EXPECT_EQ(r.count, 0);
        EXPECT_NE(r.out.find("exceeds maxNumPts = " + std::to_string(maxNumPts)), std::string::npos);
    }
}

TEST(ReadTwoCol, MissingFileLeavesCountAlone)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("none.txt");
    ReadResult r = readColumnsFrom(path, 2, 4);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, -7);
    EXPECT_EQ(r.out, "ERROR: Unable to read from file " + path + "\n");
}

TEST(ReadTwoCol, OverlongLineIsRefused)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("long.txt");
    // "1 2\n" needs 4 bytes and the NUL: a longest line length of 4 holds it, of 3 does not.
    testsupport::writeFile(path, "5 6\n1 2\n");
    ReadResult fits = readColumnsFrom(path, 2, 4, 4);
    EXPECT_EQ(fits.status, 1);
    EXPECT_EQ(fits.count, 2);

    ReadResult tooLong = readColumnsFrom(path, 2, 4, 3);
    EXPECT_EQ(tooLong.status, 0);
    // The very first line is already too long, so nothing was stored before the refusal.
    EXPECT_EQ(tooLong.count, 0);
    EXPECT_EQ(tooLong.out, "ERROR in routine readTwoCol()\nLine 1 of file " + path + " is longer than 3 characters\n");
}

TEST(ReadTwoCol, NonPositiveLineLengthIsRefused)
{
    ReadResult r = readText("1 2\n", 2, 4, 0);
    EXPECT_EQ(r.status, 0);
    // An unusable line length is refused before the count is touched.
    EXPECT_EQ(r.count, -7);
    EXPECT_NE(r.out.find("ERROR in routine readTwoCol()\nLongest line length 0 for file "), std::string::npos);
}

TEST(ReadTwoCol, ReadsStandardInput)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("in.txt");
    testsupport::writeFile(path, "1 2\n3 4\n");
    // Output still waiting in stdio buffers would otherwise exist in both processes after the fork
    // and could appear twice.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The name "stdin" selects standard input instead of a file. It is redirected in the child
        // so that the test program keeps its own input.
        if (freopen(path.c_str(), "rb", stdin) == nullptr) {
            _exit(3);
        }
        double x[4], y[4];
        int n = 0;
        const int ok = readTwoCol(x, y, n, "stdin", 4, 100);
        // The child reports by exit code: 0 for the right values, 1 for wrong ones, 3 when the
        // redirection failed. _exit leaves without running the exit handlers inherited from the
        // test program.
        _exit(ok == 1 && n == 2 && x[0] == 1 && y[0] == 2 && x[1] == 3 && y[1] == 4 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit code has a meaning only after a normal end, so a child killed by a signal must stop
    // the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ReadThreeCol, ThreeValuesPerLine)
{
    ReadResult r = readText("1 2 3\n4,5,6\r\n# c\n7\t8\n", 3, 3);
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.count, 3);
    EXPECT_EQ(r.x, (std::vector<double>{1, 4, 7}));
    EXPECT_EQ(r.y, (std::vector<double>{2, 5, 8}));
    EXPECT_EQ(r.z, (std::vector<double>{3, 6, 0}));  // the short last line gives 0 for z
}

TEST(ReadThreeCol, TooManyPointsNamesItsRoutine)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("pts.txt");
    testsupport::writeFile(path, "1 1 1\n2 2 2\n");
    ReadResult r = readColumnsFrom(path, 3, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.out, "ERROR in routine readThreeCol()\nNumber of points in file " + path + " exceeds maxNumPts = 1\n");
}

// Every refusal of the two readers, with its exact text and the routine it names.
TEST(ReadCols, RefusalMessagesOfBothReaders)
{
    testsupport::TempDir dir;
    const std::string data = dir.file("data.txt");
    testsupport::writeFile(data, "1 2 3\n");
    const std::string missing = dir.file("missing.txt");
    for (const int cols : {2, 3}) {
        const std::string routine = cols == 2 ? "readTwoCol()" : "readThreeCol()";
        struct Row {
            const char* name;
            std::string path;
            int maxLineSize;
            int expectedCount;
            std::string expectedOut;
        };
        // The expected count shows how far each call got: -7 where the file or the line length is
        // refused beforehand, 0 where reading had begun. "1 2 3\n" has six characters with its
        // newline, so 5 is too short and the 6 used below just fits.
        const Row rows[] = {
            {"missing file", missing, 100, -7, "ERROR: Unable to read from file " + missing + "\n"},
            {"line longer than given", data, 5, 0,
             "ERROR in routine " + routine + "\nLine 1 of file " + data + " is longer than 5 characters\n"},
            {"zero line length", data, 0, -7,
             "ERROR in routine " + routine + "\nLongest line length 0 for file " + data + " must be positive\n"},
            {"negative line length", data, -2, -7,
             "ERROR in routine " + routine + "\nLongest line length -2 for file " + data + " must be positive\n"},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(routine + " " + row.name);
            ReadResult r = readColumnsFrom(row.path, cols, 4, row.maxLineSize);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.count, row.expectedCount);
            EXPECT_EQ(r.out, row.expectedOut);
        }
        // The line with its newline fits exactly.
        SCOPED_TRACE(routine + " line of exactly the given length");
        ReadResult fits = readColumnsFrom(data, cols, 4, 6);
        EXPECT_EQ(fits.status, 1);
        EXPECT_EQ(fits.count, 1);
        EXPECT_EQ(fits.out, "");
    }
}

TEST(WriteCols, RowsThenOneNewline)
{
    testsupport::TempDir dir;
    const double x[] = {1.5, -2};
    const double y[] = {3, 4.25};
    // The format is applied once per row and brings its own newline; a single extra newline
    // follows after the last row. With no rows, as further down, that newline is the whole file.
    writeTwoCol(x, y, 2, "%g %g\n", dir.file("two.txt").c_str());
    EXPECT_EQ(testsupport::readFile(dir.file("two.txt")), "1.5 3\n-2 4.25\n\n");

    // The old contents are longer than the new ones, so leftovers would show if the file were
    // overwritten without being truncated.
    testsupport::writeFile(dir.file("one.txt"), "old contents that are longer\n");
    writeOneCol(x, 2, "%.2f\n", dir.file("one.txt").c_str());
    EXPECT_EQ(testsupport::readFile(dir.file("one.txt")), "1.50\n-2.00\n\n");

    writeOneCol(x, 0, "%g\n", dir.file("none.txt").c_str());
    EXPECT_EQ(testsupport::readFile(dir.file("none.txt")), "\n");
}

TEST(WriteCols, NullFileNameWritesStandardOutput)
{
    const double v[] = {1, 2};
    testing::internal::CaptureStdout();
    // Null selects standard output in the one-column writer only. The two-column writer throws for
    // it, as the CharHelpers test checks.
    writeOneCol(v, 2, "%g\n", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1\n2\n\n");
}

TEST(WriteCols, UnwritableFileThrows)
{
    testsupport::TempDir dir;
    // The parent directories do not exist, so the file cannot be opened. Both writers must give
    // the same message.
    const std::string path = dir.file("no/such/dir.txt");
    const double v[] = {1};
    const std::string expected = "Error writing to file: \"" + path + "\"";
    try {
        writeTwoCol(v, v, 1, "%g %g\n", path.c_str());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    try {
        writeOneCol(v, 1, "%g\n", path.c_str());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
}

TEST(WriteCols, FullDeviceIsAnError)
{
    // This device can be opened but refuses data with "no space left". A few bytes may sit in a
    // buffer until the file is flushed or closed, so the writers have to check those steps too and
    // not just each print.
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    const double v[] = {1};
    EXPECT_THROW(writeOneCol(v, 1, "%g\n", "/dev/full"), std::runtime_error);
    EXPECT_THROW(writeTwoCol(v, v, 1, "%g %g\n", "/dev/full"), std::runtime_error);
}

// ======== File and path utilities ========

TEST(InsertFilePfx, PrefixBeforeLastComponent)
{
    struct Row {
        const char* name;
        std::string path;
        std::string expectedChar;
        std::string expectedString;
    };
    // The two overloads agree except for a trailing slash: the char* form takes "dir/" as a last
    // component and gives "tmp_dir/", while the string form sees an empty name behind the slash
    // and gives "dir/tmp_".
    const Row rows[] = {
        {"nested", "dir/sub/file.txt", "dir/sub/tmp_file.txt", "dir/sub/tmp_file.txt"},
        {"bare name", "file.txt", "tmp_file.txt", "tmp_file.txt"},
        {"root file", "/f", "/tmp_f", "/tmp_f"},
        {"backslash", "a\\b", "a\\tmp_b", "a\\tmp_b"},
        {"empty", "", "tmp_", "tmp_"},
        {"trailing slash", "dir/", "tmp_dir/", "dir/tmp_"},
        {"mixed separators", "a/b\\c", "a/b\\tmp_c", "a/b\\tmp_c"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        char* result = insertFilePfx("tmp_", row.path.c_str());
        EXPECT_EQ(std::string(result), row.expectedChar);
        // The char* overload returns allocated memory that the caller has to free.
        std::free(result);
        EXPECT_EQ(insertFilePfx(std::string("tmp_"), row.path), row.expectedString);
    }
}

TEST(FileExists, KindsOfPath)
{
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("f"), "x");
    ASSERT_EQ(symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
    // The result is 0 for nothing there, 1 for a file and 2 for a directory, so code that uses it
    // as a plain condition accepts directories as well.
    EXPECT_EQ(fileExists("/"), 2);
    EXPECT_EQ(fileExists(dir.path().c_str()), 2);
    EXPECT_EQ(fileExists(dir.file("f").c_str()), 1);
    EXPECT_EQ(fileExists(dir.file("missing").c_str()), 0);
    EXPECT_EQ(fileExists(dir.file("link").c_str()), 2);  // links are followed
    EXPECT_EQ(fileExists(""), 0);
}

// Only the directory bit is tested: a socket's type code holds it, so a socket gives 2.
TEST(FileExists, SocketHasTheDirectoryBit)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("sock");
    sockaddr_un addr{};
    // sun_path is a small fixed array. A path as long as the array is already too long, because
    // the terminator has to fit as well.
    if (path.size() >= sizeof addr.sun_path) {
        GTEST_SKIP() << "temporary path too long for a socket";
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // The type code of a socket is octal 0140000 and that of a directory 0040000. Masking the
    // first with the second leaves 0040000, hence the answer 2.
    EXPECT_EQ(fileExists(path.c_str()), 2);
    close(fd);
}

TEST(CopyFile, ReplacesDestination)
{
    testsupport::TempDir dir;
    // The length is given because the text contains a NUL: 5 + 1 + 10 + 2 = 18 bytes. The bytes
    // added below repeat every 251 positions, which does not line up with the usual block sizes,
    // so a lost or doubled block changes the contents.
    std::string contents("bytes\0with a NUL\r\n", 18);
    for (int i = 0; i < 10000; ++i) {
        contents += static_cast<char>(i % 251);
    }
    testsupport::writeFile(dir.file("src"), contents);
    // The old destination is far longer than the 10018 bytes copied, so its tail must be cut off.
    testsupport::writeFile(dir.file("dest"), std::string(100000, 'x'));
    EXPECT_EQ(copyFile(dir.file("src").c_str(), dir.file("dest").c_str()), 1);
    EXPECT_EQ(testsupport::readFile(dir.file("dest")), contents);

    testsupport::writeFile(dir.file("empty"), "");
    EXPECT_EQ(copyFile(dir.file("empty").c_str(), dir.file("new").c_str()), 1);
    EXPECT_TRUE(testsupport::fileExists(dir.file("new")));
    EXPECT_EQ(testsupport::readFile(dir.file("new")), "");
}

TEST(CopyFile, Failures)
{
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("src"), "keep me");
    struct Row {
        const char* name;
        std::string src, dest, expectedOut;
    };
    // A directory can often be opened for reading and fails only at the first read, so that
    // failure has to be reported as one of the source. It must also leave no destination behind,
    // which the check after the loop confirms for both unreadable sources.
    const Row rows[] = {
        {"missing source", dir.file("none"), dir.file("d"),
         "ERROR: Unable to read file \"" + dir.file("none") + "\"\n"},
        {"unwritable destination", dir.file("src"), dir.file("no/d"),
         "ERROR: Unable to write to file \"" + dir.file("no/d") + "\"\n"},
        {"source is a directory", dir.path(), dir.file("d"), "ERROR: Unable to read file \"" + dir.path() + "\"\n"},
        // Copying a file onto itself would truncate it before it is read.
        {"onto itself", dir.file("src"), dir.path() + "/./src",
         "ERROR: Unable to write to file \"" + dir.path() + "/./src\"\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::internal::CaptureStdout();
        EXPECT_EQ(copyFile(row.src.c_str(), row.dest.c_str()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.expectedOut);
    }
    EXPECT_EQ(testsupport::readFile(dir.file("src")), "keep me");
    EXPECT_FALSE(testsupport::fileExists(dir.file("d")));
}

TEST(CopyFile, FullDeviceIsAFailure)
{
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    testsupport::TempDir dir;
    // More than one small buffer holds, so the failure may arise during the copy or at the final
    // flush. Either way it must be reported as a write error.
    testsupport::writeFile(dir.file("src"), std::string(100000, 'a'));
    testing::internal::CaptureStdout();
    EXPECT_EQ(copyFile(dir.file("src").c_str(), "/dev/full"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Unable to write to file \"/dev/full\"\n");
}

TEST(CopyFile, NullPathsAreRefused)
{
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("src"), "keep me");
    testing::internal::CaptureStdout();
    // Null paths appear in the messages as empty names. Both calls run under one capture, so the
    // expected text is the two messages in order.
    EXPECT_EQ(copyFile(nullptr, dir.file("d").c_str()), 0);
    EXPECT_EQ(copyFile(dir.file("src").c_str(), nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: Unable to read file \"\"\nERROR: Unable to write to file \"\"\n");
    EXPECT_FALSE(testsupport::fileExists(dir.file("d")));
    EXPECT_EQ(testsupport::readFile(dir.file("src")), "keep me");
}

TEST(DeleteFile, RemovesTreeButNotWhatLinksPointTo)
{
    testsupport::TempDir dir;
    const std::string outside = dir.file("outside");
    std::filesystem::create_directories(outside + "/deep");
    testsupport::writeFile(outside + "/keep.txt", "keep");
    testsupport::writeFile(outside + "/deep/keep2.txt", "keep");

    const std::string tree = dir.file("tree");
    std::filesystem::create_directories(tree + "/a/b/c");
    testsupport::writeFile(tree + "/top.txt", "x");
    testsupport::writeFile(tree + "/a/b/c/leaf.txt", "x");
    testsupport::writeFile(tree + "/a/readonly.txt", "x");
    // Removing a file needs write permission on its directory, not on the file itself, so a
    // read-only file must not stop the removal.
    chmod((tree + "/a/readonly.txt").c_str(), 0400);
    // Three links cover different mistakes: following the first would empty a directory outside
    // the tree, following the second would remove a file there, and the dangling one looks missing
    // to any check that follows links, which would leave its directory non-empty.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link_dir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (tree + "/link_file").c_str()), 0);
    ASSERT_EQ(symlink("dangling_target", (tree + "/dangling").c_str()), 0);

    EXPECT_TRUE(deleteFile(tree.c_str(), true));
    EXPECT_FALSE(testsupport::fileExists(tree));
    EXPECT_EQ(testsupport::readFile(outside + "/keep.txt"), "keep");
    EXPECT_EQ(testsupport::readFile(outside + "/deep/keep2.txt"), "keep");
}

TEST(DeleteFile, SingleEntries)
{
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("f"), "x");
    EXPECT_TRUE(deleteFile(dir.file("f").c_str(), false));
    EXPECT_FALSE(testsupport::fileExists(dir.file("f")));

    // A link given as the path goes; its target stays.
    testsupport::writeFile(dir.file("target"), "t");
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("l").c_str()), 0);
    EXPECT_TRUE(deleteFile(dir.file("l").c_str(), true));
    EXPECT_FALSE(testsupport::fileExists(dir.file("l")));
    EXPECT_TRUE(testsupport::fileExists(dir.file("target")));

    std::filesystem::create_directory(dir.file("emptydir"));
    EXPECT_TRUE(deleteFile(dir.file("emptydir").c_str(), false));
    EXPECT_FALSE(testsupport::fileExists(dir.file("emptydir")));

    // An entry that is already gone counts as success, since the wanted state is reached. A null
    // path is a failure.
    EXPECT_TRUE(deleteFile(dir.file("missing").c_str(), true));
    EXPECT_FALSE(deleteFile(nullptr, true));
}

// A directory with contents is removed with either value, so passing false gives a caller no
// protection against a recursive removal.
TEST(DeleteFile, FlagHasNoEffect)
{
    testsupport::TempDir dir;
    for (const bool flag : {false, true}) {
        SCOPED_TRACE(flag);
        const std::string tree = dir.file(flag ? "t1" : "t0");
        std::filesystem::create_directories(tree + "/a/b");
        testsupport::writeFile(tree + "/a/b/f.txt", "x");
        EXPECT_TRUE(deleteFile(tree.c_str(), flag));
        EXPECT_FALSE(testsupport::fileExists(tree));
    }
}

TEST(DeleteFile, TrailingSlashOnALinkRemovesOnlyTheLink)
{
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir.file("target"));
    testsupport::writeFile(dir.file("target/keep.txt"), "keep");
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    // With a trailing slash the system resolves the link and means its target, so the slashes have
    // to be taken off before the entry is examined. Otherwise the contents of the target would be
    // at risk.
    EXPECT_TRUE(deleteFile((dir.file("link") + "//").c_str(), true));
    EXPECT_FALSE(testsupport::fileExists(dir.file("link")));
    EXPECT_EQ(testsupport::readFile(dir.file("target/keep.txt")), "keep");

    // A directory given with a trailing slash still goes as a whole.
    std::filesystem::create_directories(dir.file("plain/sub"));
    EXPECT_TRUE(deleteFile((dir.file("plain") + "/").c_str(), true));
    EXPECT_FALSE(testsupport::fileExists(dir.file("plain")));
}

// Paths that name nothing remove nothing and are no error.
TEST(DeleteFile, PathsThatNameNothing)
{
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("plain"), "keep");
    // With a slash behind it, the regular file "plain" no longer names anything, so it must
    // survive. Slashes therefore cannot simply be dropped for every kind of entry, as the link in
    // the previous test might suggest.
    for (const std::string& path : {dir.file("plain/x"), dir.file("plain/"), dir.file("plain//"), dir.file("no/x")}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(deleteFile(path.c_str(), true));
    }
    EXPECT_EQ(testsupport::readFile(dir.file("plain")), "keep");
}

// A path ending in "." or ".." is refused, as "rm -r" refuses it: nothing is removed.
TEST(DeleteFile, DotAndDotDotAreRefused)
{
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.file("work/sub"));
    testsupport::writeFile(dir.file("work/keep.txt"), "keep");
    testsupport::writeFile(dir.file("work/sub/keep.txt"), "keep");
    // "work/sub/.." stands for work itself, so accepting it would remove more than the directory
    // it seems to mention. Trailing slashes must not hide the dots, hence the second and fourth
    // path.
    for (const std::string& path :
         {dir.file("work/."), dir.file("work/./"), dir.file("work/sub/.."), dir.file("work/sub/../")}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(deleteFile(path.c_str(), true));
    }
    EXPECT_EQ(testsupport::readFile(dir.file("work/keep.txt")), "keep");
    EXPECT_EQ(testsupport::readFile(dir.file("work/sub/keep.txt")), "keep");
}

// The root directory is refused. Checked in a child confined to a scratch tree by chroot, so
// that a fault could only empty that tree.
TEST(DeleteFile, RootDirectoryIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "chroot needs root";
    }
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("keep.txt"), "keep");
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // chroot alone leaves the working directory outside the new root, so the change to "/"
        // belongs to the confinement. If either call fails the child leaves before it deletes
        // anything.
        if (chroot(dir.path().c_str()) != 0 || chdir("/") != 0) {
            _exit(3);
        }
        // Three spellings of the root, each of which must be refused. A single success makes the
        // exit code 1.
        const bool removedRoot = deleteFile("/", true) || deleteFile("//", true) || deleteFile("/.", true);
        _exit(removedRoot ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Even root may lack the right to call chroot, in a container for instance; that says nothing
    // about deleteFile, so the test is skipped rather than failed.
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "chroot not permitted here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testsupport::readFile(dir.file("keep.txt")), "keep");
}

TEST(DeleteFile, NamesWithShellCharactersAreJustNames)
{
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("victim"), "v");
    // A shell would split this name at the semicolon and expand the parts with '$(' and '*'. The
    // function has to treat it as one directory entry, leaving "victim" in place and creating no
    // "made".
    const std::string odd = dir.file("x; rm -rf victim $(touch made) *");
    std::filesystem::create_directory(odd);
    testsupport::writeFile(odd + "/f", "x");
    EXPECT_TRUE(deleteFile(odd.c_str(), true));
    EXPECT_FALSE(testsupport::fileExists(odd));
    EXPECT_TRUE(testsupport::fileExists(dir.file("victim")));
    EXPECT_FALSE(testsupport::fileExists(dir.file("made")));
}

TEST(SetCurrentDirFromFile, FollowsTheFilesDirectory)
{
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.file("data/run1"));
    // The working directory belongs to the whole process, so it is saved here and restored before
    // the results are compared; other tests then run from where they expect to be.
    const std::filesystem::path start = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());

    char nested[] = "data/run1/input.txt";
    set_current_dir_from_file(nested);
    const std::filesystem::path afterNested = std::filesystem::current_path();

    // The order matters: the first call moves into data/run1, and the bare name and the missing
    // directory must both leave the process there. That is why all three positions are compared
    // with the same directory.
    char bare[] = "input.txt";
    set_current_dir_from_file(bare);
    const std::filesystem::path afterBare = std::filesystem::current_path();

    char missing[] = "no/such/input.txt";
    set_current_dir_from_file(missing);
    const std::filesystem::path afterMissing = std::filesystem::current_path();

    std::filesystem::current_path(start);
    // The temporary directory may be reached through a link, while the reported working directory
    // has its links resolved, so the expected path is resolved as well.
    const auto expected = std::filesystem::canonical(dir.file("data/run1"));
    EXPECT_EQ(afterNested, expected);
    EXPECT_EQ(afterBare, expected);
    EXPECT_EQ(afterMissing, expected);
    EXPECT_STREQ(nested, "data/run1/input.txt");  // the argument is not modified
}

TEST(IsFirstInstance, AlwaysTrue)
{
    EXPECT_TRUE(isFirstInstance("bldprep"));
    EXPECT_TRUE(isFirstInstance(nullptr));
}

// ======== String ordering, case and integer helpers ========

TEST(StringCmp, NaturalOrder)
{
    // Where char is signed, this byte is negative and sorts before 'b', although its unsigned
    // value is larger. One row below depends on that.
    const std::string e9 = std::string("a") + static_cast<char>(0xE9);
    struct Row {
        const char* name;
        std::string a, b;
        int expected;
    };
    // Runs of digits compare by value, so "a2" comes before "a10", and "a007" equals "a7": a
    // result of 0 does not mean identical text. A digit sorts before punctuation although '!' has
    // the smaller code. The 21-digit runs exceed 64 bits, so they cannot be compared by converting
    // them to an integer.
    const Row rows[] = {
        {"number before longer number", "file9.txt", "file10.txt", -1},
        {"short runs", "a2", "a10", -1},
        {"leading zeros", "a007", "a7", 0},
        {"several runs", "x12y3", "x12y03", 0},
        {"digit before punctuation", "a1", "a!", -1},
        {"prefix first", "ab", "abc", -1},
        {"longer after", "abc9", "abc", 1},
        {"run then letter", "12", "12a", -1},
        {"run values", "1a", "10", -1},
        {"empty first", "", "a", -1},
        {"empty second", "a", "", 1},
        {"both empty", "", "", 0},
        {"equal", "same", "same", 0},
        {"high byte is negative", e9, "ab", -1},
        {"long runs", "n123456789012345678901", "n123456789012345678902", -1},
        {"long against short run", "n100000000000000000000", "n99", 1},
        {"zeros only", "a000", "a0", 0},
        {"case matters", "B", "a", -1},
        {"digit before letter", "1", "a", -1},
        {"zeros then more", "a00b", "a0c", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(stringcmp(row.a.c_str(), row.b.c_str()), row.expected);
        // Swapping the arguments must exactly reverse the answer; a sort using this comparison
        // relies on it.
        EXPECT_EQ(stringcmp(row.b.c_str(), row.a.c_str()), -row.expected);
    }
}

TEST(CaseConversion, AsciiLettersOnly)
{
    char text[] = "MiXeD 123 \xC9\xE9";
    lowercase(text);
    EXPECT_STREQ(text, "mixed 123 \xC9\xE9");

    std::string s = "MiXeD 123 \xC9\xE9";
    lowercase(s);
    EXPECT_EQ(s, "mixed 123 \xC9\xE9");
    uppercase(s);
    EXPECT_EQ(s, "MIXED 123 \xC9\xE9");

    // The string overload works through the full size, so the letter behind the NUL is converted
    // too.
    std::string embedded("a\0B", 3);
    lowercase(embedded);
    EXPECT_EQ(embedded, std::string("a\0b", 3));
}

TEST(Gcd, Table)
{
    struct Row {
        int a, b, expected;
    };
    // The result is not negative, whatever the signs, and a zero argument gives the size of the
    // other one. INT_MIN has no positive counterpart in int, yet with 6 it must give 2: 2147483648
    // is not divisible by 3, which leaves only the common factor 2.
    const Row rows[] = {
        {-12, 18, 6},          {0, -7, 7}, {7, 0, 7},       {0, 0, 0},
        {240, 46, 2},          {17, 5, 1}, {INT_MIN, 6, 2}, {INT_MAX, INT_MAX, INT_MAX},
        {INT_MIN, INT_MAX, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.a) + ", " + std::to_string(row.b));
        EXPECT_EQ(gcd(row.a, row.b), row.expected);
    }
}

TEST(Gcd, ResultBeyondIntIsRefused)
{
    // Here the divisor itself would be 2147483648, one more than INT_MAX, so there is no int to
    // return and the call throws.
    EXPECT_THROW(gcd(INT_MIN, 0), std::overflow_error);
    EXPECT_THROW(gcd(INT_MIN, INT_MIN), std::overflow_error);
}

TEST(ExtendedEuclid, Table)
{
    struct Row {
        int a, b, divisor, x, y;
    };
    // Many pairs x and y satisfy a*x + b*y = divisor, so the table pins down the one that is
    // returned. For 240 and 46: 240 * -9 + 46 * 47 = -2160 + 2162 = 2. Equal arguments give 0 and
    // 1, and two zeros give divisor 0 with x = 1.
    const Row rows[] = {
        {240, 46, 2, -9, 47}, {46, 240, 2, 47, -9}, {0, 0, 0, 1, 0}, {5, 0, 5, 1, 0},
        {0, 5, 5, 0, 1},      {7, 7, 7, 0, 1},      {1, 1, 1, 0, 1}, {INT_MAX, INT_MAX - 1, 1, 1, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.a) + ", " + std::to_string(row.b));
        int divisor = -1, x = -1, y = -1;
        extended_euclid(row.a, row.b, divisor, x, y);
        EXPECT_EQ(divisor, row.divisor);
        EXPECT_EQ(x, row.x);
        EXPECT_EQ(y, row.y);
        // Widened before multiplying so that the check itself cannot overflow int.
        EXPECT_EQ(static_cast<long long>(row.a) * x + static_cast<long long>(row.b) * y, divisor);
    }
}

TEST(ExtendedEuclid, NegativeArgumentStopsTheProgram)
{
    struct Row {
        int a, b;
        std::string expectedOut;
    };
    const Row rows[] = {
        {-1, 5, "ERROR in routine extended_euclid(): values must be positive -1, 5\n"},
        {3, INT_MIN, "ERROR in routine extended_euclid(): values must be positive 3, -2147483648\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expectedOut);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Text still buffered in stdout would be copied into the child and could end up in the
        // pipe, in front of the message that is compared.
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            // Descriptor 1 is standard output, so whatever the routine prints there arrives in the
            // pipe.
            dup2(fds[1], 1);
            int d = 42, x = 42, y = 42;
            extended_euclid(row.a, row.b, d, x, y);
            _exit(0);  // not reached when the call stops the program
        }
        // The parent has to give up its writing end; as long as it is open the read loop below
        // would not see the end of the data.
        close(fds[1]);
        std::string out;
        char buf[256];
        ssize_t n;
        // Read to the end before waiting for the child, so that it cannot block on a full pipe
        // while the parent waits for it.
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // The routine ends the program with 1. Had it returned, the child would have left with 0.
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(out, row.expectedOut);
    }
}

TEST(IsBigEndian, MatchesTheHost)
{
    EXPECT_EQ(is_big_endian(), __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
#if defined(__x86_64__)
    EXPECT_FALSE(is_big_endian());
#endif
}

// Null pointers handed to the char* helpers count as empty text, or are refused.
TEST(CharHelpers, NullPointersAreEmptyTextOrRefused)
{
    const char* start = "unset";
    int len = -1;
    // A null line yields no field at all: the start becomes null and the length 0, and the null
    // result ends a loop like the one in WalksALine. That loop tests the pointer first, so it
    // would not even make the call.
    EXPECT_EQ(getCSVField(nullptr, start, len, true, ','), nullptr);
    EXPECT_EQ(start, nullptr);
    EXPECT_EQ(len, 0);

    char* none = nullptr;
    EXPECT_EQ(escape_quotes(none), nullptr);
    EXPECT_EQ(none, nullptr);

    EXPECT_EQ(stringcmp(nullptr, nullptr), 0);
    EXPECT_EQ(stringcmp(nullptr, "a"), -1);
    EXPECT_EQ(stringcmp("a", nullptr), 1);
    // There is nothing to compare; the test is that the call returns.
    lowercase(static_cast<char*>(nullptr));

    // A missing prefix or name counts as empty, but the result is still a new allocation that has
    // to be freed.
    char* pfxOnly = insertFilePfx(nullptr, "dir/f");
    EXPECT_STREQ(pfxOnly, "dir/f");
    std::free(pfxOnly);
    char* nameOnly = insertFilePfx("tmp_", nullptr);
    EXPECT_STREQ(nameOnly, "tmp_");
    std::free(nameOnly);

    EXPECT_EQ(fileExists(nullptr), 0);
    const std::filesystem::path before = std::filesystem::current_path();
    set_current_dir_from_file(nullptr);
    EXPECT_EQ(std::filesystem::current_path(), before);

    double x[1], y[1];
    int count = -7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(readTwoCol(x, y, count, nullptr, 1, 100), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Unable to read from file \n");
    EXPECT_EQ(count, -7);
    const double v[] = {1};
    // No fallback to standard output here, in contrast to writeOneCol.
    EXPECT_THROW(writeTwoCol(v, v, 1, "%g %g\n", nullptr), std::runtime_error);
}

TEST(PercentOf, OfTheTotal)
{
    // The part comes first and the total second: 1 of 4 is 25 percent.
    EXPECT_DOUBLE_EQ(percentOf(1, 4.0), 25.0);
    EXPECT_DOUBLE_EQ(percentOf(0, 7.0), 0.0);
    EXPECT_DOUBLE_EQ(percentOf(3, 3.0), 100.0);
}
