// ParamProcClass: the parser of one parameter line. Checks the line's name and turns its
// value text into a typed value; every error names the file kind, the file and the line.
#include "template/param_proc.h"

#include "support/global_fn.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

const char* const tokenDelims = " \t\n";

// The first blank-, tab- or newline-separated token of the value text.
std::string valueToken(const std::string& valueText)
{
    int posn = 0;
    return getField(valueText, posn, tokenDelims);
}

std::string indexedName(const std::string& baseName, int index)
{
    std::ostringstream name;
    name << baseName << "_" << index;
    return name.str();
}

// Every message: a first line naming the kind of file, the file and the line, then the detail.
[[noreturn]] void throwLineError(const std::string& fileKind, const std::string& fileName, int lineNum,
                                 const std::string& detail)
{
    std::ostringstream errStr;
    errStr << "ERROR: Invalid " << fileKind << " file \"" << fileName << "(" << lineNum << ")\"\n" << detail;
    throw std::runtime_error(errStr.str());
}

// The first token of the value text; a value without one is refused.
std::string requiredToken(const std::string& fileKind, const std::string& fileName, int lineNum,
                          const std::string& name, const std::string& valueText)
{
    std::string token = valueToken(valueText);
    if (token.empty()) {
        throwLineError(fileKind, fileName, lineNum, "No \"" + name + "\" specified");
    }
    return token;
}

// The text between the quotes of a quoted value, nothing for NULL; any other value is refused.
// Quotes are the only way to give a string with blanks, or an empty one.
std::optional<std::string> quotedOrNull(const std::string& fileKind, const std::string& fileName, int lineNum,
                                        const std::string& name, const std::string& valueText)
{
    std::string unquoted = remove_quotes(valueText);
    if (unquoted != valueText) {
        return unquoted;
    }
    if (valueToken(valueText) == "NULL") {
        return std::nullopt;
    }
    throwLineError(fileKind, fileName, lineNum, "Invalid double-quoted string specified for " + name);
}

}  // namespace

ParamProcClass::ParamProcClass(std::string fileName, std::string fileKind)
    : fileName(std::move(fileName)), fileKind(std::move(fileKind))
{
}

ParamProcClass::~ParamProcClass() = default;

void ParamProcClass::checkStr(const std::string& name, int lineNum, const std::string& foundName)
{
    if (foundName != name) {
        throwLineError(fileKind, fileName, lineNum, "Expecting \"" + name + "\" NOT \"" + foundName + "\"");
    }
}

void ParamProcClass::checkStr(const std::string& baseName, int index, int lineNum, const std::string& foundName)
{
    checkStr(indexedName(baseName, index), lineNum, foundName);
}

void ParamProcClass::getParamVal(bool& val, const std::string& name, int lineNum, const std::string& foundName,
                                 const std::string& valueText)
{
    checkStr(name, lineNum, foundName);
    const std::string token = requiredToken(fileKind, fileName, lineNum, name, valueText);
    if (token == "true") {
        val = true;
    } else if (token == "false") {
        val = false;
    } else {
        throwLineError(fileKind, fileName, lineNum,
                       "Variable \"" + name + "\" set to illegal bool value \"" + token + "\"");
    }
}

void ParamProcClass::getParamVal(int& val, const std::string& name, int lineNum, const std::string& foundName,
                                 const std::string& valueText)
{
    checkStr(name, lineNum, foundName);
    const std::string token = requiredToken(fileKind, fileName, lineNum, name, valueText);
    // Out-of-range values keep the low 32 bits of what strtol gives.
    val = static_cast<int>(std::strtol(token.c_str(), nullptr, 10));
}

void ParamProcClass::getParamVal(double& val, const std::string& name, int lineNum, const std::string& foundName,
                                 const std::string& valueText)
{
    checkStr(name, lineNum, foundName);
    const std::string token = requiredToken(fileKind, fileName, lineNum, name, valueText);
    val = std::strtod(token.c_str(), nullptr);
}

void ParamProcClass::getParamVal(double& val, int index, const std::string& baseName, int lineNum,
                                 const std::string& foundName, const std::string& valueText)
{
    getParamVal(val, indexedName(baseName, index), lineNum, foundName, valueText);
}

void ParamProcClass::getParamVal(char*& val, const std::string& name, int lineNum, const std::string& foundName,
                                 const std::string& valueText)
{
    checkStr(name, lineNum, foundName);
    // The old string goes first; the target is null until a new value is in place, so an
    // error never leaves it pointing at released storage.
    std::free(val);
    val = nullptr;

    const std::optional<std::string> text = quotedOrNull(fileKind, fileName, lineNum, name, valueText);
    if (text) {
        val = strdup(text->c_str());
        if (val == nullptr) {
            throw std::bad_alloc();
        }
    }
}

void ParamProcClass::getParamVal(std::string& val, const std::string& name, int lineNum, const std::string& foundName,
                                 const std::string& valueText)
{
    checkStr(name, lineNum, foundName);
    val = quotedOrNull(fileKind, fileName, lineNum, name, valueText).value_or("");
}

void ParamProcClass::getParamVal(std::complex<double>& val, const std::string& name, int lineNum,
                                 const std::string& foundName, const std::string& valueText)
{
    checkStr(name, lineNum, foundName);
    if (valueText.empty()) {
        throwLineError(fileKind, fileName, lineNum, "No \"" + name + "\" specified");
    }
    // The conversion's own error passes through unchanged.
    cvtStrToVal(valueText.c_str(), val);
}

void ParamProcClass::getParamVal(std::complex<double>& val, int index, const std::string& baseName, int lineNum,
                                 const std::string& foundName, const std::string& valueText)
{
    getParamVal(val, indexedName(baseName, index), lineNum, foundName, valueText);
}
