/*
 * Keeps expected splits in one table that callers read through a const reference. The rows pin
 * down how blanks, backslashes and quotes interact, and the different rules for the program name.
 */
#pragma once

// Windows command lines and the arguments the system makes of them, argv[0]
// first. The Linux suite checks platform::splitWindowsCommandLine() against
// this table; the Windows suite checks it and CommandLineToArgvW itself, so
// the table is known to say what Windows says. UTF-8 text.

#include <string>
#include <vector>

namespace commandlinecases {

struct Case
{
    const char* name;
    // The table's u8 literals convert to std::string only up to C++17; from C++20 they are
    // char8_t.
    std::string commandLine;
    std::vector<std::string> arguments;
};

// The table is built on the first call and lives until the program exits, so references into it
// stay good.
inline const std::vector<Case>& cases()
{
    // Before a quote, backslashes halve and an odd one makes the quote literal: three and a quote
    // give one backslash and a quote. Inside quoting, two quotes in a row give one and close it.
    // So of four quotes the first opens, the next two give one and close, and the fourth opens
    // again, taking in the blank and x. The program name has no escapes: it ends at its closing
    // quote or, unquoted, at a blank.
    static const std::vector<Case> table = {
        {"plain words", "prog a b", {"prog", "a", "b"}},
        {"quoted program and an argument with blanks",
         R"("C:\Program Files\app.exe" --timeout 3000 "marker with spaces")",
         {R"(C:\Program Files\app.exe)", "--timeout", "3000", "marker with spaces"}},
        {"tabs and blanks in a row separate once, trailing ones add nothing", "prog \ta\t\t b  ", {"prog", "a", "b"}},
        {"blank at the start: the program is empty", "  prog a", {"", "prog", "a"}},
        {"only the program", "prog", {"prog"}},
        {"program followed by blanks only", "prog   ", {"prog"}},
        {"backslashes not before a quote stay",
         R"(prog C:\dir\ a\\b \\server\share\)",
         {"prog", R"(C:\dir\)", R"(a\\b)", R"(\\server\share\)"}},
        {"escaped quote", R"(prog a\"b)", {"prog", R"(a"b)"}},
        {"three backslashes and a quote", R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
        {"two backslashes and a quote open quoting", R"(prog a\\"b c")", {"prog", R"(a\b c)"}},
        {"a quoted folder ending in a backslash", R"(prog "C:\my dir\\" next)", {"prog", R"(C:\my dir\)", "next"}},
        {"empty quoted arguments", R"(prog "" "" x)", {"prog", "", "", "x"}},
        {"quotes in the middle of a word", R"(prog a"b c"d e)", {"prog", "ab cd", "e"}},
        {"two quotes inside quoting close it", R"(prog "a""b c")", {"prog", R"(a"b)", "c"}},
        {"three quotes inside quoting give one and stay open", R"(prog "a"""b c")", {"prog", R"(a"b c)"}},
        {"four quotes: one, and quoting stays open", R"(prog """" x)", {"prog", R"(" x)"}},
        {"six quotes", R"(prog """""" x)", {"prog", R"("")", "x"}},
        {"unterminated quoting runs to the end", R"(prog "a b)", {"prog", "a b"}},
        {"program ends at its closing quote, even inside a word",
         R"("C:\a b\pro"g.exe x)",
         {R"(C:\a b\pro)", "g.exe", "x"}},
        {"unquoted program keeps backslashes and quotes", R"(C:\dir\a\"b.exe c)", {R"(C:\dir\a\"b.exe)", "c"}},
        {"text beyond ASCII",
         u8"prog \"Gr\u00fc\u00dfe aus K\u00f6ln\" \u00fc",
         {"prog", u8"Gr\u00fc\u00dfe aus K\u00f6ln", u8"\u00fc"}},
    };
    return table;
}

} // namespace commandlinecases
