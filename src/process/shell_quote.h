// Names as a terminal line can show them: a name holding a control character (a newline, a
// tab, an escape) quoted as GNU ls quotes it (its shell-escape style), every other one as it is.
#ifndef BLDPREP_SHELL_QUOTE_H
#define BLDPREP_SHELL_QUOTE_H

#include <string>

// `name` itself when it holds no control character (bytes 1 to 31 and 127); otherwise the
// whole name in single quotes, each control character as $'\n' (or its octal $'\033'), each
// single quote as '\''. The result never holds a control character.
std::string quotedWhereControl(const std::string& name);

#endif
