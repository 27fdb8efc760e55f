// The shell-escape quoting of names with control characters, as GNU ls writes it.
#include "process/shell_quote.h"

#include <algorithm>
#include <cstdio>

namespace {

bool isControl(unsigned char c)
{
    return (c >= 1 && c < 32) || c == 127;
}

std::string escaped(unsigned char c)
{
    switch (c) {
        case '\a':
            return "\\a";
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\v':
            return "\\v";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        default: {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            return octal;
        }
    }
}

}  // namespace

std::string quotedWhereControl(const std::string& name)
{
    if (std::none_of(name.begin(), name.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); })) {
        return name;
    }
    // Within '...' every byte is itself; a control character closes it for a $'...' part,
    // and the next plain byte opens a '...' again.
    std::string out = "'";
    bool inEscapes = false;
    for (char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (isControl(c)) {
            if (!inEscapes) {
                out += "'$'";
                inEscapes = true;
            }
            out += escaped(c);
        } else if (c == '\'') {
            out += "'\\''";
            inEscapes = false;
        } else {
            if (inEscapes) {
                out += "''";
                inEscapes = false;
            }
            out += ch;
        }
    }
    out += "'";
    return out;
}
