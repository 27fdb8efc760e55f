// General utilities: line reading and fields, splitting and quoting, number text, column
// data files, file and path helpers, natural string order, case and integer helpers.
#include "support/global_fn.h"

#include "support/run_exit.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>

// ---- Line reading and field extraction ----

int fgetline(FILE* file, char* line, int bufSize)
{
    // Room for characters before the terminating NUL; nothing at all fits without a byte.
    const int cap = bufSize - 1;
    int stored = 0;
    long long total = 0;  // characters of the line read, the newline not counted; never overflows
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
    const long long kept = total - (last == '\r' ? 1 : 0);
    const long long length = kept + (newline ? 1 : 0);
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
    return static_cast<int>(length);
}

int fgetline(FILE* file, std::string& line, bool keepcr)
{
    line.clear();
    int count = 0;
    int c;
    while ((c = fgetc(file)) != EOF && c != '\n') {
        line += static_cast<char>(c);
        if (count < std::numeric_limits<int>::max() - 1) {
            ++count;  // saturates instead of overflowing on a giant line
        }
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

// Pieces go to `elems` as std::getline yields them: a trailing delimiter adds no empty piece.
std::vector<std::string>& split(const std::string& s, char delim, std::vector<std::string>& elems)
{
    std::istringstream in(s);
    std::string item;
    while (std::getline(in, item, delim)) {
        elems.push_back(item);
    }
    return elems;
}

std::vector<std::string> split(const std::string& s, char delim)
{
    std::vector<std::string> elems;
    split(s, delim, elems);
    return elems;
}

// Words are separated by blanks; a word in single quotes keeps its blanks.
std::vector<std::string> splitOptions(const std::string& cmd)
{
    std::vector<std::string> words;
    const std::string::size_type n = cmd.size();
    std::string::size_type p = 0;
    while (p < n) {
        if (cmd[p] == ' ') {
            ++p;
        } else if (cmd[p] == '\'') {
            const std::string::size_type close = cmd.find('\'', p + 1);
            if (close == std::string::npos) {
                std::ostringstream msg;
                msg << "ERROR: Unable to splitOptions() for command \"" << cmd << "\" unmatched single quote.\n";
                throw std::runtime_error(msg.str());
            }
            words.push_back(cmd.substr(p + 1, close - p - 1));
            p = close + 1;
        } else {
            std::string::size_type end = cmd.find(' ', p);
            if (end == std::string::npos) {
                end = n;
            }
            words.push_back(cmd.substr(p, end - p));
            p = end + 1;
        }
    }
    return words;
}

namespace {

// A null C string names nothing, as the empty one does.
const char* orEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

[[noreturn]] void throwCsvError(const std::string& line, const char* what)
{
    std::ostringstream msg;
    msg << "ERROR: Unable to splitCSV() for command \"" << line << "\" " << what << "\n";
    throw std::runtime_error(msg.str());
}

std::string trimCsvField(const std::string& field)
{
    const char* blanks = " \n\t";
    const std::string::size_type first = field.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return std::string();
    }
    const std::string::size_type last = field.find_last_not_of(blanks);
    return field.substr(first, last - first + 1);
}

}  // namespace

// One CSV record: fields in double quotes keep commas and blanks, "" stands for one quote.
std::vector<std::string> splitCSV(const std::string& line)
{
    std::vector<std::string> fields;
    const std::string::size_type n = line.size();
    std::string::size_type p = 0;
    while (p < n) {
        const char c = line[p];
        if (c == ' ') {
            if (p == n - 1) {
                fields.emplace_back();
                break;
            }
            ++p;
        } else if (c == ',') {
            fields.emplace_back();
            if (p == n - 1) {
                fields.emplace_back();
                break;
            }
            ++p;
        } else if (c == '"') {
            std::string value;
            std::string::size_type q = p + 1;
            bool closed = false;
            while (q < n) {
                if (line[q] == '"') {
                    if (q + 1 < n && line[q + 1] == '"') {
                        value += '"';
                        q += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                value += line[q];
                ++q;
            }
            if (!closed) {
                throwCsvError(line, "unmatched quote.");
            }
            fields.push_back(value);
            ++q;  // past the closing quote
            while (q < n && line[q] == ' ') {
                ++q;
            }
            if (q == n) {
                break;
            }
            if (line[q] != ',') {
                throwCsvError(line, "invalid quotes.");
            }
            if (q == n - 1) {
                fields.emplace_back();
                break;
            }
            p = q + 1;
        } else {
            const std::string::size_type comma = line.find(',', p);
            fields.push_back(trimCsvField(line.substr(p, comma == std::string::npos ? std::string::npos : comma - p)));
            if (comma == std::string::npos) {
                break;
            }
            if (comma == n - 1) {
                fields.emplace_back();
                break;
            }
            p = comma + 1;
        }
    }
    return fields;
}

// Points at the next field of `str` without copying it; returns where the following field
// starts, or null when `str` is used up. Never reads past the terminating NUL.
const char* getCSVField(const char* str, const char*& fieldStart, int& fieldLen, bool trim, char sep)
{
    fieldStart = str;
    fieldLen = 0;
    if (str == nullptr) {
        return nullptr;
    }
    const char* p = str;
    if (*p != sep && *p != '\0') {
        ++p;
        while (*p != sep && *p != '\0') {
            ++p;
        }
        fieldLen = static_cast<int>(p - str);
        if (trim) {
            while (fieldLen != 0 && std::isspace(static_cast<unsigned char>(*fieldStart))) {
                ++fieldStart;
                --fieldLen;
            }
            while (fieldLen != 0 && std::isspace(static_cast<unsigned char>(fieldStart[fieldLen - 1]))) {
                --fieldLen;
            }
        }
    }
    return (*p != '\0' && *p == sep) ? p + 1 : nullptr;
}

// Strips one pair of enclosing double quotes in place; returns the argument when there is none.
char* remove_quotes(char* str)
{
    if (str == nullptr) {
        return nullptr;
    }
    char* first = str;
    while (*first == ' ') {
        ++first;
    }
    if (*first == '\0') {
        return str;
    }
    char* last = first + std::strlen(first) - 1;
    while (last > first && (*last == ' ' || *last == '\n')) {
        --last;
    }
    if (last > first && *first == '"' && *last == '"') {
        *last = '\0';
        return first + 1;
    }
    return str;
}

// Puts a backslash before every double quote; the malloc buffer is replaced only when needed.
char* escape_quotes(char*& str)
{
    if (str == nullptr) {
        return nullptr;
    }
    std::size_t count = 0;
    std::size_t len = 0;
    for (; str[len] != '\0'; ++len) {
        if (str[len] == '"') {
            ++count;
        }
    }
    if (count == 0) {
        return str;
    }
    char* escaped = static_cast<char*>(std::malloc(len + count + 1));
    if (escaped == nullptr) {
        throw std::bad_alloc();
    }
    char* out = escaped;
    for (const char* in = str; *in != '\0'; ++in) {
        if (*in == '"') {
            *out++ = '\\';
        }
        *out++ = *in;
    }
    *out = '\0';
    std::free(str);
    str = escaped;
    return str;
}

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

namespace {

bool isColumnSeparator(char c)
{
    return c == ' ' || c == '\t' || c == ',';
}

// Start of the field after the one at `field`; the terminating NUL when the line has no
// further field, so a short line never makes the reader look past its end.
const char* nextColumnField(const char* field)
{
    while (*field != '\0' && !isColumnSeparator(*field)) {
        ++field;
    }
    while (*field != '\0' && isColumnSeparator(*field)) {
        ++field;
    }
    return field;
}

// A field's leading number; 0 for a missing field or one that holds no number.
double columnValue(const char* field)
{
    return *field == '\0' ? 0.0 : std::strtod(field, nullptr);
}

// Reads `numCols` columns into `cols`: the one reader behind readTwoCol and readThreeCol.
int readColumns(double* const* cols, int numCols, int& numPts, const char* flname, int maxNumPts, int maxLineSize,
                const char* routine)
{
    flname = orEmpty(flname);
    if (maxLineSize <= 0) {
        std::printf("ERROR in routine %s\nLongest line length %d for file %s must be positive\n", routine, maxLineSize,
                    flname);
        std::fflush(stdout);
        return 0;
    }
    // The newline and the NUL must fit into maxLineSize + 1 bytes.
    const int bufSize = maxLineSize < std::numeric_limits<int>::max() ? maxLineSize + 1 : maxLineSize;
    std::unique_ptr<char, decltype(&std::free)> line(static_cast<char*>(std::malloc(bufSize)), &std::free);
    if (line == nullptr) {
        std::printf("ERROR in routine %s\nUnable to allocate a line buffer of %d bytes\n", routine, bufSize);
        std::fflush(stdout);
        return 0;
    }

    const bool useStdin = std::strcmp(flname, "stdin") == 0;
    FILE* fp = useStdin ? stdin : (*flname != '\0' ? std::fopen(flname, "rb") : nullptr);
    if (fp == nullptr) {
        std::printf("ERROR: Unable to read from file %s\n", flname);
        std::fflush(stdout);
        return 0;
    }
    auto closer = [&]() {
        if (!useStdin) {
            std::fclose(fp);
        }
    };

    numPts = 0;
    int lineNum = 0;
    int len;
    while ((len = fgetline(fp, line.get(), bufSize)) != 0) {
        ++lineNum;
        if (len < 0) {
            // A cut line would give wrong values: refuse the file instead of guessing.
            std::printf("ERROR in routine %s\nLine %d of file %s is longer than %d characters\n", routine, lineNum,
                        flname, maxLineSize);
            std::fflush(stdout);
            closer();
            return 0;
        }
        const char* field = line.get();
        while (*field == ' ' || *field == '\t') {
            ++field;
        }
        // Blank lines, comments, and a last line of nothing but blanks carry no point.
        if (*field == '\n' || *field == '#' || *field == '\0') {
            continue;
        }
        if (numPts >= maxNumPts) {
            std::printf("ERROR in routine %s\nNumber of points in file %s exceeds maxNumPts = %d\n", routine, flname,
                        maxNumPts);
            std::fflush(stdout);
            closer();
            return 0;
        }
        for (int c = 0; c < numCols; ++c) {
            if (c != 0) {
                field = nextColumnField(field);
            }
            cols[c][numPts] = columnValue(field);
        }
        ++numPts;
    }
    closer();
    return 1;
}

[[noreturn]] void throwWriteError(const char* flname)
{
    std::ostringstream msg;
    msg << "Error writing to file: \"" << orEmpty(flname) << "\"";
    throw std::runtime_error(msg.str());
}

}  // namespace

int readTwoCol(double* xvals, double* yvals, int& numPts, const char* flname, int maxNumPts, int maxLineSize)
{
    double* const cols[] = {xvals, yvals};
    return readColumns(cols, 2, numPts, flname, maxNumPts, maxLineSize, "readTwoCol()");
}

int readThreeCol(double* xvals, double* yvals, double* zvals, int& numPts, const char* flname, int maxNumPts,
                 int maxLineSize)
{
    double* const cols[] = {xvals, yvals, zvals};
    return readColumns(cols, 3, numPts, flname, maxNumPts, maxLineSize, "readThreeCol()");
}

void writeTwoCol(const double* xvals, const double* yvals, int numPts, const char* fmt, const char* flname)
{
    FILE* fp = flname != nullptr ? std::fopen(flname, "w") : nullptr;
    if (fp == nullptr) {
        throwWriteError(flname);
    }
    for (int i = 0; i < numPts; ++i) {
        std::fprintf(fp, fmt, xvals[i], yvals[i]);
    }
    std::fputc('\n', fp);
    // A full disk must not pass for a written table.
    const bool failed = std::ferror(fp) != 0;
    if (std::fclose(fp) != 0 || failed) {
        throwWriteError(flname);
    }
}

void writeOneCol(const double* vals, int numPts, const char* fmt, const char* flname)
{
    FILE* fp = flname != nullptr ? std::fopen(flname, "w") : stdout;
    if (fp == nullptr) {
        throwWriteError(flname);
    }
    for (int i = 0; i < numPts; ++i) {
        std::fprintf(fp, fmt, vals[i]);
    }
    std::fputc('\n', fp);
    if (fp == stdout) {
        std::fflush(stdout);
        return;
    }
    const bool failed = std::ferror(fp) != 0;
    if (std::fclose(fp) != 0 || failed) {
        throwWriteError(flname);
    }
}

// ---- File and path utilities ----

namespace {

bool isPathSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Removes one entry of the tree; errors on single entries are not reported.
int removeTreeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    std::remove(path);
    return 0;
}

}  // namespace

int copyFile(const char* src, const char* dest)
{
    // A null path names nothing, like the empty one: the copy fails with its message.
    src = orEmpty(src);
    dest = orEmpty(dest);
    FILE* in = std::fopen(src, "rb");
    if (in == nullptr) {
        std::printf("ERROR: Unable to read file \"%s\"\n", src);
        std::fflush(stdout);
        return 0;
    }
    // A directory opens but cannot be read: refuse it before the destination is touched.
    struct stat srcStat;
    if (fstat(fileno(in), &srcStat) != 0 || S_ISDIR(srcStat.st_mode)) {
        std::printf("ERROR: Unable to read file \"%s\"\n", src);
        std::fflush(stdout);
        std::fclose(in);
        return 0;
    }
    // Opening the source itself for writing would truncate it before it is read.
    struct stat destStat;
    const bool sameFile =
        stat(dest, &destStat) == 0 && srcStat.st_dev == destStat.st_dev && srcStat.st_ino == destStat.st_ino;
    FILE* out = sameFile ? nullptr : std::fopen(dest, "wb");
    if (out == nullptr) {
        std::printf("ERROR: Unable to write to file \"%s\"\n", dest);
        std::fflush(stdout);
        std::fclose(in);
        return 0;
    }
    char buf[65536];
    std::size_t n;
    bool writeFailed = false;
    while (!writeFailed && (n = std::fread(buf, 1, sizeof buf, in)) != 0) {
        writeFailed = std::fwrite(buf, 1, n, out) != n;
    }
    const bool readFailed = std::ferror(in) != 0;
    std::fclose(in);
    writeFailed = std::fclose(out) != 0 || writeFailed;
    // A short copy must not pass for a complete one.
    if (readFailed) {
        std::printf("ERROR: Unable to read file \"%s\"\n", src);
        std::fflush(stdout);
        return 0;
    }
    if (writeFailed) {
        std::printf("ERROR: Unable to write to file \"%s\"\n", dest);
        std::fflush(stdout);
        return 0;
    }
    return 1;
}

int fileExists(const char* filename)
{
    struct stat st;
    if (filename == nullptr || stat(filename, &st) != 0) {
        return 0;
    }
    // Only the directory bit is tested, so block devices and sockets give 2 as well.
    return (st.st_mode & S_IFDIR) != 0 ? 2 : 1;
}

// Removes a file or a whole directory tree through the file-system interface. Symbolic links
// are removed themselves and never followed, so nothing outside the tree is touched.
bool deleteFile(const char* filename, bool)
{
    if (filename == nullptr) {
        return false;
    }
    // A trailing slash asks the system to resolve a link to a directory; without it the link
    // itself is named, and removed rather than followed.
    std::string path(filename);
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const bool trailingSlash = path.size() < std::strlen(filename);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        // Nothing to remove is no error; a path through a plain file names nothing either.
        return errno == ENOENT || errno == ENOTDIR;
    }
    // "file/" names no file: it stays, as there is nothing the path names to remove.
    if (trailingSlash && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        return true;
    }
    // A path ending in "." or ".." names a directory the caller stands in or above (as
    // "rm -r" does, it is refused), so that a mistyped path cannot empty the working tree.
    const std::string::size_type slash = path.find_last_of('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last == "." || last == "..") {
        return false;
    }
    // The root directory, under whatever name, is never removed.
    struct stat root;
    if (stat("/", &root) == 0 && st.st_dev == root.st_dev && st.st_ino == root.st_ino) {
        return false;
    }
    nftw(path.c_str(), removeTreeEntry, 16, FTW_PHYS | FTW_DEPTH);
    return true;
}

char* insertFilePfx(const char* pfx, const char* filename)
{
    pfx = orEmpty(pfx);
    filename = orEmpty(filename);
    const std::size_t pfxLen = std::strlen(pfx);
    const std::size_t nameLen = std::strlen(filename);
    const char* sep = nullptr;
    for (const char* c = filename; *c != '\0'; ++c) {
        if (isPathSeparator(*c)) {
            sep = c;
        }
    }
    // No separator, or one that ends the path: the prefix goes in front of the whole path.
    const std::size_t head = (sep == nullptr || sep[1] == '\0') ? 0 : static_cast<std::size_t>(sep - filename) + 1;
    char* result = static_cast<char*>(std::malloc(pfxLen + nameLen + 1));
    if (result == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(result, filename, head);
    std::memcpy(result + head, pfx, pfxLen);
    std::memcpy(result + head + pfxLen, filename + head, nameLen - head + 1);
    return result;
}

std::string insertFilePfx(const std::string& pfx, const std::string& filename)
{
    const std::string::size_type sep = filename.find_last_of("/\\");
    if (sep == std::string::npos) {
        return pfx + filename;
    }
    return filename.substr(0, sep + 1) + pfx + filename.substr(sep + 1);
}

void set_current_dir_from_file(char* filename)
{
    if (filename == nullptr) {
        return;
    }
    const std::string path(filename);
    const std::string::size_type sep = path.find_last_of("/\\");
    if (sep == std::string::npos) {
        return;
    }
    if (chdir(path.substr(0, sep + 1).c_str()) != 0) {
        // A directory that cannot be entered leaves the working directory as it was.
    }
}

bool isFirstInstance(const char*)
{
    return true;
}

// ---- String ordering, case and integer helpers ----

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

// Natural order: digit runs compare by value, whatever their length, and sort before any
// other character; other characters compare as signed bytes.
int stringcmp(const char* s1, const char* s2)
{
    s1 = orEmpty(s1);
    s2 = orEmpty(s2);
    if (*s1 == '\0' || *s2 == '\0') {
        return (*s1 == '\0' && *s2 == '\0') ? 0 : (*s1 == '\0' ? -1 : 1);
    }
    std::size_t i = 0;
    std::size_t j = 0;
    for (;;) {
        const char c1 = s1[i];
        const char c2 = s2[j];
        const bool d1 = isDigit(c1);
        const bool d2 = isDigit(c2);
        if (d1 != d2) {
            return d1 ? -1 : 1;
        }
        if (d1) {
            std::size_t end1 = i;
            std::size_t end2 = j;
            while (isDigit(s1[end1])) {
                ++end1;
            }
            while (isDigit(s2[end2])) {
                ++end2;
            }
            std::size_t lead1 = i;
            std::size_t lead2 = j;
            while (lead1 < end1 && s1[lead1] == '0') {
                ++lead1;
            }
            while (lead2 < end2 && s2[lead2] == '0') {
                ++lead2;
            }
            const std::size_t len1 = end1 - lead1;
            const std::size_t len2 = end2 - lead2;
            if (len1 != len2) {
                return len1 < len2 ? -1 : 1;
            }
            for (std::size_t k = 0; k < len1; ++k) {
                if (s1[lead1 + k] != s2[lead2 + k]) {
                    return s1[lead1 + k] < s2[lead2 + k] ? -1 : 1;
                }
            }
            i = end1;
            j = end2;
            if (s1[i] == '\0' || s2[j] == '\0') {
                return (s1[i] == '\0' && s2[j] == '\0') ? 0 : (s1[i] == '\0' ? -1 : 1);
            }
            continue;
        }
        const signed char b1 = static_cast<signed char>(c1);
        const signed char b2 = static_cast<signed char>(c2);
        if (b1 != b2) {
            return b1 < b2 ? -1 : 1;
        }
        const bool last1 = s1[i + 1] == '\0';
        const bool last2 = s2[j + 1] == '\0';
        if (last1 || last2) {
            return (last1 && last2) ? 0 : (last1 ? -1 : 1);
        }
        ++i;
        ++j;
    }
}

void lowercase(char* s1)
{
    if (s1 == nullptr) {
        return;
    }
    for (; *s1 != '\0'; ++s1) {
        if (*s1 >= 'A' && *s1 <= 'Z') {
            *s1 = static_cast<char>(*s1 + 32);
        }
    }
}

// Through unsigned char: tolower of a negative char value is undefined.
void lowercase(std::string& s1)
{
    for (char& c : s1) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
}

void uppercase(std::string& s1)
{
    for (char& c : s1) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
}

// Works on 64-bit magnitudes, so the most negative int has an absolute value too.
int gcd(int a, int b)
{
    long long x = std::llabs(static_cast<long long>(a));
    long long y = std::llabs(static_cast<long long>(b));
    while (x != 0) {
        const long long r = y % x;
        y = x;
        x = r;
    }
    if (y > std::numeric_limits<int>::max()) {
        std::ostringstream msg;
        msg << "ERROR in routine gcd(): greatest common divisor of " << a << " and " << b << " does not fit in an int";
        throw std::overflow_error(msg.str());
    }
    return static_cast<int>(y);
}

void extended_euclid(int a, int b, int& gcd, int& p1, int& p2)
{
    if (a < 0 || b < 0) {
        char line[128];
        std::snprintf(line, sizeof line, "ERROR in routine extended_euclid(): values must be positive %d, %d", a, b);
        std::printf("%s\n", line);
        std::fflush(stdout);
        exitRunAfterFailure(line);
    }
    long long r0 = a, r1 = b;
    long long s0 = 1, s1 = 0;
    long long t0 = 0, t1 = 1;
    while (r1 != 0) {
        const long long q = r0 / r1;
        const long long r2 = r0 - q * r1;
        const long long s2 = s0 - q * s1;
        const long long t2 = t0 - q * t1;
        r0 = r1;
        r1 = r2;
        s0 = s1;
        s1 = s2;
        t0 = t1;
        t1 = t2;
    }
    // For non-negative int arguments the coefficients are bounded by the arguments.
    gcd = static_cast<int>(r0);
    p1 = static_cast<int>(s0);
    p2 = static_cast<int>(t0);
}

bool is_big_endian()
{
    const std::uint16_t probe = 0x0102;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 0x01;
}

double percentOf(long long count, double total)
{
    return count * 100.0 / total;
}
