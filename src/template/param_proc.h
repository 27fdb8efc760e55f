// ParamProcClass: turns the value text of one parameter line into a typed value after
// checking the line's name; every format error is a two-line message naming file and line.
#ifndef BLDPREP_PARAM_PROC_H
#define BLDPREP_PARAM_PROC_H

#include <complex>
#include <string>

// An object keeps just the file's name and kind for its messages, so one instance serves all lines
// of a file. The type of val picks the conversion; the overloads with an index expect the name
// baseName_index, so "X" and 3 expect "X_3".
class ParamProcClass {
public:
    ParamProcClass(std::string fileName, std::string fileKind);
    ~ParamProcClass();

    void getParamVal(bool& val, const std::string& name, int lineNum, const std::string& foundName,
                     const std::string& valueText);
    // Only the leading decimal digits of the first token count: "12abc" gives 12 and "abc" gives
    // 0.
    void getParamVal(int& val, const std::string& name, int lineNum, const std::string& foundName,
                     const std::string& valueText);
    void getParamVal(double& val, const std::string& name, int lineNum, const std::string& foundName,
                     const std::string& valueText);
    void getParamVal(double& val, int index, const std::string& baseName, int lineNum, const std::string& foundName,
                     const std::string& valueText);
    // val must be null or come from malloc, because it is freed before the new string is stored;
    // the caller frees the result.
    void getParamVal(char*& val, const std::string& name, int lineNum, const std::string& foundName,
                     const std::string& valueText);
    // The value must be double-quoted, or NULL, which gives an empty string.
    void getParamVal(std::string& val, const std::string& name, int lineNum, const std::string& foundName,
                     const std::string& valueText);
    void getParamVal(std::complex<double>& val, const std::string& name, int lineNum, const std::string& foundName,
                     const std::string& valueText);
    void getParamVal(std::complex<double>& val, int index, const std::string& baseName, int lineNum,
                     const std::string& foundName, const std::string& valueText);

    void checkStr(const std::string& name, int lineNum, const std::string& foundName);
    void checkStr(const std::string& baseName, int index, int lineNum, const std::string& foundName);

private:
    std::string fileName;
    std::string fileKind;
};

#endif
