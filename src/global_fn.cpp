// General utilities shared by the template reader and the rest of the system.
#include "global_fn.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

// ---- Line reading and field extraction ----

int fgetline(FILE* file, char* line, int bufSize)
{
    // Room for characters before the terminating NUL; nothing at all fits without a byte.
    const int cap = bufSize - 1;
    int stored = 0;
    int total = 0;  // characters of the line read, the newline not counted
    int last = EOF;
    int c;
    while ((c = fgetc(file)) != EOF && c != '\n') {
        if (stored < cap) {
            line[stored++] = static_cast<char>(c);
        }
        ++total;
        last = c;
    }
    const bool newline = (c == '\n');
    if (total == 0 && !newline) {
        if (cap >= 0) {
            line[0] = '\0';
        }
        return 0;
    }

    // Length of the normalised line: a carriage return before the line end goes, a newline
    // (when there was one) is stored as a single "\n".
    const int kept = total - (last == '\r' ? 1 : 0);
    const int length = kept + (newline ? 1 : 0);
    if (length > cap) {
        if (cap >= 0) {
            line[stored] = '\0';
        }
        return -1;
    }
    if (newline) {
        line[kept] = '\n';
    }
    line[length] = '\0';
    return length;
}

int fgetline(FILE* file, std::string& line, bool keepcr)
{
    line.clear();
    int count = 0;
    int c;
    while ((c = fgetc(file)) != EOF && c != '\n') {
        line += static_cast<char>(c);
        ++count;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (c == '\n') {
        if (keepcr) {
            line += '\n';
        }
        return count + 1;
    }
    return count;
}

std::string getField(const std::string& str, int& posn, const char* chset)
{
    // A negative position converts to npos and so finds nothing.
    const std::string::size_type fieldStart = str.find_first_not_of(chset, static_cast<std::string::size_type>(posn));
    if (fieldStart == std::string::npos) {
        posn = -1;
        return std::string();
    }
    const std::string::size_type fieldEnd = str.find_first_of(chset, fieldStart);
    if (fieldEnd == std::string::npos) {
        posn = static_cast<int>(str.length());
        return str.substr(fieldStart);
    }
    posn = static_cast<int>(fieldEnd);
    return str.substr(fieldStart, fieldEnd - fieldStart);
}

std::string remove_quotes(const std::string& str)
{
    const std::string::size_type first = str.find_first_not_of(' ');
    const std::string::size_type last = str.find_last_not_of(" \n");
    if (first == std::string::npos || last == std::string::npos || first >= last) {
        return str;
    }
    if (str[first] == '"' && str[last] == '"') {
        return str.substr(first + 1, last - first - 1);
    }
    return str;
}

// ---- Text splitting and quoting ----

// ---- Number text conversions ----

int cvtStrToVal(const char* strptr, double& val)
{
    const char* text = (strptr != nullptr) ? strptr : "";
    char* end = nullptr;
    val = std::strtod(text, &end);
    if (end == text) {
        std::ostringstream errStr;
        errStr << "ERROR in cvtStrToVal() : Unable to cvt to double \"" << text << "\"";
        throw std::runtime_error(errStr.str());
    }
    return 0;
}

int cvtStrToVal(const char* strptr, std::complex<double>& val)
{
    const char* text = (strptr != nullptr) ? strptr : "";
    char* realEnd = nullptr;
    const double re = std::strtod(text, &realEnd);
    char* imagEnd = realEnd;
    double im = 0.0;
    if (realEnd != text) {
        im = std::strtod(realEnd, &imagEnd);
    }
    if (realEnd == text || imagEnd == realEnd) {
        std::ostringstream errStr;
        errStr << "ERROR in cvtStrToVal() : Unable to cvt to std::complex<double> \"" << text << "\"";
        throw std::runtime_error(errStr.str());
    }
    val = std::complex<double>(re, im);
    return static_cast<int>(imagEnd - text);
}

namespace {

// Writes the `count` low groups of `groupBits` bits of `value`, most significant first, as
// digits of `digits`; groups above the value's width read as 0 so that no shift overflows.
void writeDigitGroups(char* str, unsigned long long value, int valueBits, int groupBits, int count, int term,
                      const char* digits)
{
    const unsigned long long mask = (1ULL << groupBits) - 1ULL;
    int pos = 0;
    for (int k = count - 1; k >= 0; --k) {
        const int shift = k * groupBits;
        const unsigned long long group = (shift < valueBits) ? ((value >> shift) & mask) : 0ULL;
        str[pos++] = digits[group];
    }
    if (term != 0) {
        str[pos] = '\0';
    }
}

}  // namespace

void get_bits(char* str, int n, int num_bits, int term)
{
    writeDigitGroups(str, static_cast<unsigned int>(n), 32, 1, std::max(num_bits, 0), term, "01");
}

void get_bits(char* str, long long n, int num_bits, int term)
{
    writeDigitGroups(str, static_cast<unsigned long long>(n), 64, 1, std::max(num_bits, 0), term, "01");
}

void get_hex(char* str, int n, int num_hex, int term)
{
    writeDigitGroups(str, static_cast<unsigned int>(n), 32, 4, std::max(num_hex, 0), term, "0123456789ABCDEF");
}

// ---- Column data files ----

// ---- File and path utilities ----

// ---- String ordering, case and integer helpers ----
