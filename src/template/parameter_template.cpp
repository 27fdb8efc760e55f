// The parameter record: defaults, listing, and the reader of template files (format 1_0),
// which fills the record one numbered parameter line at a time.
#include "template/parameter_template.h"

#include "support/global_fn.h"
#include "template/param_proc.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

ParameterTemplateClass::ParameterTemplateClass()
    : NAME("test"),
      FUNCTION("combine3D2D"),
      NODATA_VAL(1.0e30),
      CLAMP_MIN(-100.0),
      CLAMP_MAX(5000.0),
      MIN_MAG(0.0),
      IMAGE_LON_LAT_RES(0.0001),
      VERBOSE(0),
      SEED(0)
{
}

ParameterTemplateClass::~ParameterTemplateClass() = default;

namespace {

// An unset string is listed as NONE.
const char* listed(const std::string& value)
{
    return value.empty() ? "NONE" : value.c_str();
}

// The record members by their template keywords, in the order of the listing; exactly one
// pointer of each entry is set.
struct KeywordEntry {
    const char* keyword;
    const char* unit;  // shown after the keyword in the listing
    std::string ParameterTemplateClass::*stringMember;
    double ParameterTemplateClass::*doubleMember;
    int ParameterTemplateClass::*intMember;
};

using PTC = ParameterTemplateClass;

const KeywordEntry keywordTable[] = {
    {"NAME", "", &PTC::NAME, nullptr, nullptr},
    {"FUNCTION", "", &PTC::FUNCTION, nullptr, nullptr},
    {"SRC_FILE_3D", "", &PTC::SRC_FILE_3D, nullptr, nullptr},
    {"SRC_FILE_2D", "", &PTC::SRC_FILE_2D, nullptr, nullptr},
    {"SRC_FILE_RASTER", "", &PTC::SRC_FILE_RASTER, nullptr, nullptr},
    {"SRC_FILE_VECTOR", "", &PTC::SRC_FILE_VECTOR, nullptr, nullptr},
    {"SRC_HEIGHT_FIELD_NAME", "", &PTC::SRC_HEIGHT_FIELD_NAME, nullptr, nullptr},
    {"HEIGHT_FIELD_NAME_3D", "", &PTC::HEIGHT_FIELD_NAME_3D, nullptr, nullptr},
    {"HEIGHT_FIELD_NAME_2D", "", &PTC::HEIGHT_FIELD_NAME_2D, nullptr, nullptr},
    {"OUTPUT_HEIGHT_FIELD_NAME", "", &PTC::OUTPUT_HEIGHT_FIELD_NAME, nullptr, nullptr},
    {"OUTPUT_FILE", "", &PTC::OUTPUT_FILE, nullptr, nullptr},
    {"OUTPUT_LAYER", "", &PTC::OUTPUT_LAYER, nullptr, nullptr},
    {"NODATA_VAL", "", nullptr, &PTC::NODATA_VAL, nullptr},
    {"CLAMP_MIN", " (m)", nullptr, &PTC::CLAMP_MIN, nullptr},
    {"CLAMP_MAX", " (m)", nullptr, &PTC::CLAMP_MAX, nullptr},
    {"MIN_MAG", " (m)", nullptr, &PTC::MIN_MAG, nullptr},
    {"TMP_IMAGE_FILE", "", &PTC::TMP_IMAGE_FILE, nullptr, nullptr},
    {"IMAGE_FILE", "", &PTC::IMAGE_FILE, nullptr, nullptr},
    {"IMAGE_FILE_2", "", &PTC::IMAGE_FILE_2, nullptr, nullptr},
    {"IMAGE_LON_LAT_RES", " (deg)", nullptr, &PTC::IMAGE_LON_LAT_RES, nullptr},
    {"VERBOSE", "", nullptr, nullptr, &PTC::VERBOSE},
    {"SEED", "", nullptr, nullptr, &PTC::SEED},
};

}  // namespace

void ParameterTemplateClass::print(FILE* out) const
{
    for (const KeywordEntry& entry : keywordTable) {
        fprintf(out, "%s%s: ", entry.keyword, entry.unit);
        if (entry.stringMember != nullptr) {
            fprintf(out, "%s\n", listed(this->*(entry.stringMember)));
        } else if (entry.doubleMember != nullptr) {
            fprintf(out, "%15.10e\n", this->*(entry.doubleMember));
        } else {
            fprintf(out, "%d\n", this->*(entry.intMember));
        }
    }
    fprintf(out, "\n");
}

namespace {

// The line buffer that readFile allocates and readFile_1_0 shares: a template line, its
// newline and the terminating NUL must fit.
constexpr int templateLineBufSize = 10000;

const char* const tokenDelims = " \t\n";

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

struct FreeDeleter {
    void operator()(char* buf) const { free(buf); }
};

[[noreturn]] void throwError(const std::ostringstream& errStr)
{
    throw std::runtime_error(errStr.str());
}

// A format error at a line: "ERROR: Invalid template file "PATH":N" and what follows.
template <typename... Parts>
[[noreturn]] void throwAtLine(const char* path, int lineNum, const Parts&... parts)
{
    std::ostringstream errStr;
    errStr << "ERROR: Invalid template file \"" << path << "\":" << lineNum;
    (errStr << ... << parts);
    throwError(errStr);
}

// Reads template line `lineNum` into `line`; 0 at the end of the file. A line that does not fit
// the buffer, a read failure and control characters that no text template holds (binary data)
// stop the read: the parser must never work on a cut line or on a file that is no template.
int readTemplateLine(FILE* file, char* line, const char* path, int lineNum)
{
    const int n = fgetline(file, line, templateLineBufSize);
    if (ferror(file)) {
        const int err = errno;
        std::ostringstream errStr;
        errStr << "ERROR: Unable to read template file \"" << path << "\": " << strerror(err) << "\n";
        throwError(errStr);
    }
    // On a line too long the buffer holds what fitted, the buffer size less the NUL.
    const int stored = (n < 0) ? templateLineBufSize - 1 : n;
    for (int k = 0; k < stored; ++k) {
        const unsigned char c = static_cast<unsigned char>(line[k]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') || c == 0x7f) {
            throwAtLine(path, lineNum, " binary data encountered, not a text file\n");
        }
    }
    if (n < 0) {
        throwAtLine(path, lineNum, " line too long, the limit is ", (templateLineBufSize - 2), " characters\n");
    }
    return n;
}

// Windows editors put the UTF-8 byte-order mark EF BB BF before the text; at the very start
// of the file it is skipped, so the first line reads as the user sees it. Anything else is
// given back to the stream untouched (rewound where the file allows it, pushed back where it
// is a pipe).
void skipByteOrderMark(FILE* file)
{
    static const int mark[3] = {0xEF, 0xBB, 0xBF};
    int read[3];
    int matched = 0;
    while (matched < 3 && (read[matched] = getc(file)) == mark[matched]) {
        ++matched;
    }
    if (matched == 3) {
        return;
    }
    const int consumed = matched + (read[matched] != EOF ? 1 : 0);
    clearerr(file);  // an end of file met here is met again by the line reader
    if (consumed == 0 || fseek(file, 0, SEEK_SET) == 0) {
        return;
    }
    for (int k = consumed; k > 0; --k) {
        ungetc(read[k - 1], file);
    }
}

}  // namespace

void ParameterTemplateClass::readFile(const char* path)
{
    if (path == nullptr) {
        throw std::runtime_error("ERROR: No template file specified.\n");
    }

    std::unique_ptr<char, FreeDeleter> line(static_cast<char*>(malloc(templateLineBufSize)));
    if (!line) {
        throw std::bad_alloc();
    }
    std::unique_ptr<FILE, FileCloser> file(fopen(path, "rb"));
    if (!file) {
        std::ostringstream errStr;
        errStr << "ERROR: Unable to open template file \"" << path << "\" for reading.\n";
        throwError(errStr);
    }
    // A directory opens like a file on Linux; say what it is instead of reading nothing. A
    // device such as /dev/zero could feed one endless line, so it is refused as well.
    struct stat info;
    if (fstat(fileno(file.get()), &info) == 0) {
        const char* what = nullptr;
        if (S_ISDIR(info.st_mode)) {
            what = "a directory";
        } else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
            what = "a device, not a file";
        }
        if (what != nullptr) {
            std::ostringstream errStr;
            errStr << "ERROR: Unable to read template file \"" << path << "\": it is " << what << ".\n";
            throwError(errStr);
        }
    }

    skipByteOrderMark(file.get());

    int lineNum = 0;
    char* token = nullptr;
    char* savePtr = nullptr;
    for (;;) {
        if (readTemplateLine(file.get(), line.get(), path, lineNum + 1) == 0) {
            throwAtLine(path, lineNum, " premature end of file encountered\n");
        }
        ++lineNum;
        token = strtok_r(line.get(), tokenDelims, &savePtr);
        if (token != nullptr && token[0] != '#') {
            break;
        }
    }

    if (strcmp(token, "FORMAT:") != 0) {
        throwAtLine(path, lineNum, " expecting \"FORMAT:\" NOT \"", token, "\"\n");
    }
    const char* version = strtok_r(nullptr, tokenDelims, &savePtr);
    if (version == nullptr) {
        throwAtLine(path, lineNum, " no format version given after \"FORMAT:\"\n");
    }
    if (strcmp(version, "1_0") != 0) {
        std::ostringstream errStr;
        errStr << "ERROR: Invalid template file \"" << path << "\""
               << " format set to illegal value \"" << version << "\"\n";
        throwError(errStr);
    }

    readFile_1_0(file.get(), line.get(), path, lineNum);
}

void ParameterTemplateClass::readFile_1_0(FILE* file, char* line, const char* path, int lineNum)
{
    enum class State { CountExpected, ParamExpected, Complete };

    ParamProcClass paramProc(path, "Template File");
    State state = State::CountExpected;
    int numParam = 0;
    int paramIdx = 0;

    for (;;) {
        if (readTemplateLine(file, line, path, lineNum + 1) == 0) {
            if (state == State::Complete) {
                return;
            }
            throwAtLine(path, lineNum, " premature end of file encountered\n");
        }
        ++lineNum;

        char* savePtr = nullptr;
        const char* nameTok = strtok_r(line, " \t\n:", &savePtr);
        if (nameTok == nullptr || nameTok[0] == '#') {
            continue;
        }
        const std::string name(nameTok);
        // The name may be followed by any mix of blanks, tabs and colons.
        const char* rest = strtok_r(nullptr, "\n", &savePtr);
        std::string valueText(rest != nullptr ? rest : "");
        valueText.erase(0, std::min(valueText.find_first_not_of(" \t:"), valueText.size()));

        switch (state) {
            case State::CountExpected:
                paramProc.getParamVal(numParam, "NUM_PARAM", lineNum, name, valueText);
                if (numParam == 0) {
                    state = State::Complete;
                } else {
                    paramIdx = 0;
                    state = State::ParamExpected;
                }
                break;

            case State::ParamExpected: {
                std::ostringstream expected;
                expected << "PARAM_" << paramIdx;
                if (name != expected.str()) {
                    std::ostringstream errStr;
                    errStr << "ERROR: Invalid file \"" << path << "\":" << lineNum << " expecting \"" << expected.str()
                           << "\" NOT \"" << name << "\"\n";
                    throwError(errStr);
                }
                const std::string::size_type kwStart = valueText.find_first_not_of(tokenDelims);
                if (kwStart == std::string::npos) {
                    throwAtLine(path, lineNum, ", no parameter name given after \"", name, "\"\n");
                }
                const std::string::size_type kwEnd = valueText.find_first_of(tokenDelims, kwStart);
                const std::string keyword = valueText.substr(kwStart, kwEnd - kwStart);
                // The keyword's value is all that follows the one delimiter ending the keyword.
                const std::string kwValueText =
                    (kwEnd == std::string::npos) ? std::string() : valueText.substr(kwEnd + 1);

                const KeywordEntry* entry = nullptr;
                for (const KeywordEntry& candidate : keywordTable) {
                    if (keyword == candidate.keyword) {
                        entry = &candidate;
                        break;
                    }
                }
                if (entry == nullptr) {
                    throwAtLine(path, lineNum, ", invalid parameter name \"", keyword, "\"\n");
                }
                if (entry->stringMember != nullptr) {
                    paramProc.getParamVal(this->*(entry->stringMember), keyword, lineNum, keyword, kwValueText);
                } else if (entry->doubleMember != nullptr) {
                    paramProc.getParamVal(this->*(entry->doubleMember), keyword, lineNum, keyword, kwValueText);
                } else {
                    paramProc.getParamVal(this->*(entry->intMember), keyword, lineNum, keyword, kwValueText);
                }
                ++paramIdx;
                if (paramIdx == numParam) {
                    state = State::Complete;
                }
                break;
            }

            case State::Complete: {
                throwAtLine(path, lineNum, ", invalid state encountered.\n");
            }
        }
    }
}
