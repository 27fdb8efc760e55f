// Tests of the param_proc unit: every overload of the line parser, its values and its
// two-line messages.
#include <gtest/gtest.h>

#include "template/param_proc.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string prefix = "ERROR: Invalid Template File file \"t.txt(3)\"\n";

// Runs `call` and returns the message it threw, or "" when it threw nothing.
std::string errorOf(const std::function<void()>& call)
{
    try {
        // An exception of another type passes through and fails the test, while a runtime_error
        // with an empty message would look like success.
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ParamProc, MessageNamesKindFileAndLine)
{
    ParamProcClass proc("t.txt", "Template File");
    int val = 0;
    EXPECT_EQ(errorOf([&] { proc.getParamVal(val, "NUM_PARAM", 3, "NUM_PARAM", "   "); }),
              "ERROR: Invalid Template File file \"t.txt(3)\"\nNo \"NUM_PARAM\" specified");
    // A second parser with another kind, path and line number shows that all three parts of the
    // first line come from the arguments.
    ParamProcClass other("dir/a b.dat", "Data");
    EXPECT_EQ(errorOf([&] { other.getParamVal(val, "N", 12, "N", ""); }),
              "ERROR: Invalid Data file \"dir/a b.dat(12)\"\nNo \"N\" specified");
}

TEST(ParamProc, NameMismatchLeavesEveryTargetUnchanged)
{
    ParamProcClass proc("t.txt", "Template File");
    // The wanted name comes first and the found one second; names that differ only in case do not
    // match.
    const std::string mismatch = prefix + "Expecting \"SEED\" NOT \"seed\"";
    int i = 7;
    double d = 7.5;
    bool b = true;
    std::string s = "old";
    std::complex<double> c(1.0, 2.0);
    // The target must come from the malloc family, because the char* overload may release the
    // string it finds there.
    char* p = strdup("old");
    // Each value text below is valid for its type, so only the name can cause the error.
    EXPECT_EQ(errorOf([&] { proc.getParamVal(i, "SEED", 3, "seed", "5"); }), mismatch);
    EXPECT_EQ(errorOf([&] { proc.getParamVal(d, "SEED", 3, "seed", "5"); }), mismatch);
    EXPECT_EQ(errorOf([&] { proc.getParamVal(b, "SEED", 3, "seed", "true"); }), mismatch);
    EXPECT_EQ(errorOf([&] { proc.getParamVal(s, "SEED", 3, "seed", "\"x\""); }), mismatch);
    EXPECT_EQ(errorOf([&] { proc.getParamVal(c, "SEED", 3, "seed", "1 1"); }), mismatch);
    EXPECT_EQ(errorOf([&] { proc.getParamVal(p, "SEED", 3, "seed", "\"x\""); }), mismatch);
    EXPECT_EQ(errorOf([&] { proc.checkStr("SEED", 3, "seed"); }), mismatch);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(d, 7.5);
    EXPECT_TRUE(b);
    EXPECT_EQ(s, "old");
    EXPECT_EQ(c, std::complex<double>(1.0, 2.0));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "old");
    // A name mismatch leaves the string with the caller, so the test still has to free it.
    free(p);
}

TEST(ParamProc, IntValues)
{
    struct Case {
        const char* name;
        std::string valueText;
        int expected;
    };
    // The last two rows count on a 64-bit long that is cut to int. 4294967297 is 2^32 + 1, whose
    // low 32 bits are 1. Twenty nines are limited to the largest long, whose low 32 bits are all
    // ones, which is -1.
    const std::vector<Case> cases = {
        {"plain", "42", 42},
        {"leading blanks and tabs", " \t 42", 42},
        {"negative", "-5", -5},
        {"trailing text ignored", "12abc", 12},
        {"no digits", "abc", 0},
        {"base 10 only", "0x10", 0},
        {"first token only", "5 7", 5},
        {"tab ends the token", "5\t7", 5},
        {"low 32 bits of a long", "4294967297", 1},
        {"strtol limits to long", "99999999999999999999", -1},
    };
    ParamProcClass proc("t.txt", "Template File");
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // No row expects 99, so a call that leaves the target alone cannot pass.
        int val = 99;
        proc.getParamVal(val, "VERBOSE", 3, "VERBOSE", row.valueText);
        EXPECT_EQ(val, row.expected);
    }
    // One target serves all four empty texts and is checked once after the loop, so a write by any
    // of them that changed it would show.
    int val = 99;
    for (const char* empty : {"", "   ", "\t", "\n"}) {
        EXPECT_EQ(errorOf([&] { proc.getParamVal(val, "VERBOSE", 3, "VERBOSE", empty); }),
                  prefix + "No \"VERBOSE\" specified");
    }
    EXPECT_EQ(val, 99);
}

TEST(ParamProc, DoubleValues)
{
    struct Case {
        const char* name;
        std::string valueText;
        double expected;
    };
    const std::vector<Case> cases = {
        {"exponent", "1e30", 1e30},        {"negative integer", "-100", -100.0},
        {"fraction", "0.0001", 0.0001},    {"trailing text", "2.5m", 2.5},
        {"no number", "abc", 0.0},         {"first token only", "3 4", 3.0},
        {"leading tab", "\t-7.25", -7.25},
    };
    ParamProcClass proc("t.txt", "Template File");
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        double val = 99.0;
        proc.getParamVal(val, "CLAMP_MAX", 3, "CLAMP_MAX", row.valueText);
        // This comparison allows a few units in the last place; the check after the failed call is
        // exact, since that value must not have been touched.
        EXPECT_DOUBLE_EQ(val, row.expected);
    }
    double val = 99.0;
    EXPECT_EQ(errorOf([&] { proc.getParamVal(val, "CLAMP_MAX", 3, "CLAMP_MAX", "  "); }),
              prefix + "No \"CLAMP_MAX\" specified");
    EXPECT_EQ(val, 99.0);
}

TEST(ParamProc, IndexedMembersBuildTheName)
{
    ParamProcClass proc("t.txt", "Template File");
    double d = 0.0;
    // The first 3 is the index that makes "X_3", the second 3 is the line number for the message.
    proc.getParamVal(d, 3, "X", 3, "X_3", "2.5");
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(errorOf([&] { proc.getParamVal(d, 3, "X", 3, "X_4", "1"); }), prefix + "Expecting \"X_3\" NOT \"X_4\"");
    EXPECT_EQ(errorOf([&] { proc.getParamVal(d, 0, "X", 3, "X_0", ""); }), prefix + "No \"X_0\" specified");

    std::complex<double> c;
    proc.getParamVal(c, 12, "Z", 3, "Z_12", "1 -1");
    EXPECT_EQ(c, std::complex<double>(1.0, -1.0));
    // Names are compared as text, so "Z_01" is refused although its number is also 1.
    EXPECT_EQ(errorOf([&] { proc.getParamVal(c, 1, "Z", 3, "Z_01", "1 1"); }),
              prefix + "Expecting \"Z_1\" NOT \"Z_01\"");

    EXPECT_EQ(errorOf([&] { proc.checkStr("P", 2, 3, "P_2"); }), "");
    // The sign of a negative index becomes part of the name, which gives "P_-1".
    EXPECT_EQ(errorOf([&] { proc.checkStr("P", -1, 3, "P_1"); }), prefix + "Expecting \"P_-1\" NOT \"P_1\"");
    EXPECT_EQ(errorOf([&] { proc.checkStr("NAME", 3, "NAME"); }), "");
}

TEST(ParamProc, StringValues)
{
    struct Case {
        const char* name;
        std::string valueText;
        std::string expected;
    };
    // Only a bare NULL stands for the empty string; in quotes it is ordinary text. The last quote
    // closes the value, so the text "a"b" in its outer quotes gives a"b.
    const std::vector<Case> cases = {
        {"quoted path after a blank", " \"/data/in.tif\"", "/data/in.tif"},
        {"inner blanks kept", "\"raster  repair \"", "raster  repair "},
        {"empty quotes", "\"\"", ""},
        {"NULL", "NULL", ""},
        {"NULL with trailing text", "NULL rest", ""},
        {"quoted NULL", "\"NULL\"", "NULL"},
        {"blanks after the quote", "\"x\"   ", "x"},
        {"inner quotes kept", "\"a\"b\"", "a\"b"},
    };
    ParamProcClass proc("t.txt", "Template File");
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::string val = "old";
        proc.getParamVal(val, "NAME", 3, "NAME", row.valueText);
        EXPECT_EQ(val, row.expected);
    }
    // Text after the closing quote makes the value invalid, unlike trailing blanks. A leading tab
    // is refused too, although a leading blank is accepted above.
    for (const char* bad : {"/data/in.tif", "", "   ", "\"open", "'single'", "\"x\" # comment", "null", "\t\"x\""}) {
        SCOPED_TRACE(bad);
        std::string val = "old";
        EXPECT_EQ(errorOf([&] { proc.getParamVal(val, "FUNCTION", 3, "FUNCTION", bad); }),
                  prefix + "Invalid double-quoted string specified for FUNCTION");
        EXPECT_EQ(val, "old");
    }
}

TEST(ParamProc, CharPointerValues)
{
    ParamProcClass proc("t.txt", "Template File");
    // The same pointer goes through all calls below, so each one starts from what the previous
    // call left: a string, null, or an empty string.
    char* val = strdup("previous");
    proc.getParamVal(val, "NAME", 3, "NAME", "\"a b\"");
    ASSERT_NE(val, nullptr);
    EXPECT_STREQ(val, "a b");
    // NULL gives a null pointer here, whereas empty quotes give a string of length 0; the
    // std::string overload yields "" for both.
    proc.getParamVal(val, "NAME", 3, "NAME", "NULL");
    EXPECT_EQ(val, nullptr);
    proc.getParamVal(val, "NAME", 3, "NAME", "\"\"");
    ASSERT_NE(val, nullptr);
    EXPECT_STREQ(val, "");
    // On a bad value the old string is gone and the target is null, never dangling.
    EXPECT_EQ(errorOf([&] { proc.getParamVal(val, "NAME", 3, "NAME", "bare"); }),
              prefix + "Invalid double-quoted string specified for NAME");
    EXPECT_EQ(val, nullptr);
    // This call starts with a null target, so the failing path must also work when there is no old
    // string to release.
    EXPECT_EQ(errorOf([&] { proc.getParamVal(val, "NAME", 3, "NAME", ""); }),
              prefix + "Invalid double-quoted string specified for NAME");
    EXPECT_EQ(val, nullptr);
}

TEST(ParamProc, BoolValues)
{
    ParamProcClass proc("t.txt", "Template File");
    bool val = false;
    proc.getParamVal(val, "FLAG", 3, "FLAG", " true");
    EXPECT_TRUE(val);
    proc.getParamVal(val, "FLAG", 3, "FLAG", "false trailing");
    EXPECT_FALSE(val);
    // Starting from true makes a fallback to false visible when a bad text is refused.
    val = true;
    // Only the lower-case words are accepted, with no numbers or synonyms.
    for (const char* bad : {"True", "1", "yes", "FALSE"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(errorOf([&] { proc.getParamVal(val, "FLAG", 3, "FLAG", bad); }),
                  prefix + "Variable \"FLAG\" set to illegal bool value \"" + bad + "\"");
        EXPECT_TRUE(val);
    }
    EXPECT_EQ(errorOf([&] { proc.getParamVal(val, "FLAG", 3, "FLAG", " \t"); }), prefix + "No \"FLAG\" specified");
}

TEST(ParamProc, ComplexValues)
{
    ParamProcClass proc("t.txt", "Template File");
    std::complex<double> val(5.0, 5.0);
    proc.getParamVal(val, "Z", 3, "Z", "1.5 -2");
    EXPECT_EQ(val, std::complex<double>(1.5, -2.0));
    // The sign alone separates the two parts: "3-4" gives 3 and -4, and the text after them is
    // ignored.
    proc.getParamVal(val, "Z", 3, "Z", "  3-4 ignored");
    EXPECT_EQ(val, std::complex<double>(3.0, -4.0));

    EXPECT_EQ(errorOf([&] { proc.getParamVal(val, "Z", 3, "Z", ""); }), prefix + "No \"Z\" specified");
    // Blanks are not empty: they reach the conversion, whose own message passes through.
    EXPECT_EQ(errorOf([&] { proc.getParamVal(val, "Z", 3, "Z", "  "); }),
              "ERROR in cvtStrToVal() : Unable to cvt to std::complex<double> \"  \"");
    EXPECT_EQ(errorOf([&] { proc.getParamVal(val, "Z", 3, "Z", "1.5"); }),
              "ERROR in cvtStrToVal() : Unable to cvt to std::complex<double> \"1.5\"");
    // The three failed calls must leave the last good value whole, with neither part overwritten.
    EXPECT_EQ(val, std::complex<double>(3.0, -4.0));
}
