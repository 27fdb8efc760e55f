// General utilities: line reading and fields, text splitting and quoting, number text,
// column data files, file and path helpers, natural string order, case and integer helpers, percentages.
#ifndef BLDPREP_GLOBAL_FN_H
#define BLDPREP_GLOBAL_FN_H

#include <complex>
#include <cstdio>
#include <string>
#include <vector>

// ---- Line reading and field extraction ----

// Reads one line into `line`, a buffer of `bufSize` bytes, with its line end normalised to
// one "\n" (none on a last line without one). Returns the number of characters stored, 0 at
// the end of the stream. A line that does not fit together with its newline and the NUL is
// never written past the buffer: the buffer keeps what fits, NUL-terminated, the rest of the
// line is consumed, and the result is -1.
int fgetline(FILE* file, char* line, int bufSize);

// Reads one line into `line` without its line end (a "\n" appended when `keepcr` is true).
// Returns the characters read, the newline counted; 0 at the end of the stream.
int fgetline(FILE* file, std::string& line, bool keepcr);

// Returns the next field of `str` at or after `posn`, moving `posn` past it (-1 when none).
std::string getField(const std::string& str, int& posn, const char* chset);

// Returns `str` without one pair of enclosing double quotes, or an unchanged copy.
std::string remove_quotes(const std::string& str);

// ---- Text splitting and quoting ----

std::vector<std::string>& split(const std::string& s, char delim, std::vector<std::string>& elems);
std::vector<std::string> split(const std::string& s, char delim);
std::vector<std::string> splitOptions(const std::string& cmd);
std::vector<std::string> splitCSV(const std::string& line);
const char* getCSVField(const char* str, const char*& fieldStart, int& fieldLen, bool trim, char sep);
char* remove_quotes(char* str);
char* escape_quotes(char*& str);

// ---- Number text conversions ----

int cvtStrToVal(const char* strptr, double& val);
int cvtStrToVal(const char* strptr, std::complex<double>& val);
void get_bits(char* str, int n, int num_bits, int term);
void get_bits(char* str, long long n, int num_bits, int term);
void get_hex(char* str, int n, int num_hex, int term);

// ---- Column data files ----

int readTwoCol(double* xvals, double* yvals, int& numPts, const char* flname, int maxNumPts, int maxLineSize);
int readThreeCol(double* xvals, double* yvals, double* zvals, int& numPts, const char* flname, int maxNumPts,
                 int maxLineSize);
void writeTwoCol(const double* xvals, const double* yvals, int numPts, const char* fmt, const char* flname);
void writeOneCol(const double* vals, int numPts, const char* fmt, const char* flname);

// ---- File and path utilities ----

int copyFile(const char* src, const char* dest);
int fileExists(const char* filename);
bool deleteFile(const char* filename, bool recursive);
char* insertFilePfx(const char* pfx, const char* filename);
std::string insertFilePfx(const std::string& pfx, const std::string& filename);
void set_current_dir_from_file(char* filename);
bool isFirstInstance(const char* prgName);

// ---- String ordering, case and integer helpers ----

int stringcmp(const char* s1, const char* s2);
void lowercase(char* s1);
void lowercase(std::string& s1);
void uppercase(std::string& s1);
int gcd(int a, int b);
void extended_euclid(int a, int b, int& gcd, int& p1, int& p2);
bool is_big_endian();

// `count` as a percentage of `total`.
double percentOf(long long count, double total);

#endif
