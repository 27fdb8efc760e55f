// Tests of the quoting of names that hold control characters: the texts are those that GNU ls
// --quoting-style=shell-escape writes for the same names, and a shell reads each back as the name.
#include "process/shell_quote.h"

#include "testlib/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ShellQuote, NamesWithControlCharactersAsGnuLsQuotesThem)
{
    struct Row {
        const char* name;
        std::string input;
        std::string quoted;
    };
    // A name without control characters comes back as it is, even with blanks or quotes. Otherwise
    // ordinary text goes in '...' and each run of control characters in one $'...', with an empty
    // '' first when the name starts with one. A quote closes the text, is escaped and opens it
    // again: it's gives 'it'\''s'. Characters without a named escape get three octal digits, so
    // 0x1f becomes \037. The octal input is split into pieces because "b" and "c" would otherwise
    // be read as more hex digits.
    const std::vector<Row> rows = {
        {"plain name unchanged", "tiles/a/run.templ", "tiles/a/run.templ"},
        {"blanks and quotes alone unchanged", "my tile's run.templ", "my tile's run.templ"},
        {"non-ASCII unchanged", "tuile_\xc3\xa9t\xc3\xa9.templ", "tuile_\xc3\xa9t\xc3\xa9.templ"},
        {"newline inside", "a\nb", "'a'$'\\n''b'"},
        {"newline at the end", "end\n", "'end'$'\\n'"},
        {"newline alone", "\n", "''$'\\n'"},
        {"tab at the start", "\tx", "''$'\\t''x'"},
        {"two in a row", "x\n\ny", "'x'$'\\n\\n''y'"},
        {"named escapes", "a\a\b\f\r\vb", "'a'$'\\a\\b\\f\\r\\v''b'"},
        {"octal escapes",
         "a\x1f"
         "b\x7f"
         "c",
         "'a'$'\\037''b'$'\\177''c'"},
        {"escape character", "e\x1b", "'e'$'\\033'"},
        {"quote and newline", "it's\nz", "'it'\\''s'$'\\n''z'"},
        {"quotes around a newline", "'\n'", "''\\'''$'\\n'\\'''"},
        {"blank kept inside the quotes", "sp ace\x01", "'sp ace'$'\\001'"},
        {"a line that would read as ok", "x\nok y", "'x'$'\\n''ok y'"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(quotedWhereControl(r.input), r.quoted);
    }
}

TEST(ShellQuote, TheShellReadsTheQuotedNameBack)
{
    // Needs bash by name, since not every sh understands $'...'.
    const std::string sh = testsupport::onPath("bash");
    if (sh.empty()) {
        GTEST_SKIP() << "bash is not installed";
    }
    for (const std::string name : {"a\nb", "\tx", "it's\nz", "'\n'",
                                   "a\x1f"
                                   "b\x7f"
                                   "c",
                                   "end\n"}) {
        SCOPED_TRACE(name);
        // printf %s adds no line end of its own, so the newline that ends "end\n" must come from
        // the quoted name.
        const auto run = testsupport::runProgram(sh, {"-c", "printf %s " + quotedWhereControl(name)});
        EXPECT_EQ(run.out, name);
    }
}
